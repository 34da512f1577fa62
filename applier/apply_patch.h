// SPDX-License-Identifier: MIT
// The application engine: rebuilds the new bytes from an old file and a
// patch, both read through read-at sources, and streams them to a writer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream_decode.h"
#include "kovrel.h"

// What a call ended with: a kovrel_status, and for KOVREL_ERROR_INTERNAL the
// bzip2 library's code from the decoder that could not be set up.
struct ApplyOutcome {
  int status = KOVREL_OK;
  int bz2err = 0;
  bool old_read_failed = false;  // KOVREL_ERROR_READ came from the old file
  int callback_errno = 0;  // errno left by the callback that failed, if any
};

// Checks the patch's header, sets up its three decoders and rebuilds the new
// file, handing it to `write` front to back in pieces of at most 1 MiB.
// Memory stays bounded whatever the sizes: nothing is allocated from a size
// the patch claims. A failing `write` stops the writing but not the checking:
// KOVREL_ERROR_CORRUPT_PATCH wins over KOVREL_ERROR_WRITE. `mode` selects
// how the streams are decoded (tests compare the modes); the thread count
// comes from `options`. A patch that ends in a checksum trailer is checked
// against it (kovrel.h's kovrel_apply says how). `old_memory`, when not
// null, holds the old file's bytes as `old_file` serves them, so that they
// can be hashed without the callback. Never prints; every thread is joined
// on return.
ApplyOutcome apply_patch(const kovrel_source& old_file, const kovrel_source& patch,
                         kovrel_write_fn write, void* write_opaque,
                         const kovrel_options* options, DecodeMode mode = DecodeMode::kBlocks,
                         const std::uint8_t* old_memory = nullptr);
