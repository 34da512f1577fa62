// SPDX-License-Identifier: MIT
// A decoder for one bzip2 block taken alone: strict about what it accepts,
// so that whatever it decodes is decoded exactly as the library would, and
// refusing everything else for the caller to hand to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kovrel {

// Table entries a block of block size `level` (1-9) needs while it is read:
// one per symbol the block may hold.
constexpr std::size_t bzip2_block_table_entries(int level) {
  return static_cast<std::size_t>(level) * 100'000;
}

// Bytes a block of block size `level` keeps from its start to its last
// output: its symbols in order, before the final run-length stage, and
// 64 KiB of room that their sorting stage is undone in.
constexpr std::size_t bzip2_block_symbol_bytes(int level) {
  return static_cast<std::size_t>(level) * 100'000 + (std::size_t{64} << 10);
}

// The state of one block being decoded. Its fields belong to the functions
// below; the symbols it decodes from are the caller's.
struct Bzip2Block {
  const std::uint8_t* symbols = nullptr;
  std::uint32_t count = 0;    // symbols in the block
  std::uint32_t at = 0;       // the next symbol to expand
  std::uint32_t repeat = 0;   // copies of `last` still to write
  std::uint32_t same = 0;     // equal bytes written in a row (0-4)
  std::uint8_t last = 0;
  std::uint32_t crc = 0;      // running CRC of the bytes written
  std::uint32_t stored_crc = 0;
};

// Reads the block whose bits are [from_bit, to_bit) of `data` (its 48-bit
// marker first, most significant bit first; to_bit is where the next marker
// begins) for block size `level` (1-9), undoes its Huffman, move-to-front
// and sorting stages into `symbols` (at least bzip2_block_symbol_bytes(level))
// with `table` as work space (at least bzip2_block_table_entries(level)
// entries, free again on return) and readies *block for bzip2_block_output.
// False when the block is refused: anything a valid encoder never writes
// (randomised blocks, malformed or incomplete Huffman codes, too many
// symbols, a bad origin, an end of block that is not exactly at to_bit, and
// the like). Never reads outside `data`.
bool start_bzip2_block(Bzip2Block* block, std::span<const std::uint8_t> data,
                       std::uint64_t from_bit, std::uint64_t to_bit, int level,
                       std::span<std::uint32_t> table, std::span<std::uint8_t> symbols);

enum class BlockOutput {
  kMore,     // dst is full and the block holds more
  kDone,     // the block ended here and its CRC matched
  kRefused,  // the block ended here but is not one to accept (a CRC that differs)
};

// Writes the next at most `cap` (> 0) decoded bytes of the block to dst,
// *produced of them. The symbols given to start_bzip2_block must stay as
// they are until kDone or kRefused. The bytes written before a refusal are those
// the library writes for the same block before it fails.
BlockOutput bzip2_block_output(Bzip2Block* block, std::uint8_t* dst, std::size_t cap,
                               std::size_t* produced);

}  // namespace kovrel
