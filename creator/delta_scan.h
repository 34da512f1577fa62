// The delta scan: describes the new file against the old one as control
// triples, diff bytes and extra bytes.
#pragma once

#include <bzlib.h>

#include <cstdint>

// Bytes the scan stored in the two output buffers.
struct ScanFill {
  std::int32_t diff_fill;
  std::int32_t extra_fill;
};

// Walks new_data[0..new_size) once against old_data[0..old_size) and its
// suffix array sa (old_size + 1 entries). Every triple goes to the open
// bzip2 writer `control` as three 8-byte offset fields, the moment it is
// chosen; diff and extra bytes are stored from index 0 of diff_buf and
// extra_buf (new_size bytes each at most, and diff_fill + extra_fill =
// new_size on return). Neither opens nor closes `control`; allocates nothing.
// A failing compressed write ends the tool through
// fatal("BZ2_bzWrite, bz2err = %d"); *bz2err holds the library's code.
ScanFill delta_scan(const std::uint8_t* old_data, std::int32_t old_size,
                    const std::int32_t* sa, const std::uint8_t* new_data,
                    std::int32_t new_size, std::uint8_t* diff_buf,
                    std::uint8_t* extra_buf, BZFILE* control, int* bz2err);
