// SPDX-License-Identifier: MIT
// Suffix array of the old file. The engine's copy of libdivsufsort sorts the
// n non-empty suffixes in O(n log n) worst case and linear space beyond the
// array itself, its type B* buckets on several threads; the empty suffix,
// which sorts before all of them, goes in front by hand. With enough cores,
// for a file small enough for its rank array whose bytes look random, the
// parallel doubling sort is faster and gives the same array.
//
// Why two sorts (and two prefix doublings, the library copy's double_ranks
// and parallel_suffix_sort): on 15 threads the doubling sort creates the
// patch of a 16 MiB random pair in 0.23 s where the library copy takes
// 0.36 s (after sssort nearly every suffix of random data is told apart, and
// the induced passes, which the doubling sort does not have, are most of the
// time); on the corpus's executables, texts and tars of 4 to 16 MiB the
// library copy is 1.0-2.5x as fast and needs no rank array. So the doubling
// sort takes only files whose byte pairs are spread evenly.
#include "suffix_array.h"

#include <algorithm>
#include <new>
#include <vector>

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
// The doubling sort is the faster only where the byte pairs are spread
// evenly (compressed or random data): the most frequent of a sample of
// them must be below this many per mille. The corpus's executables sample
// at 120 to 200, its texts and tars at 20 to 95, 16 MiB of random data at
// 0.05.
constexpr unsigned kEvenPairsPerMille = 10;
// One byte pair in this many is sampled.
constexpr std::int32_t kPairSampleStride = 61;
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

// Whether the byte pairs of data[0..n) (n >= 2) look evenly spread: a
// sample of them, none of which is as frequent as kEvenPairsPerMille.
bool even_byte_pairs(const std::uint8_t* data, std::int32_t n) {
  std::vector<std::uint32_t> count;
  try {
    count.assign(std::size_t{1} << 16, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::uint32_t samples = 0;
  std::uint32_t most = 0;
  for (std::int32_t p = 0; p + 1 < n; p += kPairSampleStride, ++samples) {
    most = std::max(most, ++count[std::size_t{data[p]} << 8 | data[p + 1]]);
  }
  return std::uint64_t{most} * 1000 < std::uint64_t{samples} * kEvenPairsPerMille;
}

int poll_monitor(void* context, std::int64_t done) {
  const auto* monitor = static_cast<const SortMonitor*>(context);
  return monitor->report(monitor->context, static_cast<std::uint64_t>(done)) ? 0 : 1;
}

}  // namespace

SortResult build_suffix_array(const std::uint8_t* old_data, std::int32_t old_size,
                        std::int32_t* sa, unsigned threads, const SortMonitor* monitor) {
  if (threads >= kParallelSortThreads && old_size >= kParallelSortMinSize &&
      old_size <= kParallelSortMaxSize && even_byte_pairs(old_data, old_size)) {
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
