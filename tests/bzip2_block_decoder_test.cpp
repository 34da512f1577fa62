// SPDX-License-Identifier: MIT
// The applier's bzip2 block decoder against libbz2: the same bytes for every
// block it accepts, refusals for what a valid encoder never writes.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "block_split.h"
#include "bzip2_block_tools.h"
#include "bzip2_block_decoder.h"
#include "bzip2_streams.h"
#include "pair_generator.h"

using namespace kovrel;

namespace {

// The blocks of a stream as [from, to) bit ranges, the last one ending at
// the end-of-stream marker.
std::vector<std::pair<std::uint64_t, std::uint64_t>> block_ranges(const Bytes& stream) {
  return candidate_blocks(stream.data(), stream.size());
}

// Where a block was turned down: by start_bzip2_block before any output, or by bzip2_block_output,
// when some of its bytes may already have been appended.
enum class Outcome { kRefusedAtStart, kRefusedAtEnd, kDone };

// Decodes one block in chunks of `chunk` bytes, appending to *out.
Outcome decode_block(const Bytes& data, std::uint64_t from, std::uint64_t to, int level,
                     std::size_t chunk, Bytes* out) {
  // Both work buffers are sized from the level and handed to the block at the start, so they have
  // to live until the last output call.
  std::vector<std::uint32_t> table(bzip2_block_table_entries(level));
  std::vector<std::uint8_t> symbols(bzip2_block_symbol_bytes(level));
  Bzip2Block block;
  if (!start_bzip2_block(&block, data, from, to, level, table, symbols)) {
    return Outcome::kRefusedAtStart;
  }
  while (true) {
    // Each call writes behind what *out already holds, which lets a caller join several blocks in
    // one buffer.
    const std::size_t at = out->size();
    out->resize(at + chunk);
    std::size_t produced = 0;
    const BlockOutput r = bzip2_block_output(&block, out->data() + at, chunk, &produced);
    EXPECT_LE(produced, chunk);
    // A decoder may ask for another call only after filling the chunk.
    if (r == BlockOutput::kMore) {
      EXPECT_EQ(produced, chunk);
    }
    // Drops the unused tail of the chunk. With chunks of 4096, a block of 5000 bytes leaves 4096
    // after the first call and 904 more after the second.
    out->resize(at + produced);
    if (r == BlockOutput::kDone) return Outcome::kDone;
    if (r == BlockOutput::kRefused) return Outcome::kRefusedAtEnd;
  }
}

// libbz2's bytes for the block [from, to) of `data` taken alone, or nothing
// when it does not decode it whole.
bool libbz2_block(const Bytes& data, std::uint64_t from, std::uint64_t to, int level, Bytes* out) {
  // The block's bits are wrapped as a stream of their own, with the level as a digit ('9' for 9),
  // so that libbz2 judges this block without its neighbours.
  Bytes wrapped(wrapped_size(from, to));
  wrap_block(data.data(), from, to, static_cast<char>('0' + level), wrapped.data());
  DecodedStream d = decode_stream(wrapped.data(), wrapped.size());
  *out = std::move(d.data);
  return d.complete;
}

// Overwrites `count` bits from position `bit`, counting from the high bit of each byte and writing
// the highest of the `count` bits first. For bit 10, count 3 and value 5 (101), byte 1 gets 0x20
// set, 0x10 cleared and 0x08 set.
void set_bits(Bytes* data, std::uint64_t bit, unsigned count, std::uint32_t value) {
  for (unsigned i = 0; i < count; ++i) {
    const std::uint64_t b = bit + i;
    const auto mask = static_cast<std::uint8_t>(0x80u >> (b % 8));
    if (value >> (count - 1 - i) & 1u) {
      (*data)[b / 8] |= mask;
    } else {
      (*data)[b / 8] &= static_cast<std::uint8_t>(~mask);
    }
  }
}

// Neighbouring runs differ by 7 modulo 256, so they never merge and each keeps its length; the
// whole is 180,300 bytes.
Bytes runs_of_every_length() {
  Bytes data;
  for (std::size_t len = 1; len <= 600; ++len) {
    data.insert(data.end(), len, static_cast<std::uint8_t>(len * 7));
  }
  return data;
}

// An odd multiplier permutes the 256 byte values, so each of the 40 rows holds every value once,
// in another order: row 1 runs 0, 3, 6 and wraps from 255 to 2.
Bytes every_byte_value() {
  Bytes data;
  for (int r = 0; r < 40; ++r) {
    for (int v = 0; v < 256; ++v) data.push_back(static_cast<std::uint8_t>(v * (2 * r + 1)));
  }
  return data;
}

// The index stops at 7 to leave out the array's terminating zero.
Bytes repeated_pattern(std::size_t size) {
  static constexpr char kPattern[] = "kovrel!";
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(kPattern[i % 7]);
  return out;
}

// The level serves both to compress the data and to size and start the decoder; min_blocks is a
// lower bound, not the exact count.
struct StreamCase {
  std::string name;
  Bytes data;
  int level;
  std::size_t min_blocks;
};

class Bzip2BlockDecoding : public testing::TestWithParam<StreamCase> {};

TEST_P(Bzip2BlockDecoding, EveryBlockGivesLibbz2sBytesInAnyChunking) {
  const StreamCase& c = GetParam();
  const Bytes stream = compress_stream(c.data, c.level);
  const auto ranges = block_ranges(stream);
  ASSERT_GE(ranges.size(), c.min_blocks);
  // Chunks of 3 bytes make the decoder stop and resume in the middle of runs, while 4 MiB takes
  // all 490,000 bytes of ShortPeriod without a break.
  for (const std::size_t chunk : {std::size_t{3}, std::size_t{4096}, std::size_t{1} << 22}) {
    Bytes joined;
    for (const auto& [from, to] : ranges) {
      ASSERT_EQ(decode_block(stream, from, to, c.level, chunk, &joined), Outcome::kDone)
          << "block at bit " << from << ", chunks of " << chunk;
    }
    EXPECT_TRUE(joined == c.data) << "chunks of " << chunk;
  }
}

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, Bzip2BlockDecoding,
    testing::Values(StreamCase{"OneByte", {'x'}, 9, 1},
                    StreamCase{"EveryByteValue", every_byte_value(), 9, 1},
                    StreamCase{"RunsOfEveryLength", runs_of_every_length(), 1, 1},
                    StreamCase{"ManyBlocks", random_runs(1'200'000, 3, 30, 3), 1, 8},
                    StreamCase{"RandomLevel9", random_bytes(1'000'000, 4), 9, 2},
                    // A periodic block: its positions form several cycles.
                    StreamCase{"ShortPeriod", repeated_pattern(7 * 70'000), 9, 1},
                    // Runs of 255 expand every five symbols of a block to 259
                    // bytes: a block decodes to about its most.
                    StreamCase{"BlocksNearTheirLargestOutput", Bytes(6'000'000, 0), 1, 2}),
    [](const testing::TestParamInfo<StreamCase>& p) { return p.param.name; });

// The check goes one way: whatever our decoder accepts, libbz2 must decode whole and to the same
// bytes. A block that ours refuses is not shown to libbz2, so being stricter passes.
TEST(Bzip2BlockRefusals, EveryFlippedBitIsRefusedOrDecodedAsLibbz2) {
  for (const int level : {1, 9}) {
    const Bytes stream = compress_stream(random_runs(3000, 6, 20, 7), level);
    const auto ranges = block_ranges(stream);
    ASSERT_EQ(ranges.size(), 1u);
    const auto [from, to] = ranges[0];
    int refused = 0;
    for (std::uint64_t bit = from; bit < to; ++bit) {
      // A fresh copy for each bit keeps the damage to a single flip.
      Bytes damaged = stream;
      damaged[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
      Bytes ours;
      const Outcome outcome = decode_block(damaged, from, to, level, 1000, &ours);
      if (outcome != Outcome::kDone) {
        ++refused;
        continue;
      }
      Bytes theirs;
      ASSERT_TRUE(libbz2_block(damaged, from, to, level, &theirs)) << "bit " << bit - from;
      ASSERT_TRUE(ours == theirs) << "bit " << bit - from;
    }
    // The flips include those in the stored CRC, so a count of zero would mean that the damage
    // never reached the decoder.
    EXPECT_GT(refused, 0);
  }
}

// Changes to one valid block, each something a valid encoder never writes.
TEST(Bzip2BlockRefusals, FieldsNoEncoderWrites) {
  const Bytes stream = compress_stream(random_runs(150'000, 6, 20, 8), 9);
  const auto ranges = block_ranges(stream);
  ASSERT_EQ(ranges.size(), 1u);
  const auto [from, to] = ranges[0];
  const std::uint64_t map_at = from + 104;
  const auto map16 = static_cast<std::uint32_t>(kovrel::read_bits(stream.data(), map_at, 16));
  const std::uint64_t groups_at = map_at + 16 + 16 * static_cast<unsigned>(std::popcount(map16));
  // `bit` is a position in the whole stream, not in the block, and `value` is written by set_bits.
  struct Change {
    const char* what;
    std::uint64_t bit;
    unsigned count;
    std::uint32_t value;
    Outcome expected;
  };
  const Change changes[] = {
      {"randomised", from + 80, 1, 1, Outcome::kRefusedAtStart},
      {"origin past the block", from + 81, 24, 0xFFFFFF, Outcome::kRefusedAtStart},
      {"no byte value in use", map_at, 16, 0, Outcome::kRefusedAtStart},
      {"one table", groups_at, 3, 1, Outcome::kRefusedAtStart},
      {"seven tables", groups_at, 3, 7, Outcome::kRefusedAtStart},
      {"no selector", groups_at + 3, 15, 0, Outcome::kRefusedAtStart},
      {"18003 selectors", groups_at + 3, 15, 18003, Outcome::kRefusedAtStart},
      {"stored CRC", from + 48, 32,
       static_cast<std::uint32_t>(kovrel::read_bits(stream.data(), from + 48, 32)) ^ 1u,
       Outcome::kRefusedAtEnd},
  };
  // Each change is made to an intact copy, so none hides another. Only the stored CRC is refused
  // at the end, because it can be compared only once the whole block has been decoded.
  for (const Change& change : changes) {
    Bytes damaged = stream;
    set_bits(&damaged, change.bit, change.count, change.value);
    Bytes out;
    EXPECT_EQ(decode_block(damaged, from, to, 9, 1 << 16, &out), change.expected) << change.what;
  }
  Bytes out;
  // The untouched block must pass through the same call, or the refusals above would prove nothing
  // about the changes. `out` keeps growing from here on; only the outcomes are looked at.
  EXPECT_EQ(decode_block(stream, from, to, 9, 1 << 16, &out), Outcome::kDone);
  // The end of block must fall exactly where the next marker begins, and the
  // block must fit its block size.
  for (const std::uint64_t end : {to - 1, to + 1, to + 8}) {
    EXPECT_EQ(decode_block(stream, from, end, 9, 1 << 16, &out), Outcome::kRefusedAtStart) << end;
  }
  // Level 1 means blocks of at most 100,000 symbols, and decode_block also sizes its buffers for
  // that level, so this block has to be turned down before it outgrows them.
  EXPECT_EQ(decode_block(stream, from, to, 1, 1 << 16, &out), Outcome::kRefusedAtStart);
  // Cut anywhere, the block is refused without reading past its bytes.
  for (std::size_t size = 0; size < stream.size(); size += 97) {
    const Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(size));
    // The range ends with the bytes that are left: a cut at 97 bytes ends it at bit 776. The first
    // cut is empty, which puts the end at 0, before the block's start. Once a cut holds the whole
    // block there is nothing left to refuse, and the loop stops.
    const std::uint64_t end = std::min<std::uint64_t>(to, size * 8);
    if (end == to) break;
    EXPECT_EQ(decode_block(cut, from, end, 9, 1 << 16, &out), Outcome::kRefusedAtStart) << size;
  }
}

}  // namespace
