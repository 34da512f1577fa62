// SPDX-License-Identifier: MIT
// Format 2's layout (docs/FORMAT.md, "Format 2"): the header with both
// files' sizes and digests, the block table, and the varints of both. The
// writer and the reader share these codecs; nothing here allocates from a
// size a patch claims.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "checksum_trailer.h"

namespace kovrel {

inline constexpr std::array<std::uint8_t, 8> kFormat2Magic = {'K', 'O', 'V', 'R',
                                                             'E', 'L', 'F', '2'};
inline constexpr std::uint8_t kFormat2Version = 1;

// Transform ids: how old and new were changed before matching and how the
// rebuilt file is changed back (the values of ExecTransform in
// exec_transform.h). A reader refuses ids it does not know as a corrupt
// patch.
inline constexpr std::uint8_t kTransformNone = 0;
inline constexpr std::uint8_t kTransformX86_64 = 1;
inline constexpr std::uint8_t kTransformArm64 = 2;

// The largest block a reader takes: the buffers of one block are allocated
// from this bound, never from the patch's claims.
inline constexpr std::uint64_t kMaxBlockSize = std::uint64_t{1} << 22;
// How one stream of a block is stored.
enum Format2Codec : std::uint8_t {
  kCodecStored = 0,  // the raw bytes as they are
  kCodecZstd = 1,    // one zstd frame (extra: with the block's old region as its prefix)
  kCodecZeros = 2,   // raw bytes all zero; nothing stored
  kCodecLzma = 3,    // one raw LZMA2 stream, dictionary format2_lzma_dictionary(raw)
  kCodecZeroRuns = 4,  // diff only: runs of zeros and literal bytes, coded as codec 3
};

// Codec 4's decoded runs: pairs of varints (zeros, literals) each followed
// by that many literal bytes, which rebuild a diff stream of exactly `raw`
// bytes. Only the first pair may have no zeros and only the last no
// literals; the runs end exactly at `raw`, and nothing follows them.
// Fed the coded runs piece by piece, it writes the stream into dst[0..raw).
class ZeroRunParser {
 public:
  ZeroRunParser(std::uint8_t* dst, std::uint64_t raw) : dst_(dst), raw_(raw) {}
  // Takes the next n bytes of the runs; false once they break a rule.
  bool feed(const std::uint8_t* src, std::size_t n);
  // True when the runs fed so far end exactly at `raw` bytes.
  bool done() const { return phase_ == Phase::kDone; }

 private:
  enum class Phase { kZeros, kLiteralCount, kLiterals, kDone };
  bool take_varint(std::uint8_t b, std::uint64_t* v, bool* complete);
  bool end_count(std::uint64_t v);
  std::uint8_t* dst_;
  std::uint64_t raw_;
  std::uint64_t pos_ = 0;
  Phase phase_ = Phase::kZeros;
  std::uint64_t value_ = 0;  // the varint read so far
  unsigned shift_ = 0;
  std::uint64_t literals_left_ = 0;
  bool first_pair_ = true;
};

// Appends codec 4's runs of src[0..len) (before LZMA2) to *out: each
// maximal run of zeros and the maximal run of other bytes after it.
void put_zero_runs(const std::uint8_t* src, std::size_t len, std::vector<std::uint8_t>* out);

// The LZMA2 dictionary of a stream of `raw` bytes: the least power of two
// from 4 KiB that holds them (at most kMaxBlockSize, which bounds raw).
constexpr std::uint32_t format2_lzma_dictionary(std::uint64_t raw) {
  std::uint32_t d = 4096;
  while (d < raw && d < kMaxBlockSize) d *= 2;
  return d;
}

// The largest old region a block's extra stream may be coded against.
inline constexpr std::uint64_t kMaxPrefixSize = std::uint64_t{8} << 20;
// The most that a patch's prefixes may add up to: 32 times the new size,
// 4 times the old size and 256 MiB (saturating; the sizes are at most
// 2^62). Each prefix is old bytes that a reader without the old file in
// memory reads for its block, so this bounds that work by the files' sizes
// rather than by the count of blocks.
constexpr std::uint64_t format2_prefix_budget(std::uint64_t old_size, std::uint64_t new_size) {
  constexpr std::uint64_t kMost = UINT64_MAX;
  const std::uint64_t from_new = new_size > kMost / 32 ? kMost : 32 * new_size;
  const std::uint64_t from_old = old_size > kMost / 4 ? kMost : 4 * old_size;
  const std::uint64_t sum = from_new > kMost - from_old ? kMost : from_new + from_old;
  return sum > kMost - (std::uint64_t{256} << 20) ? kMost : sum + (std::uint64_t{256} << 20);
}
// The table check and the blocks check: the first bytes of a SHA-256.
inline constexpr std::size_t kFormat2CheckSize = 4;
// The longest varint: ten bytes carry 64 bits.
inline constexpr std::size_t kMaxVarint = 10;

struct Format2Header {
  std::uint8_t version = kFormat2Version;
  std::uint8_t transform = kTransformNone;
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::uint64_t block_size = 0;  // new bytes per block (the last may have fewer)
  std::uint64_t block_count = 0;
  std::uint8_t old_sha256[kDigestSize] = {};
  std::uint8_t new_sha256[kDigestSize] = {};
  // Present only when transform != 0: the x86-64 reach (0 for ARM64) and
  // the ranges of file offsets transformed in the old and the new file.
  std::uint8_t reach_bits = 0;
  std::uint64_t old_begin = 0, old_end = 0;
  std::uint64_t new_begin = 0, new_end = 0;
};

// One block's entry of the table: the new bytes it rebuilds and its three
// stored streams, which follow the previous block's with no gap.
struct Format2Block {
  std::uint64_t new_len = 0;
  std::uint64_t old_start = 0;     // old position at the block's first triple
  std::uint64_t control_raw = 0;   // bytes of the control varints
  std::uint64_t diff_raw = 0;      // diff bytes; extra bytes are new_len - diff_raw
  std::uint64_t prefix_start = 0;  // old region the extra stream is coded against
  std::uint64_t prefix_len = 0;
  std::uint8_t codec[3] = {};      // control, diff, extra
  std::uint64_t packed[3] = {};    // stored bytes of each stream
};

// Appends the LEB128 varint of `v` (7 bits a byte, low first).
void put_varint(std::vector<std::uint8_t>* out, std::uint64_t v);
// Appends the zigzag varint of `v`.
void put_signed_varint(std::vector<std::uint8_t>* out, std::int64_t v);

// Reads varints from src[pos..end): false at the end or for a varint longer
// than ten bytes or past 64 bits (both damage).
struct VarintReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool get(std::uint64_t* v);
  bool get_signed(std::int64_t* v);
  bool get_byte(std::uint8_t* v);
};

// The header and table as they are written, the check included.
std::vector<std::uint8_t> encode_format2_head(const Format2Header& header,
                                              const std::vector<Format2Block>& blocks);

// The fixed part of the header: magic, version, transform, four varints,
// two digests, and with a transform its reach byte and four varints; at
// most this many bytes.
inline constexpr std::size_t kMaxFormat2Fixed =
    8 + 2 + 4 * kMaxVarint + 2 * kDigestSize + 1 + 4 * kMaxVarint;

// Decodes the header from head[0..size) (the patch's first bytes, as many
// as there are up to some bound) without the table. False when it is not a
// well-formed format-2 header: wrong magic or version, an unknown transform,
// a reach or range that does not fit it and the files, sizes past the limits, a block size above kMaxBlockSize or a block count
// that does not fit the new size. *fixed_len: the header's bytes.
bool decode_format2_header(const std::uint8_t* head, std::size_t size, Format2Header* header,
                           std::size_t* fixed_len);

// Decodes one table entry and checks it against the header and the old
// size: its lengths within the block size, the codecs known, packed sizes
// that a stored or zero stream must have, the prefix within the old file
// and kMaxPrefixSize. False for damage.
bool decode_format2_block(VarintReader* in, const Format2Header& header, Format2Block* block);

// True when src[0..8) is format 2's magic.
bool has_format2_magic(const std::uint8_t* src, std::size_t size);

}  // namespace kovrel
