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
// The pair buckets and the filter of 9-byte strings make the searches of new
// data that the old file lacks cheap (most are not made at all) and cost
// executables, whose searches mostly find something, next to nothing: the
// filter's two bits share one word, the scan fetches it ahead and stops
// asking while searches find long matches, and searches ahead skip only the
// positions the scan will step over.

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
  if (index == nullptr && new_size >= kBucketsFromSize) {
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
