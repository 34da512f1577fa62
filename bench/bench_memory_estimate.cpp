// SPDX-License-Identifier: MIT
// Prints kovrel_estimate_create_memory for given sizes and options, for
// bench/memory_estimate.py to set beside measured runs (not a test).
//
//   bench_memory_estimate OLD_SIZE NEW_SIZE THREADS [--best] [--check]
//   -> "RESIDENT_BYTES VIRTUAL_BYTES"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kovrel.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OLD_SIZE NEW_SIZE THREADS [--best] [--check]\n", argv[0]);
    return 2;
  }
  kovrel_options* options = kovrel_options_create();
  if (options == nullptr) return 1;
  kovrel_options_set_threads(options, static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--best") == 0) kovrel_options_set_effort(options, KOVREL_EFFORT_BEST);
    if (std::strcmp(argv[i], "--check") == 0) kovrel_options_set_checksums(options, 1);
  }
  std::uint64_t resident = 0;
  std::uint64_t address_space = 0;
  const int status =
      kovrel_estimate_create_memory(std::strtoull(argv[1], nullptr, 10),
                                    std::strtoull(argv[2], nullptr, 10), options, &resident,
                                    &address_space);
  kovrel_options_free(options);
  if (status != KOVREL_OK) return 1;
  std::printf("%llu %llu\n", static_cast<unsigned long long>(resident),
              static_cast<unsigned long long>(address_space));
  return 0;
}
