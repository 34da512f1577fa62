// SPDX-License-Identifier: MIT
// Suffix array of the old file, built by libdivsufsort or, on many cores, by
// the parallel doubling sort.
#pragma once

#include <cstdint>

#include "patch_format.h"

namespace kovrel {

// Sorts all n + 1 suffixes of old_data[0..n) (n = old_size, 0 <= n <=
// kMaxFileSize), the empty suffix included, bytes compared unsigned and a
// proper prefix first: on return sa[k] is the position of the k-th smallest
// suffix, so sa[0] = n. `sa` has n + 1 entries and may hold anything on
// entry; old_data is only read (and may be null when n = 0). The suffix array
// of a string is unique, so this equals what any exact sort gives, whatever
// `threads` (the most threads it may use, the calling one included). Returns
// false only when the library's working memory (a few hundred KiB) cannot be
// allocated; errno is ENOMEM then.
bool build_suffix_array(const std::uint8_t* old_data, std::int32_t old_size,
                        std::int32_t* sa, unsigned threads = 1);

}  // namespace kovrel
