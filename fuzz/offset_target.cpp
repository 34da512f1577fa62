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

// The field's 64 bits, little-endian.
std::uint64_t field_bits(const Field& f) {
  std::uint64_t u = 0;
  for (int k = 7; k >= 0; --k) u = u << 8 | f[static_cast<std::size_t>(k)];
  return u;
}

// A value in the writer's range made of the field's bits: the 63-bit
// magnitude, negated by the sign bit.
std::int64_t field_value(const Field& f) {
  const std::uint64_t u = field_bits(f);
  const auto magnitude = static_cast<std::int64_t>(u & INT64_MAX);
  return (u >> 63) != 0 ? -magnitude : magnitude;
}

void check_encode(std::int64_t value) {
  Field f;
  f.fill(0xA5);
  encode_offset(value, f.data());
  const std::uint64_t u = field_bits(f);
  if (((u >> 63) != 0) != (value < 0)) fuzz_fail("encode: wrong sign bit");
  const std::uint64_t magnitude =
      value < 0 ? 0u - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  if ((u & INT64_MAX) != magnitude) fuzz_fail("encode: the bits are not the magnitude");
  if (decode_offset(f.data()) != value) fuzz_fail("encode/decode round trip");
}

void check_decode(const Field& f) {
  const std::int64_t v = decode_offset(f.data());
  if (v != field_value(f)) fuzz_fail("decode value");
  // Every value decodes from its canonical field, which a negative zero is not.
  Field c;
  encode_offset(v, c.data());
  if (decode_offset(c.data()) != v) fuzz_fail("canonical field round trip");
  if (c != f && !(v == 0 && field_bits(f) == std::uint64_t{1} << 63)) {
    fuzz_fail("two fields decode to one value");
  }
}

void check_header(const std::uint8_t* data, std::size_t size) {
  const PatchHeader h{field_value(take_field(data, size, 0)),
                      field_value(take_field(data, size, 8)),
                      field_value(take_field(data, size, 16))};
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
  check_decode(f);
  check_encode(field_value(f));
  check_encode(decode_offset(f.data()));
  if (size > 0) check_header(data, size);
  return 0;
}
