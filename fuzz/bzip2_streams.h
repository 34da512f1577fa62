// Whole-buffer bzip2 helpers for the fuzz harness: decode one stream and say
// where it ended, and encode a buffer as one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Decodes the one bzip2 stream at the start of in[0..in_len). Returns true
// when the stream's end marker was reached with no error and at most
// `max_out` bytes of output; `out` then holds the decoded bytes and
// `*consumed` the compressed length. Never reads beyond in_len.
bool decode_bzip2_stream(const std::uint8_t* in, std::size_t in_len,
                         std::size_t max_out, std::vector<std::uint8_t>* out,
                         std::size_t* consumed);

// Encodes data[0..size) as one bzip2 stream with the given block size (1-9).
std::vector<std::uint8_t> encode_bzip2_stream(const std::uint8_t* data,
                                              std::size_t size,
                                              int block_size);
