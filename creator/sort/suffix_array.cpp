// SPDX-License-Identifier: MIT
// Suffix array of the old file. The engine's copy of libdivsufsort sorts the
// n non-empty suffixes in O(n log n) worst case and linear space beyond the
// array itself, its type B* buckets on several threads; the empty suffix,
// which sorts before all of them, goes in front by hand. With enough cores
// and a file small enough for its rank array, the parallel doubling sort is
// faster and gives the same array.
#include "suffix_array.h"

#include <new>

#include "kovrel_divsufsort.h"
#include "parallel_suffix_sort.h"
#include "thread_start.h"

namespace kovrel {

namespace {

// Below this many threads the library sort is as fast; below this size the
// threads cost more than they save.
constexpr unsigned kParallelSortThreads = 4;
constexpr std::int32_t kParallelSortMinSize = std::int32_t{4} << 20;
// Below this size the library sort's threads cost more than they save: a
// file of 1 MiB takes it some tens of milliseconds on one.
constexpr std::int32_t kThreadedSortFrom = std::int32_t{1} << 20;
// The parallel sort may take this much working memory beyond the array: its
// rank array alone is four times the old file, so this admits old files of
// up to about 16 MiB. It may sort this many entries per input byte over all
// its passes: executables take one to three, a tar of source files seven;
// inputs with long repeats everywhere give up after a few passes. And it
// leaves files whose largest two-byte bucket holds a third of all suffixes
// (long runs, short periods) to the library, which sorts them in moments;
// the largest bucket of the executables holds 8 to 20 %.
// Files made mostly of long copies (twin images, repeated sections; the
// executables sample at 0 to 10 %, a tar of sources at 43 %) take too many
// passes, which a sample shows before the first one.
constexpr ParallelSortLimits kParallelSortLimits{std::size_t{72} << 20, 8, 33, 60};
// The rank array alone, 4 (n + 1) bytes, must fit the working memory: larger
// files go to the library without a look.
constexpr std::int32_t kParallelSortMaxSize =
    static_cast<std::int32_t>(kParallelSortLimits.memory / 4 - 1);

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
  if (threads >= kParallelSortThreads && old_size >= kParallelSortMinSize &&
      old_size <= kParallelSortMaxSize) {
    const SortResult parallel =
        parallel_suffix_sort(old_data, old_size, sa, threads, kParallelSortLimits, monitor);
    // Beyond its limits the doubling sort leaves the file to the library,
    // but a stop is a stop. (The library's figures start again from 0; the
    // progress reporter shows none below the last.)
    if (parallel || parallel.outcome() == SortResult::kCancelled) return parallel;
  }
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
