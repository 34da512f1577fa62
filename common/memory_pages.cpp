// SPDX-License-Identifier: MIT
// The huge-page hint and the parallel page population of large buffers.
#include "memory_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "thread_start.h"

namespace kovrel {

namespace {

constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
constexpr std::uintptr_t kPage = 4096;
// From this size a buffer is asked to be backed by huge pages.
constexpr std::size_t kHugeHintFrom = std::size_t{8} << 20;
// Each populating thread takes at least this much; smaller buffers are
// faulted in by their first use.
constexpr std::size_t kPopulateSlice = std::size_t{32} << 20;

}  // namespace

bool huge_page_interior(const void* data, std::size_t bytes, std::uintptr_t* first,
                        std::uintptr_t* last) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  if (begin > UINTPTR_MAX - bytes) return false;
  *first = (begin + kHuge - 1) & ~(kHuge - 1);
  *last = (begin + bytes) & ~(kHuge - 1);
  return *last > *first;
}

void hint_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  std::uintptr_t first = 0;
  std::uintptr_t last = 0;
  if (bytes < kHugeHintFrom || !huge_page_interior(data, bytes, &first, &last)) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

namespace {

// Threads that populate `bytes` bytes: at most one per kPopulateSlice.
unsigned populate_slices(std::size_t bytes, unsigned threads) {
  return static_cast<unsigned>(std::min<std::size_t>(cap_threads(threads), bytes / kPopulateSlice));
}

}  // namespace

bool populate_pays(std::size_t bytes, unsigned threads) {
  return populate_slices(bytes, threads) >= 2;
}

void populate_pages(void* data, std::size_t bytes, unsigned threads) {
#ifdef __linux__
  // MADV_POPULATE_WRITE (Linux 5.14), which older C library headers lack.
  constexpr int kMadvPopulateWrite = 23;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  if (begin > UINTPTR_MAX - bytes) return;
  const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kPage - 1);
  if (last <= first) return;
  const std::uintptr_t span = last - first;
  const unsigned slices = populate_slices(span, threads);
  if (slices < 2) return;
  // Slice bounds on huge-page boundaries where they can be, so that no huge
  // page is split between two threads.
  auto bound = [&](unsigned k) {
    if (k == slices) return last;
    const std::uintptr_t at = first + span / slices * k;
    return std::max(first, std::min(last, at & ~(kHuge - 1)));
  };
  auto populate = [&](unsigned k) {
    const std::uintptr_t from = bound(k);
    const std::uintptr_t to = bound(k + 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, kMadvPopulateWrite);
  };
  run_slices(slices, populate);
#else
  (void)data;
  (void)bytes;
  (void)threads;
#endif
}

}  // namespace kovrel
