// SPDX-License-Identifier: MIT
// The windowed creation on one pair under one memory limit (not a test):
// its plan, how much of the new file its windows served, and the patch size.
//
//   bench_windowed OLD NEW LIMIT_MIB [THREADS]
#include <cstdio>
#include <cstdlib>

#include "file_io.h"
#include "kovrel.h"
#include "windowed_create.h"

#include <fcntl.h>
#include <sys/stat.h>

// The file layer's names this file uses unqualified.
using kovrel::InputFile;

namespace {

// Output callback for the creation below: it drops the patch bytes and adds only their length to
// the counter behind `opaque`, so the patch is measured without being stored.
int count_bytes(void* opaque, const void*, std::size_t len) {
  *static_cast<std::uint64_t*>(opaque) += len;
  return 0;
}

// On failure errno still belongs to the call that failed, since fstat is skipped when open returns
// a negative descriptor; main relies on this for its perror.
bool open_file(const char* path, InputFile* in) {
  in->fd.fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in->fd.fd < 0 || ::fstat(in->fd.fd, &st) != 0) return false;
  in->size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OLD NEW LIMIT_MIB [THREADS]\n", argv[0]);
    return 2;
  }
  InputFile old_file;
  InputFile new_file;
  if (!open_file(argv[1], &old_file) || !open_file(argv[2], &new_file)) {
    std::perror("open");
    return 1;
  }
  kovrel_options* options = kovrel_options_create();
  // The shift turns MiB into bytes: 512 becomes 536870912. Text without leading digits parses as
  // 0.
  kovrel_options_set_memory_limit(options, std::strtoull(argv[3], nullptr, 10) << 20);
  if (argc > 4) kovrel_options_set_threads(options, static_cast<unsigned>(std::atoi(argv[4])));
  // Must start at zero, because count_bytes only ever adds to it.
  std::uint64_t patch = 0;
  kovrel::WindowedStats s;
  // A failure does not stop the run here: the status name and the statistics are printed either
  // way, and `st` decides the exit code at the end.
  const int st = kovrel::create_windowed(kovrel::source_of(&old_file), kovrel::source_of(&new_file),
                                         count_bytes, &patch, options, &s);
  kovrel_options_free(options);
  // The 100.0 comes first so that the division is in floating point: 1 of 8 gives 12.5. A zero
  // base, such as an empty new file, gives 0.0.
  const auto pct = [](std::int64_t a, std::int64_t b) { return b > 0 ? 100.0 * a / b : 0.0; };
  std::printf("status %s\nwindow %lld region %lld index_bytes %lld compressors %u\n",
              kovrel_status_name(st), static_cast<long long>(s.plan.window),
              static_cast<long long>(s.plan.region), static_cast<long long>(s.plan.index_bytes),
              s.plan.compressors);
  std::printf("regions %lld windows_sorted %lld index_entries %lld gap %lld\n",
              static_cast<long long>(s.regions), static_cast<long long>(s.windows_sorted),
              static_cast<long long>(s.index_entries), static_cast<long long>(s.index_gap));
  const auto new_size = static_cast<std::int64_t>(new_file.size);
  // The two shares have different bases: with 1000 new bytes, 800 voted and 600 of those in the
  // window, this prints 80.0% and 75.0%.
  std::printf("votes cover %.1f%% of new; in chosen window %.1f%% of voted\n",
              pct(s.vote_bytes, new_size), pct(s.voted_in_window, s.vote_bytes));
  std::printf("worst region at %lld (%lld bytes, window at %lld): %lld paired bytes differ\n",
              static_cast<long long>(s.worst_region), static_cast<long long>(s.worst_length),
              static_cast<long long>(s.worst_window), static_cast<long long>(s.worst_unequal));
  std::printf("diff bytes %.1f%% of new, equal bytes %.1f%% of new\npatch %llu\n",
              pct(s.diff_bytes, new_size), pct(s.equal_bytes, new_size),
              static_cast<unsigned long long>(patch));
  // Exit status 1 covers failed opens and failed creation; 2 is kept for a usage error.
  return st == KOVREL_OK ? 0 : 1;
}
