// SPDX-License-Identifier: MIT
// Offset field and header codec.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "patch_format.h"

using namespace kovrel;

namespace {

using Field = std::array<std::uint8_t, 8>;

struct OffsetCase {
  std::int32_t value;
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
};

TEST(PatchFormat, EncodeOffsetTable) {
  for (const auto& c : kEncodeCases) {
    Field out;
    out.fill(0xAA);
    encode_offset(c.value, out.data());
    EXPECT_EQ(out, c.bytes) << "value " << c.value;
    EXPECT_EQ(decode_offset(c.bytes.data()), c.value) << "value " << c.value;
  }
}

// Fields a writer never produces: bytes 4 to 6 and the low bits of byte 7
// are not read, and bytes 0 to 3 are signed before the sign bit applies.
TEST(PatchFormat, DecodeOffsetReadsOnlyMagnitudeAndSignBit) {
  const OffsetCase cases[] = {
      {300, {0x2C, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0}},
      {0, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {-300, {0x2C, 1, 0, 0, 0, 0, 0, 0xFF}},
      {300, {0x2C, 1, 0, 0, 0, 0, 0, 0x7F}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {1, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80}},
      {INT32_MIN, {0, 0, 0, 0x80, 0, 0, 0, 0}},
      {INT32_MIN, {0, 0, 0, 0x80, 0, 0, 0, 0x80}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_offset(c.bytes.data()), c.value);
  }
}

TEST(PatchFormat, HeaderLayout) {
  std::array<std::uint8_t, kHeaderSize> h{};
  encode_header(PatchHeader{14, 14, 0}, h.data());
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
    auto bad = h;
    bad[i] ^= 0x01;
    EXPECT_FALSE(has_patch_magic(bad.data())) << "magic byte " << i;
  }
}

}  // namespace
