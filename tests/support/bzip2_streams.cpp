// SPDX-License-Identifier: MIT
// Whole-stream bzip2 through libbz2's buffer and stream interfaces.
#include "bzip2_streams.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

using namespace kovrel;

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 16;

// libbz2 refuses a null buffer even for zero bytes, and an empty input may
// have one. The library takes non-const pointers but never writes through
// its input.
char* input_pointer(const std::uint8_t* data) {
  static char empty = 0;
  return data == nullptr ? &empty : reinterpret_cast<char*>(const_cast<std::uint8_t*>(data));
}

unsigned int clamp_uint(std::size_t n) {
  return static_cast<unsigned int>(std::min<std::size_t>(n, UINT_MAX));
}

// unique_ptr skips the deleter for a null pointer, so fclose never sees one when tmpfile fails,
// and the file is closed on each throw too.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Bytes compress_stream(const Bytes& data, int block_size) {
  // The library's documented worst case is 1% + 600 bytes over the input.
  Bytes out(data.size() + data.size() / 100 + 601);
  auto out_len = static_cast<unsigned int>(out.size());
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &out_len,
                                          input_pointer(data.data()),
                                          static_cast<unsigned int>(data.size()), block_size,
                                          0, kBzWorkFactor);
  if (rc != BZ_OK) throw std::runtime_error("BZ2_bzBuffToBuffCompress: " + std::to_string(rc));
  out.resize(out_len);
  return out;
}

// A run of 300 equal bytes is cut into 255 and 45: four bytes and count 251, then four bytes and
// count 41.
Bytes first_stage(const Bytes& data) {
  Bytes out;
  for (std::size_t i = 0; i < data.size();) {
    std::size_t j = i + 1;
    while (j < data.size() && j - i < 255 && data[j] == data[i]) ++j;
    const std::size_t len = j - i;
    if (len < 4) {
      out.insert(out.end(), len, data[i]);
    } else {
      out.insert(out.end(), 4, data[i]);
      // A run of exactly four still gets a count, 0, since a decoder takes the byte after four
      // equal ones as a count.
      out.push_back(static_cast<std::uint8_t>(len - 4));
    }
    i = j;
  }
  return out;
}

Bytes stdio_writer_stream(const Bytes& data, int block_size, std::size_t piece) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
  if (!file) throw std::runtime_error("tmpfile failed");
  int bz2err = BZ_OK;
  BZFILE* writer = BZ2_bzWriteOpen(&bz2err, file.get(), block_size, 0, kBzWorkFactor);
  if (bz2err != BZ_OK) throw std::runtime_error("BZ2_bzWriteOpen: " + std::to_string(bz2err));
  for (std::size_t at = 0; at < data.size() && bz2err == BZ_OK;) {
    // With piece 0 the first round takes everything and the loop ends; empty data skips the loop,
    // and closing alone writes the empty stream.
    const std::size_t len = piece == 0 ? data.size() : std::min(piece, data.size() - at);
    // BZ2_bzWrite takes a non-const pointer; it only reads it.
    BZ2_bzWrite(&bz2err, writer, input_pointer(data.data() + at), static_cast<int>(len));
    at += len;
  }
  // Closing overwrites bz2err, so the result of the writes is kept aside; if both fail, the
  // earlier error is the one reported.
  const int write_err = bz2err;
  BZ2_bzWriteClose(&bz2err, writer, 0, nullptr, nullptr);
  if (write_err != BZ_OK || bz2err != BZ_OK) {
    throw std::runtime_error("BZ2_bzWrite: " + std::to_string(write_err != BZ_OK ? write_err : bz2err));
  }
  // The close has flushed the stream but left the file open, positioned at its end, so ftell gives
  // the length.
  Bytes out(static_cast<std::size_t>(std::ftell(file.get())));
  std::rewind(file.get());
  if (std::fread(out.data(), 1, out.size(), file.get()) != out.size()) {
    throw std::runtime_error("tmpfile read failed");
  }
  return out;
}

DecodedStream decode_stream(const std::uint8_t* in, std::size_t size, std::size_t limit) {
  DecodedStream result;
  bz_stream strm{};
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) return result;
  // One byte beyond the limit shows that the stream holds more.
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  strm.next_in = input_pointer(in);
  strm.avail_in = clamp_uint(size);
  int rc = BZ_OK;
  while (rc == BZ_OK && result.data.size() < cap) {
    const std::size_t have = result.data.size();
    const std::size_t grow = std::min(kChunk, cap - have);
    result.data.resize(have + grow);
    // Growing the vector may move its storage, so the output pointer is set anew each round.
    strm.next_out = reinterpret_cast<char*>(result.data.data() + have);
    strm.avail_out = static_cast<unsigned int>(grow);
    rc = BZ2_bzDecompress(&strm);
    // Drops the part of the chunk the decoder left unfilled, so data holds only decoded bytes,
    // after an error as well.
    result.data.resize(have + grow - strm.avail_out);
    // All input used, room left and no end marker: the stream is cut short.
    if (rc == BZ_OK && strm.avail_in == 0 && strm.avail_out > 0) break;
  }
  result.consumed = clamp_uint(size) - strm.avail_in;
  // With limit 100 the cap is 101: a 100-byte stream still has room to reach its end marker, while
  // one of 101 bytes fails the size test even if the marker was seen.
  result.complete = rc == BZ_STREAM_END && result.data.size() <= limit;
  BZ2_bzDecompressEnd(&strm);
  return result;
}

Bytes decompress_stream(const Bytes& stream) {
  DecodedStream decoded = decode_stream(stream.data(), stream.size());
  if (!decoded.complete) throw std::runtime_error("damaged or incomplete bzip2 stream");
  // A member of a local is not moved implicitly on return; without std::move the output would be
  // copied.
  return std::move(decoded.data);
}
