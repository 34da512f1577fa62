// SPDX-License-Identifier: MIT
// What every library call shares: its options, the thread count they resolve
// to, and progress reporting with cancellation.
#pragma once

#include <atomic>
#include <cstddef>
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
  int format = KOVREL_FORMAT_CLASSIC;  // a kovrel_format
  bool shared_reads = false;  // the old file's read_at may run on the library's threads
  std::uint64_t memory_limit = 0;  // creation's working memory; 0: the whole-file creation
  // Memory taken ahead by kovrel_options_reserve_memory: the suffix array of
  // an old file of `reserved_old_size` bytes, released by `release_reserved`
  // (the creator's, which knows how it was allocated). The first creation
  // with an old file of that size exchanges it for null, so that two calls
  // sharing the options never both take it.
  mutable std::atomic<void*> reserved{nullptr};
  std::size_t reserved_old_size = 0;
  void (*release_reserved)(void* memory, std::size_t old_size) = nullptr;

  kovrel_options() = default;
  kovrel_options(const kovrel_options&) = delete;
  kovrel_options& operator=(const kovrel_options&) = delete;
  ~kovrel_options();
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
  std::uint64_t reported = 0;  // the last `done` the callback was given
  bool cancelled = false;
};

// Starts `stage` with `total` units of work and reports 0 done. Returns false
// when the call is cancelled.
bool progress_begin(ProgressReporter* reporter, kovrel_stage stage, std::uint64_t total);

// Reports `done` units of the current stage (when due). Returns false when
// the call is cancelled.
bool progress_update(ProgressReporter* reporter, std::uint64_t done);

// Gives the callback the last report again, so that it may cancel during
// work that cannot count its progress in the stage's units. Returns false
// when the call is cancelled.
bool progress_poll(ProgressReporter* reporter);

}  // namespace kovrel
