// SPDX-License-Identifier: MIT
// bzip2 streams compressed block by block on several threads, byte for byte
// what libbz2's BZ2_bzWrite / BZ2_bzWriteClose write for the same input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kovrel.h"

namespace kovrel {

// Compressor settings of every stream the creator writes: largest block size
// (900 k) for the smallest patch, library default work factor.
inline constexpr int kBzBlockSize = 9;
inline constexpr int kBzWorkFactor = 0;

// Outcome of an encoder call; the first failure sticks.
enum class BzStatus { kOk, kNoMemory, kInternal };

// The library status of a compressor outcome.
inline kovrel_status status_of(BzStatus s) {
  switch (s) {
    case BzStatus::kOk: return KOVREL_OK;
    case BzStatus::kNoMemory: return KOVREL_ERROR_NO_MEMORY;
    case BzStatus::kInternal: break;
  }
  return KOVREL_ERROR_INTERNAL;
}

// Threads that compress blocks, shared by any number of streams. With zero
// threads every block is compressed by the caller at the moment it is cut.
struct BzWorkers;

// Starts `threads` compressor threads (0: compress on the calling thread).
// At most `threads` compressors exist at once (up to about 10 MB each at
// block size 9: 7.6 MB for libbz2, 11 times the block for ours when it sorts
// the block written twice, 7 times otherwise), and at most 2 * threads cut blocks wait for a thread; a stream
// that would exceed that waits for its oldest block. Returns null when the
// memory cannot be had; when threads cannot be started, with those that
// could (none: the caller compresses). Destroying the pool abandons queued
// blocks and joins every thread.
std::unique_ptr<BzWorkers, void (*)(BzWorkers*)> start_bz_workers(unsigned threads);

struct BzStream;

// A stream of block size `block_size_100k` (1..9; the creator uses 9, tests
// and the fuzzer use 1 to reach block boundaries on small inputs). `workers`
// must outlive the stream. Null when memory is short.
std::unique_ptr<BzStream, void (*)(BzStream*)> open_bz_stream(BzWorkers* workers,
                                                            int block_size_100k);

// Appends data[0..len) to the stream's input. Returns the stream's status.
BzStatus bz_stream_write(BzStream* stream, const std::uint8_t* data, std::size_t len);

// Ends the input, waits for every block of the stream and moves the complete
// compressed stream into *out. Returns the stream's status (*out is then
// unspecified unless kOk). The stream accepts nothing afterwards.
BzStatus bz_stream_finish(BzStream* stream, std::vector<std::uint8_t>* out);

// Moves the whole bytes of the stream spliced so far (header and blocks, up
// to the last complete byte) into *out, replacing its contents, so that a
// long stream can be written out as it grows; bz_stream_finish then gives
// only the bytes after them.
void bz_stream_drain(BzStream* stream, std::vector<std::uint8_t>* out);

// Compressed bytes the stream holds so far (spliced blocks), for progress.
std::size_t bz_stream_output_size(const BzStream* stream);

}  // namespace kovrel
