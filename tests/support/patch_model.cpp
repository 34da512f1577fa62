// SPDX-License-Identifier: MIT
// The literal model of a patch's meaning.
#include "patch_model.h"

#include <stdexcept>
#include <utility>

#include "bzip2_streams.h"

using namespace kovrel;

namespace {

// Streams are decoded only this far: a control stream longer than this, or
// run streams with more surplus bytes beyond new_file_size, are beyond what
// the model is asked about (and count as not whole).
constexpr std::size_t kMaxControlBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxSurplusBytes = std::size_t{16} << 20;

}  // namespace

ModelResult model_apply(const Bytes& old_data, const std::vector<ControlTriple>& triples,
                        const Bytes& diff, const Bytes& extra, std::int64_t new_file_size) {
  ModelResult r;
  if (new_file_size < 0) return r;
  Bytes& out = r.new_data;
  const auto new_size = static_cast<std::size_t>(new_file_size);
  const auto old_size = static_cast<std::int64_t>(old_data.size());
  std::uint64_t old_pos = 0;   // as the applier keeps it: modulo 2^64
  std::int64_t exact_pos = 0;  // the same without wrapping, while it does not overflow
  bool exact = true;
  while (out.size() < new_size) {
    if (r.triples_used == triples.size()) return r;
    const ControlTriple t = triples[r.triples_used++];

    if (t.diff_len < 0 || static_cast<std::size_t>(t.diff_len) > new_size - out.size() ||
        static_cast<std::size_t>(t.diff_len) > diff.size() - r.diff_used) {
      return r;
    }
    if (!exact || exact_pos < 0 || t.diff_len > old_size - exact_pos) {
      r.diff_runs_inside_old = false;
    }
    for (std::int64_t i = 0; i < t.diff_len; ++i) {
      const std::uint64_t p = old_pos + static_cast<std::uint64_t>(i);
      const std::uint8_t old_byte = p < old_data.size() ? old_data[p] : 0;
      out.push_back(static_cast<std::uint8_t>(diff[r.diff_used++] + old_byte));
    }
    old_pos += static_cast<std::uint64_t>(t.diff_len);
    exact = exact && !__builtin_add_overflow(exact_pos, t.diff_len, &exact_pos);

    if (t.extra_len < 0 || static_cast<std::size_t>(t.extra_len) > new_size - out.size() ||
        static_cast<std::size_t>(t.extra_len) > extra.size() - r.extra_used) {
      return r;
    }
    for (std::int64_t i = 0; i < t.extra_len; ++i) out.push_back(extra[r.extra_used++]);

    old_pos += static_cast<std::uint64_t>(t.old_seek);
    exact = exact && !__builtin_add_overflow(exact_pos, t.old_seek, &exact_pos);
  }
  r.defined = true;
  return r;
}

Bytes model_new_file(const Bytes& old_data, const std::vector<ControlTriple>& triples,
                     const Bytes& diff, const Bytes& extra, std::int64_t new_file_size) {
  ModelResult r = model_apply(old_data, triples, diff, extra, new_file_size);
  if (!r.defined) throw std::runtime_error("the patch content defines no new file");
  return std::move(r.new_data);
}

std::vector<ControlTriple> decode_triples(const Bytes& control) {
  std::vector<ControlTriple> triples;
  for (std::size_t at = 0; control.size() - at >= kTripleSize; at += kTripleSize) {
    triples.push_back(decode_triple(control.data() + at));
  }
  return triples;
}

PatchModel model_apply_patch(const Bytes& old_data, const std::uint8_t* patch, std::size_t size) {
  PatchModel m;
  if (size < kHeaderSize || !has_patch_magic(patch)) return m;
  const PatchHeader h = decode_header(patch);
  if (h.control_stream_size < 0 || h.diff_stream_size < 0 || h.new_file_size < 0) return m;
  m.header_ok = true;
  const auto n = static_cast<std::size_t>(h.new_file_size);
  // A start past 2^63 - 1 lies past any patch: INT64_MAX stands for it.
  auto add = [](std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
  };
  const std::int64_t starts[3] = {
      std::int64_t{kHeaderSize}, add(kHeaderSize, h.control_stream_size),
      add(add(kHeaderSize, h.control_stream_size), h.diff_stream_size)};
  const std::size_t limits[3] = {kMaxControlBytes, n + kMaxSurplusBytes, n + kMaxSurplusBytes};
  DecodedStream streams[3];
  m.streams_complete = true;
  for (int k = 0; k < 3; ++k) {
    // A stream that starts at or past the end of the patch is empty and cut.
    if (static_cast<std::uint64_t>(starts[k]) < size) {
      const auto at = static_cast<std::size_t>(starts[k]);
      streams[k] = decode_stream(patch + at, size - at, limits[k]);
    }
    m.streams_complete = m.streams_complete && streams[k].complete;
  }
  m.result = model_apply(old_data, decode_triples(streams[0].data), streams[1].data,
                         streams[2].data, h.new_file_size);
  return m;
}
