// SPDX-License-Identifier: MIT
// Whether a format-2 patch of two files uses the executable transform, and
// the transformed copies that the patch is then made from.
#pragma once

#include <cstdint>
#include <memory>

#include "format2_writer.h"
#include "kovrel.h"

namespace kovrel {

// Transformed copies of both files, and the header fields that describe them.
struct TransformedPair {
  Format2Transform fields;
  std::unique_ptr<std::uint8_t[]> old_data;
  std::unique_ptr<std::uint8_t[]> new_data;
};

// The guard's threshold: the transform is skipped when the new file's
// sampled windows that the old one lacks grow more than this many times
// once both are transformed.
inline constexpr double kExecGuardLimit = 2.0;

// The share of new[0..new_size)'s sampled 12-byte windows (about one in 64,
// chosen by their hash, so the same windows are sampled in both files)
// that old[0..old_size) lacks; 0 when the new file has none sampled, -1
// without memory. Both
// files are sampled side by side when `threads` > 1.
double missing_window_share(const std::uint8_t* old_data, std::uint64_t old_size,
                            const std::uint8_t* new_data, std::uint64_t new_size,
                            unsigned threads);

// When both files are executables of one instruction set and the guard
// lets it pass, makes both transformed copies into *pair and returns
// KOVREL_OK with pair->fields.id set; with id 0 (no transform) otherwise.
// KOVREL_ERROR_NO_MEMORY when the copies cannot be had (old_size + new_size
// bytes). Up to four threads share the work when `threads` allows; the
// choice never depends on them.
kovrel_status plan_exec_transform(const std::uint8_t* old_data, std::uint64_t old_size,
                                  const std::uint8_t* new_data, std::uint64_t new_size,
                                  unsigned threads, TransformedPair* pair);

}  // namespace kovrel
