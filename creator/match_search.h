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
