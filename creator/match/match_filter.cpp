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

// At most 16 MiB: more would take the creation of the executables (biome-bin,
// bun-bin) above its memory bound of five times the old file plus the new
// one plus 96 MB.
constexpr int kMaxBitsLog2 = 27;
// The filter is sized to the power of two at or above kBitsPerGram bits per
// string (8 to 16, some 4 % of absent strings passing), or to kMaxBitsLog2
// when that is smaller but still kMinBitsPerGram per string (some 15 %).
constexpr std::int64_t kBitsPerGram = 8;
constexpr std::int64_t kMinBitsPerGram = 4;
constexpr std::int32_t kMinSlice = 1 << 20;
// Every string sets bits in a word far from the last one's, which waits for
// memory unless the word is fetched this many strings ahead.
constexpr std::int64_t kFetchAhead = 24;

}  // namespace

bool build_match_filter(const std::uint8_t* old_data, std::int32_t old_size,
                        unsigned threads, MatchFilter* filter) {
  const std::int64_t grams = std::int64_t{old_size} - kFilterGram + 1;
  if (grams < 1) return false;
  int bits_log2 = 7;  // two words at least, so that the word index has a bit
  while (bits_log2 < kMaxBitsLog2 &&
         (std::int64_t{1} << bits_log2) < kBitsPerGram * grams) {
    ++bits_log2;
  }
  if ((std::int64_t{1} << bits_log2) < kMinBitsPerGram * grams) return false;
  LargeArray<std::uint64_t> words =
      allocate_large_array<std::uint64_t>(std::size_t{1} << (bits_log2 - 6));
  if (!words) return false;

  std::uint64_t* const w = words.get();
  filter->words = std::move(words);
  filter->bits_log2 = bits_log2;
  const auto slices = static_cast<unsigned>(
      std::clamp<std::int64_t>(grams / kMinSlice, 1, std::max(threads, 1u)));
  if (slices == 1) {
    for (std::int64_t q = 0; q < grams; ++q) {
      if (q + kFetchAhead < grams) announce_filter_word(*filter, old_data + q + kFetchAhead);
      const std::uint64_t h = match_filter_hash(old_data + q);
      w[match_filter_word(*filter, h)] |= match_filter_bits(h);
    }
    return true;
  }
  auto fill = [&](unsigned k) {
    const std::int64_t begin = grams * k / slices;
    const std::int64_t end = grams * (k + 1) / slices;
    for (std::int64_t q = begin; q < end; ++q) {
      if (q + kFetchAhead < end) announce_filter_word(*filter, old_data + q + kFetchAhead);
      const std::uint64_t h = match_filter_hash(old_data + q);
      const std::uint64_t bits = match_filter_bits(h);
      std::atomic_ref<std::uint64_t> word(w[match_filter_word(*filter, h)]);
      // Strings that recur (runs, repeats) find their bits set: reading the
      // word leaves its cache line shared between the threads.
      if ((word.load(std::memory_order_relaxed) & bits) != bits) {
        word.fetch_or(bits, std::memory_order_relaxed);
      }
    }
  };
  run_slices(slices, fill);
  return true;
}

}  // namespace kovrel
