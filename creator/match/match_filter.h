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

// Three bits per 9-byte string of the old file, all in the same 64-bit word
// (chosen by its hash), so that asking costs one memory access: a string
// whose three bits are not all set occurs nowhere in the old file (set bits
// prove nothing). With eight bits per string or more, some 4 % of the
// strings the old file lacks pass.
struct MatchFilter {
  LargeArray<std::uint64_t> words;
  int bits_log2 = 0;  // the set holds 2^bits_log2 bits
};

// Fills *filter for old_data[0..old_size) on up to `threads` threads (the
// calling one included). Returns false, and leaves *filter empty, when the
// old file is too small or too large for a filter worth its memory (four
// bits per 9-byte string at least, at most 16 MiB) or the memory cannot be
// had.
bool build_match_filter(const std::uint8_t* old_data, std::int32_t old_size,
                        unsigned threads, MatchFilter* filter);

// Hash of the 9-byte string at p: the word in the top bits_log2 - 6 bits,
// the three bit indices in the low eighteen.
inline std::uint64_t match_filter_hash(const std::uint8_t* p) {
  std::uint64_t head;
  std::memcpy(&head, p, sizeof head);
  std::uint64_t x = head * 0x9E3779B97F4A7C15ULL;
  x ^= (std::uint64_t{p[8]} + 1) * 0xC2B2AE3D27D4EB4FULL;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 32;
  return x;
}

// Index of the word that hash `h` names.
inline std::uint64_t match_filter_word(const MatchFilter& filter, std::uint64_t h) {
  return h >> (64 - (filter.bits_log2 - 6));
}

// The three bits that hash `h` sets in its word.
inline std::uint64_t match_filter_bits(std::uint64_t h) {
  return (std::uint64_t{1} << (h & 63)) | (std::uint64_t{1} << (h >> 6 & 63)) |
         (std::uint64_t{1} << (h >> 12 & 63));
}

// False when the 9 bytes at p occur nowhere in the old file.
inline bool may_occur(const MatchFilter& filter, const std::uint8_t* p) {
  const std::uint64_t h = match_filter_hash(p);
  const std::uint64_t bits = match_filter_bits(h);
  return (filter.words[match_filter_word(filter, h)] & bits) == bits;
}

// Asks the memory for the word that may_occur(filter, p) will read, so that
// a check a few positions later finds it in the cache.
[[gnu::always_inline]] inline void announce_filter_word(const MatchFilter& filter,
                                                        const std::uint8_t* p) {
  __builtin_prefetch(&filter.words[match_filter_word(filter, match_filter_hash(p))]);
}

// True when no k in [pos, pos + 8) has old_data[k + offset] == new_data[k]
// (pairs count only while k + offset < old_size); false also when that is
// not cheap to tell. pos + 8 <= new_size, pos + offset >= 0.
inline bool no_pair_agrees(const std::uint8_t* old_data, std::int64_t old_size,
                           const std::uint8_t* new_data, std::int64_t pos,
                           std::int64_t offset) {
  const std::int64_t aligned = pos + offset;
  if (aligned >= old_size) return true;
  if (aligned + 8 > old_size) return false;
  std::uint64_t a;
  std::uint64_t b;
  std::memcpy(&a, old_data + aligned, sizeof a);
  std::memcpy(&b, new_data + pos, sizeof b);
  // Bit 7 of every byte of x that is zero (exact: no carries between bytes).
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const std::uint64_t x = a ^ b;
  return ~(((x & kLow7) + kLow7) | x | kLow7) == 0;
}

// The scan's quiet position: no match at pos reaches 9 bytes and no pair of
// the next 8 agrees under `offset`, so a search there decides nothing (see
// scan_step.cpp). pos + kFilterGram <= new_size, pos + offset >= 0.
inline bool quiet_position(const MatchFilter& filter, const std::uint8_t* old_data,
                           std::int64_t old_size, const std::uint8_t* new_data,
                           std::int64_t pos, std::int64_t offset) {
  return no_pair_agrees(old_data, old_size, new_data, pos, offset) &&
         !may_occur(filter, new_data + pos);
}

}  // namespace kovrel
