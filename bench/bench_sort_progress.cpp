// SPDX-License-Identifier: MIT
// Times the longest wait between two progress calls (report or ask) of the
// suffix sort, which bounds how long a cancel takes to return: for each
// file and thread count, the whole sort's time, the longest wait and the
// figures reported at its two ends (which tell the stage: see the stage
// table of third_party/divsufsort/divsufsort.cpp), and the number of calls.
// Usage: bench_sort_progress [--threads=A,B,...] [--library] FILE...
//   --library  the engine's copy of libdivsufsort alone (build_suffix_array
//              may take the doubling sort on mid-sized files)
// Run it on an idle core (taskset) for the figure the target speaks of.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "count_list.h"
#include "pair_generator.h"
#include "suffix_array.h"

using namespace kovrel;

namespace {

using Clock = std::chrono::steady_clock;

struct Gaps {
  Clock::time_point last;
  double longest = 0;
  std::uint64_t done = 0, before = 0, after = 0;
  long calls = 0;
  // The next longest waits, with the figures at their ends.
  struct Wait {
    double gap;
    std::uint64_t before, after;
  };
  std::vector<Wait> waits;

  void mark(bool figure, std::uint64_t figure_done) {
    const Clock::time_point now = Clock::now();
    const double gap = std::chrono::duration<double>(now - last).count();
    if (gap > longest) longest = gap, before = done, after = figure ? figure_done : done;
    if (gap > 0.02) waits.push_back({gap, done, figure ? figure_done : done});
    if (figure) done = figure_done;
    last = now;
    ++calls;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned> counts;
  std::vector<std::string> paths;
  bool library = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--threads=", 0) == 0) {
      append_count_list(arg.substr(10), counts);
    } else if (arg == "--library") {
      library = true;
    } else {
      paths.push_back(arg);
    }
  }
  if (counts.empty()) counts = {1};
  for (const auto& path : paths) {
    const Bytes data = read_file_bytes(path);
    const auto n = static_cast<std::int32_t>(data.size());
    const auto sa = std::make_unique_for_overwrite<std::int32_t[]>(data.size() + 1);
    for (const unsigned threads : counts) {
      Gaps gaps;
      const SortMonitor monitor{
          [](void* c, std::uint64_t done) {
            static_cast<Gaps*>(c)->mark(true, done);
            return true;
          },
          &gaps, [](void* c) {
            static_cast<Gaps*>(c)->mark(false, 0);
            return true;
          }};
      const Clock::time_point begin = Clock::now();
      gaps.last = begin;
      const SortResult sorted =
          library ? divsufsort_suffix_array(data.data(), n, sa.get(), threads, &monitor)
                  : build_suffix_array(data.data(), n, sa.get(), threads, &monitor);
      gaps.mark(false, 0);
      const double total = std::chrono::duration<double>(Clock::now() - begin).count();
      std::printf("%uT  %7.3f s  longest wait %6.1f ms  from %5.1f%% to %5.1f%% of n  %ld calls"
                  "  %s  %s\n",
                  threads, total, gaps.longest * 1e3, 100.0 * gaps.before / std::max(1, n),
                  100.0 * gaps.after / std::max(1, n), gaps.calls, sorted ? "ok" : "FAILED",
                  path.c_str());
      std::sort(gaps.waits.begin(), gaps.waits.end(),
                [](const Gaps::Wait& a, const Gaps::Wait& b) { return a.gap > b.gap; });
      for (std::size_t k = 1; k < std::min<std::size_t>(6, gaps.waits.size()); ++k) {
        std::printf("      then %6.1f ms  from %5.1f%% to %5.1f%%\n", gaps.waits[k].gap * 1e3,
                    100.0 * gaps.waits[k].before / std::max(1, n),
                    100.0 * gaps.waits[k].after / std::max(1, n));
      }
    }
  }
  return 0;
}
