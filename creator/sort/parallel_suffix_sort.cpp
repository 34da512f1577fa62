// SPDX-License-Identifier: MIT
// Suffix sort on several threads by prefix doubling.
//
// Algorithm
// ---------
// Entries of sa form groups: runs of suffixes that agree on their first h
// bytes (and so are not yet told apart), in their final order between
// groups. A bitmap marks the first entry of every group, and rank[p] is the
// index of the first entry of the group holding suffix p, so ranks compare
// as the suffixes' first h bytes do.
//
// 1. Bucket every suffix by its first two bytes (counting sort, each thread a
//    slice of the positions, taking the next four bytes along as the entry's
//    key while it reads them in order), then sort each bucket by that key and
//    rank all entries. Bytes past the end count as 0, and of two suffixes
//    that agree so far the shorter comes first, so a suffix shorter than six
//    bytes ends up alone in its group. Now h = 6.
// 2. While a group of two or more entries is left: sort every such group by
//    rank[p + h] (the group of the h bytes that follow; p + h <= n, since a
//    suffix shorter than h is alone), mark where that rank changes, and only
//    then, in a second pass, give the moved entries their new ranks; h
//    doubles. Reads of rank and writes of rank never share a pass, so the
//    result cannot depend on timing. The work is cut by ranges of sa; a
//    group larger than kBigGroup is sorted by all threads together.
//
// Each pass at least doubles the prefix that separates the tied suffixes, so
// after at most log2(n) passes over the suffixes still tied every group is a
// single suffix, and sa is the suffix array: the same for every thread count
// and timing, as the suffix array of a string is unique.
#include "parallel_suffix_sort.h"

#include "suffix_array.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "large_array.h"
#include "thread_start.h"

namespace kovrel {

namespace {

struct Pair {
  std::uint32_t key;
  std::int32_t pos;
};

// Groups smaller than this are always sorted by one thread.
constexpr std::int64_t kBigGroup = std::int64_t{1} << 16;
constexpr int kBucketBits = 16;
constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
// Bytes the first step compares: two in the bucket, four in the key.
constexpr std::int64_t kFirstPrefix = 6;

// A bitmap over sa's n + 1 entries, padded with set bits past the end so that
// searches for a set bit always stop.
struct Bitmap {
  std::vector<std::uint64_t> words;
  std::int64_t size = 0;  // entries covered: n + 1

  bool allocate(std::int64_t entries) {
    size = entries;
    try {
      words.assign(static_cast<std::size_t>(entries / 64 + 1), 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    const std::int64_t last = static_cast<std::int64_t>(words.size()) * 64;
    for (std::int64_t x = entries; x < last; ++x) {
      words[static_cast<std::size_t>(x / 64)] |= std::uint64_t{1} << (x % 64);
    }
    return true;
  }

  bool test(std::int64_t x) const {
    return (words[static_cast<std::size_t>(x >> 6)] >> (x & 63)) & 1u;
  }

  // Sets bit x; other threads may set bits of the same word meanwhile.
  void set_shared(std::int64_t x) {
    std::atomic_ref<std::uint64_t> w(words[static_cast<std::size_t>(x >> 6)]);
    w.fetch_or(std::uint64_t{1} << (x & 63), std::memory_order_relaxed);
  }

  // The first set bit at or after x (x <= size); the padding ends the search.
  std::int64_t next_set(std::int64_t x) const {
    std::size_t i = static_cast<std::size_t>(x >> 6);
    std::uint64_t w = words[i] & (~std::uint64_t{0} << (x & 63));
    while (w == 0) w = words[++i];
    return static_cast<std::int64_t>(i) * 64 + std::countr_zero(w);
  }

  // The first clear bit at or after x, or size when there is none.
  std::int64_t next_clear(std::int64_t x) const {
    if (x >= size) return size;
    std::size_t i = static_cast<std::size_t>(x >> 6);
    std::uint64_t w = ~words[i] & (~std::uint64_t{0} << (x & 63));
    while (w == 0) {
      if (++i == words.size()) return size;
      w = ~words[i];
    }
    return std::min(size, static_cast<std::int64_t>(i) * 64 + std::countr_zero(w));
  }

  // The last set bit at or before x; bit 0 is always set.
  std::int64_t prev_set(std::int64_t x) const {
    std::size_t i = static_cast<std::size_t>(x >> 6);
    std::uint64_t w = words[i] & (~std::uint64_t{0} >> (63 - (x & 63)));
    while (w == 0) w = words[--i];
    return static_cast<std::int64_t>(i) * 64 + 63 - std::countl_zero(w);
  }
};

struct SortState {
  const std::uint8_t* data = nullptr;
  std::int64_t n = 0;
  std::int32_t* sa = nullptr;
  unsigned threads = 1;
  LargeArray<std::int32_t> rank_owner;
  std::int32_t* rank = nullptr;
  std::int64_t largest_bucket = 0;
  LargeArray<Pair> big_pairs;  // for the groups all threads sort together
  LargeArray<Pair> big_tmp;
  std::int64_t big_pairs_size = 0;
  Bitmap heads;      // first entries of the groups, as refined so far
  Bitmap old_heads;  // the same at the start of the current pass
  std::atomic<bool> failed{false};
};

// Bytes 2..5 of suffix p, most significant first, 0 past the end.
std::uint32_t next_four(const SortState& s, std::int64_t p) {
  const std::uint8_t* d = s.data;
  if (p + kFirstPrefix <= s.n) {
    return std::uint32_t{d[p + 2]} << 24 | std::uint32_t{d[p + 3]} << 16 |
           std::uint32_t{d[p + 4]} << 8 | d[p + 5];
  }
  std::uint32_t key = 0;
  for (std::int64_t k = 2; k < kFirstPrefix; ++k) {
    key = key << 8 | (p + k < s.n ? d[p + k] : 0u);
  }
  return key;
}

// Of suffixes equal in their first six bytes as padded, the shorter first.
struct FirstOrder {
  std::int64_t n;
  std::int64_t length(std::int32_t p) const {
    return std::min<std::int64_t>(n - p, kFirstPrefix);
  }
  // The order (key, then position descending) is the same: only the last
  // five positions are shorter than the prefix, and any shorter suffix lies
  // further back than a longer one. As one integer it compares without a
  // branch.
  static std::uint64_t rank_of(const Pair& a) {
    return std::uint64_t{a.key} << 32 | ~static_cast<std::uint32_t>(a.pos);
  }
  bool operator()(const Pair& a, const Pair& b) const { return rank_of(a) < rank_of(b); }
  bool same(const Pair& a, const Pair& b) const {
    return a.key == b.key && length(a.pos) == length(b.pos);
  }
};

struct KeyOrder {
  bool operator()(const Pair& a, const Pair& b) const { return a.key < b.key; }
  bool same(const Pair& a, const Pair& b) const { return a.key == b.key; }
};

// Sorts a[0..m) on all threads: slices sorted apart, then merged pairwise
// through tmp.
template <typename Order>
void sort_together(SortState* s, Pair* a, Pair* tmp, std::int64_t m, const Order& order) {
  unsigned slices = 1;
  while (slices < s->threads) slices <<= 1;
  std::vector<std::int64_t> bound(slices + 1);
  for (unsigned i = 0; i <= slices; ++i) bound[i] = m * i / slices;
  std::atomic<unsigned> next{0};
  run_shared(s->threads, [&] {
    for (unsigned i; (i = next.fetch_add(1)) < slices;) {
      std::sort(a + bound[i], a + bound[i + 1], order);
    }
  });
  Pair* src = a;
  Pair* dst = tmp;
  for (unsigned width = 1; width < slices; width <<= 1) {
    const unsigned merges = slices / (2 * width);
    std::atomic<unsigned> job{0};
    run_shared(std::min(s->threads, merges), [&] {
      for (unsigned j; (j = job.fetch_add(1)) < merges;) {
        const std::int64_t lo = bound[2 * j * width];
        const std::int64_t mid = bound[(2 * j + 1) * width];
        const std::int64_t hi = bound[(2 * j + 2) * width];
        std::merge(src + lo, src + mid, src + mid, src + hi, dst + lo, order);
      }
    });
    std::swap(src, dst);
  }
  if (src != a) std::memcpy(a, src, static_cast<std::size_t>(m) * sizeof(Pair));
}

// Writes a sorted group back to sa[from..) and marks where the order tells
// its entries apart. Entries [lo, hi) of the group only.
template <typename Order>
void store_sorted(SortState* s, std::int64_t from, const Pair* pairs, std::int64_t lo,
                  std::int64_t hi, const Order& order) {
  for (std::int64_t k = lo; k < hi; ++k) {
    s->sa[from + k] = pairs[k].pos;
    if (k > 0 && !order.same(pairs[k - 1], pairs[k])) s->heads.set_shared(from + k);
  }
}

// Gives the entries sa[lo..hi) the rank of their (refined) group.
void rank_entries(SortState* s, std::int64_t lo, std::int64_t hi) {
  std::int64_t head = s->heads.prev_set(lo);
  for (std::int64_t x = lo; x < hi; ++x) {
    if (s->heads.test(x)) head = x;
    s->rank[s->sa[x]] = static_cast<std::int32_t>(head);
  }
}

// Groups at least this large are sorted by all threads together: one thread
// alone would still be at it when the others are done.
std::int64_t big_group_size(const SortState& s) {
  if (s.threads == 1) return INT64_MAX;
  return std::max(kBigGroup, (s.n + 1) / (2 * s.threads));
}

// rank_entries over sa[from..to) on all threads.
void rank_together(SortState* s, std::int64_t from, std::int64_t to) {
  const std::int64_t m = to - from;
  const std::int64_t step = std::max<std::int64_t>(4096, m / (8 * s->threads) + 1);
  std::atomic<std::int64_t> next{0};
  run_shared(s->threads, [&] {
    for (std::int64_t lo; (lo = next.fetch_add(step)) < m;) {
      rank_entries(s, from + lo, from + std::min(m, lo + step));
    }
  });
}

// Sorts the group sa[from..to) on this thread, through *pairs; fill(x) gives
// entry x's pair.
template <typename Order, typename Fill>
void sort_group(SortState* s, std::int64_t from, std::int64_t to, const Order& order,
                const Fill& fill, std::vector<Pair>* pairs) {
  const std::int64_t m = to - from;
  pairs->resize(static_cast<std::size_t>(m));
  for (std::int64_t k = 0; k < m; ++k) (*pairs)[static_cast<std::size_t>(k)] = fill(from + k);
  std::sort(pairs->begin(), pairs->end(), order);
  store_sorted(s, from, pairs->data(), 0, m, order);
}

// Sorts the group sa[from..to) with all threads; fill(x) gives entry x's
// pair.
template <typename Order, typename Fill>
bool sort_big_group(SortState* s, std::int64_t from, std::int64_t to, const Order& order,
                    const Fill& fill) {
  const std::int64_t m = to - from;
  // One pair of buffers serves every big group: none is larger than the
  // largest bucket.
  if (s->big_pairs_size < m) {
    s->big_pairs = allocate_large_array<Pair>(static_cast<std::size_t>(s->largest_bucket));
    s->big_tmp = allocate_large_array<Pair>(static_cast<std::size_t>(s->largest_bucket));
    if (!s->big_pairs || !s->big_tmp) return false;
    s->big_pairs_size = s->largest_bucket;
  }
  Pair* const pairs = s->big_pairs.get();
  const std::int64_t step = std::max<std::int64_t>(4096, m / (8 * s->threads) + 1);
  std::atomic<std::int64_t> next{0};
  run_shared(s->threads, [&] {
    for (std::int64_t lo; (lo = next.fetch_add(step)) < m;) {
      const std::int64_t hi = std::min(m, lo + step);
      for (std::int64_t k = lo; k < hi; ++k) pairs[k] = fill(from + k);
    }
  });
  sort_together(s, pairs, s->big_tmp.get(), m, order);
  next = 0;
  run_shared(s->threads, [&] {
    for (std::int64_t lo; (lo = next.fetch_add(step)) < m;) {
      store_sorted(s, from, pairs, lo, std::min(m, lo + step), order);
    }
  });
  return true;
}

// Step 1: buckets of the first two bytes, each sorted by the next four.
enum class Outcome { kDone, kDeclined, kNoMemory, kCancelled };

// Whether a monitored sort may go on; `done` is reported first (it rises).
// A pass's share of the work is not known ahead, so the figures approach
// n slowly, and the question is asked again where they stop being new.
bool go_on(const SortMonitor* monitor, std::uint64_t done) {
  if (monitor == nullptr) return true;
  if (!monitor->report(monitor->context, done)) return false;
  return monitor->ask == nullptr || monitor->ask(monitor->context);
}


// What the sort takes beyond sa: ranks, the two bitmaps, and the pairs of the
// largest group that all threads sort together (no later group is larger
// than the largest bucket, as groups only split).
std::size_t working_memory(const SortState& s, std::int64_t largest_bucket) {
  const auto entries = static_cast<std::size_t>(s.n) + 1;
  std::size_t bytes = entries * sizeof(std::int32_t) + 2 * (entries / 8 + 8);
  if (largest_bucket >= big_group_size(s)) {
    bytes += 2 * static_cast<std::size_t>(largest_bucket) * sizeof(Pair);
  }
  return bytes;
}

bool allocate_working_memory(SortState* s) {
  s->rank_owner = allocate_large_array<std::int32_t>(static_cast<std::size_t>(s->n) + 1);
  s->rank = s->rank_owner.get();
  if (!s->rank || !s->heads.allocate(s->n + 1) || !s->old_heads.allocate(s->n + 1)) return false;
  s->heads.set_shared(0);
  return true;
}

// The first step's buckets: every suffix by its first two bytes.
struct Buckets {
  // Per slice and bucket: the slice's count, then its next free entry.
  std::vector<std::uint32_t> counts;
  std::vector<std::int64_t> from;  // where each bucket begins in sa; kBuckets + 1 of them
  std::int64_t size(std::size_t b) const { return from[b + 1] - from[b]; }
};

// The bucket of the suffix at p (a byte past the end counts as 0).
std::size_t bucket_of(const SortState& s, std::int64_t p) {
  return static_cast<std::size_t>(s.data[p]) << 8 | (p + 1 < s.n ? s.data[p + 1] : 0u);
}

// Where slice t of the positions begins.
std::int64_t slice_from(const SortState& s, unsigned t) { return s.n * t / s.threads; }

// Counts every slice's suffixes per bucket, then makes the counts the
// slices' first entries: each slice's share of a bucket follows the shares
// of the slices before it. False when memory runs short.
bool count_buckets(const SortState* s, Buckets* b) {
  const unsigned slices = s->threads;
  try {
    b->counts.assign(static_cast<std::size_t>(slices) * kBuckets, 0);
    b->from.assign(kBuckets + 1, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::atomic<unsigned> next_slice{0};
  run_shared(s->threads, [&] {
    for (unsigned t; (t = next_slice.fetch_add(1)) < slices;) {
      std::uint32_t* c = b->counts.data() + static_cast<std::size_t>(t) * kBuckets;
      const std::int64_t end = slice_from(*s, t + 1);
      for (std::int64_t p = slice_from(*s, t); p < end; ++p) ++c[bucket_of(*s, p)];
    }
  });
  std::int64_t at = 1;
  for (std::size_t k = 0; k < kBuckets; ++k) {
    b->from[k] = at;
    for (unsigned t = 0; t < slices; ++t) {
      std::uint32_t& c = b->counts[static_cast<std::size_t>(t) * kBuckets + k];
      const std::uint32_t here = c;
      c = static_cast<std::uint32_t>(at);
      at += here;
    }
  }
  b->from[kBuckets] = at;
  return true;
}

// Puts every suffix in its slice's place of its bucket. Until the buckets
// are sorted the rank array holds each entry's key, taken while the
// positions are read in order.
void place_suffixes(SortState* s, Buckets* b) {
  std::int32_t* const key_of = s->rank;
  std::atomic<unsigned> next_slice{0};
  run_shared(s->threads, [&] {
    for (unsigned t; (t = next_slice.fetch_add(1)) < s->threads;) {
      std::uint32_t* c = b->counts.data() + static_cast<std::size_t>(t) * kBuckets;
      const std::int64_t end = slice_from(*s, t + 1);
      for (std::int64_t p = slice_from(*s, t); p < end; ++p) {
        const std::uint32_t x = c[bucket_of(*s, p)]++;
        s->sa[x] = static_cast<std::int32_t>(p);
        key_of[x] = static_cast<std::int32_t>(next_four(*s, p));
      }
    }
  });
  std::vector<std::uint32_t>().swap(b->counts);
}

// Sorts every bucket by its entries' keys and marks where each begins:
// largest buckets first, so that no thread is left with a big one at the
// end; those too big for one thread are sorted by all afterwards.
Outcome sort_buckets(SortState* s, const Buckets& b) {
  std::int32_t* const key_of = s->rank;
  const FirstOrder order{s->n};
  const auto fill = [s, key_of](std::int64_t x) {
    return Pair{static_cast<std::uint32_t>(key_of[x]), s->sa[x]};
  };
  std::vector<std::uint16_t> by_size;
  try {
    by_size.resize(kBuckets);
  } catch (const std::bad_alloc&) {
    return Outcome::kNoMemory;
  }
  for (std::size_t k = 0; k < kBuckets; ++k) by_size[k] = static_cast<std::uint16_t>(k);
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](std::uint16_t x, std::uint16_t y) { return b.size(x) > b.size(y); });
  const std::int64_t big_from = big_group_size(*s);
  std::vector<std::size_t> big;
  while (big.size() < kBuckets && b.size(by_size[big.size()]) >= big_from) {
    big.push_back(by_size[big.size()]);
  }
  std::atomic<std::size_t> next_bucket{big.size()};
  run_shared(s->threads, [&] {
    std::vector<Pair> pairs;
    try {
      for (std::size_t i; (i = next_bucket.fetch_add(1)) < kBuckets;) {
        const std::size_t k = by_size[i];
        const std::int64_t from = b.from[k];
        const std::int64_t m = b.size(k);
        if (m == 0) break;  // so are all the rest
        s->heads.set_shared(from);
        sort_group(s, from, from + m, order, fill, &pairs);
      }
    } catch (const std::bad_alloc&) {
      s->failed = true;
    }
  });
  if (s->failed) return Outcome::kNoMemory;
  for (const std::size_t k : big) {
    s->heads.set_shared(b.from[k]);
    if (!sort_big_group(s, b.from[k], b.from[k + 1], order, fill)) return Outcome::kNoMemory;
  }
  return Outcome::kDone;
}

// Step 1 (see the top of the file): the suffixes bucketed by two bytes,
// sorted by the next four and ranked; kDeclined beyond the limits, which
// are checked before the working memory is taken.
Outcome first_step(SortState* s, const ParallelSortLimits& limits, const SortMonitor* monitor) {
  const std::int64_t n = s->n;
  const auto whole = static_cast<std::uint64_t>(n);
  Buckets buckets;
  if (!count_buckets(s, &buckets)) return Outcome::kNoMemory;
  // Each part of the step takes tens of milliseconds of a large file: the
  // monitor hears of each (the step's share of the figures is a quarter).
  if (!go_on(monitor, whole / 16)) return Outcome::kCancelled;
  std::int64_t largest = 0;
  for (std::size_t k = 0; k < kBuckets; ++k) largest = std::max(largest, buckets.size(k));
  if (working_memory(*s, largest) > limits.memory ||
      largest > n / 100 * limits.largest_bucket_percent +
                    n % 100 * limits.largest_bucket_percent / 100) {
    return Outcome::kDeclined;
  }
  s->largest_bucket = largest;
  if (!allocate_working_memory(s)) return Outcome::kNoMemory;
  place_suffixes(s, &buckets);
  if (!go_on(monitor, whole / 8)) return Outcome::kCancelled;
  const Outcome sorted = sort_buckets(s, buckets);
  if (sorted != Outcome::kDone) return sorted;
  if (!go_on(monitor, whole * 3 / 16)) return Outcome::kCancelled;
  // Every key has been read: the ranks replace them.
  rank_together(s, 0, n + 1);
  return Outcome::kDone;
}

// Calls visit(from, to) for every group of old_heads with two or more entries
// that begins in sa[lo..hi).
template <typename Visit>
void for_tied_groups(const SortState& s, std::int64_t lo, std::int64_t hi, const Visit& visit) {
  const Bitmap& b = s.old_heads;
  std::int64_t x = lo;
  if (x > 0 && !b.test(x)) x = b.next_set(x);  // inside a group begun before lo
  while (x < hi) {
    const std::int64_t tied = b.next_clear(x + 1);
    if (tied >= b.size) return;
    const std::int64_t from = tied - 1;
    if (from >= hi) return;
    const std::int64_t to = b.next_set(tied);
    visit(from, to);
    x = to;
  }
}

// One doubling pass at prefix h. Returns false when memory ran out; sets
// *tied when some group still had two or more entries and adds their entries
// to *work.
bool doubling_pass(SortState* s, std::int64_t h, bool* tied, std::int64_t* work) {
  const std::int64_t entries = s->n + 1;
  s->old_heads.words = s->heads.words;
  const std::int64_t span =
      std::max<std::int64_t>(std::int64_t{1} << 12, entries / (32 * s->threads) + 1);
  const std::int64_t ranges = (entries + span - 1) / span;
  const KeyOrder order;
  const auto fill = [s, h](std::int64_t x) {
    const std::int32_t p = s->sa[x];
    return Pair{static_cast<std::uint32_t>(s->rank[p + h]), p};
  };
  const std::int64_t big_from = big_group_size(*s);
  std::mutex big_mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> big;
  std::atomic<std::int64_t> sorted{0};
  std::atomic<std::int64_t> next{0};
  run_shared(s->threads, [&] {
    std::vector<Pair> pairs;
    std::int64_t seen = 0;
    try {
      for (std::int64_t r; (r = next.fetch_add(1)) < ranges;) {
        for_tied_groups(*s, r * span, std::min(entries, (r + 1) * span),
                        [&](std::int64_t from, std::int64_t to) {
          const std::int64_t m = to - from;
          seen += m;
          if (m >= big_from) {
            std::lock_guard lock(big_mu);
            big.emplace_back(from, to);
            return;
          }
          sort_group(s, from, to, order, fill, &pairs);
        });
      }
    } catch (const std::bad_alloc&) {
      s->failed = true;
    }
    sorted += seen;
  });
  if (s->failed) return false;
  *tied = sorted > 0;
  *work += sorted;
  if (!*tied) return true;
  for (const auto& [from, to] : big) {
    if (!sort_big_group(s, from, to, order, fill)) return false;
  }
  // Ranks change only now that every key of the pass has been read.
  next = 0;
  run_shared(s->threads, [&] {
    for (std::int64_t r; (r = next.fetch_add(1)) < ranges;) {
      for_tied_groups(*s, r * span, std::min(entries, (r + 1) * span),
                      [&](std::int64_t from, std::int64_t to) {
        if (to - from < big_from) rank_entries(s, from, to);
      });
    }
  });
  for (const auto& [from, to] : big) rank_together(s, from, to);
  return true;
}

}  // namespace

namespace {

// Sampled places: positions whose next four bytes hash into one of
// 2^kSampleBits classes (a run of one byte value never counts); the key of
// a place joins the hashes of its first and last 16 bytes of kRepeatSpan.
constexpr int kSampleBits = 7;
constexpr std::int32_t kRepeatSpan = 1024;
constexpr std::int32_t kKeyBytes = 16;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  return x ^ (x >> 29);
}

std::uint64_t hash16(const std::uint8_t* p) {
  std::uint64_t a;
  std::uint64_t b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return mix(a * 0x9E3779B97F4A7C15ULL ^ mix(b + 0xC2B2AE3D27D4EB4FULL));
}

}  // namespace

unsigned long_repeat_percent(const std::uint8_t* data, std::int32_t n) {
  if (n < kRepeatSpan) return 0;
  const std::int32_t last = n - kRepeatSpan;
  std::vector<std::uint64_t> keys;
  keys.reserve(static_cast<std::size_t>(last >> kSampleBits) + 16);
  for (std::int32_t p = 0; p <= last; ++p) {
    std::uint32_t head;
    std::memcpy(&head, data + p, 4);
    if ((head * 0x9E3779B1u) >> (32 - kSampleBits) != 0) continue;
    if (data[p] == data[p + 1] && data[p + 1] == data[p + 2] && data[p + 2] == data[p + 3]) {
      continue;
    }
    keys.push_back((hash16(data + p) ^ mix(hash16(data + p + kRepeatSpan - kKeyBytes) + 1)) | 1);
  }
  if (keys.empty()) return 0;
  // Open addressing; a key found again is a repeat, and its first place is
  // counted once when the second is met.
  std::size_t slots = 16;
  while (slots < 2 * keys.size()) slots *= 2;
  std::vector<std::uint64_t> table(slots, 0);
  std::vector<bool> counted(slots, false);
  std::size_t repeated = 0;
  for (const std::uint64_t key : keys) {
    std::size_t i = static_cast<std::size_t>(key >> 7) & (slots - 1);
    while (table[i] != 0 && table[i] != key) i = (i + 1) & (slots - 1);
    if (table[i] == key) {
      repeated += counted[i] ? 1 : 2;
      counted[i] = true;
    } else {
      table[i] = key;
    }
  }
  return static_cast<unsigned>(100 * repeated / keys.size());
}

namespace {

}  // namespace

SortResult parallel_suffix_sort(const std::uint8_t* data, std::int32_t n, std::int32_t* sa,
                          unsigned threads, ParallelSortLimits limits,
                          const SortMonitor* monitor) {
  sa[0] = n;
  if (n == 0) return SortResult::kSorted;
  if (limits.long_repeat_percent < 100 &&
      long_repeat_percent(data, n) > limits.long_repeat_percent) {
    return SortResult::kGaveUp;
  }
  SortState s;
  s.data = data;
  s.n = n;
  s.sa = sa;
  s.threads = std::max(1u, threads);
  if (!go_on(monitor, 0)) return SortResult::kCancelled;
  const Outcome first = first_step(&s, limits, monitor);
  if (first != Outcome::kDone) {
    if (first == Outcome::kCancelled) return SortResult::kCancelled;
    return first == Outcome::kNoMemory ? SortResult::kNoMemory : SortResult::kGaveUp;
  }
  // The first step reads and sorts every entry; the passes sort fewer each
  // time, so each is given half of what is left.
  const auto whole = static_cast<std::uint64_t>(n);
  std::uint64_t done = whole / 4;
  if (!go_on(monitor, done)) {
    return SortResult::kCancelled;
  }
  // A pass costs about as much per entry still tied as the library sort costs
  // per entry in all.
  const std::int64_t budget =
      limits.work > INT64_MAX / (std::int64_t{n} + 1) ? INT64_MAX
                                                      : limits.work * (std::int64_t{n} + 1);
  std::int64_t work = 0;
  for (std::int64_t h = kFirstPrefix;; h *= 2) {
    bool tied = false;
    if (!doubling_pass(&s, h, &tied, &work)) {
      return SortResult::kNoMemory;
    }
    if (!tied) return SortResult::kSorted;
    if (work > budget) {
      return SortResult::kGaveUp;
    }
    done += (whole - done) / 2;
    if (!go_on(monitor, done)) {
      return SortResult::kCancelled;
    }
  }
}

}  // namespace kovrel
