// SPDX-License-Identifier: MIT
// The framing of a bzip2 stream that both engines read and write: the "BZh"
// header, the 48-bit block and end-of-stream markers, the CRC of the bytes,
// the combined CRC of the stream, and bits read and written most
// significant first.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kovrel {

// A stream is "BZh", a block size digit '1'..'9', its blocks (each starting
// with kBzBlockMagic and the block's CRC), kBzEndMagic, the combined CRC and
// zero bits up to a byte boundary. Markers and blocks need not be
// byte-aligned.
inline constexpr std::size_t kBzHeaderBytes = 4;
inline constexpr std::uint64_t kBzBlockMagic = 0x314159265359ULL;
inline constexpr std::uint64_t kBzEndMagic = 0x177245385090ULL;
inline constexpr unsigned kBzMagicBits = 48;

// Writes the stream header of block size `level` (1..9) to out[0..4).
void write_bz_header(int level, std::uint8_t* out);

// The block size (1..9) of the stream header in p[0..4), or 0 when those
// bytes are not a stream header.
int bz_header_level(const std::uint8_t* p);

// bzip2's CRC-32 (most significant bit first, polynomial 0x04c11db7, no
// final inversion here) of n bytes at p, continued from `crc`: the CRC of
// the bytes before them, or 0xffffffff at a block's start. Long inputs are
// folded by carry-less multiplication where the processor has it.
std::uint32_t bzip2_crc_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n);

// The byte table of the CRC: entry i is the register after eight steps from
// i << 24. Kept for code that advances the register in other ways.
struct BzCrcTable {
  std::uint32_t t[256];
  constexpr BzCrcTable() : t{} {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04c11db7u : c << 1;
      t[i] = c;
    }
  }
};
inline constexpr BzCrcTable kBzCrcTable;

// The stream's combined CRC after a block whose CRC is `block_crc`,
// starting from 0 before the first block.
constexpr std::uint32_t combine_block_crc(std::uint32_t combined, std::uint32_t block_crc) {
  return std::rotl(combined, 1) ^ block_crc;
}

// Reads `count` <= 57 bits at bit `bit` of `data`, the first the most
// significant. The caller makes sure the bits lie within the data; only the
// bytes holding them are read.
std::uint64_t read_bits(const std::uint8_t* data, std::uint64_t bit, unsigned count);

// Appends bits to a byte vector, most significant first.
struct BitWriter {
  std::vector<std::uint8_t>* out;
  std::uint64_t acc = 0;  // the low `held` bits are pending
  unsigned held = 0;

  // Appends the low `count` <= 32 bits of `value`, which has no others set.
  void put(std::uint32_t value, unsigned count) {
    acc = acc << count | value;
    held += count;
    while (held >= 8) {
      held -= 8;
      out->push_back(static_cast<std::uint8_t>(acc >> held));
    }
  }
  // Appends a 48-bit marker.
  void put_marker(std::uint64_t marker) {
    put(static_cast<std::uint32_t>(marker >> 24), 24);
    put(static_cast<std::uint32_t>(marker & 0xffffff), 24);
  }
  // Appends the first `bit_count` bits of src.
  void put_bits(const std::uint8_t* src, std::uint64_t bit_count);
  // Pads with zero bits to a byte boundary.
  void pad_to_byte() {
    if (held > 0) put(0, 8 - held);
  }
};

}  // namespace kovrel
