// SPDX-License-Identifier: MIT
// The commands' progress line: "kovrel: STAGE NN%" on standard error, redrawn
// in place, only when standard error is a terminal and the run is long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "kovrel.h"

// State of one progress line. `fd` may be set before progress_line_start and
// the two durations before the first report (tests shorten them); the other
// fields belong to the functions below.
struct ProgressLine {
  int fd = 2;            // where the line is drawn: standard error
  bool forced = false;   // set before progress_line_start: draw also when fd is no terminal
  bool enabled = false;  // fd is a terminal, or forced
  bool in_place = false; // fd is a terminal: the line is redrawn in place
  std::atomic<bool> drawn{false};  // a line is on the screen now
  std::chrono::milliseconds delay{1000};     // nothing is drawn earlier in the run
  std::chrono::milliseconds interval{250};   // shortest time between two redraws
  std::chrono::steady_clock::time_point start{};
  std::chrono::steady_clock::time_point last_draw{};
  int shown_percent = -1;
  int shown_stage = 0;

  ProgressLine() = default;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Stops the line (progress_line_stop), so that a run left by an exception
  // (a fuzz build's failure path) leaves neither a drawn line nor a dangling
  // line for the diagnostics.
  ~ProgressLine();
};

// Test seam, set only by the command tests: when this environment variable
// holds a number of milliseconds, progress_line_start uses it as both the
// delay and the interval, so that a short run on a pseudo-terminal draws its
// lines. Not a user setting; undocumented on purpose.
inline constexpr const char* kProgressTestSeamVariable = "KOVREL_TEST_SEAM_PROGRESS_MS";

// The two calls a command makes around a library call:
//
//   ProgressLine line;
//   progress_line_start(&line);                  // at the start of the run
//   kovrel_options_set_progress(options, progress_line_report, &line);
//   ... kovrel_create(...) or kovrel_apply(...) ...
//   progress_line_stop(&line);                   // before printing or exiting
//
// A diagnostic needs no call: `fatal` and `fatal_errno` erase the line first.

// Starts the clock of `line` and makes it the one that diagnostics erase. The
// line draws only if `line->fd` (standard error unless set before) is a
// terminal, or when `forced`; otherwise it never writes a byte. Applies the
// test seam above.
void progress_line_start(ProgressLine* line);

// kovrel_progress_fn for kovrel_options_set_progress, with `opaque` a started
// ProgressLine. On a terminal, draws "\rkovrel: STAGE NN%" and erases to
// the end of the line, once the run has lasted `delay`, at most once per
// `interval` and only when the text changes. Forced onto a file or a pipe
// (a CI log), writes "kovrel: STAGE NN%\n" lines instead, never redrawn:
// one when a stage starts and one each time it passes a multiple of 10%.
// Never cancels: always returns 0.
int progress_line_report(void* opaque, std::uint64_t done, std::uint64_t total,
                         kovrel_stage stage);

// Erases the line if one is drawn, stops `line` being the one that
// diagnostics erase, and keeps later reports from drawing.
void progress_line_stop(ProgressLine* line);

// Erases the line of the started ProgressLine, if any is drawn. Async-signal
// safe (one write(2)), so a signal handler may call it too. Called by the
// diagnostics before they print.
void progress_line_erase_current();

// The word of `stage` in the line ("sorting", "scanning", "writing",
// "applying"), which also names the stage in a diagnostic.
const char* progress_stage_name(kovrel_stage stage);
