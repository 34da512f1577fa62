// SPDX-License-Identifier: MIT
// The block-parallel bzip2 encoder against libbz2's own stream writer: byte
// for byte, on inputs whose block boundaries fall at and inside runs of every
// length, with 0, 1 and many blocks, any thread count and any write pattern.
#include "bzip2_blocks.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pair_generator.h"

using namespace kovrel;

namespace {

// What BZ2_bzWriteOpen (work factor 0) / BZ2_bzWrite / BZ2_bzWriteClose write.
Bytes libbz2_stream(const Bytes& input, int level) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return {};
  int err = BZ_OK;
  BZFILE* bz = BZ2_bzWriteOpen(&err, f, level, 0, 0);
  if (!input.empty()) {
    BZ2_bzWrite(&err, bz, const_cast<std::uint8_t*>(input.data()),
                static_cast<int>(input.size()));
  }
  BZ2_bzWriteClose(&err, bz, 0, nullptr, nullptr);
  Bytes out(static_cast<std::size_t>(std::ftell(f)));
  std::rewind(f);
  if (std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
  std::fclose(f);
  return out;
}

// The encoder's stream, the input written in pieces of `piece` bytes (0: all
// at once).
Bytes block_stream(const Bytes& input, int level, unsigned threads, std::size_t piece) {
  auto workers = start_bz_workers(threads);
  auto stream = open_bz_stream(workers.get(), level);
  const std::size_t step = piece == 0 ? input.size() + 1 : piece;
  for (std::size_t at = 0; at < input.size(); at += step) {
    EXPECT_EQ(bz_stream_write(stream.get(), input.data() + at,
                              std::min(step, input.size() - at)),
              BzStatus::kOk);
  }
  Bytes out;
  EXPECT_EQ(bz_stream_finish(stream.get(), &out), BzStatus::kOk);
  return out;
}

// First-stage bytes of a run of `len` (1..255) equal bytes.
std::size_t stage_bytes(std::size_t len) { return len < 4 ? len : 5; }

// Appends a byte that differs from the last one (random otherwise), so each
// such byte is one first-stage byte of its own.
void push_literal(Bytes* out, std::uint32_t* state) {
  *state = *state * 1103515245u + 12345u;
  auto b = static_cast<std::uint8_t>(*state >> 16);
  if (!out->empty() && b == out->back()) b = static_cast<std::uint8_t>(b + 1);
  out->push_back(b);
}

// One block per entry of `runs`: literals, then a run of that length placed
// so that it is what fills the block, `slack` (cycling 0..4) first-stage
// bytes past the point where it would just fill it. A run of 256..510 bytes
// is split at 255 and the block is cut inside it: the next block then starts
// with the run's last len - 255 bytes.
Bytes boundary_input(int level, const std::vector<std::size_t>& runs) {
  const std::size_t limit = 100000 * static_cast<std::size_t>(level) - 19;
  Bytes out;
  std::uint32_t state = 7;
  std::size_t carried = 0;  // first-stage bytes the block starts with
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::size_t len = runs[i];
    const std::size_t filling = len > 255 ? 5 : stage_bytes(len);
    const std::size_t slack = i % 5 % filling;
    // The run's first byte flushes the last literal: `carried` + literals
    // first-stage bytes precede the run's own.
    const std::size_t literals = limit - filling + slack - carried;
    for (std::size_t k = 0; k < literals; ++k) push_literal(&out, &state);
    const std::uint8_t b = static_cast<std::uint8_t>(out.back() + 1);
    out.insert(out.end(), len, b);
    if (len > 255) {
      carried = stage_bytes(len - 255);
    } else {
      push_literal(&out, &state);
      carried = 1;
    }
  }
  for (int k = 0; k < 50; ++k) push_literal(&out, &state);
  return out;
}

struct StreamCase {
  std::string name;
  Bytes input;
  int level;
};

std::vector<StreamCase> small_cases() {
  std::vector<StreamCase> cases = {
      {"empty", {}, 9},
      {"one byte", {0x42}, 9},
      {"random 5000", random_bytes(5000, 1), 9},
      {"one byte value 3 MB", Bytes(3000000, 0), 9},
      {"runs up to 600", random_runs(300000, 600, 3, 2), 1},
      // Blocks whose rotations tie, which go to libbz2 whatever their size.
      {"period 7", periodic_bytes(7 * 40000, 7, 5), 9},
      {"4000 runs of 255", Bytes(255 * 4000, 0), 9},
  };
  for (const std::size_t len : {1, 2, 3, 4, 5, 254, 255, 256, 259, 510, 511, 100000}) {
    cases.push_back({"run of " + std::to_string(len), Bytes(len, 'r'), 9});
  }
  return cases;
}

TEST(Bzip2Blocks, EmptyInputIsTheFourteenByteStream) {
  const Bytes out = block_stream({}, 9, 0, 0);
  EXPECT_EQ(out.size(), 14u);
  EXPECT_EQ(out, libbz2_stream({}, 9));
}

TEST(Bzip2Blocks, SmallInputsEqualLibbz2) {
  for (const auto& c : small_cases()) {
    const Bytes expected = libbz2_stream(c.input, c.level);
    for (const unsigned threads : {0u, 2u}) {
      for (const std::size_t piece : {std::size_t{0}, std::size_t{7}}) {
        EXPECT_EQ(block_stream(c.input, c.level, threads, piece), expected)
            << c.name << ", threads " << threads << ", pieces of " << piece;
      }
    }
  }
}

// Block boundaries right after a run of every length 1..255, and inside a
// run for every remainder 1..255 (runs of 256..510); many blocks per stream.
TEST(Bzip2Blocks, BlockBoundariesAtAndInsideRunsEqualLibbz2) {
  std::vector<std::size_t> runs;
  for (std::size_t len = 1; len <= 255; ++len) {
    runs.push_back(len);
    runs.push_back(255 + len);
  }
  const Bytes input = boundary_input(1, runs);
  EXPECT_EQ(block_stream(input, 1, 4, 4099), libbz2_stream(input, 1));
}

// A stream whose input ends exactly when its last block is full: the writer
// still cuts it, and closing adds a last block of the open run.
TEST(Bzip2Blocks, InputEndingWithAFullBlockEqualsLibbz2) {
  for (const std::size_t len : {1, 3, 4, 255, 256, 300}) {
    Bytes input = boundary_input(1, {len});
    // Cut right after the run's closing byte, or inside the split run.
    input.resize(input.size() - 50);
    for (std::size_t drop = 0; drop < 3; ++drop) {
      const Bytes cut(input.begin(), input.end() - static_cast<std::ptrdiff_t>(drop));
      EXPECT_EQ(block_stream(cut, 1, 2, 0), libbz2_stream(cut, 1))
          << "run " << len << ", " << drop << " bytes dropped";
    }
  }
}

// Three streams fed in turn through one pool, as the creator feeds them.
TEST(Bzip2Blocks, StreamsSharingWorkersStayIndependent) {
  const Bytes inputs[3] = {random_bytes(250000, 3), random_runs(2500000, 300, 4, 4),
                           Bytes(40, 'x')};
  auto workers = start_bz_workers(3);
  std::unique_ptr<BzStream, void (*)(BzStream*)> streams[3] = {
      open_bz_stream(workers.get(), 1), open_bz_stream(workers.get(), 1),
      open_bz_stream(workers.get(), 1)};
  for (std::size_t at = 0; at < inputs[1].size(); at += 10007) {
    for (int s = 0; s < 3; ++s) {
      if (at >= inputs[s].size()) continue;
      const std::size_t n = std::min<std::size_t>(10007, inputs[s].size() - at);
      ASSERT_EQ(bz_stream_write(streams[s].get(), inputs[s].data() + at, n), BzStatus::kOk);
    }
  }
  for (int s = 0; s < 3; ++s) {
    Bytes out;
    ASSERT_EQ(bz_stream_finish(streams[s].get(), &out), BzStatus::kOk);
    EXPECT_EQ(out, libbz2_stream(inputs[s], 1)) << "stream " << s;
  }
}

}  // namespace
