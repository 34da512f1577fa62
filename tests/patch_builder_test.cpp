// The test patch builder yields the creator's canonical bytes, and its stream
// helpers round-trip and reject damage.
#include "patch_builder.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "pair_generator.h"

namespace {

// Compresses through the stdio interface the way the creator does, handing the
// data to BZ2_bzWrite in pieces of `piece` bytes (0: all at once).
Bytes compress_with_stdio(const Bytes& data, int block_size, std::size_t piece) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  int bz2err = BZ_OK;
  BZFILE* writer = BZ2_bzWriteOpen(&bz2err, file, block_size, 0, kBzWorkFactor);
  EXPECT_EQ(bz2err, BZ_OK);
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t len = piece == 0 ? data.size() : std::min(piece, data.size() - pos);
    Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(pos),
                data.begin() + static_cast<std::ptrdiff_t>(pos + len));
    BZ2_bzWrite(&bz2err, writer, chunk.data(), static_cast<int>(len));
    EXPECT_EQ(bz2err, BZ_OK);
    pos += len;
  }
  BZ2_bzWriteClose(&bz2err, writer, 0, nullptr, nullptr);
  EXPECT_EQ(bz2err, BZ_OK);
  Bytes out(static_cast<std::size_t>(std::ftell(file)));
  std::rewind(file);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), file), out.size());
  std::fclose(file);
  return out;
}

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
    for (const int block_size : {1, 9}) {
      SCOPED_TRACE("input size " + std::to_string(input.size()) + ", block size " +
                   std::to_string(block_size));
      const Bytes built = compress_stream(input, block_size);
      EXPECT_EQ(built, compress_with_stdio(input, block_size, 0));
      EXPECT_EQ(built, compress_with_stdio(input, block_size, kOffsetFieldSize));
      EXPECT_EQ(decompress_stream(built), input);
    }
  }
}

TEST(PatchBuilder, EmptyNewFileGivesThe74BytePatch) {
  const Bytes patch = build_patch({}, {}, {}, 0);
  ASSERT_EQ(patch.size(), 74u);
  const Bytes expected_header = {'K', 'O', 'V', 'R', 'E', 'L',  '4', '0', 0x0E, 0, 0,
                                 0,   0,   0,   0,   0,   0x0E, 0,   0,   0,    0, 0,
                                 0,   0,   0,   0,   0,   0,    0,   0,   0,    0};
  EXPECT_EQ(Bytes(patch.begin(), patch.begin() + 32), expected_header);
  const Bytes empty_stream = compress_stream({});
  EXPECT_EQ(assemble_patch(expected_header, empty_stream, empty_stream, empty_stream), patch);
}

TEST(PatchBuilder, HeaderRecordsStreamSizesInOrder) {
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

  Bytes cut(stream.begin(), stream.end() - 5);
  EXPECT_THROW(decompress_stream(cut), std::runtime_error);
  Bytes bad_crc = stream;
  bad_crc[10] ^= 0x01;  // first byte of the first block's CRC
  EXPECT_THROW(decompress_stream(bad_crc), std::runtime_error);
  EXPECT_THROW(decompress_stream({}), std::runtime_error);
}

}  // namespace
