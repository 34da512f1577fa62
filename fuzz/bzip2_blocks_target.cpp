// SPDX-License-Identifier: MIT
// Fuzz target: the block-parallel bzip2 encoder against libbz2's own stream
// writer on inputs that cross block boundaries, and our block compressor
// against libbz2 on one block, byte for byte.
#include <vector>

#include "bzip2_block_encoder.h"
#include "bzip2_blocks.h"
#include "bzip2_streams.h"
#include "fuzz_checks.h"
#include "fuzz_targets.h"

using namespace kovrel;

int fuzz_bzip2_blocks(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Byte 0: block size 1 or 2 (block boundaries within a few hundred KB);
  // byte 1: worker threads 0..3 and how the input is written; byte 2: how
  // many times the pattern repeats.
  const int level = 1 + (data[0] & 1);
  const unsigned threads = data[1] % 4;
  const std::size_t piece = (data[1] >> 2) == 0 ? 0 : (data[1] >> 2) * 61u;
  const std::size_t repeats = 1 + data[2];
  // The rest as (byte, count) pairs: count + 1 copies of byte, so that short
  // inputs hold runs of every length; the pattern then repeats, each copy
  // shifted by its number so that copies differ, until it passes 3 MB.
  Bytes pattern;
  for (std::size_t i = 3; i + 1 < size; i += 2) pattern.insert(pattern.end(), data[i + 1] + 1u, data[i]);
  Bytes input;
  for (std::size_t r = 0; r < repeats && !pattern.empty() && input.size() < 3000000; ++r) {
    for (const std::uint8_t b : pattern) input.push_back(static_cast<std::uint8_t>(b + r));
  }

  auto workers = start_bz_workers(threads);
  auto stream = open_bz_stream(workers.get(), level);
  if (!workers || !stream) fuzz_fail("encoder setup");
  const std::size_t step = piece == 0 ? input.size() + 1 : piece;
  for (std::size_t at = 0; at < input.size(); at += step) {
    const std::size_t n = input.size() - at < step ? input.size() - at : step;
    if (bz_stream_write(stream.get(), input.data() + at, n) != BzStatus::kOk) {
      fuzz_fail("encoder write failed");
    }
  }
  Bytes out;
  if (bz_stream_finish(stream.get(), &out) != BzStatus::kOk) fuzz_fail("encoder finish failed");
  if (out != stdio_writer_stream(input, level)) fuzz_fail("the block encoder differs from libbz2");

  // Our block compressor alone on a block of the input's first bytes, small
  // ones included (the stream gives those to libbz2): 79000 bytes are at
  // most 98750 first-stage bytes, one block at either level.
  const Bytes head(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(
                                                      input.size() < 79000 ? input.size() : 79000));
  if (!head.empty()) {
    Bytes block;
    const BzBlockResult result = encode_bz_block(first_stage(head), level, &block);
    if (result == BzBlockResult::kOk) {
      if (block != compress_stream(head, level)) {
        fuzz_fail("the block compressor differs from libbz2");
      }
    } else if (result != BzBlockResult::kTiedRotations) {
      fuzz_fail("block compressor failed");
    }
  }
  return 0;
}
