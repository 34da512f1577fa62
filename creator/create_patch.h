// SPDX-License-Identifier: MIT
// The creation engine: sorts the old bytes, scans the new ones against them
// and hands the finished patch to a write callback front to back.
#pragma once

#include <cstdint>

#include "large_array.h"
#include "kovrel.h"

namespace kovrel {

// The suffix array's memory for an old file of `old_size` bytes
// (suffix_array_entries(old_size) entries: old_size + 1 unless the file is
// indexed in segments); null with errno = ENOMEM when it cannot be had. The
// command allocates it before loading the new file, so that a lack of memory
// is reported before anything else is done.
LargeArray<std::int32_t> allocate_suffix_array(std::int64_t old_size);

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

// The largest value a header field may take (ceiling 2^63 - 1), when a test
// defines it to show the refusal of a too large patch on a small one.
// Shipped programs leave the weak reference unresolved: the limit is then
// 2^63 - 1.
[[gnu::weak]] std::int64_t patch_field_limit();

}  // namespace kovrel
