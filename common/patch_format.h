// SPDX-License-Identifier: MIT
// Patch file layout: the 32-byte header, the 8-byte offset field and the
// control triple. Both tools speak exactly this format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kovrel.h"

namespace kovrel {

// Patch file: header, then three bzip2 streams (control, diff, extra) with no
// gap between them. The extra stream runs to the end of the file.
inline constexpr std::size_t kOffsetFieldSize = 8;
inline constexpr std::size_t kHeaderSize = KOVREL_HEADER_SIZE;
inline constexpr std::size_t kTripleSize = 3 * kOffsetFieldSize;
inline constexpr std::array<std::uint8_t, 8> kPatchMagic = {'K', 'O', 'V', 'R',
                                                           'E', 'L', '4', '0'};

// The three streams in the order they follow the header. Their numbers
// index every per-stream array of both engines.
enum PatchStream : int { kControlStream = 0, kDiffStream = 1, kExtraStream = 2 };
inline constexpr int kPatchStreamCount = 3;

// Largest old or new file either engine takes, in bytes: the one limit of
// the file loaders, creation and application. Lengths, positions and sizes
// are carried in 64 bits and stored in 63-bit fields; the limit leaves room
// to add two of them without overflow.
inline constexpr std::int64_t kMaxFileSize = KOVREL_MAX_INPUT_SIZE;
static_assert(kMaxFileSize == std::int64_t{1} << 62);

// Largest magnitude an offset field holds: 63 bits.
inline constexpr std::int64_t kMaxOffsetValue = INT64_MAX;

// Largest old file one suffix array indexes: its n + 1 entries index it as
// int32_t. A larger old file is indexed in overlapping segments of at most
// this many bytes.
inline constexpr std::int32_t kMaxSegmentSize = INT32_MAX - 1;

// The header's numbers; the magic is implied. All are 0 or more in a
// well-formed patch, but a decoded header is untrusted until checked.
struct PatchHeader {
  std::int64_t control_stream_size;
  std::int64_t diff_stream_size;
  std::int64_t new_file_size;
};

// One step of reconstruction: add `diff_len` diff bytes to old bytes, copy
// `extra_len` extra bytes, then move the old position by `old_seek`.
struct ControlTriple {
  std::int64_t diff_len;
  std::int64_t extra_len;
  std::int64_t old_seek;
};

// Writes the 8-byte offset field of `value` to dst[0..7]: the 63-bit
// magnitude little-endian in bytes 0-6 and the low 7 bits of byte 7, the
// sign in bit 7 of byte 7. Zero is always eight zero bytes. Callers pass
// |value| <= 2^63 - 1 (not INT64_MIN); never fails.
void encode_offset(std::int64_t value, std::uint8_t* dst);

// Reads the offset field at src[0..7]: the 63-bit magnitude, negated when
// bit 7 of byte 7 is set (a negative zero is 0). Total function: any bytes
// decode, to a value in [-(2^63 - 1), 2^63 - 1]. Every field whose bytes 4-6
// and the low bits of byte 7 are zero reads as the 32-bit rule of earlier
// releases read it.
std::int64_t decode_offset(const std::uint8_t* src);

// Writes the kTripleSize bytes of a control triple to dst: its three offset
// fields in the order diff_len, extra_len, old_seek. Never fails.
void encode_triple(const ControlTriple& triple, std::uint8_t* dst);

// Reads the triple at src[0..kTripleSize) without checking it (any bytes
// decode, as decode_offset's fields).
ControlTriple decode_triple(const std::uint8_t* src);

// Writes the full 32-byte header (magic and the three fields) to dst[0..31].
void encode_header(const PatchHeader& header, std::uint8_t* dst);

// True when src[0..7] is exactly the magic.
bool has_patch_magic(const std::uint8_t* src);

// Decodes the three fields of the header at src[0..31] without checking them.
PatchHeader decode_header(const std::uint8_t* src);

// The check every reader of a patch makes of its first `size` bytes at src:
// a whole header, the magic, and no negative field. Stores the fields in
// *header and returns true when they pass; false means a corrupt patch.
bool read_patch_header(const std::uint8_t* src, std::size_t size, PatchHeader* header);

}  // namespace kovrel
