// SPDX-License-Identifier: MIT
// Longest-match search of new bytes among the sorted suffixes of the old file.
#pragma once

#include <cstdint>

#include "match_filter.h"

namespace kovrel {

// Number of equal leading bytes of a[0..a_len) and b[0..b_len). Reads no byte
// beyond the shorter range.
std::int32_t common_prefix_length(const std::uint8_t* a, std::int32_t a_len,
                                  const std::uint8_t* b, std::int32_t b_len);

// Binary search of new_tail[0..new_tail_len) (new_tail_len >= 1) over
// sa[lo..hi] (0 <= lo <= hi <= old_size), sa being the suffix array of
// old_data. Narrows to two neighbouring entries and returns the longer common
// prefix of the two, the upper one on a tie; *match_pos receives its position
// (an entry of sa, also when the result is 0). A probed suffix that is a
// prefix of new_tail, or that begins with all of it, moves hi. Reads only
// inside its inputs; changes nothing.
std::int32_t find_longest_match(const std::int32_t* sa,
                                const std::uint8_t* old_data,
                                std::int32_t old_size,
                                const std::uint8_t* new_tail,
                                std::int32_t new_tail_len, std::int32_t lo,
                                std::int32_t hi, std::int32_t* match_pos);

// What is known of one stretch of self-agreement in a buffer: data[pos + i]
// equals data[pos + i + shift] for len steps away from pos (forward or
// backward, see below), and not one step further when `exact`. shift == 0:
// nothing known. A value-initialised RunMemo knows nothing.
struct RunMemo {
  std::int64_t shift;
  std::int64_t pos;
  std::int64_t len;
  bool exact;
};

// Number of i = 0, 1, ..., cap - 1 in a row with data[from + i] ==
// data[from + shift + i]; the caller guarantees that those bytes exist. The
// answer is exact when below cap. `memo` holds the last such stretch: for
// the same shift and any `from` inside it, the answer is arithmetic.
std::int64_t forward_self_agreement(const std::uint8_t* data,
                                    std::int64_t shift, std::int64_t from,
                                    std::int64_t cap, RunMemo* memo);

// Number of j = 1, 2, ..., cap in a row with data[y - j] == data[y - j +
// shift]; the caller guarantees that those bytes exist. Exact when below cap.
// `memo` holds the last such stretch (pos = its upper end): below any y
// inside it the answer is arithmetic, and above it only the bytes between y
// and the stretch are compared before it is joined.
std::int64_t backward_self_agreement(const std::uint8_t* data,
                                     std::int64_t shift, std::int64_t y,
                                     std::int64_t cap, RunMemo* memo);

// A search over sa[0..n] makes at most ceil(log2(n)) < 32 probes.
inline constexpr int kMaxProbes = 32;
// The scan's search recalls any of its last kRecords recorded searches.
inline constexpr int kRecords = 8;
inline constexpr int kAgreementBits = 5;
inline constexpr int kAgreementSlots = 1 << kAgreementBits;
// While the latest searches met no common prefix longer than kShortLcp, the
// scan's search handles kLookahead consecutive positions at a time.
inline constexpr int kLookahead = 4;
inline constexpr std::int32_t kShortLcp = 32;

// Agreement along one diagonal (old position - new position) of the scan's
// searches: old bytes [begin, end) equal the new bytes `diagonal` before
// them, and at `end` the diagonal has a differing pair or ends (the old or
// the new file does). begin == end: nothing known.
struct DiagonalRun {
  std::int64_t diagonal;
  std::int32_t begin;
  std::int32_t end;
};
inline constexpr int kDiagonalBits = 6;
inline constexpr int kDiagonalSlots = 1 << kDiagonalBits;
// Comparisons that reach this many bytes consult and feed the diagonal runs.
inline constexpr std::int32_t kLongCompare = 64;

// One search, as the next searches may recall it.
struct SearchRecord {
  bool valid;
  std::int32_t tail_pos;               // its position in the new file
  std::int32_t max_lcp;                // the largest of its lcps
  std::int32_t probe_lcp[kMaxProbes];  // the exact lcp of each probe
  bool probe_moved_lo[kMaxProbes];     // and the bound each one moved
  std::int32_t lo_lcp;                 // the exact lcps of its two final
  std::int32_t hi_lcp;                 // candidates
};

// Beside its last kRecords searches, the scan's search recalls the latest
// one whose tail began with the same eight bytes: in data of a period longer
// than kRecords, that is the search one period back. Those records are kept
// in kPrefixSlots slots, each set of leading bytes in one of two (by two
// hashes of them), replacing the older entry, so that the few sets that
// recur in periodic data stay.
inline constexpr int kPrefixBits = 10;
inline constexpr int kPrefixSlots = 1 << kPrefixBits;

// What the searches of one scan learnt so far, handed from each search to
// the next. Searches of nearby positions in runs or periodic data compare
// the same long stretches again and again; the memo turns those repeats into
// arithmetic. It also holds results computed ahead for the next positions.
// A value-initialised memo (`SearchMemo memo{};`) knows nothing; the fields
// belong to the search.
struct SearchMemo {
  SearchRecord records[kRecords];  // a ring; `newest` is the latest entry
  int newest;
  SearchRecord by_prefix[kPrefixSlots];
  // Self-agreement of the new file, one stretch per slot (by shift).
  RunMemo agreements[kAgreementSlots];
  // Results already computed for the positions ahead_at[0..ahead_count)
  // (rising), and the longest lcp met by the latest searches.
  std::int32_t ahead_count;
  std::int32_t ahead_at[kLookahead];
  std::int32_t ahead_len[kLookahead];
  std::int32_t ahead_match_pos[kLookahead];
  std::int32_t recent_lcp;
  // The agreement of the latest plain search with the search it recalled.
  std::int32_t recent_agree;
  // Long agreements measured so far, one per slot (by diagonal): a search
  // that meets a diagonal inside a known run jumps to its end.
  DiagonalRun diagonals[kDiagonalSlots];
};

// Where the suffixes that begin with each pair of bytes stand in the suffix
// array: those beginning with bytes c1, c2 fill sa[begin[b], end[b]) with b =
// 256 c1 + c2 (begin[b] == end[b] when there is none). The scan's search
// starts its short searches there instead of in all of sa. nearest[b] is
// the length of the shortest old suffix that begins with those two bytes
// (INT32_MAX when none does): a search started at a bucket checks with it
// whether some old suffix is a prefix of its bytes.
inline constexpr int kPairBuckets = 1 << 16;
struct PairBuckets {
  std::int32_t begin[kPairBuckets];
  std::int32_t end[kPairBuckets];
  std::int32_t nearest[kPairBuckets];
};

// Fills *buckets for the old file old_data[0..old_size), counting its byte
// pairs on up to `threads` threads (the calling one included; fewer when a
// thread cannot start). Needs no suffix array: the order of the buckets is
// that of their bytes, with the one-byte suffix (the last byte) first among
// those that begin with its byte and the empty suffix at index 0.
void build_pair_buckets(const std::uint8_t* old_data, std::int32_t old_size,
                        unsigned threads, PairBuckets* buckets);

// The scan's search: find_longest_match for new_data[scan_pos..new_size)
// (scan_pos < new_size) over all of sa (lo = 0, hi = old_size), with exactly
// its result and *match_pos. `memo` belongs to one scan of one new file
// against one old file; each call uses what the earlier ones left in it and
// updates it. Any order of positions gives the same results, but the memo
// pays off when scan_pos grows from call to call, as in the scan. `buckets`
// (null: none) are the old file's pair buckets; they change no result. With
// `skippable` (null: none), searching ahead passes over the positions p below
// `skippable_end` that are quiet_position(*skippable, ..., p,
// skippable_offset), as the scan is likely to step over them without a
// search. Reads only inside its inputs; allocates nothing.
std::int32_t find_longest_match_memo(
    const std::int32_t* sa, const std::uint8_t* old_data, std::int32_t old_size,
    const std::uint8_t* new_data, std::int32_t new_size, std::int32_t scan_pos,
    SearchMemo* memo, std::int32_t* match_pos, const PairBuckets* buckets = nullptr,
    const MatchFilter* skippable = nullptr, std::int32_t skippable_end = 0,
    std::int64_t skippable_offset = 0);

}  // namespace kovrel
