// SPDX-License-Identifier: MIT
// Progress line of the commands on a terminal's standard error.
#include "progress_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics.h"

namespace {

// The started line, for the diagnostics and for signal handlers.
std::atomic<ProgressLine*> current_line{nullptr};

// Carriage return, then erase from the cursor to the end of the line.
constexpr char kEraseSequence[] = "\r\x1b[K";

// Leaves errno as it was: a report lands between the engine's calls, and an
// erase may run in a signal handler or just before a diagnostic.
void write_all(int fd, const char* text, std::size_t len) {
  const int saved_errno = errno;
  while (len > 0) {
    const ssize_t n = ::write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failing terminal must not change the run
    text += n;
    len -= static_cast<std::size_t>(n);
  }
  errno = saved_errno;
}

const char* stage_name(kovrel_stage stage) {
  switch (stage) {
    case KOVREL_STAGE_SORT: return "sorting";
    case KOVREL_STAGE_SCAN: return "scanning";
    case KOVREL_STAGE_WRITE: return "writing";
    case KOVREL_STAGE_APPLY: return "applying";
  }
  return "working";
}

// done * 100 / total without overflow, at most 100.
int percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0 || done >= total) return 100;
  if (total <= UINT64_MAX / 100) return static_cast<int>(done * 100 / total);
  return static_cast<int>(done / (total / 100));
}

void erase(ProgressLine* line) {
  if (!line->drawn.exchange(false)) return;
  write_all(line->fd, kEraseSequence, sizeof kEraseSequence - 1);
}

// The test seam's value, when the variable holds a plain decimal number.
bool test_seam_milliseconds(std::chrono::milliseconds* value) {
  const char* text = std::getenv(kProgressTestSeamVariable);
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long ms = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || ms > 3600000) return false;
  *value = std::chrono::milliseconds(static_cast<long long>(ms));
  return true;
}

}  // namespace

ProgressLine::~ProgressLine() { progress_line_stop(this); }

void progress_line_start(ProgressLine* line) {
  std::chrono::milliseconds seam{};
  if (test_seam_milliseconds(&seam)) {
    line->delay = seam;
    line->interval = seam;
  }
  line->in_place = ::isatty(line->fd) == 1;
  line->enabled = line->in_place || line->forced;
  line->drawn = false;
  line->start = std::chrono::steady_clock::now();
  line->shown_percent = -1;
  line->shown_stage = 0;
  current_line.store(line);
}

namespace {

// Writes the report of `stage` at `percent`: a line of its own in a log, the
// line redrawn in place on a terminal.
void show_report(ProgressLine* line, kovrel_stage stage, int percent) {
  char text[64];
  const int len =
      line->in_place
          ? std::snprintf(text, sizeof text, "\r%s: %s %d%%\x1b[K", kDiagnosticPrefix,
                          stage_name(stage), percent)
          : std::snprintf(text, sizeof text, "%s: %s %d%%\n", kDiagnosticPrefix,
                          stage_name(stage), percent);
  write_all(line->fd, text, static_cast<std::size_t>(len));
  line->shown_percent = percent;
  line->shown_stage = stage;
}

}  // namespace

int progress_line_report(void* opaque, std::uint64_t done, std::uint64_t total,
                         kovrel_stage stage) {
  auto* line = static_cast<ProgressLine*>(opaque);
  if (!line->enabled) return 0;
  const int percent = percent_of(done, total);
  if (percent == line->shown_percent && stage == line->shown_stage) return 0;
  if (!line->in_place) {
    // A log keeps every line: one per stage and per tenth of it.
    if (stage == line->shown_stage && percent / 10 == line->shown_percent / 10) return 0;
    show_report(line, stage, percent);
    return 0;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - line->start < line->delay) return 0;
  if (line->drawn && now - line->last_draw < line->interval) return 0;
  show_report(line, stage, percent);
  line->drawn = true;
  line->last_draw = now;
  return 0;
}

void progress_line_stop(ProgressLine* line) {
  line->enabled = false;
  erase(line);
  ProgressLine* expected = line;
  current_line.compare_exchange_strong(expected, nullptr);
}

void progress_line_erase_current() {
  ProgressLine* line = current_line.load();
  if (line != nullptr) erase(line);
}

const char* progress_stage_name(kovrel_stage stage) { return stage_name(stage); }
