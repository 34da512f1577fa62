// SPDX-License-Identifier: MIT
// The index of an old file too large for one suffix array of int32_t
// entries: overlapping segments, each with a suffix array of its own, and
// the longest-match search over all of them.
#pragma once

#include <cstdint>
#include <vector>

#include "match_search.h"

namespace kovrel {

// One segment: old bytes [base, base + size) and their suffix array (size + 1
// entries, positions relative to base).
struct IndexSegment {
  std::int64_t base;
  std::int32_t size;
  const std::int32_t* sa;
};

// How an old file of some size is cut and how the new file is seen by the
// segments' searches. Segment k starts at k * stride and runs stride +
// overlap bytes (the last one to the end of the file), so that every match
// of up to `overlap` bytes lies whole inside some segment. The searches see
// the new file through windows of window_len bytes that start at multiples
// of window_step: the window of a position depends on nothing else, and
// from any position its window reaches at least window_len - window_step
// bytes ahead (or to the end of the file), more than a segment holds, so
// that no segment's search is cut short by it.
struct IndexLayout {
  bool segmented;  // false: one suffix array of the whole old file, as always
  std::int64_t stride;
  std::int64_t overlap;
  std::int64_t window_step;
  std::int64_t window_len;
};

// The layout for an old file of old_size bytes: one suffix array up to
// kMaxSegmentSize bytes, else segments of 1 GiB + 16 MiB that start 1 GiB
// apart, searched through windows of 2^31 - 1025 bytes, 512 MiB apart.
IndexLayout index_layout(std::int64_t old_size);

// Entries of suffix array memory the index of an old file of old_size bytes
// takes: old_size + 1 unsegmented, the segments' sizes + 1 summed otherwise.
std::int64_t suffix_array_entries(std::int64_t old_size);

// A built index: the segments in rising order of base, and the layout.
struct SegmentedIndex {
  IndexLayout layout;
  std::vector<IndexSegment> segments;
};

// Cuts old_data[0..old_size) by index_layout(old_size) (which must be
// segmented) and sorts every segment into its part of `sa`
// (suffix_array_entries(old_size) entries), one after the other on up to
// `threads` threads. False with errno = ENOMEM when memory ran short.
bool build_segmented_index(const std::uint8_t* old_data, std::int64_t old_size,
                           std::int32_t* sa, unsigned threads, SegmentedIndex* index);

// The single suffix array of an unsegmented old file seen as an index whose
// new-file windows follow `layout`, for new files too large for one window.
void single_segment_index(std::int64_t old_size, const std::int32_t* sa,
                          const IndexLayout& layout, SegmentedIndex* index);

// What the searches of one scan learnt so far, one memo per segment, valid
// for the window that starts at `window`.
struct SegmentMemos {
  std::vector<SearchMemo> memos;
  std::int64_t window = -1;  // none yet
};

// The longest match of new_data[scan_pos..new_size) (scan_pos < new_size)
// among the segments: each segment's search is find_longest_match over its
// suffix array with the tail cut at the end of the position's window; the
// longest result wins, the segment of the lowest base on a tie. Stores its
// old position in *match_pos. The memos change no result.
std::int64_t segmented_longest_match(const SegmentedIndex& index, const std::uint8_t* old_data,
                                     const std::uint8_t* new_data, std::int64_t new_size,
                                     std::int64_t scan_pos, SegmentMemos* memos,
                                     std::int64_t* match_pos);

// The distance between segment starts, when a test defines it to run the
// segmented index on small files: the overlap is then a quarter of it, the
// windows are stride / 2 apart and 2.5 strides long (every old file of more
// than 1.25 strides is segmented, every new file of more than one window
// windowed). 0 or less: the shipped layout, as when the weak reference is
// unresolved.
[[gnu::weak]] std::int64_t index_segment_stride();

}  // namespace kovrel
