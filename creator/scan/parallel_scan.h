// SPDX-License-Identifier: MIT
// The delta scan on several threads, with exactly the sequential scan's
// triples.
#pragma once

#include <cstdint>

#include "scan_sink.h"
#include "scan_step.h"

namespace kovrel {

// How the parallel scan cuts the new file.
struct ParallelScanLayout {
  std::int64_t segment;  // new bytes per segment, at least 1
  std::int64_t warmup;   // bytes a speculative scan runs before its segment
  unsigned window;       // segments claimed ahead of the joined output, >= 1
  // Tests only: the joiner waits for the workers to scan every segment
  // instead of passing those nobody has claimed yet, so that how often it
  // joins depends on the inputs and not on how busy the machine is.
  bool patient = false;
  // A speculative scan that reaches the end of its segment inside a triple
  // this long stops there; the joiner resumes from where it stopped.
  std::int64_t long_triple = 64 << 10;
};

// What a parallel scan did, for tests and benchmarks.
struct ParallelScanStats {
  std::int64_t joined_segments;   // segments whose records were used
  std::int64_t own_triples;       // triples the joiner scanned itself
  std::int64_t cycle_joins;       // moves inside those taken from a segment's cycle points
  std::int64_t recorded_triples;  // triples all speculative scans recorded
};

// The layout delta_scan uses for `threads` threads on a new file of
// `new_size` bytes.
ParallelScanLayout default_scan_layout(std::int64_t new_size, unsigned threads);

// delta_scan on `threads` threads (the calling one included) with `layout`:
// the same triples as the sequential scan, delivered to `sink` from the
// calling thread, in order, as they become final. Returns only when every
// thread it started has ended.
ScanStatus parallel_delta_scan(const ScanInputs& in, unsigned threads,
                               TripleSink sink, ParallelScanLayout layout,
                               ParallelScanStats* stats = nullptr);
ScanStatus parallel_delta_scan(const ScanInputs& in, unsigned threads,
                               TripleSink sink);

}  // namespace kovrel
