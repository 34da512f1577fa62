// SPDX-License-Identifier: MIT
// kovrel_index: patches byte for byte those of kovrel_create for the same
// old file and options, on one index used by several threads at once, and
// its refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kovrel.h"
#include "pair_generator.h"
#include "segmented_index.h"

using namespace kovrel;

namespace {

// Checks that patches made from a prebuilt index match, byte for byte, what one direct call
// produces from the same old bytes, new bytes and options; the direct call is the oracle. The
// helpers build options, indexes and patches, check each status without aborting, and hand back
// owned results that the tests compare. g_stride is the one piece of state shared across tests: it
// feeds the stride hook below, stays 0 except while the segmented test runs, and must be set
// before an index is built.
std::atomic<std::int64_t> g_stride{0};

// Appends, so a patch arriving in several pieces comes out whole and in order; the target has to
// start empty. Returning 0 lets the creation go on.
int append_bytes(void* opaque, const void* buf, std::size_t len) {
  auto* out = static_cast<Bytes*>(opaque);
  const auto* p = static_cast<const std::uint8_t*>(buf);
  out->insert(out->end(), p, p + len);
  return 0;
}

// A memory of 0 means that make_options never sets a limit, not that the limit is zero.
struct Settings {
  const char* name;
  unsigned threads;
  int effort;
  bool checksums;
  std::uint64_t memory;
};

using OptionsOwner = std::unique_ptr<kovrel_options, void (*)(kovrel_options*)>;

OptionsOwner make_options(const Settings& s) {
  OptionsOwner options(kovrel_options_create(), kovrel_options_free);
  kovrel_options_set_threads(options.get(), s.threads);
  kovrel_options_set_effort(options.get(), s.effort);
  kovrel_options_set_checksums(options.get(), s.checksums ? 1 : 0);
  if (s.memory != 0) kovrel_options_set_memory_limit(options.get(), s.memory);
  return options;
}

Bytes create(const Bytes& old_data, const Bytes& new_data, const kovrel_options* options) {
  Bytes patch;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. After a failure the caller gets whatever bytes were written.
  EXPECT_EQ(kovrel_create(old_data.data(), old_data.size(), new_data.data(), new_data.size(),
                          append_bytes, &patch, options),
            KOVREL_OK);
  return patch;
}

Bytes create_from(const kovrel_index* index, const Bytes& new_data,
                  const kovrel_options* options) {
  Bytes patch;
  EXPECT_EQ(kovrel_index_create_patch(index, new_data.data(), new_data.size(), append_bytes,
                                      &patch, options),
            KOVREL_OK);
  return patch;
}

using IndexOwner = std::unique_ptr<kovrel_index, void (*)(kovrel_index*)>;

IndexOwner make_index(const Bytes& old_data, const kovrel_options* options) {
  // Stays null if creation fails, and the owner then frees nothing, so a caller that needs the
  // index checks it first.
  kovrel_index* index = nullptr;
  EXPECT_EQ(kovrel_index_create(old_data.data(), old_data.size(), options, &index), KOVREL_OK);
  return IndexOwner(index, kovrel_index_free);
}

// Other tests pick entries by position ([0], [1] and [2]), so reordering the table changes what
// they run.
const Settings kSettings[] = {
    {"default", 0, KOVREL_EFFORT_DEFAULT, false, 0},
    {"one_thread", 1, KOVREL_EFFORT_DEFAULT, false, 0},
    {"best", 0, KOVREL_EFFORT_BEST, false, 0},
    {"checksums", 4, KOVREL_EFFORT_DEFAULT, true, 0},
    {"best_checksums", 1, KOVREL_EFFORT_BEST, true, 0},
    {"memory_limit", 0, KOVREL_EFFORT_DEFAULT, true, KOVREL_MIN_MEMORY_LIMIT},
};

}  // namespace

namespace kovrel {
// Stands outside the unnamed namespace to have external linkage, so that code in other translation
// units can link to it.
std::int64_t index_segment_stride() { return g_stride.load(); }
}  // namespace kovrel

namespace {

// Every kind of pair against several new files with every setting, and a
// pair past the threaded creation's 1 MiB: the index's patch is
// kovrel_create's.
TEST(PatchIndex, PatchesAreThoseOfCreate) {
  std::vector<std::pair<std::string, FilePair>> pairs;
  for (const PairKind kind : all_pair_kinds()) {
    pairs.emplace_back(pair_kind_name(kind), generate_pair(kind, 40000, 7));
  }
  pairs.emplace_back("relinked", relinked_pair(1400000, 7));
  for (const auto& [name, pair] : pairs) {
    const Bytes other = generate_pair(PairKind::kTextLike, 30000, 8).new_data;
    // Built once with null options, then used under every setting: the options given with each
    // patch must decide the result, not those of the index.
    const IndexOwner index = make_index(pair.old_data, nullptr);
    ASSERT_NE(index, nullptr);
    // The large pair, for the threaded scan alone: it is slow to check.
    const bool large = pair.old_data.size() > 1000000;
    for (const Settings& s : kSettings) {
      // Leaves default, checksums and memory_limit for the large pair, each with one new file.
      if (large && (s.effort == KOVREL_EFFORT_BEST || s.threads == 1)) continue;
      SCOPED_TRACE(name + " " + s.name);
      const OptionsOwner options = make_options(s);
      // The last new file is the old one itself, the case of no change. The skips below compare
      // addresses, not contents. A small pair gets 4 settings x 3 files plus 2 best-effort
      // settings x 2 files, 16 comparisons.
      for (const Bytes* new_data : {&pair.new_data, &other, &pair.old_data}) {
        if (large && new_data != &pair.new_data) continue;
        // The smallest-patch effort tries many scans: no unrelated new file.
        if (s.effort == KOVREL_EFFORT_BEST && new_data == &other) continue;
        EXPECT_EQ(create_from(index.get(), *new_data, options.get()),
                  create(pair.old_data, *new_data, options.get()));
      }
    }
  }
}

// An old file cut in segments, and a new file searched through windows,
// through the stride hook.
TEST(PatchIndex, SegmentedAndWindowedPatchesAreThoseOfCreate) {
  const FilePair pair = relinked_pair(300000, 3);
  for (const std::int64_t stride : {std::int64_t{65536}, std::int64_t{250000}}) {
    // Set before the index is built and kept through both creations, so the index and the oracle
    // run under the same stride.
    g_stride = stride;
    const IndexOwner index = make_index(pair.old_data, nullptr);
    for (const Settings& s : {kSettings[0], kSettings[2]}) {
      SCOPED_TRACE(std::to_string(stride) + " " + s.name);
      const OptionsOwner options = make_options(s);
      EXPECT_EQ(create_from(index.get(), pair.new_data, options.get()),
                create(pair.old_data, pair.new_data, options.get()));
    }
    // Back to 0 for the tests that follow. The checks above are non-fatal, so a mismatch still
    // reaches this line.
    g_stride = 0;
  }
}

// Four threads make patches of different new files from one index at once,
// each with several threads of its own; the oracle is kovrel_create on one.
TEST(PatchIndex, ThreadsShareOneIndex) {
  const FilePair pair = relinked_pair(1500000, 11);
  std::vector<Bytes> news;
  std::vector<Bytes> expected;
  const OptionsOwner one = make_options(kSettings[1]);
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    Bytes n = pair.new_data;
    // The starts 0, 1000, 2000 and 3000 are all below the step of 7919, so no two files change the
    // same byte, and XOR with a nonzero value always changes it. The four files therefore differ
    // from one another.
    for (std::size_t i = seed * 1000; i < n.size(); i += 7919) n[i] ^= 0x41;
    expected.push_back(create(pair.old_data, n, one.get()));
    news.push_back(std::move(n));
  }
  const IndexOwner index = make_index(pair.old_data, nullptr);
  // Sized before any thread starts: each worker writes only its own element, so the vector needs
  // no lock.
  std::vector<Bytes> got(news.size());
  std::vector<std::thread> workers;
  const OptionsOwner shared = make_options(Settings{"4", 4, KOVREL_EFFORT_DEFAULT, false, 0});
  for (std::size_t i = 0; i < news.size(); ++i) {
    // i is captured by value because the loop goes on changing it; everything taken by reference
    // outlives the joins.
    workers.emplace_back([&, i] {
      for (int round = 0; round < 2; ++round) {
        got[i] = create_from(index.get(), news[i], shared.get());
      }
    });
  }
  // Joined before got is read; destroying a thread that is still joinable would also end the
  // program.
  for (std::thread& t : workers) t.join();
  for (std::size_t i = 0; i < news.size(); ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

TEST(PatchIndex, RefusesWhatCreateRefuses) {
  const Bytes old_data = random_bytes(1000, 1);
  // A non-null junk value, never dereferenced, so the null check after the refused call proves
  // that the call itself cleared the pointer.
  kovrel_index* index = reinterpret_cast<kovrel_index*>(&g_stride);
  EXPECT_EQ(kovrel_index_create(nullptr, 5, nullptr, &index), KOVREL_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(index, nullptr);
  EXPECT_EQ(kovrel_index_create(old_data.data(), old_data.size(), nullptr, nullptr),
            KOVREL_ERROR_INVALID_ARGUMENT);
  const IndexOwner made = make_index(old_data, nullptr);
  Bytes patch;
  EXPECT_EQ(kovrel_index_create_patch(nullptr, old_data.data(), 1, append_bytes, &patch, nullptr),
            KOVREL_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kovrel_index_create_patch(made.get(), nullptr, 1, append_bytes, &patch, nullptr),
            KOVREL_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kovrel_index_create_patch(made.get(), old_data.data(), 1, nullptr, nullptr, nullptr),
            KOVREL_ERROR_INVALID_ARGUMENT);
  // Whatever kovrel_create says of format 2, the index says too.
  OptionsOwner options(kovrel_options_create(), kovrel_options_free);
  ASSERT_EQ(kovrel_options_set_format(options.get(), KOVREL_FORMAT_2), KOVREL_OK);
  Bytes direct;
  // The status is kept rather than assumed, so the test holds whether or not this format can be
  // created.
  const int create_status = kovrel_create(old_data.data(), old_data.size(), old_data.data(),
                                          old_data.size(), append_bytes, &direct, options.get());
  EXPECT_EQ(kovrel_index_create_patch(made.get(), old_data.data(), old_data.size(), append_bytes,
                                      &patch, options.get()),
            create_status);
  // The refused calls above were given this same buffer, so equality also shows that they wrote
  // nothing into it.
  EXPECT_EQ(patch, direct);
  kovrel_index_free(nullptr);
}

// The sort reports its stage and stops when the callback asks.
TEST(PatchIndex, SortReportsProgressAndCancels) {
  const Bytes old_data = random_bytes(2000000, 5);
  OptionsOwner options(kovrel_options_create(), kovrel_options_free);
  struct Seen {
    std::vector<kovrel_stage> stages;
    bool cancel = false;
  } seen;
  kovrel_options_set_progress(
      options.get(),
      [](void* opaque, std::uint64_t, std::uint64_t, kovrel_stage stage) {
        auto* s = static_cast<Seen*>(opaque);
        s->stages.push_back(stage);
        return s->cancel ? 1 : 0;
      },
      &seen);
  {
    const IndexOwner index = make_index(old_data, options.get());
    ASSERT_FALSE(seen.stages.empty());
    for (const kovrel_stage stage : seen.stages) EXPECT_EQ(stage, KOVREL_STAGE_SORT);
  }
  // The options hold a pointer to seen, so flipping the flag changes the callback's next answer
  // without setting it again.
  seen.cancel = true;
  kovrel_index* index = nullptr;
  EXPECT_EQ(kovrel_index_create(old_data.data(), old_data.size(), options.get(), &index),
            KOVREL_ERROR_CANCELLED);
  EXPECT_EQ(index, nullptr);
}

}  // namespace
