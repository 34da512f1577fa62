/*
 * divsufsort.c for libdivsufsort
 * Copyright (c) 2003-2008 Yuta Mori All Rights Reserved.
 *
 * Permission is hereby granted, free of charge, to any person
 * obtaining a copy of this software and associated documentation
 * files (the "Software"), to deal in the Software without
 * restriction, including without limitation the rights to use,
 * copy, modify, merge, publish, distribute, sublicense, and/or sell
 * copies of the Software, and to permit persons to whom the
 * Software is furnished to do so, subject to the following
 * conditions:
 *
 * The above copyright notice and this permission notice shall be
 * included in all copies or substantial portions of the Software.
 *
 * THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND,
 * EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES
 * OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND
 * NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT
 * HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY,
 * WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING
 * FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR
 * OTHER DEALINGS IN THE SOFTWARE.
 */

/*
 * kovrel: the suffix sort alone (no BWT), compiled as C++ inside the
 * engine's namespace. The OpenMP region of sort_typeBstar is replaced by
 * the engine's threads, and every long loop can be given up when asked
 * (see README.kovrel).
 */

#include "divsufsort_private.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string.h>
#include <thread>
#include <utility>
#include <vector>


namespace kovrel {
namespace divsufsort_internal {

/* Elements between two looks at the stop request in the long loops: about
   a millisecond of work. */
#define KOVREL_CHECK_EVERY (1 << 20)

/* Where each stage's progress lies in the whole sort's, in 1/64 of the
   input's length: the share of the time each takes on one thread on an
   executable of 100 MB (the type B* sort is most of it). */
enum { STAGE_COUNT, STAGE_SSSORT, STAGE_TRSORT, STAGE_INDUCE_B, STAGE_INDUCE_A, STAGE_END };
static const int stage_start[STAGE_END + 1] = {0, 6, 35, 55, 58, 64};

/* Progress `part` of `whole` through `stage`, in units of n. */
static
int64_t
stage_done(int stage, int64_t part, int64_t whole, int64_t n) {
  int64_t from = n * stage_start[stage] / 64;
  int64_t span = n * stage_start[stage + 1] / 64 - from;
  return (whole <= 0) ? from : from + span * part / whole;
}

static
int64_t
done_at(const sort_control *ctl, int stage, int64_t part, int64_t whole) {
  return (ctl == NULL) ? 0 : stage_done(stage, part, whole, whole);
}

int
sort_stopped(sort_control *ctl, int caller, int64_t done) {
  if(ctl == NULL) { return 0; }
  if(ctl->stop.load(std::memory_order_relaxed)) { return 1; }
  if(caller && (ctl->poll != NULL) && (ctl->poll(ctl->context, done) != 0)) {
    ctl->stop.store(true, std::memory_order_relaxed);
    return 1;
  }
  return 0;
}

/*- Private Functions -*/

namespace {

/* kovrel: the threads of one piece of work, started through the caller's
   thread_starter and joined at the latest when the group ends. start()
   returns false, and never throws, when no thread can be had; the caller
   then goes on with the threads it has. */
class thread_group {
 public:
  explicit thread_group(sort_control *ctl) : starter_(ctl != NULL ? &ctl->threads : NULL) {}
  thread_group(const thread_group &) = delete;
  thread_group &operator=(const thread_group &) = delete;
  ~thread_group() { join(); }

  template <typename Body>
  bool start(Body body) {
    if(starter_ == NULL || starter_->start == NULL || starter_->join == NULL) { return false; }
    try {
      handles_.reserve(handles_.size() + 1);
      bodies_.emplace_back(std::move(body));
    } catch(...) {
      return false;
    }
    void *handle = NULL;
    if(starter_->start(starter_->context, run_body, &bodies_.back(), &handle) != 0) {
      bodies_.pop_back();
      return false;
    }
    handles_.push_back(handle);
    return true;
  }

  void join() {
    for(void *handle : handles_) { starter_->join(starter_->context, handle); }
    handles_.clear();
    bodies_.clear();
  }

  bool empty() const { return handles_.empty(); }

 private:
  static void run_body(void *body) { (*static_cast<std::function<void()> *>(body))(); }

  const thread_starter *starter_;
  std::deque<std::function<void()>> bodies_;  /* stay in place while their threads run */
  std::vector<void *> handles_;
};

/* One bucket of type B* suffixes with the same first two characters,
   SA[first..last). */
struct bstar_bucket { saidx_t first, last; };

/* Runs body(index, caller) for index 0 .. threads - 1: the last here (with
   caller = 1, so that its stop checks may poll), the others each on a
   thread of its own, or here too when no thread can be had. Once its own
   are done, this thread reports progress() and passes on a request to stop
   until the others are. Returns -1 when stopped. */
template <typename Body, typename Progress>
int
run_slices_polled(unsigned threads, sort_control *ctl, Body body, Progress progress) {
  std::mutex lock;
  std::condition_variable finished;
  unsigned running = 0, here = threads - 1;
  thread_group group(ctl);
  for(unsigned t = 0; t < here; ++t) {
    {
      std::lock_guard<std::mutex> hold(lock);
      ++running;
    }
    if(!group.start([&, t] {
         body(t, 0);
         std::lock_guard<std::mutex> hold(lock);
         --running;
         finished.notify_all();
       })) {
      std::lock_guard<std::mutex> hold(lock);
      --running;
      here = t;
      break;
    }
  }
  for(unsigned u = here; u < threads; ++u) { body(u, 1); }
  {
    std::unique_lock<std::mutex> hold(lock);
    while(running != 0) {
      finished.wait_for(hold, std::chrono::milliseconds(20));
      if(running == 0) { break; }
      hold.unlock();
      sort_stopped(ctl, 1, progress());
      hold.lock();
    }
  }
  group.join();
  return sort_stopped(ctl, 0, 0) ? -1 : 0;
}

/* Below this many type B* suffixes one thread sorts them all: starting
   others costs more than they save. */
#define KOVREL_PARALLEL_BSTAR (1 << 16)

/* Sorts every bucket of more than one type B* suffix, on up to `threads`
   threads. The buckets are independent and each is sorted the same way
   whichever thread takes it, so the order does not depend on the threads;
   the largest go first so that no thread is left with a big one at the
   end. Returns 0, or -1 when stopped or out of memory. */
int
sort_all_buckets(const sauchar_t *T, saidx_t *SA, const saidx_t *bucket_B,
                 saidx_t n, saidx_t m, unsigned threads, sort_control *ctl) {
  saidx_t *PAb = SA + n - m;
  saidx_t *buf = SA + m, bufsize = n - (2 * m);
  if((threads <= 1) || (m < KOVREL_PARALLEL_BSTAR)) {
    saidx_t i, j;
    saint_t c0, c1;
    for(c0 = ALPHABET_SIZE - 2, j = m; 0 < j; --c0) {
      for(c1 = ALPHABET_SIZE - 1; c0 < c1; j = i, --c1) {
        i = BUCKET_BSTAR(c0, c1);
        if(1 < (j - i)) {
          int64_t done = (ctl == NULL) ? 0 : stage_done(STAGE_SSSORT, m - j, m, n);
          if(sort_stopped(ctl, 1, done)) { return -1; }
          sssort(T, PAb, SA + i, SA + j,
                 buf, bufsize, 2, n, *(SA + i) == (m - 1), ctl, 1, done);
        }
      }
    }
    return sort_stopped(ctl, 0, 0) ? -1 : 0;
  }

  std::vector<bstar_bucket> buckets;
  try {
    buckets.reserve(ALPHABET_SIZE * (ALPHABET_SIZE - 1) / 2);
  } catch(...) {
    return -1;
  }
  {
    saidx_t i, j;
    saint_t c0, c1;
    for(c0 = ALPHABET_SIZE - 2, j = m; 0 < j; --c0) {
      for(c1 = ALPHABET_SIZE - 1; c0 < c1; j = i, --c1) {
        i = BUCKET_BSTAR(c0, c1);
        if(1 < (j - i)) { buckets.push_back(bstar_bucket{i, j}); }
      }
    }
  }
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const bstar_bucket &x, const bstar_bucket &y) {
                     return (x.last - x.first) > (y.last - y.first);
                   });

  /* Each thread takes an equal slice of the free middle of SA. */
  saidx_t slice = bufsize / static_cast<saidx_t>(threads);
  std::atomic<size_t> next{0};
  std::atomic<int64_t> sorted{0};
  return run_slices_polled(threads, ctl, [&](unsigned index, int caller) {
      saidx_t *mine = buf + static_cast<saidx_t>(index) * slice;
      for(;;) {
        size_t b = next.fetch_add(1, std::memory_order_relaxed);
        if(b >= buckets.size()) { break; }
        int64_t done = stage_done(STAGE_SSSORT, sorted.load(std::memory_order_relaxed), m, n);
        if(sort_stopped(ctl, caller, done)) { break; }
        saidx_t k = buckets[b].first, l = buckets[b].last;
        sssort(T, PAb, SA + k, SA + l, mine, slice, 2, n, *(SA + k) == (m - 1), ctl, caller, done);
        sorted.fetch_add(l - k, std::memory_order_relaxed);
      }
    }, [&] { return stage_done(STAGE_SSSORT, sorted.load(std::memory_order_relaxed), m, n); });
}


/* kovrel: the passes over the text on several threads. The type of a
   position (A = 0, B = 1) depends on the byte after it and, where the two
   are equal, on that one's type; so each thread takes a piece of the text
   and first finds the type at the piece's end by looking on to the first
   byte that differs. */

/* Below this size the passes over the text run on one thread. */
#define KOVREL_PARALLEL_TEXT (1 << 20)

struct text_chunk {
  saidx_t lo, hi;
  int type_hi;          /* the type of position hi (hi < n) */
  saidx_t bstar_before; /* type B* positions before lo */
  saidx_t bstar;        /* type B* positions in [lo, hi) */
};

/* The type of position i < n. */
int
type_at(const sauchar_t *T, saidx_t n, saidx_t i) {
  saidx_t j = i;
  while((j < n - 1) && (T[j] == T[j + 1])) { ++j; }
  return ((j == n - 1) || (T[j] > T[j + 1])) ? 0 : 1;
}

/* Calls f(i, c, type, c_next, type_next) for i = hi - 1 down to lo, with c
   = T[i]; position n - 1 is of type A (its c_next is 256). Returns the type
   of position lo. */
template <typename F>
INLINE
int
classify(const sauchar_t *T, saidx_t n, const text_chunk &chunk, F f) {
  saidx_t i = chunk.hi - 1;
  saint_t c_next = 256;
  int type_next = 0;
  if(chunk.hi == n) {
    f(i, T[i], 0, 256, 0);
    c_next = T[i], type_next = 0, --i;
  } else {
    c_next = T[chunk.hi], type_next = chunk.type_hi;
  }
  for(; chunk.lo <= i; --i) {
    saint_t c = T[i];
    int type = (c > c_next) ? 0 : ((c < c_next) ? 1 : type_next);
    f(i, c, type, c_next, type_next);
    c_next = c, type_next = type;
  }
  return type_next;
}

/* The count of sort_typeBstar on `threads` threads, in pieces of
   KOVREL_CHECK_EVERY bytes: the same buckets and the same type B* positions
   in SA[n - m..n), ascending. Returns m, or -1 when stopped or out of
   memory. */
saidx_t
count_types(const sauchar_t *T, saidx_t *SA, saidx_t *bucket_A, saidx_t *bucket_B,
            saidx_t n, unsigned threads, sort_control *ctl,
            std::vector<text_chunk> &chunks) {
  std::vector<saidx_t> counts;
  size_t pieces = static_cast<size_t>((n - 1) / KOVREL_CHECK_EVERY) + 1;
  try {
    chunks.resize(pieces);
    counts.assign(static_cast<size_t>(threads) * (BUCKET_A_SIZE + BUCKET_B_SIZE), 0);
  } catch(...) {
    return -1;
  }
  for(size_t c = 0; c < pieces; ++c) {
    chunks[c].lo = static_cast<saidx_t>(c * KOVREL_CHECK_EVERY);
    chunks[c].hi = (c + 1 < pieces) ? static_cast<saidx_t>((c + 1) * KOVREL_CHECK_EVERY) : n;
  }
  std::atomic<size_t> next{0};
  std::atomic<int64_t> done{0};
  auto progress = [&] { return stage_done(STAGE_COUNT, done.load(std::memory_order_relaxed), 2 * pieces, n); };
  if(run_slices_polled(threads, ctl, [&](unsigned index, int caller) {
       saidx_t *A = counts.data() + static_cast<size_t>(index) * (BUCKET_A_SIZE + BUCKET_B_SIZE);
       saidx_t *B = A + BUCKET_A_SIZE;
       for(size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
         if(sort_stopped(ctl, caller, progress())) { break; }
         text_chunk &chunk = chunks[c];
         saidx_t bstar = 0;
         chunk.type_hi = (chunk.hi < n) ? type_at(T, n, chunk.hi) : 0;
         classify(T, n, chunk, [&](saidx_t, saint_t ch, int type, saint_t c_next, int type_next) {
           if(type == 0) { ++A[ch]; }
           else if(type_next == 0) { ++B[(ch << 8) | c_next]; ++bstar; }
           else { ++B[(c_next << 8) | ch]; }
         });
         chunk.bstar = bstar;
         done.fetch_add(1, std::memory_order_relaxed);
       }
     }, progress) != 0) {
    return -1;
  }
  saidx_t m = 0;
  for(size_t c = 0; c < pieces; ++c) { chunks[c].bstar_before = m, m += chunks[c].bstar; }
  for(unsigned t = 0; t < threads; ++t) {
    const saidx_t *A = counts.data() + static_cast<size_t>(t) * (BUCKET_A_SIZE + BUCKET_B_SIZE);
    for(saint_t k = 0; k < BUCKET_A_SIZE; ++k) { bucket_A[k] += A[k]; }
    for(saint_t k = 0; k < BUCKET_B_SIZE; ++k) { bucket_B[k] += A[BUCKET_A_SIZE + k]; }
  }
  saidx_t *PAb = SA + n - m;
  next = 0;
  if(run_slices_polled(threads, ctl, [&](unsigned, int caller) {
       for(size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
         if(sort_stopped(ctl, caller, progress())) { break; }
         const text_chunk &chunk = chunks[c];
         saidx_t *out = PAb + chunk.bstar_before + chunk.bstar;
         classify(T, n, chunk, [&](saidx_t i, saint_t, int type, saint_t, int type_next) {
           if((type == 1) && (type_next == 0)) { *--out = i; }
         });
         done.fetch_add(1, std::memory_order_relaxed);
       }
     }, progress) != 0) {
    return -1;
  }
  return m;
}

/* "Set the sorted order of type B* suffixes" of sort_typeBstar on the
   pieces of count_types: the k-th type B* position t goes to SA[ISAb[k]],
   complemented unless t - 1 is of type B (or t = 0). The targets are
   distinct, so the threads write apart. */
int
place_bstar(const sauchar_t *T, saidx_t *SA, const saidx_t *ISAb, saidx_t n, unsigned threads,
            const std::vector<text_chunk> &chunks, sort_control *ctl) {
  int64_t at = stage_done(STAGE_INDUCE_B, 0, 1, n);
  std::atomic<size_t> next{0};
  return run_slices_polled(threads, ctl, [&](unsigned, int caller) {
      for(size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks.size();) {
        if(sort_stopped(ctl, caller, at)) { break; }
        const text_chunk &chunk = chunks[c];
        saidx_t k = chunk.bstar_before + chunk.bstar, pending = -1;
        int type_lo = classify(T, n, chunk, [&](saidx_t i, saint_t, int type, saint_t, int type_next) {
          if(0 <= pending) { SA[ISAb[k]] = (type == 1) ? pending : ~pending; pending = -1; }
          if((type == 1) && (type_next == 0)) { pending = i, --k; }
        });
        if(0 <= pending) {
          /* The type of lo - 1, from the byte before. */
          saidx_t lo = chunk.lo;
          int type_before = (lo == 0) ? 1 : ((T[lo - 1] > T[lo]) ? 0 : ((T[lo - 1] < T[lo]) ? 1 : type_lo));
          SA[ISAb[k]] = (type_before == 1) ? pending : ~pending;
        }
      }
    }, [&] { return at; });
}

/* kovrel: "Sort the type B* suffixes by their first two characters" of
   sort_typeBstar on `threads` threads, where SA's free middle holds a count
   per thread and bucket: each thread counts a piece of PAb[0..m - 1), then
   fills its share of each bucket, which lies below the shares of the
   pieces after its own, as the serial loop's descending order leaves them.
   Returns 0, 1 when it is not worth it or there is no room (the caller
   then does it alone), or -1 when stopped. */
int
bucket_bstar(const sauchar_t *T, saidx_t *SA, saidx_t *bucket_B, saidx_t n, saidx_t m,
             unsigned threads, sort_control *ctl) {
  const saidx_t *PAb = SA + n - m;
  saidx_t *counts = SA + m;
  if((threads <= 1) || (m < KOVREL_PARALLEL_BSTAR)) { return 1; }
  threads = static_cast<unsigned>(MIN(static_cast<int64_t>(threads), (n - 2 * static_cast<int64_t>(m)) / BUCKET_B_SIZE));
  if(threads <= 1) { return 1; }
  int64_t at = stage_done(STAGE_SSSORT, 0, 1, n);
  auto piece = [&](unsigned t, saidx_t *lo, saidx_t *hi) {
    *lo = static_cast<saidx_t>(static_cast<int64_t>(m - 1) * t / threads);
    *hi = static_cast<saidx_t>(static_cast<int64_t>(m - 1) * (t + 1) / threads);
  };
  if(run_slices_polled(threads, ctl, [&](unsigned t, int caller) {
       saidx_t *count = counts + static_cast<size_t>(t) * BUCKET_B_SIZE, lo, hi, i, u;
       for(i = 0; i < BUCKET_B_SIZE; ++i) { count[i] = 0; }
       piece(t, &lo, &hi);
       for(i = lo; i < hi; ++i) {
         if(((i & (KOVREL_CHECK_EVERY - 1)) == 0) && sort_stopped(ctl, caller, at)) { break; }
         u = PAb[i];
         ++count[(T[u] << 8) | T[u + 1]];
       }
     }, [&] { return at; }) != 0) { return -1; }
  /* Each piece's top in each bucket, the pieces after it above. */
  if(run_slices_polled(threads, ctl, [&](unsigned t, int) {
       saidx_t from = static_cast<saidx_t>(static_cast<int64_t>(BUCKET_B_SIZE) * t / threads);
       saidx_t to = static_cast<saidx_t>(static_cast<int64_t>(BUCKET_B_SIZE) * (t + 1) / threads);
       for(saidx_t key = from; key < to; ++key) {
         saidx_t top = bucket_B[key];
         for(unsigned u = threads; 0 < u--;) {
           saidx_t &count = counts[static_cast<size_t>(u) * BUCKET_B_SIZE + key];
           saidx_t here = count;
           count = top, top -= here;
         }
         bucket_B[key] = top;
       }
     }, [&] { return at; }) != 0) { return -1; }
  if(run_slices_polled(threads, ctl, [&](unsigned t, int caller) {
       saidx_t *top = counts + static_cast<size_t>(t) * BUCKET_B_SIZE, lo, hi, i, u;
       piece(t, &lo, &hi);
       for(i = hi - 1; lo <= i; --i) {
         if(((i & (KOVREL_CHECK_EVERY - 1)) == 0) && sort_stopped(ctl, caller, at)) { break; }
         u = PAb[i];
         SA[--top[(T[u] << 8) | T[u + 1]]] = i;
       }
     }, [&] { return at; }) != 0) { return -1; }
  saidx_t u = PAb[m - 1];
  SA[--BUCKET_BSTAR(T[u], T[u + 1])] = m - 1;
  return 0;
}

/* kovrel: "Compute ranks of type B* substrings" of sort_typeBstar on
   SA[a..b), where SA[a] >= 0 (a sorted suffix or the first of a group, so
   that no group reaches below a), and with it, for the doubling passes,
   where groups and runs begin about every `step` entries (descending, into
   *cuts); returns the entries in groups. A run of sorted suffixes that goes
   on below a is marked as two runs: trsort and the doubling passes read
   the two as they read one. Gives up (returning anything) when stopped. */
saidx_t
rank_piece(saidx_t *SA, saidx_t *ISAb, saidx_t a, saidx_t b, saidx_t step,
           std::vector<saidx_t> *cuts, sort_control *ctl, int caller, int64_t at) {
  saidx_t i, j, unsorted = 0, next_cut = b - step, next_check = b;
  for(i = b - 1; a <= i; --i) {
    if(i <= next_check) {
      next_check = i - KOVREL_CHECK_EVERY;
      if(sort_stopped(ctl, caller, at)) { break; }
    }
    if(0 <= SA[i]) {
      j = i;
      do { ISAb[SA[i]] = i; } while((a <= --i) && (0 <= SA[i]));
      SA[i + 1] = i - j;
      if((0 < step) && (i + 1 <= next_cut)) { cuts->push_back(i + 1); next_cut = i + 1 - step; }
      if(i < a) { break; }
    }
    j = i;
    do { ISAb[SA[i] = ~SA[i]] = j; } while(SA[--i] < 0);
    ISAb[SA[i]] = j;
    unsorted += j - i + 1;
    if((0 < step) && (i <= next_cut)) { cuts->push_back(i); next_cut = i - step; }
  }
  return unsorted;
}

/* The ranks of SA[0..m) on `threads` threads, each taking a piece that
   begins where SA[x] >= 0; `cuts` (when step > 0) as the doubling passes
   want them: ascending, 0 first, m last. Returns the entries in groups, or
   -1 when stopped or out of memory. */
saidx_t
rank_bstar(saidx_t *SA, saidx_t *ISAb, saidx_t m, saidx_t n, unsigned threads, saidx_t step,
           std::vector<saidx_t> &cuts, sort_control *ctl) {
  std::vector<saidx_t> starts;
  std::vector<std::vector<saidx_t> > piece_cuts;
  unsigned pieces = ((1 < threads) && (KOVREL_PARALLEL_BSTAR <= m)) ? threads : 1;
  try {
    starts.push_back(0);
    for(unsigned t = 1; t < pieces; ++t) {
      saidx_t x = MAX(starts.back() + 1, static_cast<saidx_t>(static_cast<int64_t>(m) * t / pieces));
      while((x < m) && (SA[x] < 0)) { ++x; }
      if(x < m) { starts.push_back(x); }
    }
    starts.push_back(m);
    piece_cuts.resize(starts.size() - 1);
    if(0 < step) {
      for(size_t p = 0; p + 1 < starts.size(); ++p) {
        piece_cuts[p].reserve(static_cast<size_t>((starts[p + 1] - starts[p]) / step) + 2);
      }
    }
  } catch(...) {
    return -1;
  }
  std::atomic<int64_t> unsorted{0};
  int64_t at = stage_done(STAGE_TRSORT, 0, 1, n);
  if(run_slices_polled(static_cast<unsigned>(starts.size() - 1), ctl, [&](unsigned p, int caller) {
       saidx_t here = rank_piece(SA, ISAb, starts[p], starts[p + 1], step, &piece_cuts[p],
                                 ctl, caller, at);
       unsorted.fetch_add(here, std::memory_order_relaxed);
     }, [&] { return at; }) != 0) {
    return -1;
  }
  if(0 < step) {
    try {
      for(size_t p = piece_cuts.size(); 0 < p--;) {
        cuts.insert(cuts.end(), piece_cuts[p].begin(), piece_cuts[p].end());
        if(cuts.empty() || (cuts.back() != starts[p])) { cuts.push_back(starts[p]); }
      }
      std::reverse(cuts.begin(), cuts.end());
      cuts.push_back(m);
    } catch(...) {
      return -1;
    }
  }
  return static_cast<saidx_t>(unsorted.load());
}

/* kovrel: prefix doubling of the type B* ranks on several threads, before
   trsort finishes what is left.

   After sssort most type B* suffixes of an executable are still tied in
   groups (80 % of them in the corpus's), and trsort refines every group in
   turn, each reading the ranks the ones before it have refined: that order
   cannot be split among threads. A pass here sorts every group by the rank
   of the suffix `depth` type B* substrings on, read from a copy of the ranks
   taken before the pass, so that the groups are independent: each thread
   sorts whole groups and writes only their entries of SA and ISA. A pass
   leaves SA and ISA as trsort leaves a pass of its own (groups sorted by
   their first 2 * depth substrings, each member ranked by its group's last
   index, sorted runs as negative lengths), so trsort goes on from there at
   twice the depth, and the result is the one unique inverse suffix array.

   The copy takes m entries of SA's free middle, which exists when 3 m <= n
   (executables have m close to n / 4); otherwise trsort does it all. */

/* Groups of at most this many are sorted through a buffer of (key, entry)
   pairs per thread, larger ones in place. */
#define KOVREL_PAIR_BUFFER 4096

/* Refines the group SA[a..b) by the keys R[s + depth]; returns the entries
   left in groups of more than one. */
saidx_t
refine_group(saidx_t *SA, saidx_t *ISA, const saidx_t *R, saidx_t depth,
             saidx_t a, saidx_t b, std::pair<saidx_t, saidx_t> *pairs) {
  saidx_t size = b - a, k, e, left = 0, sorted_from = -1;
  if(size <= KOVREL_PAIR_BUFFER) {
    for(k = 0; k < size; ++k) { pairs[k].first = R[SA[a + k] + depth], pairs[k].second = SA[a + k]; }
    std::sort(pairs, pairs + size);
    for(k = 0; k < size; ++k) { SA[a + k] = pairs[k].second; }
  } else {
    std::sort(SA + a, SA + b, [R, depth](saidx_t x, saidx_t y) {
      saidx_t kx = R[x + depth], ky = R[y + depth];
      return (kx < ky) || ((kx == ky) && (x < y));
    });
  }
  for(k = a; k < b; k = e) {
    saidx_t key = (size <= KOVREL_PAIR_BUFFER) ? pairs[k - a].first : R[SA[k] + depth];
    for(e = k + 1; e < b; ++e) {
      saidx_t next = (size <= KOVREL_PAIR_BUFFER) ? pairs[e - a].first : R[SA[e] + depth];
      if(next != key) { break; }
    }
    if(e - k == 1) {
      ISA[SA[k]] = k;
      if(sorted_from < 0) { sorted_from = k; }
    } else {
      if(0 <= sorted_from) { SA[sorted_from] = sorted_from - k; sorted_from = -1; }
      for(saidx_t t = k; t < e; ++t) { ISA[SA[t]] = e - 1; }
      left += e - k;
    }
  }
  if(0 <= sorted_from) { SA[sorted_from] = sorted_from - b; }
  return left;
}

/* Whether double_ranks runs for a sort of n with m type B* suffixes. */
bool
doubling_pays(saidx_t m, saidx_t n, unsigned threads) {
  return (1 < threads) && (KOVREL_PARALLEL_BSTAR <= m) && (m <= n / 3);
}

/* Entries of SA the walk of a pass looks ahead: the ranks it reads and
   writes lie at random in memory far larger than the caches, and this many
   entries on their lines are fetched while the groups before are sorted. */
#define KOVREL_DOUBLING_AHEAD 64
/* The most doubling passes (depth 2^30 is beyond any input), and, from
   KOVREL_DOUBLING_MANY threads on, the fewest entries in groups for which
   another pass pays: there the passes beat trsort even where each resolves
   little (long repeats, twin images: 1.1-1.6x as fast on 8 and 15 threads),
   while on fewer they stop where trsort's own refinement is the cheaper
   way on (four copies of a file, executables: 1.1-1.5x on 2 and 4). */
#define KOVREL_DOUBLING_PASSES 30
#define KOVREL_DOUBLING_MANY 8
#define KOVREL_DOUBLING_LEFT (1 << 16)

/* Refines every group that begins in SA[g..end) by the ranks R at `depth`;
   returns the entries left in groups, or -1 when stopped. A cursor runs
   ahead of the walk over the same entries (skipping sorted runs as it
   does, and reading only what the walk reads later), asking for the
   memory of each suffix's ranks. Every entry it meets is in a group, so s
   + depth < m (the last type B* substring is unique). */
int64_t
refine_piece(saidx_t *SA, saidx_t *ISA, const saidx_t *R, saidx_t depth, saidx_t g, saidx_t end,
             std::pair<saidx_t, saidx_t> *pairs, sort_control *ctl, int caller, int64_t at) {
  int64_t left = 0;
  saidx_t groups = 0, ahead = g;
  while(g < end) {
    if(((++groups & 255) == 0) && sort_stopped(ctl, caller, at)) { return -1; }
    for(ahead = MAX(ahead, g); ahead < MIN(end, g + KOVREL_DOUBLING_AHEAD);) {
      saidx_t u = SA[ahead];
      if(u < 0) { ahead -= u; continue; }
      __builtin_prefetch(R + u);
      __builtin_prefetch(R + u + depth);
      __builtin_prefetch(ISA + u, 1);
      ++ahead;
    }
    saidx_t t = SA[g];
    if(t < 0) { g -= t; continue; }
    saidx_t last = R[t] + 1;
    left += refine_group(SA, ISA, R, depth, g, last, pairs);
    g = last;
  }
  return left;
}

/* Doubling passes while they pay; returns the depth trsort goes on from, or
   -1 when stopped. `cuts` are places in SA[0..m) where a group or a sorted
   run begins, ascending, m last: a pass only splits groups and marks runs
   inside them, so they stay such places. `unsorted` entries are in groups. */
saidx_t
double_ranks(saidx_t *SA, saidx_t *ISA, saidx_t m, saidx_t n, unsigned threads,
             const std::vector<saidx_t> &cuts, saidx_t unsorted, sort_control *ctl) {
  saidx_t depth = 1;
  saidx_t *R = SA + 2 * m;
  std::vector<std::pair<saidx_t, saidx_t> > pairs;
  try {
    pairs.resize(static_cast<size_t>(threads) * KOVREL_PAIR_BUFFER);
  } catch(...) {
    return depth;
  }
  /* The passes report in the first half of the stage, each in half of what
     the ones before leave. */
  int64_t from = stage_done(STAGE_TRSORT, 0, 1, n);
  int64_t extent = (stage_done(STAGE_INDUCE_B, 0, 1, n) - from) / 4;
  /* Each pass costs less than the one before; once few are left, trsort's
     own refinement is the cheaper way. */
  bool many = (KOVREL_DOUBLING_MANY <= threads);
  for(int pass = 0;
      (pass < KOVREL_DOUBLING_PASSES) && ((m / 8 <= unsorted) || (many && (KOVREL_DOUBLING_LEFT <= unsorted)));
      ++pass) {
    std::atomic<size_t> piece{0};
    std::atomic<int64_t> done{0}, left{0};
    int64_t pass_from = from;
    if(run_slices_polled(threads, ctl, [&](unsigned index, int) {
         saidx_t lo = static_cast<saidx_t>(static_cast<int64_t>(m) * index / threads);
         saidx_t hi = static_cast<saidx_t>(static_cast<int64_t>(m) * (index + 1) / threads);
         memcpy(R + lo, ISA + lo, static_cast<size_t>(hi - lo) * sizeof(saidx_t));
       }, [&] { return pass_from; }) != 0) { return -1; }
    if(run_slices_polled(threads, ctl, [&](unsigned index, int caller) {
         std::pair<saidx_t, saidx_t> *mine = pairs.data() + static_cast<size_t>(index) * KOVREL_PAIR_BUFFER;
         int64_t mine_left = 0;
         for(;;) {
           size_t p = piece.fetch_add(1, std::memory_order_relaxed);
           if(p + 1 >= cuts.size()) { break; }
           if(sort_stopped(ctl, caller, pass_from)) { break; }
           int64_t here = refine_piece(SA, ISA, R, depth, cuts[p], cuts[p + 1], mine, ctl, caller, pass_from);
           if(here < 0) { break; }
           mine_left += here;
           done.fetch_add(cuts[p + 1] - cuts[p], std::memory_order_relaxed);
         }
         left.fetch_add(mine_left, std::memory_order_relaxed);
       }, [&] { return pass_from + extent * done.load(std::memory_order_relaxed) / m; }) != 0) {
      return -1;
    }
    from += extent, extent /= 2;
    depth *= 2;
    /* A pass that resolves few (periods, long repeats) is followed by more
       like it: on few threads trsort's handling of repeats is the cheaper
       way on. */
    saidx_t resolved = unsorted - static_cast<saidx_t>(left.load());
    unsorted -= resolved;
    if(!many && (resolved < unsorted / 16)) { break; }
  }
  return depth;
}

}  // namespace

/* Sorts suffixes of type B*. Returns m, or -1 when stopped or out of
   memory. */
static
saidx_t
sort_typeBstar(const sauchar_t *T, saidx_t *SA,
               saidx_t *bucket_A, saidx_t *bucket_B,
               saidx_t n, unsigned threads, sort_control *ctl) {
  saidx_t *PAb, *ISAb;
  saidx_t i, j, k, t, m, next_check;
  saint_t c0, c1;
  std::vector<saidx_t> cuts;
  saidx_t step = 0, unsorted = 0;
  std::vector<text_chunk> chunks;

  /* Initialize bucket arrays. */
  for(i = 0; i < BUCKET_A_SIZE; ++i) { bucket_A[i] = 0; }
  for(i = 0; i < BUCKET_B_SIZE; ++i) { bucket_B[i] = 0; }

  /* Count the number of occurrences of the first one or two characters of each
     type A, B and B* suffix. Moreover, store the beginning position of all
     type B* suffixes into the array SA. */
  if((1 < threads) && (KOVREL_PARALLEL_TEXT <= n)) {
    if((m = count_types(T, SA, bucket_A, bucket_B, n, threads, ctl, chunks)) < 0) { return -1; }
  } else {
  for(i = n - 1, m = n, c0 = T[n - 1], next_check = i; 0 <= i;) {
    if(i <= next_check) {
      next_check = i - KOVREL_CHECK_EVERY;
      if(sort_stopped(ctl, 1, done_at(ctl, STAGE_COUNT, n - 1 - i, n))) { return -1; }
    }
    /* type A suffix. */
    do { ++BUCKET_A(c1 = c0); } while((0 <= --i) && ((c0 = T[i]) >= c1));
    if(0 <= i) {
      /* type B* suffix. */
      ++BUCKET_BSTAR(c0, c1);
      SA[--m] = i;
      /* type B suffix. */
      for(--i, c1 = c0; (0 <= i) && ((c0 = T[i]) <= c1); --i, c1 = c0) {
        ++BUCKET_B(c0, c1);
      }
    }
  }
  m = n - m;
  }
/*
note:
  A type B* suffix is lexicographically smaller than a type B suffix that
  begins with the same first two characters.
*/

  /* Calculate the index of start/end point of each bucket. */
  for(c0 = 0, i = 0, j = 0; c0 < ALPHABET_SIZE; ++c0) {
    t = i + BUCKET_A(c0);
    BUCKET_A(c0) = i + j; /* start point */
    i = t + BUCKET_B(c0, c0);
    for(c1 = c0 + 1; c1 < ALPHABET_SIZE; ++c1) {
      j += BUCKET_BSTAR(c0, c1);
      BUCKET_BSTAR(c0, c1) = j; /* end point */
      i += BUCKET_B(c0, c1);
    }
  }

  if(0 < m) {
    /* Sort the type B* suffixes by their first two characters. */
    PAb = SA + n - m; ISAb = SA + m;
    int on_threads = bucket_bstar(T, SA, bucket_B, n, m, threads, ctl);
    if(on_threads < 0) { return -1; }
    if(0 < on_threads) {
    /* kovrel: asks about a stop now and then (the loop reads the text at
       random, some 100 ms for 25 M entries). */
    int64_t at = done_at(ctl, STAGE_SSSORT, 0, n);
    for(i = m - 2; 0 <= i; --i) {
      if(((i & (KOVREL_CHECK_EVERY - 1)) == 0) && sort_stopped(ctl, 1, at)) { return -1; }
      t = PAb[i], c0 = T[t], c1 = T[t + 1];
      SA[--BUCKET_BSTAR(c0, c1)] = i;
    }
    t = PAb[m - 1], c0 = T[t], c1 = T[t + 1];
    SA[--BUCKET_BSTAR(c0, c1)] = m - 1;
    }

    /* Sort the type B* substrings using sssort. */
    if(sort_all_buckets(T, SA, bucket_B, n, m, threads, ctl) != 0) { return -1; }

    /* Compute ranks of type B* substrings. kovrel: and, for the doubling
       passes, where groups and runs begin about every `step` entries, and
       how many entries are in groups. */
    if(doubling_pays(m, n, threads)) {
      step = m / (8 * static_cast<saidx_t>(threads)) + 1;
    }
    if((unsorted = rank_bstar(SA, ISAb, m, n, threads, step, cuts, ctl)) < 0) { return -1; }
    /* Construct the inverse suffix array of type B* suffixes using trsort. */
    t = 1;
    if((0 < step) && ((t = double_ranks(SA, ISAb, m, n, threads, cuts, unsorted, ctl)) < 0)) {
      return -1;
    }
    {
      /* The doubling passes report in the first half of the stage. */
      int64_t from = done_at(ctl, STAGE_TRSORT, 0, n);
      int64_t span = done_at(ctl, STAGE_INDUCE_B, 0, n) - from;
      if(0 < step) { from += span / 2, span -= span / 2; }
      trsort(ISAb, SA, m, t, ctl, from, span);
    }
    if(sort_stopped(ctl, 0, 0)) { return -1; }

    /* Set the sorted order of tyoe B* suffixes. */
    if(!chunks.empty()) {
      if(place_bstar(T, SA, ISAb, n, threads, chunks, ctl) != 0) { return -1; }
    } else
    for(i = n - 1, j = m, c0 = T[n - 1], next_check = i; 0 <= i;) {
      /* kovrel: and here (a pass over the whole text). */
      if(i <= next_check) {
        next_check = i - KOVREL_CHECK_EVERY;
        if(sort_stopped(ctl, 1, done_at(ctl, STAGE_INDUCE_B, 0, n))) { return -1; }
      }
      for(--i, c1 = c0; (0 <= i) && ((c0 = T[i]) >= c1); --i, c1 = c0) { }
      if(0 <= i) {
        t = i;
        for(--i, c1 = c0; (0 <= i) && ((c0 = T[i]) <= c1); --i, c1 = c0) { }
        SA[ISAb[--j]] = ((t == 0) || (1 < (t - i))) ? t : ~t;
      }
    }

    /* Calculate the index of start/end point of each bucket. */
    BUCKET_B(ALPHABET_SIZE - 1, ALPHABET_SIZE - 1) = n; /* end point */
    for(c0 = ALPHABET_SIZE - 2, k = m - 1; 0 <= c0; --c0) {
      /* kovrel: between the first bytes, when asked. */
      if(sort_stopped(ctl, 1, done_at(ctl, STAGE_INDUCE_B, 0, n))) { return -1; }
      i = BUCKET_A(c0 + 1) - 1;
      for(c1 = ALPHABET_SIZE - 1; c0 < c1; --c1) {
        t = i - BUCKET_B(c0, c1);
        BUCKET_B(c0, c1) = i; /* end point */

        /* Move all type B* suffixes to the correct position. */
        for(i = t, j = BUCKET_BSTAR(c0, c1);
            j <= k;
            --i, --k) { SA[i] = SA[k]; }
      }
      BUCKET_BSTAR(c0, c0 + 1) = i - BUCKET_B(c0, c0) + 1; /* start point */
      BUCKET_B(c0, c0) = i; /* end point */
    }
  }

  return m;
}

/* kovrel: the induced passes read the byte before each suffix they meet, at
   random in a text far larger than the caches. The entry this many places
   ahead has mostly its final value already, so its byte is fetched while
   the ones before are placed; an entry that changes meanwhile costs one
   useless fetch, nothing else. */
#define KOVREL_PREFETCH 32

static INLINE
void
prefetch_text(const sauchar_t *T, saidx_t s, saidx_t n) {
  if((0 < s) && (s < n)) { __builtin_prefetch(T + s - 1); }
}

/* Constructs the suffix array by using the sorted order of type B* suffixes. */
static
saint_t
construct_SA(const sauchar_t *T, saidx_t *SA,
             saidx_t *bucket_A, saidx_t *bucket_B,
             saidx_t n, saidx_t m, sort_control *ctl) {
  saidx_t *i, *j, *k;
  saidx_t s;
  saint_t c0, c1, c2;

  if(0 < m) {
    /* Construct the sorted order of type B suffixes by using
       the sorted order of type B* suffixes. */
    for(c1 = ALPHABET_SIZE - 2; 0 <= c1; --c1) {
      /* Scan the suffix array from right to left. */
      for(i = SA + BUCKET_BSTAR(c1, c1 + 1),
          j = SA + BUCKET_A(c1 + 1) - 1, k = NULL, c2 = -1;
          i <= j;
          --j) {
        if((((j - SA) & (KOVREL_CHECK_EVERY - 1)) == 0) &&
           sort_stopped(ctl, 1, done_at(ctl, STAGE_INDUCE_B, n - (j - SA), n))) { return -1; }
        /* kovrel: the text is read at random; ask for it early. */
        if(i + KOVREL_PREFETCH <= j) { prefetch_text(T, j[-KOVREL_PREFETCH], n); }
        if(0 < (s = *j)) {
          assert(T[s] == c1);
          assert(((s + 1) < n) && (T[s] <= T[s + 1]));
          assert(T[s - 1] <= T[s]);
          *j = ~s;
          c0 = T[--s];
          if((0 < s) && (T[s - 1] > c0)) { s = ~s; }
          if(c0 != c2) {
            if(0 <= c2) { BUCKET_B(c2, c1) = k - SA; }
            k = SA + BUCKET_B(c2 = c0, c1);
          }
          assert(k < j);
          *k-- = s;
        } else {
          assert(((s == 0) && (T[s] == c1)) || (s < 0));
          *j = ~s;
        }
      }
    }
  }

  /* Construct the suffix array by using
     the sorted order of type B suffixes. */
  k = SA + BUCKET_A(c2 = T[n - 1]);
  *k++ = (T[n - 2] < c2) ? ~(n - 1) : (n - 1);
  /* Scan the suffix array from left to right. */
  for(i = SA, j = SA + n; i < j; ++i) {
    if((((i - SA) & (KOVREL_CHECK_EVERY - 1)) == 0) &&
       sort_stopped(ctl, 1, done_at(ctl, STAGE_INDUCE_A, i - SA, n))) { return -1; }
    if(KOVREL_PREFETCH < (j - i)) { prefetch_text(T, i[KOVREL_PREFETCH], n); }
    if(0 < (s = *i)) {
      assert(T[s - 1] >= T[s]);
      c0 = T[--s];
      if((s == 0) || (T[s - 1] < c0)) { s = ~s; }
      if(c0 != c2) {
        BUCKET_A(c2) = k - SA;
        k = SA + BUCKET_A(c2 = c0);
      }
      assert(i < k);
      *k++ = s;
    } else {
      assert(s < 0);
      *i = ~s;
    }
  }
  return 0;
}


/* kovrel: the induced passes on several threads.

   Each pass scans SA in order and, for every entry it meets, writes the
   suffix before it at the next free place of that suffix's bucket. A block
   of entries whose values are all final already (no entry of the block is
   written by the pass from now on) can be taken in two steps without
   changing a single write: first every thread reads its part of the block,
   computing each entry's bucket (the byte before the suffix, the text read
   at random: most of the time of the serial pass) and the value it
   induces, and counts its entries per bucket; then each thread, starting
   at the place in each bucket that the parts before its own leave free,
   writes its part's induced values. The writes of a block land outside it,
   so the second step reads nothing the first has not left final.

   In the pass over type B suffixes (downwards, one first byte c1 at a
   time) only the bucket (c1, c1) is written below the scan and then read
   by it, so a block may reach down to just above that bucket's next free
   place. In the pass over type A suffixes (upwards) every bucket whose type
   A part is not yet full is written ahead of the scan; a block ends at the
   lowest next free place among them. Where that leaves too short a block
   (runs of one byte, where each suffix induces the next), one thread goes
   on alone for a while. */

/* The longest block, the shortest taken on the threads, and how far one
   thread goes alone before looking again. A block is cut into parts of at
   least KOVREL_INDUCE_PART entries, at most KOVREL_INDUCE_PARTS of them. */
#define KOVREL_INDUCE_BLOCK (1 << 20)
#define KOVREL_INDUCE_MIN (1 << 13)
#define KOVREL_INDUCE_ALONE (1 << 14)
#define KOVREL_INDUCE_PART (1 << 12)
#define KOVREL_INDUCE_PARTS 64
/* The code of an entry that induces nothing. */
#define KOVREL_INDUCE_NONE 0xFFFF

namespace {

/* The threads of the induced passes and the block they work on.

   Each block is 2 * parts tasks: reading part p, then writing it. Any
   thread takes the next task, so that a thread the machine has not run for
   a while holds up nobody; the writing tasks wait until the last reading
   one has turned the counts into each part's first free places. The tasks
   word holds the block's number, its count of parts and the next task, so
   that a thread can only claim a task of the block it reads the
   parameters of; those stay as they are until every task of the block is
   done, which needs the claimed one. */
struct induce_team {
  std::atomic<uint64_t> tasks{0};     /* block << 40 | parts << 32 | next */
  std::atomic<unsigned> bell{0};      /* rung for every new block */
  std::atomic<unsigned> read_done{0}, write_done{0};
  std::atomic<unsigned> places_of{0}; /* the block whose places are set */
  std::atomic<bool> quit{false};
  /* The block, set by the calling thread before it rings. */
  bool upward = false;                /* the pass over type A suffixes */
  saidx_t lo = 0, hi = 0;             /* SA[lo..hi) */
  unsigned parts = 0;
  saidx_t *next_free = NULL;          /* the buckets' next free places */
  uint16_t *codes = NULL;             /* per entry of the block */
  saidx_t *counts = NULL;             /* per part and bucket; then places */
};

INLINE
void
relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

/* Part p of the block, [a, b): the parts follow the scan's direction. */
INLINE
void
part_range(const induce_team &team, unsigned p, saidx_t *a, saidx_t *b) {
  int64_t length = team.hi - team.lo;
  saidx_t from = static_cast<saidx_t>(length * p / team.parts);
  saidx_t to = static_cast<saidx_t>(length * (p + 1) / team.parts);
  if(team.upward) { *a = team.lo + from, *b = team.lo + to; }
  else { *a = team.hi - to, *b = team.hi - from; }
}

/* Reads part p: each entry's bucket in codes (or NONE), the value it
   induces in its place in SA, and the count per bucket. */
void
induce_read(const sauchar_t *T, saidx_t *SA, saidx_t n, induce_team &team, unsigned p) {
  saidx_t a, b, x, s, v;
  saint_t c0;
  saidx_t *count = team.counts + static_cast<size_t>(p) * ALPHABET_SIZE;
  uint16_t *codes = team.codes - team.lo;
  for(c0 = 0; c0 < ALPHABET_SIZE; ++c0) { count[c0] = 0; }
  part_range(team, p, &a, &b);
  if(team.upward) {
    for(x = a; x < b; ++x) {
      if(x + KOVREL_PREFETCH < b) { prefetch_text(T, SA[x + KOVREL_PREFETCH], n); }
      if(0 < (s = SA[x])) {
        c0 = T[v = s - 1];
        if((v == 0) || (T[v - 1] < c0)) { v = ~v; }
        SA[x] = v, codes[x] = static_cast<uint16_t>(c0), ++count[c0];
      } else {
        SA[x] = ~s, codes[x] = KOVREL_INDUCE_NONE;
      }
    }
  } else {
    for(x = b - 1; a <= x; --x) {
      if(a + KOVREL_PREFETCH <= x) { prefetch_text(T, SA[x - KOVREL_PREFETCH], n); }
      if(0 < (s = SA[x])) {
        c0 = T[v = s - 1];
        if((0 < v) && (T[v - 1] > c0)) { v = ~v; }
        SA[x] = v, codes[x] = static_cast<uint16_t>(c0), ++count[c0];
      } else {
        SA[x] = ~s, codes[x] = KOVREL_INDUCE_NONE;
      }
    }
  }
}

/* After the last part is read: each part's first free place per bucket,
   where the parts before it leave them, in place of its counts; and the
   next free places after the block. */
void
induce_places(induce_team &team) {
  for(saint_t c = 0; c < ALPHABET_SIZE; ++c) {
    saidx_t place = team.next_free[c];
    for(unsigned p = 0; p < team.parts; ++p) {
      saidx_t &count = team.counts[static_cast<size_t>(p) * ALPHABET_SIZE + c];
      saidx_t here = count;
      count = place;
      place = team.upward ? place + here : place - here;
    }
    team.next_free[c] = place;
  }
}

/* Writes part p: its values go to its places in each bucket, and its
   entries get their final values (type A entries keep the suffix they
   hold, type B ones its complement, as the serial passes leave them). */
void
induce_write(saidx_t *SA, induce_team &team, unsigned p) {
  saidx_t a, b, x, v;
  saidx_t *next = team.counts + static_cast<size_t>(p) * ALPHABET_SIZE;
  const uint16_t *codes = team.codes - team.lo;
  saint_t c;
  part_range(team, p, &a, &b);
  if(team.upward) {
    for(x = a; x < b; ++x) {
      if((c = codes[x]) != KOVREL_INDUCE_NONE) {
        v = SA[x];
        SA[x] = ((v < 0) ? ~v : v) + 1;
        SA[next[c]++] = v;
      }
    }
  } else {
    for(x = b - 1; a <= x; --x) {
      if((c = codes[x]) != KOVREL_INDUCE_NONE) {
        v = SA[x];
        SA[x] = ~(((v < 0) ? ~v : v) + 1);
        SA[next[c]--] = v;
      }
    }
  }
}

/* Claims and does tasks of the current block until none is left; returns
   false when there was none to claim. */
bool
induce_tasks(const sauchar_t *T, saidx_t *SA, saidx_t n, induce_team &team) {
  bool any = false;
  uint64_t word = team.tasks.load(std::memory_order_acquire);
  for(;;) {
    unsigned parts = static_cast<unsigned>(word >> 32) & 0xFF;
    unsigned task = static_cast<unsigned>(word & 0xFFFFFFFFu);
    if(task >= 2 * parts) { return any; }
    if(!team.tasks.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) { continue; }
    any = true;
    unsigned block = static_cast<unsigned>(word >> 40);
    if(task < parts) {
      induce_read(T, SA, n, team, task);
      if(team.read_done.fetch_add(1, std::memory_order_acq_rel) + 1 == parts) {
        induce_places(team);
        team.places_of.store(block, std::memory_order_release);
      }
    } else {
      for(int spin = 0; team.places_of.load(std::memory_order_acquire) != block; ++spin) {
        if(spin < (1 << 10)) { relax(); } else { std::this_thread::yield(); }
      }
      induce_write(SA, team, task - parts);
      team.write_done.fetch_add(1, std::memory_order_acq_rel);
    }
    word = team.tasks.load(std::memory_order_acquire);
  }
}

/* The body of each thread but the calling one: tasks, and between blocks
   a short spin and then sleep, since one thread may go on alone for
   long. */
void
induce_worker(const sauchar_t *T, saidx_t *SA, saidx_t n, induce_team &team) {
  for(;;) {
    unsigned bell = team.bell.load(std::memory_order_acquire);
    if(team.quit.load(std::memory_order_acquire)) { return; }
    if(induce_tasks(T, SA, n, team)) { continue; }
    int spin = 0;
    while((team.bell.load(std::memory_order_acquire) == bell) && (spin++ < (1 << 12))) { relax(); }
    team.bell.wait(bell, std::memory_order_acquire);
  }
}

/* Takes the block SA[lo..hi) on the team, the calling thread with it, and
   moves the next free places on past its writes. */
void
induce_block(const sauchar_t *T, saidx_t *SA, saidx_t n, induce_team &team,
             saidx_t lo, saidx_t hi, unsigned &block) {
  saidx_t length = hi - lo;
  unsigned parts = static_cast<unsigned>(MIN(KOVREL_INDUCE_PARTS, MAX(2, length / KOVREL_INDUCE_PART)));
  team.lo = lo, team.hi = hi, team.parts = parts;
  team.read_done.store(0, std::memory_order_relaxed);
  team.write_done.store(0, std::memory_order_relaxed);
  block = (block + 1) & 0xFFFFFF;
  team.tasks.store((static_cast<uint64_t>(block) << 40) | (static_cast<uint64_t>(parts) << 32),
                   std::memory_order_release);
  team.bell.fetch_add(1, std::memory_order_release);
  team.bell.notify_all();
  induce_tasks(T, SA, n, team);
  for(int spin = 0; team.write_done.load(std::memory_order_acquire) != parts; ++spin) {
    if(spin < (1 << 10)) { relax(); } else { std::this_thread::yield(); }
  }
}

/* The pass over type B suffixes for first byte c1 alone, from SA[hi - 1]
   down to SA[lo], as construct_SA does it. */
void
induce_alone_B(const sauchar_t *T, saidx_t *SA, saidx_t n, saidx_t *next_free,
               saidx_t lo, saidx_t hi) {
  saidx_t *k = NULL, s, x;
  saint_t c0, c2 = -1;
  for(x = hi - 1; lo <= x; --x) {
    if(lo + KOVREL_PREFETCH <= x) { prefetch_text(T, SA[x - KOVREL_PREFETCH], n); }
    if(0 < (s = SA[x])) {
      SA[x] = ~s;
      c0 = T[--s];
      if((0 < s) && (T[s - 1] > c0)) { s = ~s; }
      if(c0 != c2) {
        if(0 <= c2) { next_free[c2] = static_cast<saidx_t>(k - SA); }
        k = SA + next_free[c2 = c0];
      }
      *k-- = s;
    } else {
      SA[x] = ~s;
    }
  }
  if(0 <= c2) { next_free[c2] = static_cast<saidx_t>(k - SA); }
}

/* The pass over type A suffixes alone, from SA[lo] up to SA[hi - 1]. */
void
induce_alone_A(const sauchar_t *T, saidx_t *SA, saidx_t n, saidx_t *next_free,
               saidx_t lo, saidx_t hi) {
  saidx_t *k = NULL, s, x;
  saint_t c0, c2 = -1;
  for(x = lo; x < hi; ++x) {
    if(x + KOVREL_PREFETCH < hi) { prefetch_text(T, SA[x + KOVREL_PREFETCH], n); }
    if(0 < (s = SA[x])) {
      c0 = T[--s];
      if((s == 0) || (T[s - 1] < c0)) { s = ~s; }
      if(c0 != c2) {
        if(0 <= c2) { next_free[c2] = static_cast<saidx_t>(k - SA); }
        k = SA + next_free[c2 = c0];
      }
      *k++ = s;
    } else {
      SA[x] = ~s;
    }
  }
  if(0 <= c2) { next_free[c2] = static_cast<saidx_t>(k - SA); }
}

/* Both induced passes with the team; returns 0, or -1 when stopped. */
int
induce_on_team(const sauchar_t *T, saidx_t *SA, saidx_t *bucket_A, saidx_t *bucket_B,
               saidx_t n, induce_team &team, sort_control *ctl) {
  saidx_t end_A[ALPHABET_SIZE];
  saidx_t lo, hi, checked = 0, stretch;
  saint_t c, c1;
  unsigned block = 0;

  /* Where each bucket's type A part ends: the start of its type B part,
     which the pass over type B suffixes leaves as it is. Bucket 255 has no
     type B suffixes. */
  for(c = 0; c < ALPHABET_SIZE - 1; ++c) { end_A[c] = BUCKET_BSTAR(c, c + 1); }
  end_A[ALPHABET_SIZE - 1] = n;

  team.upward = false;
  for(c1 = ALPHABET_SIZE - 2; 0 <= c1; --c1) {
    saidx_t *next_free = &BUCKET_B(0, c1);
    saidx_t first = BUCKET_BSTAR(c1, c1 + 1);
    team.next_free = next_free;
    for(hi = BUCKET_A(c1 + 1); first < hi; hi = lo) {
      if(checked <= n - hi) {
        checked = n - hi + KOVREL_CHECK_EVERY;
        if(sort_stopped(ctl, 1, done_at(ctl, STAGE_INDUCE_B, n - hi, n))) { return -1; }
      }
      /* Every entry above bucket (c1, c1)'s next free place is final. */
      lo = MAX(first, MAX(next_free[c1] + 1, hi - KOVREL_INDUCE_BLOCK));
      if(KOVREL_INDUCE_MIN <= hi - lo) {
        induce_block(T, SA, n, team, lo, hi, block);
      } else {
        lo = MAX(first, hi - KOVREL_INDUCE_ALONE);
        induce_alone_B(T, SA, n, next_free, lo, hi);
      }
    }
  }

  /* The last suffix starts the pass over type A suffixes. */
  c = T[n - 1];
  SA[BUCKET_A(c)++] = (T[n - 2] < c) ? ~(n - 1) : (n - 1);
  team.upward = true;
  team.next_free = bucket_A;
  checked = 0;
  for(lo = 0; lo < n; lo = hi) {
    if(checked <= lo) {
      checked = lo + KOVREL_CHECK_EVERY;
      if(sort_stopped(ctl, 1, done_at(ctl, STAGE_INDUCE_A, lo, n))) { return -1; }
    }
    /* Every entry below the lowest next free place of a bucket not yet
       full is final. */
    hi = MIN(n, lo + KOVREL_INDUCE_BLOCK);
    for(c = 0; c < ALPHABET_SIZE; ++c) {
      if((BUCKET_A(c) < end_A[c]) && (BUCKET_A(c) < hi)) { hi = BUCKET_A(c); }
    }
    assert(lo < hi);
    if(KOVREL_INDUCE_MIN <= hi - lo) {
      induce_block(T, SA, n, team, lo, hi, block);
    } else {
      stretch = MIN(n - lo, KOVREL_INDUCE_ALONE);
      hi = lo + stretch;
      induce_alone_A(T, SA, n, bucket_A, lo, hi);
    }
  }
  return 0;
}

/* Below this size the induced passes run on one thread. */
#define KOVREL_PARALLEL_INDUCE (1 << 20)

/* construct_SA on up to `threads` threads; returns 0, -1 when stopped, or
   1 when it cannot have its memory (construct_SA then does it alone). */
int
construct_SA_on_threads(const sauchar_t *T, saidx_t *SA, saidx_t *bucket_A, saidx_t *bucket_B,
                        saidx_t n, unsigned threads, sort_control *ctl) {
  std::vector<uint16_t> codes;
  std::vector<saidx_t> counts;
  induce_team team;
  thread_group group(ctl);
  try {
    codes.resize(KOVREL_INDUCE_BLOCK);
    counts.resize(static_cast<size_t>(KOVREL_INDUCE_PARTS) * ALPHABET_SIZE);
  } catch(...) {
    return 1;
  }
  team.codes = codes.data(), team.counts = counts.data();
  for(unsigned t = 1; t < threads; ++t) {
    if(!group.start([&team, T, SA, n] { induce_worker(T, SA, n, team); })) { break; }
  }
  int rc = induce_on_team(T, SA, bucket_A, bucket_B, n, team, ctl);
  team.quit.store(true, std::memory_order_release);
  team.bell.fetch_add(1, std::memory_order_release);
  team.bell.notify_all();
  group.join();
  return rc;
}

}  // namespace

/*---------------------------------------------------------------------------*/

/*- Function -*/

saint_t
divsufsort(const sauchar_t *T, saidx_t *SA, saidx_t n, unsigned threads, sort_control *ctl) {
  saidx_t *bucket_A, *bucket_B;
  saidx_t m;
  saint_t err = 0;

  /* Check arguments. */
  if((T == NULL) || (SA == NULL) || (n < 0)) { return -1; }
  else if(n == 0) { return 0; }
  else if(n == 1) { SA[0] = 0; return 0; }
  else if(n == 2) { m = (T[0] < T[1]); SA[m ^ 1] = 0, SA[m] = 1; return 0; }

  bucket_A = (saidx_t *)malloc(BUCKET_A_SIZE * sizeof(saidx_t));
  bucket_B = (saidx_t *)malloc(BUCKET_B_SIZE * sizeof(saidx_t));
  /* kovrel: the threaded stages allocate with new; a std::bad_alloc that
     passes through here must not leak the buckets. */
  struct bucket_owner {
    saidx_t *a, *b;
    ~bucket_owner() { free(b); free(a); }
  } owner = {bucket_A, bucket_B};

  /* Suffixsort. */
  if((bucket_A != NULL) && (bucket_B != NULL)) {
    m = sort_typeBstar(T, SA, bucket_A, bucket_B, n, threads, ctl);
    if(m < 0) { err = sort_stopped(ctl, 0, 0) ? -3 : -2; }
    else {
      /* kovrel: on the threads where the input is large enough. */
      int rc = 1;
      if((1 < threads) && (0 < m) && (KOVREL_PARALLEL_INDUCE <= n)) {
        rc = construct_SA_on_threads(T, SA, bucket_A, bucket_B, n, threads, ctl);
      }
      if((rc < 0) || ((0 < rc) && (construct_SA(T, SA, bucket_A, bucket_B, n, m, ctl) != 0))) {
        err = -3;
      }
    }
  } else {
    err = -2;
  }

  return err;
}

} /* namespace divsufsort_internal */
} /* namespace kovrel */
