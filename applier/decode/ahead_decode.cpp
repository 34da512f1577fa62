// SPDX-License-Identifier: MIT
// The read-ahead decoder: each stream decoded on a thread of its own into a
// bounded queue of chunks, its compressed input read by the calling thread,
// and the calling thread's side (takes, reads and the final check, which
// asks the oracle in the narrow band where the read boundaries matter).
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "stream_set.h"

namespace kovrel {

namespace {

constexpr std::size_t kSpareChunks = 8;

// Keeps a read chunk for reuse; called with the lock held.
void keep_chunk(StreamSet* set, MappedBytes b) {
  if (set->spare.size() < kSpareChunks) set->spare.push_back(std::move(b));
}

void notify_all_parties(StreamSet* set) {
  set->main_cv.notify_all();
  for (AheadPipe& p : set->pipes) {
    p.cv.notify_all();
    p.work_cv.notify_all();
  }
}

// The stream thread's view of its input queue.
struct QueueFeed {
  StreamSet* set;
  AheadPipe* pipe;
  MappedBytes current;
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
bool push_output(StreamSet* set, AheadPipe* pipe, MappedBytes chunk) {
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
      MappedBytes chunk = new_bytes(want == 0 ? 1 : want);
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

}  // namespace

// A chunk for decoded bytes, reused when one is spare: fresh ones cost page
// faults.
MappedBytes take_chunk(StreamSet* set) {
  {
    std::lock_guard lock(set->mu);
    if (!set->spare.empty()) {
      MappedBytes b = std::move(set->spare.back());
      set->spare.pop_back();
      b.size = kOutputChunk;
      return b;
    }
  }
  return new_bytes(kOutputChunk);
}

// Gives back bytes of the blocks' budget and wakes the stream threads that
// wait for it to hand out a block. Called with the lock held.
void release_job_bytes(StreamSet* set, std::size_t n) {
  set->job_bytes -= n;
  for (AheadPipe& p : set->pipes) {
    if (p.wants_budget) p.cv.notify_one();
  }
}

// After a stream thread moved bytes: the caller may read, the workers may
// decode on.
void wake_around(StreamSet* set, AheadPipe* pipe) {
  set->main_cv.notify_one();
  pipe->work_cv.notify_all();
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
void decode_ahead(StreamSet* set, AheadPipe* pipe, bz_stream* strm, std::uint64_t skip) {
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
    MappedBytes chunk = take_chunk(set);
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

// The next at most `max` decoded bytes of a stream, straight from the chunk
// the reader holds; a chunk read to its end is given back for reuse and the
// next one is waited for.
StreamStatus ahead_take(StreamSet* set, int which, std::size_t max, const std::uint8_t** data,
                        std::size_t* got) {
  AheadPipe& pipe = set->pipes[which];
  if (pipe.reading_used == pipe.reading.size) {
    std::unique_lock lock(set->mu);
    if (pipe.reading.data) keep_chunk(set, std::move(pipe.reading));
    pipe.reading = MappedBytes{};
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

}  // namespace kovrel
