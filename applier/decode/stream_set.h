// SPDX-License-Identifier: MIT
// What the applier's three stream decoders share (the in-line oracle,
// the read-ahead threads and the block pipeline): the buffers they decode
// into, the bounded decode call, the state of a StreamSet and of each
// stream's pipe, and the steps one decoder takes for another.
// Private to applier/.
#pragma once

#include <bzlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "bzip2_block_decoder.h"
#include "stream_decode.h"
#include "thread_start.h"

namespace kovrel {

inline constexpr std::size_t kInputChunk = std::size_t{256} << 10;  // compressed bytes per read-at
inline constexpr std::size_t kInputAhead = 2 * kInputChunk;  // compressed bytes queued per stream
inline constexpr std::size_t kOutputChunk = std::size_t{256} << 10;
inline constexpr std::size_t kOutputAhead = std::size_t{1}
                                            << 20;  // decoded bytes queued per stream
inline constexpr std::size_t kDrainRead = std::size_t{1} << 16;

// The most one bzip2 block can decode to: at most 900,000 bytes reach the
// final run-length stage, where every 5 of them (4 equal bytes and a count)
// give at most 4 + 255 bytes.
inline constexpr std::uint64_t kMaxBlockOutput = 900'000ULL / 5 * 259 + 259;
// How far past the last byte taken the final check decodes at the most: its
// reads of kDrainRead go on while fewer than kMaxBlockOutput bytes came out.
inline constexpr std::uint64_t kDrainReach = (kMaxBlockOutput / kDrainRead + 1) * kDrainRead;

// A buffer that goes back to the system when it is released: mapped, or
// from the heap where no new mapping could be made (see new_bytes).
struct Unmap {
  std::size_t length = 0;
  bool mapped = true;  // else from the heap, where no new mapping could be made
  void operator()(std::uint8_t* p) const;
};

struct MappedBytes {
  std::unique_ptr<std::uint8_t[], Unmap> data;
  std::size_t size = 0;
};

// size bytes (a mapping, or the heap where no mapping can be made); no data
// when neither can be had.
MappedBytes new_bytes(std::size_t size);

// Sets up a decoder in the fast mode with the decoders' own allocator (the
// large tables mapped, the small state from the heap).
int init_decoder(bz_stream* strm);

// The result of one bounded decode call, as BZ2_bzRead reports it.
enum class Decoded { kFilled, kEnded, kFailed, kReadError, kStopped };

// Sequential compressed input of one stream, from its start to the end of
// the patch, read through the callback into a staging buffer.
struct DirectFeed {
  const kovrel_source* source = nullptr;
  std::uint64_t pos = 0;
  MappedBytes staging;

  bool at_end() const { return pos >= source->size; }
  // Refills strm's input; false on a read error.
  bool refill(bz_stream* strm) {
    if (!staging.data) {
      staging = new_bytes(kInputChunk);
      if (!staging.data) return false;
    }
    const std::uint64_t left = source->size - pos;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kInputChunk));
    std::size_t got = 0;
    if (source->read_at(source->opaque, pos, staging.data.get(), want, &got) != 0 || got > want) {
      return false;
    }
    if (got < want) {
      pos = source->size;  // the data ends here
    } else {
      pos += got;
    }
    strm->next_in = reinterpret_cast<char*>(staging.data.get());
    strm->avail_in = static_cast<unsigned>(got);
    return true;
  }
};

// Decodes up to `len` bytes into dst, exactly as one BZ2_bzRead would: kFilled
// when all arrived, kEnded at the end marker (with *produced bytes), kFailed on
// damage or on input that ends first.
template <typename Feed>
Decoded decode_into(bz_stream* strm, Feed* feed, std::uint8_t* dst, std::size_t len,
                    std::size_t* produced) {
  strm->next_out = reinterpret_cast<char*>(dst);
  strm->avail_out = static_cast<unsigned>(len);
  *produced = 0;
  while (true) {
    if (strm->avail_in == 0 && !feed->at_end()) {
      if (!feed->refill(strm)) return feed->stopped() ? Decoded::kStopped : Decoded::kReadError;
    }
    const int ret = BZ2_bzDecompress(strm);
    *produced = len - strm->avail_out;
    if (ret != BZ_OK && ret != BZ_STREAM_END) return Decoded::kFailed;
    if (ret == BZ_OK && feed->at_end() && strm->avail_in == 0 && strm->avail_out > 0) {
      return Decoded::kFailed;
    }
    if (ret == BZ_STREAM_END) return Decoded::kEnded;
    if (strm->avail_out == 0) return Decoded::kFilled;
  }
}

struct DirectFeedAdapter : DirectFeed {
  bool stopped() const { return false; }
};

// One stream decoded on demand on the calling thread: the oracle.
struct InlineStream {
  bz_stream strm{};
  bool initialised = false;
  DirectFeedAdapter feed;
  bool taken = false;  // some run took bytes
  bool ended = false;  // a read met the end marker

  ~InlineStream() {
    if (initialised) BZ2_bzDecompressEnd(&strm);
  }
};

StreamStatus status_of(Decoded d);
// Sets up the oracle of the stream that starts at `start` in `patch`.
int init_inline(InlineStream* s, const kovrel_source* patch, std::int64_t start);
// Decodes exactly len bytes into dst.
StreamStatus inline_read(InlineStream* s, std::uint8_t* dst, std::size_t len);
// Skips `count` bytes of an inline stream, decoding them (sink: kDrainRead bytes).
StreamStatus inline_skip(InlineStream* s, std::uint64_t count, std::uint8_t* sink);
// The final check: decodes on past the last byte taken, at most a block's worth.
StreamStatus inline_finish(InlineStream* s);

// One block of a stream: read by a worker thread from its own copy of the
// block's bits into its symbols, which the stream thread expands into the
// block's bytes once the reader gets to it. Guarded by StreamSet::mu, but
// for `bits`, written before it is queued and read by the worker only, and
// for `block` and `symbols`, written by the worker before it sets
// `finished` and used by the stream thread only after.
struct BlockJob {
  MappedBytes bits;            // the bytes holding the block's bits
  std::uint64_t bit_from = 0;  // the block's bits in `bits`: [bit_from, bit_to)
  std::uint64_t bit_to = 0;
  int level = 9;
  bool last = false;  // an end-of-stream marker follows
  std::uint32_t block_crc = 0;
  std::uint32_t stream_crc = 0;  // stored after the end marker, when last
  Bzip2Block block;
  MappedBytes symbols;
  bool finished = false;  // the worker is done with it
  bool ok = false;        // read whole, ending at `to`: ready to expand
  bool cancelled = false;
  std::size_t charge = 0;  // what it holds, counted in StreamSet::job_bytes
};

// Everything shared between the calling thread and the stream threads,
// guarded by `mu`.
struct AheadPipe {
  // Compressed input, fed by the calling thread.
  std::deque<MappedBytes> input;
  std::size_t input_queued = 0;
  std::uint64_t input_pos = 0;    // next offset the calling thread reads
  std::uint64_t input_epoch = 0;  // how often input_pos went back to the start
  bool input_end = false;         // everything up to the end of the patch is queued
  // Decoded output, consumed by the calling thread.
  std::deque<MappedBytes> output;
  std::size_t output_queued = 0;
  std::uint64_t produced = 0;  // decoded bytes queued so far, over the whole run
  bool done = false;           // the decoder stopped: at the end marker or at damage
  bool intact = false;         // it stopped at the end marker, every CRC checked
  bool no_memory = false;
  // The reader's side, touched by the calling thread only: the chunk it
  // reads from, taken off `output` whole so that a run of a few bytes takes
  // no lock.
  MappedBytes reading;
  std::size_t reading_used = 0;
  std::uint64_t taken = 0;  // decoded bytes handed to runs
  bool runs_took = false;
  std::int64_t start = 0;
  // kBlocks: blocks waiting for a worker of this stream.
  std::deque<std::shared_ptr<BlockJob>> pending;
  bool wants_budget = false;        // the stream thread waits for room in job_bytes
  std::condition_variable cv;       // the stream's own thread waits here
  std::condition_variable work_cv;  // its block workers wait here
};

struct StreamSet {
  DecodeMode mode = DecodeMode::kInline;
  const kovrel_source* patch = nullptr;
  std::int64_t starts[kPatchStreamCount] = {};
  InlineStream inline_streams[kPatchStreamCount];

  std::mutex mu;
  std::condition_variable main_cv;  // the calling thread waits here
  bool stop = false;
  bool read_failed = false;
  AheadPipe pipes[kPatchStreamCount];
  kovrel::ThreadGroup threads;
  std::size_t held = 0;  // decoded and compressed bytes queued, all streams
  std::size_t peak_held = 0;
  std::vector<MappedBytes> spare;  // decoded chunks read and ready for reuse
  // What the blocks handed out hold, over all streams: their compressed
  // input, their tables while they are read (3.6 MB each at block size 9),
  // and their symbols until expanded (0.9 MB). See kJobBudget.
  std::size_t job_bytes = 0;
  IdleWork idle;                                // the calling thread's, run by it alone
  MappedBytes inline_stage[kPatchStreamCount];  // kInline: what take_stream_bytes hands out
};

// The read-ahead threads' steps that the block pipeline takes too
// (ahead_decode.cpp).

// A chunk for decoded bytes, reused when one is spare.
MappedBytes take_chunk(StreamSet* set);
// Gives back bytes of the blocks' budget and wakes the stream threads that
// wait for it. Called with the lock held.
void release_job_bytes(StreamSet* set, std::size_t n);
// After a stream thread moved bytes: the caller may read, the workers may
// decode on.
void wake_around(StreamSet* set, AheadPipe* pipe);
// Marks the stream's decoding as ended (intact: at the end marker, every
// CRC checked) and tells the reader.
void finish_pipe(StreamSet* set, AheadPipe* pipe, bool intact, bool no_memory);
// One decoder, front to back, on the stream thread; the first `skip` bytes
// were queued already and are decoded again but not queued.
void decode_ahead(StreamSet* set, AheadPipe* pipe, bz_stream* strm, std::uint64_t skip = 0);

// The block pipeline (block_pipeline.cpp).

// Body of a stream thread in kBlocks mode.
void decode_blocks(StreamSet* set, AheadPipe* pipe, bz_stream* strm);
// A worker of one stream in kBlocks mode.
void run_block_worker(StreamSet* set, AheadPipe* pipe);
// Block workers per stream at the most.
inline constexpr unsigned kWorkersPerStream = 6;

// The calling thread's side of the read-ahead (ahead_decode.cpp).

StreamStatus ahead_take(StreamSet* set, int which, std::size_t max, const std::uint8_t** data,
                        std::size_t* got);
StreamStatus ahead_read(StreamSet* set, int which, std::uint8_t* dst, std::size_t len);
StreamStatus ahead_finish(StreamSet* set, int which);
// Starts each stream's thread and, splitting blocks, its workers; false when
// a stream's thread or first worker could not start.
bool start_stream_threads(StreamSet* set, unsigned threads);
// Stops and joins every thread of the set.
void stop_threads(StreamSet* set);

}  // namespace kovrel
