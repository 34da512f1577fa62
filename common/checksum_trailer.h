// SPDX-License-Identifier: MIT
// The checksum trailer that may follow a patch's extra stream: the old and
// new files' sizes and SHA-256 digests, found from the end of the patch
// alone. Readers of the base format never look past the extra stream, so
// the trailer changes nothing for them. Layout (FORMAT.md), little-endian:
//
//   0   8  old file size          40   8  new file size
//   8  32  old file SHA-256       48  32  new file SHA-256
//  80   4  trailer length (104)   84   4  trailer version (1)
//  88   8  check: the first 8 bytes of SHA-256 over bytes [0, 88)
//  96   8  magic "KOVRSUM1"
//
// Later versions may put fields between byte 80 and the length field; the
// footer (length, version, check, magic) always ends the trailer.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "kovrel.h"

namespace kovrel {

inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::size_t kTrailerFooterSize = 24;
inline constexpr std::size_t kTrailerSize = 104;  // version 1
inline constexpr std::uint32_t kTrailerVersion = 1;
// The longest trailer a reader accepts: a claimed length past it is damage.
inline constexpr std::size_t kMaxTrailerSize = 4096;

struct ChecksumTrailer {
  std::uint64_t old_size = 0;
  std::uint8_t old_sha256[kDigestSize] = {};
  std::uint64_t new_size = 0;
  std::uint8_t new_sha256[kDigestSize] = {};
};

// An incremental SHA-256 (OpenSSL's, which uses the processor's SHA
// instructions where there are some). `ok()` is false when its context could
// not be allocated; update and finish are then no-ops.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool ok() const { return ctx_ != nullptr; }
  void update(const void* data, std::size_t len);
  // Writes the digest to out[0..32); the object is spent afterwards.
  bool finish(std::uint8_t* out);

 private:
  EVP_MD_CTX* ctx_;
};

// The digest of data[0..len) to out[0..32). False when OpenSSL fails (no
// memory).
bool sha256(const std::uint8_t* data, std::size_t len, std::uint8_t* out);

// Writes the version-1 trailer of `t` to out[0..kTrailerSize).
void encode_trailer(const ChecksumTrailer& t, std::uint8_t* out);

// Where a patch's trailer stands, if it has one.
enum class TrailerFound {
  kNone,     // the last bytes are not a trailer's footer: no trailer
  kValid,    // *t and *start are set
  kDamaged,  // a footer's magic, but the trailer around it fails its check
};

// Looks for a trailer at the end of `patch`, whose streams start at byte
// `streams_start` (a trailer must start at or after it). Reads at most
// kMaxTrailerSize bytes. KOVREL_OK with *found set, KOVREL_ERROR_READ when
// the callback fails (with its errno in *read_errno) or hands back more than
// asked for, KOVREL_ERROR_NO_MEMORY when the check cannot be computed.
int find_trailer(const kovrel_source& patch, std::uint64_t streams_start, TrailerFound* found,
                 ChecksumTrailer* t, std::uint64_t* start, int* read_errno);

}  // namespace kovrel
