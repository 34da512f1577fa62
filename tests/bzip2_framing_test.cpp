// SPDX-License-Identifier: MIT
// The bzip2 framing both engines share: the CRC against its bitwise
// definition, bits written and read back at every alignment, the header.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bzip2_framing.h"
#include "pair_generator.h"

using namespace kovrel;

namespace {

// The CRC, whichever way it is computed for a length, equals the bit-by-bit
// definition, from any running value and at any alignment.
TEST(Bzip2Crc, EqualsTheBitwiseDefinition) {
  const auto bitwise = [](std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      crc ^= std::uint32_t{p[i]} << 24;
      for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
  };
  const Bytes data = random_bytes((1 << 20) + 100, 31);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 700; ++n) lengths.push_back(n);
  lengths.push_back(std::size_t{1} << 20);
  std::uint32_t start = 0xffffffffu;
  for (const std::size_t n : lengths) {
    const std::size_t offset = n % 7;
    EXPECT_EQ(kovrel::bzip2_crc_update(start, data.data() + offset, n),
              bitwise(start, data.data() + offset, n))
        << "length " << n;
    start = start * 2654435761u + 1;
  }
}

// Fields of every width written one after another, with a marker and a
// spliced run of bits between them, read back where they were put.
TEST(Bzip2Bits, WrittenFieldsReadBack) {
  const Bytes source = random_bytes(64, 5);
  for (unsigned lead = 0; lead < 8; ++lead) {
    SCOPED_TRACE(lead);
    std::vector<std::uint8_t> out;
    kovrel::BitWriter w{&out};
    w.put(0, lead);
    struct Field {
      std::uint64_t at;
      unsigned count;
      std::uint64_t value;
    };
    std::vector<Field> fields;
    std::uint64_t at = lead;
    for (unsigned count = 1; count <= 32; ++count) {
      const std::uint32_t value =
          static_cast<std::uint32_t>(0x9e3779b97f4a7c15ULL >> (64 - count)) | 1u << (count - 1);
      w.put(value, count);
      fields.push_back({at, count, value});
      at += count;
    }
    w.put_marker(kovrel::kBzEndMagic);
    fields.push_back({at, kovrel::kBzMagicBits, kovrel::kBzEndMagic});
    at += kovrel::kBzMagicBits;
    w.put_bits(source.data(), 8 * 20 + 5);
    const std::uint64_t spliced = at;
    at += 8 * 20 + 5;
    w.pad_to_byte();
    EXPECT_EQ(out.size(), (at + 7) / 8);
    for (const Field& f : fields) {
      EXPECT_EQ(kovrel::read_bits(out.data(), f.at, f.count), f.value) << f.at;
    }
    for (unsigned k = 0; k < 20; ++k) {
      EXPECT_EQ(kovrel::read_bits(out.data(), spliced + 8 * k, 8), source[k]);
    }
    EXPECT_EQ(kovrel::read_bits(out.data(), spliced + 160, 5), source[20] >> 3u);
    EXPECT_EQ(kovrel::read_bits(out.data(), at, static_cast<unsigned>(8 * out.size() - at)), 0u);
  }
}

TEST(Bzip2Header, LevelsOneToNineOnly) {
  std::uint8_t header[kovrel::kBzHeaderBytes];
  for (int level = 1; level <= 9; ++level) {
    kovrel::write_bz_header(level, header);
    EXPECT_EQ(kovrel::bz_header_level(header), level);
  }
  for (const char* bad : {"BZh0", "BZh:", "BZ0h", "bZh9", "BZH9"}) {
    EXPECT_EQ(kovrel::bz_header_level(reinterpret_cast<const std::uint8_t*>(bad)), 0) << bad;
  }
}

}  // namespace
