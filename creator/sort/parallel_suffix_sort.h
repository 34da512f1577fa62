// SPDX-License-Identifier: MIT
// Suffix sort on several threads by prefix doubling: the same suffix array as
// the library sort, faster when many cores are free, at the price of a rank
// array of 4 bytes per old byte while it runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "suffix_array.h"

namespace kovrel {

// Where the parallel sort gives up, so that its caller can use the library
// sort instead.
struct ParallelSortLimits {
  // Bytes of working memory beyond sa.
  std::size_t memory = SIZE_MAX;
  // Entries sorted over all doubling passes, per input byte: inputs whose
  // suffixes stay tied for many passes (long repeats everywhere) cost more
  // here than in the library sort.
  std::int64_t work = INT64_MAX;
  // Percentage of all suffixes that the largest bucket of suffixes with the
  // same first two bytes may hold: a file mostly made of one run or one short
  // period is sorted by the library in moments and here only slowly.
  unsigned largest_bucket_percent = 100;
  // Percentage of sampled places in data that begin a repeat of about 1 KiB
  // or more (a copy elsewhere in data): every pass leaves such suffixes tied
  // until the prefix outgrows their repeat, so a file made mostly of long
  // copies (twin images, duplicated sections) would exceed `work` after
  // many passes. Checked before anything is allocated.
  unsigned long_repeat_percent = 100;
};

// The estimate behind ParallelSortLimits::long_repeat_percent: among places
// of data[0..n) chosen by their content (so that copies are sampled alike
// wherever they lie), the percentage whose next 1 KiB, judged by its two
// ends, occurs at another sampled place too. Reads data once; 0 for data
// shorter than 1 KiB or without sampled places; may be null for n = 0.
unsigned long_repeat_percent(const std::uint8_t* data, std::int32_t n);

// Sorts the n + 1 suffixes of data[0..n) exactly as build_suffix_array does
// (sa has n + 1 entries, sa[0] = n, a proper prefix first) on `threads`
// threads (at least 1; the calling thread is one of them). Besides `sa` it
// takes 4 (n + 1) bytes for ranks, n / 4 bytes of bitmaps and, when one
// bucket of suffixes with the same first two bytes is large, 16 bytes per
// suffix of the largest. Beyond a limit it gives up (kGaveUp): memory and
// buckets are checked after one counting pass over the data, the work after
// each pass. When memory cannot be had it returns kNoMemory. Either way sa
// holds anything. With `monitor` (may be null), the sort reports before,
// during and after its first step and after every doubling pass, and asks
// each time whether to go on; told to stop, it returns kCancelled. Never leaves a thread running.
SortResult parallel_suffix_sort(const std::uint8_t* data, std::int32_t n, std::int32_t* sa,
                          unsigned threads, ParallelSortLimits limits = {},
                          const SortMonitor* monitor = nullptr);

}  // namespace kovrel
