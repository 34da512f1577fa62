// SPDX-License-Identifier: MIT
// bzip2 for tests and fuzz targets: one buffer compressed as one stream at a
// chosen block size, and one stream decoded from the front of a buffer, whole
// or as far as it goes. Every test and fuzz target that needs bzip2 outside
// the engines goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "bzip2_blocks.h"
#include "pair_generator.h"

// One complete bzip2 stream holding `data`, compressed with work factor 0 and
// the given block size (1 to 9). The bytes are exactly those that a writer
// using BZ2_bzWriteOpen / BZ2_bzWrite / BZ2_bzWriteClose with the same
// settings produces, however it splits its writes (stdio_writer_stream).
// Throws std::runtime_error when the library fails.
Bytes compress_stream(const Bytes& data, int block_size = kovrel::kBzBlockSize);

// What libbz2's stdio writer (BZ2_bzWriteOpen with work factor 0, BZ2_bzWrite
// in pieces of `piece` bytes, 0 meaning all at once, BZ2_bzWriteClose) puts
// in a file for `data`: the stream the creator's encoder must reproduce.
// Throws std::runtime_error when the library fails.
Bytes stdio_writer_stream(const Bytes& data, int block_size, std::size_t piece = 0);

// libbz2's first stage of `data`: each run of 4..255 equal bytes becomes the
// 4 bytes and a count of further copies, longer runs are split at 255, and
// shorter runs stay as they are. The form our block compressor takes.
Bytes first_stage(const Bytes& data);

// One stream decoded from the front of a buffer.
struct DecodedStream {
  // The bytes decoded before the decoder stopped at the end marker, at
  // damage, at the end of the input or past the limit (then limit + 1 bytes,
  // which shows that the stream holds more).
  Bytes data;
  // Compressed bytes read up to where the decoder stopped; at the end marker
  // this is the stream's length.
  std::size_t consumed = 0;
  // The end marker was reached with no error and at most `limit` bytes.
  bool complete = false;
};

// Decodes the bzip2 stream at the start of in[0..size); bytes after its end
// marker are not read (nor anything past the first 4 GiB). Never reads beyond
// `size` and never fails: damage only shortens the result. Output grows as it
// is decoded, so a huge limit costs nothing for a small stream.
DecodedStream decode_stream(const std::uint8_t* in, std::size_t size,
                            std::size_t limit = std::numeric_limits<std::size_t>::max());

// The whole of the first stream at the start of `stream`; bytes after its end
// marker are ignored. Throws std::runtime_error when the stream is damaged or
// ends early.
Bytes decompress_stream(const Bytes& stream);
