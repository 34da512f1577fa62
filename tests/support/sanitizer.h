// SPDX-License-Identifier: MIT
// Which sanitizer, if any, this test binary was built with: some checks
// (address-space limits, thread counts) mean nothing under one. Header only,
// so that tests linking nothing but the library can use it.
#pragma once

#include <dirent.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KOVREL_TEST_UNDER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define KOVREL_TEST_UNDER_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(KOVREL_TEST_UNDER_ASAN)
#define KOVREL_TEST_UNDER_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(KOVREL_TEST_UNDER_TSAN)
#define KOVREL_TEST_UNDER_TSAN 1
#endif
#endif

#if defined(KOVREL_TEST_UNDER_ASAN) || defined(KOVREL_TEST_UNDER_TSAN)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#if defined(KOVREL_TEST_UNDER_TSAN)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// Threads of this process, for checking that a call leaves none running.
// ThreadSanitizer's runtime starts a thread of its own whenever it likes (and
// reports unjoined threads itself), so under it the count stays 0.
inline std::size_t running_threads() {
  if (kUnderThreadSanitizer) return 0;
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}
