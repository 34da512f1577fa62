// SPDX-License-Identifier: MIT
// What a patch means, written out the obvious way, one byte at a time: the
// oracle that the tests and the fuzz targets compare the applier with, and
// that checks what the creator writes.
//
// Starting at old position 0, each triple in turn adds diff_len diff bytes to
// the old bytes at the old position (a position outside the old file adds
// nothing; positions are taken modulo 2^32), copies extra_len extra bytes,
// and moves the old position by diff_len + old_seek. The new file is complete
// once it has new_file_size bytes; triples and run bytes after that are never
// read. The content defines no new file when a triple is missing, a length is
// negative, a run would end past new_file_size, or a stream has too few bytes
// for a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pair_generator.h"
#include "patch_format.h"

struct ModelResult {
  bool defined = false;  // the content gives a new file of new_file_size bytes
  Bytes new_data;        // that file; when not defined, what was built before
  std::size_t triples_used = 0;
  std::size_t diff_used = 0;
  std::size_t extra_used = 0;
  // Every diff run read lay inside the old file, with the old position taken
  // as a plain integer (no wrapping): what the creator always writes.
  bool diff_runs_inside_old = true;
};

// Applies decoded patch content to `old_data`.
ModelResult model_apply(const Bytes& old_data, const std::vector<kovrel::ControlTriple>& triples,
                        const Bytes& diff, const Bytes& extra, std::int64_t new_file_size);

// The new file of content that defines one; throws std::runtime_error when
// the content does not.
Bytes model_new_file(const Bytes& old_data, const std::vector<kovrel::ControlTriple>& triples,
                     const Bytes& diff, const Bytes& extra, std::int64_t new_file_size);

// The triples of a decoded control stream, 24 bytes each; bytes of a partial
// triple at the end are left out.
std::vector<kovrel::ControlTriple> decode_triples(const Bytes& control);

// A whole patch file taken apart and applied by the model.
struct PatchModel {
  bool header_ok = false;  // 32 bytes with the magic, no negative field
  // Each of the three streams decodes whole (end marker, no error) from where
  // the header puts it: then nothing the applier could read is damaged.
  bool streams_complete = false;
  ModelResult result;      // defined only when the header is ok
};

// Decodes the header and, as far as each goes, the streams at the offsets the
// header gives (a control stream up to 64 MiB, run streams up to 16 MiB past
// new_file_size), then applies the content to `old_data`.
PatchModel model_apply_patch(const Bytes& old_data, const std::uint8_t* patch, std::size_t size);
