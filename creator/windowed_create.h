// SPDX-License-Identifier: MIT
// Creation within a memory limit: the old file is sorted a window at a time,
// each region of the new file is scanned against the window that serves it
// best, and the streams are compressed into temporary files as they grow, so
// that files of any size are compared in bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kovrel.h"

namespace kovrel {

// The least limit within which format 2 is written (below it
// KOVREL_ERROR_UNSUPPORTED).
inline constexpr std::uint64_t kLeastFormat2Limit = std::uint64_t{64} << 20;

// How a limit is spent. All sizes in bytes.
struct WindowPlan {
  std::int64_t window = 0;       // old bytes sorted at once (at most 2^31 - 2)
  std::int64_t region = 0;       // new bytes scanned at once (at most 2^31 - 2)
  std::int64_t index_bytes = 0;  // the old file's fingerprints; 0: one window holds it all
  unsigned compressors = 0;      // compressor threads (0: the calling thread compresses)
  unsigned sort_threads = 1;     // threads of each window's suffix sort
  unsigned scan_threads = 1;     // threads of each region's scan
  unsigned coders = 1;           // format 2: threads that code each region's blocks
};

// What a windowed creation did, for tests and benchmarks.
struct WindowedStats {
  WindowPlan plan;
  std::int64_t regions = 0;         // regions scanned
  std::int64_t windows_sorted = 0;  // windows read and sorted (a kept window counts once)
  std::int64_t index_entries = 0;   // fingerprints of the old file kept
  std::int64_t index_gap = 0;       // their mean spacing aimed at
  std::int64_t vote_bytes = 0;      // new bytes whose fingerprint was found in the old file
  std::int64_t voted_in_window = 0; // ... of those, found inside the window chosen
  std::int64_t diff_bytes = 0;      // new bytes paired with old bytes
  std::int64_t equal_bytes = 0;     // ... of those, equal to their old byte
  std::int64_t pieces = 0;          // pieces of the old file in the windows sorted
  std::int64_t cut_runs = 0;        // diff runs cut where the window's pieces meet
  // The region with the most paired bytes that differ: where it starts, its
  // length, its window's start and that count.
  std::int64_t worst_region = 0;
  std::int64_t worst_length = 0;
  std::int64_t worst_window = 0;
  std::int64_t worst_unequal = 0;
};

// The plan for `limit` bytes (at least KOVREL_MIN_MEMORY_LIMIT), an old file
// of `old_size` bytes and `threads` threads, for a patch in format 2 or the
// classic one. The window, the region and the index never depend on
// `threads`.
WindowPlan plan_windows(std::uint64_t limit, std::uint64_t old_size, unsigned threads,
                        bool format2 = false);

// Writes the patch from `old_file` to `new_file` to `write`, front to back,
// reading both inputs by position only, within options->memory_limit bytes
// of working memory (the caller's own memory not counted). The patch is in
// the format the options ask for (format 2 without the executable
// transform, which needs both files whole); its bytes depend on the inputs,
// the limit and the format alone, never on the thread count. The compressed streams wait in unlinked
// temporary files in $TMPDIR (or /tmp) once they outgrow a few MiB.
// Returns KOVREL_ERROR_READ when a source fails or ends early,
// KOVREL_ERROR_IO when a temporary file fails (detail recorded),
// KOVREL_ERROR_NO_MEMORY, KOVREL_ERROR_CANCELLED, KOVREL_ERROR_WRITE (the
// bytes written so far are an incomplete patch), KOVREL_ERROR_INTERNAL.
// Appends the checksum trailer when the options ask for it (classic format). `stats` may be
// null.
kovrel_status create_windowed(const kovrel_source& old_file, const kovrel_source& new_file,
                              kovrel_write_fn write, void* write_opaque,
                              const kovrel_options* options, WindowedStats* stats = nullptr);

// kovrel_create's path when the options set a memory limit: the buffers
// read as sources. Returns a kovrel_status, its failure recorded.
int create_windowed_from_memory(const std::uint8_t* old_data, std::size_t old_size,
                                const std::uint8_t* new_data, std::size_t new_size,
                                kovrel_write_fn write, void* write_opaque,
                                const kovrel_options* options);

// The largest window, when a test defines it to get many windows out of
// small files (the region is half of it). Shipped programs leave the weak
// reference unresolved: the limit alone sizes the windows then.
[[gnu::weak]] std::int64_t windowed_window_size();

}  // namespace kovrel
