// SPDX-License-Identifier: MIT
// The search for bzip2's block and end-of-stream markers at any bit offset.
#include "block_split.h"

#include <cstring>

namespace kovrel {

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

}  // namespace kovrel
