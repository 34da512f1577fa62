// SPDX-License-Identifier: MIT
// What creating a patch will cost in memory, known from the sizes and the
// options alone, before anything is sorted: behind
// kovrel_estimate_create_memory.
#pragma once

#include <cstdint>

#include "kovrel.h"

namespace kovrel {

// Peak memory of one creation, in bytes: `resident` what it touches
// (the inputs held in memory included), `address_space` what it maps
// (resident plus thread stacks and the allocator's per-thread arenas).
struct CreateMemory {
  std::uint64_t resident = 0;
  std::uint64_t address_space = 0;
};

// The facts of the process the estimate rests on, apart so that a test can
// vary them: the threads a call may use (resolve_threads), the cores the
// allocator sizes its arena limit by, and the default stack of a new thread.
struct ThreadFacts {
  unsigned threads = 1;
  unsigned online_cores = 1;
  std::uint64_t thread_stack = 8u << 20;
};

// The facts of this process for a call with `options` (null: defaults).
ThreadFacts thread_facts(const kovrel_options* options);

// An upper bound of the peak memory of creating the patch from an old file
// of `old_size` bytes to a new one of `new_size` (any values: the arithmetic
// is 64-bit and saturates at UINT64_MAX) with the effort and checksums of
// `options` and the threads of `facts`. Never smaller for larger sizes or
// more threads.
CreateMemory estimate_create_memory(std::uint64_t old_size, std::uint64_t new_size,
                                    const kovrel_options* options, const ThreadFacts& facts);

}  // namespace kovrel
