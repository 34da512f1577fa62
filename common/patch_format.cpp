// SPDX-License-Identifier: MIT
// Offset field and header codec of the patch format.
#include "patch_format.h"

#include <cstring>

namespace kovrel {

void encode_offset(std::int64_t value, std::uint8_t* dst) {
  // Unsigned arithmetic: negating in int64_t could overflow.
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  // The subtraction wraps modulo 2^64, so -5 becomes 5. INT64_MIN would become 2^63, whose only
  // set bit the mask below clears, leaving a negative zero that decodes as 0.
  if (value < 0) magnitude = 0u - magnitude;
  for (int k = 0; k < 8; ++k) {
    dst[k] = static_cast<std::uint8_t>(magnitude >> (8 * k));
  }
  // Bit 7 is free for the sign because a permitted magnitude stays below 2^63: -300 is stored as
  // 2C 01 00 00 00 00 00 80.
  dst[7] = static_cast<std::uint8_t>((dst[7] & 0x7F) | (value < 0 ? 0x80 : 0x00));
}

std::int64_t decode_offset(const std::uint8_t* src) {
  std::uint64_t m = 0;
  for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(src[k]) << (8 * k);
  const bool negative = (m >> 63) != 0;
  // With bit 63 cleared the value is at most 2^63 - 1, so neither the cast nor the negation can
  // overflow.
  const auto magnitude = static_cast<std::int64_t>(m & ~(std::uint64_t{1} << 63));
  return negative ? -magnitude : magnitude;
}

void encode_triple(const ControlTriple& triple, std::uint8_t* dst) {
  encode_offset(triple.diff_len, dst);
  encode_offset(triple.extra_len, dst + kOffsetFieldSize);
  encode_offset(triple.old_seek, dst + 2 * kOffsetFieldSize);
}

ControlTriple decode_triple(const std::uint8_t* src) {
  return ControlTriple{decode_offset(src), decode_offset(src + kOffsetFieldSize),
                       decode_offset(src + 2 * kOffsetFieldSize)};
}

void encode_header(const PatchHeader& header, std::uint8_t* dst) {
  std::memcpy(dst, kPatchMagic.data(), kPatchMagic.size());
  // The fields start at 8, right after the magic; decode_header must use the same offsets.
  encode_offset(header.control_stream_size, dst + 8);
  encode_offset(header.diff_stream_size, dst + 16);
  encode_offset(header.new_file_size, dst + 24);
}

bool has_patch_magic(const std::uint8_t* src) {
  return std::memcmp(src, kPatchMagic.data(), kPatchMagic.size()) == 0;
}

PatchHeader decode_header(const std::uint8_t* src) {
  return PatchHeader{decode_offset(src + 8), decode_offset(src + 16),
                     decode_offset(src + 24)};
}

bool read_patch_header(const std::uint8_t* src, std::size_t size, PatchHeader* header) {
  // The size test comes first so that a short buffer is never read; *header is untouched on this
  // path.
  if (size < kHeaderSize || !has_patch_magic(src)) return false;
  *header = decode_header(src);
  // The fields are already stored here, so *header may hold negative values when this returns
  // false.
  return header->control_stream_size >= 0 && header->diff_stream_size >= 0 &&
         header->new_file_size >= 0;
}

}  // namespace kovrel
