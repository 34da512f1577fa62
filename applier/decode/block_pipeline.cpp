// SPDX-License-Identifier: MIT
// The block pipeline: a stream split at its block markers, the blocks read
// on worker threads into their symbols, and their bytes queued in order by
// the stream's thread, with the sequential decoding as the fallback.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "block_split.h"
#include "stream_set.h"

namespace kovrel {

namespace {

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
constexpr unsigned kJobsPerStream = 16;                      // blocks handed out, read or not

}  // namespace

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
    MappedBytes symbols = new_bytes(bzip2_block_symbol_bytes(job->level));
    MappedBytes table = new_bytes(entries * sizeof(std::uint32_t));
    const bool started =
        symbols.data && table.data &&
        start_bzip2_block(&job->block, {job->bits.data.get(), job->bits.size}, job->bit_from,
                          job->bit_to, job->level,
                          {reinterpret_cast<std::uint32_t*>(table.data.get()), entries},
                          {symbols.data.get(), symbols.size});
    // The table and the compressed bits are needed no more. The block's
    // CRC is taken as its bytes are queued, when it is the first.
    const std::size_t freed = table_bytes(job->level) + job->bits.size;
    table = MappedBytes{};
    job->bits = MappedBytes{};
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
    symbols = MappedBytes{};
    lock.lock();
  }
}

namespace {

// Expands the first block of a stream into the reader's queue while the
// queue has room, on the stream thread, with the lock held (released around
// the expansion). kMore: the block has more (or the queue is full);
// kDone: it is queued whole, its CRC checked; kRefused: it fails, or a chunk
// could not be had. Returns kMore at once when the set is stopping.
BlockOutput expand_front(StreamSet* set, AheadPipe* pipe, BlockJob* job,
                         std::unique_lock<std::mutex>& lock) {
  while (pipe->output_queued < kOutputAhead && !set->stop) {
    lock.unlock();
    MappedBytes chunk = take_chunk(set);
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
  std::deque<std::shared_ptr<BlockJob>> jobs;            // handed out, in stream order
  std::uint64_t next_from = 8 * kovrel::kBzHeaderBytes;  // where the next block must start
  std::uint32_t combined = 0;
  char level = 0;
  bool input_over = false;
  bool scan_over = false;  // the first end marker has been found
  bool fall_back = false;  // the stream goes to one decoder from its start
  bool dispatched_last = false;
  bool finished = false;  // queued whole, every CRC checked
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
    job.symbols = MappedBytes{};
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
      const std::uint64_t need_bits =
          to.end_of_stream ? to.bit + kovrel::kBzMagicBits + 32 : to.bit;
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
    MappedBytes chunk = std::move(pipe->input.front());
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
        job->symbols = MappedBytes{};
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
    for (const MappedBytes& chunk : pipe->input) set->held -= chunk.size;
    pipe->input.clear();
    pipe->input_queued = 0;
    ++pipe->input_epoch;
    pipe->input_pos = static_cast<std::uint64_t>(std::max<std::int64_t>(pipe->start, 0));
    if (pipe->input_pos > set->patch->size) pipe->input_pos = set->patch->size;
    pipe->input_end = pipe->input_pos >= set->patch->size;
  }
};

}  // namespace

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

}  // namespace kovrel
