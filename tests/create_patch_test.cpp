// SPDX-License-Identifier: MIT
// The creation engine through the public interface: patches equal to the
// single-threaded oracle (sequential scan, libbz2's own writer) at every
// thread count, to the reference patches of real pairs, and every refusal
// with nothing written.
#include <gtest/gtest.h>

#include <atomic>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "create_patch.h"
#include "large_array.h"
#include "memory_pages.h"
#include "delta_scan.h"
#include "suffix_array.h"
#include "kovrel.h"
#include "pair_generator.h"
#include "sanitizer.h"
#include "patch_builder.h"

using namespace kovrel;

namespace {

// The header field limit this test sets for creation (the library's hook
// below); the format's own limit unless a case lowers it.
std::atomic<std::int64_t> g_field_limit{INT64_MAX};

}  // namespace

namespace kovrel {
std::int64_t patch_field_limit() { return g_field_limit.load(); }
}  // namespace kovrel

namespace {

// The patch as the single-threaded creator wrote it: the sequential scan's
// triples, diff and extra bytes rebuilt from them, each stream compressed
// whole by libbz2.
Bytes oracle_patch(const Bytes& old_data, const Bytes& new_data) {
  const auto old_size = static_cast<std::int32_t>(old_data.size());
  std::vector<std::int32_t> sa(old_data.size() + 1);
  EXPECT_TRUE(build_suffix_array(old_data.data(), old_size, sa.data()));
  std::vector<ControlTriple> triples;
  const TripleSink sink{[](void* ctx, const ControlTriple* t, std::size_t n) {
                          auto* out = static_cast<std::vector<ControlTriple>*>(ctx);
                          out->insert(out->end(), t, t + n);
                          return true;
                        },
                        &triples};
  EXPECT_EQ(delta_scan(old_data.data(), old_size, sa.data(), new_data.data(),
                       static_cast<std::int32_t>(new_data.size()), 1, sink),
            ScanStatus::kDone);
  Bytes diff, extra;
  std::size_t new_pos = 0;
  std::int64_t old_pos = 0;
  for (const ControlTriple& t : triples) {
    for (std::int32_t i = 0; i < t.diff_len; ++i) {
      diff.push_back(static_cast<std::uint8_t>(new_data[new_pos + static_cast<std::size_t>(i)] -
                                               old_data[static_cast<std::size_t>(old_pos + i)]));
    }
    new_pos += static_cast<std::size_t>(t.diff_len);
    extra.insert(extra.end(), new_data.begin() + static_cast<std::ptrdiff_t>(new_pos),
                 new_data.begin() + static_cast<std::ptrdiff_t>(new_pos) + t.extra_len);
    new_pos += static_cast<std::size_t>(t.extra_len);
    old_pos += t.diff_len + t.old_seek;
  }
  return build_patch(triples, diff, extra, static_cast<std::int32_t>(new_data.size()));
}

struct Options {
  kovrel_options* p = kovrel_options_create();
  Options() = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  ~Options() { kovrel_options_free(p); }
};

int append_bytes(void* opaque, const void* buf, std::size_t len) {
  auto* out = static_cast<Bytes*>(opaque);
  const auto* b = static_cast<const std::uint8_t*>(buf);
  out->insert(out->end(), b, b + len);
  return 0;
}

int create(const Bytes& old_data, const Bytes& new_data, unsigned threads, Bytes* patch) {
  Options options;
  kovrel_options_set_threads(options.p, threads);
  return kovrel_create(old_data.data(), old_data.size(), new_data.data(), new_data.size(),
                       append_bytes, patch, options.p);
}

// Several blocks in each of the diff and extra streams, and a control stream
// of many triples.
FilePair multi_block_pair() {
  FilePair p;
  p.old_data = random_bytes(1500000, 41);
  p.new_data = p.old_data;
  for (std::size_t i = 0; i < p.new_data.size(); i += 997) p.new_data[i] ^= 0x5A;
  const Bytes fresh = random_bytes(2000000, 42);
  p.new_data.insert(p.new_data.begin() + 700000, fresh.begin(), fresh.end());
  return p;
}

TEST(CreatePatch, EveryThreadCountGivesTheOraclePatch) {
  std::vector<std::pair<std::string, FilePair>> pairs;
  std::uint64_t seed = 300;
  for (const PairKind kind : all_pair_kinds()) {
    for (const std::size_t size : {1, 5000, 200000}) {
      pairs.emplace_back(pair_kind_name(kind) + " " + std::to_string(size),
                         generate_pair(kind, size, ++seed));
    }
  }
  pairs.emplace_back("multi-block", multi_block_pair());
  const std::size_t threads_before = running_threads();
  for (const auto& [name, pair] : pairs) {
    const Bytes expected = oracle_patch(pair.old_data, pair.new_data);
    for (const unsigned threads : {1u, 2u, 3u, 0u}) {
      Bytes patch;
      ASSERT_EQ(create(pair.old_data, pair.new_data, threads, &patch), KOVREL_OK) << name;
      EXPECT_TRUE(patch == expected) << name << ", threads " << threads;
    }
    std::uint8_t* buffer = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(kovrel_create_to_buffer(pair.old_data.data(), pair.old_data.size(),
                                      pair.new_data.data(), pair.new_data.size(), &buffer,
                                      &size, nullptr),
              KOVREL_OK);
    EXPECT_TRUE(Bytes(buffer, buffer + size) == expected) << name;
    kovrel_free(buffer);
  }
  EXPECT_EQ(running_threads(), threads_before);
}

// The patches of real pairs equal reference patches that a maintainer keeps
// beside a corpus: KOVREL_CORPUS names a directory of PAIR/old and PAIR/new,
// KOVREL_REFERENCE_PATCHES one of PAIR.patch, for the pairs below. Unset, the
// test is skipped (the generated pairs above stand in); set, every one of the
// pairs must be there. For example:
//   KOVREL_CORPUS=/data/corpus KOVREL_REFERENCE_PATCHES=/data/ref ctest -R RealPairs
TEST(CreatePatch, RealPairsGiveTheReferencePatches) {
  const char* corpus = std::getenv("KOVREL_CORPUS");
  const char* reference = std::getenv("KOVREL_REFERENCE_PATCHES");
  if (corpus == nullptr || *corpus == '\0' || reference == nullptr || *reference == '\0') {
    GTEST_SKIP() << "set KOVREL_CORPUS and KOVREL_REFERENCE_PATCHES to compare with the "
                    "reference patches of a corpus";
  }
  for (const char* pair : {"react-dom-min", "libc-deb", "esbuild-bin", "typescript-js"}) {
    SCOPED_TRACE(pair);
    const std::string dir = std::string(corpus) + "/" + pair;
    const Bytes old_data = read_file_bytes(dir + "/old");
    const Bytes new_data = read_file_bytes(dir + "/new");
    const Bytes expected = read_file_bytes(std::string(reference) + "/" + pair + ".patch");
    for (const unsigned threads : {1u, 0u}) {
      Bytes patch;
      ASSERT_EQ(create(old_data, new_data, threads, &patch), KOVREL_OK);
      EXPECT_TRUE(patch == expected) << "threads " << threads;
    }
  }
}

struct Recorder {
  std::vector<kovrel_stage> stages;
  std::uint64_t last_done = 0, last_total = 0;
  kovrel_stage cancel_in = static_cast<kovrel_stage>(0);
  bool monotone = true;
};

int record_progress(void* opaque, std::uint64_t done, std::uint64_t total, kovrel_stage stage) {
  auto* r = static_cast<Recorder*>(opaque);
  if (r->stages.empty() || r->stages.back() != stage) {
    r->stages.push_back(stage);
  } else if (done < r->last_done) {
    r->monotone = false;
  }
  r->last_done = done;
  r->last_total = total;
  return stage == r->cancel_in;
}

TEST(CreatePatch, ProgressRunsThroughSortScanWrite) {
  const FilePair pair = generate_pair(PairKind::kSmallEdits, 300000, 5);
  Options options;
  Recorder r;
  kovrel_options_set_progress(options.p, record_progress, &r);
  Bytes patch;
  ASSERT_EQ(kovrel_create(pair.old_data.data(), pair.old_data.size(), pair.new_data.data(),
                          pair.new_data.size(), append_bytes, &patch, options.p),
            KOVREL_OK);
  EXPECT_EQ(r.stages, (std::vector<kovrel_stage>{KOVREL_STAGE_SORT, KOVREL_STAGE_SCAN,
                                                 KOVREL_STAGE_WRITE}));
  EXPECT_TRUE(r.monotone);
  EXPECT_EQ(r.last_done, patch.size());
  EXPECT_EQ(r.last_total, patch.size());
}

int fail_write(void*, const void*, std::size_t) { return 1; }

struct FailLater {
  int calls_left;
  Bytes got;
};

int fail_on_second(void* opaque, const void* buf, std::size_t len) {
  auto* f = static_cast<FailLater*>(opaque);
  if (f->calls_left-- == 0) return 1;
  return append_bytes(&f->got, buf, len);
}

TEST(CreatePatch, RefusalsReturnTheirStatusAndWriteNothing) {
  const FilePair pair = generate_pair(PairKind::kInsertedBlocks, 100000, 6);
  const Bytes& o = pair.old_data;
  const Bytes& n = pair.new_data;
  const std::size_t threads_before = running_threads();

  // Cancelled in each stage; before the write stage nothing has been written.
  for (const kovrel_stage stage : {KOVREL_STAGE_SORT, KOVREL_STAGE_SCAN, KOVREL_STAGE_WRITE}) {
    for (const unsigned threads : {1u, 4u}) {
      Options options;
      Recorder r;
      r.cancel_in = stage;
      kovrel_options_set_threads(options.p, threads);
      kovrel_options_set_progress(options.p, record_progress, &r);
      Bytes patch;
      EXPECT_EQ(kovrel_create(o.data(), o.size(), n.data(), n.size(), append_bytes, &patch,
                              options.p),
                KOVREL_ERROR_CANCELLED)
          << stage;
      EXPECT_EQ(r.stages.back(), stage);
      if (stage != KOVREL_STAGE_WRITE) {
        EXPECT_TRUE(patch.empty()) << stage;
      }
    }
  }

  // A failing write callback, at once and part-way.
  EXPECT_EQ(kovrel_create(o.data(), o.size(), n.data(), n.size(), fail_write, nullptr, nullptr),
            KOVREL_ERROR_WRITE);
  FailLater later{1, {}};
  EXPECT_EQ(kovrel_create(o.data(), o.size(), n.data(), n.size(), fail_on_second, &later,
                          nullptr),
            KOVREL_ERROR_WRITE);
  EXPECT_EQ(later.got.size(), 32u);  // the header went out, then the failure

  // Header fields beyond the limit: refused before anything is written.
  Bytes full;
  ASSERT_EQ(create(o, n, 0, &full), KOVREL_OK);
  const PatchHeader h = decode_header(full.data());
  const std::int64_t diff_end = 32 + h.control_stream_size + h.diff_stream_size;
  for (const std::int64_t limit : {diff_end - 1, diff_end}) {
    g_field_limit = limit;
    Bytes patch;
    const int status = create(o, n, 0, &patch);
    g_field_limit = INT64_MAX;
    if (limit < diff_end) {
      EXPECT_EQ(status, KOVREL_ERROR_TOO_LARGE);
      EXPECT_TRUE(patch.empty());
    } else {
      EXPECT_EQ(status, KOVREL_OK);
      EXPECT_TRUE(patch == full);
    }
  }

  // Inputs past the format's limits, and impossible arguments; never read.
  const std::uint8_t byte = 0;
  const std::size_t too_large = std::size_t{KOVREL_MAX_INPUT_SIZE} + 1;
  Bytes none;
  EXPECT_EQ(kovrel_create(&byte, too_large, &byte, 1, append_bytes, &none, nullptr),
            KOVREL_ERROR_TOO_LARGE);
  EXPECT_EQ(kovrel_create(&byte, 1, &byte, too_large, append_bytes, &none, nullptr),
            KOVREL_ERROR_TOO_LARGE);
  EXPECT_EQ(kovrel_create(nullptr, 5, &byte, 1, append_bytes, &none, nullptr),
            KOVREL_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kovrel_create(&byte, 1, &byte, 1, nullptr, nullptr, nullptr),
            KOVREL_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(none.empty());
  std::uint8_t* buffer = &none.emplace_back();
  std::size_t size = 9;
  EXPECT_EQ(kovrel_create_to_buffer(nullptr, 5, &byte, 1, &buffer, &size, nullptr),
            KOVREL_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(running_threads(), threads_before);
}

}  // namespace

// Copying a large input into huge pages goes in pieces, and a cancel asked
// between them stops it there rather than after the whole input.
TEST(CreatePatch, HugePageCopyAsksBetweenPieces) {
  constexpr std::size_t kBytes = std::size_t{140} << 20;  // three pieces of 64 MiB or less
  const LargeArray<std::uint8_t> data = allocate_large_array<std::uint8_t>(kBytes);
  ASSERT_TRUE(data);
  std::memset(data.get(), 1, kBytes);
  struct Asked {
    int calls = 0;
    int stop_at = 0;
  };
  auto ask = [](void* context) {
    auto* a = static_cast<Asked*>(context);
    return ++a->calls < a->stop_at;
  };
  Asked all{0, 100};
  EXPECT_TRUE(collapse_to_huge_pages(data.get(), kBytes, ask, &all));
  EXPECT_EQ(all.calls, 2);  // between the three pieces, not after the last
  Asked first{0, 1};
  EXPECT_FALSE(collapse_to_huge_pages(data.get(), kBytes, ask, &first));
  EXPECT_EQ(first.calls, 1);
  EXPECT_TRUE(collapse_to_huge_pages(data.get(), kBytes / 2));  // nobody to ask
}

// Faulting pages in on several threads changes no byte: neither of a filled
// buffer (its ends unaligned) nor of a fresh one, which stays zero.
TEST(CreatePatch, PopulatingPagesKeepsTheirBytes) {
  constexpr std::size_t kBytes = std::size_t{100} << 20;
  const LargeArray<std::uint8_t> data = allocate_large_array<std::uint8_t>(kBytes);
  ASSERT_TRUE(data);
  std::uint8_t* const p = data.get();
  for (std::size_t i = 0; i < kBytes / 2; i += 4093) p[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (const unsigned threads : {1u, 4u, 0u}) {
    populate_pages(p + 3, kBytes - 5, threads);
    for (std::size_t i = 0; i < kBytes; i += 4093) {
      const auto expected = i < kBytes / 2 ? static_cast<std::uint8_t>(i * 7 + 1) : 0;
      ASSERT_EQ(p[i], expected) << i << ", " << threads << " threads";
    }
  }
  populate_pages(p, 0, 4);
}
