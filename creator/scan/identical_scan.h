// SPDX-License-Identifier: MIT
// The scan of a new file identical to the old one, told without sorting when
// the file's shape makes the scan's single search predictable.
#pragma once

#include <cstdint>

#include "patch_format.h"

namespace kovrel {

// When new_data[0..new_size) equals old_data[0..old_size) (new_size >= 1) and
// no proper suffix of the file is also its prefix, the scan's first search
// finds the whole file at old position 0, the old alignment reproduces it,
// and the one triple that ends the scan is (n, 0, -n): all diff bytes zero,
// no extra byte. Returns true and stores that triple in *triple then. Returns
// false when the files differ, are empty, or the check for such a suffix
// would cost more than a few passes over the file (the scan must then run on
// the suffix array). Reads only inside its inputs; allocates nothing.
bool scan_identical_files(const std::uint8_t* old_data, std::int64_t old_size,
                          const std::uint8_t* new_data, std::int64_t new_size,
                          ControlTriple* triple);

}  // namespace kovrel
