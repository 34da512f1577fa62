// SPDX-License-Identifier: MIT
// Longest-match search: binary search of the new bytes over the suffix array.
//
// Algorithm
// ---------
// The suffixes of the old file stand in sorted order in sa. A search narrows
// the index range [lo, hi] by probing mid = lo + (hi - lo) / 2: the probed
// suffix P and the new bytes T are compared over their common length
// L = min(|P|, |T|); the first differing pair decides, and lo moves to mid
// only when P's byte is the smaller one. When all L pairs are equal (P is a
// proper prefix of T, or P begins with all of T) hi moves. Once hi - lo < 2
// the two neighbours are measured and the longer common prefix wins, the
// upper one on a tie. These rules fix the exact (length, position) the scan
// builds its patch on, so they are kept literally, quirks included.
//
// Every probe learns the exact common prefix length of its suffix with T:
// either the index of the first differing pair, or L when all pairs agree,
// and no common prefix can exceed L. So lcp_lo and lcp_hi, the common
// prefixes of T with the suffixes at sa[lo] and sa[hi], are exact once a
// probe has set that bound, and 0 (a lower bound) before.
//
// Skip rule. Let A = suffix sa[lo], B = suffix sa[hi], m = min(lcp_lo,
// lcp_hi), and S any suffix with A <= S <= B in suffix order. Then S begins
// with T[0, m). Proof: A and B both begin with the m bytes T[0, m). Suppose S
// does not; take the first j < m where S ends or S[j] != T[j]. If S ends at j,
// S is a proper prefix of A, so S < A. If S[j] < T[j] = A[j], S < A. If
// S[j] > T[j] = B[j], S > B. Each contradicts A <= S <= B. The proof never
// uses where T itself sorts, so it also holds after the quirky moves of hi:
// when a probed P is a proper prefix of T, the new lcp_hi is |P| (all of P),
// B = P begins with T[0, lcp_hi), and m <= lcp_hi <= |B|. Hence every probe
// may start comparing at m, and m <= L because S begins with T[0, m).
//
// Bucket start. The probes' rule is a consistent order, and the two final
// neighbours depend on nothing but where T sorts, unless some old suffix is
// a proper prefix of T (call such a suffix a short prefix): only those move
// hi although they sort below T. Without one, any binary search between two
// bounds that stand on the right sides of T ends on the same neighbours, so
// a short search may start at the bucket of T's first two bytes (lo just
// before it, hi just after it or at n) and skip the probes down to it. That
// it had no short prefix is checked afterwards: had it probed one, its final
// hi would be one, at most max(x, y) bytes long; had it not, it has found
// T's true neighbours, and every short prefix P is at most max(x, y) long,
// since all suffixes between P and T begin with P. So when none of the old
// file's last max(x, y) suffixes is a proper prefix of T, the result is the
// full search's; otherwise the full search runs.
//
// The final measures start from lcp_lo and lcp_hi themselves, so a candidate
// that a probe has already measured costs one more comparison. Comparisons run
// eight bytes at a time: the xor of two unaligned 64-bit loads, whose lowest
// set bit (in memory order) names the first differing byte.
#include "match_search.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "thread_start.h"

namespace kovrel {

namespace {

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Byte index, within a 64-bit word loaded from memory, of the lowest-addressed
// byte that is not zero in x (x != 0).
std::int32_t first_nonzero_byte(std::uint64_t x) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(x) >> 3;
  } else {
    return std::countl_zero(x) >> 3;
  }
}

// Byte index, within a 64-bit word loaded from memory, of the highest-addressed
// byte that is not zero in x (x != 0).
std::int32_t first_nonzero_byte_from_top(std::uint64_t x) {
  if constexpr (std::endian::native == std::endian::little) {
    return 7 - (std::countl_zero(x) >> 3);
  } else {
    return 7 - (std::countr_zero(x) >> 3);
  }
}

// First index i in [from, limit) with a[i] != b[i], or limit when all agree.
// Reads a[from..limit) and b[from..limit) only.
// Index is int32_t in the search, int64_t for the scan's stretches.
template <class Index>
[[gnu::always_inline]] inline Index mismatch_from(const std::uint8_t* a,
                                                  const std::uint8_t* b,
                                                  Index from, Index limit) {
  Index i = from;
  while (limit - i >= 8) {
    const std::uint64_t x = load64(a + i) ^ load64(b + i);
    if (x != 0) return i + first_nonzero_byte(x);
    i += 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// Diagonals. Every comparison of a search pairs old[pos + i] with
// new[t + i]: it walks the diagonal pos - t. In the scan the tails are whole
// remaining new files, so a diagonal always ends at the same place, and one
// measured run (all pairs from old position b agree up to e, where a pair
// differs or the diagonal ends) gives at once the exact common prefix of every
// later comparison that starts on that diagonal between b and e. Old = A A'
// with new = A' shows why it matters: the scan steps one byte at a time,
// and each search compares the same diagonals to their ends again.
//
// First index i in [from, limit) with old[pos + i] != tail[i], where tail is
// new_data + tail_pos and pos + limit is the end of the diagonal. Short
// comparisons go straight; one that passes kLongCompare bytes asks `runs`.
// The part of diagonal_mismatch past the first kLongCompare agreeing pairs:
// j is the first index not compared yet.
[[gnu::noinline]] std::int32_t diagonal_mismatch_long(
    const std::uint8_t* old_data, std::int32_t pos, const std::uint8_t* tail,
    std::int32_t tail_pos, std::int32_t from, std::int32_t j, std::int32_t limit,
    DiagonalRun* runs) {
  const std::uint8_t* suffix = old_data + pos;
  const std::int64_t diagonal = std::int64_t{pos} - tail_pos;
  const unsigned slot =
      static_cast<unsigned>((static_cast<std::uint64_t>(diagonal) *
                             0x9E3779B97F4A7C15ULL) >>
                            (64 - kDiagonalBits));
  DiagonalRun& run = runs[slot];
  const std::int32_t at = pos + j;  // the first old position not compared
  if (run.diagonal == diagonal && run.begin < run.end && at <= run.end) {
    if (at >= run.begin) return run.end - pos;
    // Compare up to the known run, then take it over.
    const std::int32_t reach = mismatch_from(suffix, tail, j, run.begin - pos);
    if (reach < run.begin - pos) return reach;
    run.begin = pos + from;
    return run.end - pos;
  }
  j = mismatch_from(suffix, tail, j, limit);
  run = {diagonal, pos + from, pos + j};
  return j;
}

[[gnu::always_inline]] inline std::int32_t diagonal_mismatch(
    const std::uint8_t* old_data, std::int32_t pos, const std::uint8_t* tail,
    std::int32_t tail_pos, std::int32_t from, std::int32_t limit, DiagonalRun* runs) {
  const std::uint8_t* suffix = old_data + pos;
  if (runs == nullptr) return mismatch_from(suffix, tail, from, limit);
  const std::int32_t short_end =
      limit - from > kLongCompare ? from + kLongCompare : limit;
  const std::int32_t j = mismatch_from(suffix, tail, from, short_end);
  if (j < short_end || j == limit) return j;
  return diagonal_mismatch_long(old_data, pos, tail, tail_pos, from, j, limit, runs);
}

// A probe is a chain of dependent loads (sa[mid], then the old bytes it
// names) at scattered places, so on a large old file it waits for memory.
// While probing mid of [lo, hi], announce the four sa entries that the probe
// after next may read, and the old bytes of both possible next probes, whose
// sa entries were announced one probe earlier. All indices lie in [lo, hi],
// so every address is inside the arrays (at most one past the old bytes).
// Forced inline: GCC 12 deletes calls to a function that only prefetches.
[[gnu::always_inline]] inline void announce_next_probes(
    const std::int32_t* sa, const std::uint8_t* old_data, std::int32_t lo,
    std::int32_t mid, std::int32_t hi) {
  const std::int32_t next_lo = lo + (mid - lo) / 2;
  const std::int32_t next_hi = mid + (hi - mid) / 2;
  __builtin_prefetch(sa + (lo + (next_lo - lo) / 2));
  __builtin_prefetch(sa + (next_lo + (mid - next_lo) / 2));
  __builtin_prefetch(sa + (mid + (next_hi - mid) / 2));
  __builtin_prefetch(sa + (next_hi + (hi - next_hi) / 2));
  __builtin_prefetch(old_data + sa[next_lo]);
  __builtin_prefetch(old_data + sa[next_hi]);
}

// Recall. The scan searches one growing position after another of the same
// new file, and in runs or periodic data neighbouring tails share long
// prefixes, so their searches compare the same long stretches again. Let T0
// be the recorded search's tail, T1 the current one, z = lcp(T0, T1), and
// j0 = lcp(P, T0) the recorded result of a probe of suffix P:
//   j0 < z   lcp(P, T1) = j0, and the probe goes the recorded way: the pair
//            that decided (or the end of P) lies where T1 equals T0.
//   j0 > z   lcp(P, T1) = z, since P[z] = T0[z] differs from T1[z]: the probe
//            moves lo iff P[z] < T1[z], and hi if T1 ends at z.
//   j0 = z   lcp(P, T1) >= z; the comparison resumes at z.
// While every probe goes the recorded way, the search walks the recorded path,
// so its i-th probe is the recorded i-th probe; the first one that turns
// elsewhere ends the recall, and the rest is an ordinary search. The final
// measures follow the same three cases. z matters only up to J + 1, J being
// the largest recorded lcp: above J only the first case can occur, so z is
// counted no further and is exact whenever it is <= J. Counting it is cheap
// too: if new[a + i] = new[a + d + i] for all i < L, then for a <= f <= a + L
// the tails at f and f + d agree on L - (f - a) bytes, exactly so if L was
// exact. One such (a, d, L) is kept per shift d and extended, so along a run
// or a period the agreement costs O(1) per search, not O(run).
// Which record: the last kRecords searches are kept, and the one whose tail
// agrees longest with the current one is recalled (newest first; one that
// agrees beyond its J, or on the whole tail, ends the choice). Searches of
// consecutive positions in data of period p thus recall the search p back.
// For p beyond kRecords, the latest search whose tail began with the same
// eight bytes is kept as well (SearchMemo::by_prefix) and considered last:
// without it, old = A A' with new = A' and A of period 9 or 100 costs a
// comparison to the end of the file on new diagonals at every position.
//
// The search itself. With `record`, every probe and both final measures are
// recorded there. With `recall` also, an earlier search of the same new file
// whose tail agrees with `tail` on `agree` bytes (exactly so whenever agree
// <= recall->max_lcp). The two may be the same record: each entry is read
// before it is overwritten.
std::int32_t search(const std::int32_t* sa, const std::uint8_t* old_data,
                    std::int32_t old_size, const std::uint8_t* tail,
                    std::int32_t tail_len, std::int32_t lo, std::int32_t hi,
                    const SearchRecord* recall, std::int32_t agree,
                    SearchRecord* record, std::int32_t tail_pos,
                    DiagonalRun* runs, std::int32_t* match_pos) {
  std::int32_t lcp_lo = 0;
  std::int32_t lcp_hi = 0;
  std::int32_t max_lcp = 0;
  int step = 0;
  while (hi - lo >= 2) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    std::int32_t j;
    bool moves_lo;
    const std::int32_t before = recall ? recall->probe_lcp[step] : 0;
    if (recall && before < agree) {
      // Decided by the record alone: no byte needs to be read.
      j = before;
      moves_lo = recall->probe_moved_lo[step];
    } else {
      announce_next_probes(sa, old_data, lo, mid, hi);
      const std::int32_t pos = sa[mid];
      const std::uint8_t* suffix = old_data + pos;
      const std::int32_t len = std::min(old_size - pos, tail_len);
      if (recall && before > agree) {
        // The suffix continues as the old tail did, where the new tail
        // departs from it (or ends).
        j = agree;
        moves_lo = agree < tail_len && suffix[agree] < tail[agree];
      } else {
        std::int32_t from = std::min(lcp_lo, lcp_hi);
        if (recall) from = std::max(from, agree);
        j = diagonal_mismatch(old_data, pos, tail, tail_pos, from, len, runs);
        moves_lo = j < len && suffix[j] < tail[j];
      }
      if (recall && moves_lo != recall->probe_moved_lo[step]) recall = nullptr;
    }
    if (record != nullptr) {
      record->probe_lcp[step] = j;
      record->probe_moved_lo[step] = moves_lo;
    }
    max_lcp = std::max(max_lcp, j);
    ++step;
    if (moves_lo) {
      lo = mid;
      lcp_lo = j;
    } else {
      hi = mid;
      lcp_hi = j;
    }
  }

  auto measure = [&](std::int32_t pos, std::int32_t known,
                     std::int32_t before) {
    if (recall) {
      if (before < agree) return before;
      if (before > agree) return agree;
      known = std::max(known, agree);
    }
    return diagonal_mismatch(old_data, pos, tail, tail_pos, known,
                             std::min(old_size - pos, tail_len), runs);
  };
  const std::int32_t lo_pos = sa[lo];
  const std::int32_t hi_pos = sa[hi];
  const std::int32_t x = measure(lo_pos, lcp_lo, recall ? recall->lo_lcp : 0);
  const std::int32_t y = measure(hi_pos, lcp_hi, recall ? recall->hi_lcp : 0);
  if (record != nullptr) {
    record->lo_lcp = x;
    record->hi_lcp = y;
    record->max_lcp = std::max({max_lcp, x, y});
  }
  if (x > y) {
    *match_pos = lo_pos;
    return x;
  }
  *match_pos = hi_pos;
  return y;
}

// How far beyond the current position searching ahead looks.
constexpr std::int32_t kAheadReach = 64;

// Longest short prefix the bucket start checks for itself; beyond, the full
// search is run.
constexpr std::int32_t kShortPrefixCheck = 256;

// True when some old suffix of at most `reach` bytes (and fewer than
// tail_len) is a prefix of tail, or when that is too long to check. One of
// two bytes or more begins with the tail's first pair, so none is shorter
// than that pair's nearest suffix.
bool has_short_prefix(const std::uint8_t* old_data, std::int32_t old_size,
                      const std::uint8_t* tail, std::int32_t tail_len,
                      std::int32_t reach, const PairBuckets& buckets) {
  const std::int32_t longest = std::min({reach, tail_len - 1, old_size});
  if (longest < 1) return false;
  if (old_data[old_size - 1] == tail[0]) return true;
  if (longest < 2) return false;
  const std::int32_t first = buckets.nearest[unsigned{tail[0]} << 8 | tail[1]];
  if (first > longest) return false;
  const std::int32_t checked = std::min(longest, kShortPrefixCheck);
  for (std::int32_t len = first; len <= checked; ++len) {
    const std::uint8_t* suffix = old_data + (old_size - len);
    if (suffix[0] == tail[0] && suffix[1] == tail[1] &&
        std::memcmp(suffix, tail, static_cast<std::size_t>(len)) == 0) {
      return true;
    }
  }
  return longest > checked;
}

// Lookahead. While matches are short, recall saves little and each search
// spends its time waiting for memory; so it is while the scan steps one byte
// at a time through long matches that no recalled search repeats (twin
// copies of unrepeated data), where the diagonal runs answer the long
// comparisons. Then the next positions are searched
// together: up to kLookahead plain searches, for the tails at new_data[at[k]]
// (k < count), advance in lockstep, one probe of each in turn, so that
// their memory waits overlap. Each makes exactly the probes and measures of
// a plain `search` (comparisons past kLongCompare consult and feed the
// diagonal runs). The results go to memo->ahead_*, and the longest lcp any
// of them met to memo->recent_lcp.
// With `buckets`, the searches start at their pair's bucket (see Bucket
// start) and a result that the check refuses is searched again in full.
void search_ahead(const std::int32_t* sa, const std::uint8_t* old_data,
                  std::int32_t old_size, const std::uint8_t* new_data,
                  std::int32_t new_size, const std::int32_t* at, int count,
                  SearchMemo* memo, const PairBuckets* buckets) {
  std::int32_t lo[kLookahead];
  std::int32_t hi[kLookahead];
  std::int32_t lcp_lo[kLookahead];
  std::int32_t lcp_hi[kLookahead];
  bool narrowed[kLookahead];
  std::int32_t max_lcp = 0;
  for (int k = 0; k < count; ++k) {
    lo[k] = 0;
    hi[k] = old_size;
    lcp_lo[k] = 0;
    lcp_hi[k] = 0;
    // A tail that begins with the old file's last byte has that one-byte
    // suffix for a short prefix whenever it matches at all, so the check
    // would refuse the bucket start: it is searched in full at once.
    narrowed[k] = buckets != nullptr && old_size >= 2 && new_size - at[k] >= 2 &&
                  new_data[at[k]] != old_data[old_size - 1];
    if (narrowed[k]) {
      const std::uint8_t* tail = new_data + at[k];
      const unsigned b = unsigned{tail[0]} << 8 | tail[1];
      lo[k] = std::min(buckets->begin[b] - 1, old_size - 1);
      hi[k] = std::min(buckets->end[b], old_size);
    }
  }
  for (bool probing = true; probing;) {
    probing = false;
    for (int k = 0; k < count; ++k) {
      if (hi[k] - lo[k] < 2) continue;
      probing = true;
      const std::uint8_t* tail = new_data + at[k];
      const std::int32_t tail_len = new_size - at[k];
      const std::int32_t mid = lo[k] + (hi[k] - lo[k]) / 2;
      announce_next_probes(sa, old_data, lo[k], mid, hi[k]);
      const std::int32_t pos = sa[mid];
      const std::uint8_t* suffix = old_data + pos;
      const std::int32_t len = std::min(old_size - pos, tail_len);
      const std::int32_t j =
          diagonal_mismatch(old_data, pos, tail, at[k],
                            std::min(lcp_lo[k], lcp_hi[k]), len, memo->diagonals);
      max_lcp = std::max(max_lcp, j);
      if (j < len && suffix[j] < tail[j]) {
        lo[k] = mid;
        lcp_lo[k] = j;
      } else {
        hi[k] = mid;
        lcp_hi[k] = j;
      }
    }
  }
  for (int k = 0; k < count; ++k) {
    const std::uint8_t* tail = new_data + at[k];
    const std::int32_t tail_len = new_size - at[k];
    const std::int32_t lo_pos = sa[lo[k]];
    const std::int32_t hi_pos = sa[hi[k]];
    const std::int32_t x =
        diagonal_mismatch(old_data, lo_pos, tail, at[k], lcp_lo[k],
                          std::min(old_size - lo_pos, tail_len), memo->diagonals);
    const std::int32_t y =
        diagonal_mismatch(old_data, hi_pos, tail, at[k], lcp_hi[k],
                          std::min(old_size - hi_pos, tail_len), memo->diagonals);
    max_lcp = std::max({max_lcp, x, y});
    memo->ahead_len[k] = x > y ? x : y;
    memo->ahead_match_pos[k] = x > y ? lo_pos : hi_pos;
    if (narrowed[k] &&
        has_short_prefix(old_data, old_size, tail, tail_len, std::max(x, y), *buckets)) {
      memo->ahead_len[k] =
          search(sa, old_data, old_size, tail, tail_len, 0, old_size, nullptr, 0,
                 nullptr, at[k], memo->diagonals, &memo->ahead_match_pos[k]);
    }
  }
  for (int k = 0; k < count; ++k) memo->ahead_at[k] = at[k];
  memo->ahead_count = count;
  memo->recent_lcp = max_lcp;
}

// First k in [from, limit) with a_end[-1 - k] != b_end[-1 - k], or limit.
std::int64_t backward_mismatch_from(const std::uint8_t* a_end,
                                    const std::uint8_t* b_end,
                                    std::int64_t from, std::int64_t limit) {
  std::int64_t k = from;
  while (limit - k >= 8) {
    const std::uint64_t x = load64(a_end - k - 8) ^ load64(b_end - k - 8);
    if (x != 0) return k + 7 - first_nonzero_byte_from_top(x);
    k += 8;
  }
  while (k < limit && a_end[-1 - k] == b_end[-1 - k]) ++k;
  return k;
}

}  // namespace

std::int32_t common_prefix_length(const std::uint8_t* a, std::int32_t a_len,
                                  const std::uint8_t* b, std::int32_t b_len) {
  return mismatch_from(a, b, 0, std::min(a_len, b_len));
}

std::int32_t find_longest_match(const std::int32_t* sa,
                                const std::uint8_t* old_data,
                                std::int32_t old_size,
                                const std::uint8_t* new_tail,
                                std::int32_t new_tail_len, std::int32_t lo,
                                std::int32_t hi, std::int32_t* match_pos) {
  return search(sa, old_data, old_size, new_tail, new_tail_len, lo, hi, nullptr,
                0, nullptr, 0, nullptr, match_pos);
}

std::int64_t forward_self_agreement(const std::uint8_t* data,
                                    std::int64_t shift, std::int64_t from,
                                    std::int64_t cap, RunMemo* memo) {
  if (shift == 0) return cap;
  std::int64_t known = 0;
  if (memo->shift == shift && memo->pos <= from &&
      from - memo->pos <= memo->len) {
    known = memo->len - (from - memo->pos);
    if (memo->exact || known >= cap) return std::min(known, cap);
  }
  const std::int64_t len =
      mismatch_from(data + from, data + (from + shift), known, cap);
  *memo = {shift, from, len, len < cap};
  return len;
}

std::int64_t backward_self_agreement(const std::uint8_t* data,
                                     std::int64_t shift, std::int64_t y,
                                     std::int64_t cap, RunMemo* memo) {
  if (shift == 0) return cap;
  const std::uint8_t* a = data + y;
  const std::uint8_t* b = data + (y + shift);
  std::int64_t known = 0;
  if (memo->shift == shift && y >= memo->pos - memo->len) {
    if (y <= memo->pos) {
      known = memo->len - (memo->pos - y);
    } else {
      // Compare down to the remembered stretch, then go on with it.
      const std::int64_t gap = y - memo->pos;
      known = backward_mismatch_from(a, b, 0, std::min(gap, cap));
      if (known == gap) known += memo->len;
    }
    const bool joined = known >= y - (memo->pos - memo->len);
    if (joined && memo->exact) {
      *memo = {shift, y, known, true};
      return std::min(known, cap);
    }
    if (!joined && known < cap) {
      *memo = {shift, y, known, true};
      return known;
    }
  }
  if (known >= cap) return cap;
  const std::int64_t len = backward_mismatch_from(a, b, known, cap);
  *memo = {shift, y, len, len < cap};
  return len;
}

namespace {

// The lookahead: the searches at scan_pos and the next positions that the
// scan will search, as far as the filter tells, within a short reach, in one
// batch. Returns the length at scan_pos.
std::int32_t search_with_lookahead(const std::int32_t* sa, const std::uint8_t* old_data,
                                   std::int32_t old_size, const std::uint8_t* new_data,
                                   std::int32_t new_size, std::int32_t scan_pos, SearchMemo* memo,
                                   std::int32_t* match_pos, const PairBuckets* buckets,
                                   const MatchFilter* skippable, std::int32_t skippable_end,
                                   std::int64_t skippable_offset) {
  std::int32_t at[kLookahead] = {scan_pos};
  int count = 1;
  const std::int32_t reach = std::min(new_size, scan_pos + kAheadReach);
  for (std::int32_t p = scan_pos + 1; p < reach && count < kLookahead; ++p) {
    if (skippable == nullptr || p >= skippable_end ||
        !quiet_position(*skippable, old_data, old_size, new_data, p, skippable_offset)) {
      at[count++] = p;
    }
  }
  search_ahead(sa, old_data, old_size, new_data, new_size, at, count, memo, buckets);
  *match_pos = memo->ahead_match_pos[0];
  return memo->ahead_len[0];
}

// The records kept by the tail's first 8 bytes: the newest one with the same
// bytes (*same_prefix, or null), and where this search's record goes
// (*prefix_slot: that one, or a free or the older of the two slots). Both
// null when the tail is shorter than 8 bytes.
void find_prefix_records(SearchMemo* memo, const std::uint8_t* new_data, std::int32_t new_size,
                         std::int32_t scan_pos, SearchRecord** same_prefix,
                         SearchRecord** prefix_slot) {
  *same_prefix = nullptr;
  *prefix_slot = nullptr;
  if (new_size - scan_pos < 8) return;
  const std::uint64_t lead = load64(new_data + scan_pos);
  SearchRecord* const a = &memo->by_prefix[static_cast<unsigned>(
      (lead * 0x9E3779B97F4A7C15ULL) >> (64 - kPrefixBits))];
  SearchRecord* const b = &memo->by_prefix[static_cast<unsigned>(
      (lead * 0xC2B2AE3D27D4EB4FULL) >> (64 - kPrefixBits))];
  auto same_lead = [&](const SearchRecord* r) {
    return r->valid && r->tail_pos < scan_pos && new_size - r->tail_pos >= 8 &&
           load64(new_data + r->tail_pos) == lead;
  };
  if (same_lead(a)) *same_prefix = a;
  if (same_lead(b) && (*same_prefix == nullptr || b->tail_pos > (*same_prefix)->tail_pos)) {
    *same_prefix = b;
  }
  if (*same_prefix != nullptr) {
    *prefix_slot = *same_prefix;
  } else {
    *prefix_slot = !a->valid ? a : !b->valid ? b : a->tail_pos <= b->tail_pos ? a : b;
  }
}

// The record whose tail agrees longest with this one (its agreement in
// *agree), newest first and the one of the same leading bytes last; one that
// agrees beyond all its lcps decides every probe. Null when none is usable.
const SearchRecord* recall_record(SearchMemo* memo, const std::uint8_t* new_data,
                                  std::int32_t new_size, std::int32_t scan_pos,
                                  const SearchRecord* same_prefix, std::int32_t* agree) {
  const SearchRecord* recall = nullptr;
  *agree = 0;
  const std::int32_t tail_len = new_size - scan_pos;
  for (int age = 0; age <= kRecords; ++age) {
    const SearchRecord* candidate =
        age < kRecords ? &memo->records[(memo->newest + kRecords - age) % kRecords]
                       : same_prefix;
    if (candidate == nullptr) break;
    const SearchRecord& r = *candidate;
    if (!r.valid || r.tail_pos >= scan_pos) continue;
    const std::int32_t shift = scan_pos - r.tail_pos;
    // Agreement beyond r.max_lcp decides nothing more, so counting stops
    // one byte above it; below that the count is exact. Each shift keeps
    // its stretch in a slot of its own (Fibonacci hashing), so that the
    // same few shifts, met search after search, stay arithmetic.
    const unsigned slot = (static_cast<std::uint32_t>(shift) * 0x9E3779B1u) >>
                          (32 - kAgreementBits);
    const auto z = static_cast<std::int32_t>(forward_self_agreement(
        new_data, shift, r.tail_pos, std::min(r.max_lcp + 1, tail_len),
        &memo->agreements[slot]));
    if (recall == nullptr || z > *agree) {
      recall = &r;
      *agree = z;
    }
    if (z > r.max_lcp || z == tail_len) break;
  }
  return recall;
}

}  // namespace

std::int32_t find_longest_match_memo(
    const std::int32_t* sa, const std::uint8_t* old_data, std::int32_t old_size,
    const std::uint8_t* new_data, std::int32_t new_size, std::int32_t scan_pos,
    SearchMemo* memo, std::int32_t* match_pos, const PairBuckets* buckets,
    const MatchFilter* skippable, std::int32_t skippable_end,
    std::int64_t skippable_offset) {
  for (int k = 0; k < memo->ahead_count; ++k) {
    if (memo->ahead_at[k] == scan_pos) {
      *match_pos = memo->ahead_match_pos[k];
      return memo->ahead_len[k];
    }
  }
  const SearchRecord& newest = memo->records[memo->newest];
  // Lookahead while matches are short, and while the scan steps one byte at
  // a time and recalling the last search decided nothing (long matches of
  // unrepeated data); a plain search after each batch asks again.
  const bool stepping = newest.valid && newest.tail_pos == scan_pos - 1;
  if (newest.valid && (memo->recent_lcp <= kShortLcp ||
                       (stepping && memo->recent_agree <= kShortLcp))) {
    return search_with_lookahead(sa, old_data, old_size, new_data, new_size, scan_pos, memo,
                                 match_pos, buckets, skippable, skippable_end, skippable_offset);
  }
  SearchRecord* same_prefix = nullptr;  // the recalled one, if any
  SearchRecord* prefix_slot = nullptr;  // where this search's record goes
  find_prefix_records(memo, new_data, new_size, scan_pos, &same_prefix, &prefix_slot);
  std::int32_t agree = 0;
  const SearchRecord* recall =
      recall_record(memo, new_data, new_size, scan_pos, same_prefix, &agree);

  const int slot = (memo->newest + 1) % kRecords;
  SearchRecord* record = &memo->records[slot];
  const std::int32_t len =
      search(sa, old_data, old_size, new_data + scan_pos, new_size - scan_pos,
             0, old_size, recall, agree, record, scan_pos, memo->diagonals,
             match_pos);
  record->valid = true;
  record->tail_pos = scan_pos;
  memo->newest = slot;
  if (prefix_slot != nullptr) *prefix_slot = *record;
  memo->recent_lcp = record->max_lcp;
  memo->recent_agree = agree;
  return len;
}

void build_pair_buckets(const std::uint8_t* old_data, std::int32_t old_size,
                        unsigned threads, PairBuckets* buckets) {
  // Each thread counts the pairs that start in its slice.
  constexpr std::int32_t kMinSlice = 4 << 20;
  const std::int32_t pairs = std::max(old_size - 1, 0);
  const auto slices = static_cast<unsigned>(std::clamp<std::int64_t>(
      pairs / kMinSlice, 1, std::max(threads, 1u)));
  std::vector<std::vector<std::int32_t>> counts(slices,
                                                std::vector<std::int32_t>(kPairBuckets));
  auto count_slice = [&](unsigned k) {
    const auto begin = static_cast<std::int32_t>(std::int64_t{pairs} * k / slices);
    const auto end = static_cast<std::int32_t>(std::int64_t{pairs} * (k + 1) / slices);
    std::int32_t* c = counts[k].data();
    for (std::int32_t q = begin; q < end; ++q) {
      ++c[unsigned{old_data[q]} << 8 | old_data[q + 1]];
    }
  };
  run_slices(slices, count_slice);

  // Index 0 holds the empty suffix; the one-byte suffix precedes the pairs
  // that begin with its byte.
  std::int32_t at = 1;
  for (unsigned b = 0; b < kPairBuckets; ++b) {
    if (old_size >= 1 && (b & 0xFF) == 0 && old_data[old_size - 1] == b >> 8) ++at;
    std::int32_t n = 0;
    for (unsigned t = 0; t < slices; ++t) n += counts[t][b];
    buckets->begin[b] = at;
    at += n;
    buckets->end[b] = at;
    buckets->nearest[b] = n != 0 ? 0 : INT32_MAX;  // 0: not met yet
  }
  // The last occurrence of each pair, from the end until every pair the
  // file has is met (all of the file at worst, one pass).
  std::int64_t missing = 0;
  for (unsigned b = 0; b < kPairBuckets; ++b) missing += buckets->nearest[b] == 0 ? 1 : 0;
  for (std::int32_t q = pairs - 1; q >= 0 && missing != 0; --q) {
    std::int32_t& nearest = buckets->nearest[unsigned{old_data[q]} << 8 | old_data[q + 1]];
    if (nearest == 0) {
      nearest = old_size - q;
      --missing;
    }
  }
}

}  // namespace kovrel
