// SPDX-License-Identifier: MIT
// The creation engine: sorts the old bytes, scans the new ones against them
// and hands the finished patch to a write callback front to back.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "checksum_writer.h"
#include "delta_scan.h"
#include "error_record.h"
#include "large_array.h"
#include "library_options.h"
#include "segmented_index.h"
#include "kovrel.h"

namespace kovrel {

// The suffix array's memory for an old file of `old_size` bytes
// (suffix_array_entries(old_size) entries: old_size + 1 unless the file is
// indexed in segments); null with errno = ENOMEM when it cannot be had. The
// command allocates it before loading the new file, so that a lack of memory
// is reported before anything else is done.
LargeArray<std::int32_t> allocate_suffix_array(std::int64_t old_size);

// The suffix array of an old file of `old_size` bytes: the one reserved in
// `options` (kovrel_options_reserve_memory) for that size, else a new one.
LargeArray<std::int32_t> take_suffix_array(std::int64_t old_size,
                                           const kovrel_options* options);

// Makes the patch from old_data[0..old_size) to new_data[0..new_size) (each
// at most kMaxFileSize bytes), using `sa` (suffix_array_entries(old_size)
// entries, contents irrelevant) as the suffix array's
// memory, and passes it to `write` in one forward pass: the header with its
// final sizes first, then the control, diff and extra streams. Nothing is
// written before all three streams are complete, so a refusal
// (KOVREL_ERROR_TOO_LARGE when a header field would pass the limit below,
// KOVREL_ERROR_NO_MEMORY, KOVREL_ERROR_CANCELLED, KOVREL_ERROR_INTERNAL)
// writes nothing; KOVREL_ERROR_WRITE means `write` failed part-way. Uses
// resolve_threads(options) threads (one to compare and compress a new file
// under 1 MiB), none of which outlives the call; the bytes never depend on
// that number. Progress: SORT (old bytes), SCAN (new bytes), WRITE (patch
// bytes). An old file above kMaxSegmentSize bytes is indexed in segments,
// and a new file above one window searched through windows (see
// segmented_index.h); the smallest-patch effort then makes the default
// patch.
kovrel_status create_patch(const std::uint8_t* old_data, std::int64_t old_size,
                           std::int32_t* sa, const std::uint8_t* new_data,
                           std::int64_t new_size, kovrel_write_fn write, void* write_opaque,
                           const kovrel_options* options);

// The old file's half of creation: its suffix array sorted, and the index
// that searches it when it is cut in segments or a new file is larger than
// one window. Nothing in it changes once made, so that any number of scans
// may search it at once.
struct SortedOldFile {
  const std::uint8_t* data = nullptr;
  std::int64_t size = 0;
  const std::int32_t* sa = nullptr;
  IndexLayout layout{};
  SegmentedIndex segments;
  const SearchAids* aids = nullptr;  // built ahead for many scans, or none
};

// Sorts the suffixes of old_data[0..old_size) into `sa`
// (suffix_array_entries(old_size) entries) on `threads` threads, reporting
// the SORT stage's progress, and fills *sorted. KOVREL_OK,
// KOVREL_ERROR_NO_MEMORY or KOVREL_ERROR_CANCELLED.
kovrel_status sort_old_file(const std::uint8_t* old_data, std::int64_t old_size,
                            std::int32_t* sa, unsigned threads, ProgressReporter* progress,
                            SortedOldFile* sorted);

// Moves `data`'s pages into huge pages where that pays, asking `progress`
// between the pieces whether to go on; false when the call is cancelled.
bool collapse_input_pages(const std::uint8_t* data, std::int64_t size,
                          ProgressReporter* progress);

// create_patch after the sort: scans new_data against `sorted` (or takes
// the one triple `identical` of identical files, when not null), compresses
// and writes, reporting SCAN and WRITE. The bytes are create_patch's for the
// same old file and options; `sorted` is only read.
struct Format2Transform;

// `transform`, for format 2 only: sorted and new_data are the transformed
// forms of the files it names (null: no transform).
kovrel_status scan_sorted(const SortedOldFile& sorted, const ControlTriple* identical,
                          const std::uint8_t* new_data, std::int64_t new_size,
                          kovrel_write_fn write, void* write_opaque,
                          const kovrel_options* options, ProgressReporter* progress,
                          const Format2Transform* transform = nullptr);

// The frame of a whole-file creation entry point: runs `make()` (which
// writes the patch) beside the checksums' digests when `options` asks for
// them, then writes their trailer; no exception gets out (nor is one
// thrown before `make` runs: it is called, not copied), and a failure is
// recorded for kovrel_last_error (a failed write as the patch's, with the
// errno the callback left).
template <typename Make>
int create_checked(const std::uint8_t* old_data, std::size_t old_size,
                   const std::uint8_t* new_data, std::size_t new_size, kovrel_write_fn write,
                   void* write_opaque, const kovrel_options* options, Make&& make) {
  int write_errno = 0;
  const int status = guard_entry([&]() -> int {
    // Format 2 always holds both digests: no trailer follows it.
    const bool classic = options == nullptr || options->format == KOVREL_FORMAT_CLASSIC;
    ChecksumJob checksums;
    if (classic) start_checksums(&checksums, old_data, old_size, new_data, new_size, options);
    const int st = make();
    const int done = st != KOVREL_OK || !classic
                         ? st
                         : finish_checksums(&checksums, write, write_opaque, options);
    // The errno a failing write callback left, for the caller's detail.
    if (done == KOVREL_ERROR_WRITE) write_errno = errno;
    return done;
  });
  if (status == KOVREL_ERROR_WRITE) {
    return record_failure(status, KOVREL_ROLE_PATCH, write_errno, "write");
  }
  return record_failure(status);
}

// The largest value a header field may take (ceiling 2^63 - 1), when a test
// defines it to show the refusal of a too large patch on a small one.
// Shipped programs leave the weak reference unresolved: the limit is then
// 2^63 - 1.
[[gnu::weak]] std::int64_t patch_field_limit();

}  // namespace kovrel
