// SPDX-License-Identifier: MIT
// Suffix array of the old file. The engine's copy of libdivsufsort sorts the
// n non-empty suffixes in O(n log n) worst case and linear space beyond the
// array itself, its stages on several threads; the empty suffix, which sorts
// before all of them, goes in front by hand.
//
// It is the engine's only suffix sort, and its doubling passes
// (double_ranks) the only prefix doubling: a second sort by doubling alone,
// which took 4 bytes of ranks per old byte, once sorted old files of 4 to
// 16 MiB on 4 or more cores, but the library's own threaded stages overtook
// it (on 4 and 15 threads, 1.0-2.5x its speed on the corpus's old files in
// that range, on none slower by more than 5 %), so it was retired.
#include "suffix_array.h"

#include <new>

#include "kovrel_divsufsort.h"
#include "thread_start.h"

namespace kovrel {

namespace {

// Below this size the library sort's threads cost more than they save: a
// file of 1 MiB takes it some tens of milliseconds on one.
constexpr std::int32_t kThreadedSortFrom = std::int32_t{1} << 20;

// The sort's threads, started by the engine's rules (thread_start.h): one
// group per thread, its handle.
int start_sort_thread(void*, void (*run)(void*), void* arg, void** handle) {
  auto* group = new (std::nothrow) ThreadGroup;
  if (group == nullptr) return 1;
  if (!group->start([run, arg] { run(arg); })) {
    delete group;
    return 1;
  }
  *handle = group;
  return 0;
}

void join_sort_thread(void*, void* handle) {
  auto* group = static_cast<ThreadGroup*>(handle);
  group->join();
  delete group;
}

int poll_monitor(void* context, std::int64_t done) {
  const auto* monitor = static_cast<const SortMonitor*>(context);
  return monitor->report(monitor->context, static_cast<std::uint64_t>(done)) ? 0 : 1;
}

}  // namespace

SortResult build_suffix_array(const std::uint8_t* old_data, std::int32_t old_size,
                        std::int32_t* sa, unsigned threads, const SortMonitor* monitor) {
  return divsufsort_suffix_array(old_data, old_size, sa,
                                 old_size < kThreadedSortFrom ? 1 : threads, monitor);
}

SortResult divsufsort_suffix_array(const std::uint8_t* old_data, std::int32_t old_size,
                             std::int32_t* sa, unsigned threads, const SortMonitor* monitor) {
  sa[0] = old_size;
  // The sort rejects a null text even for n = 0; nothing is left to sort.
  if (old_size == 0) return SortResult::kSorted;
  divsufsort_internal::sort_control control;
  control.threads = {start_sort_thread, join_sort_thread, nullptr};
  if (monitor != nullptr) {
    control.poll = poll_monitor;
    control.context = const_cast<SortMonitor*>(monitor);
  }
  // Its only failures besides bad arguments (excluded here) are allocation
  // and the monitor's stop.
  const std::int32_t rc = divsufsort_internal::divsufsort(
      old_data, sa + 1, old_size, threads, &control);
  if (rc != 0) return rc == -3 ? SortResult::kCancelled : SortResult::kNoMemory;
  return SortResult::kSorted;
}

}  // namespace kovrel
