// Longest-match search of new bytes among the sorted suffixes of the old file.
#pragma once

#include <cstdint>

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

// A search over sa[0..n] makes at most ceil(log2(n)) < 32 probes.
inline constexpr int kMaxProbes = 32;
// While the latest searches met no common prefix longer than kShortLcp, the
// scan's search handles kLookahead consecutive positions at a time.
inline constexpr int kLookahead = 4;
inline constexpr std::int32_t kShortLcp = 32;

// What the searches of one scan learnt so far, handed from each search to
// the next. Searches of nearby positions in runs or periodic data compare
// the same long stretches again and again; the memo turns those repeats into
// arithmetic. It also holds results computed ahead for the next positions.
// A zero-initialised memo (`SearchMemo memo{};`) knows nothing; the fields
// belong to the search.
struct SearchMemo {
  bool recorded;                       // a search has been recorded:
  std::int32_t tail_pos;               //   its position in the new file,
  std::int32_t max_lcp;                //   the largest of its lcps,
  std::int32_t probe_lcp[kMaxProbes];  //   the exact lcp of each probe
  bool probe_moved_lo[kMaxProbes];     //   and the bound each one moved,
  std::int32_t lo_lcp;                 //   the exact lcps of its two
  std::int32_t hi_lcp;                 //   final candidates
  // Known self-agreement of the new file: new[agree_pos + i] equals
  // new[agree_pos + agree_shift + i] for i < agree_len, and not beyond when
  // agree_exact (agree_shift == 0: nothing known).
  std::int32_t agree_pos;
  std::int32_t agree_shift;
  std::int32_t agree_len;
  bool agree_exact;
  // Results already computed for the positions [ahead_pos, ahead_pos +
  // ahead_count), and the longest lcp met by the latest searches.
  std::int32_t ahead_pos;
  std::int32_t ahead_count;
  std::int32_t ahead_len[kLookahead];
  std::int32_t ahead_match_pos[kLookahead];
  std::int32_t recent_lcp;
};

// The scan's search: find_longest_match for new_data[scan_pos..new_size)
// (scan_pos < new_size) over all of sa (lo = 0, hi = old_size), with exactly
// its result and *match_pos. `memo` belongs to one scan of one new file
// against one old file; each call uses what the earlier ones left in it and
// updates it. Any order of positions gives the same results, but the memo
// pays off when scan_pos grows from call to call, as in the scan. Reads only
// inside its inputs; allocates nothing.
std::int32_t find_longest_match_memo(const std::int32_t* sa,
                                     const std::uint8_t* old_data,
                                     std::int32_t old_size,
                                     const std::uint8_t* new_data,
                                     std::int32_t new_size,
                                     std::int32_t scan_pos, SearchMemo* memo,
                                     std::int32_t* match_pos);
