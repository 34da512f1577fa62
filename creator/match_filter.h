// SPDX-License-Identifier: MIT
// Which 9-byte strings the old file holds, as a bit set, so that the scan
// can tell without a search that no match at a position reaches 9 bytes.
#pragma once

#include <cstdint>
#include <cstring>

#include "large_array.h"

namespace kovrel {

// Length of the strings the filter knows: one more than the margin by which
// a match must beat the old alignment to be taken.
inline constexpr std::int32_t kFilterGram = 9;

// One bit per hash of a 9-byte string, set for every such string of the old
// file: a clear bit proves that the string occurs nowhere in it (a set bit
// proves nothing).
struct MatchFilter {
  LargeArray<std::uint64_t> words;
  int bits_log2 = 0;
};

// Fills *filter for old_data[0..old_size) on up to `threads` threads (the
// calling one included). Returns false, and leaves *filter empty, when the
// old file is too small or too large for a filter worth its memory (four bits
// per old byte at least, at most 16 MiB) or the memory cannot be had.
bool build_match_filter(const std::uint8_t* old_data, std::int32_t old_size,
                        unsigned threads, MatchFilter* filter);

// Bit index of the 9-byte string at p.
inline std::uint64_t match_filter_hash(const std::uint8_t* p, int bits_log2) {
  std::uint64_t head;
  std::memcpy(&head, p, sizeof head);
  std::uint64_t x = head * 0x9E3779B97F4A7C15ULL;
  x ^= (std::uint64_t{p[8]} + 1) * 0xC2B2AE3D27D4EB4FULL;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ULL;
  return x >> (64 - bits_log2);
}

// False when the 9 bytes at p occur nowhere in the old file.
inline bool may_occur(const MatchFilter& filter, const std::uint8_t* p) {
  const std::uint64_t bit = match_filter_hash(p, filter.bits_log2);
  return (filter.words[bit >> 6] >> (bit & 63) & 1) != 0;
}

}  // namespace kovrel
