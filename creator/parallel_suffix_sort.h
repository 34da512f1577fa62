// SPDX-License-Identifier: MIT
// Suffix sort on several threads by prefix doubling: the same suffix array as
// the library sort, faster when many cores are free, at the price of a rank
// array of 4 bytes per old byte while it runs.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the parallel sort gives up, so that its caller can use the library
// sort instead.
struct ParallelSortLimits {
  // Bytes of working memory beyond sa.
  std::size_t memory = SIZE_MAX;
  // Entries sorted over all doubling passes, per input byte: inputs whose
  // suffixes stay tied for many passes (long repeats everywhere) cost more
  // here than in the library sort.
  std::int64_t work = INT64_MAX;
};

// Sorts the n + 1 suffixes of data[0..n) exactly as build_suffix_array does
// (sa has n + 1 entries, sa[0] = n, a proper prefix first) on `threads`
// threads (at least 1; the calling thread is one of them). Besides `sa` it
// takes 4 (n + 1) bytes for ranks, n / 4 bytes of bitmaps and, when one
// bucket of suffixes with the same first two bytes is large, 16 bytes per
// suffix of the largest. Beyond a limit it gives up (errno = EFBIG): the
// memory is checked after one counting pass over the data, the work after
// each pass. When memory cannot be had it fails (errno = ENOMEM). Either way
// it returns false and sa holds anything. Never leaves a thread running.
bool parallel_suffix_sort(const std::uint8_t* data, std::int32_t n, std::int32_t* sa,
                          unsigned threads, ParallelSortLimits limits = {});
