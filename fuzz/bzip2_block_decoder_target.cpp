// SPDX-License-Identifier: MIT
// Fuzz target: the applier's own bzip2 block decoder against libbz2 on
// arbitrary block bits. Whatever the decoder accepts, libbz2 must decode to
// the same bytes from the block wrapped as a stream of its own.
#include <vector>

#include "block_split.h"
#include "bzip2_block_tools.h"
#include "bzip2_block_decoder.h"
#include "bzip2_streams.h"
#include "fuzz_checks.h"
#include "fuzz_targets.h"

using namespace kovrel;

int fuzz_bzip2_block_decoder(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Byte 0: the block size; byte 1: bits dropped from the end (low 3) and
  // the output chunk size (the rest); then the block after its marker.
  const int level = 1 + data[0] % 9;
  const unsigned drop = data[1] & 7u;
  const std::size_t chunk = 1 + static_cast<std::size_t>(data[1] >> 3) * 4093;
  Bytes block = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  block.insert(block.end(), data + 2, data + size);
  const std::uint64_t to_bit = block.size() * 8 - drop;

  static std::vector<std::uint32_t> table;
  static std::vector<std::uint8_t> symbols;
  table.resize(bzip2_block_table_entries(level));
  symbols.resize(bzip2_block_symbol_bytes(level));
  Bzip2Block state;
  if (!start_bzip2_block(&state, block, 0, to_bit, level, table, symbols)) return 0;
  Bytes out;
  BlockOutput status = BlockOutput::kMore;
  while (status == BlockOutput::kMore) {
    const std::size_t at = out.size();
    out.resize(at + chunk);
    std::size_t produced = 0;
    status = bzip2_block_output(&state, out.data() + at, chunk, &produced);
    if (produced > chunk || (status == BlockOutput::kMore && produced != chunk)) {
      fuzz_fail("the block decoder broke its chunk contract");
    }
    out.resize(at + produced);
  }
  if (status != BlockOutput::kDone) return 0;
  Bytes wrapped(wrapped_size(0, to_bit));
  wrap_block(block.data(), 0, to_bit, static_cast<char>('0' + level), wrapped.data());
  const DecodedStream reference = decode_stream(wrapped.data(), wrapped.size());
  if (!reference.complete) fuzz_fail("the block decoder accepted a block libbz2 refuses");
  if (reference.data != out) fuzz_fail("the block decoder differs from libbz2");
  return 0;
}
