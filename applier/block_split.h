// SPDX-License-Identifier: MIT
// Bit-level tools for splitting a bzip2 stream into its blocks: finding the
// block and end-of-stream markers at any bit offset, and wrapping the bits of
// one block as a stream of its own that the library can decode alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bzip2_framing.h"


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

// The candidate blocks of a whole stream held in memory: bit ranges
// [from, to) from each block marker to the next marker, the last ending at
// the end-of-stream marker, none after it. Candidates only, as above.
std::vector<std::pair<std::uint64_t, std::uint64_t>> candidate_blocks(const std::uint8_t* data,
                                                                     std::size_t size);

// The size of the stream wrap_block writes for the bits [from, to).
std::size_t wrapped_size(std::uint64_t from, std::uint64_t to);

// Writes to `out` (wrapped_size(from, to) bytes) a complete one-block
// stream: "BZh" and `level`, the bits [from, to) of `data` (a block: its
// marker, its CRC and its contents), the end-of-stream marker and the
// block's CRC as the stream's CRC, padded to a byte. `from` and `to` count
// bits from data[0].
void wrap_block(const std::uint8_t* data, std::uint64_t from, std::uint64_t to, char level,
                std::uint8_t* out);
