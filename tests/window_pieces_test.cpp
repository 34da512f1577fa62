// SPDX-License-Identifier: MIT
// The window's pieces: the chunks voted for, heaviest first, then their
// neighbours, merged in file order; and the map from window positions to
// the old file's at the pieces' seams.
#include <gtest/gtest.h>

#include <vector>

#include "window_pieces.h"

namespace {

using kovrel::PieceVote;
using kovrel::WindowPiece;

TEST(WindowPieces, HeaviestChunksThenNeighboursInFileOrder) {
  // Chunks of 100 bytes, room for three, a file of 10 chunks: chunk 7
  // weighs most, then 2 (two votes), then 5; a vote outside the file
  // counts for nothing. No room is left for neighbours.
  const std::vector<PieceVote> votes = {{750, 50}, {210, 20}, {230, 5}, {540, 1}, {-1, 99}};
  const std::vector<WindowPiece> pieces = kovrel::choose_pieces(votes, 100, 300, 1000);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].old_start, 200);
  EXPECT_EQ(pieces[1].old_start, 500);
  EXPECT_EQ(pieces[2].old_start, 700);
  EXPECT_EQ(pieces[2].at, 200);
  // Room for five: chunks 9 and 2, then their neighbours 8, 3 and 1,
  // merged where they adjoin; the file's last chunk is short.
  const std::vector<WindowPiece> wider = kovrel::choose_pieces({{950, 9}, {210, 1}}, 100, 500, 990);
  ASSERT_EQ(wider.size(), 2u);
  EXPECT_EQ(wider[0].old_start, 100);
  EXPECT_EQ(wider[0].len, 300);
  EXPECT_EQ(wider[1].old_start, 800);
  EXPECT_EQ(wider[1].len, 190);
  EXPECT_EQ(kovrel::pieces_length(wider), 490);
  EXPECT_TRUE(kovrel::choose_pieces({{1000, 1}}, 100, 300, 1000).empty());
}

TEST(WindowPieces, SeamsMapToTheLaterPiece) {
  const std::vector<WindowPiece> pieces = {{100, 50, 0}, {400, 30, 50}};
  EXPECT_EQ(kovrel::old_position(pieces, 0), 100);
  EXPECT_EQ(kovrel::old_position(pieces, 49), 149);
  EXPECT_EQ(kovrel::old_position(pieces, 50), 400);  // the seam: the next run's start
  EXPECT_EQ(kovrel::old_position(pieces, 80), 430);  // the very end
  EXPECT_EQ(kovrel::piece_at(pieces, 50), 1u);
  EXPECT_TRUE(kovrel::in_pieces(pieces, 100));
  EXPECT_FALSE(kovrel::in_pieces(pieces, 150));
  EXPECT_TRUE(kovrel::in_pieces(pieces, 429));
  EXPECT_FALSE(kovrel::in_pieces(pieces, 99));
}

}  // namespace
