// SPDX-License-Identifier: MIT
// Application of a format-2 patch: the header and block table checked, the
// blocks decoded side by side, the new file written in order and both
// digests compared.
#pragma once

#include "apply_patch.h"
#include "kovrel.h"

namespace kovrel {

// Rebuilds the new file from a patch that starts with format 2's magic and
// hands it to `write` front to back. An old file of another size than the
// header's is refused (KOVREL_ERROR_WRONG_OLD_FILE) before anything is
// read or written; a damaged header, table or block gives
// KOVREL_ERROR_CORRUPT_PATCH as soon as it is found; after the last block an
// old file whose digest differs is the wrong old file, then a new file whose
// digest differs a corrupt patch. A failing `write` stops the output, not
// the checking. Memory: at most about 64 MB whatever the sizes (nothing is
// allocated from a size the patch claims beyond the limits of format2.h).
// Blocks are decoded on up to resolve_threads(options) threads when the old
// bytes can be had off the calling thread (in `hints.memory`, or a callback
// that may be shared), else on the calling thread alone, as `single` asks
// too (the oracle of the tests); the output never depends on the count.
ApplyOutcome apply_format2(const kovrel_source& old_file, const kovrel_source& patch,
                           kovrel_write_fn write, void* write_opaque,
                           const kovrel_options* options, bool single, OldFileHints hints);

// kovrel_patch_info of a format-2 patch: its header and table read and
// checked (not the blocks), the fields of *info filled. KOVREL_OK,
// KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ERROR_READ (errno in *read_errno) or
// KOVREL_ERROR_NO_MEMORY.
int format2_info(const kovrel_source& patch, kovrel_patch_details* info, int* read_errno);

}  // namespace kovrel
