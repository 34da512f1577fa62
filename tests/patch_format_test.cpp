// SPDX-License-Identifier: MIT
// Offset field and header codec.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "patch_format.h"

using namespace kovrel;

namespace {

using Field = std::array<std::uint8_t, 8>;

// Pairs a value with its field in sign-magnitude form, not two's complement: the magnitude is
// little-endian in the low 63 bits, and the top bit of the last byte is the sign. So -300 is 300 =
// 0x12C, stored as 2C 01, with 0x80 in byte 7.
struct OffsetCase {
  std::int64_t value;
  Field bytes;
};

// The writer's table: every value encodes to these bytes and decodes back.
const OffsetCase kEncodeCases[] = {
    {0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {1, {1, 0, 0, 0, 0, 0, 0, 0}},
    {-1, {1, 0, 0, 0, 0, 0, 0, 0x80}},
    {256, {0, 1, 0, 0, 0, 0, 0, 0}},
    {300, {0x2C, 1, 0, 0, 0, 0, 0, 0}},
    {-300, {0x2C, 1, 0, 0, 0, 0, 0, 0x80}},
    {INT32_MAX, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}},
    {-INT32_MAX, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80}},
    {std::int64_t{1} << 31, {0, 0, 0, 0x80, 0, 0, 0, 0}},
    {-(std::int64_t{1} << 31), {0, 0, 0, 0x80, 0, 0, 0, 0x80}},
    {std::int64_t{1} << 32, {0, 0, 0, 0, 1, 0, 0, 0}},
    {-(std::int64_t{3} << 32) - 5, {5, 0, 0, 0, 3, 0, 0, 0x80}},
    {0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}},
    {std::int64_t{1} << 62, {0, 0, 0, 0, 0, 0, 0, 0x40}},
    {INT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    {-INT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(PatchFormat, EncodeOffsetTable) {
  for (const auto& c : kEncodeCases) {
    Field out;
    // No expected row contains 0xAA, so a byte that encode_offset leaves unwritten shows up as a
    // mismatch.
    out.fill(0xAA);
    encode_offset(c.value, out.data());
    EXPECT_EQ(out, c.bytes) << "value " << c.value;
    // Decodes the expected bytes rather than `out`, so matching mistakes in the encoder and
    // decoder cannot cancel out.
    EXPECT_EQ(decode_offset(c.bytes.data()), c.value) << "value " << c.value;
  }
}

// Fields a writer of 32-bit sizes never produced: every bit but the sign is
// magnitude, and a negative zero is zero.
TEST(PatchFormat, DecodeOffsetReadsMagnitudeAndSignBit) {
  // Checked in the decoding direction only, because the negative zero row could not round-trip:
  // zero encodes to eight zero bytes. A last byte of 0xFF splits into the sign bit and 0x7F as the
  // top magnitude byte.
  const OffsetCase cases[] = {
      {0xFFFFFF0000012C, {0x2C, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0}},
      {0, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {-0x7F0000000000012C, {0x2C, 1, 0, 0, 0, 0, 0, 0xFF}},
      {0x7F0000000000012C, {0x2C, 1, 0, 0, 0, 0, 0, 0x7F}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {-std::int64_t{0xFFFFFFFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80}},
      {std::int64_t{1} << 31, {0, 0, 0, 0x80, 0, 0, 0, 0}},
      {-(std::int64_t{1} << 31), {0, 0, 0, 0x80, 0, 0, 0, 0x80}},
      {std::int64_t{1} << 56, {0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_offset(c.bytes.data()), c.value);
  }
}

TEST(PatchFormat, HeaderLayout) {
  std::array<std::uint8_t, kHeaderSize> h{};
  encode_header(PatchHeader{14, 14, 0}, h.data());
  // The magic fills bytes 0 to 7; the sizes follow as offset fields at 8, 16 and 24.
  const std::array<std::uint8_t, kHeaderSize> expected = {
      'K', 'O', 'V', 'R', 'E', 'L', '4', '0',  //
      14,  0,   0,   0,   0,   0,   0,   0,    //
      14,  0,   0,   0,   0,   0,   0,   0,    //
      0,   0,   0,   0,   0,   0,   0,   0};
  EXPECT_EQ(h, expected);
  EXPECT_TRUE(has_patch_magic(h.data()));
  const PatchHeader back = decode_header(h.data());
  EXPECT_EQ(back.control_stream_size, 14);
  EXPECT_EQ(back.diff_stream_size, 14);
  EXPECT_EQ(back.new_file_size, 0);
  for (std::size_t i = 0; i < 8; ++i) {
    // A fresh copy each pass keeps exactly one byte wrong, so each of the eight must be compared
    // for its pass to succeed. Flipping the low bit turns 'K' (0x4B) into 'J' (0x4A).
    auto bad = h;
    bad[i] ^= 0x01;
    EXPECT_FALSE(has_patch_magic(bad.data())) << "magic byte " << i;
  }
}

}  // namespace
