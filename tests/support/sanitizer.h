// Which sanitizer, if any, this test binary was built with: some checks
// (address-space limits, thread counts) mean nothing under one.
#pragma once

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
