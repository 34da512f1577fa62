// SPDX-License-Identifier: MIT
// Suffix array of the old file. libdivsufsort sorts the n non-empty suffixes
// in O(n log n) worst case and linear space beyond the array itself; the
// empty suffix, which sorts before all of them, goes in front by hand. With
// enough cores and a file small enough for its rank array, the parallel
// doubling sort is faster and gives the same array.
#include "suffix_array.h"

#include <divsufsort.h>

#include <cerrno>

#include "parallel_suffix_sort.h"

namespace kovrel {

namespace {

// Below this many threads the library sort is as fast; below this size the
// threads cost more than they save.
constexpr unsigned kParallelSortThreads = 4;
constexpr std::int32_t kParallelSortMinSize = std::int32_t{4} << 20;
// The parallel sort may take this much working memory beyond the array: its
// rank array alone is four times the old file, so this admits old files of
// up to about 16 MiB. It may sort this many entries per input byte over all
// its passes: executables take one to three, a tar of source files seven;
// inputs with long repeats everywhere give up after a few passes. And it
// leaves files whose largest two-byte bucket holds a third of all suffixes
// (long runs, short periods) to the library, which sorts them in moments;
// the largest bucket of the executables holds 8 to 20 %.
// Files made mostly of long copies (twin images, repeated sections; the
// executables sample at 0 to 10 %, a tar of sources at 43 %) take too many
// passes, which a sample shows before the first one.
constexpr ParallelSortLimits kParallelSortLimits{std::size_t{72} << 20, 8, 33, 60};
// The rank array alone, 4 (n + 1) bytes, must fit the working memory: larger
// files go to the library without a look.
constexpr std::int32_t kParallelSortMaxSize =
    static_cast<std::int32_t>(kParallelSortLimits.memory / 4 - 1);

}  // namespace

bool build_suffix_array(const std::uint8_t* old_data, std::int32_t old_size,
                        std::int32_t* sa, unsigned threads) {
  if (threads >= kParallelSortThreads && old_size >= kParallelSortMinSize &&
      old_size <= kParallelSortMaxSize &&
      parallel_suffix_sort(old_data, old_size, sa, threads, kParallelSortLimits)) {
    return true;
  }
  sa[0] = old_size;
  // The library rejects a null text even for n = 0; nothing is left to sort.
  if (old_size == 0) return true;
  // Its only failure besides bad arguments (excluded here) is allocation.
  if (divsufsort(old_data, sa + 1, old_size) != 0) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

}  // namespace kovrel
