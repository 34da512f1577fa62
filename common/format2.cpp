// SPDX-License-Identifier: MIT
// Format 2's header, block table and varint codecs.
#include "format2.h"

#include <algorithm>
#include <cstring>

#include "exec_transform.h"
#include "patch_format.h"

namespace kovrel {

// Encodes and decodes the patch header, the block table entries and the zero-run coding of diff
// streams. Every integer of variable size passes through put_varint and VarintReader, so writer
// and reader must handle fields in the same order. The header has to be decoded first, because its
// block and old sizes bound each block entry. The decoders fill a local struct and copy it out
// only once the checks pass, so a refused patch leaves the caller's struct untouched.
// ZeroRunParser instead writes straight into its destination and keeps its state between calls.
void put_varint(std::vector<std::uint8_t>* out, std::uint64_t v) {
  while (v >= 0x80) {
    // The cast drops all but the low eight bits, and 0x80 marks that more bytes follow: 300
    // becomes 0xAC, then 0x02.
    out->push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<std::uint8_t>(v));
}

void put_signed_varint(std::vector<std::uint8_t>* out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  // Folding the sign into bit 0 keeps small negatives short: 3 becomes 6 and -3 becomes 5. The
  // shift is done unsigned so that no signed value overflows.
  put_varint(out, (u << 1) ^ (v < 0 ? ~std::uint64_t{0} : 0));
}

// On failure *v is unchanged, but pos may already have moved past the bytes read.
bool VarintReader::get(std::uint64_t* v) {
  std::uint64_t value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (pos >= size) return false;
    const std::uint8_t b = data[pos++];
    // The tenth byte carries bit 63 alone.
    if (shift == 63 && b > 1) return false;
    value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      *v = value;
      return true;
    }
  }
  return false;
}

// Bit 0 selects the sign: 0 - 1 wraps to all ones, which inverts the halved value, so 5 gives 2
// and then -3.
bool VarintReader::get_signed(std::int64_t* v) {
  std::uint64_t u = 0;
  if (!get(&u)) return false;
  *v = static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)));
  return true;
}

bool VarintReader::get_byte(std::uint8_t* v) {
  if (pos >= size) return false;
  *v = data[pos++];
  return true;
}

std::vector<std::uint8_t> encode_format2_head(const Format2Header& header,
                                              const std::vector<Format2Block>& blocks) {
  std::vector<std::uint8_t> out(kFormat2Magic.begin(), kFormat2Magic.end());
  out.push_back(header.version);
  out.push_back(header.transform);
  put_varint(&out, header.old_size);
  put_varint(&out, header.new_size);
  put_varint(&out, header.block_size);
  put_varint(&out, header.block_count);
  out.insert(out.end(), header.old_sha256, header.old_sha256 + kDigestSize);
  out.insert(out.end(), header.new_sha256, header.new_sha256 + kDigestSize);
  // The decoder expects these fields exactly when the transform byte is not zero.
  if (header.transform != kTransformNone) {
    out.push_back(header.reach_bits);
    put_varint(&out, header.old_begin);
    put_varint(&out, header.old_end);
    put_varint(&out, header.new_begin);
    put_varint(&out, header.new_end);
  }
  // The extra stream's raw size is not written, since it follows as new_len - diff_raw.
  for (const Format2Block& b : blocks) {
    put_varint(&out, b.new_len);
    put_varint(&out, b.old_start);
    put_varint(&out, b.control_raw);
    put_varint(&out, b.diff_raw);
    for (int k = 0; k < 3; ++k) {
      out.push_back(b.codec[k]);
      put_varint(&out, b.packed[k]);
    }
    if (b.codec[2] == kCodecZstd) {
      put_varint(&out, b.prefix_start);
      put_varint(&out, b.prefix_len);
    }
  }
  std::uint8_t digest[kDigestSize];
  // Only a failure to allocate OpenSSL's context fails here; the reader then
  // refuses the patch rather than anything passing unchecked.
  if (!sha256(out.data(), out.size(), digest)) std::memset(digest, 0, sizeof digest);
  // Only the first kFormat2CheckSize bytes of the digest are kept, and they cover everything
  // written before them.
  out.insert(out.end(), digest, digest + kFormat2CheckSize);
  return out;
}

void put_zero_runs(const std::uint8_t* src, std::size_t len, std::vector<std::uint8_t>* out) {
  std::size_t pos = 0;
  // The body runs at least once, so an empty input still yields the pair (0, 0) that ZeroRunParser
  // needs to finish. The bytes 0 0 5 7 0 give (2, 2) 5 7, then (1, 0).
  do {
    const std::size_t zeros_at = pos;
    while (pos < len && src[pos] == 0) ++pos;
    const std::size_t literals_at = pos;
    while (pos < len && src[pos] != 0) ++pos;
    put_varint(out, literals_at - zeros_at);
    put_varint(out, pos - literals_at);
    out->insert(out->end(), src + literals_at, src + pos);
  } while (pos < len);
}

// The partial value and shift live in members because a varint may be split between two feed
// calls.
bool ZeroRunParser::take_varint(std::uint8_t b, std::uint64_t* v, bool* complete) {
  // The varint rule of the whole format: ten bytes at most, the tenth bit 63.
  if (shift_ == 63 && b > 1) return false;
  value_ |= static_cast<std::uint64_t>(b & 0x7F) << shift_;
  *complete = (b & 0x80) == 0;
  if (*complete) {
    *v = value_;
    value_ = 0;
    shift_ = 0;
    return true;
  }
  shift_ += 7;
  return shift_ <= 63;
}

// A literal count read: the pair's literals must fit, and only the pair
// that ends the stream may have none.
bool ZeroRunParser::end_count(std::uint64_t v) {
  // pos_ never exceeds raw_, so the subtraction cannot wrap; the test also keeps the later copy
  // inside dst_.
  if (v > raw_ - pos_) return false;
  if (v == 0) {
    if (pos_ != raw_) return false;
    phase_ = Phase::kDone;
    return true;
  }
  literals_left_ = v;
  phase_ = Phase::kLiterals;
  return true;
}

bool ZeroRunParser::feed(const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (phase_ == Phase::kDone) return false;  // bytes after the last run
    if (phase_ == Phase::kLiterals) {
      // Takes what this piece holds of the run; the rest waits in literals_left_ for the next
      // call.
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(literals_left_, n - i));
      std::memcpy(dst_ + pos_, src + i, k);
      pos_ += k;
      i += k;
      literals_left_ -= k;
      // Literals that reach raw_ end the stream at once, without a closing pair.
      if (literals_left_ == 0) phase_ = pos_ == raw_ ? Phase::kDone : Phase::kZeros;
      continue;
    }
    std::uint64_t v = 0;
    bool complete = false;
    if (!take_varint(src[i++], &v, &complete)) return false;
    if (!complete) continue;
    if (phase_ == Phase::kLiteralCount) {
      if (!end_count(v)) return false;
      continue;
    }
    // A zero run: none only in the first pair, and never past the end.
    if ((v == 0 && !first_pair_) || v > raw_ - pos_) return false;
    std::memset(dst_ + pos_, 0, static_cast<std::size_t>(v));
    pos_ += v;
    first_pair_ = false;
    // Even when the zeros reach raw_, a literal count of 0 must still follow before the phase
    // becomes kDone.
    phase_ = Phase::kLiteralCount;
  }
  return true;
}

bool has_format2_magic(const std::uint8_t* src, std::size_t size) {
  return size >= kFormat2Magic.size() &&
         std::memcmp(src, kFormat2Magic.data(), kFormat2Magic.size()) == 0;
}

namespace {

// The transform's fields: the reach within its bounds (0 for ARM64, which
// has none) and each range within its file. Anything else is damage.
bool decode_transform_fields(VarintReader* in, Format2Header* h) {
  if (!in->get_byte(&h->reach_bits) || !in->get(&h->old_begin) || !in->get(&h->old_end) ||
      !in->get(&h->new_begin) || !in->get(&h->new_end)) {
    return false;
  }
  const bool reach_ok = h->transform == kTransformX86_64
                            ? h->reach_bits >= kExecMinReachBits && h->reach_bits <= kExecMaxReachBits
                            : h->reach_bits == 0;
  // Each chain puts begin and end within the file; an empty range is accepted.
  return reach_ok && h->old_begin <= h->old_end && h->old_end <= h->old_size &&
         h->new_begin <= h->new_end && h->new_end <= h->new_size;
}

}  // namespace

bool decode_format2_header(const std::uint8_t* head, std::size_t size, Format2Header* header,
                           std::size_t* fixed_len) {
  // Ten bytes cover the magic plus the version and transform bytes, and the reader starts just
  // after the magic.
  if (!has_format2_magic(head, size) || size < 10) return false;
  VarintReader in{head, size, 8};
  Format2Header h;
  if (!in.get_byte(&h.version) || !in.get_byte(&h.transform) || h.version != kFormat2Version ||
      h.transform > kTransformArm64) {
    return false;
  }
  if (!in.get(&h.old_size) || !in.get(&h.new_size) || !in.get(&h.block_size) ||
      !in.get(&h.block_count)) {
    return false;
  }
  const auto max_file = static_cast<std::uint64_t>(kMaxFileSize);
  // Each block rebuilds at least one byte, so the count cannot exceed the new size, and an empty
  // new file has no blocks. The last test ensures that both digests are present before they are
  // copied.
  if (h.old_size > max_file || h.new_size > max_file || h.block_size == 0 ||
      h.block_size > kMaxBlockSize || h.block_count > h.new_size ||
      (h.new_size > 0 && h.block_count == 0) || size - in.pos < 2 * kDigestSize) {
    return false;
  }
  std::memcpy(h.old_sha256, head + in.pos, kDigestSize);
  std::memcpy(h.new_sha256, head + in.pos + kDigestSize, kDigestSize);
  in.pos += 2 * kDigestSize;
  if (h.transform != kTransformNone && !decode_transform_fields(&in, &h)) return false;
  *fixed_len = in.pos;
  *header = h;
  return true;
}

bool decode_format2_block(VarintReader* in, const Format2Header& header, Format2Block* block) {
  Format2Block b;
  if (!in->get(&b.new_len) || !in->get(&b.old_start) || !in->get(&b.control_raw) ||
      !in->get(&b.diff_raw)) {
    return false;
  }
  for (int k = 0; k < 3; ++k) {
    if (!in->get_byte(&b.codec[k]) || !in->get(&b.packed[k])) return false;
  }
  // With any other codec the prefix fields stay 0 and pass the range checks below.
  if (b.codec[2] == kCodecZstd && (!in->get(&b.prefix_start) || !in->get(&b.prefix_len))) {
    return false;
  }
  // The last difference wraps if diff_raw exceeds new_len, but the next check refuses that before
  // raw is used.
  const std::uint64_t raw[3] = {b.control_raw, b.diff_raw, b.new_len - b.diff_raw};
  // prefix_start is compared with old_size first, so that the subtraction in the last test cannot
  // wrap.
  if (b.new_len == 0 || b.new_len > header.block_size || b.diff_raw > b.new_len ||
      b.control_raw > header.block_size || b.control_raw == 0 || b.old_start > header.old_size ||
      b.prefix_len > kMaxPrefixSize || b.prefix_start > header.old_size ||
      b.prefix_len > header.old_size - b.prefix_start) {
    return false;
  }
  for (int k = 0; k < 3; ++k) {
    switch (b.codec[k]) {
      case kCodecStored:
        if (b.packed[k] != raw[k]) return false;
        break;
      case kCodecZstd:
      case kCodecLzma:
        // A frame is never larger than its bytes stored: the writer stores
        // them then.
        if (b.packed[k] == 0 || b.packed[k] >= raw[k]) return false;
        break;
      case kCodecZeros:
        // Only the diff stream, index 1, may use the zero codecs, and this one stores no bytes.
        if (k != 1 || b.packed[k] != 0) return false;
        break;
      case kCodecZeroRuns:
        // A diff of 100 raw bytes may take 1 to 99 packed bytes here.
        if (k != 1 || b.packed[k] == 0 || b.packed[k] >= raw[k]) return false;
        break;
      default:
        return false;
    }
  }
  *block = b;
  return true;
}

}  // namespace kovrel
