// SPDX-License-Identifier: MIT
// Our block compressor against libbz2, byte for byte on one-block streams:
// tiny blocks, every table count, skewed symbol counts that force the code
// length re-scaling, runs, text- and executable-like data, levels 1 and 9;
// and the blocks it must refuse because their rotations tie.
#include "bzip2_block_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bzip2_streams.h"
#include "pair_generator.h"

using namespace kovrel;

namespace {

std::uint64_t next_random(std::uint64_t* state) {
  *state = *state * 6364136223846793005u + 1442695040888963407u;
  return *state >> 33;
}

// Bytes of a geometric distribution: value k about twice as likely as
// k + 1. Its move-to-front ranks are as skewed, so that on a large block the
// plain Huffman tree is deeper than 17 and has to be re-scaled.
Bytes geometric_bytes(std::size_t size, std::uint64_t seed) {
  Bytes out(size);
  for (auto& b : out) {
    const std::uint64_t r = next_random(&seed) | std::uint64_t{1} << 31;
    b = static_cast<std::uint8_t>(__builtin_ctzll(r));
  }
  return out;
}

// Runs of every length 1..255, each of a byte other than its neighbours'.
Bytes every_run_length() {
  Bytes out;
  for (std::size_t len = 1; len <= 255; ++len) {
    out.insert(out.end(), len, static_cast<std::uint8_t>(len % 2 == 0 ? len : 255 - len));
  }
  return out;
}

// Like code: little-endian words of small integers, addresses rising by a
// few bytes, and opcode-like bytes from a short list.
Bytes executable_like(std::size_t size, std::uint64_t seed) {
  static constexpr std::uint8_t kOps[] = {0x48, 0x89, 0x8b, 0xe8, 0xc3, 0x0f, 0x85, 0x74, 0xff};
  Bytes out;
  std::uint32_t address = 0x401000;
  while (out.size() < size) {
    const std::uint64_t r = next_random(&seed);
    out.push_back(kOps[r % sizeof kOps]);
    if (r % 3 == 0) {
      address += static_cast<std::uint32_t>(r % 64);
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(address >> (8 * k)));
    } else if (r % 3 == 1) {
      out.insert(out.end(), {static_cast<std::uint8_t>(r >> 8 & 0x1f), 0, 0, 0});
    }
  }
  out.resize(size);
  return out;
}

// A block free of runs whose first `periodic` bytes repeat a 100-byte
// pattern and which ends with that pattern twice: shorter heads occur again
// 100 bytes in, a head a little shorter than `periodic` only across the end
// of the block. A sort of the block plus that head would put the rotation of
// the last pattern before that of the one before it, but the byte that ends
// the repetition is greater than the pattern's, so it comes after.
Bytes seam_block(std::size_t periodic, std::size_t size, std::uint64_t seed) {
  auto fresh = [&](std::uint8_t avoid) {
    std::uint8_t b;
    do b = static_cast<std::uint8_t>(next_random(&seed) % 252); while (b == avoid);
    return b;
  };
  Bytes pattern;
  while (pattern.size() < 99) pattern.push_back(fresh(pattern.empty() ? 255 : pattern.back()));
  std::uint8_t last = fresh(pattern.back());
  while (last == pattern.front()) last = fresh(pattern.back());
  pattern.push_back(last);
  Bytes out;
  for (std::size_t i = 0; i < periodic; ++i) out.push_back(pattern[i % 100]);
  const std::uint8_t expected = pattern[periodic % 100];
  const int bigger = expected + 1 == out.back() ? expected + 2 : expected + 1;
  out.push_back(static_cast<std::uint8_t>(bigger));
  while (out.size() < size - 200) out.push_back(fresh(out.back()));
  while (out.back() == pattern.front()) out.back() = fresh(out[out.size() - 2]);
  out.insert(out.end(), pattern.begin(), pattern.end());
  out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

struct BlockCase {
  std::string name;
  Bytes input;
  int level;
};

std::vector<BlockCase> block_cases() {
  Bytes all_values;
  for (int b = 0; b < 256; ++b) all_values.push_back(static_cast<std::uint8_t>(b));
  Bytes all_values_mixed;
  for (int r = 0; r < 40; ++r) {
    for (int b = 0; b < 256; ++b) {
      all_values_mixed.push_back(static_cast<std::uint8_t>(b * 7 + r * r));
    }
  }
  Bytes almost_periodic = periodic_bytes(60000, 3, 5);
  almost_periodic[31337] ^= 1;
  Bytes text = generate_pair(PairKind::kTextLike, 600000, 8).new_data;
  text.resize(std::min<std::size_t>(text.size(), 600000));

  std::vector<BlockCase> cases = {
      {"one byte", {0x42}, 9},
      {"two bytes", {1, 2}, 9},
      {"three bytes", {'c', 'a', 'b'}, 1},
      {"every byte value once", all_values, 9},
      {"every byte value, mixed", all_values_mixed, 1},
      {"one byte value 1 MB", Bytes(1000000, 0), 9},
      {"one byte value 300", Bytes(300, 0xff), 1},
      {"period 3 but one byte", almost_periodic, 1},
      {"period 2, odd length", periodic_bytes(40001, 2, 6), 9},
      {"runs of every length", every_run_length(), 9},
      {"random runs", random_runs(95000, 40, 3, 9), 1},
      {"random 99000", random_bytes(99000, 10), 1},
      {"random 890000", random_bytes(890000, 11), 9},
      {"geometric 890000", geometric_bytes(890000, 12), 9},
      {"geometric 99000", geometric_bytes(99000, 13), 1},
      {"text-like", text, 9},
      {"executable-like", executable_like(880000, 14), 9},
      {"executable-like, level 1", executable_like(99000, 15), 1},
      // The sort of the block plus a short head, when that head is unique
      // and when it is found only where the block wraps around.
      {"4 KiB head again only at the wrap", seam_block(4096 + 99, 200000, 16), 9},
      {"64 KiB head again only at the wrap", seam_block(65536 + 99, 300000, 17), 9},
      // The block's last 100 bytes and first 5000 again in the middle, the
      // rotation through the wrap smaller than the one in the middle (a
      // sort of the block plus its first 4 KiB would swap them).
      {"end and start repeated inside", [] {
         Bytes b = random_bytes(300000, 18);
         std::copy(b.end() - 100, b.end(), b.begin() + 149900);
         std::copy(b.begin(), b.begin() + 5000, b.begin() + 150000);
         b[5000] = 200;
         b[155000] = 100;
         return b;
       }(), 9},
  };
  // Symbol counts on both sides of every change in the number of tables.
  for (const std::size_t size : {10, 199, 200, 599, 600, 1199, 1200, 2399, 2400, 5001}) {
    cases.push_back({"random " + std::to_string(size), random_bytes(size, size), 9});
  }
  return cases;
}

TEST(Bzip2BlockEncoder, OneBlockStreamsEqualLibbz2) {
  for (const auto& c : block_cases()) {
    const Bytes runs = first_stage(c.input);
    ASSERT_LE(runs.size(), 100000u * static_cast<unsigned>(c.level) - 19) << c.name;
    Bytes ours;
    ASSERT_EQ(encode_bz_block(runs, c.level, &ours), BzBlockResult::kOk) << c.name;
    EXPECT_EQ(ours, compress_stream(c.input, c.level)) << c.name;
  }
}

// Blocks that are a shorter string repeated have equal rotations; only
// libbz2's sort knows their order, so the encoder must refuse them.
TEST(Bzip2BlockEncoder, RefusesBlocksWithTiedRotations) {
  const Bytes tied[] = {
      {7, 7},
      {1, 2, 1, 2},
      first_stage(periodic_bytes(60000, 3, 5)),
      first_stage(Bytes(255 * 40, 0)),  // 0 0 0 0 251, forty times
      first_stage(periodic_bytes(4099 * 170, 4099, 6)),
  };
  for (const Bytes& runs : tied) {
    Bytes out;
    EXPECT_EQ(encode_bz_block(runs, 9, &out), BzBlockResult::kTiedRotations) << runs.size();
  }
}

}  // namespace
