// SPDX-License-Identifier: MIT
// Structure-aware mutation for the apply target (libFuzzer builds only).
//
// The applier's checks on triples sit behind three bzip2 streams, each with
// a CRC: a byte-level mutation of a stream is refused by the decompressor
// long before a triple is looked at. So, for part of the mutations, this
// mutator unpacks a patch (header, then the control, diff and extra streams
// at the offsets the header gives), changes the decoded content (a triple
// field set to an edge value, triples added or dropped, runs of diff or
// extra bytes mutated, new_file_size moved) and packs it again with fresh
// stream sizes. The rest are libFuzzer's own byte mutations, which cover the
// header checks, stream offsets and damaged streams. Inputs that do not
// unpack always get byte mutations.
#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "bzip2_streams.h"
#include "patch_format.h"

using namespace kovrel;

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                        std::size_t max_size);
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data,
                                               std::size_t size,
                                               std::size_t max_size,
                                               unsigned int seed);

namespace {

using Bytes = std::vector<std::uint8_t>;

// Decoded streams are kept small so that packing stays cheap.
constexpr std::size_t kMaxDecoded = 1 << 20;

struct Unpacked {
  std::uint8_t header[kHeaderSize];
  Bytes streams[3];  // control, diff, extra
};

bool unpack(const std::uint8_t* data, std::size_t size, Unpacked* u) {
  if (size < kHeaderSize || !has_patch_magic(data)) return false;
  std::memcpy(u->header, data, kHeaderSize);
  const PatchHeader h = decode_header(data);
  if (h.control_stream_size < 0 || h.diff_stream_size < 0) return false;
  const std::size_t starts[3] = {
      kHeaderSize, kHeaderSize + static_cast<std::size_t>(h.control_stream_size),
      kHeaderSize + static_cast<std::size_t>(h.control_stream_size) +
          static_cast<std::size_t>(h.diff_stream_size)};
  for (int s = 0; s < 3; ++s) {
    if (starts[s] > size) return false;
    DecodedStream d = decode_stream(data + starts[s], size - starts[s], kMaxDecoded);
    if (!d.complete) return false;
    u->streams[s] = std::move(d.data);
  }
  return true;
}

std::size_t pack(const Unpacked& u, std::uint8_t* data, std::size_t max_size,
                 int block_size) {
  Bytes packed[3];
  for (int s = 0; s < 3; ++s) {
    packed[s] = compress_stream(u.streams[s], block_size);
  }
  const std::size_t total =
      kHeaderSize + packed[0].size() + packed[1].size() + packed[2].size();
  if (total > max_size || packed[0].size() > INT32_MAX ||
      packed[1].size() > INT32_MAX) {
    return 0;
  }
  // Keep the header's other bytes (the magic, new_file_size) and rewrite
  // the two stream sizes.
  std::memcpy(data, u.header, kHeaderSize);
  encode_offset(static_cast<std::int64_t>(packed[0].size()), data + 8);
  encode_offset(static_cast<std::int64_t>(packed[1].size()), data + 16);
  std::size_t at = kHeaderSize;
  for (int s = 0; s < 3; ++s) {
    std::memcpy(data + at, packed[s].data(), packed[s].size());
    at += packed[s].size();
  }
  return total;
}

// v, kept out of INT64_MIN, which no field holds.
std::int64_t in_field(std::int64_t v) { return v == INT64_MIN ? -INT64_MAX : v; }

std::int64_t edge_value(std::minstd_rand& rng, std::int64_t new_size) {
  // A field decodes to at most 2^63 - 1 in magnitude: the steps around it
  // stay in range.
  const std::int64_t n = new_size;
  const std::int64_t below = n > -INT64_MAX ? n - 1 : n;
  const std::int64_t above = n < INT64_MAX ? n + 1 : n;
  const std::int64_t values[] = {0,     1,         -1,            2,
                                 24,    255,       256,           n,
                                 below, above,     -n,            INT32_MAX,
                                 INT32_MAX - 1,    INT32_MIN,     INT32_MIN + 1,
                                 4096,  -4096,     1 << 30,       INT64_MAX,
                                 -INT64_MAX,       std::int64_t{1} << 32,
                                 -(std::int64_t{1} << 32)};
  return values[rng() % std::size(values)];
}

// One change to the decoded content; false when nothing applied.
bool mutate_content(Unpacked* u, std::minstd_rand& rng) {
  Bytes& control = u->streams[0];
  const std::int64_t new_size = decode_offset(u->header + 24);
  const std::size_t triples = control.size() / kTripleSize;
  switch (rng() % 6) {
    case 0: {  // one triple field to an edge value or a small step
      if (triples == 0) return false;
      std::uint8_t* f = control.data() + (rng() % triples) * kTripleSize +
                        (rng() % 3) * kOffsetFieldSize;
      std::int64_t v = edge_value(rng, new_size);
      if (rng() % 2) {
        const std::int64_t step = static_cast<std::int64_t>(rng() % 17) - 8;
        std::int64_t moved;
        v = __builtin_add_overflow(decode_offset(f), step, &moved) ? v : in_field(moved);
      }
      encode_offset(v, f);
      if (rng() % 4 == 0) f[7] |= 0x80;  // also -0
      return true;
    }
    case 1: {  // drop, duplicate or append a triple
      const std::size_t at = triples == 0 ? 0 : (rng() % triples) * kTripleSize;
      const int how = static_cast<int>(rng() % 3);
      if (how == 0 && triples > 0) {
        control.erase(control.begin() + static_cast<std::ptrdiff_t>(at),
                      control.begin() + static_cast<std::ptrdiff_t>(at + kTripleSize));
      } else if (how == 1 && triples > 0) {
        const Bytes copy(control.begin() + static_cast<std::ptrdiff_t>(at),
                         control.begin() + static_cast<std::ptrdiff_t>(at + kTripleSize));
        control.insert(control.begin() + static_cast<std::ptrdiff_t>(at),
                       copy.begin(), copy.end());
      } else {
        std::uint8_t rec[kTripleSize];
        for (std::size_t f = 0; f < 3; ++f) {
          encode_offset(edge_value(rng, new_size), rec + f * kOffsetFieldSize);
        }
        control.insert(control.end(), rec, rec + kTripleSize);
      }
      return true;
    }
    case 2:
      encode_offset(edge_value(rng, new_size), u->header + 24);
      return true;
    default: {  // byte mutations inside one decoded stream (lengths too)
      Bytes& s = u->streams[rng() % 3];
      if (s.empty()) s.push_back(static_cast<std::uint8_t>(rng()));
      const std::size_t len = s.size();
      const std::size_t cap = std::min(kMaxDecoded, 2 * len + 64);
      s.resize(cap);
      s.resize(LLVMFuzzerMutate(s.data(), len, cap));
      return true;
    }
  }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data,
                                               std::size_t size,
                                               std::size_t max_size,
                                               unsigned int seed) {
  std::minstd_rand rng(seed);
  Unpacked u;
  if (rng() % 3 != 0 && unpack(data, size, &u)) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      Unpacked changed = u;
      if (!mutate_content(&changed, rng)) continue;
      const std::size_t out = pack(changed, data, max_size,
                                   static_cast<int>(rng() % 9) + 1);
      if (out != 0) return out;
    }
  }
  return LLVMFuzzerMutate(data, size, max_size);
}
