// SPDX-License-Identifier: MIT
// Finding the block and end-of-stream markers of a bzip2 stream at any bit
// offset, for splitting it into its blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bzip2_framing.h"

namespace kovrel {


// A place where one of the two 48-bit markers starts, in bits from the
// stream's first byte. Only a candidate: compressed data can hold the same
// bits by chance.
struct MarkerCandidate {
  std::uint64_t bit;
  bool end_of_stream;
};

// Finds the markers in bytes fed to it in order, however they are split.
struct MarkerScanner {
  std::uint64_t window = 0;  // the latest bits, newest in the low bits
  std::uint64_t bits = 0;    // bits fed so far

  // Appends every marker that ends within `data` to `out`, in order.
  void feed(const std::uint8_t* data, std::size_t size, std::vector<MarkerCandidate>* out);
};

}  // namespace kovrel
