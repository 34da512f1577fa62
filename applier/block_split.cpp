// SPDX-License-Identifier: MIT
// Marker search and block wrapping over bzip2 bit streams.
#include "block_split.h"

#include <cstring>

namespace {

using kovrel::kBzEndMagic;
using kovrel::kBzBlockMagic;
using kovrel::kBzMagicBits;

constexpr std::uint64_t kMask48 = (std::uint64_t{1} << kBzMagicBits) - 1;

// The byte before the last one fed lies wholly inside every 48-bit window
// that ends in the last byte, at a place set by the window's shift: a marker
// can end there only where that byte is one of the few values the two
// markers show at those places. Bytes of other values skip the eight
// comparisons.
struct ByteFilter {
  bool may[256] = {};
  constexpr ByteFilter() {
    for (const std::uint64_t magic : {kBzBlockMagic, kBzEndMagic}) {
      for (unsigned shift = 0; shift < 8; ++shift) may[(magic >> (8 - shift)) & 0xFF] = true;
    }
  }
};
constexpr ByteFilter kFilter;

}  // namespace

void MarkerScanner::feed(const std::uint8_t* data, std::size_t size,
                         std::vector<MarkerCandidate>* out) {
  for (std::size_t i = 0; i < size; ++i) {
    window = (window << 8) | data[i];
    bits += 8;
    if (bits < kBzMagicBits || !kFilter.may[(window >> 8) & 0xFF]) continue;
    // The eight 48-bit windows that end in this byte, oldest first.
    for (unsigned shift = 8; shift-- > 0;) {
      if (bits - shift < kBzMagicBits) continue;
      const std::uint64_t v = (window >> shift) & kMask48;
      if (v == kBzBlockMagic || v == kBzEndMagic) {
        out->push_back(MarkerCandidate{bits - shift - kBzMagicBits, v == kBzEndMagic});
      }
    }
  }
}

std::size_t wrapped_size(std::uint64_t from, std::uint64_t to) {
  return static_cast<std::size_t>(4 + (to - from + kBzMagicBits + 32 + 7) / 8);
}

void wrap_block(const std::uint8_t* data, std::uint64_t from, std::uint64_t to, char level,
                std::uint8_t* out) {
  kovrel::write_bz_header(level - '0', out);
  std::uint8_t* at = out + kovrel::kBzHeaderBytes;
  // Whole bytes of the block, re-aligned, then the bits left over.
  const std::uint64_t whole = (to - from) / 8;
  const std::uint64_t first = from / 8;
  const unsigned shift = static_cast<unsigned>(from % 8);
  if (shift == 0) {
    std::memcpy(at, data + first, static_cast<std::size_t>(whole));
  } else {
    for (std::uint64_t k = 0; k < whole; ++k) {
      const unsigned hi = data[first + k];
      const unsigned lo = data[first + k + 1];
      at[k] = static_cast<std::uint8_t>((hi << shift) | (lo >> (8 - shift)));
    }
  }
  std::vector<std::uint8_t> tail;
  kovrel::BitWriter w{&tail};
  const auto rest = static_cast<unsigned>((to - from) % 8);
  if (rest > 0) w.put(static_cast<std::uint32_t>(kovrel::read_bits(data, from + whole * 8, rest)), rest);
  w.put_marker(kBzEndMagic);
  w.put(static_cast<std::uint32_t>(kovrel::read_bits(data, from + kBzMagicBits, 32)), 32);
  w.pad_to_byte();
  std::memcpy(at + whole, tail.data(), tail.size());
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> candidate_blocks(const std::uint8_t* data,
                                                                     std::size_t size) {
  MarkerScanner scanner;
  std::vector<MarkerCandidate> found;
  scanner.feed(data, size, &found);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
  for (std::size_t k = 0; k + 1 < found.size() && !found[k].end_of_stream; ++k) {
    blocks.emplace_back(found[k].bit, found[k + 1].bit);
  }
  return blocks;
}
