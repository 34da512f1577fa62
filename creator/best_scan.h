// SPDX-License-Identifier: MIT
// The delta scan of the smallest-patch mode: the greedy scan with a chosen
// take margin, run on fixed segments of the new file so that it spreads over
// threads without its triples depending on their number.
#pragma once

#include <cstdint>
#include <vector>

#include "patch_format.h"
#include "scan_step.h"

// New bytes per segment of the segmented scan: fixed, so that the triples are
// a function of the inputs alone.
inline constexpr std::int32_t kBestSegmentBytes = 2 << 20;

// Scans new_data against old_data as the greedy scan does, but takes a new
// match only when it is longer than what the previous alignment gets right
// by more than `take_margin` bytes (the plain scan's margin is 8), and starts
// afresh at every kBestSegmentBytes of the new file, each segment aligned by
// a search at its first byte. Stores triples that tile the new file in *out
// (none for an empty new file); every diff run lies inside the old file, and
// the last triple's old_seek is 0. Uses up to `threads` threads (the calling
// one included); the triples never depend on that number. Returns false when
// memory ran short (*out is then unspecified). take_margin >= 0.
bool scan_with_margin(const ScanInputs& in, std::int32_t take_margin, unsigned threads,
                      std::vector<ControlTriple>* out);

// The segmented scan at several margins, and what each segment of each
// costs as a patch of its own.
struct MarginScans {
  std::vector<std::vector<ControlTriple>> triples;  // one per margin
  std::vector<std::size_t> estimate;  // per margin: its segments' costs summed
  // For each segment, the triples of the margin whose segment costs least
  // (the first margin on a tie), and the sum of those costs.
  std::vector<ControlTriple> mixed;
  std::size_t mixed_estimate = 0;
};

// scan_with_margin at each of `margins` (not empty) at once, sharing the
// threads, then the costs: each segment's triples compressed on their own
// (control, diff and extra stream, the seek after the last one taken as 0),
// on at most 3 of the threads. Same failure rule.
bool scan_with_margins(const ScanInputs& in, const std::vector<std::int32_t>& margins,
                       unsigned threads, MarginScans* out);
