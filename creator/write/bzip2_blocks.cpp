// SPDX-License-Identifier: MIT
// bzip2 streams compressed block by block on several threads, byte for byte
// what libbz2's BZ2_bzWrite / BZ2_bzWriteClose write for the same input.
//
// Algorithm
//
// libbz2 cuts its input into blocks at points that depend on the input alone.
// Its first stage turns each run of 4..255 equal bytes into the 4 bytes and a
// count byte (longer runs are split at 255) and shorter runs into themselves;
// a block is cut as soon as it holds at least 100000 * level - 19 bytes of
// that form, checked before each input byte is taken. The run still open at
// that moment (just begun by the byte that closed the previous one) is not
// part of the block: it opens the next one. When the input ends with the
// block full, the writer still cuts it (it compresses in BZ_RUN mode), and
// closing makes a last block of the open run.
//
// Each block's bits depend only on its own input bytes, and a one-block
// stream compressed from exactly those bytes holds the same bits between the
// block magic 0x314159265359 and the end-of-stream marker 0x177245385090. So
// the producer replays the first stage to find the cuts, keeping each
// block's first-stage form (at most 900 KB, however long its runs are), and
// hands it to a worker, which compresses it as a stream of its own: with our
// block compressor (bzip2_block_encoder.h), which writes libbz2's bits from
// the first-stage form directly, or, for small blocks and blocks whose
// rotations tie, by expanding it back into the block's input and compressing
// that with libbz2. The producer splices the block
// bits, in order, behind one "BZh" header, then writes the end marker and the
// combined CRC (for each block: crc = rotl1(crc) ^ block crc) and pads to a
// byte. Nothing depends on which worker finishes first.
#include "bzip2_blocks.h"

#include <bzlib.h>

#include "bzip2_block_encoder.h"
#include "bzip2_framing.h"
#include "thread_start.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

namespace kovrel {

namespace {

using kovrel::kBzBlockMagic;
using kovrel::kBzEndMagic;
using kovrel::kBzHeaderBytes;
using kovrel::kBzMagicBits;
constexpr int kMaxRun = 255;
constexpr int kNoRun = 256;
// First-stage bytes from which our block compressor beats libbz2's.
constexpr std::size_t kOwnEncoderMinBlock = 8192;

// One cut block: its first-stage form in, its compressed bits out.
struct BlockJob {
  std::vector<std::uint8_t> runs;  // first-stage form of the block's input
  int level = 9;
  std::vector<std::uint8_t> stream;  // the block compressed as a stream alone
  std::uint64_t end_bit = 0;         // block bits are stream bits [32, end_bit)
  std::uint32_t crc = 0;
  BzStatus status = BzStatus::kOk;
  bool done = false;  // under BzWorkers::mutex when there are workers
};

// Finds the block's bits and CRC in a one-block stream: the block starts
// right after the header; the stream ends with the end marker, the CRC (equal
// to the block's) and 0..7 zero bits of padding.
bool locate_block(BlockJob* job) {
  const std::uint8_t* s = job->stream.data();
  if (job->stream.size() < kBzHeaderBytes + 10 + 10) return false;
  constexpr std::uint64_t kBlockAt = 8 * kBzHeaderBytes;
  if (kovrel::read_bits(s, kBlockAt, kBzMagicBits) != kBzBlockMagic) return false;
  const auto crc = static_cast<std::uint32_t>(kovrel::read_bits(s, kBlockAt + kBzMagicBits, 32));
  const std::uint64_t total = 8 * static_cast<std::uint64_t>(job->stream.size());
  constexpr std::uint64_t kTrailerBits = kBzMagicBits + 32;
  for (unsigned pad = 0; pad < 8; ++pad) {
    const std::uint64_t end = total - pad;
    if (kovrel::read_bits(s, end, pad) == 0 &&
        kovrel::read_bits(s, end - kTrailerBits, kBzMagicBits) == kBzEndMagic &&
        kovrel::read_bits(s, end - 32, 32) == crc) {
      job->crc = crc;
      job->end_bit = end - kTrailerBits;
      return true;
    }
  }
  return false;
}

// libbz2's output for one block, into a buffer that grows as it fills.
struct LibbzOutput {
  bz_stream* strm;
  std::vector<std::uint8_t>* out;
  std::size_t used = 0;

  // Feeds chunk[0..len) in mode `action` until the library is done with it.
  // False when it fails. May throw std::bad_alloc as the buffer grows.
  bool feed(char* chunk, unsigned len, int action) {
    strm->next_in = chunk;
    strm->avail_in = len;
    for (;;) {
      if (out->size() - used < 4096) out->resize(out->size() * 2);
      const std::size_t room = out->size() - used;
      strm->next_out = reinterpret_cast<char*>(out->data() + used);
      strm->avail_out = static_cast<unsigned>(room);
      const int rc = BZ2_bzCompress(strm, action);
      used += room - strm->avail_out;
      if (action == BZ_RUN) {
        if (rc != BZ_RUN_OK) return false;
        if (strm->avail_in == 0) return true;
      } else {
        if (rc == BZ_STREAM_END) return true;
        if (rc != BZ_FINISH_OK) return false;
      }
    }
  }
};

// Expands job->runs back into the block's input, 64 KiB at a time, and
// compresses it with libbz2 as a stream of its own, as the writer would
// (RUN, then FINISH).
BzStatus compress_block_with_libbz2(BlockJob* job) {
  bz_stream strm{};
  const int init = BZ2_bzCompressInit(&strm, job->level, 0, kBzWorkFactor);
  if (init != BZ_OK) return init == BZ_MEM_ERROR ? BzStatus::kNoMemory : BzStatus::kInternal;
  BzStatus status = BzStatus::kOk;
  try {
    std::vector<std::uint8_t>& out = job->stream;
    out.resize(job->runs.size() + job->runs.size() / 8 + 4096);
    LibbzOutput output{&strm, &out};
    const auto feed = [&output](char* chunk, unsigned len, int action) {
      return output.feed(chunk, len, action);
    };
    constexpr unsigned kChunk = 1 << 16;
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    unsigned fill = 0;
    int last = kNoRun;
    int run = 0;
    bool ok = true;
    for (const std::uint8_t b : job->runs) {
      if (kChunk - fill < kMaxRun + 1) {
        ok = ok && feed(chunk.get(), fill, BZ_RUN);
        fill = 0;
      }
      if (run == 4) {  // b counts further copies of the run's byte
        for (unsigned i = 0; i < b; ++i) chunk[fill++] = static_cast<char>(last);
        run = 0;
        continue;
      }
      chunk[fill++] = static_cast<char>(b);
      run = (run > 0 && b == last) ? run + 1 : 1;
      last = b;
    }
    ok = ok && feed(chunk.get(), fill, BZ_RUN) && feed(nullptr, 0, BZ_FINISH);
    out.resize(output.used);
    if (!ok || !locate_block(job)) status = BzStatus::kInternal;
    std::vector<std::uint8_t>().swap(job->runs);
  } catch (const std::bad_alloc&) {
    status = BzStatus::kNoMemory;
  }
  BZ2_bzCompressEnd(&strm);
  return status;
}

// Compresses job->runs as a stream of its own: with our block compressor,
// unless the block is small (where libbz2's smaller fixed cost wins) or its
// rotations tie (where only libbz2's sort decides their order).
BzStatus compress_block(BlockJob* job) {
  if (job->runs.size() >= kOwnEncoderMinBlock) {
    switch (encode_bz_block(job->runs, job->level, &job->stream)) {
      case BzBlockResult::kOk:
        std::vector<std::uint8_t>().swap(job->runs);
        return locate_block(job) ? BzStatus::kOk : BzStatus::kInternal;
      case BzBlockResult::kNoMemory:
        return BzStatus::kNoMemory;
      case BzBlockResult::kTiedRotations:
        break;
    }
  }
  return compress_block_with_libbz2(job);
}

}  // namespace

struct BzWorkers {
  std::mutex mutex;
  std::condition_variable work_ready;  // a job was queued, or stopping
  std::condition_variable changed;     // a job was taken or finished
  std::deque<std::shared_ptr<BlockJob>> queue;
  kovrel::ThreadGroup threads;
  bool stopping = false;
};

struct BzStream {
  BzWorkers* workers = nullptr;
  int level = 9;
  std::size_t block_limit = 0;  // first-stage bytes at which a block is cut
  std::vector<std::uint8_t> runs;
  int run_byte = kNoRun;
  int run_len = 0;
  std::deque<std::shared_ptr<BlockJob>> pending;  // cut, not yet spliced
  std::vector<std::uint8_t> bytes;  // the stream so far: header and spliced blocks
  kovrel::BitWriter out{&bytes};
  std::uint32_t combined_crc = 0;
  BzStatus status = BzStatus::kOk;
};

namespace {

void worker_loop(BzWorkers* w) {
  for (;;) {
    std::shared_ptr<BlockJob> job;
    {
      std::unique_lock lock(w->mutex);
      w->work_ready.wait(lock, [w] { return w->stopping || !w->queue.empty(); });
      if (w->stopping) return;
      job = std::move(w->queue.front());
      w->queue.pop_front();
    }
    w->changed.notify_all();
    const BzStatus status = compress_block(job.get());
    {
      std::lock_guard lock(w->mutex);
      job->status = status;
      job->done = true;
    }
    w->changed.notify_all();
  }
}

void stop_workers(BzWorkers* w) {
  if (w == nullptr) return;
  {
    std::lock_guard lock(w->mutex);
    w->stopping = true;
  }
  w->work_ready.notify_all();
  w->threads.join();
  delete w;
}

void free_stream(BzStream* s) { delete s; }

void put_run(BzStream* s) {
  const auto b = static_cast<std::uint8_t>(s->run_byte);
  if (s->run_len < 4) {
    s->runs.insert(s->runs.end(), static_cast<std::size_t>(s->run_len), b);
  } else {
    s->runs.insert(s->runs.end(), {b, b, b, b, static_cast<std::uint8_t>(s->run_len - 4)});
  }
}

bool job_done(BzWorkers* w, const BlockJob& job) {
  if (w->threads.empty()) return true;
  std::lock_guard lock(w->mutex);
  return job.done;
}

void splice(BzStream* s, BlockJob* job) {
  if (s->status == BzStatus::kOk) s->status = job->status;
  if (s->status == BzStatus::kOk) {
    s->combined_crc = kovrel::combine_block_crc(s->combined_crc, job->crc);
    s->out.put_bits(job->stream.data() + kBzHeaderBytes, job->end_bit - 8 * kBzHeaderBytes);
  }
  std::vector<std::uint8_t>().swap(job->stream);
}

// Splices the blocks at the front that are finished; with `wait`, all of them.
void splice_ready(BzStream* s, bool wait) {
  BzWorkers* w = s->workers;
  while (!s->pending.empty()) {
    BlockJob* job = s->pending.front().get();
    if (wait && !w->threads.empty()) {
      std::unique_lock lock(w->mutex);
      w->changed.wait(lock, [job] { return job->done; });
    } else if (!job_done(w, *job)) {
      return;
    }
    splice(s, job);
    s->pending.pop_front();
  }
}

void cut_block(BzStream* s) {
  auto job = std::make_shared<BlockJob>();
  job->runs.swap(s->runs);
  job->level = s->level;
  s->runs.reserve(s->block_limit + 5);
  BzWorkers* w = s->workers;
  if (w->threads.empty()) {
    job->status = compress_block(job.get());
    job->done = true;
  } else {
    std::unique_lock lock(w->mutex);
    w->changed.wait(lock, [w] { return w->queue.size() < w->threads.size(); });
    w->queue.push_back(job);
    lock.unlock();
    w->work_ready.notify_one();
  }
  s->pending.push_back(std::move(job));
  splice_ready(s, false);
}

}  // namespace

std::unique_ptr<BzWorkers, void (*)(BzWorkers*)> start_bz_workers(unsigned threads) {
  std::unique_ptr<BzWorkers, void (*)(BzWorkers*)> w(nullptr, stop_workers);
  try {
    w.reset(new BzWorkers);  // its queue allocates as it is made
  } catch (const std::bad_alloc&) {
    return w;
  }
  // With fewer threads than asked (or none), fewer compressors work at once
  // (or the caller compresses each block as it is cut).
  for (unsigned i = 0; i < threads && w->threads.start([p = w.get()] { worker_loop(p); }); ++i) {
  }
  return w;
}

std::unique_ptr<BzStream, void (*)(BzStream*)> open_bz_stream(BzWorkers* workers,
                                                            int block_size_100k) {
  std::unique_ptr<BzStream, void (*)(BzStream*)> s(nullptr, free_stream);
  try {
    s.reset(new BzStream);
    s->workers = workers;
    s->level = block_size_100k;
    s->block_limit = 100000 * static_cast<std::size_t>(block_size_100k) - 19;
    s->runs.reserve(s->block_limit + 5);
    s->bytes.resize(kBzHeaderBytes);
    kovrel::write_bz_header(block_size_100k, s->bytes.data());
  } catch (const std::bad_alloc&) {
    s.reset();
  }
  return s;
}

BzStatus bz_stream_write(BzStream* s, const std::uint8_t* data, std::size_t len) {
  if (s->status != BzStatus::kOk) return s->status;
  try {
    std::size_t i = 0;
    while (i < len) {
      if (s->runs.size() >= s->block_limit) cut_block(s);
      const std::uint8_t c = data[i];
      if (c == s->run_byte && s->run_len < kMaxRun) {
        // Take the rest of the run at once; none of it reaches the block yet.
        std::size_t j = i + 1;
        const std::size_t stop = i + std::min<std::size_t>(len - i, kMaxRun - s->run_len);
        while (j < stop && data[j] == c) ++j;
        s->run_len += static_cast<int>(j - i);
        i = j;
        continue;
      }
      if (s->run_byte != kNoRun) put_run(s);
      s->run_byte = c;
      s->run_len = 1;
      ++i;
    }
  } catch (const std::bad_alloc&) {
    s->status = BzStatus::kNoMemory;
  }
  return s->status;
}

BzStatus bz_stream_finish(BzStream* s, std::vector<std::uint8_t>* out) {
  try {
    if (s->status == BzStatus::kOk) {
      if (s->runs.size() >= s->block_limit) cut_block(s);
      if (s->run_byte != kNoRun) put_run(s);
      s->run_byte = kNoRun;
      if (!s->runs.empty()) cut_block(s);
    }
    splice_ready(s, true);
    if (s->status == BzStatus::kOk) {
      s->out.put_marker(kBzEndMagic);
      s->out.put(s->combined_crc, 32);
      s->out.pad_to_byte();
      *out = std::move(s->bytes);
    }
  } catch (const std::bad_alloc&) {
    // Blocks still queued or compressing belong to the workers as well.
    s->status = BzStatus::kNoMemory;
  }
  return s->status;
}

void bz_stream_drain(BzStream* s, std::vector<std::uint8_t>* out) {
  // The bit writer keeps appending to s->bytes, the same vector, emptied.
  out->swap(s->bytes);
  s->bytes.clear();
}

std::size_t bz_stream_output_size(const BzStream* s) { return s->bytes.size(); }

}  // namespace kovrel
