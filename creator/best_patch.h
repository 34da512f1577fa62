// SPDX-License-Identifier: MIT
// The smallest-patch mode: several choosers of triples, one patch format;
// the candidate whose streams compress smallest is written.
#pragma once

#include <cstdint>
#include <vector>

#include "kovrel.h"
#include "library_options.h"
#include "best_scan.h"
#include "scan_step.h"

namespace kovrel {

// The three compressed streams (control, diff, extra) of the smallest patch
// among these candidates, in this order, the earlier kept on a tie: the
// plain scan's triples (so the result is never larger than the default
// patch), the segmented scan under each of kBestProfiles whose measured
// cost is near the best, the per-segment mixture of those scans, and one
// triple that carries the whole new file as extra bytes (so never larger
// than not diffing). `in.sa` must be the finished suffix array. Scans on up
// to `threads` threads (the plain scan and the profiles' side by side on
// shares of them), compresses on compressor threads beyond them as the
// default patch does; the bytes never depend on that number. Reports SCAN
// progress through `progress`. Returns KOVREL_OK, KOVREL_ERROR_NO_MEMORY,
// KOVREL_ERROR_CANCELLED or KOVREL_ERROR_INTERNAL (the streams are then
// unspecified).
kovrel_status make_smallest_streams(const ScanInputs& in, unsigned threads,
                                    ProgressReporter* progress,
                                    std::vector<std::uint8_t> streams[3]);

// The triple sequences that make_smallest_streams would compress after the
// plain scan's (the profiles' scans whose measured cost is near the
// mixture's, then the mixture), for another back end to measure. Uses up to
// `threads` threads; the triples never depend on that number.
// KOVREL_ERROR_NO_MEMORY when a scan cannot have its memory.
kovrel_status best_candidate_triples(const ScanInputs& in, unsigned threads,
                                     std::vector<std::vector<ControlTriple>>* candidates);

// The profiles of the segmented scans that make_smallest_streams tries.
extern const std::vector<ScanProfile> kBestProfiles;

// Compresses the streams of `triples`, which must tile new[0..new_size) with
// every diff run inside the old file (KOVREL_ERROR_INTERNAL otherwise), on
// `compressors` threads (0: the calling one). Gives up with *over = true
// (streams unspecified) once the compressed bytes pass `limit`; whether it
// notices early depends on timing, its verdict never does. For the tests and
// the benchmark as well as the chooser.
kovrel_status compress_triples(const ScanInputs& in, const std::vector<ControlTriple>& triples,
                               unsigned compressors, std::vector<std::uint8_t> streams[3],
                               std::size_t limit = SIZE_MAX, bool* over = nullptr);

}  // namespace kovrel
