// SPDX-License-Identifier: MIT
// A plain suffix array for checking the creator's search and scan without
// relying on its own sort.
#pragma once

#include <cstdint>
#include <vector>

#include "pair_generator.h"

// All data.size() + 1 suffixes sorted by direct comparison (unsigned bytes, a
// proper prefix first, so entry 0 is the empty suffix). Quadratic on long
// repeats: keep such inputs small.
std::vector<std::int32_t> reference_suffix_array(const Bytes& data);
