// SPDX-License-Identifier: MIT
// The window's pieces: chosen by the weight of the votes in each chunk,
// and the map from window positions to the old file's.
#include "window_pieces.h"

#include <algorithm>
#include <utility>

namespace kovrel {

// Turns weighted votes for old-file places into a list of disjoint pieces, and maps between the
// buffer those pieces fill and the old file. choose_pieces emits them with both old_start and at
// ascending. The lookups binary search on one of these fields, so they need that order: piece_at,
// and old_position through it, on at, and in_pieces on old_start.
std::vector<WindowPiece> choose_pieces(const std::vector<PieceVote>& votes, std::int64_t chunk,
                                       std::int64_t window, std::int64_t old_size) {
  const std::int64_t chunks = (old_size + chunk - 1) / chunk;
  // (chunk, weight) of every chunk voted for, then by weight.
  std::vector<std::pair<std::int64_t, std::int64_t>> scored;
  for (const PieceVote& v : votes) {
    if (v.place >= 0 && v.place < old_size) scored.emplace_back(v.place / chunk, v.weight);
  }
  std::sort(scored.begin(), scored.end());
  std::size_t n = 0;
  for (std::size_t k = 0; k < scored.size(); ++k) {
    // Sorting put equal chunks side by side, so their weights add up in place: (2,5), (2,3), (7,4)
    // becomes (2,8), (7,4).
    if (n > 0 && scored[n - 1].first == scored[k].first) {
      scored[n - 1].second += scored[k].second;
    } else {
      scored[n++] = scored[k];
    }
  }
  scored.resize(n);
  // Stability keeps equal weights in ascending chunk order, which settles ties for the earlier
  // chunk.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // At least one chunk is taken, even where chunk exceeds window.
  const auto room = static_cast<std::size_t>(std::max<std::int64_t>(window / chunk, 1));
  std::vector<std::int64_t> taken;  // by weight
  for (std::size_t k = 0; k < scored.size() && taken.size() < room; ++k) {
    taken.push_back(scored[k].first);
  }
  if (taken.empty()) return {};
  // Neighbours, ring by ring around the heaviest first.
  std::vector<std::int64_t> sorted = taken;
  std::sort(sorted.begin(), sorted.end());
  const auto have = [&](std::int64_t k) { return std::binary_search(sorted.begin(), sorted.end(), k); };
  // Fixed before the loop, so neighbours added below do not become centres of rings themselves.
  const std::size_t seeds = taken.size();
  for (std::int64_t ring = 1; taken.size() < room && ring <= chunks; ++ring) {
    for (std::size_t s = 0; s < seeds && taken.size() < room; ++s) {
      for (const std::int64_t k : {taken[s] + ring, taken[s] - ring}) {
        if (taken.size() < room && k >= 0 && k < chunks && !have(k)) {
          taken.push_back(k);
          // Inserting in order keeps have() valid for the next test.
          sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), k), k);
        }
      }
    }
  }
  std::vector<WindowPiece> pieces;
  std::int64_t at = 0;
  for (const std::int64_t k : sorted) {
    const std::int64_t start = k * chunk;
    // The file's last chunk may be short: 10 old bytes in chunks of 4 end with one of 2.
    const std::int64_t len = std::min(chunk, old_size - start);
    if (!pieces.empty() && pieces.back().old_start + pieces.back().len == start) {
      pieces.back().len += len;
    } else {
      pieces.push_back(WindowPiece{start, len, at});
    }
    at += len;
  }
  return pieces;
}

std::int64_t pieces_length(const std::vector<WindowPiece>& pieces) {
  return pieces.empty() ? 0 : pieces.back().at + pieces.back().len;
}

std::size_t piece_at(const std::vector<WindowPiece>& pieces, std::int64_t at) {
  // The last piece that starts at or before `at`.
  const auto it = std::upper_bound(pieces.begin(), pieces.end(), at,
                                   [](std::int64_t a, const WindowPiece& p) { return a < p.at; });
  // An empty list also gives 0, which is no valid index, so callers must check for it first.
  return it == pieces.begin() ? 0 : static_cast<std::size_t>(it - pieces.begin()) - 1;
}

std::int64_t old_position(const std::vector<WindowPiece>& pieces, std::int64_t at) {
  if (pieces.empty()) return at;
  const WindowPiece& p = pieces[piece_at(pieces, at)];
  // With pieces {100, 10, 0} and {300, 20, 10}, position 10 gives 300 and the end, 30, gives 320.
  return p.old_start + (at - p.at);
}

bool in_pieces(const std::vector<WindowPiece>& pieces, std::int64_t place) {
  const auto it = std::upper_bound(
      pieces.begin(), pieces.end(), place,
      [](std::int64_t a, const WindowPiece& p) { return a < p.old_start; });
  if (it == pieces.begin()) return false;
  const WindowPiece& p = *(it - 1);
  return place - p.old_start < p.len;
}

}  // namespace kovrel
