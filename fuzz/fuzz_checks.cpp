// SPDX-License-Identifier: MIT
// Process-level checks of the fuzz targets.
#include "fuzz_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int lowest_free_fd() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fuzz_fail("cannot open /dev/null");
  ::close(fd);
  return fd;
}

bool threads_return_to(std::size_t count) {
  for (int wait = 0; wait < 1000; ++wait) {
    if (running_threads() <= count) return true;
    ::usleep(1000);
  }
  return false;
}

// A finding is also handed to the sanitizer's report (its log_path, when
// one is set), where a sanitizer is in.
extern "C" void __sanitizer_report_error_summary(const char* summary)
    __attribute__((weak));

void fuzz_fail(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  if (__sanitizer_report_error_summary != nullptr) {
    __sanitizer_report_error_summary(what);
  }
  std::abort();
}
