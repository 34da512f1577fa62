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
#include "applier/stream_decode.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kInputChunk = std::size_t{1} << 20;   // compressed bytes per read-at
constexpr std::size_t kInputAhead = 2 * kInputChunk;        // compressed bytes queued per stream
constexpr std::size_t kOutputChunk = std::size_t{256} << 10;
constexpr std::size_t kOutputAhead = std::size_t{2} << 20;  // decoded bytes queued per stream
constexpr std::size_t kDrainRead = std::size_t{1} << 16;

// The most one bzip2 block can decode to: at most 900,000 bytes reach the
// final run-length stage, where every 5 of them (4 equal bytes and a count)
// give at most 4 + 255 bytes.
constexpr std::uint64_t kMaxBlockOutput = 900'000ULL / 5 * 259 + 259;
// How far past the last byte taken the final check decodes at the most: its
// reads of kDrainRead go on while fewer than kMaxBlockOutput bytes came out.
constexpr std::uint64_t kDrainReach = (kMaxBlockOutput / kDrainRead + 1) * kDrainRead;

struct Bytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

Bytes new_bytes(std::size_t size) {
  Bytes b;
  b.data.reset(new (std::nothrow) std::uint8_t[size]);
  if (b.data) b.size = size;
  return b;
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
  const int rc = BZ2_bzDecompressInit(&s->strm, 0, 0);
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

// Everything shared between the calling thread and the stream threads,
// guarded by `mu`.
struct AheadPipe {
  // Compressed input, fed by the calling thread.
  std::deque<Bytes> input;
  std::size_t input_queued = 0;
  std::uint64_t input_pos = 0;  // next offset the calling thread reads
  bool input_end = false;       // everything up to the end of the patch is queued
  // Decoded output, consumed by the calling thread.
  std::deque<Bytes> output;
  std::size_t output_queued = 0;
  std::size_t front_used = 0;   // bytes of output.front() already taken
  std::uint64_t produced = 0;   // decoded bytes queued so far, over the whole run
  bool done = false;            // the decoder stopped: at the end marker or at damage
  bool intact = false;          // it stopped at the end marker, every CRC checked
  bool no_memory = false;
  // The reader's side.
  std::uint64_t taken = 0;      // decoded bytes handed to runs
  bool runs_took = false;
  std::int64_t start = 0;
};

struct StreamSet {
  DecodeMode mode = DecodeMode::kInline;
  const kovrel_source* patch = nullptr;
  std::int64_t starts[3] = {};
  InlineStream inline_streams[3];

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool read_failed = false;
  AheadPipe pipes[3];
  std::vector<std::thread> threads;
  std::size_t held = 0;  // decoded and compressed bytes queued, all streams
  std::size_t peak_held = 0;
};

namespace {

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
    set->cv.wait(lock, [&] { return set->stop || !pipe->input.empty() || pipe->input_end; });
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
    set->cv.notify_all();
    strm->next_in = reinterpret_cast<char*>(current.data.get());
    strm->avail_in = static_cast<unsigned>(current.size);
    return true;
  }
};

// Hands one decoded chunk to the reader, waiting while enough is queued.
// False when the set is stopping.
bool push_output(StreamSet* set, AheadPipe* pipe, Bytes chunk) {
  std::unique_lock lock(set->mu);
  set->cv.wait(lock, [&] { return set->stop || pipe->output_queued < kOutputAhead; });
  if (set->stop) return false;
  pipe->produced += chunk.size;
  pipe->output_queued += chunk.size;
  set->held += chunk.size;
  set->peak_held = std::max(set->peak_held, set->held);
  pipe->output.push_back(std::move(chunk));
  lock.unlock();
  set->cv.notify_all();
  return true;
}

void finish_pipe(StreamSet* set, AheadPipe* pipe, bool intact, bool no_memory) {
  {
    std::lock_guard lock(set->mu);
    pipe->done = true;
    pipe->intact = intact;
    pipe->no_memory = no_memory;
  }
  set->cv.notify_all();
}

// Body of a stream thread in kAhead mode: one decoder, front to back.
void decode_ahead(StreamSet* set, AheadPipe* pipe, bz_stream* strm) {
  QueueFeed feed{set, pipe, {}};
  while (true) {
    Bytes chunk = new_bytes(kOutputChunk);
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

// Reads compressed input for every stream thread that has room, on the
// calling thread. Called with the lock held; releases it around callbacks.
// False when a read fails.
bool feed_inputs(StreamSet* set, std::unique_lock<std::mutex>& lock) {
  for (AheadPipe& pipe : set->pipes) {
    while (!pipe.done && !pipe.input_end && pipe.input_queued < kInputAhead) {
      const std::uint64_t pos = pipe.input_pos;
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
      set->cv.notify_all();
    }
  }
  return true;
}

// Waits on the calling thread until `ready`, feeding the stream threads
// their input meanwhile. False when a read fails.
template <typename Ready>
bool wait_fed(StreamSet* set, std::unique_lock<std::mutex>& lock, Ready ready) {
  while (true) {
    if (!feed_inputs(set, lock)) return false;
    if (ready()) return true;
    set->cv.wait(lock);
  }
}

StreamStatus ahead_read(StreamSet* set, int which, std::uint8_t* dst, std::size_t len) {
  if (len == 0) return StreamStatus::kOk;
  AheadPipe& pipe = set->pipes[which];
  std::unique_lock lock(set->mu);
  while (len > 0) {
    if (!wait_fed(set, lock, [&] { return !pipe.output.empty() || pipe.done; })) {
      return StreamStatus::kReadError;
    }
    if (pipe.output.empty()) return pipe.no_memory ? StreamStatus::kNoMemory : StreamStatus::kCorrupt;
    Bytes& front = pipe.output.front();
    const std::size_t n = std::min(len, front.size - pipe.front_used);
    std::memcpy(dst, front.data.get() + pipe.front_used, n);
    dst += n;
    len -= n;
    pipe.front_used += n;
    pipe.taken += n;
    pipe.runs_took = true;
    pipe.output_queued -= n;
    set->held -= n;
    if (pipe.front_used == front.size) {
      pipe.output.pop_front();
      pipe.front_used = 0;
      lock.unlock();
      set->cv.notify_all();
      lock.lock();
    }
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
      const std::size_t n = pipe.output.front().size - pipe.front_used;
      pipe.output_queued -= n;
      set->held -= n;
      pipe.output.pop_front();
      pipe.front_used = 0;
    }
    set->cv.notify_all();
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

void stop_threads(StreamSet* set) {
  {
    std::lock_guard lock(set->mu);
    set->stop = true;
  }
  set->cv.notify_all();
  for (std::thread& t : set->threads) t.join();
  set->threads.clear();
}

}  // namespace

StreamSetPtr open_streams(const kovrel_source* patch, const std::int64_t starts[3],
                                        DecodeMode mode, unsigned threads, int* bz2err) {
  *bz2err = BZ_OK;
  StreamSetPtr set(new (std::nothrow) StreamSet);
  if (!set) {
    *bz2err = BZ_MEM_ERROR;
    return nullptr;
  }
  set->patch = patch;
  for (int k = 0; k < 3; ++k) {
    set->starts[k] = starts[k];
    const int rc = init_inline(&set->inline_streams[k], patch, starts[k]);
    if (rc != BZ_OK) {
      *bz2err = rc;
      return nullptr;
    }
  }
  if (threads < 2) mode = DecodeMode::kInline;
  set->mode = mode;
  if (mode == DecodeMode::kInline) return set;
  for (int k = 0; k < 3; ++k) {
    AheadPipe& pipe = set->pipes[k];
    pipe.start = starts[k];
    pipe.input_pos = set->inline_streams[k].feed.pos;
    pipe.input_end = pipe.input_pos >= patch->size;
  }
  // The stream threads block every signal, so that a signal meant for the
  // process is handled by the calling thread, as it would be without them.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  try {
    for (int k = 0; k < 3; ++k) {
      StreamSet* s = set.get();
      bz_stream* strm = &set->inline_streams[k].strm;
      AheadPipe* pipe = &set->pipes[k];
      set->threads.emplace_back([s, pipe, strm] { decode_ahead(s, pipe, strm); });
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  } catch (const std::system_error&) {
    // No thread to be had (an address-space limit, say): decode inline.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    stop_threads(set.get());
    set->stop = false;
    set->mode = DecodeMode::kInline;
    for (int k = 0; k < 3; ++k) {
      InlineStream& s = set->inline_streams[k];
      BZ2_bzDecompressEnd(&s.strm);
      s.strm = bz_stream{};
      if (BZ2_bzDecompressInit(&s.strm, 0, 0) != BZ_OK) {
        s.initialised = false;
        *bz2err = BZ_MEM_ERROR;
        return nullptr;
      }
    }
  }
  return set;
}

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
