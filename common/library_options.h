// SPDX-License-Identifier: MIT
// What every library call shares: its options, the thread count they resolve
// to, and progress reporting with cancellation.
#pragma once

#include <cstdint>
#include <new>

#include "kovrel.h"

namespace kovrel {

// Runs the body of a C entry point so that no exception leaves the library:
// std::bad_alloc becomes KOVREL_ERROR_NO_MEMORY and anything else
// KOVREL_ERROR_INTERNAL. What the body took is released on the way out by
// its owners' destructors, which also join the threads it started.
template <typename Body>
int guard_entry(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return KOVREL_ERROR_NO_MEMORY;
  } catch (...) {
    return KOVREL_ERROR_INTERNAL;
  }
}

}  // namespace kovrel

struct kovrel_options {
  unsigned threads = 0;  // 0: every core of the affinity mask
  kovrel_progress_fn progress = nullptr;
  void* progress_opaque = nullptr;
  bool checksums = false;  // creation appends the checksum trailer
  int effort = KOVREL_EFFORT_DEFAULT;  // a kovrel_effort
};

namespace kovrel {

// The effort a call with `options` (null: defaults) creates with.
int resolve_effort(const kovrel_options* options);

// Number of threads a call with `options` (null: defaults) may use: the set
// count capped at the cores of the CPU affinity mask (all of them when the
// count is 0); at least 1.
unsigned resolve_threads(const kovrel_options* options);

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

}  // namespace kovrel
