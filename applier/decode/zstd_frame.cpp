// SPDX-License-Identifier: MIT
// The frame header's fields of RFC 8878 that format 2 restricts.
#include "zstd_frame.h"

#include <zstd.h>

namespace kovrel {

bool is_format2_zstd_frame(const std::uint8_t* src, std::size_t size) {
  // Magic 0xFD2FB528, little-endian; a skippable frame's magic differs.
  if (size < 6 || src[0] != 0x28 || src[1] != 0xB5 || src[2] != 0x2F || src[3] != 0xFD) {
    return false;
  }
  const std::uint8_t descriptor = src[4];
  const bool single_segment = (descriptor & 0x20) != 0;
  if (!single_segment) {
    // The window descriptor: 2^(10 + exponent) plus mantissa eighths of it.
    const unsigned exponent = src[5] >> 3;
    const unsigned mantissa = src[5] & 7;
    const unsigned window_log = 10 + exponent;
    if (window_log > 25) return false;
    const std::uint64_t base = std::uint64_t{1} << window_log;
    if (base + base / 8 * mantissa > kMaxZstdWindow) return false;
  }
  // A single-segment frame's window is its content size, which the caller
  // holds to the stream's decoded length.
  if (ZSTD_getDictID_fromFrame(src, size) != 0) return false;
  const std::size_t frame = ZSTD_findFrameCompressedSize(src, size);
  return !ZSTD_isError(frame) && frame == size;
}

}  // namespace kovrel
