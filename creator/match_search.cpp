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
std::int32_t mismatch_from(const std::uint8_t* a, const std::uint8_t* b,
                           std::int32_t from, std::int32_t limit) {
  std::int32_t i = from;
  while (limit - i >= 8) {
    const std::uint64_t x = load64(a + i) ^ load64(b + i);
    if (x != 0) return i + first_nonzero_byte(x);
    i += 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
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
  std::int32_t lcp_lo = 0;
  std::int32_t lcp_hi = 0;
  while (hi - lo >= 2) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    const std::int32_t pos = sa[mid];
    const std::int32_t len = std::min(old_size - pos, new_tail_len);
    const std::int32_t j = mismatch_from(old_data + pos, new_tail,
                                         std::min(lcp_lo, lcp_hi), len);
    if (j < len && old_data[pos + j] < new_tail[j]) {
      lo = mid;
      lcp_lo = j;
    } else {
      hi = mid;
      lcp_hi = j;
    }
  }
  const std::int32_t lo_pos = sa[lo];
  const std::int32_t hi_pos = sa[hi];
  const std::int32_t x =
      mismatch_from(old_data + lo_pos, new_tail, lcp_lo,
                    std::min(old_size - lo_pos, new_tail_len));
  const std::int32_t y =
      mismatch_from(old_data + hi_pos, new_tail, lcp_hi,
                    std::min(old_size - hi_pos, new_tail_len));
  if (x > y) {
    *match_pos = lo_pos;
    return x;
  }
  *match_pos = hi_pos;
  return y;
}
