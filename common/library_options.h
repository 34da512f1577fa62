// SPDX-License-Identifier: MIT
// What every library call shares: its options, the thread count they resolve
// to, and progress reporting with cancellation.
#pragma once

#include <cstdint>

#include "kovrel.h"

struct kovrel_options {
  unsigned threads = 0;  // 0: every core of the affinity mask
  kovrel_progress_fn progress = nullptr;
  void* progress_opaque = nullptr;
  bool checksums = false;  // creation appends the checksum trailer
  int effort = KOVREL_EFFORT_DEFAULT;  // a kovrel_effort
};

// Number of threads a call with `options` (null: defaults) uses: the set
// count, or the number of cores in the process's CPU affinity mask; at least 1.
unsigned resolve_threads(const kovrel_options* options);

// Cores in the calling thread's CPU affinity mask (at least 1).
unsigned affinity_cores();

// Progress of one call, reported through the options' callback. Reports are
// thinned out: at most one per 1/256 of the total per stage, plus the first
// and the last. `cancelled` stays true once the callback asked to stop.
struct ProgressReporter {
  const kovrel_options* options = nullptr;
  kovrel_stage stage = KOVREL_STAGE_SORT;
  std::uint64_t total = 0;
  std::uint64_t next_report = 0;
  bool cancelled = false;
};

// Starts `stage` with `total` units of work and reports 0 done. Returns false
// when the call is cancelled.
bool progress_begin(ProgressReporter* reporter, kovrel_stage stage, std::uint64_t total);

// Reports `done` units of the current stage (when due). Returns false when
// the call is cancelled.
bool progress_update(ProgressReporter* reporter, std::uint64_t done);
