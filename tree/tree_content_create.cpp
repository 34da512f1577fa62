// SPDX-License-Identifier: MIT
// The LZMA2 content's creation: the units' plan and their coding on every
// core.
#include "tree_content_create.h"

#include <atomic>

#include "tree_files.h"

namespace kovrel::tree {

std::vector<ContentUnit> plan_units(std::uint64_t old_size, std::uint64_t new_size) {
  // One unit whose dictionary is the whole old side: content moved anywhere
  // is in reach, and the new side's own repeats too (typescript 5.7's
  // typescript.js repeats much of its _tsc.js, neither of which split into
  // windowed units of 1-16 MiB finds: 1.3-3 times the bytes).
  std::vector<ContentUnit> units;
  if (new_size > 0) units.push_back(ContentUnit{new_size, 0, old_size, 0});
  return units;
}

bool encode_units(std::span<const std::uint8_t> old_side, std::span<const std::uint8_t> new_side,
                  std::vector<ContentUnit>* units, unsigned threads,
                  std::vector<std::uint8_t>* content) {
  std::vector<std::vector<std::uint8_t>> packed(units->size());
  std::vector<std::uint64_t> starts(units->size());
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < units->size(); ++i) {
    starts[i] = at;
    at += (*units)[i].new_size;
  }
  std::atomic<bool> ok{true};
  parallel_for(units->size(), threads, [&](std::size_t i) {
    const ContentUnit& u = (*units)[i];
    try {
      if (!encode_unit(old_side.subspan(u.dict_start, u.dict_size),
                       new_side.subspan(starts[i], u.new_size), &packed[i])) {
        ok = false;
      }
    } catch (...) {
      ok = false;
    }
  });
  if (!ok) return false;
  for (std::size_t i = 0; i < units->size(); ++i) (*units)[i].packed_size = packed[i].size();
  *content = encode_unit_table(*units);
  for (const auto& p : packed) content->insert(content->end(), p.begin(), p.end());
  return true;
}

}  // namespace kovrel::tree
