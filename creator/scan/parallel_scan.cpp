// SPDX-License-Identifier: MIT
// The parallel delta scan: speculative scans of segments, joined in order.
//
// Algorithm
// ---------
// The scan's future depends only on the key of its state between two triples
// (scan_step.h). The new file is cut into segments [b_k, b_k+1) of
// layout.segment bytes. A speculative scan of segment k >= 1 starts from a
// guessed state at b_k - warmup, runs past b_k and stops after its first
// triple whose key lies at or beyond b_k+1; it records each triple together
// with the key of the state right after it. Speculative scans run on a pool
// of threads, claimed in order, at most layout.window segments ahead of the
// joined output, which bounds the memory of recorded triples.
//
// The joiner, on the calling thread, holds the true state T, starting with the
// scan's own start. While segment j (the next one it has not passed) is
// recorded, it looks T's key up among segment j's keys (they rise strictly,
// so by binary search on the position). If found, the triples recorded after
// it are the true ones: they go to the sink, and T becomes segment j's final
// state (its memos are facts about the inputs too, so it is as good as the
// true scan's). If not, the joiner runs the true scan itself, triple by
// triple, looking each new key up again, until it meets segment j's keys or
// passes the last of them. A segment nobody has claimed when the joiner
// arrives is not speculated at all; while the segment it needs is still
// being scanned, the joiner scans a later one itself rather than wait.
//
// Every triple delivered is either the true scan's own or recorded after a
// key equal to a true key, so the output is the sequential scan's for every
// layout, thread count and timing; those only decide how much the joiner runs
// itself.
#include "parallel_scan.h"

#include "thread_start.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace kovrel {

namespace {

// Thread counts at which the joiner also scans segments while it waits.
constexpr unsigned kJoinerHelpsUpTo = 3;

struct Record {
  ScanKey key;  // of the state right after the triple
  ControlTriple triple;
  CycleExit exit;  // where the cycles before the triple ended
};

// A cycle point a speculative scan passed, and the record of the triple its
// cycles led to (records.size() if it stopped first, at its last checkpoint).
struct Checkpoint {
  CyclePoint point;
  std::uint32_t record;
};

enum class Phase { kWaiting, kRunning, kDone, kSkipped };

struct Segment {
  Phase phase = Phase::kWaiting;
  std::vector<Record> records;
  std::vector<Checkpoint> checkpoints;     // rising scan_pos
  std::unique_ptr<ScanState> final_state;  // the state after the last record
  // Set once records and checkpoints are complete (and kept while the joiner
  // clears them), so that the joiner may read them in the middle of a scan
  // without the lock.
  std::atomic<bool> published{false};
};


struct SharedScan {
  SharedScan(const ScanInputs& inputs, ParallelScanLayout l)
      : in(inputs), layout(l) {}

  ScanInputs in;
  ParallelScanLayout layout;
  std::int64_t segment_count = 1;
  std::vector<Segment> segments;
  std::mutex mu;
  std::condition_variable changed;
  unsigned threads = 1;
  std::int64_t next_claim = 1;  // guarded by mu
  std::int64_t joined = 1;      // the joiner's segment; guarded by mu
  // The segment the joiner's scan has reached inside a triple (at least
  // joined, guarded by mu), and the joiner's own copy of it.
  std::int64_t horizon = 1;
  std::int64_t joiner_horizon = 1;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> recorded{0};
  ParallelScanStats stats{};  // the joiner's own counts

  std::int64_t segment_begin(std::int64_t k) const {
    return static_cast<std::int64_t>(
        std::min<std::int64_t>(std::int64_t{k} * layout.segment, in.new_size));
  }
};

// A speculative scan's hook: keeps the cycle points in its segment, and stops
// the scan past the segment's end inside a long triple.
// Inside a long triple it stops at the segment's end rather than scan on to
// the triple's end, which the scans of the next segments reach anyway: the
// joiner resumes from its last cycle point.
// Cycles can be a byte or two long (runs of one byte), so a cycle point
// closer than this to the last one kept is kept only at a stride point: the
// checkpoints of a segment stay a small fraction of its bytes.
constexpr std::int64_t kCheckpointGap = 64;

struct CheckpointRecorder {
  Segment* seg;
  const ScanState* state;
  std::int64_t begin;  // of the segment
  std::int64_t end;
  std::int64_t long_triple;
  std::int64_t last_kept = INT64_MIN / 2;
};

CycleMove record_checkpoint(void* context, const CyclePoint& here, CycleExit*, CyclePoint*) {
  auto* r = static_cast<CheckpointRecorder*>(context);
  if (here.key.scan_pos < r->begin) return CycleMove::kGoOn;
  const bool stop =
      here.key.scan_pos >= r->end && here.key.scan_pos - r->state->prev_scan >= r->long_triple;
  if (!stop && here.key.scan_pos % kCycleStride != 0 &&
      here.key.scan_pos - r->last_kept < kCheckpointGap) {
    return CycleMove::kGoOn;
  }
  r->last_kept = here.key.scan_pos;
  r->seg->checkpoints.push_back({here, static_cast<std::uint32_t>(r->seg->records.size())});
  return stop ? CycleMove::kStop : CycleMove::kGoOn;
}

// Where the cycle point `here` of the joiner leads, by segment k's or k - 1's
// cycle points (kGoOn when neither has passed it).
CycleMove look_up_checkpoint(SharedScan* s, std::int64_t k, const CyclePoint& here,
                             CycleExit* exit, CyclePoint* resume) {
  for (std::int64_t m = k; m >= std::max<std::int64_t>(k - 1, 1); --m) {
    if (m >= s->segment_count) continue;
    const Segment& seg = s->segments[static_cast<std::size_t>(m)];
    if (!seg.published.load(std::memory_order_acquire)) continue;
    const auto it = std::lower_bound(
        seg.checkpoints.begin(), seg.checkpoints.end(), here.key.scan_pos,
        [](const Checkpoint& c, std::int64_t pos) { return c.point.key.scan_pos < pos; });
    if (it == seg.checkpoints.end() || !(it->point.key == here.key)) continue;
    if (it->record < seg.records.size()) {
      *exit = seg.records[it->record].exit;
      ++s->stats.cycle_joins;
      return CycleMove::kExit;
    }
    const CyclePoint& last = seg.checkpoints.back().point;
    if (last.key.scan_pos > here.key.scan_pos) {
      *resume = last;
      ++s->stats.cycle_joins;
      return CycleMove::kResume;
    }
  }
  return CycleMove::kGoOn;
}

// Claims the next segment within the window, or returns -1 when none is left
// (or the scan stops). With `wait`, blocks until the window admits one.
std::int64_t claim_segment(SharedScan* s, bool wait) {
  std::unique_lock lock(s->mu);
  while (true) {
    if (s->stop.load(std::memory_order_relaxed) ||
        s->next_claim >= s->segment_count) {
      return -1;
    }
    // Segments the joiner has already passed inside a triple are of no use.
    s->next_claim = std::max(s->next_claim, s->horizon + 1);
    if (s->next_claim >= s->segment_count) return -1;
    if (s->next_claim - std::max(s->joined, s->horizon) <
        static_cast<std::int64_t>(s->layout.window)) {
      const std::int64_t k = s->next_claim++;
      // The joiner may have passed it already.
      if (s->segments[static_cast<std::size_t>(k)].phase != Phase::kWaiting)
        continue;
      s->segments[static_cast<std::size_t>(k)].phase = Phase::kRunning;
      return k;
    }
    if (!wait) return -1;
    s->changed.wait(lock);
  }
}

// The speculative scan of segment k, published when complete. A segment whose
// records find no memory is given up: the joiner scans it itself.
void scan_segment(SharedScan* s, std::int64_t k) {
  Segment& seg = s->segments[static_cast<std::size_t>(k)];
  const std::int64_t begin = s->segment_begin(k);
  const std::int64_t end = s->segment_begin(k + 1);
  Phase outcome = Phase::kDone;
  try {
    auto state = std::make_unique<ScanState>();
    guess_scan_state(s->in, std::max<std::int64_t>(0, begin - s->layout.warmup), state.get());
    CheckpointRecorder recorder{&seg, state.get(), begin, end, s->layout.long_triple};
    const CycleHook hook{record_checkpoint, &recorder};
    ControlTriple t;
    while (!s->stop.load(std::memory_order_relaxed) &&
           scan_next_triple(s->in, state.get(), &t, &hook)) {
      seg.records.push_back({scan_key(*state, s->in.new_size), t,
                             CycleExit{state->scan_pos, state->match_len, state->match_pos}});
      if (state->done || state->next_pos() >= end) break;
    }
    seg.final_state = std::move(state);
    s->recorded.fetch_add(static_cast<std::int64_t>(seg.records.size()),
                          std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    outcome = Phase::kSkipped;
    std::vector<Record>().swap(seg.records);
    std::vector<Checkpoint>().swap(seg.checkpoints);
    seg.final_state.reset();
  }
  std::lock_guard lock(s->mu);
  seg.phase = outcome;
  if (outcome == Phase::kDone) seg.published.store(true, std::memory_order_release);
  s->changed.notify_all();
}

void worker_loop(SharedScan* s) {
  for (std::int64_t k; (k = claim_segment(s, true)) >= 0;) scan_segment(s, k);
}

// The joiner's scan has reached segment k inside a triple: the window moves
// on with it, so that the workers keep speculating ahead of it, and the
// records of the finished segments it has passed are dropped (all but k - 1,
// whose last cycle point may lie in k).
void advance_horizon(SharedScan* s, std::int64_t k) {
  s->joiner_horizon = k;
  std::lock_guard lock(s->mu);
  for (std::int64_t m = std::max(s->horizon, s->joined); m < k - 1; ++m) {
    Segment& seg = s->segments[static_cast<std::size_t>(m)];
    if (seg.phase == Phase::kWaiting) seg.phase = Phase::kSkipped;
    if (seg.phase == Phase::kRunning) continue;
    std::vector<Record>().swap(seg.records);
    std::vector<Checkpoint>().swap(seg.checkpoints);
    seg.final_state.reset();
  }
  s->horizon = std::max(s->horizon, k);
  s->changed.notify_all();
}

// The joiner's hook: in a triple it scans itself, a published segment that
// passed the same cycle key tells where the cycles end or a later point they
// pass. Segment k holds the points in its range, and segment k - 1 the one
// it stopped at. While segment k is still being scanned, a joiner with few
// threads scans a later segment (or waits) rather than repeat that work.
CycleMove find_checkpoint(void* context, const CyclePoint& here, CycleExit* exit,
                          CyclePoint* resume) {
  auto* s = static_cast<SharedScan*>(context);
  const std::int64_t k = here.key.scan_pos / s->layout.segment;
  if (k > s->joiner_horizon && k < s->segment_count) advance_horizon(s, k);
  while (true) {
    const CycleMove move = look_up_checkpoint(s, k, here, exit, resume);
    if (move != CycleMove::kGoOn || s->threads > kJoinerHelpsUpTo || k < 1 ||
        k >= s->segment_count) {
      return move;
    }
    Segment& seg = s->segments[static_cast<std::size_t>(k)];
    std::unique_lock lock(s->mu);
    if (seg.phase != Phase::kRunning) return CycleMove::kGoOn;
    lock.unlock();
    const std::int64_t later = claim_segment(s, false);
    if (later >= 0) {
      scan_segment(s, later);
    } else {
      lock.lock();
      s->changed.wait(lock, [&] { return seg.phase != Phase::kRunning; });
    }
  }
}

// Index of the record of `seg` whose key is `key`, or -1.
std::ptrdiff_t find_key(const Segment& seg, const ScanKey& key) {
  const auto it = std::lower_bound(
      seg.records.begin(), seg.records.end(), key.next_pos,
      [](const Record& r, std::int64_t pos) { return r.key.next_pos < pos; });
  if (it == seg.records.end() || !(it->key == key)) return -1;
  return it - seg.records.begin();
}

// Ends the scan for every thread and waits for them, whatever way the joiner
// leaves.
struct ThreadPool {
  SharedScan* shared;
  kovrel::ThreadGroup threads;
  ~ThreadPool() {
    {
      std::lock_guard lock(shared->mu);
      shared->stop.store(true, std::memory_order_relaxed);
      shared->changed.notify_all();
    }
    threads.join();
  }
};

// Settles segment j's phase for the joiner, which has reached its start: a
// waiting segment that the window admits is left to the worker that claims
// it soon, any other waiting one skipped; a running one is helped with (a
// later segment scanned) or waited for. True when segment j may be judged
// now, false when the joiner should look again.
bool settle_segment(SharedScan* s, Segment& seg, std::int64_t j, unsigned threads,
                    bool have_workers) {
  std::unique_lock lock(s->mu);
  if (seg.phase == Phase::kWaiting && s->layout.patient && have_workers && j > s->horizon) {
    // The window admits segment j, so a worker claims it soon (none
    // claims a segment the joiner has reached inside a triple).
    s->changed.wait(lock, [&] {
      return seg.phase != Phase::kWaiting || s->stop.load(std::memory_order_relaxed);
    });
  }
  if (seg.phase == Phase::kWaiting) seg.phase = Phase::kSkipped;
  if (seg.phase != Phase::kRunning) return true;
  lock.unlock();
  // With few threads, scan a later segment rather than wait (wait when
  // there is none); with many, the joiner is best kept free to join the
  // moment the segment is done.
  const std::int64_t k = threads <= kJoinerHelpsUpTo ? claim_segment(s, false) : -1;
  if (k >= 0) {
    scan_segment(s, k);
  } else {
    lock.lock();
    s->changed.wait(lock, [&] { return seg.phase != Phase::kRunning; });
  }
  return false;
}

// Joins a finished segment whose records hold the true scan's key: its later
// triples are delivered and its final state becomes the true scan's. Returns
// whether the true scan is past the segment (joined, or beyond its records);
// sets *refused when the sink refused a batch.
bool join_done_segment(SharedScan* s, Segment& seg, std::int64_t pos,
                       std::unique_ptr<ScanState>* truth, TripleBatch* delivery, bool* refused) {
  const std::ptrdiff_t at = find_key(seg, scan_key(**truth, s->in.new_size));
  if (at < 0) return seg.records.empty() || pos >= seg.records.back().key.next_pos;
  for (std::size_t i = static_cast<std::size_t>(at) + 1; i < seg.records.size(); ++i) {
    if (!delivery->add(seg.records[i].triple)) {
      *refused = true;
      return false;
    }
  }
  *truth = std::move(seg.final_state);
  ++s->stats.joined_segments;
  return true;
}

// Frees what segment j kept and tells the workers that the joiner is past it.
void pass_segment(SharedScan* s, Segment& seg, std::int64_t* j) {
  std::vector<Record>().swap(seg.records);
  std::vector<Checkpoint>().swap(seg.checkpoints);
  seg.final_state.reset();
  std::lock_guard relock(s->mu);
  s->joined = ++*j;
  s->changed.notify_all();
}

ScanStatus join_segments(SharedScan* s, unsigned threads, TripleSink sink) {
  ThreadPool pool{s, {}};
  // Fewer threads when some cannot start: the joiner scans what nobody claims.
  for (unsigned i = 1; i < threads && pool.threads.start([s] { worker_loop(s); }); ++i) {
  }

  auto delivery = std::make_unique<TripleBatch>();
  delivery->sink = sink;
  auto truth = std::make_unique<ScanState>();
  start_scan(s->in, truth.get());
  std::int64_t j = 1;  // the next segment the true scan may join
  const CycleHook hook{find_checkpoint, s};
  ControlTriple t;

  while (!truth->done) {
    const std::int64_t pos = truth->next_pos();
    if (j < s->segment_count && pos >= s->segment_begin(j)) {
      Segment& seg = s->segments[static_cast<std::size_t>(j)];
      if (!settle_segment(s, seg, j, threads, !pool.threads.empty())) continue;
      bool passed = pos >= s->segment_begin(j + 1);
      if (seg.phase == Phase::kDone) {
        bool refused = false;
        passed = join_done_segment(s, seg, pos, &truth, delivery.get(), &refused);
        if (refused) return ScanStatus::kStopped;
      }
      if (passed) {
        pass_segment(s, seg, &j);
        continue;
      }
    }
    if (!scan_next_triple(s->in, truth.get(), &t, &hook)) break;
    ++s->stats.own_triples;
    if (!delivery->add(t)) return ScanStatus::kStopped;
  }
  return delivery->flush() ? ScanStatus::kDone : ScanStatus::kStopped;
}

}  // namespace

namespace {
constexpr std::int64_t kMaxWarmup = 32 << 10;
}  // namespace

ParallelScanLayout default_scan_layout(std::int64_t new_size, unsigned threads) {
  const std::int64_t per_thread =
      std::int64_t{new_size} / (8 * std::int64_t{std::max(threads, 1u)});
  const auto segment = static_cast<std::int64_t>(
      std::clamp<std::int64_t>(per_thread, 256 << 10, 2 << 20));
  // A guessed scan meets the true one within a few triples on every pair
  // measured, whatever the segment length, so the warm-up (scanned twice)
  // is kept short: a longer one only costs time.
  return {segment, std::min(segment / 4, kMaxWarmup), 2 * threads + 2};
}

ScanStatus parallel_delta_scan(const ScanInputs& in, unsigned threads,
                               TripleSink sink, ParallelScanLayout layout,
                               ParallelScanStats* stats) {
  try {
    SharedScan shared(in, layout);
    shared.threads = threads;
    shared.segment_count = static_cast<std::int64_t>(
        (std::int64_t{in.new_size} + layout.segment - 1) / layout.segment);
    if (shared.segment_count < 1) shared.segment_count = 1;
    std::vector<Segment>(static_cast<std::size_t>(shared.segment_count)).swap(shared.segments);
    const ScanStatus status = join_segments(&shared, threads, sink);
    if (stats != nullptr) {
      *stats = shared.stats;
      stats->recorded_triples = shared.recorded.load();
    }
    return status;
  } catch (const std::bad_alloc&) {
    return ScanStatus::kNoMemory;
  }
}

ScanStatus parallel_delta_scan(const ScanInputs& in, unsigned threads,
                               TripleSink sink) {
  return parallel_delta_scan(in, threads, sink,
                             default_scan_layout(in.new_size, threads));
}

}  // namespace kovrel
