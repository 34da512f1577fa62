// SPDX-License-Identifier: MIT
// The delta scan's entry: the old file's search aids, then the scan on one
// thread (the oracle) or on several.
#include "delta_scan.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "match_filter.h"
#include "match_search.h"
#include "parallel_scan.h"
#include "scan_step.h"

namespace kovrel {

namespace {

// New files from this size on have the search aids built.
constexpr std::int64_t kBucketsFromSize = 1 << 16;
// The pair buckets and the filter of 9-byte strings make the searches of new
// data that the old file lacks cheap (most are not made at all) and cost
// executables, whose searches mostly find something, next to nothing: the
// filter's three bits share one word, the scan fetches it ahead and stops
// asking while searches find long matches, and searches ahead skip only the
// positions the scan will step over.

// True when the kFilterGram bytes at `gram` occur in the old file: a plain
// lower bound of them among the sorted suffixes (sa holds old_size + 1).
bool old_file_holds(const std::uint8_t* old_data, std::int64_t old_size,
                    const std::int32_t* sa, const std::uint8_t* gram) {
  auto suffix_below = [&](std::int32_t pos) {
    const std::int64_t len = std::min<std::int64_t>(old_size - pos, kFilterGram);
    const int c = std::memcmp(old_data + pos, gram, static_cast<std::size_t>(len));
    return c < 0 || (c == 0 && len < kFilterGram);
  };
  std::int64_t lo = 0;  // first index not known to sort below gram
  std::int64_t count = old_size + 1;
  while (count > 0) {
    const std::int64_t half = count / 2;
    if (suffix_below(sa[lo + half])) {
      lo += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  if (lo > old_size) return false;
  const std::int32_t pos = sa[lo];
  return old_size - pos >= kFilterGram &&
         std::memcmp(old_data + pos, gram, kFilterGram) == 0;
}

// Whether the search aids may pay: the share of new positions whose 9 bytes
// the old file lacks (where the filter saves a search), estimated from
// kSamples positions spread evenly over the new file, reaches one in
// kShortShare. Where nearly every position lies in a long match (a new file
// made of old stretches), the scan searches little and building them would
// cost more than they save; so too in executables with a few such positions
// (esbuild-bin, 7 %: their bytes mostly agree under the alignment, and the
// scan searches them anyway). Depends on the inputs alone.
constexpr std::int64_t kSamples = 1024;
constexpr std::int64_t kShortShare = 8;

bool search_aids_may_pay(const std::uint8_t* old_data, std::int64_t old_size,
                         const std::int32_t* sa, const std::uint8_t* new_data,
                         std::int64_t new_size) {
  if (old_size < kFilterGram) return false;  // searches there are short anyway
  std::int64_t missing = 0;
  for (std::int64_t k = 0; k < kSamples; ++k) {
    const std::int64_t at = (new_size - kFilterGram) * k / kSamples;
    if (!old_file_holds(old_data, old_size, sa, new_data + at)) ++missing;
  }
  return missing * kShortShare >= kSamples;
}

}  // namespace

void build_search_aids(const std::uint8_t* old_data, std::int64_t old_size, unsigned threads,
                       SearchAids* aids) {
  const auto old_n = static_cast<std::int32_t>(old_size);
  try {
    aids->buckets = std::make_unique<PairBuckets>();
    build_pair_buckets(old_data, old_n, threads, aids->buckets.get());
  } catch (const std::bad_alloc&) {
    // Then every search starts in all of sa.
    aids->buckets.reset();
  }
  aids->filtered = build_match_filter(old_data, old_n, threads, &aids->filter);
}

ScanStatus delta_scan(const std::uint8_t* old_data, std::int64_t old_size,
                      const std::int32_t* sa, const std::uint8_t* new_data,
                      std::int64_t new_size, unsigned threads, TripleSink sink,
                      const SegmentedIndex* index, const SearchAids* aids) {
  ScanInputs in{old_data, old_size, sa, new_data, new_size};
  in.index = index;
  // Worth their passes over the old file only when the scan may search much.
  SearchAids own;
  if (index == nullptr && new_size >= kBucketsFromSize &&
      search_aids_may_pay(old_data, old_size, sa, new_data, new_size)) {
    if (aids == nullptr) {
      build_search_aids(old_data, old_size, threads, &own);
      aids = &own;
    }
    in.buckets = aids->buckets.get();
    if (aids->filtered) in.filter = &aids->filter;
  }
  if (threads > 1) return parallel_delta_scan(in, threads, sink);
  TripleBatch batch;
  batch.sink = sink;
  auto state = std::make_unique<ScanState>();
  start_scan(in, state.get());
  ControlTriple t;
  while (scan_next_triple(in, state.get(), &t)) {
    if (!batch.add(t)) return ScanStatus::kStopped;
  }
  return batch.flush() ? ScanStatus::kDone : ScanStatus::kStopped;
}

}  // namespace kovrel
