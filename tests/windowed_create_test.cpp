// SPDX-License-Identifier: MIT
// Creation within a memory limit: its patches rebuild the new file exactly,
// through the library's applier and through the format-only model, however
// many windows and regions the files are cut into; its bytes do not depend
// on the thread count; a limit too small is refused; without a limit
// nothing changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kovrel.h"
#include "pair_generator.h"
#include "patch_format.h"
#include "patch_model.h"
#include "scratch_dir.h"
#include "format2_writer.h"
#include "windowed_create.h"

namespace {

// The windows of the test: small, so that small pairs have many.
std::int64_t g_window = 64 << 10;

}  // namespace

std::int64_t kovrel::windowed_window_size() { return g_window; }
// Format 2's blocks small too, so that a region of 256 KiB has two.
std::uint64_t kovrel::format2_block_size() { return std::uint64_t{128} << 10; }

namespace {

struct Memory {
  const Bytes* data;
  bool fail = false;
};

int read_memory(void* opaque, std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) {
  const auto* m = static_cast<const Memory*>(opaque);
  if (m->fail) return 1;
  const std::size_t left = offset < m->data->size() ? m->data->size() - offset : 0;
  *got = std::min(len, left);
  if (*got > 0) std::memcpy(buf, m->data->data() + offset, *got);
  return 0;
}

int append(void* opaque, const void* buf, std::size_t len) {
  auto* out = static_cast<Bytes*>(opaque);
  const auto* p = static_cast<const std::uint8_t*>(buf);
  out->insert(out->end(), p, p + len);
  return 0;
}

struct Options {
  kovrel_options* o = kovrel_options_create();
  Options(std::uint64_t limit, unsigned threads, int format = KOVREL_FORMAT_CLASSIC) {
    EXPECT_EQ(kovrel_options_set_memory_limit(o, limit), KOVREL_OK);
    kovrel_options_set_threads(o, threads);
    kovrel_options_set_format(o, format);
  }
  ~Options() { kovrel_options_free(o); }
};

// The windowed patch of a pair, with what the creation did.
Bytes windowed_patch(const FilePair& pair, std::uint64_t limit, unsigned threads,
                     kovrel::WindowedStats* stats = nullptr, kovrel_options* extra = nullptr) {
  Options options(limit, threads);
  kovrel_options* o = extra != nullptr ? extra : options.o;
  Memory old_m{&pair.old_data};
  Memory new_m{&pair.new_data};
  Bytes patch;
  const int st = kovrel::create_windowed(kovrel_source{read_memory, &old_m, pair.old_data.size()},
                                         kovrel_source{read_memory, &new_m, pair.new_data.size()},
                                         append, &patch, o, stats);
  EXPECT_EQ(st, KOVREL_OK) << kovrel_status_name(st);
  return patch;
}

// The patch rebuilds the new file through the applier and the model alike,
// every diff run inside the old file.
void expect_exact(const FilePair& pair, const Bytes& patch) {
  Bytes rebuilt;
  ASSERT_EQ(kovrel_apply_buffers(pair.old_data.data(), pair.old_data.size(), patch.data(),
                                 patch.size(), append, &rebuilt, nullptr),
            KOVREL_OK);
  EXPECT_TRUE(rebuilt == pair.new_data);
  const PatchModel model = model_apply_patch(pair.old_data, patch.data(), patch.size());
  EXPECT_TRUE(model.header_ok);
  EXPECT_TRUE(model.streams_complete);
  EXPECT_TRUE(model.result.defined);
  EXPECT_TRUE(model.result.diff_runs_inside_old);
  EXPECT_TRUE(model.result.new_data == pair.new_data);
}

// An old file of blocks and a new one with the blocks in another order, a
// few bytes of each changed: every region's matches lie far from where it
// is, in another window than its neighbour's.
FilePair moved_blocks(std::size_t blocks, std::size_t block, std::uint64_t seed) {
  FilePair pair;
  pair.old_data = random_bytes(blocks * block, seed);
  std::vector<std::size_t> order(blocks);
  for (std::size_t i = 0; i < blocks; ++i) order[i] = (i * 7 + 3) % blocks;
  for (std::size_t i = 0; i < blocks; ++i) {
    const auto* b = pair.old_data.data() + order[i] * block;
    pair.new_data.insert(pair.new_data.end(), b, b + block);
    pair.new_data[i * block + (i * 131) % block] ^= 0x5a;
  }
  return pair;
}

constexpr std::uint64_t kLimit = KOVREL_MIN_MEMORY_LIMIT;
constexpr std::uint64_t kFormat2Limit = kovrel::kLeastFormat2Limit;

TEST(WindowedCreate, EveryKindOfPairRoundTripsAcrossManyWindows) {
  for (const PairKind kind : all_pair_kinds()) {
    SCOPED_TRACE(pair_kind_name(kind));
    const FilePair pair = generate_pair(kind, 300 << 10, 23);
    kovrel::WindowedStats stats;
    const Bytes patch = windowed_patch(pair, kLimit, 1, &stats);
    expect_exact(pair, patch);
    if (pair.new_data.size() > (64u << 10)) {
      EXPECT_GT(stats.regions, 4);
    }
  }
  // Both empty: the empty patch.
  const FilePair empty;
  expect_exact(empty, windowed_patch(empty, kLimit, 1));
}

TEST(WindowedCreate, MovedBlocksAreFoundInTheirWindows) {
  const FilePair pair = moved_blocks(40, 24 << 10, 5);
  kovrel::WindowedStats stats;
  const Bytes patch = windowed_patch(pair, kLimit, 1, &stats);
  expect_exact(pair, patch);
  EXPECT_GT(stats.windows_sorted, 10);
  // Windows of several pieces.
  EXPECT_GT(stats.pieces, stats.windows_sorted);
  // The windows chosen hold the moved blocks: nearly all new bytes pair
  // with equal old ones, and the patch is far smaller than the new file.
  EXPECT_GT(stats.equal_bytes * 100, static_cast<std::int64_t>(pair.new_data.size()) * 90);
  EXPECT_LT(patch.size() * 10, pair.new_data.size());
}

// Format 2: each region's blocks coded against its window, gathered into
// one patch that the library applies, with the files' digests.
TEST(WindowedCreate, Format2RoundTripsAcrossManyWindows) {
  std::vector<FilePair> pairs;
  for (const PairKind kind : all_pair_kinds()) pairs.push_back(generate_pair(kind, 200 << 10, 31));
  pairs.push_back(moved_blocks(40, 24 << 10, 6));
  pairs.emplace_back();  // both empty
  for (const FilePair& pair : pairs) {
    SCOPED_TRACE(pair.new_data.size());
    Options options(kFormat2Limit, 1, KOVREL_FORMAT_2);
    kovrel::WindowedStats stats;
    const Bytes patch = windowed_patch(pair, kFormat2Limit, 1, &stats, options.o);
    ASSERT_GE(patch.size(), 8u);
    EXPECT_EQ(std::string(patch.begin(), patch.begin() + 8), "KOVRELF2");
    Bytes rebuilt;
    ASSERT_EQ(kovrel_apply_buffers(pair.old_data.data(), pair.old_data.size(), patch.data(),
                                   patch.size(), append, &rebuilt, nullptr),
              KOVREL_OK);
    EXPECT_TRUE(rebuilt == pair.new_data);
    if (pair.new_data.size() > (64u << 10)) {
      EXPECT_GT(stats.regions, 4);
    }
    // The buffer call takes the same path.
    Bytes from_buffers;
    ASSERT_EQ(kovrel_create(pair.old_data.data(), pair.old_data.size(), pair.new_data.data(),
                            pair.new_data.size(), append, &from_buffers, options.o),
              KOVREL_OK);
    EXPECT_TRUE(from_buffers == patch);
    if (pair.old_data.empty()) continue;
    Bytes other = pair.old_data;
    other[other.size() / 3] ^= 1;
    Bytes ignored;
    EXPECT_EQ(kovrel_apply_buffers(other.data(), other.size(), patch.data(), patch.size(), append,
                                   &ignored, nullptr),
              KOVREL_ERROR_WRONG_OLD_FILE);
  }
  // The moved blocks are found in their windows there too.
  Options options(kFormat2Limit, 1, KOVREL_FORMAT_2);
  const FilePair& moved = pairs[pairs.size() - 2];
  EXPECT_LT(windowed_patch(moved, kFormat2Limit, 1, nullptr, options.o).size() * 10,
            moved.new_data.size());
  // Below its least limit format 2 is not written.
  Options small(kFormat2Limit - 1, 1, KOVREL_FORMAT_2);
  Bytes patch;
  EXPECT_EQ(kovrel_create(moved.old_data.data(), moved.old_data.size(), moved.new_data.data(),
                          moved.new_data.size(), append, &patch, small.o),
            KOVREL_ERROR_UNSUPPORTED);
}

// Every tenth 4 KiB of the old file, in order: a region's stretches lie
// farther apart than a window, are gathered as pieces of one, and matches
// run on from one piece into the next, where the diff runs are cut.
TEST(WindowedCreate, ScatteredStretchesAreGatheredIntoOneWindow) {
  FilePair pair;
  pair.old_data = random_bytes(2 << 20, 8);
  for (std::size_t at = 0; at + 4096 <= pair.old_data.size(); at += 10 * 4096) {
    pair.new_data.insert(pair.new_data.end(), pair.old_data.begin() + at,
                         pair.old_data.begin() + at + 4096);
  }
  kovrel::WindowedStats stats;
  const Bytes patch = windowed_patch(pair, kLimit, 1, &stats);
  expect_exact(pair, patch);
  EXPECT_GT(stats.cut_runs, 0);
  // One stretch of the old file as large as the window would hold a
  // quarter of each region's.
  EXPECT_GT(stats.equal_bytes * 4, static_cast<std::int64_t>(pair.new_data.size()) * 3);
}

TEST(WindowedCreate, StreamsLargerThanMemoryRoundTripThroughTemporaryFiles) {
  // Random new bytes: an extra stream of some MiB, moved out to its file.
  FilePair pair;
  pair.old_data = random_bytes(1 << 20, 1);
  pair.new_data = random_bytes(3 << 20, 2);
  std::copy(pair.old_data.begin(), pair.old_data.begin() + (256 << 10), pair.new_data.begin() + (1 << 20));
  const Bytes patch = windowed_patch(pair, kLimit, 1);
  expect_exact(pair, patch);
  EXPECT_GT(patch.size(), std::size_t{2} << 20);
}

TEST(WindowedCreate, ChecksumTrailerIsAppended) {
  const FilePair pair = generate_pair(PairKind::kInsertedBlocks, 200 << 10, 8);
  Options options(kLimit, 1);
  kovrel_options_set_checksums(options.o, 1);
  const Bytes patch = windowed_patch(pair, kLimit, 1, nullptr, options.o);
  Bytes rebuilt;
  ASSERT_EQ(kovrel_apply_buffers(pair.old_data.data(), pair.old_data.size(), patch.data(),
                                 patch.size(), append, &rebuilt, nullptr),
            KOVREL_OK);
  EXPECT_TRUE(rebuilt == pair.new_data);
  Memory m{&patch};
  kovrel_source source{read_memory, &m, patch.size()};
  kovrel_patch_details info{};
  ASSERT_EQ(kovrel_patch_info(&source, &info, sizeof info), KOVREL_OK);
  EXPECT_TRUE(info.has_checksums);
  EXPECT_EQ(info.old_size, pair.old_data.size());
  // Another old file of that size is refused.
  Bytes other = pair.old_data;
  other[other.size() / 2] ^= 1;
  Bytes ignored;
  EXPECT_EQ(kovrel_apply_buffers(other.data(), other.size(), patch.data(), patch.size(), append,
                                 &ignored, nullptr),
            KOVREL_ERROR_WRONG_OLD_FILE);
}

TEST(WindowedCreate, LimitTooSmallIsRefusedAndZeroMeansTheWholeFilePatch) {
  kovrel_options* o = kovrel_options_create();
  EXPECT_EQ(kovrel_options_set_memory_limit(o, KOVREL_MIN_MEMORY_LIMIT - 1),
            KOVREL_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kovrel_options_set_memory_limit(nullptr, KOVREL_MIN_MEMORY_LIMIT),
            KOVREL_ERROR_INVALID_ARGUMENT);
  // Each refusal is recorded like any other failing call's.
  kovrel_error_info info{};
  ASSERT_EQ(kovrel_last_error(&info, sizeof info), KOVREL_OK);
  EXPECT_EQ(info.status, KOVREL_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(kovrel_options_set_threads(o, 2), KOVREL_OK);  // success leaves the record
  ASSERT_EQ(kovrel_last_error(&info, sizeof info), KOVREL_OK);
  EXPECT_EQ(info.status, KOVREL_ERROR_INVALID_ARGUMENT);
  // Unchanged by the refusal, and 0 again after a limit: the plain patch.
  EXPECT_EQ(kovrel_options_set_memory_limit(o, KOVREL_MIN_MEMORY_LIMIT), KOVREL_OK);
  EXPECT_EQ(kovrel_options_set_memory_limit(o, 0), KOVREL_OK);
  const FilePair pair = generate_pair(PairKind::kSmallEdits, 200 << 10, 4);
  Bytes plain;
  ASSERT_EQ(kovrel_create(pair.old_data.data(), pair.old_data.size(), pair.new_data.data(),
                          pair.new_data.size(), append, &plain, nullptr),
            KOVREL_OK);
  Memory old_m{&pair.old_data};
  Memory new_m{&pair.new_data};
  const kovrel_source old_s{read_memory, &old_m, pair.old_data.size()};
  const kovrel_source new_s{read_memory, &new_m, pair.new_data.size()};
  Bytes from_sources;
  ASSERT_EQ(kovrel_create_sources(&old_s, &new_s, append, &from_sources, o), KOVREL_OK);
  EXPECT_TRUE(from_sources == plain);
  // With a limit, kovrel_create and kovrel_create_sources write the same
  // windowed patch.
  ASSERT_EQ(kovrel_options_set_memory_limit(o, kLimit), KOVREL_OK);
  Bytes limited;
  ASSERT_EQ(kovrel_create(pair.old_data.data(), pair.old_data.size(), pair.new_data.data(),
                          pair.new_data.size(), append, &limited, o),
            KOVREL_OK);
  Bytes limited_sources;
  ASSERT_EQ(kovrel_create_sources(&old_s, &new_s, append, &limited_sources, o), KOVREL_OK);
  EXPECT_TRUE(limited == limited_sources);
  expect_exact(pair, limited);
  kovrel_options_free(o);
}

// However large the limit, a window and a region stay within what one
// suffix array indexes, so that a larger limit never fails where a smaller
// one succeeds.
TEST(WindowedCreate, WindowsStayWithinOneSuffixArray) {
  const std::int64_t test_window = g_window;
  g_window = INT64_MAX;  // the limit alone sizes the windows
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  for (const std::uint64_t old_size : {2 * kGiB + 4096, 64 * kGiB, std::uint64_t{1} << 40}) {
    std::int64_t smaller_window = 0;
    for (const std::uint64_t limit : {std::uint64_t{KOVREL_MIN_MEMORY_LIMIT}, 256 * kGiB / 1024,
                                      2 * kGiB, 14 * kGiB, 64 * kGiB, UINT64_MAX}) {
      const kovrel::WindowPlan plan = kovrel::plan_windows(limit, old_size, 15);
      SCOPED_TRACE(std::to_string(old_size) + " bytes, limit " + std::to_string(limit));
      EXPECT_GE(plan.window, 1);
      EXPECT_LE(plan.window, kovrel::kMaxSegmentSize);
      EXPECT_GE(plan.region, 1);
      EXPECT_LE(plan.region, kovrel::kMaxSegmentSize);
      EXPECT_GE(plan.window, smaller_window);
      smaller_window = plan.window;
      // The pieces, which make the patch, are the limit's alone.
      for (const unsigned threads : {1u, 2u, 64u}) {
        const kovrel::WindowPlan other = kovrel::plan_windows(limit, old_size, threads);
        EXPECT_EQ(other.window, plan.window) << threads << " threads";
        EXPECT_EQ(other.region, plan.region) << threads << " threads";
        EXPECT_EQ(other.index_bytes, plan.index_bytes) << threads << " threads";
      }
    }
  }
  // An old file one suffix array holds is sorted whole.
  EXPECT_EQ(kovrel::plan_windows(64 * kGiB, kovrel::kMaxSegmentSize, 15).window,
            kovrel::kMaxSegmentSize);
  g_window = test_window;
}

TEST(WindowedCreate, FileCallReadsItsInputsByPosition) {
  const std::string dir = make_scratch_dir("windowed-file");
  const FilePair pair = generate_pair(PairKind::kShifted, 300 << 10, 12);
  write_file_bytes(dir + "/old", pair.old_data);
  write_file_bytes(dir + "/new", pair.new_data);
  Options options(kLimit, 1);
  ASSERT_EQ(kovrel_create_file((dir + "/old").c_str(), (dir + "/new").c_str(),
                               (dir + "/patch").c_str(), options.o),
            KOVREL_OK);
  const Bytes patch = read_file_bytes(dir + "/patch");
  EXPECT_TRUE(patch == windowed_patch(pair, kLimit, 1));
  expect_exact(pair, patch);
  EXPECT_EQ(kovrel_create_file((dir + "/missing").c_str(), (dir + "/new").c_str(),
                               (dir + "/patch").c_str(), options.o),
            KOVREL_ERROR_IO);
  remove_tree(dir);
}

TEST(WindowedCreate, FailingSourceIsAReadErrorOfItsRole) {
  const FilePair pair = generate_pair(PairKind::kSmallEdits, 100 << 10, 4);
  Options options(kLimit, 1);
  for (const kovrel_role role : {KOVREL_ROLE_OLD, KOVREL_ROLE_NEW}) {
    Memory old_m{&pair.old_data, role == KOVREL_ROLE_OLD};
    Memory new_m{&pair.new_data, role == KOVREL_ROLE_NEW};
    const kovrel_source old_s{read_memory, &old_m, pair.old_data.size()};
    const kovrel_source new_s{read_memory, &new_m, pair.new_data.size()};
    Bytes patch;
    EXPECT_EQ(kovrel_create_sources(&old_s, &new_s, append, &patch, options.o), KOVREL_ERROR_READ);
    kovrel_error_info info{};
    kovrel_last_error(&info, sizeof info);
    EXPECT_EQ(info.role, role);
  }
  // A source shorter than it claims fails the same way.
  Memory old_m{&pair.old_data};
  Memory new_m{&pair.new_data};
  const kovrel_source old_s{read_memory, &old_m, pair.old_data.size() + 10};
  const kovrel_source new_s{read_memory, &new_m, pair.new_data.size()};
  Bytes patch;
  EXPECT_EQ(kovrel_create_sources(&old_s, &new_s, append, &patch, options.o), KOVREL_ERROR_READ);
}

// label: threads. The parallel scan and compressors against the calling
// thread alone: the same bytes. Regions of 1 MiB and more are scanned on
// several threads, and a limit of 512 MiB has compressors of their own.
TEST(WindowedCreateThreads, BytesDoNotDependOnTheThreadCount) {
  const std::int64_t saved = g_window;
  g_window = std::int64_t{2} << 20;
  FilePair pair = generate_pair(PairKind::kInsertedBlocks, 5 << 20, 17);
  const FilePair moved = moved_blocks(24, 256 << 10, 9);
  pair.new_data.insert(pair.new_data.end(), moved.new_data.begin(), moved.new_data.end());
  const std::uint64_t limit = std::uint64_t{512} << 20;
  kovrel::WindowedStats stats;
  const Bytes one = windowed_patch(pair, limit, 1, &stats);
  EXPECT_GT(stats.windows_sorted, 1);
  for (const unsigned threads : {2u, 4u, 8u}) {
    kovrel::WindowedStats many;
    EXPECT_TRUE(windowed_patch(pair, limit, threads, &many) == one) << threads << " threads";
    EXPECT_GT(many.plan.scan_threads, 1u);
  }
  expect_exact(pair, one);
  g_window = saved;
}

// label: threads. Format 2's regions coded on several threads against the
// calling thread alone (a limit of 1 GiB has room for two coders; format 2
// codes slowly, so the pair is small).
TEST(WindowedCreateThreads, Format2BytesDoNotDependOnTheThreadCount) {
  const std::int64_t saved = g_window;
  g_window = std::int64_t{512} << 10;
  FilePair pair = generate_pair(PairKind::kInsertedBlocks, 1 << 20, 18);
  const FilePair moved = moved_blocks(4, 256 << 10, 10);
  pair.new_data.insert(pair.new_data.end(), moved.new_data.begin(), moved.new_data.end());
  const std::uint64_t limit = std::uint64_t{1} << 30;
  Options options(limit, 1, KOVREL_FORMAT_2);
  kovrel::WindowedStats stats;
  const Bytes one = windowed_patch(pair, limit, 1, &stats, options.o);
  EXPECT_GT(stats.windows_sorted, 1);
  kovrel_options_set_threads(options.o, 4);
  kovrel::WindowedStats many;
  EXPECT_TRUE(windowed_patch(pair, limit, 4, &many, options.o) == one);
  EXPECT_GT(many.plan.coders, 1u);
  Bytes rebuilt;
  ASSERT_EQ(kovrel_apply_buffers(pair.old_data.data(), pair.old_data.size(), one.data(),
                                 one.size(), append, &rebuilt, nullptr),
            KOVREL_OK);
  EXPECT_TRUE(rebuilt == pair.new_data);
  g_window = saved;
}

}  // namespace
