// SPDX-License-Identifier: MIT
// bzip2 blocks for tests, benchmarks and fuzz targets: a whole stream's
// candidate blocks, and one block's bits wrapped as a stream of its own that
// the library can decode alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// The candidate blocks of a whole stream held in memory: bit ranges
// [from, to) from each block marker to the next marker, the last ending at
// the end-of-stream marker, none after it. Candidates only:
// compressed data can hold a marker's bits by chance.
std::vector<std::pair<std::uint64_t, std::uint64_t>> candidate_blocks(const std::uint8_t* data,
                                                                     std::size_t size);

// The size of the stream wrap_block writes for the bits [from, to).
std::size_t wrapped_size(std::uint64_t from, std::uint64_t to);

// Writes to `out` (wrapped_size(from, to) bytes) a complete one-block
// stream: "BZh" and `level`, the bits [from, to) of `data` (a block: its
// marker, its CRC and its contents), the end-of-stream marker and the
// block's CRC as the stream's CRC, padded to a byte. `from` and `to` count
// bits from data[0].
void wrap_block(const std::uint8_t* data, std::uint64_t from, std::uint64_t to, char level,
                std::uint8_t* out);
