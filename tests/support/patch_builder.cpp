// In-memory patch assembly for tests, through libbz2's buffer interface.
#include "patch_builder.h"

#include <bzlib.h>

#include <stdexcept>
#include <string>

namespace {

void append(Bytes* out, const Bytes& piece) { out->insert(out->end(), piece.begin(), piece.end()); }

std::int32_t stream_size(const Bytes& stream) {
  if (stream.size() > static_cast<std::size_t>(kMaxOffsetValue)) {
    throw std::runtime_error("stream too large for a header field");
  }
  return static_cast<std::int32_t>(stream.size());
}

// libbz2 refuses a null buffer even for zero bytes; an empty vector may have
// one.
char* byte_pointer(const Bytes& data) {
  static char empty = 0;
  if (data.empty()) return &empty;
  // The library takes non-const pointers but never writes through its input.
  return reinterpret_cast<char*>(const_cast<std::uint8_t*>(data.data()));
}

}  // namespace

Bytes compress_stream(const Bytes& data, int block_size) {
  // The library's documented worst case is 1% + 600 bytes over the input.
  Bytes out(data.size() + data.size() / 100 + 601);
  auto out_len = static_cast<unsigned int>(out.size());
  const int rc = BZ2_bzBuffToBuffCompress(
      reinterpret_cast<char*>(out.data()), &out_len, byte_pointer(data),
      static_cast<unsigned int>(data.size()), block_size, 0, kBzWorkFactor);
  if (rc != BZ_OK) {
    throw std::runtime_error("BZ2_bzBuffToBuffCompress: " + std::to_string(rc));
  }
  out.resize(out_len);
  return out;
}

Bytes decompress_stream(const Bytes& stream) {
  bz_stream strm{};
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) {
    throw std::runtime_error("BZ2_bzDecompressInit failed");
  }
  Bytes out;
  char chunk[1 << 16];
  strm.next_in = byte_pointer(stream);
  strm.avail_in = static_cast<unsigned int>(stream.size());
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    strm.next_out = chunk;
    strm.avail_out = sizeof chunk;
    rc = BZ2_bzDecompress(&strm);
    const std::size_t produced = sizeof chunk - strm.avail_out;
    out.insert(out.end(), chunk, chunk + produced);
    // No input left, no output made and no end marker: the stream is cut short.
    if (rc == BZ_OK && strm.avail_in == 0 && produced == 0) rc = BZ_UNEXPECTED_EOF;
  }
  BZ2_bzDecompressEnd(&strm);
  if (rc != BZ_STREAM_END) {
    throw std::runtime_error("BZ2_bzDecompress: " + std::to_string(rc));
  }
  return out;
}

Bytes encode_triples(const std::vector<ControlTriple>& triples) {
  Bytes out(triples.size() * kTripleSize);
  std::uint8_t* dst = out.data();
  for (const ControlTriple& t : triples) {
    encode_offset(t.diff_len, dst);
    encode_offset(t.extra_len, dst + kOffsetFieldSize);
    encode_offset(t.old_seek, dst + 2 * kOffsetFieldSize);
    dst += kTripleSize;
  }
  return out;
}

Bytes header_bytes(std::int32_t control_stream_size, std::int32_t diff_stream_size,
                   std::int32_t new_file_size) {
  Bytes out(kHeaderSize);
  encode_header(PatchHeader{control_stream_size, diff_stream_size, new_file_size}, out.data());
  return out;
}

PatchStreams compress_patch_streams(const std::vector<ControlTriple>& triples, const Bytes& diff,
                                    const Bytes& extra) {
  return PatchStreams{compress_stream(encode_triples(triples)), compress_stream(diff),
                      compress_stream(extra)};
}

Bytes assemble_patch(const Bytes& header, const Bytes& control_stream, const Bytes& diff_stream,
                     const Bytes& extra_stream) {
  Bytes out;
  append(&out, header);
  append(&out, control_stream);
  append(&out, diff_stream);
  append(&out, extra_stream);
  return out;
}

Bytes build_patch(const PatchStreams& streams, std::int32_t new_file_size) {
  return assemble_patch(
      header_bytes(stream_size(streams.control), stream_size(streams.diff), new_file_size),
      streams.control, streams.diff, streams.extra);
}

Bytes build_patch(const std::vector<ControlTriple>& triples, const Bytes& diff, const Bytes& extra,
                  std::int32_t new_file_size) {
  return build_patch(compress_patch_streams(triples, diff, extra), new_file_size);
}
