// SPDX-License-Identifier: MIT
// Identical inputs without the suffix sort.
//
// The scan's first search looks up the whole new file, which here is old
// suffix 0. The binary search compares it with each probed old suffix q; a
// suffix q that is a proper prefix of the file (old[q..n) == old[0..n-q),
// a "border") counts as not smaller although it sorts below suffix 0, and
// that alone can lead the search elsewhere. Without a border every probe
// decides as the true order does, so the search ends on the two neighbours
// around suffix 0 and returns suffix 0 itself, n bytes long. The alignment
// the scan starts with (offset 0) reproduces all n bytes, so the cycle skips
// the match without a triple, the next cycle starts at the end of the file
// and emits the whole file as one diff run under offset 0, with old_seek
// taken from that one search: (n, 0, 0 - n).
//
// A border of length L starts with old[0] at n - L, so only the positions
// holding old[0] are candidates, and almost every comparison ends within a
// few bytes. Periodic files have borders or near-borders everywhere: a
// budget of comparisons hands them back to the sorted path, which is exact
// for every input.
#include "identical_scan.h"

#include <cstring>

namespace kovrel {

namespace {

// Work before giving up, in bytes compared (a candidate found costs two
// more): four passes over the file, which is still far below the sort's cost.
constexpr std::int64_t kBudgetPasses = 4;
constexpr std::int64_t kCandidateCost = 2;
// A candidate's first comparison; most end within it.
constexpr std::int64_t kFirstCompare = 8;

enum class Border { kNone, kFound, kUnknown };

Border find_border(const std::uint8_t* data, std::int64_t n) {
  std::int64_t budget = kBudgetPasses * std::int64_t{n} + 1024;
  std::int64_t from = 1;
  while (from < n) {
    const void* hit = std::memchr(data + from, data[0], static_cast<std::size_t>(n - from));
    if (hit == nullptr) return Border::kNone;
    const auto q = static_cast<std::int64_t>(static_cast<const std::uint8_t*>(hit) - data);
    const std::int64_t len = n - q;
    const std::int64_t head = len < kFirstCompare ? len : kFirstCompare;
    budget -= kCandidateCost + head;
    if (std::memcmp(data + q, data, static_cast<std::size_t>(head)) == 0) {
      budget -= len - head;
      if (budget < 0) return Border::kUnknown;
      if (std::memcmp(data + q + head, data + head, static_cast<std::size_t>(len - head)) == 0) {
        return Border::kFound;
      }
    }
    if (budget < 0) return Border::kUnknown;
    from = q + 1;
  }
  return Border::kNone;
}

}  // namespace

bool scan_identical_files(const std::uint8_t* old_data, std::int64_t old_size,
                          const std::uint8_t* new_data, std::int64_t new_size,
                          ControlTriple* triple) {
  if (new_size < 1 || old_size != new_size ||
      std::memcmp(old_data, new_data, static_cast<std::size_t>(new_size)) != 0) {
    return false;
  }
  if (find_border(old_data, old_size) != Border::kNone) return false;
  *triple = ControlTriple{new_size, 0, -new_size};
  return true;
}

}  // namespace kovrel
