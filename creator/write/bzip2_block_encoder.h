// SPDX-License-Identifier: MIT
// One bzip2 block compressed by our own code, bit for bit what libbz2 writes
// for it, with the rotation sort done by libdivsufsort.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kovrel {

enum class BzBlockResult {
  kOk,
  // The block is a repetition of a shorter string: its equal rotations sort
  // in an order only libbz2's own sort decides, so the caller must use it.
  kTiedRotations,
  kNoMemory,
};

// Writes into *stream the whole one-block stream ("BZh" and the level digit,
// the block, the end marker and the stream CRC, padded to a byte) that
// libbz2 at block size `level` (1..9) and its default work factor writes for
// the input whose first-stage (run-length) form is `runs`. `runs` must be a
// non-empty block as the stream writer cuts it: well-formed first-stage
// bytes of at most 100000 * level + 4 bytes. *stream is unspecified unless
// kOk. Safe to call from several threads at once.
BzBlockResult encode_bz_block(std::span<const std::uint8_t> runs, int level,
                              std::vector<std::uint8_t>* stream);

}  // namespace kovrel
