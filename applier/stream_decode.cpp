// SPDX-License-Identifier: MIT
// Decoding of the patch's three bzip2 streams for the reconstruction loop.
//
// Algorithm.
//
// The reference behaviour is one decoder per stream asked, read by read,
// for exactly the bytes a run needs (mode kInline, the oracle): a read
// passes when all its bytes arrive without an error. After the last run,
// finish_stream decodes on past the last byte taken, 64 KiB at a time and at
// most a block's worth, so that the block holding that byte has its CRC
// checked; damage further on is never seen.
//
// In kAhead mode each stream is decoded on its own thread into a bounded
// queue of chunks, and the calling thread feeds each decoder its compressed
// input (read-at callbacks run on the calling thread only). A decoder that
// meets damage stops; the bytes it produced until then, F in all, are
// served, so a read needing byte F or beyond is refused, as the oracle
// refuses it (a damaged block fails before any byte past it). Whether the
// final check meets the damage depends only on T, the bytes taken, and F:
// damage well inside the check's reach is refused, damage well beyond it is
// never seen, and for the narrow band in between (where the exact read
// boundaries of the oracle matter) the oracle itself is run over the stream,
// skipping T bytes, and decides.
//
// The calling thread never holds the lock while it calls back the caller.
#include "stream_decode.h"

#include "block_split.h"
#include "bzip2_block_decoder.h"
#include "thread_start.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

namespace kovrel {

namespace {

constexpr std::size_t kInputChunk = std::size_t{256} << 10;  // compressed bytes per read-at
constexpr std::size_t kInputAhead = 2 * kInputChunk;        // compressed bytes queued per stream
constexpr std::size_t kOutputChunk = std::size_t{256} << 10;
constexpr std::size_t kOutputAhead = std::size_t{1} << 20;  // decoded bytes queued per stream
constexpr std::size_t kDrainRead = std::size_t{1} << 16;
constexpr std::size_t kInlineStage = std::size_t{64} << 10;  // bytes per take, one thread
constexpr rlim_t kThreadedAddressSpace = rlim_t{4} << 30;

// The most one bzip2 block can decode to: at most 900,000 bytes reach the
// final run-length stage, where every 5 of them (4 equal bytes and a count)
// give at most 4 + 255 bytes.
constexpr std::uint64_t kMaxBlockOutput = 900'000ULL / 5 * 259 + 259;
// How far past the last byte taken the final check decodes at the most: its
// reads of kDrainRead go on while fewer than kMaxBlockOutput bytes came out.
constexpr std::uint64_t kDrainReach = (kMaxBlockOutput / kDrainRead + 1) * kDrainRead;

// Buffers of the decoding (chunks, compressed blocks, the decoders' own
// tables) are mapped one by one rather than taken from the C library's heap.
// They are made and released on many threads, and the heap keeps released
// memory resident in an arena per thread, so its peak would grow with the
// core count; a mapping goes back to the system when it is released.
void* map_memory(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

struct Unmap {
  std::size_t length = 0;
  bool mapped = true;  // else from the heap, where no new mapping could be made
  void operator()(std::uint8_t* p) const {
    if (mapped) {
      ::munmap(p, length);
    } else {
      delete[] p;
    }
  }
};

struct Bytes {
  std::unique_ptr<std::uint8_t[], Unmap> data;
  std::size_t size = 0;
};

Bytes new_bytes(std::size_t size) {
  Bytes b;
  const std::size_t length = size == 0 ? 1 : size;
  auto* p = static_cast<std::uint8_t*>(map_memory(length));
  if (p != nullptr) {
    b.data = std::unique_ptr<std::uint8_t[], Unmap>(p, Unmap{length, true});
  } else {
    // An address-space limit may leave no room for a new mapping while the
    // heap still has free space of its own.
    b.data = std::unique_ptr<std::uint8_t[], Unmap>(new (std::nothrow) std::uint8_t[length],
                                                    Unmap{length, false});
  }
  if (b.data) b.size = size;
  return b;
}

// The decoders' allocator: the large tables are mapped (see map_memory),
// the small state comes from the heap (and so do the tables when no mapping
// can be made). The length, and whether it was mapped, are kept in front.
constexpr std::size_t kMappedFrom = std::size_t{256} << 10;
constexpr std::size_t kAllocHeader = 16;

void* decoder_alloc(void*, int n, int m) {
  if (n < 0 || m < 0) return nullptr;
  const std::size_t size = static_cast<std::size_t>(n) * static_cast<std::size_t>(m) + kAllocHeader;
  std::size_t mapped = 0;
  void* p = nullptr;
  if (size >= kMappedFrom) {
    p = map_memory(size);
    mapped = p != nullptr;
  }
  if (p == nullptr) p = std::malloc(size);
  if (p == nullptr) return nullptr;
  std::memcpy(p, &size, sizeof size);
  std::memcpy(static_cast<std::uint8_t*>(p) + sizeof size, &mapped, sizeof mapped);
  return static_cast<std::uint8_t*>(p) + kAllocHeader;
}

void decoder_free(void*, void* q) {
  if (q == nullptr) return;
  void* p = static_cast<std::uint8_t*>(q) - kAllocHeader;
  std::size_t size = 0;
  std::size_t mapped = 0;
  std::memcpy(&size, p, sizeof size);
  std::memcpy(&mapped, static_cast<std::uint8_t*>(p) + sizeof size, sizeof mapped);
  if (mapped != 0) {
    ::munmap(p, size);
  } else {
    std::free(p);
  }
}

// Sets up a decoder in the fast mode with the allocator above.
int init_decoder(bz_stream* strm) {
  *strm = bz_stream{};
  strm->bzalloc = decoder_alloc;
  strm->bzfree = decoder_free;
  return BZ2_bzDecompressInit(strm, 0, 0);
}

// The result of one bounded decode call, as BZ2_bzRead reports it.
enum class Decoded { kFilled, kEnded, kFailed, kReadError, kStopped };

// Sequential compressed input of one stream, from its start to the end of
// the patch, read through the callback into a staging buffer.
struct DirectFeed {
  const kovrel_source* source = nullptr;
  std::uint64_t pos = 0;
  Bytes staging;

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
    if (source->read_at(source->opaque, pos, staging.data.get(), want, &got) != 0 ||
        got > want) {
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

StreamStatus status_of(Decoded d) {
  return d == Decoded::kReadError ? StreamStatus::kReadError : StreamStatus::kCorrupt;
}

int init_inline(InlineStream* s, const kovrel_source* patch, std::int64_t start) {
  const int rc = init_decoder(&s->strm);
  if (rc != BZ_OK) return rc;
  s->initialised = true;
  s->feed.source = patch;
  s->feed.pos = start < 0 ? patch->size : static_cast<std::uint64_t>(start);
  if (s->feed.pos > patch->size) s->feed.pos = patch->size;
  return BZ_OK;
}

StreamStatus inline_read(InlineStream* s, std::uint8_t* dst, std::size_t len) {
  if (len == 0) return StreamStatus::kOk;
  // avail_out is an unsigned int: ask in pieces, which decode exactly as one
  // read would (a piece fails only where the whole read would fail).
  while (len > 0) {
    const std::size_t piece = std::min<std::size_t>(len, std::size_t{1} << 30);
    if (s->ended) return StreamStatus::kCorrupt;
    std::size_t produced = 0;
    const Decoded d = decode_into(&s->strm, &s->feed, dst, piece, &produced);
    if (d == Decoded::kEnded) s->ended = true;
    if (d != Decoded::kFilled && !(d == Decoded::kEnded && produced == piece)) {
      return status_of(d);
    }
    s->taken = true;
    dst += piece;
    len -= piece;
  }
  return StreamStatus::kOk;
}

// Skips `count` bytes of an inline stream, decoding them.
StreamStatus inline_skip(InlineStream* s, std::uint64_t count, std::uint8_t* sink) {
  while (count > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, kDrainRead));
    const StreamStatus st = inline_read(s, sink, piece);
    if (st != StreamStatus::kOk) return st;
    count -= piece;
  }
  return StreamStatus::kOk;
}

StreamStatus inline_finish(InlineStream* s) {
  if (!s->taken || s->ended) return StreamStatus::kOk;
  std::vector<std::uint8_t> sink(kDrainRead);
  std::uint64_t drained = 0;
  while (drained <= kMaxBlockOutput) {
    std::size_t produced = 0;
    const Decoded d = decode_into(&s->strm, &s->feed, sink.data(), sink.size(), &produced);
    if (d == Decoded::kEnded) return StreamStatus::kOk;
    if (d != Decoded::kFilled) return status_of(d);
    drained += produced;
  }
  return StreamStatus::kOk;
}

}  // namespace

// One block of a stream: read by a worker thread from its own copy of the
// block's bits into its symbols, which the stream thread expands into the
// block's bytes once the reader gets to it. Guarded by StreamSet::mu, but
// for `bits`, written before it is queued and read by the worker only, and
// for `block` and `symbols`, written by the worker before it sets
// `finished` and used by the stream thread only after.
struct BlockJob {
  Bytes bits;               // the bytes holding the block's bits
  std::uint64_t bit_from = 0;  // the block's bits in `bits`: [bit_from, bit_to)
  std::uint64_t bit_to = 0;
  int level = 9;
  bool last = false;        // an end-of-stream marker follows
  std::uint32_t block_crc = 0;
  std::uint32_t stream_crc = 0;  // stored after the end marker, when last
  Bzip2Block block;
  Bytes symbols;
  bool finished = false;    // the worker is done with it
  bool ok = false;          // read whole, ending at `to`: ready to expand
  bool cancelled = false;
  std::size_t charge = 0;   // what it holds, counted in StreamSet::job_bytes
};

// Everything shared between the calling thread and the stream threads,
// guarded by `mu`.
struct AheadPipe {
  // Compressed input, fed by the calling thread.
  std::deque<Bytes> input;
  std::size_t input_queued = 0;
  std::uint64_t input_pos = 0;  // next offset the calling thread reads
  std::uint64_t input_epoch = 0;  // how often input_pos went back to the start
  bool input_end = false;       // everything up to the end of the patch is queued
  // Decoded output, consumed by the calling thread.
  std::deque<Bytes> output;
  std::size_t output_queued = 0;
  std::uint64_t produced = 0;   // decoded bytes queued so far, over the whole run
  bool done = false;            // the decoder stopped: at the end marker or at damage
  bool intact = false;          // it stopped at the end marker, every CRC checked
  bool no_memory = false;
  // The reader's side, touched by the calling thread only: the chunk it
  // reads from, taken off `output` whole so that a run of a few bytes takes
  // no lock.
  Bytes reading;
  std::size_t reading_used = 0;
  std::uint64_t taken = 0;      // decoded bytes handed to runs
  bool runs_took = false;
  std::int64_t start = 0;
  // kBlocks: blocks waiting for a worker of this stream.
  std::deque<std::shared_ptr<BlockJob>> pending;
  bool wants_budget = false;  // the stream thread waits for room in job_bytes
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
  std::vector<Bytes> spare;  // decoded chunks read and ready for reuse
  // What the blocks handed out hold, over all streams: their compressed
  // input, their tables while they are read (3.6 MB each at block size 9),
  // and their symbols until expanded (0.9 MB). See kJobBudget.
  std::size_t job_bytes = 0;
  IdleWork idle;  // the calling thread's, run by it alone
  Bytes inline_stage[kPatchStreamCount];  // kInline: what take_stream_bytes hands out
};

namespace {

constexpr std::size_t kSpareChunks = 8;

// A chunk for decoded bytes, reused when one is spare: fresh ones cost page
// faults.
Bytes take_chunk(StreamSet* set) {
  {
    std::lock_guard lock(set->mu);
    if (!set->spare.empty()) {
      Bytes b = std::move(set->spare.back());
      set->spare.pop_back();
      b.size = kOutputChunk;
      return b;
    }
  }
  return new_bytes(kOutputChunk);
}

// Keeps a read chunk for reuse; called with the lock held.
void keep_chunk(StreamSet* set, Bytes b) {
  if (set->spare.size() < kSpareChunks) set->spare.push_back(std::move(b));
}

// Gives back bytes of the blocks' budget and wakes the stream threads that
// wait for it to hand out a block. Called with the lock held.
void release_job_bytes(StreamSet* set, std::size_t n) {
  set->job_bytes -= n;
  for (AheadPipe& p : set->pipes) {
    if (p.wants_budget) p.cv.notify_one();
  }
}

void notify_all_parties(StreamSet* set) {
  set->main_cv.notify_all();
  for (AheadPipe& p : set->pipes) {
    p.cv.notify_all();
    p.work_cv.notify_all();
  }
}

// After a stream thread moved bytes: the caller may read, the workers may
// decode on.
void wake_around(StreamSet* set, AheadPipe* pipe) {
  set->main_cv.notify_one();
  pipe->work_cv.notify_all();
}

// The stream thread's view of its input queue.
struct QueueFeed {
  StreamSet* set;
  AheadPipe* pipe;
  Bytes current;
  bool end_seen = false;
  bool stop_seen = false;

  bool at_end() const { return end_seen; }
  bool stopped() const { return stop_seen; }
  bool refill(bz_stream* strm) {
    std::unique_lock lock(set->mu);
    pipe->cv.wait(lock, [&] { return set->stop || !pipe->input.empty() || pipe->input_end; });
    if (set->stop) {
      stop_seen = true;
      return false;
    }
    if (pipe->input.empty()) {
      end_seen = true;
      strm->avail_in = 0;
      return true;
    }
    current = std::move(pipe->input.front());
    pipe->input.pop_front();
    pipe->input_queued -= current.size;
    set->held -= current.size;
    if (pipe->input.empty() && pipe->input_end) end_seen = true;
    lock.unlock();
    set->main_cv.notify_one();
    strm->next_in = reinterpret_cast<char*>(current.data.get());
    strm->avail_in = static_cast<unsigned>(current.size);
    return true;
  }
};

// Hands one decoded chunk to the reader, waiting while enough is queued.
// False when the set is stopping.
bool push_output(StreamSet* set, AheadPipe* pipe, Bytes chunk) {
  std::unique_lock lock(set->mu);
  pipe->cv.wait(lock, [&] { return set->stop || pipe->output_queued < kOutputAhead; });
  if (set->stop) return false;
  pipe->produced += chunk.size;
  pipe->output_queued += chunk.size;
  set->held += chunk.size;
  set->peak_held = std::max(set->peak_held, set->held);
  pipe->output.push_back(std::move(chunk));
  lock.unlock();
  set->main_cv.notify_one();
  return true;
}

void finish_pipe(StreamSet* set, AheadPipe* pipe, bool intact, bool no_memory) {
  {
    std::lock_guard lock(set->mu);
    pipe->done = true;
    pipe->intact = intact;
    pipe->no_memory = no_memory;
  }
  set->main_cv.notify_one();
}

// Body of a stream thread in kAhead mode: one decoder, front to back. The
// first `skip` bytes were queued already (by the block decoders) and are
// decoded again but not queued.
void decode_ahead(StreamSet* set, AheadPipe* pipe, bz_stream* strm, std::uint64_t skip = 0) {
  QueueFeed feed{set, pipe, {}};
  std::vector<std::uint8_t> sink;
  while (skip > 0) {
    sink.resize(kOutputChunk);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip, kOutputChunk));
    std::size_t produced = 0;
    const Decoded d = decode_into(strm, &feed, sink.data(), n, &produced);
    if (d == Decoded::kStopped || d == Decoded::kReadError) return;
    if (d != Decoded::kFilled) {
      finish_pipe(set, pipe, false, false);
      return;
    }
    skip -= n;
  }
  while (true) {
    Bytes chunk = take_chunk(set);
    if (!chunk.data) {
      finish_pipe(set, pipe, false, true);
      return;
    }
    std::size_t produced = 0;
    const Decoded d = decode_into(strm, &feed, chunk.data.get(), chunk.size, &produced);
    if (d == Decoded::kStopped || d == Decoded::kReadError) return;
    chunk.size = produced;
    if (produced > 0 && !push_output(set, pipe, std::move(chunk))) return;
    if (d != Decoded::kFilled) {
      finish_pipe(set, pipe, d == Decoded::kEnded, false);
      return;
    }
  }
}

// The blocks of a stream are read ahead under a budget shared by all
// streams, so that memory stays bounded whatever the core count. The first
// block of each stream, the one being read, is exempt: it may always be
// handed out, so every stream moves on. The blocks behind it take what the
// budget leaves: a new one is handed out while its input and its decoder's
// table fit. A block read whole keeps only its symbols, a byte each, and is
// expanded (runs by memset, a few milliseconds at most) only when it is the
// first: blocks far ahead cost little, however large their bytes are.
// At most the budget plus three first blocks are held at once.
constexpr std::size_t kJobBudget = std::size_t{28} << 20;

// What a block's decoder allocates at a block size of `level` (1-9): a
// table of four bytes per symbol while the block is read, the symbols in
// order (one byte each) until its last byte is written, and its state.
std::size_t table_bytes(int level) {
  return bzip2_block_table_entries(level) * sizeof(std::uint32_t);
}
std::size_t decoder_bytes(int level) {
  return table_bytes(level) + bzip2_block_symbol_bytes(level) + (std::size_t{64} << 10);
}
constexpr std::size_t kMaxBlockSpan = std::size_t{2} << 20;  // compressed bytes of one block
constexpr unsigned kWorkersPerStream = 6;
constexpr unsigned kJobsPerStream = 16;  // blocks handed out, read or not

// A worker of one stream in kBlocks mode: takes the stream's blocks in
// order and reads each into its symbols. Allocates only without throwing.
void run_block_worker(StreamSet* set, AheadPipe* pipe) {
  std::unique_lock lock(set->mu);
  while (true) {
    pipe->work_cv.wait(lock, [&] { return set->stop || !pipe->pending.empty(); });
    if (set->stop) return;
    std::shared_ptr<BlockJob> job = pipe->pending.front();
    pipe->pending.pop_front();
    lock.unlock();
    const std::size_t entries = bzip2_block_table_entries(job->level);
    Bytes symbols = new_bytes(bzip2_block_symbol_bytes(job->level));
    Bytes table = new_bytes(entries * sizeof(std::uint32_t));
    const bool started =
        symbols.data && table.data &&
        start_bzip2_block(&job->block, {job->bits.data.get(), job->bits.size}, job->bit_from,
                          job->bit_to, job->level,
                          {reinterpret_cast<std::uint32_t*>(table.data.get()), entries},
                          {symbols.data.get(), symbols.size});
    // The table and the compressed bits are needed no more. The block's
    // CRC is taken as its bytes are queued, when it is the first.
    const std::size_t freed = table_bytes(job->level) + job->bits.size;
    table = Bytes{};
    job->bits = Bytes{};
    const bool ok = started;
    lock.lock();
    job->finished = true;
    job->ok = ok;
    if (ok && !job->cancelled) {
      job->symbols = std::move(symbols);
      job->charge -= freed;
      release_job_bytes(set, freed);
    } else {
      release_job_bytes(set, job->charge);
      job->charge = 0;
    }
    pipe->cv.notify_one();  // the stream thread expands finished blocks
    lock.unlock();
    symbols = Bytes{};
    lock.lock();
  }
}

// Expands the first block of a stream into the reader's queue while the
// queue has room, on the stream thread, with the lock held (released around
// the expansion). kMore: the block has more (or the queue is full);
// kDone: it is queued whole, its CRC checked; kRefused: it fails, or a chunk
// could not be had. Returns kMore at once when the set is stopping.
BlockOutput expand_front(StreamSet* set, AheadPipe* pipe, BlockJob* job,
                         std::unique_lock<std::mutex>& lock) {
  while (pipe->output_queued < kOutputAhead && !set->stop) {
    lock.unlock();
    Bytes chunk = take_chunk(set);
    BlockOutput out = BlockOutput::kRefused;
    std::size_t produced = 0;
    if (chunk.data) out = bzip2_block_output(&job->block, chunk.data.get(), chunk.size, &produced);
    chunk.size = produced;
    lock.lock();
    if (set->stop) break;
    if (produced > 0) {
      pipe->produced += produced;
      pipe->output_queued += produced;
      set->held += produced;
      set->peak_held = std::max(set->peak_held, set->held);
      pipe->output.push_back(std::move(chunk));
      set->main_cv.notify_one();
    }
    if (out != BlockOutput::kMore) return out;
  }
  return BlockOutput::kMore;
}

// The stream thread's state in kBlocks mode, and the steps it goes round
// (see decode_blocks). Every step runs with the set's lock held, releasing
// it only where it says so.
struct BlockSplitter {
  StreamSet* set = nullptr;
  AheadPipe* pipe = nullptr;
  std::vector<std::uint8_t> comp;  // compressed bytes from comp_base on
  std::uint64_t comp_base = 0;
  MarkerScanner scanner;
  std::vector<MarkerCandidate> found;
  std::deque<MarkerCandidate> cands;
  std::deque<std::shared_ptr<BlockJob>> jobs;  // handed out, in stream order
  std::uint64_t next_from = 8 * kovrel::kBzHeaderBytes;  // where the next block must start
  std::uint32_t combined = 0;
  char level = 0;
  bool input_over = false;
  bool scan_over = false;  // the first end marker has been found
  bool fall_back = false;  // the stream goes to one decoder from its start
  bool dispatched_last = false;
  bool finished = false;   // queued whole, every CRC checked
  // Set by anything the workers or the reader may wait for (a block handed
  // out, bytes queued), and cleared only once they have been woken: a pass
  // that goes straight on to take more input must not lose the wake-up.
  bool progress = false;

  // Queues the bytes of the first block, in order, once its worker read it;
  // at its end checks its CRC into the stream's, and after the last block
  // the stream's CRC, which finishes the stream. Releases the lock around
  // the expansion; returns at once if the set is stopping.
  void queue_front_block(std::unique_lock<std::mutex>& lock) {
    if (jobs.empty() || !jobs.front()->finished) return;
    BlockJob& job = *jobs.front();
    if (!job.ok) {
      fall_back = true;
      return;
    }
    const std::uint64_t before = pipe->produced;
    const BlockOutput out = expand_front(set, pipe, &job, lock);
    if (set->stop) return;
    if (pipe->produced != before) progress = true;
    if (out == BlockOutput::kRefused) {
      fall_back = true;
      return;
    }
    if (out != BlockOutput::kDone) return;
    release_job_bytes(set, job.charge);
    job.charge = 0;
    job.symbols = Bytes{};
    combined = kovrel::combine_block_crc(combined, job.block_crc);
    const bool last = job.last;
    const std::uint32_t stored = job.stream_crc;
    jobs.pop_front();
    progress = true;
    if (!last) return;
    if (stored != combined) {
      fall_back = true;
      return;
    }
    finished = true;
  }

  // Hands out to the workers the blocks whose end is known, while the
  // stream has room for more and the budget allows.
  void hand_out_blocks() {
    pipe->wants_budget = false;
    while (cands.size() >= 2 && jobs.size() < kJobsPerStream) {
      const MarkerCandidate from = cands[0];
      const MarkerCandidate to = cands[1];
      if (from.end_of_stream || from.bit != next_from) {
        fall_back = true;
        return;
      }
      // The end marker's CRC must have arrived too.
      const std::uint64_t need_bits = to.end_of_stream ? to.bit + kovrel::kBzMagicBits + 32 : to.bit;
      if ((comp_base + comp.size()) * 8 < need_bits) return;
      const std::uint64_t first_byte = from.bit / 8;
      const std::uint64_t end_byte = (to.bit + 7) / 8;
      const auto span_bytes = static_cast<std::size_t>(end_byte - first_byte);
      const std::size_t charge = decoder_bytes(level - '0') + span_bytes;
      pipe->wants_budget = !jobs.empty() && set->job_bytes + charge > kJobBudget;
      if (pipe->wants_budget) return;
      auto job = std::make_shared<BlockJob>();
      const std::uint64_t base_bit = comp_base * 8;
      job->bit_from = from.bit - first_byte * 8;
      job->bit_to = to.bit - first_byte * 8;
      job->level = level - '0';
      job->last = to.end_of_stream;
      job->block_crc = static_cast<std::uint32_t>(
          kovrel::read_bits(comp.data(), from.bit + kovrel::kBzMagicBits - base_bit, 32));
      if (job->last) {
        job->stream_crc = static_cast<std::uint32_t>(
            kovrel::read_bits(comp.data(), to.bit + kovrel::kBzMagicBits - base_bit, 32));
      }
      job->bits = new_bytes(span_bytes);
      if (!job->bits.data) {
        fall_back = true;
        return;
      }
      std::memcpy(job->bits.data.get(), comp.data() + (first_byte - comp_base), span_bytes);
      cands.pop_front();
      if (job->last) {
        cands.clear();
        dispatched_last = true;
      }
      next_from = to.bit;
      jobs.push_back(job);
      pipe->pending.push_back(job);
      job->charge = charge;
      set->job_bytes += job->charge;
      pipe->work_cv.notify_all();
      progress = true;
      // Compressed bytes before the next block are no longer needed.
      const std::uint64_t keep_from = next_from / 8;
      if (keep_from > comp_base) {
        comp.erase(comp.begin(), comp.begin() + static_cast<std::ptrdiff_t>(keep_from - comp_base));
        comp_base = keep_from;
      }
    }
  }

  // True while a block's end (or the end marker's CRC) is still to come.
  bool needs_input() const {
    return (!dispatched_last && cands.size() < 2) ||
           (cands.size() >= 2 && cands[1].end_of_stream &&
            (comp_base + comp.size()) * 8 < cands[1].bit + kovrel::kBzMagicBits + 32);
  }

  // Takes one chunk of compressed input off the queue, when there is one and
  // it is needed, and finds the markers in it. Releases the lock meanwhile.
  // False when nothing was taken; an input that ran out with blocks still
  // to find sends the stream to one decoder.
  bool take_input(std::unique_lock<std::mutex>& lock) {
    const bool need_input = needs_input();
    if (pipe->input.empty() || !need_input) {
      if (pipe->input.empty() && pipe->input_end && need_input) input_over = true;
      if (input_over && jobs.empty()) fall_back = true;
      return false;
    }
    Bytes chunk = std::move(pipe->input.front());
    pipe->input.pop_front();
    pipe->input_queued -= chunk.size;
    set->held -= chunk.size;
    lock.unlock();
    set->main_cv.notify_one();
    const bool had_header = comp_base + comp.size() >= kovrel::kBzHeaderBytes;
    comp.insert(comp.end(), chunk.data.get(), chunk.data.get() + chunk.size);
    if (!had_header && comp.size() >= kovrel::kBzHeaderBytes) {
      const int header_level = kovrel::bz_header_level(comp.data());
      if (header_level == 0) fall_back = true;
      level = static_cast<char>('0' + header_level);
    }
    found.clear();
    scanner.feed(chunk.data.get(), chunk.size, &found);
    for (const MarkerCandidate& c : found) {
      if (scan_over) break;
      if (c.bit < 8 * kovrel::kBzHeaderBytes) continue;
      cands.push_back(c);
      if (c.end_of_stream) scan_over = true;
    }
    // A block spans a bounded number of bytes; a stream that shows no
    // marker for longer is not one this path can split.
    const std::uint64_t span_from = cands.empty() ? next_from / 8 : cands.front().bit / 8;
    if (comp_base + comp.size() - span_from > kMaxBlockSpan) fall_back = true;
    // What this round did before (bytes queued, a new first block) is
    // announced here too, as the loop goes round without the wake below.
    wake_around(set, pipe);
    lock.lock();
    return true;
  }

  // Gives back what the blocks handed out hold, before the stream goes to
  // one decoder: a worker still reading a block gives back its charge
  // itself; blocks no worker took are withdrawn.
  void cancel_blocks() {
    for (const std::shared_ptr<BlockJob>& job : jobs) {
      job->cancelled = true;
      if (job->finished) {
        release_job_bytes(set, job->charge);
        job->charge = 0;
        job->symbols = Bytes{};
      }
    }
    for (const std::shared_ptr<BlockJob>& job : pipe->pending) {
      job->finished = true;
      release_job_bytes(set, job->charge);
      job->charge = 0;
    }
    pipe->pending.clear();
  }

  // Sends the stream's input back to its start, for one decoder.
  void rewind_input() {
    for (const Bytes& chunk : pipe->input) set->held -= chunk.size;
    pipe->input.clear();
    pipe->input_queued = 0;
    ++pipe->input_epoch;
    pipe->input_pos = static_cast<std::uint64_t>(std::max<std::int64_t>(pipe->start, 0));
    if (pipe->input_pos > set->patch->size) pipe->input_pos = set->patch->size;
    pipe->input_end = pipe->input_pos >= set->patch->size;
  }
};

// Body of a stream thread in kBlocks mode: splits the stream at its block
// markers, has the blocks decoded by the stream's workers and queues their
// bytes in order. A block is used only where the blocks before it tile the
// stream exactly from its header; the stream's CRC is checked at the end
// marker. Anything else (no marker where one must be, a block that fails,
// a CRC that differs) hands the stream to one decoder from its start, which
// skips the bytes already queued: the bytes queued are those of the
// sequential decoding in every case.
void decode_blocks(StreamSet* set, AheadPipe* pipe, bz_stream* strm) {
  BlockSplitter split;
  split.set = set;
  split.pipe = pipe;
  std::unique_lock lock(set->mu);
  while (!split.fall_back) {
    if (set->stop) return;
    split.queue_front_block(lock);
    if (set->stop) return;
    if (split.finished) {
      lock.unlock();
      set->main_cv.notify_one();
      finish_pipe(set, pipe, true, false);
      return;
    }
    if (split.fall_back) break;
    split.hand_out_blocks();
    if (split.fall_back) break;
    if (split.take_input(lock)) continue;
    if (split.fall_back) break;
    if (split.progress) {
      split.progress = false;
      lock.unlock();
      wake_around(set, pipe);
      lock.lock();
      continue;
    }
    pipe->cv.wait(lock);
  }
  // Hand the stream to one decoder: cancel the blocks, read the stream
  // again from its start, skip what is queued already.
  split.cancel_blocks();
  split.rewind_input();
  const std::uint64_t skip = pipe->produced;
  lock.unlock();
  wake_around(set, pipe);
  decode_ahead(set, pipe, strm, skip);
}

// Reads compressed input for every stream thread that has room, on the
// calling thread. Called with the lock held; releases it around callbacks.
// False when a read fails.
bool feed_inputs(StreamSet* set, std::unique_lock<std::mutex>& lock) {
  for (AheadPipe& pipe : set->pipes) {
    while (!pipe.done && !pipe.input_end && pipe.input_queued < kInputAhead) {
      const std::uint64_t pos = pipe.input_pos;
      const std::uint64_t epoch = pipe.input_epoch;
      const std::uint64_t left = set->patch->size - pos;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kInputChunk));
      lock.unlock();
      Bytes chunk = new_bytes(want == 0 ? 1 : want);
      std::size_t got = 0;
      bool ok = chunk.data != nullptr;
      if (ok && want > 0) {
        ok = set->patch->read_at(set->patch->opaque, pos, chunk.data.get(), want, &got) == 0 &&
             got <= want;
      }
      lock.lock();
      // The stream went back to its start while the lock was free: these
      // bytes, or this failure, belong to a position it no longer reads.
      if (pipe.input_epoch != epoch) continue;
      if (!ok) {
        set->read_failed = true;
        return false;
      }
      chunk.size = got;
      pipe.input_pos = got < want ? set->patch->size : pos + got;
      if (pipe.input_pos >= set->patch->size) pipe.input_end = true;
      if (got > 0) {
        pipe.input_queued += got;
        set->held += got;
        set->peak_held = std::max(set->peak_held, set->held);
        pipe.input.push_back(std::move(chunk));
      }
      pipe.cv.notify_one();
    }
  }
  return true;
}

// Waits on the calling thread until `ready`, feeding the stream threads
// their input meanwhile. False when a read fails.
template <typename Ready>
bool wait_fed(StreamSet* set, std::unique_lock<std::mutex>& lock, Ready ready) {
  bool idle_left = set->idle.run != nullptr;
  while (true) {
    if (!feed_inputs(set, lock)) return false;
    if (ready()) return true;
    if (idle_left) {
      lock.unlock();
      idle_left = set->idle.run(set->idle.opaque);
      lock.lock();
      continue;
    }
    set->main_cv.wait(lock);
  }
}

// The next at most `max` decoded bytes of a stream, straight from the chunk
// the reader holds; a chunk read to its end is given back for reuse and the
// next one is waited for.
StreamStatus ahead_take(StreamSet* set, int which, std::size_t max, const std::uint8_t** data,
                        std::size_t* got) {
  AheadPipe& pipe = set->pipes[which];
  if (pipe.reading_used == pipe.reading.size) {
    std::unique_lock lock(set->mu);
    if (pipe.reading.data) keep_chunk(set, std::move(pipe.reading));
    pipe.reading = Bytes{};
    pipe.reading_used = 0;
    if (!wait_fed(set, lock, [&] { return !pipe.output.empty() || pipe.done; })) {
      return StreamStatus::kReadError;
    }
    if (pipe.output.empty()) {
      return pipe.no_memory ? StreamStatus::kNoMemory : StreamStatus::kCorrupt;
    }
    pipe.reading = std::move(pipe.output.front());
    pipe.output.pop_front();
    pipe.output_queued -= pipe.reading.size;
    set->held -= pipe.reading.size;
    lock.unlock();
    pipe.cv.notify_one();
  }
  const std::size_t n = std::min(max, pipe.reading.size - pipe.reading_used);
  *data = pipe.reading.data.get() + pipe.reading_used;
  *got = n;
  pipe.reading_used += n;
  pipe.taken += n;
  pipe.runs_took = true;
  return StreamStatus::kOk;
}

StreamStatus ahead_read(StreamSet* set, int which, std::uint8_t* dst, std::size_t len) {
  while (len > 0) {
    const std::uint8_t* data = nullptr;
    std::size_t n = 0;
    const StreamStatus st = ahead_take(set, which, len, &data, &n);
    if (st != StreamStatus::kOk) return st;
    std::memcpy(dst, data, n);
    dst += n;
    len -= n;
  }
  return StreamStatus::kOk;
}

StreamStatus ahead_finish(StreamSet* set, int which) {
  AheadPipe& pipe = set->pipes[which];
  std::unique_lock lock(set->mu);
  if (!pipe.runs_took) return StreamStatus::kOk;
  const std::uint64_t taken = pipe.taken;
  // Discard decoded bytes until the decoder stops or has gone safely past
  // the check's reach.
  const std::uint64_t far = taken + kDrainReach + 2 * kDrainRead;
  while (true) {
    if (!wait_fed(set, lock, [&] { return !pipe.output.empty() || pipe.done; })) {
      return StreamStatus::kReadError;
    }
    while (!pipe.output.empty()) {
      const std::size_t n = pipe.output.front().size;
      pipe.output_queued -= n;
      set->held -= n;
      keep_chunk(set, std::move(pipe.output.front()));
      pipe.output.pop_front();
    }
    pipe.cv.notify_one();
    if (pipe.done || pipe.produced > far) break;
  }
  if (pipe.no_memory) return StreamStatus::kNoMemory;
  if (!pipe.done || pipe.intact) return StreamStatus::kOk;
  const std::uint64_t damage_at = pipe.produced;
  if (damage_at < taken + kDrainReach - 2 * kDrainRead) return StreamStatus::kCorrupt;
  // The narrow band: let the oracle decide.
  lock.unlock();
  InlineStream oracle;
  if (init_inline(&oracle, set->patch, pipe.start) != BZ_OK) return StreamStatus::kNoMemory;
  std::vector<std::uint8_t> sink(kDrainRead);
  const StreamStatus skipped = inline_skip(&oracle, taken, sink.data());
  if (skipped != StreamStatus::kOk) return skipped;
  return inline_finish(&oracle);
}

// A stream thread that runs out of memory for its own bookkeeping stops its
// stream as a decoder that runs out would: the reader gets kNoMemory.
void run_stream_thread(StreamSet* set, AheadPipe* pipe, bz_stream* strm) {
  try {
    if (set->mode == DecodeMode::kBlocks) {
      decode_blocks(set, pipe, strm);
    } else {
      decode_ahead(set, pipe, strm);
    }
  } catch (const std::bad_alloc&) {
    finish_pipe(set, pipe, false, true);
  }
}

// Starts the threads of every stream: each stream's own thread and, when
// blocks are split, its first worker come first, so that the first blocks
// start while the other workers are still being made. False when one of
// those could not start; further workers are left out when they cannot.
bool start_stream_threads(StreamSet* set, unsigned threads) {
  const bool blocks = set->mode == DecodeMode::kBlocks;
  for (int k = 0; k < kPatchStreamCount; ++k) {
    bz_stream* strm = &set->inline_streams[k].strm;
    AheadPipe* pipe = &set->pipes[k];
    if (!set->threads.start([set, pipe, strm] { run_stream_thread(set, pipe, strm); })) {
      return false;
    }
    if (blocks && !set->threads.start([set, pipe] { run_block_worker(set, pipe); })) {
      return false;
    }
  }
  const unsigned workers = std::min(threads, kWorkersPerStream);
  for (unsigned w = 1; blocks && w < workers; ++w) {
    for (AheadPipe& pipe : set->pipes) {
      AheadPipe* p = &pipe;
      if (!set->threads.start([set, p] { run_block_worker(set, p); })) return true;
    }
  }
  return true;
}

void stop_threads(StreamSet* set) {
  {
    std::lock_guard lock(set->mu);
    set->stop = true;
  }
  notify_all_parties(set);
  set->threads.join();
}

}  // namespace

StreamSetPtr open_streams(const kovrel_source* patch, const std::int64_t starts[kPatchStreamCount],
                                        DecodeMode mode, unsigned threads, int* bz2err) {
  *bz2err = BZ_OK;
  StreamSetPtr set;
  try {
    set.reset(new StreamSet);  // its queues allocate as they are made
  } catch (const std::bad_alloc&) {
    *bz2err = BZ_MEM_ERROR;
    return nullptr;
  }
  set->patch = patch;
  for (int k = 0; k < kPatchStreamCount; ++k) {
    set->starts[k] = starts[k];
    const int rc = init_inline(&set->inline_streams[k], patch, starts[k]);
    if (rc != BZ_OK) {
      *bz2err = rc;
      return nullptr;
    }
  }
  // Each thread reserves a stack and, in the C library, an arena of address
  // space of its own: a process confined to a small address space decodes on
  // the calling thread alone rather than run out of it part-way.
  struct rlimit space;
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY &&
      space.rlim_cur < kThreadedAddressSpace) {
    threads = 1;
  }
  if (threads < 2) mode = DecodeMode::kInline;
  set->mode = mode;
  if (mode == DecodeMode::kInline) return set;
  for (int k = 0; k < kPatchStreamCount; ++k) {
    AheadPipe& pipe = set->pipes[k];
    pipe.start = starts[k];
    pipe.input_pos = set->inline_streams[k].feed.pos;
    pipe.input_end = pipe.input_pos >= patch->size;
  }
  if (start_stream_threads(set.get(), threads)) return set;
  // A stream without its thread (or, splitting blocks, without a worker)
  // would never move: decode them all on the calling thread instead.
  stop_threads(set.get());
  set->stop = false;
  set->mode = DecodeMode::kInline;
  for (int k = 0; k < kPatchStreamCount; ++k) {
    InlineStream& s = set->inline_streams[k];
    BZ2_bzDecompressEnd(&s.strm);
    if (init_decoder(&s.strm) != BZ_OK) {
      s.initialised = false;
      *bz2err = BZ_MEM_ERROR;
      return nullptr;
    }
  }
  return set;
}

StreamStatus take_stream_bytes(StreamSet* set, int which, std::size_t max,
                               const std::uint8_t** data, std::size_t* got) {
  if (set->mode != DecodeMode::kInline) return ahead_take(set, which, max, data, got);
  // The one-thread decoder writes into a staging buffer of its own, exactly
  // the bytes asked for, as read_stream would.
  Bytes& stage = set->inline_stage[which];
  if (!stage.data) {
    stage = new_bytes(kInlineStage);
    if (!stage.data) return StreamStatus::kNoMemory;
  }
  const std::size_t n = std::min(max, kInlineStage);
  const StreamStatus st = inline_read(&set->inline_streams[which], stage.data.get(), n);
  if (st != StreamStatus::kOk) return st;
  *data = stage.data.get();
  *got = n;
  return StreamStatus::kOk;
}

void set_idle_work(StreamSet* set, IdleWork work) { set->idle = work; }

StreamStatus read_stream(StreamSet* set, int which, std::uint8_t* dst, std::size_t len) {
  if (set->mode == DecodeMode::kInline) return inline_read(&set->inline_streams[which], dst, len);
  return ahead_read(set, which, dst, len);
}

StreamStatus finish_stream(StreamSet* set, int which) {
  if (set->mode == DecodeMode::kInline) return inline_finish(&set->inline_streams[which]);
  return ahead_finish(set, which);
}

void StreamSetCloser::operator()(StreamSet* set) const {
  stop_threads(set);
  delete set;
}

std::size_t peak_bytes_ahead(const StreamSet* set) { return set->peak_held; }

}  // namespace kovrel
