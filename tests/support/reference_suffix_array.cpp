// SPDX-License-Identifier: MIT
// Comparison-sort suffix array for tests.
#include "reference_suffix_array.h"

#include <algorithm>
#include <cstring>
#include <numeric>

// Starts from all positions 0 to n and sorts them by the suffix each one begins. For "aba" the
// result is 3, 2, 0, 1.
std::vector<std::int32_t> reference_suffix_array(const Bytes& data) {
  const std::size_t n = data.size();
  std::vector<std::int32_t> sa(n + 1);
  std::iota(sa.begin(), sa.end(), 0);
  std::sort(sa.begin(), sa.end(), [&](std::int32_t a, std::int32_t b) {
    const std::size_t len_a = n - static_cast<std::size_t>(a);
    const std::size_t len_b = n - static_cast<std::size_t>(b);
    const std::size_t common = std::min(len_a, len_b);
    if (common > 0) {
      const int c = std::memcmp(data.data() + a, data.data() + b, common);
      if (c != 0) return c < 0;
    }
    // Distinct positions have distinct lengths, so this settles equal prefixes and the empty
    // suffix without ties.
    return len_a < len_b;
  });
  return sa;
}
