// SPDX-License-Identifier: MIT
// Suffix array of the old file. libdivsufsort sorts the n non-empty suffixes
// in O(n log n) worst case and linear space beyond the array itself; the
// empty suffix, which sorts before all of them, goes in front by hand.
#include "suffix_array.h"

#include <divsufsort.h>

#include <cerrno>

bool build_suffix_array(const std::uint8_t* old_data, std::int32_t old_size,
                        std::int32_t* sa) {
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
