// SPDX-License-Identifier: MIT
// The window of a memory-limited creation as pieces of the old file: the
// chunks that a region's fingerprints were found in, heaviest first, and
// their neighbours while room is left, laid end to end in one buffer in
// file order, so that one suffix array serves a region whose data came from
// several far places of the old file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kovrel {

// One piece: old bytes [old_start, old_start + len) at `at` in the window.
struct WindowPiece {
  std::int64_t old_start = 0;
  std::int64_t len = 0;
  std::int64_t at = 0;
};

// A place of the old file that new bytes were found at, and their weight.
struct PieceVote {
  std::int64_t place;
  std::int64_t weight;
};

// The pieces for `votes` (any order): the chunks of `chunk` bytes (chunk k
// holds old bytes [k chunk, (k + 1) chunk)) with the most weight, ties to
// the earlier, then their neighbours (the next, then the one before, the
// heaviest chunk's first) until window / chunk chunks are taken or none is
// left; adjoining chunks merged, in file order. Empty when no vote lies in
// the old file of `old_size` bytes. `chunk` and `window` at least 1.
std::vector<WindowPiece> choose_pieces(const std::vector<PieceVote>& votes, std::int64_t chunk,
                                       std::int64_t window, std::int64_t old_size);

// The pieces' bytes in all.
std::int64_t pieces_length(const std::vector<WindowPiece>& pieces);

// The index of the piece that window position `at` (0 to the pieces'
// length) reads from: the later of two where it is one's end and the
// other's start, the last at the very end.
std::size_t piece_at(const std::vector<WindowPiece>& pieces, std::int64_t at);

// The old file's position of window position `at` (as piece_at).
std::int64_t old_position(const std::vector<WindowPiece>& pieces, std::int64_t at);

// Whether old position `place` lies in one of the pieces.
bool in_pieces(const std::vector<WindowPiece>& pieces, std::int64_t place);

}  // namespace kovrel
