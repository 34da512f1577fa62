// SPDX-License-Identifier: MIT
// The prefix-doubling suffix sort that kovrel once used, kept as an
// independent oracle for the library sort: in place in sa and rank.
//
// Algorithm
//
// The n + 1 suffixes (the empty one included) are bucket-sorted by their
// first byte. From then on sa is divided into groups: contiguous index ranges
// whose suffixes are not yet told apart, already in final order relative to
// each other. A group's number is the index of its last entry and rank[p] is
// the number of the group holding suffix p. A group of one is finished; runs
// of finished entries hold -(run length) in their first entry so that a walk
// steps over them at once, and a finished position lives only in rank until
// the final inversion sa[rank[p]] = p.
//
// Pass d (d = 1, 2, 4, ...) walks sa, merges adjacent runs, and refines each
// unfinished group by the key rank[sa[k] + d], the group of the suffix d bytes
// on. Keys are read when needed, so numbers written earlier in the pass are
// seen. That is sound because within a refinement every new group is
// numbered only after all groups with smaller keys: fewer than 16 entries by
// repeated selection of the smallest key, more by a three-way split around
// the middle entry's key (smaller part refined completely, then the equal
// part numbered, then the larger part refined in the same loop).
//
// Only the smaller part nests, and an unlucky key order nests it once per
// entry, so the nesting is not done by recursion. While a smaller part is
// refined nothing reads sa to its right, where only positions (>= 0) wait: a
// parked equal part is marked there by complementing its entries (~p < 0),
// and the unmarked larger part behind it ends at the next marked entry. On
// resuming, the equal part is the run of marked entries whose key equals the
// first one's; parked keys grow to the right, so adjacent parked parts differ.
// A key changes only when its suffix, a member of this group, gets its new
// number; among parked parts that can happen only to the one whose key is the
// group's own number, so its bounds are kept in two variables. Parking needs
// no memory and a constant stack, and every step is the recursive one.
//
// Limits: n <= INT32_MAX - 1, so n + 1, every index, group number, run length
// and position + depth (at most n: every member of a group refined at depth d
// starts at least d bytes before the end) fit an int32_t. The depth doubles
// once more after the last pass and is kept in 64 bits for that reason.
#include "doubling_suffix_array.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <utility>

namespace {

// Groups shorter than this are refined by repeated selection.
constexpr std::int32_t kPartitionMin = 16;

// How far ahead the counting sweep of a partition prefetches keys: in a large
// group every key read is a random access into an array far beyond the
// caches, and this sweep's order is known in advance.
constexpr std::int32_t kPrefetchDistance = 24;

// How many entries ahead the walk of a pass prefetches the group number and
// key; this matters most when sa is full of small groups (repeated data).
constexpr std::int32_t kWalkAhead = 16;

// Gives every member of sa[lo..hi) the group number hi - 1 and marks a group
// of one as a finished run.
inline void number_group(std::int32_t* sa, std::int32_t* rank, std::int32_t lo,
                         std::int32_t hi) {
  const std::int32_t number = hi - 1;
  for (std::int32_t k = lo; k < hi; ++k) rank[sa[k]] = number;
  if (hi - lo == 1) sa[lo] = -1;
}

// Refines sa[lo..hi) (fewer than kPartitionMin entries) by repeated
// selection: each round gathers the remaining entries with the smallest key at
// the front and numbers them, so the next round sees their new numbers.
// key[pos] is the key of the suffix at position pos.
void select_smallest(std::int32_t* sa, std::int32_t* rank,
                     const std::int32_t* key, std::int32_t lo,
                     std::int32_t hi) {
  std::int32_t k = lo;
  while (k < hi) {
    std::int32_t x = key[sa[k]];
    std::int32_t j = 1;
    for (std::int32_t i = k + 1; i < hi; ++i) {
      const std::int32_t y = key[sa[i]];
      if (y < x) {
        x = y;
        j = 0;
      }
      if (y == x) {
        std::swap(sa[k + j], sa[i]);
        ++j;
      }
    }
    number_group(sa, rank, k, k + j);
    k += j;
  }
}

// Splits sa[lo..hi) (at least kPartitionMin entries) around the pivot key x
// into keys less than x at [lo, m1), equal at [m1, m2) and greater at
// [m2, hi). No key changes meanwhile. Returns {m1, m2}.
std::pair<std::int32_t, std::int32_t> partition_group(std::int32_t* sa,
                                                      const std::int32_t* key,
                                                      std::int32_t lo,
                                                      std::int32_t hi,
                                                      std::int32_t x) {
  std::int32_t less = 0;
  std::int32_t equal = 0;
  for (std::int32_t k = lo; k < hi; ++k) {
    if (k < hi - kPrefetchDistance) {
      __builtin_prefetch(&key[sa[k + kPrefetchDistance]]);
    }
    const std::int32_t y = key[sa[k]];
    less += y < x;
    equal += y == x;
  }
  const std::int32_t m1 = lo + less;
  const std::int32_t m2 = m1 + equal;

  std::int32_t i = lo;
  std::int32_t j = 0;
  std::int32_t q = 0;
  while (i < m1) {
    const std::int32_t y = key[sa[i]];
    if (y < x) {
      ++i;
    } else if (y == x) {
      std::swap(sa[i], sa[m1 + j]);
      ++j;
    } else {
      std::swap(sa[i], sa[m2 + q]);
      ++q;
    }
  }
  while (m1 + j < m2) {
    if (key[sa[m1 + j]] == x) {
      ++j;
    } else {
      std::swap(sa[m1 + j], sa[m2 + q]);
      ++q;
    }
  }
  return {m1, m2};
}

// Re-sorts the unfinished group sa[start..start + length) by the key
// rank[sa[k] + depth], splits it into groups of equal keys in increasing key
// order, numbers them in that order and writes -1 into every new group of one.
// Parked parts are recorded in sa itself (see the algorithm note), so neither
// memory nor stack depth grows with the group.
void refine_group(std::int32_t* sa, std::int32_t* rank, std::int32_t start,
                  std::int32_t length, std::int32_t depth) {
  const std::int32_t* key = rank + depth;
  const std::int32_t group_end = start + length;
  const std::int32_t group_number = group_end - 1;
  // Bounds of the one parked equal part whose keys are this group's own
  // number and may therefore drop meanwhile; group_end while there is none.
  std::int32_t self_m1 = group_end;
  std::int32_t self_m2 = group_end;
  std::int32_t lo = start;
  std::int32_t hi = group_end;
  for (;;) {
    // Refine [lo, hi); everything from hi to group_end is parked.
    while (hi - lo >= kPartitionMin) {
      const std::int32_t x = key[sa[lo + (hi - lo) / 2]];
      const auto [m1, m2] = partition_group(sa, key, lo, hi, x);
      if (m1 - lo >= kPartitionMin) {
        // The smaller part needs partitions of its own: park the rest.
        for (std::int32_t k = m1; k < m2; ++k) sa[k] = ~sa[k];
        if (x == group_number) {
          assert(self_m1 == group_end);
          self_m1 = m1;
          self_m2 = m2;
        }
        hi = m1;
        continue;
      }
      // A short smaller part is refined at once, with nothing parked.
      if (m1 > lo) select_smallest(sa, rank, key, lo, m1);
      number_group(sa, rank, m1, m2);
      lo = m2;
    }
    if (hi > lo) select_smallest(sa, rank, key, lo, hi);

    // [start, hi) is finished; resume the equal part parked at hi.
    if (hi == group_end) return;
    std::int32_t m2 = hi;
    if (hi == self_m1) {
      for (; m2 < self_m2; ++m2) sa[m2] = ~sa[m2];
      self_m1 = group_end;
      self_m2 = group_end;
    } else {
      // Marked entries with the same, unchanged key; an adjacent parked
      // part has a larger key or is the self-keyed one, which ends the scan.
      const std::int32_t x = key[~sa[hi]];
      do {
        sa[m2] = ~sa[m2];
        ++m2;
      } while (m2 < self_m1 && sa[m2] < 0 && key[~sa[m2]] == x);
    }
    number_group(sa, rank, hi, m2);
    // Its larger part runs up to the next marked entry.
    lo = m2;
    hi = m2;
    while (hi < group_end && sa[hi] >= 0) ++hi;
  }
}

}  // namespace

void doubling_suffix_array(const std::uint8_t* old_data, std::int32_t old_size,
                        std::int32_t* sa, std::int32_t* rank) {
  const std::int32_t n = old_size;

  // Bucket sort by the first byte; bucket_pos ends at each bucket's last index.
  std::int32_t bucket_pos[256] = {};
  for (std::int32_t p = 0; p < n; ++p) ++bucket_pos[old_data[p]];
  for (int c = 1; c < 256; ++c) bucket_pos[c] += bucket_pos[c - 1];
  for (int c = 255; c > 0; --c) bucket_pos[c] = bucket_pos[c - 1];
  bucket_pos[0] = 0;
  for (std::int32_t p = 0; p < n; ++p) sa[++bucket_pos[old_data[p]]] = p;
  for (std::int32_t p = 0; p < n; ++p) rank[p] = bucket_pos[old_data[p]];
  rank[n] = 0;
  std::int32_t bucket_first = 1;
  for (int c = 0; c < 256; ++c) {
    if (bucket_pos[c] == bucket_first) sa[bucket_first] = -1;
    bucket_first = bucket_pos[c] + 1;
  }
  sa[0] = -1;

  const std::int32_t entries = n + 1;
  for (std::int64_t depth = 1; sa[0] != -entries; depth *= 2) {
    std::int32_t i = 0;
    std::int32_t run = 0;
    while (i < entries) {
      // Each step of the walk waits for rank[sa[i]] and then for the keys of
      // the group; fetch both early for an entry a little ahead. It may be a
      // stale entry of a run, but every entry holds a position or a negative
      // number, so the addresses stay inside rank.
      if (i < entries - kWalkAhead) {
        const std::int32_t ahead = sa[i + kWalkAhead];
        if (ahead >= 0) {
          __builtin_prefetch(&rank[ahead]);
          __builtin_prefetch(&rank[std::min<std::int64_t>(ahead + depth, n)]);
        }
      }
      const std::int32_t s = sa[i];
      if (s < 0) {
        i -= s;
        run -= s;
        continue;
      }
      if (run > 0) sa[i - run] = -run;
      const std::int32_t length = rank[s] - i + 1;
      // A group exists only while depth <= n - 1, so the narrowing is exact.
      refine_group(sa, rank, i, length, static_cast<std::int32_t>(depth));
      i += length;
      run = 0;
    }
    if (run > 0) sa[entries - run] = -run;
  }

  for (std::int32_t p = 0; p < entries; ++p) sa[rank[p]] = p;
}
