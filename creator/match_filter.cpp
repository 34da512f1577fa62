// SPDX-License-Identifier: MIT
// The old file's 9-byte strings as a bit set. Threads set bits of shared
// words with atomic or, so the set is the same whatever their number and
// timing.
#include "match_filter.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "thread_start.h"

namespace kovrel {

namespace {

constexpr int kMaxBitsLog2 = 27;  // 16 MiB
constexpr std::int32_t kMinSlice = 1 << 20;

}  // namespace

bool build_match_filter(const std::uint8_t* old_data, std::int32_t old_size,
                        unsigned threads, MatchFilter* filter) {
  const std::int64_t grams = std::int64_t{old_size} - kFilterGram + 1;
  if (grams < 1) return false;
  int bits_log2 = 6;
  while (bits_log2 < kMaxBitsLog2 && (std::int64_t{1} << bits_log2) < 4 * grams) ++bits_log2;
  if ((std::int64_t{1} << bits_log2) < 4 * grams) return false;
  LargeArray<std::uint64_t> words =
      allocate_large_array<std::uint64_t>(std::size_t{1} << (bits_log2 - 6));
  if (!words) return false;

  std::uint64_t* const w = words.get();
  const auto slices = static_cast<unsigned>(
      std::clamp<std::int64_t>(grams / kMinSlice, 1, std::max(threads, 1u)));
  if (slices == 1) {
    for (std::int64_t q = 0; q < grams; ++q) {
      const std::uint64_t bit = match_filter_hash(old_data + q, bits_log2);
      w[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    filter->words = std::move(words);
    filter->bits_log2 = bits_log2;
    return true;
  }
  auto fill = [&](unsigned k) {
    const std::int64_t begin = grams * k / slices;
    const std::int64_t end = grams * (k + 1) / slices;
    for (std::int64_t q = begin; q < end; ++q) {
      const std::uint64_t bit = match_filter_hash(old_data + q, bits_log2);
      std::atomic_ref<std::uint64_t>(w[bit >> 6])
          .fetch_or(std::uint64_t{1} << (bit & 63), std::memory_order_relaxed);
    }
  };
  ThreadGroup started;
  unsigned k = 1;
  // The slices whose thread could not start are filled here.
  for (; k < slices; ++k) {
    if (!started.start([&fill, k] { fill(k); })) break;
  }
  fill(0);
  for (unsigned rest = k; rest < slices; ++rest) fill(rest);
  started.join();
  filter->words = std::move(words);
  filter->bits_log2 = bits_log2;
  return true;
}

}  // namespace kovrel
