// SPDX-License-Identifier: MIT
// Candidate blocks of a stream and one block wrapped as a stream.
#include "bzip2_block_tools.h"

#include <cstring>

#include "block_split.h"
#include "bzip2_framing.h"

using namespace kovrel;

// Four header bytes, then the block, end marker and CRC rounded up to whole bytes: a 100-bit block
// gives 100 + 48 + 32 = 180 bits, so 23 bytes and 27 in all.
std::size_t wrapped_size(std::uint64_t from, std::uint64_t to) {
  return static_cast<std::size_t>(4 + (to - from + kovrel::kBzMagicBits + 32 + 7) / 8);
}

void wrap_block(const std::uint8_t* data, std::uint64_t from, std::uint64_t to, char level,
                std::uint8_t* out) {
  kovrel::write_bz_header(level - '0', out);
  std::uint8_t* at = out + kovrel::kBzHeaderBytes;
  // Whole bytes of the block, re-aligned, then the bits left over.
  const std::uint64_t whole = (to - from) / 8;
  const std::uint64_t first = from / 8;
  const unsigned shift = static_cast<unsigned>(from % 8);
  // An aligned block takes its own path because the loop would also read the byte after the last
  // whole one, which can lie past the end of the data.
  if (shift == 0) {
    std::memcpy(at, data + first, static_cast<std::size_t>(whole));
  } else {
    for (std::uint64_t k = 0; k < whole; ++k) {
      const unsigned hi = data[first + k];
      const unsigned lo = data[first + k + 1];
      at[k] = static_cast<std::uint8_t>((hi << shift) | (lo >> (8 - shift)));
    }
  }
  std::vector<std::uint8_t> tail;
  kovrel::BitWriter w{&tail};
  const auto rest = static_cast<unsigned>((to - from) % 8);
  if (rest > 0) w.put(static_cast<std::uint32_t>(kovrel::read_bits(data, from + whole * 8, rest)), rest);
  w.put_marker(kovrel::kBzEndMagic);
  // The block's CRC sits right after its marker. A stream CRC starts at zero and is rotated and
  // XORed with each block's, so for one block the two are equal.
  w.put(static_cast<std::uint32_t>(kovrel::read_bits(data, from + kovrel::kBzMagicBits, 32)), 32);
  w.pad_to_byte();
  std::memcpy(at + whole, tail.data(), tail.size());
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> candidate_blocks(const std::uint8_t* data,
                                                                     std::size_t size) {
  MarkerScanner scanner;
  std::vector<MarkerCandidate> found;
  scanner.feed(data, size, &found);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
  // A block needs a following marker to end it, so the last one of a truncated stream is left out.
  for (std::size_t k = 0; k + 1 < found.size() && !found[k].end_of_stream; ++k) {
    blocks.emplace_back(found[k].bit, found[k + 1].bit);
  }
  return blocks;
}
