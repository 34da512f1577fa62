// SPDX-License-Identifier: MIT
// Fuzz target: properties of the offset field and header codec.
#include <array>
#include <cstring>

#include "patch_format.h"
#include "fuzz_targets.h"
#include "fuzz_checks.h"

using namespace kovrel;

namespace {

using Field = std::array<std::uint8_t, kOffsetFieldSize>;

// Input bytes from `at` on, zero beyond the end.
Field take_field(const std::uint8_t* data, std::size_t size, std::size_t at) {
  Field f{};
  for (std::size_t i = 0; i < f.size() && at + i < size; ++i) f[i] = data[at + i];
  return f;
}

std::int32_t field_value(const Field& f) {
  std::uint32_t u = 0;
  for (int k = 3; k >= 0; --k) u = u << 8 | f[static_cast<std::size_t>(k)];
  return static_cast<std::int32_t>(u);
}

void check_encode(std::int32_t value) {
  if (value == INT32_MIN) return;  // outside the writer's range
  Field f;
  f.fill(0xA5);
  encode_offset(value, f.data());
  if (f[4] != 0 || f[5] != 0 || f[6] != 0) fuzz_fail("encode: bytes 4-6 not zero");
  if (f[7] != (value < 0 ? 0x80 : 0x00)) fuzz_fail("encode: wrong byte 7");
  if (decode_offset(f.data()) != value) fuzz_fail("encode/decode round trip");
  const std::uint32_t magnitude =
      value < 0 ? 0u - static_cast<std::uint32_t>(value)
                : static_cast<std::uint32_t>(value);
  if (static_cast<std::uint32_t>(field_value(f)) != magnitude) {
    fuzz_fail("encode: bytes 0-3 are not the magnitude");
  }
}

void check_decode(const Field& f, const Field& noise) {
  const std::int32_t v = decode_offset(f.data());
  // Only bytes 0-3 and bit 7 of byte 7 count.
  Field g = f;
  g[4] = noise[0];
  g[5] = noise[1];
  g[6] = noise[2];
  g[7] = static_cast<std::uint8_t>((f[7] & 0x80) | (noise[3] & 0x7F));
  if (decode_offset(g.data()) != v) fuzz_fail("decode reads an ignored bit");
  // Bytes 0-3 are a two's-complement number, negated modulo 2^32 by the sign.
  const auto m = static_cast<std::uint32_t>(field_value(f));
  const std::uint32_t expect = (f[7] & 0x80) ? 0u - m : m;
  if (static_cast<std::uint32_t>(v) != expect) fuzz_fail("decode value");
  // A decoded value within the writer's range encodes to the canonical form
  // of the same field, which decodes to it again.
  if (v != INT32_MIN) {
    Field c;
    encode_offset(v, c.data());
    if (decode_offset(c.data()) != v) fuzz_fail("canonical field round trip");
  }
}

void check_header(const std::uint8_t* data, std::size_t size) {
  const PatchHeader h{field_value(take_field(data, size, 0)),
                      field_value(take_field(data, size, 4)),
                      field_value(take_field(data, size, 8))};
  if (h.control_stream_size == INT32_MIN || h.diff_stream_size == INT32_MIN ||
      h.new_file_size == INT32_MIN) {
    return;
  }
  std::array<std::uint8_t, kHeaderSize> bytes;
  bytes.fill(0x5A);
  encode_header(h, bytes.data());
  if (!has_patch_magic(bytes.data())) fuzz_fail("header lacks the magic");
  const PatchHeader back = decode_header(bytes.data());
  if (back.control_stream_size != h.control_stream_size ||
      back.diff_stream_size != h.diff_stream_size ||
      back.new_file_size != h.new_file_size) {
    fuzz_fail("header round trip");
  }
  for (std::size_t i = 0; i < kPatchMagic.size(); ++i) {
    bytes[i] ^= static_cast<std::uint8_t>(1u << (data[0] % 8));
    if (has_patch_magic(bytes.data())) fuzz_fail("a changed magic byte passes");
    bytes[i] ^= static_cast<std::uint8_t>(1u << (data[0] % 8));
  }
}

}  // namespace

int fuzz_offset_codec(const std::uint8_t* data, std::size_t size) {
  const Field f = take_field(data, size, 0);
  check_decode(f, take_field(data, size, 8));
  check_encode(field_value(f));
  check_encode(decode_offset(f.data()));
  if (size > 0) check_header(data, size);
  return 0;
}
