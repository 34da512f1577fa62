// SPDX-License-Identifier: MIT
// A tree patch file opened for reading: its header and manifest checked,
// and its content patch, which rebuilds the stream files.
#pragma once

#include <cstdint>
#include <vector>

#include "file_io.h"
#include "kovrel.h"
#include "tree_content.h"
#include "tree_manifest.h"

namespace kovrel::tree {

struct TreePatch {
  Descriptor fd;
  std::uint64_t size = 0;
  TreeHeader header;
  Manifest manifest;
  std::uint64_t content_offset = 0;  // where the content patch starts; it runs to the end
  std::vector<ContentUnit> units;     // LZMA2 content: its table, checked
  TwoStages stages;                   // two stages' content: its table, checked
  std::uint64_t payload_offset = 0;   // LZMA2 units and two stages: where the table ends
  const kovrel_options* options = nullptr;
};

// Opens the tree patch at `path` and checks everything but the content
// patch's streams: the header and its check, the packed manifest, the
// manifest's rules (decode_manifest), and the content patch's header, whose
// new size must be the manifest's stream files' sum. KOVREL_ERROR_CORRUPT_PATCH
// for a patch that fails any of it, KOVREL_ERROR_IO when it cannot be read.
int read_tree_patch(const char* path, TreePatch* patch);

// Applies the content patch to the old stream (read beneath `old_root`) and
// writes the rebuilt stream files beneath `new_root` (-1: only their
// digests are taken), each created with mode 0600 and given its own mode
// once its digest's tag is checked. The digests go to (*digests)[entry].
int write_stream_files(const Manifest* m, const TreePatch* patch, int old_root, int new_root,
                       std::vector<Digest>* digests, const kovrel_options* options);

// For tests only: when set, the in-place commit takes the path of a file
// system without RENAME_EXCHANGE (the old tree renamed aside, the new one
// renamed in), which the file systems tests run on never take otherwise.
void set_no_rename_exchange_for_tests(bool on);

}  // namespace kovrel::tree
