// SPDX-License-Identifier: MIT
// Diagnostic routine behind `fatal` and `fatal_errno`.
#include "diagnostics.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "output_file.h"
#include "progress_line.h"

// The file layer's names this file uses unqualified.
using kovrel::discard_pending_output;

namespace {

constexpr int kFailureStatus = 1;

// `plain` selects the ending: a newline (fatal) or the saved error text
// (fatal_errno). Write results are deliberately ignored: a closed error stream
// must not change the exit status.
[[noreturn]] void report_and_exit(bool plain, int status, int saved_errno,
                                  const char* format, std::va_list* args) {
  progress_line_erase_current();
  std::fprintf(stderr, "%s: ", kDiagnosticPrefix);
  if (format != nullptr && args != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vfprintf(stderr, format, *args);
#pragma GCC diagnostic pop
  }
  if (plain) {
    std::fputs("\n", stderr);
  } else {
    std::fprintf(stderr, ": %s\n", std::strerror(saved_errno));
  }
  discard_pending_output();
#ifdef KOVREL_FATAL_THROWS
  throw FatalExit{status};
#else
  std::exit(status);
#endif
}

}  // namespace

void fatal(const char* format, ...) {
  const int saved_errno = errno;
  std::va_list args;
  va_start(args, format);
  report_and_exit(true, kFailureStatus, saved_errno, format, &args);
}

void fatal_errno(const char* format, ...) {
  const int saved_errno = errno;
  std::va_list args;
  va_start(args, format);
  report_and_exit(false, kFailureStatus, saved_errno, format, &args);
}

void fatal_errno() {
  const int saved_errno = errno;
  report_and_exit(false, kFailureStatus, saved_errno, nullptr, nullptr);
}

void fatal_commit_failure(const kovrel::OutputFile& out, const char* path) {
  if (out.written_in_part) fatal_errno("%s: written in part", path);
  fatal_errno("%s", path);
}

int run_command(int (*body)(int, char**), int argc, char** argv) {
  try {
    return body(argc, argv);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    fatal_errno();
  }
}
