// SPDX-License-Identifier: MIT
// The test patch builder yields the creator's canonical bytes, and the bzip2
// helpers round-trip, agree with libbz2's stdio writer and reject damage.
#include "patch_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "bzip2_streams.h"
#include "pair_generator.h"
#include "patch_model.h"

using namespace kovrel;

namespace {

Bytes run_of(std::size_t len, std::uint8_t value) { return Bytes(len, value); }

TEST(PatchBuilder, StreamsEqualTheStdioWritersBytes) {
  // Long runs split across writes exercise the compressor's run-length state;
  // 2 MB of random bytes spans three 900 k blocks.
  const std::vector<Bytes> inputs = {
      {},
      {0x41},
      encode_triples({{5, 3, -2}, {0, 0, 7}, {kMaxOffsetValue, 1, -kMaxOffsetValue}}),
      run_of(1000, 'x'),
      random_bytes(2'000'000, 7),
  };
  for (const Bytes& input : inputs) {
    // bzip2's block size digit counts units of 100 k, so at 1 the 2 MB input breaks into at least
    // twenty blocks and at 9 into three. Both ends of the range are held to the same bytes.
    for (const int block_size : {1, 9}) {
      SCOPED_TRACE("input size " + std::to_string(input.size()) + ", block size " +
                   std::to_string(block_size));
      const Bytes built = compress_stream(input, block_size);
      EXPECT_EQ(built, stdio_writer_stream(input, block_size, 0));
      // The two writer calls differ only in the last argument, so this also shows that it leaves
      // no trace in the stream.
      EXPECT_EQ(built, stdio_writer_stream(input, block_size, kOffsetFieldSize));
      EXPECT_EQ(decompress_stream(built), input);
    }
  }
}

TEST(PatchBuilder, EmptyNewFileGivesThe74BytePatch) {
  const Bytes patch = build_patch({}, {}, {}, 0);
  // 32 header bytes plus three empty bzip2 streams of 14 bytes each: a 4-byte stream header, a
  // 6-byte end marker and a 4-byte CRC. 32 + 3 * 14 = 74.
  ASSERT_EQ(patch.size(), 74u);
  // Eight bytes of magic, then three 8-byte little-endian fields: control stream size 14 (0x0E),
  // diff stream size 14, new file size 0.
  const Bytes expected_header = {'K', 'O', 'V', 'R', 'E', 'L',  '4', '0', 0x0E, 0, 0,
                                 0,   0,   0,   0,   0,   0x0E, 0,   0,   0,    0, 0,
                                 0,   0,   0,   0,   0,   0,    0,   0,   0,    0};
  EXPECT_EQ(Bytes(patch.begin(), patch.begin() + 32), expected_header);
  const Bytes empty_stream = compress_stream({});
  EXPECT_EQ(assemble_patch(expected_header, empty_stream, empty_stream, empty_stream), patch);
}

TEST(PatchBuilder, HeaderRecordsStreamSizesInOrder) {
  // The lengths have to add up: diff runs 3 + 1 = 4 bytes, extra runs 2 + 0 = 2 bytes, together
  // the new size of 6.
  const std::vector<ControlTriple> triples = {{3, 2, 1}, {1, 0, -4}};
  const Bytes diff = {1, 2, 3, 4};
  const Bytes extra = {9, 8};
  const PatchStreams streams = compress_patch_streams(triples, diff, extra);
  const Bytes patch = build_patch(triples, diff, extra, 6);
  EXPECT_EQ(patch, assemble_patch(header_bytes(static_cast<std::int32_t>(streams.control.size()),
                                               static_cast<std::int32_t>(streams.diff.size()), 6),
                                  streams.control, streams.diff, streams.extra));
  const PatchHeader header = decode_header(patch.data());
  EXPECT_EQ(header.new_file_size, 6);
  // The header holds no size for the extra stream: it starts where the diff stream ends and runs
  // to the end of the patch. The three contents differ, so streams swapped or cut at a wrong
  // offset would show.
  const auto control_begin = patch.begin() + 32;
  const auto diff_begin = control_begin + header.control_stream_size;
  const auto extra_begin = diff_begin + header.diff_stream_size;
  EXPECT_EQ(decompress_stream(Bytes(control_begin, diff_begin)), encode_triples(triples));
  EXPECT_EQ(decompress_stream(Bytes(diff_begin, extra_begin)), diff);
  EXPECT_EQ(decompress_stream(Bytes(extra_begin, patch.end())), extra);
}

TEST(PatchBuilder, DecompressIgnoresTrailingBytesAndRejectsDamage) {
  const Bytes data = random_bytes(5000, 3);
  Bytes stream = compress_stream(data);
  Bytes with_tail = stream;
  with_tail.insert(with_tail.end(), {1, 2, 3});
  EXPECT_EQ(decompress_stream(with_tail), data);

  // A bzip2 stream ends with a 4-byte CRC of the whole, so losing 5 bytes removes it and reaches
  // the end marker, even if all the data before it can be decoded.
  Bytes cut(stream.begin(), stream.end() - 5);
  EXPECT_THROW(decompress_stream(cut), std::runtime_error);
  Bytes bad_crc = stream;
  // Offset 10 follows the 4-byte stream header and the 6-byte block marker. The compressed data
  // stays intact, so it is the checksum comparison that must fail.
  bad_crc[10] ^= 0x01;  // first byte of the first block's CRC
  EXPECT_THROW(decompress_stream(bad_crc), std::runtime_error);
  // No bytes at all is an error, not empty content, which still takes a 14-byte stream.
  EXPECT_THROW(decompress_stream({}), std::runtime_error);
}

TEST(PatchBuilder, DecodeStreamSaysWhereItStopped) {
  const Bytes data = random_bytes(5000, 4);
  const Bytes stream = compress_stream(data, 1);
  Bytes with_tail = stream;
  with_tail.insert(with_tail.end(), {1, 2, 3});
  DecodedStream d = decode_stream(with_tail.data(), with_tail.size());
  EXPECT_TRUE(d.complete);
  // The three tail bytes are not counted, so consumed is the offset just past the stream.
  EXPECT_EQ(d.consumed, stream.size());
  EXPECT_EQ(d.data, data);
  // Past the limit: one byte more than it, and not complete.
  d = decode_stream(stream.data(), stream.size(), 100);
  EXPECT_FALSE(d.complete);
  EXPECT_EQ(d.data, Bytes(data.begin(), data.begin() + 101));
  // The limit is inclusive: output of exactly that many bytes is still complete.
  d = decode_stream(stream.data(), stream.size(), data.size());
  EXPECT_TRUE(d.complete);
  // Cut short: what was decoded is a prefix, however little.
  d = decode_stream(stream.data(), stream.size() - 5);
  EXPECT_FALSE(d.complete);
  EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), data.begin()));
  // Where decompress_stream throws on empty input, decode_stream reports it through complete.
  d = decode_stream(nullptr, 0);
  EXPECT_FALSE(d.complete);
  EXPECT_TRUE(d.data.empty());
}

// The model's refusals and its report of what a writer guarantees; its
// results are checked against hand-worked bytes by the applier's tests.
TEST(PatchModel, DefinesExactlyTheCompleteContent) {
  const Bytes old_data = {10, 20, 30};
  // One row for model_apply on the 3-byte old file. The sizes are lengths of the diff and extra
  // streams, whose content is filler. The two flags are independent: a run outside the old file
  // still gives a defined result.
  struct Case {
    const char* name;
    std::vector<ControlTriple> triples;
    std::size_t diff_size, extra_size;
    std::int64_t new_size;
    bool defined;
    bool inside_old;
  };
  // In "tiles" the first triple takes old bytes 0 to 2 and one extra byte, then seeks -3 back to
  // 0, where the second takes two more: 5 diff + 1 extra = 6. In "diff run outside old" the seek
  // of 5 from position 2 puts the second run at 7, past the 3 old bytes.
  const Case cases[] = {
      {"tiles", {{3, 1, -3}, {2, 0, 0}}, 5, 1, 6, true, true},
      {"surplus triples unread", {{3, 0, 0}, {-1, -1, -1}}, 3, 0, 3, true, true},
      {"diff run outside old", {{2, 0, 5}, {2, 0, 0}}, 4, 0, 4, true, false},
      {"negative seek before old", {{0, 0, -1}, {2, 0, 0}}, 2, 0, 2, true, false},
      {"no new bytes, no triples", {}, 0, 0, 0, true, true},
      {"triple missing", {{3, 0, 0}}, 3, 0, 4, false, true},
      {"negative diff length", {{-1, 4, 0}}, 0, 4, 3, false, true},
      {"negative extra length", {{1, -1, 0}, {0, 2, 0}}, 1, 2, 3, false, true},
      {"diff run past the end", {{4, 0, 0}}, 4, 0, 3, false, true},
      {"extra run past the end", {{1, 3, 0}}, 1, 3, 3, false, true},
      {"diff stream short", {{3, 0, 0}}, 2, 0, 3, false, true},
      {"extra stream short", {{0, 3, 0}}, 0, 2, 3, false, true},
      {"negative new size", {}, 0, 0, -1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelResult r = model_apply(old_data, c.triples, Bytes(c.diff_size, 1),
                                      Bytes(c.extra_size, 2), c.new_size);
    EXPECT_EQ(r.defined, c.defined);
    EXPECT_EQ(r.diff_runs_inside_old, c.inside_old);
    // Sizes are compared only for defined results; the undefined rows include a new size of -1,
    // which has no meaningful cast to size_t.
    if (c.defined) {
      EXPECT_EQ(r.new_data.size(), static_cast<std::size_t>(c.new_size));
      EXPECT_EQ(r.diff_used, c.diff_size);
    }
  }
  // The same overrun as in "diff run past the end", 4 bytes into a new file of 3, but
  // model_new_file throws where model_apply clears defined.
  EXPECT_THROW(model_new_file(old_data, {{4, 0, 0}}, Bytes(4, 0), {}, 3), std::runtime_error);
}

TEST(PatchModel, TakesAPatchFileApart) {
  const Bytes old_data = random_bytes(100, 5);
  // The first run reads old bytes 0 to 59 and the seek of 10 moves on to 70, so the second reads
  // 70 to 89, inside the 100. New size: 60 + 5 + 20 = 85.
  const std::vector<ControlTriple> triples = {{60, 5, 10}, {20, 0, 0}};
  const Bytes diff = random_bytes(80, 6);
  const Bytes extra = random_bytes(5, 7);
  Bytes patch = build_patch(triples, diff, extra, 85);
  PatchModel m = model_apply_patch(old_data, patch.data(), patch.size());
  EXPECT_TRUE(m.header_ok);
  EXPECT_TRUE(m.streams_complete);
  EXPECT_TRUE(m.result.defined);
  EXPECT_EQ(m.result.new_data, model_new_file(old_data, triples, diff, extra, 85));
  // Cut inside the extra stream: still defined as far as the bytes go, but
  // the streams are not whole.
  m = model_apply_patch(old_data, patch.data(), patch.size() - 4);
  EXPECT_FALSE(m.streams_complete);
  // Byte 7 is the last of the magic, turning its "40" into "41". The patch is passed whole again,
  // so the magic alone makes the header fail.
  patch[7] = '1';
  EXPECT_FALSE(model_apply_patch(old_data, patch.data(), patch.size()).header_ok);
}

}  // namespace
