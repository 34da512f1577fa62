// SPDX-License-Identifier: MIT
// The delta scan of the smallest-patch mode: the greedy scan with chosen
// take margin and extension rule, run on fixed segments of the new file so
// that it spreads over threads without its triples depending on their
// number.
#pragma once

#include <cstdint>
#include <vector>

#include "patch_format.h"
#include "scan_step.h"

namespace kovrel {

// New bytes per segment of the segmented scan: fixed, so that the triples are
// a function of the inputs alone.
inline constexpr std::int32_t kBestSegmentBytes = 2 << 20;

// The choices of one segmented scan. The plain scan is {8, 2, 1}.
struct ScanProfile {
  // A new match is taken when it is longer than what the previous alignment
  // gets right by more than this many bytes.
  std::int32_t take_margin;
  // Extensions end where agree_weight * agreeing - length_weight * length
  // is highest: they go on through stretches in which more than
  // length_weight / agree_weight of the bytes agree.
  std::int32_t agree_weight;
  std::int32_t length_weight;
};

// Scans new_data against old_data as the greedy scan does, with the choices
// of `profile`, and starts afresh at every kBestSegmentBytes of the new file,
// each segment aligned by a search at its first byte. Stores triples that
// tile the new file in *out (none for an empty new file); every diff run
// lies inside the old file, and the last triple's old_seek is 0. Uses up to
// `threads` threads (the calling one included); the triples never depend on
// that number. Returns false when memory ran short (*out is then
// unspecified). All fields of the profile >= 0, the weights >= 1. Both
// files fit the search's int32_t positions (in.index is null): larger ones
// get the default patch.
bool scan_with_profile(const ScanInputs& in, const ScanProfile& profile, unsigned threads,
                       std::vector<ControlTriple>* out);

// The segmented scan under several profiles, and what each segment of each
// costs as a patch of its own.
struct ProfileScans {
  std::vector<std::vector<ControlTriple>> triples;  // one per profile
  std::vector<std::size_t> estimate;  // per profile: its segments' costs summed
  // For each segment, the triples of the profile whose segment costs least
  // (the first profile on a tie), and the sum of those costs.
  std::vector<ControlTriple> mixed;
  std::size_t mixed_estimate = 0;
};

// scan_with_profile under each of `profiles` (not empty) at once, sharing
// the threads and the searches (each position of a segment is searched once
// for all margins), then the costs: each segment's triples compressed on
// their own (control, diff and extra stream, the seek after the last one
// taken as 0), by compressors of 300 k blocks, once for spans that several
// profiles made alike. in.buckets and in.filter, when given, make the
// searches cheaper and change no triple. Same failure rule.
bool scan_with_profiles(const ScanInputs& in, const std::vector<ScanProfile>& profiles,
                        unsigned threads, ProfileScans* out);

}  // namespace kovrel
