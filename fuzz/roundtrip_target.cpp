// SPDX-License-Identifier: MIT
// Fuzz target: the library's creator then its applier on an old/new pair cut
// from the input, with a check of every rule a well-formed patch obeys in
// between.
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "bzip2_streams.h"
#include "fuzz_checks.h"
#include "fuzz_targets.h"
#include "kovrel.h"
#include "patch_format.h"
#include "patch_model.h"

using namespace kovrel;

namespace {

// Empty streams are 14 bytes; a new file of length 0 gives header + 3 of them.
constexpr std::size_t kEmptyPatchSize = 74;

// The writer never stores -0.
bool is_canonical_field(const std::uint8_t* f) {
  // The top bit of byte 7 is the sign. A zero stored with that bit set does not decode below 0, so
  // it fails here; a stored -5 has the bit set too but decodes below 0, so it passes.
  const std::int64_t v = decode_offset(f);
  return (f[7] & 0x80) == 0 || v < 0;
}

// Decodes patch[begin..end) as exactly one stream of at most `limit` bytes.
bool decode_exact_stream(const Bytes& patch, std::size_t begin, std::size_t end,
                         std::size_t limit, Bytes* out) {
  // Bad bounds are refused before the subtraction, so end - begin cannot wrap and decode_stream is
  // given bytes of the patch alone.
  if (begin > end || end > patch.size()) return false;
  DecodedStream d = decode_stream(patch.data() + begin, end - begin, limit);
  *out = std::move(d.data);
  // Both halves are needed: the stream must reach its own end, and that end must be the last byte
  // of the range. Without the second test, stray bytes between two streams would go unnoticed.
  return d.complete && d.consumed == end - begin;
}

// Checks the patch against the rules the writer guarantees, all of them, and
// rebuilds the new file from it with the model.
void check_well_formed(const Bytes& patch, const Bytes& old_data, const Bytes& new_data) {
  // The size is tested first because the magic and the fields below are read straight from the
  // first bytes.
  if (patch.size() < kHeaderSize || !has_patch_magic(patch.data())) {
    fuzz_fail("patch lacks the header");
  }
  for (std::size_t f = 8; f < kHeaderSize; f += kOffsetFieldSize) {
    if (!is_canonical_field(patch.data() + f)) fuzz_fail("non-canonical header field");
  }
  const PatchHeader h = decode_header(patch.data());
  // Negative sizes must be caught before the casts to size_t below, which would turn them into
  // huge offsets.
  if (h.control_stream_size < 0 || h.diff_stream_size < 0 ||
      h.new_file_size != static_cast<std::int64_t>(new_data.size())) {
    fuzz_fail("bad header numbers");
  }
  if (new_data.empty() && patch.size() != kEmptyPatchSize) {
    fuzz_fail("patch of an empty new file is not 74 bytes");
  }
  const std::size_t diff_start = kHeaderSize + static_cast<std::size_t>(h.control_stream_size);
  const std::size_t extra_start = diff_start + static_cast<std::size_t>(h.diff_stream_size);
  const std::size_t n = new_data.size();
  Bytes control, diff, extra;
  // The control stream's length has no exact bound (a triple may be empty);
  // this one only keeps a runaway stream from exhausting memory.
  const std::size_t max_control = (4 * n + 16) * kTripleSize;
  if (!decode_exact_stream(patch, kHeaderSize, diff_start, max_control, &control) ||
      !decode_exact_stream(patch, diff_start, extra_start, n, &diff) ||
      !decode_exact_stream(patch, extra_start, patch.size(), n, &extra)) {
    fuzz_fail("a stream does not end exactly where the next begins");
  }
  // This comes before the loop, which reads whole fields; a partial last one would be read past
  // the end of the vector.
  if (control.size() % kTripleSize != 0) fuzz_fail("partial triple");
  for (std::size_t f = 0; f < control.size(); f += kOffsetFieldSize) {
    if (!is_canonical_field(control.data() + f)) fuzz_fail("non-canonical triple field");
  }
  const std::vector<ControlTriple> triples = decode_triples(control);
  const ModelResult r = model_apply(old_data, triples, diff, extra, h.new_file_size);
  if (!r.defined) fuzz_fail("the patch's content gives no new file");
  if (!r.diff_runs_inside_old) fuzz_fail("a diff run leaves the old file");
  if (r.triples_used != triples.size()) fuzz_fail("triples after the new file is complete");
  if (r.diff_used != diff.size() || r.extra_used != extra.size()) {
    fuzz_fail("surplus diff or extra bytes");
  }
  if (r.new_data != new_data) fuzz_fail("the patch's runs do not rebuild the new file");
}

// The write callback for the applier: `opaque` must point to a Bytes, which grows by each piece in
// the order given. It returns 0, so it does not stop the call.
int collect(void* opaque, const void* buf, std::size_t len) {
  const auto* bytes = static_cast<const std::uint8_t*>(buf);
  static_cast<Bytes*>(opaque)->insert(static_cast<Bytes*>(opaque)->end(), bytes, bytes + len);
  return 0;
}

// The patch of `old_data` and `new_data` with `options`.
Bytes create_patch_bytes(const Bytes& old_data, const Bytes& new_data,
                         const kovrel_options* options) {
  std::uint8_t* buffer = nullptr;
  std::size_t patch_size = 0;
  if (kovrel_create_to_buffer(old_data.data(), old_data.size(), new_data.data(),
                              new_data.size(), &buffer, &patch_size, options) != KOVREL_OK) {
    fuzz_fail("kovrel_create_to_buffer refused a valid pair");
  }
  // The result is copied into a vector so that the library's buffer can go back through
  // kovrel_free at once.
  Bytes patch(buffer, buffer + patch_size);
  kovrel_free(buffer);
  return patch;
}

}  // namespace

// Input layout: byte 0 and the low 7 bits of byte 1 choose the old length, the top bit of byte 1
// turns on best effort, and the rest is old data followed by new data. With size 10 and bytes 07
// 81, best is on and the number is 7 + 256 = 263; 263 % 9 = 2, so the old file has 2 bytes and the
// new one 6. Inputs under 2 bytes become the new file, with an empty old one.
int fuzz_round_trip(const std::uint8_t* data, std::size_t size) {
  std::size_t old_len = 0;
  std::size_t body = 0;
  bool best = false;
  if (size >= 2) {
    body = 2;
    best = (data[1] & 0x80) != 0;
    // The modulus is at least 1, and the remainder runs from 0 to size - 2, so either file may be
    // empty.
    old_len = (data[0] | static_cast<std::size_t>(data[1] & 0x7F) << 8) % (size - 2 + 1);
  }
  const Bytes old_data(data + body, data + body + old_len);
  const Bytes new_data(data + body + old_len, data + size);

  // The thread count follows from the input size and runs from 1 to 4, so a given input repeats
  // the same run.
  kovrel_options* options = kovrel_options_create();
  if (options == nullptr ||
      kovrel_options_set_threads(options, 1 + static_cast<unsigned>(size % 4)) != KOVREL_OK) {
    fuzz_fail("cannot set up the options");
  }
  // The baselines are taken before the first library call that does real work; the checks after
  // creation and after application compare with them.
  const int free_fd = lowest_free_fd();
  const std::size_t threads_before = running_threads();
  std::size_t default_size = 0;
  // The default patch has to be made first: the effort set here stays on the options and applies
  // to the creation below.
  if (best) {
    default_size = create_patch_bytes(old_data, new_data, options).size();
    if (kovrel_options_set_effort(options, KOVREL_EFFORT_BEST) != KOVREL_OK) {
      fuzz_fail("cannot set up the options");
    }
  }
  const Bytes patch = create_patch_bytes(old_data, new_data, options);
  if (best && patch.size() > default_size) fuzz_fail("--best is larger than the default patch");
  if (lowest_free_fd() != free_fd) fuzz_fail("the creator left a descriptor open");
  if (!threads_return_to(threads_before)) fuzz_fail("the creator left a thread running");
  check_well_formed(patch, old_data, new_data);

  Bytes rebuilt;
  if (kovrel_apply_buffers(old_data.data(), old_data.size(), patch.data(), patch.size(),
                           collect, &rebuilt, options) != KOVREL_OK) {
    fuzz_fail("kovrel_apply_buffers refused a patch made by the creator");
  }
  kovrel_options_free(options);
  if (lowest_free_fd() != free_fd) fuzz_fail("the applier left a descriptor open");
  if (!threads_return_to(threads_before)) fuzz_fail("the applier left a thread running");
  if (rebuilt != new_data) fuzz_fail("the round trip changed the new file");
  return 0;
}
