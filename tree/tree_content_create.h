// SPDX-License-Identifier: MIT
// The LZMA2 content's creation: the units' plan and their coding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree_content.h"

namespace kovrel::tree {

// The units of the new side (packed sizes still 0); none for an empty new
// side.
std::vector<ContentUnit> plan_units(std::uint64_t old_size, std::uint64_t new_size);

// Codes the units on up to `threads` threads and writes the whole content
// (table and streams) to `content`, the packed sizes into `units`. False
// when liblzma fails. The bytes do not depend on `threads`.
bool encode_units(std::span<const std::uint8_t> old_side, std::span<const std::uint8_t> new_side,
                  std::vector<ContentUnit>* units, unsigned threads,
                  std::vector<std::uint8_t>* content);

}  // namespace kovrel::tree
