// SPDX-License-Identifier: MIT
// The delta scan: describes the new file against the old one as a sequence of
// control triples, which tile the new file in order.
#pragma once

#include <cstdint>
#include <memory>

#include "match_filter.h"
#include "match_search.h"
#include "scan_sink.h"
#include "segmented_index.h"

namespace kovrel {

// What the scan builds from the old file alone to search faster (when a
// sample of the new file says the searches will be many): the pair buckets
// and the match filter. Made ahead, they serve any number of scans of one
// old file at once; they change no triple.
struct SearchAids {
  std::unique_ptr<PairBuckets> buckets;  // null when it could not be had
  MatchFilter filter;
  bool filtered = false;  // `filter` is built
};

// Builds *aids for old_data[0..old_size) (which must fit in int32_t) on up
// to `threads` threads; what memory does not allow stays out.
void build_search_aids(const std::uint8_t* old_data, std::int64_t old_size, unsigned threads,
                       SearchAids* aids);

// Walks new_data[0..new_size) against old_data[0..old_size) and its suffix
// array sa (old_size + 1 entries) and hands every triple to `sink`, in order
// and in batches, as soon as it is final. The triples' diff and extra runs
// tile the new file: triple k's diff run pairs the new bytes from the end of
// triple k - 1 with old bytes from the old position reached so far (0, then
// moved by each diff_len + old_seek). threads == 1 is the sequential scan;
// more threads give exactly the same triples. Returns kStopped when the sink
// refused a batch (nothing more is delivered), kNoMemory when the parallel
// scan could not allocate its working memory (triples may already have been
// delivered), kDone otherwise. No thread is left running on return. With
// `index` (see ScanInputs), the searches go to its segments and sa is unused;
// without, both sizes must fit in int32_t. `aids`, when given, are those of
// this old file, built ahead; otherwise the scan builds its own if they pay.
ScanStatus delta_scan(const std::uint8_t* old_data, std::int64_t old_size,
                      const std::int32_t* sa, const std::uint8_t* new_data,
                      std::int64_t new_size, unsigned threads, TripleSink sink,
                      const SegmentedIndex* index = nullptr,
                      const SearchAids* aids = nullptr);

}  // namespace kovrel
