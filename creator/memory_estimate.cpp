// SPDX-License-Identifier: MIT
// The memory a creation will take, from what it allocates: both inputs in
// memory, the suffix array (4 bytes per old byte), then either the sort's
// working memory or what the scan holds while it runs (the compressors'
// blocks, the finished streams, the scan's records), whichever is more; and
// in address space besides, each thread's stack and each thread's malloc
// arena, which glibc reserves 64 MiB at a time whatever the thread uses of it.
//
// Constants marked "as in" repeat a choice of the engine file named; a
// change there is a change here (the measurements of
// bench/memory_estimate.sh show whether the bound still holds).
#include "memory_estimate.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "error_record.h"
#include "library_options.h"

namespace kovrel {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// As in create_patch.cpp: compressors beside the scan, and the new-file size
// from which the scan and the compressors use threads.
constexpr unsigned kMaxCompressors = 3;
constexpr std::uint64_t kThreadedCreateFrom = kMiB;
// As in suffix_array.cpp: the parallel sort runs from 4 threads on old files
// from 4 MiB on and takes at most 72 MiB of working memory; otherwise
// libdivsufsort sorts in the array itself plus its bucket tables. (It also
// leaves old files too large for those 72 MiB to libdivsufsort: counting the
// 72 MiB and its threads for them too keeps the bound from falling as the
// old file grows, at a cost that is small beside such a file.)
constexpr unsigned kParallelSortThreads = 4;
constexpr std::uint64_t kParallelSortMinSize = 4 * kMiB;
constexpr std::uint64_t kParallelSortMemory = 72 * kMiB;
constexpr std::uint64_t kLibrarySortMemory = kMiB;
// Measured (bench/memory_estimate.py), with room: one compressor's blocks in
// every state (input runs, encoder tables, its output until spliced) for
// all three streams; a scanning thread's state and its share of the
// segments in flight; the program, its libraries and the main heap, resident
// and mapped.
constexpr std::uint64_t kPerCompressor = 12 * kMiB;
// Format 2 (format2_writer.cpp), measured on the corpus with room: each
// coding thread's LZMA2 encoder and zstd context (about 24 MB together),
// the two contexts of blocks coded as extra bytes alone and the two
// digests of old regions they code against (about 85 MB each), the triples (24 bytes each, a triple per 256 new bytes is more
// than real pairs come to) and the patch, held whole before it is written.
constexpr std::uint64_t kFormat2PerCoder = 32 * kMiB;
constexpr std::uint64_t kFormat2Literal = 4 * 96 * kMiB;  // unchanged: 4 * 85 MB with room
constexpr std::uint64_t kPerScanThread = kMiB;
constexpr std::uint64_t kBaseResident = 16 * kMiB;
constexpr std::uint64_t kBaseAddressSpace = 24 * kMiB;
// --best: each thread's compressor that measures candidates (about 3 MB)
// and its search memos.
constexpr std::uint64_t kBestPerThread = 6 * kMiB;
// glibc: a thread's arena reserves 64 MiB of address space (HEAP_MAX_SIZE),
// and there are at most 8 per core. Stacks of ended threads that stay
// mapped (up to 40 MiB) are reused first, so no more stacks are mapped at
// once than threads were alive at once.
constexpr std::uint64_t kArenaReserve = 64 * kMiB;
constexpr unsigned kArenasPerCore = 8;

// The finished streams stay in memory until the patch is written: at most
// the new file stored (bzip2 adds well under 1/32 to bytes it cannot
// shrink) and the control stream's share.
std::uint64_t patch_bound(std::uint64_t new_size) {
  return add(add(new_size, new_size / 32), kMiB);
}

// A stream's buffer doubles as it grows: the copy holds the patch's bytes
// again for a moment, in a buffer mapped twice their size. Measured on
// unrelated files of 256 MiB (the patch as large as the new file), the
// peak beyond inputs and suffix array came to 1.9 times the patch.
std::uint64_t streams_resident(std::uint64_t new_size) {
  return mul(patch_bound(new_size), 2);
}

// Creation within a memory limit (windowed creation, the option
// kovrel_options_set_memory_limit) keeps its resident memory to that limit,
// and below what the whole-file creation takes; 0 when none is set.
std::uint64_t windowed_memory_limit(const kovrel_options* options) {
  return options != nullptr ? options->memory_limit : 0;
}

}  // namespace

ThreadFacts thread_facts(const kovrel_options* options) {
  ThreadFacts facts;
  facts.threads = resolve_threads(options);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  facts.online_cores = online > 0 ? static_cast<unsigned>(online) : 1;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    std::size_t stack = 0;
    if (pthread_attr_getstacksize(&attr, &stack) == 0 && stack != 0) facts.thread_stack = stack;
    pthread_attr_destroy(&attr);
  }
  return facts;
}

namespace {

// The scan's search aids, which it builds when a sample of the new file
// shows data the old file lacks (content the estimate cannot see): the
// filter of the old file's 9-byte strings, about a byte per old byte up to
// 16 MiB and none for old files beyond 32 MiB, and the pair buckets.
std::uint64_t search_aids(std::uint64_t old_size, std::uint64_t new_size) {
  constexpr std::uint64_t kBucketsFrom = 64 << 10;
  constexpr std::uint64_t kFilterMost = 16 * kMiB;
  constexpr std::uint64_t kFilterOldMost = 32 * kMiB + 8;
  constexpr std::uint64_t kBuckets = kMiB;
  if (new_size < kBucketsFrom || old_size > static_cast<std::uint64_t>(INT32_MAX - 1)) return 0;
  if (old_size > kFilterOldMost) return kBuckets;
  std::uint64_t filter = 16;
  while (filter < old_size && filter < kFilterMost) filter *= 2;
  return kBuckets + filter;
}

}  // namespace

CreateMemory estimate_create_memory(std::uint64_t old_size, std::uint64_t new_size,
                                    const kovrel_options* options, const ThreadFacts& facts) {
  const std::uint64_t threads = std::max(facts.threads, 1u);
  const std::uint64_t scan_threads = new_size < kThreadedCreateFrom ? 1 : threads;
  const std::uint64_t compressors = scan_threads > 1 ? std::min<std::uint64_t>(scan_threads, kMaxCompressors) : 0;
  const bool best = resolve_effort(options) == KOVREL_EFFORT_BEST;
  const bool checksum_thread = options != nullptr && options->checksums && threads >= 2;

  const bool format2 = options != nullptr && options->format == KOVREL_FORMAT_2;
  // Format 2 of executables works on transformed copies of both files, held
  // to the end; before the sort, the transform's guard also holds the
  // hashes of about one window in 64 of each (8 bytes each), which the
  // sort's work outweighs.
  const std::uint64_t inputs = mul(add(add(old_size, 1), add(new_size, 1)), format2 ? 2 : 1);
  // Past one suffix array's reach the index's segments overlap by 16 MiB
  // every 1 GiB: a 64th more entries, and one overlap more at most.
  std::uint64_t suffix_entries = add(old_size, 1);
  if (old_size > static_cast<std::uint64_t>(INT32_MAX - 1)) {
    suffix_entries = add(suffix_entries, add(old_size / 64, 32 * kMiB));
  }
  const std::uint64_t suffix_array = mul(suffix_entries, 4);

  const bool parallel_sort = threads >= kParallelSortThreads && old_size >= kParallelSortMinSize;
  const std::uint64_t sort_work = parallel_sort ? kParallelSortMemory : kLibrarySortMemory;

  // The calling thread compresses when no worker does.
  std::uint64_t scan_work = add(mul(std::max<std::uint64_t>(compressors, 1), kPerCompressor),
                                mul(scan_threads, kPerScanThread));
  scan_work = add(scan_work, search_aids(old_size, new_size));
  scan_work = add(scan_work, streams_resident(new_size));
  if (best) {
    // The candidates' streams beside the best so far, and their triples
    // (12 bytes each, in up to seven lists): a triple per 256 new bytes is
    // more than real pairs come to.
    scan_work = add(scan_work, streams_resident(new_size));
    scan_work = add(scan_work, mul(new_size / 256 + 1, 12 * 7));
    scan_work = add(scan_work, mul(scan_threads, kBestPerThread));
  }

  if (format2) {
    // The scan's compressors give way to the coders, which run after it
    // on every thread.
    std::uint64_t coding = add(mul(threads, kFormat2PerCoder), kFormat2Literal);
    coding = add(coding, mul(new_size / 256 + 1, 24 * (best ? 2 : 1)));
    coding = add(coding, mul(patch_bound(new_size), best ? 2 : 1));
    scan_work = std::max(scan_work, coding);
  }

  CreateMemory need;
  need.resident =
      add(add(kBaseResident, add(inputs, suffix_array)), std::max(sort_work, scan_work));
  // A limit is a ceiling, not a need: a run that takes less than it
  // needs only what it takes.
  const std::uint64_t limit = windowed_memory_limit(options);
  if (limit != 0) need.resident = std::min(need.resident, limit);

  // Threads alive at once besides the caller's: the sort's, or the scan's
  // with the compressors and the checksum thread (--best's helpers take the
  // scan's place).
  const std::uint64_t sort_helpers = parallel_sort ? threads - 1 : 0;
  std::uint64_t scan_helpers = (scan_threads - 1) + compressors + (checksum_thread ? 1 : 0);
  // Within a limit, format 2's regions are coded beside the scan by up to
  // eight threads (as in windowed_create.cpp).
  if (limit != 0 && format2) scan_helpers += std::min<std::uint64_t>(threads, 8) - 1;
  const std::uint64_t helpers = std::max(sort_helpers, scan_helpers);
  const std::uint64_t arenas =
      std::min<std::uint64_t>(helpers, mul(facts.online_cores, kArenasPerCore));
  const std::uint64_t page = 4096;
  std::uint64_t threads_space = mul(helpers, add(facts.thread_stack, page));
  threads_space = add(threads_space, mul(arenas, kArenaReserve));
  need.address_space = add(add(need.resident, kBaseAddressSpace), threads_space);
  // The mapped, untouched half of the streams' buffers; within a limit the
  // streams wait in temporary files instead.
  if (limit == 0) {
    need.address_space = add(need.address_space, mul(patch_bound(new_size), best ? 2 : 1));
  }
  return need;
}

}  // namespace kovrel

extern "C" int kovrel_estimate_create_memory(uint64_t old_size, uint64_t new_size,
                                             const kovrel_options* options,
                                             uint64_t* resident_bytes, uint64_t* virtual_bytes) {
  if (resident_bytes == nullptr || virtual_bytes == nullptr) {
    return kovrel::record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  const kovrel::CreateMemory need = kovrel::estimate_create_memory(
      old_size, new_size, options, kovrel::thread_facts(options));
  *resident_bytes = need.resident;
  *virtual_bytes = need.address_space;
  return KOVREL_OK;
}
