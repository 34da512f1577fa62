// SPDX-License-Identifier: MIT
// In-memory patch assembly for tests.
#include "patch_builder.h"

#include <stdexcept>
#include <string>

using namespace kovrel;

namespace {

// Builds patch bytes in memory from the inside out: triples become a flat control stream, the
// three streams are compressed, and a header holding the compressed control and diff sizes goes in
// front. The two build_patch overloads chain these steps, while assemble_patch joins whatever
// parts it is handed, so a test can pair a header with streams it does not describe.
void append(Bytes* out, const Bytes& piece) { out->insert(out->end(), piece.begin(), piece.end()); }

// Throws before the cast when the length is above kMaxOffsetValue, the limit for a header field.
std::int64_t stream_size(const Bytes& stream) {
  if (stream.size() > static_cast<std::size_t>(kMaxOffsetValue)) {
    throw std::runtime_error("stream too large for a header field");
  }
  return static_cast<std::int64_t>(stream.size());
}

}  // namespace

Bytes encode_triples(const std::vector<ControlTriple>& triples) {
  // Sized up front, so dst stays inside: two triples take 48 bytes, written at 0 and 24.
  Bytes out(triples.size() * kTripleSize);
  std::uint8_t* dst = out.data();
  for (const ControlTriple& t : triples) {
    encode_triple(t, dst);
    dst += kTripleSize;
  }
  return out;
}

Bytes header_bytes(std::int64_t control_stream_size, std::int64_t diff_stream_size,
                   std::int64_t new_file_size) {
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

Bytes build_patch(const PatchStreams& streams, std::int64_t new_file_size) {
  return assemble_patch(
      header_bytes(stream_size(streams.control), stream_size(streams.diff), new_file_size),
      streams.control, streams.diff, streams.extra);
}

Bytes build_patch(const std::vector<ControlTriple>& triples, const Bytes& diff, const Bytes& extra,
                  std::int64_t new_file_size) {
  return build_patch(compress_patch_streams(triples, diff, extra), new_file_size);
}
