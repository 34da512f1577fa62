// SPDX-License-Identifier: MIT
// The segmented index, run on small files through the stride hook: its
// layout, its search against a plain scan of every segment, and patches that
// rebuild the new file exactly and do not depend on the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "kovrel.h"
#include "match_search.h"
#include "pair_generator.h"
#include "patch_model.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "segmented_index.h"
#include "suffix_array.h"

using namespace kovrel;

namespace {

std::atomic<std::int64_t> g_stride{0};

// Sets the hook's stride for one scope; 0 again afterwards.
struct StrideScope {
  explicit StrideScope(std::int64_t stride) { g_stride = stride; }
  ~StrideScope() { g_stride = 0; }
  StrideScope(const StrideScope&) = delete;
  StrideScope& operator=(const StrideScope&) = delete;
};

int append_bytes(void* opaque, const void* buf, std::size_t len) {
  auto* out = static_cast<Bytes*>(opaque);
  const auto* p = static_cast<const std::uint8_t*>(buf);
  out->insert(out->end(), p, p + len);
  return 0;
}

Bytes create(const Bytes& old_data, const Bytes& new_data, unsigned threads) {
  kovrel_options* options = kovrel_options_create();
  kovrel_options_set_threads(options, threads);
  Bytes patch;
  EXPECT_EQ(kovrel_create(old_data.data(), old_data.size(), new_data.data(), new_data.size(),
                          append_bytes, &patch, options),
            KOVREL_OK);
  kovrel_options_free(options);
  return patch;
}

}  // namespace

namespace kovrel {
std::int64_t index_segment_stride() { return g_stride.load(); }
}  // namespace kovrel

namespace {

TEST(SegmentedIndex, LayoutCoversTheFileWithOverlaps) {
  EXPECT_FALSE(index_layout(kMaxSegmentSize).segmented);
  EXPECT_EQ(suffix_array_entries(1000), 1001);
  const IndexLayout big = index_layout(std::int64_t{3} << 30);
  EXPECT_TRUE(big.segmented);
  // Segments of 1 GiB + 16 MiB at 0, 1 GiB, 2 GiB; the last one to the end.
  EXPECT_EQ(suffix_array_entries(std::int64_t{3} << 30),
            2 * ((std::int64_t{1} << 30) + (std::int64_t{16} << 20) + 1) + (std::int64_t{1} << 30) + 1);

  StrideScope scope(1000);
  const Bytes old_data = random_bytes(3600, 5);
  const auto n = static_cast<std::int64_t>(old_data.size());
  std::vector<std::int32_t> sa(static_cast<std::size_t>(suffix_array_entries(n)));
  SegmentedIndex index;
  ASSERT_TRUE(build_segmented_index(old_data.data(), n, sa.data(), 3, &index));
  // 1250-byte segments at 0, 1000, 2000; the one at 3000 runs to the end.
  ASSERT_EQ(index.segments.size(), 4u);
  std::int64_t entries = 0;
  for (std::size_t k = 0; k < index.segments.size(); ++k) {
    const IndexSegment& seg = index.segments[k];
    EXPECT_EQ(seg.base, static_cast<std::int64_t>(k) * 1000);
    EXPECT_EQ(seg.size, std::min<std::int64_t>(1250, n - seg.base));
    EXPECT_EQ(seg.sa, sa.data() + entries);
    entries += seg.size + 1;
    std::vector<std::int32_t> own(static_cast<std::size_t>(seg.size) + 1);
    ASSERT_TRUE(build_suffix_array(old_data.data() + seg.base, seg.size, own.data()));
    EXPECT_TRUE(std::equal(own.begin(), own.end(), seg.sa)) << "segment " << k;
  }
  EXPECT_EQ(entries, n + 3 * 250 + 4);
}

// Each answer is the longest of the segments' own searches for the tail (cut
// at its window's end), the lowest segment on a tie in length.
TEST(SegmentedIndex, SearchTakesTheLongestMatchOfAnySegment) {
  StrideScope scope(512);
  FilePair pair = generate_pair(PairKind::kShifted, 6000, 9);
  const Bytes& old_data = pair.old_data;
  const Bytes& new_data = pair.new_data;
  const auto n = static_cast<std::int64_t>(old_data.size());
  const auto m = static_cast<std::int64_t>(new_data.size());
  std::vector<std::int32_t> sa(static_cast<std::size_t>(suffix_array_entries(n)));
  SegmentedIndex index;
  ASSERT_TRUE(build_segmented_index(old_data.data(), n, sa.data(), 1, &index));
  ASSERT_GT(index.segments.size(), 4u);
  SegmentMemos memos;
  for (std::int64_t pos = 0; pos < m; pos += 7) {
    std::int64_t match_pos = -1;
    const std::int64_t len =
        segmented_longest_match(index, old_data.data(), new_data.data(), m, pos, &memos,
                                &match_pos);
    const std::int64_t window = pos / index.layout.window_step * index.layout.window_step;
    const std::int64_t tail_end = std::min(m, window + index.layout.window_len);
    std::int64_t best = -1;
    std::int64_t best_pos = -1;
    for (const IndexSegment& seg : index.segments) {
      std::int32_t at = 0;
      const std::int32_t l = find_longest_match(
          seg.sa, old_data.data() + seg.base, seg.size, new_data.data() + pos,
          static_cast<std::int32_t>(tail_end - pos), 0, seg.size, &at);
      if (l > best) {
        best = l;
        best_pos = seg.base + at;
      }
    }
    ASSERT_EQ(len, best) << "position " << pos;
    ASSERT_EQ(match_pos, best_pos) << "position " << pos;
    ASSERT_TRUE(std::equal(new_data.begin() + pos, new_data.begin() + pos + len,
                           old_data.begin() + match_pos))
        << "position " << pos;
  }
}

// Patches through the segmented index (and the moving windows) rebuild the
// new file exactly, by the format-only reader and by kovmira, and every
// thread count gives the bytes of one thread.
TEST(SegmentedIndex, PatchesAreExactAndIndependentOfThreads) {
  StrideScope scope(16 << 10);
  std::vector<std::pair<std::string, FilePair>> pairs;
  std::uint64_t seed = 40;
  for (const PairKind kind : {PairKind::kSmallEdits, PairKind::kInsertedBlocks,
                              PairKind::kShifted, PairKind::kTextLike, PairKind::kPeriodic,
                              PairKind::kLongRuns, PairKind::kIdentical}) {
    pairs.emplace_back(pair_kind_name(kind), generate_pair(kind, 300000, ++seed));
  }
  // The second half moved before the first: matches that cross segments.
  Bytes moved = random_bytes(200000, 77);
  Bytes swapped(moved.begin() + 100000, moved.end());
  swapped.insert(swapped.end(), moved.begin(), moved.begin() + 100000);
  pairs.emplace_back("moved halves", FilePair{moved, swapped});

  const std::string dir = make_scratch_dir("segmented");
  for (const auto& [name, pair] : pairs) {
    SCOPED_TRACE(name);
    const Bytes patch = create(pair.old_data, pair.new_data, 1);
    const PatchModel model = model_apply_patch(pair.old_data, patch.data(), patch.size());
    EXPECT_TRUE(model.header_ok && model.streams_complete && model.result.defined);
    EXPECT_TRUE(model.result.new_data == pair.new_data);
    for (const unsigned threads : {2u, 4u, 0u}) {
      EXPECT_TRUE(create(pair.old_data, pair.new_data, threads) == patch) << threads;
    }
    write_file_bytes(dir + "/old", pair.old_data);
    write_file_bytes(dir + "/patch", patch);
    const ToolRun run = run_kovmira(dir + "/old", dir + "/new", dir + "/patch");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(read_file_bytes(dir + "/new") == pair.new_data);
  }
  remove_tree(dir);
}

}  // namespace
