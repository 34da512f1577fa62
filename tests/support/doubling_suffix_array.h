// SPDX-License-Identifier: MIT
// The prefix-doubling suffix sort, an oracle for the creator's library sort.
#pragma once

#include <cstdint>

// Sorts all n + 1 suffixes of old_data[0..n) (n = old_size, 0 <= n <=
// INT32_MAX - 1), the empty suffix included, bytes compared unsigned and a
// proper prefix first. On return sa[k] is the position of the k-th smallest
// suffix (sa[0] = n) and rank is its inverse (sa[rank[p]] = p). Both arrays
// have n + 1 entries and may hold anything on entry; old_data is only read
// (and may be null when n = 0). Allocates nothing; its stack depth does not
// grow with n or with the input's structure.
void doubling_suffix_array(const std::uint8_t* old_data, std::int32_t old_size,
                           std::int32_t* sa, std::int32_t* rank);
