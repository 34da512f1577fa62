// SPDX-License-Identifier: MIT
// Suffix array of the old file, built by the engine's copy of libdivsufsort
// (its type B* buckets sorted on several threads) or, for mid-sized files on
// many cores, by the parallel doubling sort.
#pragma once

#include <cstdint>

#include "patch_format.h"

namespace kovrel {

// How a long sort reports its progress and learns that it should stop.
// report() is called on the calling thread alone, with the work done so far
// (0 to the old file's length, rising), at least every few tens of
// milliseconds of work; it returns false to stop the sort. A sort that
// cannot measure its work in those units often enough calls ask() (when
// not null) instead, which asks the same question without a new figure.
struct SortMonitor {
  bool (*report)(void* context, std::uint64_t done);
  void* context;
  bool (*ask)(void* context) = nullptr;
};

// How a sort ended. Tests as true when it sorted; the failures say why.
class SortResult {
 public:
  enum Outcome { kSorted, kNoMemory, kCancelled, kGaveUp };
  constexpr SortResult(Outcome outcome) : outcome_(outcome) {}  // NOLINT: implicit by design
  constexpr explicit operator bool() const { return outcome_ == kSorted; }
  constexpr Outcome outcome() const { return outcome_; }
  constexpr bool operator==(const SortResult&) const = default;

 private:
  Outcome outcome_;
};

// Sorts all n + 1 suffixes of old_data[0..n) (n = old_size, 0 <= n <=
// kMaxFileSize), the empty suffix included, bytes compared unsigned and a
// proper prefix first: on return sa[k] is the position of the k-th smallest
// suffix, so sa[0] = n. `sa` has n + 1 entries and may hold anything on
// entry; old_data is only read (and may be null when n = 0). The suffix array
// of a string is unique, so this equals what any exact sort gives, whatever
// `threads` (the most threads it may use, the calling one included). Beyond
// sa it takes a few hundred KiB. Returns kNoMemory when that memory cannot
// be had and kCancelled when `monitor` (may be null) asked to stop; sa then
// holds anything.
SortResult build_suffix_array(const std::uint8_t* old_data, std::int32_t old_size,
                        std::int32_t* sa, unsigned threads = 1,
                        const SortMonitor* monitor = nullptr);

// The same sort by the engine's copy of libdivsufsort alone, whatever the
// size and the threads (build_suffix_array may take the doubling sort
// instead); same contract.
SortResult divsufsort_suffix_array(const std::uint8_t* old_data, std::int32_t old_size,
                             std::int32_t* sa, unsigned threads,
                             const SortMonitor* monitor = nullptr);

}  // namespace kovrel
