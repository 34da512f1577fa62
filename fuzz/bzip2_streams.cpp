// Whole-buffer bzip2 helpers for the fuzz harness.
#include "bzip2_streams.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>

#include "fuzz_workdir.h"

namespace {

// Runs libbz2 over a whole memory buffer, one function for each direction. Both hand over the
// input up front, then loop: grow the output vector by up to kChunk bytes, let the library fill
// the new tail, and trim what it left unused. A stream that does not decode is an ordinary false,
// while an encoder error ends the process through fuzz_fail.
constexpr std::size_t kChunk = 1 << 16;

unsigned int clamp_uint(std::size_t n) {
  return static_cast<unsigned int>(std::min<std::size_t>(n, UINT_MAX));
}

}  // namespace

bool decode_bzip2_stream(const std::uint8_t* in, std::size_t in_len,
                         std::size_t max_out, std::vector<std::uint8_t>* out,
                         std::size_t* consumed) {
  bz_stream strm{};
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) return false;
  out->clear();
  // The library's interface is not const-correct; it never writes the input.
  strm.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
  strm.avail_in = clamp_uint(in_len);
  int ret = BZ_OK;
  while (ret == BZ_OK) {
    const std::size_t old_size = out->size();
    if (old_size >= max_out + 1) break;
    // One byte more than max_out is offered, so that too long an output shows itself. With max_out
    // 10 the first step offers 11 bytes: a 10-byte stream still has room to reach its end marker,
    // and an 11-byte one fails the final size test.
    const std::size_t grow = std::min(kChunk, max_out + 1 - old_size);
    out->resize(old_size + grow);
    strm.next_out = reinterpret_cast<char*>(out->data() + old_size);
    strm.avail_out = static_cast<unsigned int>(grow);
    ret = BZ2_bzDecompress(&strm);
    out->resize(old_size + grow - strm.avail_out);
    // With the input used up and output room left, another call could make no progress. The stream
    // is cut short, and ret, still BZ_OK, makes the result false.
    if (ret == BZ_OK && strm.avail_in == 0 && strm.avail_out > 0) break;
  }
  *consumed = in_len - strm.avail_in;
  BZ2_bzDecompressEnd(&strm);
  return ret == BZ_STREAM_END && out->size() <= max_out;
}

std::vector<std::uint8_t> encode_bzip2_stream(const std::uint8_t* data,
                                              std::size_t size,
                                              int block_size) {
  bz_stream strm{};
  if (BZ2_bzCompressInit(&strm, block_size, 0, 0) != BZ_OK) {
    fuzz_fail("BZ2_bzCompressInit failed");
  }
  std::vector<std::uint8_t> out;
  strm.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
  strm.avail_in = clamp_uint(size);
  int ret = BZ_FINISH_OK;
  while (ret != BZ_STREAM_END) {
    const std::size_t old_size = out.size();
    out.resize(old_size + kChunk);
    strm.next_out = reinterpret_cast<char*>(out.data() + old_size);
    strm.avail_out = static_cast<unsigned int>(kChunk);
    // BZ_FINISH_OK means that output is still pending, so the loop offers another chunk until
    // BZ_STREAM_END.
    ret = BZ2_bzCompress(&strm, BZ_FINISH);
    out.resize(old_size + kChunk - strm.avail_out);
    if (ret != BZ_FINISH_OK && ret != BZ_STREAM_END) {
      fuzz_fail("BZ2_bzCompress failed");
    }
  }
  BZ2_bzCompressEnd(&strm);
  return out;
}
