// SPDX-License-Identifier: MIT
// Patch files assembled in memory for tests: well-formed ones from control
// triples and run bytes, laid down byte for byte as the creator writes them,
// and malformed ones from raw header bytes and raw streams.
#pragma once

#include <cstdint>
#include <vector>

#include "bzip2_streams.h"
#include "patch_format.h"
#include "pair_generator.h"

// The decompressed control stream: 24 bytes per triple, fields in order.
Bytes encode_triples(const std::vector<kovrel::ControlTriple>& triples);

// The 32 header bytes: magic, then the three fields as offset fields.
Bytes header_bytes(std::int64_t control_stream_size, std::int64_t diff_stream_size,
                   std::int64_t new_file_size);

// The three compressed streams of a patch.
struct PatchStreams {
  Bytes control;
  Bytes diff;
  Bytes extra;
};

// Compresses the triples, the diff bytes and the extra bytes as the three
// streams of a patch, each with block size 9 and work factor 0.
PatchStreams compress_patch_streams(const std::vector<kovrel::ControlTriple>& triples, const Bytes& diff,
                                    const Bytes& extra);

// Header and streams concatenated as given, nothing checked or adjusted.
Bytes assemble_patch(const Bytes& header, const Bytes& control_stream, const Bytes& diff_stream,
                     const Bytes& extra_stream);

// A patch whose header records the streams' real sizes and `new_file_size`.
Bytes build_patch(const PatchStreams& streams, std::int64_t new_file_size);

// The canonical patch for these triples and runs: what the creator writes
// when its delta scan yields them for a new file of `new_file_size` bytes.
Bytes build_patch(const std::vector<kovrel::ControlTriple>& triples, const Bytes& diff, const Bytes& extra,
                  std::int64_t new_file_size);
