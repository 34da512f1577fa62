// SPDX-License-Identifier: MIT
// Offset field and header codec of the patch format.
#include "patch_format.h"

#include <cstring>

namespace kovrel {

void encode_offset(std::int64_t value, std::uint8_t* dst) {
  // Unsigned arithmetic: the magnitude of INT64_MIN would overflow as int64.
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  // -300 gives magnitude 0x12C, stored as 2C 01 00 00 00 00 00, then 80 once the sign bit is set.
  if (value < 0) magnitude = 0u - magnitude;
  // Bit 63 becomes bit 7 of the last byte, which belongs to the sign alone.
  magnitude &= ~(std::uint64_t{1} << 63);
  for (int k = 0; k < 8; ++k) {
    dst[k] = static_cast<std::uint8_t>(magnitude >> (8 * k));
  }
  if (value < 0) dst[7] = static_cast<std::uint8_t>(dst[7] | 0x80);
}

std::int32_t decode_offset(const std::uint8_t* src) {
  // Each byte is widened before its shift; promoted to plain int, a top byte of 0x80 or more would
  // overflow at << 24.
  std::uint32_t m = static_cast<std::uint32_t>(src[0]) |
                    static_cast<std::uint32_t>(src[1]) << 8 |
                    static_cast<std::uint32_t>(src[2]) << 16 |
                    static_cast<std::uint32_t>(src[3]) << 24;
  if (src[7] & 0x80) m = 0u - m;  // wraps: -(-2^31) stays -2^31
  return static_cast<std::int32_t>(m);
}

void encode_header(const PatchHeader& header, std::uint8_t* dst) {
  std::memcpy(dst, kPatchMagic.data(), kPatchMagic.size());
  encode_offset(header.control_stream_size, dst + 8);
  encode_offset(header.diff_stream_size, dst + 16);
  encode_offset(header.new_file_size, dst + 24);
}

bool has_patch_magic(const std::uint8_t* src) {
  return std::memcmp(src, kPatchMagic.data(), kPatchMagic.size()) == 0;
}

PatchHeader decode_header(const std::uint8_t* src) {
  // Values fill the struct in declaration order, so it must match the order encode_header writes.
  return PatchHeader{decode_offset(src + 8), decode_offset(src + 16),
                     decode_offset(src + 24)};
}

bool read_patch_header(const std::uint8_t* src, std::size_t size, PatchHeader* header) {
  // The size test comes first so that the magic is never read past a short buffer; *header stays
  // untouched here.
  if (size < kHeaderSize || !has_patch_magic(src)) return false;
  *header = decode_header(src);
  // On a negative field *header has already been overwritten, so only the result tells whether it
  // is usable.
  return header->control_stream_size >= 0 && header->diff_stream_size >= 0 &&
         header->new_file_size >= 0;
}

}  // namespace kovrel
