// SPDX-License-Identifier: MIT
// The delta scan's entry: the old file's search aids, then the scan on one
// thread (the oracle) or on several.
#include "delta_scan.h"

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
// The pair buckets and the filter of 9-byte strings pay on unrelated data
// but cost the executables far more: on biome-bin (28.6 MB) the scan took
// 1.7 times its CPU time with both, on one thread as on 15, and 1.2 times
// with the buckets alone, while they saved about a sixth on the unrelated
// pair. Until they are used only where they pay, the scan runs without
// them; the tests still check that they leave every decision as it is.
constexpr bool kUseSearchAids = false;

// Triples on their way to the sink, handed over kBatch at a time.
constexpr std::size_t kBatch = 256;
struct TripleBatch {
  TripleSink sink;
  std::size_t count = 0;
  bool stopped = false;
  ControlTriple triples[kBatch];

  // False once the sink has refused a batch.
  bool flush() {
    if (count != 0 && !stopped) stopped = !sink.put(sink.context, triples, count);
    count = 0;
    return !stopped;
  }
  bool add(const ControlTriple& t) {
    triples[count++] = t;
    return count < kBatch || flush();
  }
};

}  // namespace

ScanStatus delta_scan(const std::uint8_t* old_data, std::int64_t old_size,
                      const std::int32_t* sa, const std::uint8_t* new_data,
                      std::int64_t new_size, unsigned threads, TripleSink sink,
                      const SegmentedIndex* index) {
  ScanInputs in{old_data, old_size, sa, new_data, new_size};
  in.index = index;
  // Worth their passes over the old file only when the scan may search much.
  std::unique_ptr<PairBuckets> buckets;
  MatchFilter filter;
  if (kUseSearchAids && index == nullptr && new_size >= kBucketsFromSize) {
    const auto old_n = static_cast<std::int32_t>(old_size);
    try {
      buckets = std::make_unique<PairBuckets>();
      build_pair_buckets(old_data, old_n, threads, buckets.get());
      in.buckets = buckets.get();
    } catch (const std::bad_alloc&) {
      // Then every search starts in all of sa.
    }
    if (build_match_filter(old_data, old_n, threads, &filter)) in.filter = &filter;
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
