// SPDX-License-Identifier: MIT
// Options, status names, version and progress of the library's calls.
#include "library_options.h"

#include <new>

#include "error_record.h"
#include "thread_start.h"

namespace kovrel {

// Implements the option setters, the status and version queries, and the progress reports of a
// call. Setters check their arguments before storing anything, so a refused value leaves the
// options as they were and goes through record_failure. Work starts a stage with progress_begin
// and then calls progress_update or progress_poll; reports reach the callback through tell.
// Cancellation is kept in the reporter, so later calls return false without calling back, even in
// a new stage.
unsigned resolve_threads(const kovrel_options* options) {
  return kovrel::cap_threads(options != nullptr ? options->threads : 0);
}

int resolve_effort(const kovrel_options* options) {
  return options != nullptr ? options->effort : KOVREL_EFFORT_DEFAULT;
}

namespace {

// Gives the callback `done` of the current stage; false, and cancelled from
// then on, when it asks to stop. The reporter has a callback.
bool tell(ProgressReporter* reporter, std::uint64_t done) {
  const kovrel_options* options = reporter->options;
  // Stored before the callback runs, so that progress_poll can repeat this value.
  reporter->reported = done;
  if (options->progress(options->progress_opaque, done, reporter->total, reporter->stage) != 0) {
    reporter->cancelled = true;
  }
  return !reporter->cancelled;
}

}  // namespace

bool progress_begin(ProgressReporter* reporter, kovrel_stage stage, std::uint64_t total) {
  reporter->stage = stage;
  reporter->total = total;
  // A threshold of 0 makes the report of 0 below due at once, whatever the previous stage left
  // here.
  reporter->next_report = 0;
  return progress_update(reporter, 0);
}

bool progress_update(ProgressReporter* reporter, std::uint64_t done) {
  if (reporter->cancelled) return false;
  const kovrel_options* options = reporter->options;
  if (options == nullptr || options->progress == nullptr) return true;
  // A count that reaches the total passes regardless of the threshold, so the end of a stage is
  // reported.
  if (done < reporter->next_report && done < reporter->total) return true;
  // With a total of 1000 the step is 1000 / 256 + 1 = 4, so after 0 the next report is due at 4.
  // The 1 added keeps the step above zero for totals below 256.
  reporter->next_report = done + reporter->total / 256 + 1;
  return tell(reporter, done);
}

bool progress_poll(ProgressReporter* reporter) {
  if (reporter->cancelled) return false;
  const kovrel_options* options = reporter->options;
  if (options == nullptr || options->progress == nullptr) return true;
  // Skips the threshold and leaves next_report alone, so polling does not delay the regular
  // reports.
  return tell(reporter, reporter->reported);
}
}  // namespace kovrel

using namespace kovrel;

kovrel_options::~kovrel_options() {
  // The exchange leaves null behind, so memory that a creation has already taken is not released
  // here a second time.
  if (void* memory = reserved.exchange(nullptr)) release_reserved(memory, reserved_old_size);
}

extern "C" {

// The names are string literals: the caller must not free them, and a code not listed gets the
// default text.
const char* kovrel_status_name(int status) {
  switch (status) {
    case KOVREL_OK: return "success";
    case KOVREL_ERROR_CORRUPT_PATCH: return "corrupt patch";
    case KOVREL_ERROR_TOO_LARGE: return "input too large";
    case KOVREL_ERROR_NO_MEMORY: return "out of memory";
    case KOVREL_ERROR_READ: return "read failed";
    case KOVREL_ERROR_WRITE: return "write failed";
    case KOVREL_ERROR_CANCELLED: return "cancelled";
    case KOVREL_ERROR_INVALID_ARGUMENT: return "invalid argument";
    case KOVREL_ERROR_INTERNAL: return "internal error";
    case KOVREL_ERROR_WRONG_OLD_FILE: return "wrong old file";
    case KOVREL_ERROR_UNSUPPORTED: return "unsupported";
    case KOVREL_ERROR_IO: return "file access failed";
    default: return "unknown status";
  }
}

unsigned kovrel_version_number(void) { return KOVREL_VERSION_NUMBER; }
const char* kovrel_version_string(void) { return KOVREL_VERSION_STRING; }

// Returns null when memory runs out, as no exception may cross the C interface.
kovrel_options* kovrel_options_create(void) { return new (std::nothrow) kovrel_options; }
// Null is accepted, since deleting a null pointer does nothing.
void kovrel_options_free(kovrel_options* options) { delete options; }

int kovrel_options_set_threads(kovrel_options* options, unsigned threads) {
  if (options == nullptr) return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  options->threads = threads;
  return KOVREL_OK;
}

int kovrel_options_set_checksums(kovrel_options* options, int enable) {
  if (options == nullptr) return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  options->checksums = enable != 0;
  return KOVREL_OK;
}

int kovrel_options_set_effort(kovrel_options* options, int effort) {
  if (options == nullptr ||
      (effort != KOVREL_EFFORT_DEFAULT && effort != KOVREL_EFFORT_BEST)) {
    return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  options->effort = effort;
  return KOVREL_OK;
}

int kovrel_options_set_format(kovrel_options* options, int format) {
  if (options == nullptr || (format != KOVREL_FORMAT_CLASSIC && format != KOVREL_FORMAT_2)) {
    return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  options->format = format;
  return KOVREL_OK;
}

int kovrel_options_set_shared_reads(kovrel_options* options, int enable) {
  if (options == nullptr) return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  options->shared_reads = enable != 0;
  return KOVREL_OK;
}

int kovrel_options_set_memory_limit(kovrel_options* options, uint64_t bytes) {
  // Zero is let through because it stands for no limit; other values below the minimum are
  // refused.
  if (options == nullptr || (bytes != 0 && bytes < KOVREL_MIN_MEMORY_LIMIT)) {
    return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  options->memory_limit = bytes;
  return KOVREL_OK;
}

// A null fn is valid and turns reporting off, which also leaves the call no callback to cancel it.
// The opaque pointer is only stored and handed back, so it must outlive the calls that use these
// options.
int kovrel_options_set_progress(kovrel_options* options, kovrel_progress_fn fn, void* opaque) {
  if (options == nullptr) return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  options->progress = fn;
  options->progress_opaque = opaque;
  return KOVREL_OK;
}

}  // extern "C"
