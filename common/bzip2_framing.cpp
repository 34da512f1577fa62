// SPDX-License-Identifier: MIT
// bzip2 stream framing: header, markers' bits and the CRC by table or by
// carry-less folding.
#include "bzip2_framing.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kovrel {

namespace {

// Eight tables: table k is the register after k + 1 bytes' steps from
// i << 24, so that eight bytes take one step.
struct CrcTables {
  std::uint32_t t[8][256];
  constexpr CrcTables() : t{} {
    for (std::uint32_t i = 0; i < 256; ++i) t[0][i] = kBzCrcTable.t[i];
    for (std::uint32_t i = 0; i < 256; ++i) {
      for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    }
  }
};
constexpr CrcTables kCrc;

std::uint32_t crc_by_table(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  while (n >= 8) {
    const std::uint32_t a = crc ^ (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                   std::uint32_t{p[2]} << 8 | p[3]);
    crc = kCrc.t[7][a >> 24] ^ kCrc.t[6][(a >> 16) & 0xff] ^ kCrc.t[5][(a >> 8) & 0xff] ^
          kCrc.t[4][a & 0xff] ^ kCrc.t[3][p[4]] ^ kCrc.t[2][p[5]] ^ kCrc.t[1][p[6]] ^
          kCrc.t[0][p[7]];
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p) crc = (crc << 8) ^ kCrc.t[0][(crc >> 24) ^ *p];
  return crc;
}

#if defined(__x86_64__)
// x^k modulo the CRC polynomial, bit i the coefficient of x^i.
constexpr std::uint64_t x_power_mod(unsigned k) {
  std::uint64_t r = 1;
  for (unsigned i = 0; i < k; ++i) {
    r <<= 1;
    if ((r >> 32) != 0) r ^= 0x104c11db7ULL;
  }
  return r;
}

// The CRC by carry-less multiplication, 64 bytes a step. Read as a
// polynomial (the first bit the highest power), the data is
// sum D_j x^(128 (N-1-j)) over its 16-byte blocks D_j, and its CRC is that
// times x^32 modulo P. Four accumulators each take every fourth block: an
// accumulator A = A_hi x^64 + A_lo moves on by 512 bits as
// A_hi (x^576 mod P) + A_lo (x^512 mod P), two products of at most 95 bits,
// which leaves it congruent to what it stood for. The accumulators are then
// folded into one by 128 bits at a time, the remaining blocks likewise, and
// the last 128 bits, with the bytes after them, go through the table. The
// running CRC enters as the first 32 bits of the data, added to them.
// 16 bytes as a 128-bit number, the first byte the most significant.
[[gnu::target("pclmul,ssse3"), gnu::always_inline]] inline __m128i load_reversed(
    const std::uint8_t* q, __m128i reverse) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), reverse);
}

// a (x^64 hi + lo) moved on by the distance whose constants k holds, plus next.
[[gnu::target("pclmul,ssse3"), gnu::always_inline]] inline __m128i fold(__m128i a, __m128i k,
                                                                       __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00)), next);
}

[[gnu::target("pclmul,ssse3")]] std::uint32_t crc_by_folding(std::uint32_t crc,
                                                              const std::uint8_t* p,
                                                              std::size_t n) {
  const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  constexpr std::uint64_t k576 = x_power_mod(576);
  constexpr std::uint64_t k512 = x_power_mod(512);
  constexpr std::uint64_t k192 = x_power_mod(192);
  constexpr std::uint64_t k128 = x_power_mod(128);
  const __m128i by512 = _mm_set_epi64x(static_cast<long long>(k576), static_cast<long long>(k512));
  const __m128i by128 = _mm_set_epi64x(static_cast<long long>(k192), static_cast<long long>(k128));
  __m128i a0 =
      _mm_xor_si128(load_reversed(p, reverse), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i a1 = load_reversed(p + 16, reverse);
  __m128i a2 = load_reversed(p + 32, reverse);
  __m128i a3 = load_reversed(p + 48, reverse);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    a0 = fold(a0, by512, load_reversed(p, reverse));
    a1 = fold(a1, by512, load_reversed(p + 16, reverse));
    a2 = fold(a2, by512, load_reversed(p + 32, reverse));
    a3 = fold(a3, by512, load_reversed(p + 48, reverse));
  }
  __m128i a = fold(fold(fold(a0, by128, a1), by128, a2), by128, a3);
  for (; n >= 16; p += 16, n -= 16) a = fold(a, by128, load_reversed(p, reverse));
  std::uint8_t last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), _mm_shuffle_epi8(a, reverse));
  return crc_by_table(crc_by_table(0, last, sizeof last), p, n);
}

bool can_fold() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

}  // namespace

void write_bz_header(int level, std::uint8_t* out) {
  out[0] = 'B';
  out[1] = 'Z';
  out[2] = 'h';
  out[3] = static_cast<std::uint8_t>('0' + level);
}

int bz_header_level(const std::uint8_t* p) {
  if (p[0] != 'B' || p[1] != 'Z' || p[2] != 'h' || p[3] < '1' || p[3] > '9') return 0;
  return p[3] - '0';
}

std::uint32_t bzip2_crc_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__)
  if (n >= 256 && can_fold()) return crc_by_folding(crc, p, n);
#endif
  return crc_by_table(crc, p, n);
}

std::uint64_t read_bits(const std::uint8_t* data, std::uint64_t bit, unsigned count) {
  std::uint64_t v = 0;
  const std::uint64_t first = bit / 8;
  const unsigned skip = static_cast<unsigned>(bit % 8);
  const unsigned bytes = (skip + count + 7) / 8;
  for (unsigned k = 0; k < bytes; ++k) v = (v << 8) | data[first + k];
  v >>= bytes * 8 - skip - count;
  return count == 0 ? 0 : v & (~std::uint64_t{0} >> (64 - count));
}

void BitWriter::put_bits(const std::uint8_t* src, std::uint64_t bit_count) {
  const auto whole = static_cast<std::size_t>(bit_count / 8);
  if (held == 0) {
    out->insert(out->end(), src, src + whole);
  } else {
    for (std::size_t i = 0; i < whole; ++i) put(src[i], 8);
  }
  const auto rest = static_cast<unsigned>(bit_count % 8);
  if (rest > 0) put(static_cast<std::uint32_t>(src[whole] >> (8 - rest)), rest);
}

}  // namespace kovrel
