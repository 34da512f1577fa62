// SPDX-License-Identifier: MIT
// Segmented index of a large old file. Each segment is an old file of its
// own to the suffix sort and the search, so both keep their int32_t entries
// and positions; only the segment's base and the window's start are added
// in 64 bits. A match that runs across a segment's end is found cut at that
// end (after at least `overlap` bytes); the scan's extensions under the
// match's alignment then carry it on, so the patch stays exact and only a
// little larger.
#include "segmented_index.h"

#include <algorithm>
#include <cerrno>

#include "patch_format.h"
#include "suffix_array.h"
#include "thread_start.h"

namespace kovrel {

namespace {

constexpr std::int64_t kStride = std::int64_t{1} << 30;
constexpr std::int64_t kOverlap = std::int64_t{16} << 20;
// The search takes the new file's size as int32_t and adds small reaches to
// positions; the window stays clear of INT32_MAX by this margin.
constexpr std::int64_t kWindowLen = std::int64_t{INT32_MAX} - 1024;
constexpr std::int64_t kWindowStep = std::int64_t{1} << 29;
static_assert(kWindowLen - kWindowStep > kStride + kOverlap + 1);

}  // namespace

IndexLayout index_layout(std::int64_t old_size) {
  const std::int64_t hooked = index_segment_stride != nullptr ? index_segment_stride() : 0;
  if (hooked > 0) {
    const std::int64_t stride = std::clamp<std::int64_t>(hooked, 4, kStride);
    const std::int64_t overlap = stride / 4;
    const std::int64_t step = stride / 2;
    return {old_size > stride + overlap, stride, overlap, step,
            std::min(step + 2 * stride, kWindowLen)};
  }
  return {old_size > kMaxSegmentSize, kStride, kOverlap, kWindowStep, kWindowLen};
}

namespace {

// Calls f(base, size) for every segment of `layout` over old_size bytes.
template <class F>
void for_each_segment(const IndexLayout& layout, std::int64_t old_size, F f) {
  for (std::int64_t base = 0;; base += layout.stride) {
    const std::int64_t size = std::min(layout.stride + layout.overlap, old_size - base);
    f(base, static_cast<std::int32_t>(size));
    if (base + size >= old_size) break;
  }
}

}  // namespace

std::int64_t suffix_array_entries(std::int64_t old_size) {
  const IndexLayout layout = index_layout(old_size);
  if (!layout.segmented) return old_size + 1;
  std::int64_t entries = 0;
  for_each_segment(layout, old_size,
                   [&](std::int64_t, std::int32_t size) { entries += std::int64_t{size} + 1; });
  return entries;
}

bool build_segmented_index(const std::uint8_t* old_data, std::int64_t old_size,
                           std::int32_t* sa, unsigned threads, SegmentedIndex* index) {
  index->layout = index_layout(old_size);
  index->segments.clear();
  std::int32_t* at = sa;
  for_each_segment(index->layout, old_size, [&](std::int64_t base, std::int32_t size) {
    index->segments.push_back({base, size, at});
    at += std::int64_t{size} + 1;
  });
  // The library sort of a segment runs on one thread, so the segments are
  // sorted side by side: worker w takes segments w, w + workers, ... Each
  // array is unique, so the result does not depend on the split.
  const std::size_t count = index->segments.size();
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), count));
  const unsigned per_sort = std::max(threads, 1u) / workers;
  std::vector<char> sorted(count, 0);
  auto sort_share = [&](unsigned w) {
    for (std::size_t k = w; k < count; k += workers) {
      const IndexSegment& seg = index->segments[k];
      // The segment's own array is writable: it lies in `sa`.
      sorted[k] = build_suffix_array(old_data + seg.base, seg.size,
                                     sa + (seg.sa - index->segments[0].sa), per_sort)
                      ? char{1}
                      : char{0};
    }
  };
  run_slices(workers, sort_share);
  if (std::find(sorted.begin(), sorted.end(), 0) != sorted.end()) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

void single_segment_index(std::int64_t old_size, const std::int32_t* sa,
                          const IndexLayout& layout, SegmentedIndex* index) {
  index->layout = layout;
  index->segments.assign(1, IndexSegment{0, static_cast<std::int32_t>(old_size), sa});
}

std::int64_t segmented_longest_match(const SegmentedIndex& index, const std::uint8_t* old_data,
                                     const std::uint8_t* new_data, std::int64_t new_size,
                                     std::int64_t scan_pos, SegmentMemos* memos,
                                     std::int64_t* match_pos) {
  const IndexLayout& layout = index.layout;
  const std::int64_t window = scan_pos / layout.window_step * layout.window_step;
  if (memos->window != window) {
    // The memos hold facts about one window's bytes.
    memos->memos.resize(index.segments.size());
    for (SearchMemo& m : memos->memos) m = SearchMemo{};
    memos->window = window;
  }
  const auto local_size =
      static_cast<std::int32_t>(std::min(new_size - window, layout.window_len));
  const auto local_pos = static_cast<std::int32_t>(scan_pos - window);
  std::int64_t best_len = -1;
  for (std::size_t k = 0; k < index.segments.size(); ++k) {
    const IndexSegment& seg = index.segments[k];
    std::int32_t pos = 0;
    const std::int32_t len =
        find_longest_match_memo(seg.sa, old_data + seg.base, seg.size, new_data + window,
                                local_size, local_pos, &memos->memos[k], &pos);
    if (len > best_len) {
      best_len = len;
      *match_pos = seg.base + pos;
    }
  }
  return best_len;
}

}  // namespace kovrel
