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
// The final measures start from lcp_lo and lcp_hi themselves, so a candidate
// that a probe has already measured costs one more comparison. Comparisons run
// eight bytes at a time: the xor of two unaligned 64-bit loads, whose lowest
// set bit (in memory order) names the first differing byte.
#include "creator/match_search.h"

#include <algorithm>
#include <bit>
#include <cstring>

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

// First index i in [from, limit) with a[i] != b[i], or limit when all agree.
// Reads a[from..limit) and b[from..limit) only.
[[gnu::always_inline]] inline std::int32_t mismatch_from(const std::uint8_t* a,
                                                        const std::uint8_t* b,
                                                        std::int32_t from,
                                                        std::int32_t limit) {
  std::int32_t i = from;
  while (limit - i >= 8) {
    const std::uint64_t x = load64(a + i) ^ load64(b + i);
    if (x != 0) return i + first_nonzero_byte(x);
    i += 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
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
// exact. The memo keeps one such (a, d, L) and extends it, so along a run
// (d = 1) or a period the agreement costs O(1) per search, not O(run).
//
// The search itself. With `memo`, every probe and both final measures are
// recorded there. With `recall` also, memo holds an earlier search of the
// same new file whose tail agrees with `tail` on `agree` bytes (exactly so
// whenever agree <= memo->max_lcp).
std::int32_t search(const std::int32_t* sa, const std::uint8_t* old_data,
                    std::int32_t old_size, const std::uint8_t* tail,
                    std::int32_t tail_len, std::int32_t lo, std::int32_t hi,
                    SearchMemo* memo, bool recall, std::int32_t agree,
                    std::int32_t* match_pos) {
  std::int32_t lcp_lo = 0;
  std::int32_t lcp_hi = 0;
  std::int32_t max_lcp = 0;
  int step = 0;
  while (hi - lo >= 2) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    std::int32_t j;
    bool moves_lo;
    const std::int32_t before = recall ? memo->probe_lcp[step] : 0;
    if (recall && before < agree) {
      // Decided by the record alone: no byte needs to be read.
      j = before;
      moves_lo = memo->probe_moved_lo[step];
    } else {
      if (!recall) announce_next_probes(sa, old_data, lo, mid, hi);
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
        j = mismatch_from(suffix, tail, from, len);
        moves_lo = j < len && suffix[j] < tail[j];
      }
      if (recall) recall = moves_lo == memo->probe_moved_lo[step];
    }
    if (memo != nullptr) {
      memo->probe_lcp[step] = j;
      memo->probe_moved_lo[step] = moves_lo;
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

  auto measure = [&](std::int32_t pos, std::int32_t known, std::int32_t before) {
    if (recall) {
      if (before < agree) return before;
      if (before > agree) return agree;
      known = std::max(known, agree);
    }
    return mismatch_from(old_data + pos, tail, known,
                         std::min(old_size - pos, tail_len));
  };
  const std::int32_t lo_pos = sa[lo];
  const std::int32_t hi_pos = sa[hi];
  const std::int32_t x = measure(lo_pos, lcp_lo, recall ? memo->lo_lcp : 0);
  const std::int32_t y = measure(hi_pos, lcp_hi, recall ? memo->hi_lcp : 0);
  if (memo != nullptr) {
    memo->lo_lcp = x;
    memo->hi_lcp = y;
    memo->max_lcp = std::max({max_lcp, x, y});
  }
  if (x > y) {
    *match_pos = lo_pos;
    return x;
  }
  *match_pos = hi_pos;
  return y;
}

// Lookahead. While matches are short, recall saves little and each search
// spends its time waiting for memory. Then the next positions are searched
// together: up to kLookahead plain searches, for the tails at new_data[first
// + k] (k < count), advance in lockstep, one probe of each in turn, so that
// their memory waits overlap. Each makes exactly the probes and measures of
// a plain `search`. The results go to memo->ahead_*, and the longest lcp any
// of them met to memo->recent_lcp.
void search_ahead(const std::int32_t* sa, const std::uint8_t* old_data,
                  std::int32_t old_size, const std::uint8_t* new_data,
                  std::int32_t new_size, std::int32_t first, int count,
                  SearchMemo* memo) {
  std::int32_t lo[kLookahead];
  std::int32_t hi[kLookahead];
  std::int32_t lcp_lo[kLookahead];
  std::int32_t lcp_hi[kLookahead];
  std::int32_t max_lcp = 0;
  for (int k = 0; k < count; ++k) {
    lo[k] = 0;
    hi[k] = old_size;
    lcp_lo[k] = 0;
    lcp_hi[k] = 0;
  }
  for (bool probing = true; probing;) {
    probing = false;
    for (int k = 0; k < count; ++k) {
      if (hi[k] - lo[k] < 2) continue;
      probing = true;
      const std::uint8_t* tail = new_data + (first + k);
      const std::int32_t tail_len = new_size - (first + k);
      const std::int32_t mid = lo[k] + (hi[k] - lo[k]) / 2;
      announce_next_probes(sa, old_data, lo[k], mid, hi[k]);
      const std::int32_t pos = sa[mid];
      const std::uint8_t* suffix = old_data + pos;
      const std::int32_t len = std::min(old_size - pos, tail_len);
      const std::int32_t j =
          mismatch_from(suffix, tail, std::min(lcp_lo[k], lcp_hi[k]), len);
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
    const std::uint8_t* tail = new_data + (first + k);
    const std::int32_t tail_len = new_size - (first + k);
    const std::int32_t lo_pos = sa[lo[k]];
    const std::int32_t hi_pos = sa[hi[k]];
    const std::int32_t x = mismatch_from(old_data + lo_pos, tail, lcp_lo[k],
                                         std::min(old_size - lo_pos, tail_len));
    const std::int32_t y = mismatch_from(old_data + hi_pos, tail, lcp_hi[k],
                                         std::min(old_size - hi_pos, tail_len));
    max_lcp = std::max({max_lcp, x, y});
    memo->ahead_len[k] = x > y ? x : y;
    memo->ahead_match_pos[k] = x > y ? lo_pos : hi_pos;
  }
  memo->ahead_pos = first;
  memo->ahead_count = count;
  memo->recent_lcp = max_lcp;
}

// Length of the common prefix of new_data[from..) and new_data[to..)
// (from < to), or any value above memo->max_lcp when it is longer than that;
// counting stops there (see Recall).
std::int32_t tail_agreement(SearchMemo* memo, const std::uint8_t* new_data,
                            std::int32_t new_size, std::int32_t from,
                            std::int32_t to) {
  const std::int32_t enough = memo->max_lcp + 1;
  const std::int32_t shift = to - from;
  std::int32_t known = 0;
  if (memo->agree_shift == shift && memo->agree_pos <= from &&
      from - memo->agree_pos <= memo->agree_len) {
    known = memo->agree_len - (from - memo->agree_pos);
    if (memo->agree_exact || known >= enough) return known;
  }
  const std::int32_t agree = mismatch_from(new_data + from, new_data + to,
                                           known, std::min(enough, new_size - to));
  memo->agree_pos = from;
  memo->agree_shift = shift;
  memo->agree_len = agree;
  memo->agree_exact = agree < enough;
  return agree;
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
  return search(sa, old_data, old_size, new_tail, new_tail_len, lo, hi,
                nullptr, false, 0, match_pos);
}

std::int32_t find_longest_match_memo(const std::int32_t* sa,
                                     const std::uint8_t* old_data,
                                     std::int32_t old_size,
                                     const std::uint8_t* new_data,
                                     std::int32_t new_size,
                                     std::int32_t scan_pos, SearchMemo* memo,
                                     std::int32_t* match_pos) {
  if (scan_pos >= memo->ahead_pos &&
      scan_pos - memo->ahead_pos < memo->ahead_count) {
    const int k = scan_pos - memo->ahead_pos;
    *match_pos = memo->ahead_match_pos[k];
    return memo->ahead_len[k];
  }
  if (memo->recorded && memo->recent_lcp <= kShortLcp) {
    const int count = static_cast<int>(
        std::min<std::int32_t>(kLookahead, new_size - scan_pos));
    search_ahead(sa, old_data, old_size, new_data, new_size, scan_pos, count,
                 memo);
    *match_pos = memo->ahead_match_pos[0];
    return memo->ahead_len[0];
  }
  const bool recall = memo->recorded && memo->tail_pos < scan_pos;
  const std::int32_t agree =
      recall ? tail_agreement(memo, new_data, new_size, memo->tail_pos, scan_pos)
             : 0;
  const std::int32_t len =
      search(sa, old_data, old_size, new_data + scan_pos, new_size - scan_pos, 0,
             old_size, memo, recall, agree, match_pos);
  memo->recorded = true;
  memo->tail_pos = scan_pos;
  memo->recent_lcp = memo->max_lcp;
  return len;
}
