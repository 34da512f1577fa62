// SPDX-License-Identifier: MIT
// The application engine: rebuilds the new bytes from an old file and a
// patch, both read through read-at sources, and streams them to a writer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream_decode.h"
#include "kovrel.h"

namespace kovrel {

// New files smaller than this are rebuilt faster by the calling thread
// alone: the stream threads' start and hand-overs cost more than they save.
// Measured on prefixes of four corpus pairs (binaries, a .deb, JavaScript, a
// tar) on 15 cores, all threads against one: 1.5 to 39 times slower below
// 1 MiB, 0.8 to 1.1 at 2 MiB, 0.2 to 0.6 at 4 MiB.
inline constexpr std::int64_t kThreadedApplyFrom = std::int64_t{2} << 20;

// What a call ended with: a kovrel_status, and for KOVREL_ERROR_INTERNAL the
// bzip2 library's code from the decoder that could not be set up.
struct ApplyOutcome {
  int status = KOVREL_OK;
  int bz2err = 0;
  bool old_read_failed = false;  // KOVREL_ERROR_READ came from the old file
  int callback_errno = 0;  // errno left by the callback that failed, if any
};

// What the old file's digest may use besides the old file's callback on the
// calling thread (a patch with a checksum trailer only).
struct OldFileHints {
  const std::uint8_t* memory = nullptr;  // the old bytes as old_file serves them, or null
  bool shared_callback = false;          // old_file.read_at may run on another thread too,
                                         // at the same time as on the calling thread
};

// Checks the patch's header, sets up its three decoders and rebuilds the new
// file, handing it to `write` front to back in pieces of at most 1 MiB.
// Memory stays bounded whatever the sizes: nothing is allocated from a size
// the patch claims. A failing `write` stops the writing but not the checking:
// KOVREL_ERROR_CORRUPT_PATCH wins over KOVREL_ERROR_WRITE. `mode` selects
// how the streams are decoded (tests compare the modes); kAuto splits blocks
// on threads, but decodes a new file of less than kThreadedApplyFrom bytes
// on the calling thread alone. The thread count comes from `options`. A
// patch that ends in a checksum trailer is checked against it (kovrel.h's
// kovrel_apply says how); `hints` let the old file be hashed without its
// callback or beside the calling thread. Never prints; every thread is
// joined on return.
ApplyOutcome apply_patch(const kovrel_source& old_file, const kovrel_source& patch,
                         kovrel_write_fn write, void* write_opaque,
                         const kovrel_options* options, DecodeMode mode = DecodeMode::kAuto,
                         OldFileHints hints = {});

}  // namespace kovrel
