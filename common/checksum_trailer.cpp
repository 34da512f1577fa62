// SPDX-License-Identifier: MIT
// Writing and finding the checksum trailer, and the SHA-256 both engines
// take from OpenSSL's libcrypto.
#include "checksum_trailer.h"

#include <cerrno>
#include <cstring>

namespace kovrel {

namespace {

constexpr std::uint8_t kTrailerMagic[8] = {'K', 'O', 'V', 'R', 'S', 'U', 'M', '1'};

void put_u64(std::uint8_t* dst, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u32(std::uint8_t* dst, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_u64(const std::uint8_t* src) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | src[i];
  return v;
}
std::uint32_t get_u32(const std::uint8_t* src) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | src[i];
  return v;
}

// The check of a trailer of `len` bytes: SHA-256 over all of it before the
// check field, cut to 8 bytes.
bool trailer_check(const std::uint8_t* trailer, std::size_t len, std::uint8_t* out) {
  std::uint8_t digest[kDigestSize];
  if (!sha256(trailer, len - 16, digest)) return false;
  std::memcpy(out, digest, 8);
  return true;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t len) {
  if (ctx_ != nullptr && len > 0) EVP_DigestUpdate(ctx_, data, len);
}

bool Sha256::finish(std::uint8_t* out) {
  unsigned len = 0;
  return ctx_ != nullptr && EVP_DigestFinal_ex(ctx_, out, &len) == 1 && len == kDigestSize;
}

bool sha256(const std::uint8_t* data, std::size_t len, std::uint8_t* out) {
  Sha256 h;
  h.update(data, len);
  return h.finish(out);
}

void encode_trailer(const ChecksumTrailer& t, std::uint8_t* out) {
  put_u64(out, t.old_size);
  std::memcpy(out + 8, t.old_sha256, kDigestSize);
  put_u64(out + 40, t.new_size);
  std::memcpy(out + 48, t.new_sha256, kDigestSize);
  put_u32(out + 80, static_cast<std::uint32_t>(kTrailerSize));
  put_u32(out + 84, kTrailerVersion);
  // A digest of 88 bytes cannot fail but for memory; zeros then make a
  // trailer that every reader refuses as damaged, never a wrong verdict.
  if (!trailer_check(out, kTrailerSize, out + 88)) std::memset(out + 88, 0, 8);
  std::memcpy(out + 96, kTrailerMagic, sizeof kTrailerMagic);
}

int find_trailer(const kovrel_source& patch, std::uint64_t streams_start, TrailerFound* found,
                 ChecksumTrailer* t, std::uint64_t* start, int* read_errno) {
  *found = TrailerFound::kNone;
  *read_errno = 0;
  if (patch.size < kTrailerFooterSize) return KOVREL_OK;
  std::uint8_t buf[kMaxTrailerSize];
  auto read_tail = [&](std::size_t len) {
    std::size_t got = 0;
    errno = 0;
    const int rc = patch.read_at(patch.opaque, patch.size - len, buf, len, &got);
    if (rc != 0 || got > len) {
      *read_errno = errno;
      return KOVREL_ERROR_READ;
    }
    // A source shorter than it claimed has no footer where it said.
    return got == len ? KOVREL_OK : KOVREL_ERROR_CORRUPT_PATCH;
  };
  int st = read_tail(kTrailerFooterSize);
  if (st == KOVREL_ERROR_CORRUPT_PATCH) return KOVREL_OK;
  if (st != KOVREL_OK) return st;
  if (std::memcmp(buf + 16, kTrailerMagic, sizeof kTrailerMagic) != 0) return KOVREL_OK;
  *found = TrailerFound::kDamaged;
  const std::uint32_t len = get_u32(buf);
  const std::uint32_t version = get_u32(buf + 4);
  if (version < 1 || len < kTrailerSize || len > kMaxTrailerSize || len > patch.size ||
      patch.size - len < streams_start) {
    return KOVREL_OK;
  }
  st = read_tail(len);
  if (st == KOVREL_ERROR_CORRUPT_PATCH) return KOVREL_OK;
  if (st != KOVREL_OK) return st;
  std::uint8_t check[8];
  if (!trailer_check(buf, len, check)) return KOVREL_ERROR_NO_MEMORY;
  if (std::memcmp(check, buf + len - 16, 8) != 0) return KOVREL_OK;
  t->old_size = get_u64(buf);
  std::memcpy(t->old_sha256, buf + 8, kDigestSize);
  t->new_size = get_u64(buf + 40);
  std::memcpy(t->new_sha256, buf + 48, kDigestSize);
  *start = patch.size - len;
  *found = TrailerFound::kValid;
  return KOVREL_OK;
}

}  // namespace kovrel
