// SPDX-License-Identifier: MIT
// Decoding of one bzip2 block, checked as strictly as a valid encoder writes.
//
// Algorithm.
//
// A block is its marker, its CRC, a header (randomised bit, origin, the map
// of byte values in use), 2-6 Huffman tables with the selector of a table per
// 50 symbols, and the symbols: move-to-front indexes with runs of the front
// value written as base-2 digits (RUNA, RUNB), ended by an end-of-block
// symbol. Decoding undoes those stages in turn:
//
//  1. Huffman: each table is canonical, checked complete (the Kraft sum of
//     its lengths is exactly 1), and looked up by its first kLookupBits bits,
//     with a short walk over the longer lengths for the rare long codes. The
//     bits are read at an absolute position from a 64-bit big-endian load,
//     so no reader state is carried and nothing outside the data is read.
//  2. Move-to-front and runs: the values go straight into the table, the
//     byte in its low 8 bits, counted per byte value.
//  3. Inverse transform: a prefix sum of the counts places every position
//     in the upper 24 bits of the entry its byte sorts to, so the walk is one
//     load per byte (entry = table[pos]; byte = low 8 bits; pos = the rest).
//  4. Runs of four equal bytes and a count, written with memset, on demand in
//     chunks of the caller's size; the block CRC is taken over each chunk.
//
// Everything the library would treat differently (or refuse only once it has
// written bytes) is refused before a byte is written, except a CRC that
// differs, which shows only at the end as it does for the library.
#include "bzip2_block_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "bzip2_framing.h"

namespace kovrel {

namespace {

constexpr int kMaxGroups = 6;
constexpr int kMinGroups = 2;
constexpr std::uint32_t kMaxSelectors = 18002;
constexpr int kMaxAlpha = 258;
constexpr int kMaxCodeLength = 20;
constexpr int kGroupSize = 50;
constexpr int kLookupBits = 10;

// Bits of `data` read at absolute bit positions. Past the end of the data
// every bit reads as zero; callers compare the position with the block's
// end before trusting what they read.
struct Bits {
  const std::uint8_t* data;
  std::size_t size;

  // The 64 bits from bit `pos` on, the first in the top bit (at least 57 of
  // them are the data's).
  [[gnu::always_inline]] std::uint64_t peek64(std::uint64_t pos) const {
    const std::uint64_t byte = pos >> 3;
    std::uint64_t v = 0;
    if (byte < size && size - byte >= 8) {
      std::memcpy(&v, data + byte, 8);
      if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    } else {
      for (std::uint64_t i = 0; i < 8; ++i) {
        v = (v << 8) | (byte + i < size ? data[byte + i] : 0u);
      }
    }
    return v << (pos & 7);
  }
  // `n` (1-32) bits at `pos`.
  std::uint32_t get(std::uint64_t* pos, unsigned n) const {
    const auto v = static_cast<std::uint32_t>(peek64(*pos) >> (64 - n));
    *pos += n;
    return v;
  }
};

// One canonical Huffman table of a block.
struct HuffmanTable {
  // By the first kLookupBits bits: symbol << 5 | length, or 0 for a code
  // longer than kLookupBits.
  std::array<std::uint16_t, std::size_t{1} << kLookupBits> lookup;
  // Per length: the first code, the number of codes, where its symbols
  // begin in `sorted`.
  std::array<std::uint32_t, kMaxCodeLength + 1> first;
  std::array<std::uint32_t, kMaxCodeLength + 1> count;
  std::array<std::uint32_t, kMaxCodeLength + 1> offset;
  std::array<std::uint16_t, kMaxAlpha> sorted;
  int max_length;
};

// Builds a table from `alpha` code lengths (each 1-20). False unless the
// code is complete.
bool build_table(const std::uint8_t* lengths, int alpha, HuffmanTable* t) {
  t->count.fill(0);
  for (int s = 0; s < alpha; ++s) ++t->count[lengths[s]];
  std::uint64_t kraft = 0;
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    kraft += static_cast<std::uint64_t>(t->count[len]) << (kMaxCodeLength - len);
  }
  if (kraft != std::uint64_t{1} << kMaxCodeLength) return false;
  std::uint32_t code = 0;
  std::uint32_t at = 0;
  t->max_length = 0;
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    t->first[len] = code;
    t->offset[len] = at;
    code = (code + t->count[len]) << 1;
    at += t->count[len];
    if (t->count[len] != 0) t->max_length = len;
  }
  std::array<std::uint32_t, kMaxCodeLength + 1> next = t->offset;
  for (int s = 0; s < alpha; ++s) t->sorted[next[lengths[s]]++] = static_cast<std::uint16_t>(s);
  t->lookup.fill(0);
  for (int len = 1; len <= std::min(kLookupBits, t->max_length); ++len) {
    for (std::uint32_t i = 0; i < t->count[len]; ++i) {
      const std::uint32_t sym = t->sorted[t->offset[len] + i];
      const std::uint32_t c = t->first[len] + i;
      const unsigned shift = static_cast<unsigned>(kLookupBits - len);
      const auto entry = static_cast<std::uint16_t>(sym << 5 | static_cast<std::uint32_t>(len));
      std::fill_n(t->lookup.begin() + (c << shift), std::size_t{1} << shift, entry);
    }
  }
  return true;
}

// Decodes one symbol at *pos.
[[gnu::always_inline]] inline std::uint32_t decode_symbol(const HuffmanTable& t, const Bits& bits, std::uint64_t* pos) {
  const std::uint64_t v = bits.peek64(*pos);
  const std::uint16_t e = t.lookup[v >> (64 - kLookupBits)];
  if (e != 0) {
    *pos += e & 31u;
    return e >> 5;
  }
  // A complete code: one of the longer lengths holds it.
  for (int len = kLookupBits + 1;; ++len) {
    const auto c = static_cast<std::uint32_t>(v >> (64 - len));
    if (c - t.first[len] < t.count[len]) {
      *pos += static_cast<unsigned>(len);
      return t.sorted[t.offset[len] + c - t.first[len]];
    }
  }
}

// The inverse transform: the `n` symbols in order from position `first`
// (table[pos]: the symbol in the low 8 bits, the next position above). One
// walk is a chain of dependent loads, each a likely cache miss, so the
// chain is cut at kWalkers positions spread over the table and the pieces
// are walked side by side, each until it meets the next cut, as the
// positions form a permutation. As a piece's length is known only at its
// end, each writes its bytes to chunks of kWalkChunk bytes of `out` (which
// has kWalkSlack bytes of room beyond the n), handed out in turn; the
// pieces are then gathered, in the chain's order from `first`, into the
// table, which is needed no more, and copied back. A block whose chain
// meets a piece twice (a periodic block, whose positions form several
// cycles) is walked again in one piece. The walk is one function on purpose:
// its interleaved loop is the decoder's hot loop, and its state lives in
// registers only while the walkers' loop and its refills share one body.
constexpr std::uint32_t kWalkers = 15;
constexpr std::uint32_t kWalkChunk = 4096;
constexpr std::size_t kWalkSlack = bzip2_block_symbol_bytes(1) - 100'000;
static_assert(kWalkSlack >= kWalkers * kWalkChunk);

void walk_inverse(std::uint32_t* table, std::uint32_t n, std::uint32_t first, std::uint8_t* out) {
  constexpr std::uint32_t kPosMask = (1u << 20) - 1;  // positions below 900,000
  constexpr unsigned kMarkShift = 28;                 // cut number + 1 above them
  constexpr std::uint32_t kNoChunk = UINT32_MAX;
  if (n >= 64 * kWalkers) {
    std::uint32_t start[kWalkers];
    std::uint32_t cuts = 0;
    start[cuts++] = first;
    for (std::uint32_t k = 1; k < kWalkers; ++k) {
      const auto p = static_cast<std::uint32_t>(std::uint64_t{n} * k / kWalkers);
      if (p != first) start[cuts++] = p;
    }
    for (std::uint32_t k = 0; k < cuts; ++k) table[start[k]] |= (k + 1) << kMarkShift;
    // Each piece's chunks: the first, the one being filled and how full it
    // is, and per chunk the one after it.
    constexpr std::uint32_t kMaxChunks = (900'000 + kWalkSlack) / kWalkChunk + 1;
    std::uint32_t chunk_next[kMaxChunks];
    std::uint32_t head[kWalkers];
    std::uint32_t chunk[kWalkers];
    std::uint32_t fill[kWalkers];
    std::uint32_t pos[kWalkers];
    std::uint32_t len[kWalkers] = {};
    std::uint32_t next[kWalkers] = {};
    bool walking[kWalkers];
    std::uint32_t chunks = 0;
    for (std::uint32_t k = 0; k < cuts; ++k) {
      head[k] = chunk[k] = chunks;
      chunk_next[chunks++] = kNoChunk;
      fill[k] = 0;
      pos[k] = start[k];
      walking[k] = true;
    }
    std::uint32_t left = cuts;
    while (left > 0) {
      for (std::uint32_t k = 0; k < cuts; ++k) {
        if (!walking[k]) continue;
        const std::uint32_t e = table[pos[k]];
        if ((e >> kMarkShift) != 0 && len[k] != 0) {
          next[k] = (e >> kMarkShift) - 1;
          walking[k] = false;
          --left;
          continue;
        }
        if (fill[k] == kWalkChunk) {
          // Every position is walked once at most, so the chunks never
          // pass n plus a partial one per piece.
          chunk_next[chunk[k]] = chunks;
          chunk[k] = chunks;
          chunk_next[chunks++] = kNoChunk;
          fill[k] = 0;
        }
        out[std::size_t{chunk[k]} * kWalkChunk + fill[k]++] = static_cast<std::uint8_t>(e);
        pos[k] = (e >> 8) & kPosMask;
        ++len[k];
      }
    }
    // The chain from the first piece, n symbols long.
    bool used[kWalkers] = {};
    std::uint32_t order[kWalkers];
    std::uint32_t pieces = 0;
    std::uint32_t done = 0;
    bool one_cycle = true;
    for (std::uint32_t k = 0; done < n; k = next[k]) {
      if (used[k] || len[k] > n - done) {
        one_cycle = false;
        break;
      }
      used[k] = true;
      order[pieces++] = k;
      done += len[k];
    }
    if (one_cycle) {
      auto* gathered = reinterpret_cast<std::uint8_t*>(table);
      std::size_t at = 0;
      for (std::uint32_t i = 0; i < pieces; ++i) {
        const std::uint32_t k = order[i];
        for (std::uint32_t c = head[k], piece_left = len[k]; piece_left > 0; c = chunk_next[c]) {
          const std::uint32_t take = std::min(piece_left, kWalkChunk);
          std::memcpy(gathered + at, out + std::size_t{c} * kWalkChunk, take);
          at += take;
          piece_left -= take;
        }
      }
      std::memcpy(out, gathered, n);
      return;
    }
  }
  std::uint32_t p = first;
  for (std::uint32_t t = 0; t < n; ++t) {
    const std::uint32_t e = table[p];
    out[t] = static_cast<std::uint8_t>(e);
    p = (e >> 8) & kPosMask;
  }
}

// How many of the `size` bytes at p (at most `room`) to copy before a run
// may start: through the first byte of the first pair of equal neighbours,
// or all of them.
std::size_t literal_span(const std::uint8_t* p, std::size_t size, std::size_t room) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::size_t limit = std::min(size, room);
  std::size_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (k + 9 <= size && k + 8 <= limit) {
      std::uint64_t x;
      std::uint64_t y;
      std::memcpy(&x, p + k, 8);
      std::memcpy(&y, p + k + 1, 8);
      const std::uint64_t v = x ^ y;  // a zero byte where a byte equals the next
      const std::uint64_t zero = (v - kOnes) & ~v & kHighs;
      if (zero != 0) return std::min(limit, k + static_cast<std::size_t>(std::countr_zero(zero)) / 8 + 1);
      k += 8;
    }
  }
  while (k < limit && k + 1 < size && p[k] != p[k + 1]) ++k;
  return std::min(limit, k + 1);
}

// What a block says before its symbols: its CRC and origin, the byte values
// in use, the tables and the selector of a table per group of symbols.
struct BlockHeader {
  std::uint32_t stored_crc = 0;
  std::uint32_t orig = 0;
  int used = 0;  // byte values in use
  std::uint8_t values[256];
  int groups = 0;
  std::uint32_t selector_count = 0;
  std::uint8_t selectors[kMaxSelectors];
  HuffmanTable tables[kMaxGroups];
};

// The fixed header (marker, CRC, randomised bit, origin) and the map of byte
// values in use. False unless a valid encoder could have written them.
bool read_fixed_header(const Bits& bits, std::uint64_t* pos, std::uint32_t block_max,
                       BlockHeader* h) {
  const std::uint64_t marker = std::uint64_t{bits.get(pos, 24)} << 24 | bits.get(pos, 24);
  if (marker != kovrel::kBzBlockMagic) return false;
  h->stored_crc = bits.get(pos, 32);
  if (bits.get(pos, 1) != 0) return false;  // randomised: no encoder of today writes it
  h->orig = bits.get(pos, 24);
  if (h->orig >= block_max) return false;
  const std::uint32_t map16 = bits.get(pos, 16);
  for (int i = 0; i < 16; ++i) {
    if ((map16 >> (15 - i) & 1u) == 0) continue;
    const std::uint32_t map = bits.get(pos, 16);
    for (int j = 0; j < 16; ++j) {
      if (map >> (15 - j) & 1u) h->values[h->used++] = static_cast<std::uint8_t>(i * 16 + j);
    }
  }
  return h->used != 0;
}

// The number of tables and the selectors, move-to-front coded in unary.
// Every selector costs at least a bit, so their count is checked against the
// bits there are first.
bool read_selectors(const Bits& bits, std::uint64_t* pos, std::uint64_t to_bit, BlockHeader* h) {
  h->groups = static_cast<int>(bits.get(pos, 3));
  if (h->groups < kMinGroups || h->groups > kMaxGroups) return false;
  h->selector_count = bits.get(pos, 15);
  if (h->selector_count == 0 || h->selector_count > kMaxSelectors) return false;
  if (*pos > to_bit || to_bit - *pos < h->selector_count) return false;
  std::uint8_t order[kMaxGroups] = {0, 1, 2, 3, 4, 5};
  for (std::uint32_t s = 0; s < h->selector_count; ++s) {
    int j = 0;
    while (bits.get(pos, 1) != 0) {
      if (++j >= h->groups) return false;
    }
    const std::uint8_t g = order[j];
    for (; j > 0; --j) order[j] = order[j - 1];
    order[0] = g;
    h->selectors[s] = g;
  }
  return *pos <= to_bit;
}

// The code lengths of every table, delta coded, and the tables built from
// them.
bool read_tables(const Bits& bits, std::uint64_t* pos, std::uint64_t to_bit, int alpha,
                 BlockHeader* h) {
  for (int g = 0; g < h->groups; ++g) {
    std::uint8_t lengths[kMaxAlpha];
    auto len = static_cast<int>(bits.get(pos, 5));
    for (int s = 0; s < alpha; ++s) {
      while (true) {
        if (len < 1 || len > kMaxCodeLength) return false;
        if (bits.get(pos, 1) == 0) break;
        len += bits.get(pos, 1) == 0 ? 1 : -1;
      }
      lengths[s] = static_cast<std::uint8_t>(len);
      if (*pos > to_bit) return false;
    }
    if (!build_table(lengths, alpha, &h->tables[g])) return false;
  }
  return true;
}

// Moves the value at index i of the move-to-front list to its front.
[[gnu::always_inline]] inline std::uint8_t move_to_front(std::uint8_t* mtf, std::uint32_t i) {
  const std::uint8_t m = mtf[i];
  if (std::endian::native == std::endian::little && i < 8) {
    // Most indexes are small: move the first eight bytes as one word.
    std::uint64_t w;
    std::memcpy(&w, mtf, 8);
    const std::uint64_t keep = i == 7 ? 0 : ~std::uint64_t{0} << (8 * (i + 1));
    w = (w & keep) | (((w << 8) | m) & ~keep);
    std::memcpy(mtf, &w, 8);
  } else {
    std::memmove(mtf + 1, mtf, i);
    mtf[0] = m;
  }
  return m;
}

// The symbols: move-to-front indexes and runs, into tt (the byte in the low
// 8 bits), counted per byte value. Returns the number of bytes, or -1 unless
// the symbols end the block exactly at to_bit.
[[gnu::always_inline]] inline std::int64_t decode_symbols(const BlockHeader& h, const Bits& bits,
                                                          std::uint64_t pos, std::uint64_t to_bit,
                                                          std::uint32_t block_max,
                                                          std::uint32_t* tt,
                                                          std::uint32_t* counts) {
  std::uint8_t mtf[256];
  std::memcpy(mtf, h.values, static_cast<std::size_t>(h.used));
  std::uint32_t n = 0;          // symbols so far
  std::uint32_t run = 0;        // the pending run's length
  std::uint32_t run_unit = 1;   // the weight of its next digit
  const auto eob = static_cast<std::uint32_t>(h.used + 2) - 1;
  std::uint32_t group = 0;
  while (true) {
    if (group >= h.selector_count) return -1;
    const HuffmanTable& t = h.tables[h.selectors[group++]];
    bool ended = false;
    for (int k = 0; k < kGroupSize; ++k) {
      const std::uint32_t sym = decode_symbol(t, bits, &pos);
      if (sym <= 1) {
        // RUNA adds the digit's weight, RUNB twice it.
        run += run_unit << sym;
        run_unit <<= 1;
        if (run > block_max - n) return -1;
        continue;
      }
      if (run > 0) {
        const std::uint8_t v = mtf[0];
        counts[v] += run;
        std::fill_n(tt + n, run, std::uint32_t{v});
        n += run;
        run = 0;
        run_unit = 1;
      }
      if (sym == eob) {
        ended = true;
        break;
      }
      if (n >= block_max) return -1;
      const std::uint8_t m = move_to_front(mtf, sym - 1);
      ++counts[m];
      tt[n++] = m;
    }
    if (pos > to_bit) return -1;
    if (ended) break;
  }
  return pos == to_bit ? std::int64_t{n} : -1;
}

// The inverse transform's links: position i goes to where its byte sorts, in
// the upper 24 bits of that entry.
void link_positions(std::uint32_t* tt, std::uint32_t n, const std::uint32_t* counts) {
  std::uint32_t next[256];
  std::uint32_t sum = 0;
  for (int c = 0; c < 256; ++c) {
    next[c] = sum;
    sum += counts[c];
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t c = tt[i] & 0xff;
    tt[next[c]++] |= i << 8;
  }
}

}  // namespace

bool start_bzip2_block(Bzip2Block* block, std::span<const std::uint8_t> data,
                       std::uint64_t from_bit, std::uint64_t to_bit, int level,
                       std::span<std::uint32_t> table, std::span<std::uint8_t> symbols) {
  if (level < 1 || level > 9 || table.size() < bzip2_block_table_entries(level) ||
      symbols.size() < bzip2_block_symbol_bytes(level)) {
    return false;
  }
  if (to_bit < from_bit || to_bit > std::uint64_t{data.size()} * 8) return false;
  const Bits bits{data.data(), data.size()};
  const auto block_max = static_cast<std::uint32_t>(bzip2_block_table_entries(level));
  std::uint64_t pos = from_bit;
  // The fixed header: 48 + 32 + 1 + 24 bits, then the 16-bit map.
  if (to_bit - from_bit < 121) return false;
  BlockHeader h;
  if (!read_fixed_header(bits, &pos, block_max, &h) || !read_selectors(bits, &pos, to_bit, &h) ||
      !read_tables(bits, &pos, to_bit, h.used + 2, &h)) {
    return false;
  }
  std::uint32_t counts[256] = {};
  const std::int64_t decoded = decode_symbols(h, bits, pos, to_bit, block_max, table.data(), counts);
  if (decoded < 0 || h.orig >= decoded) return false;
  const auto n = static_cast<std::uint32_t>(decoded);
  link_positions(table.data(), n, counts);
  walk_inverse(table.data(), n, table[h.orig] >> 8, symbols.data());
  *block = Bzip2Block{};
  block->symbols = symbols.data();
  block->count = n;
  block->crc = 0xffffffffu;
  block->stored_crc = h.stored_crc;
  return true;
}

BlockOutput bzip2_block_output(Bzip2Block* block, std::uint8_t* dst, std::size_t cap,
                               std::size_t* produced) {
  std::uint8_t* op = dst;
  std::uint8_t* const oend = dst + cap;
  const std::uint8_t* const symbols = block->symbols;
  std::uint32_t at = block->at;
  const std::uint32_t count = block->count;
  std::uint32_t same = block->same;
  std::uint8_t last = block->last;
  std::uint32_t repeat = block->repeat;
  while (op != oend) {
    if (repeat > 0) {
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>(repeat, static_cast<std::uint64_t>(oend - op)));
      std::memset(op, last, n);
      op += n;
      repeat -= static_cast<std::uint32_t>(n);
      continue;
    }
    if (at == count) break;
    if (same == 0 || (same < 4 && symbols[at] != last)) {
      // Bytes up to the next pair of equal ones start no run: copied as
      // they are, that pair's first byte included.
      const std::size_t n = literal_span(symbols + at, count - at,
                                         static_cast<std::size_t>(oend - op));
      std::memcpy(op, symbols + at, n);
      op += n;
      at += static_cast<std::uint32_t>(n);
      last = symbols[at - 1];
      same = 1;
      continue;
    }
    const std::uint8_t b = symbols[at++];
    if (same == 4) {
      // The count after four equal bytes.
      repeat = b;
      same = 0;
      continue;
    }
    *op++ = b;
    same = b == last ? same + 1 : 1;
    last = b;
  }
  block->at = at;
  block->same = same;
  block->last = last;
  block->repeat = repeat;
  *produced = static_cast<std::size_t>(op - dst);
  block->crc = kovrel::bzip2_crc_update(block->crc, dst, *produced);
  if (at < count || repeat > 0) return BlockOutput::kMore;
  // A block that ends on four equal bytes with no count is not one an
  // encoder writes.
  if (same == 4 || ~block->crc != block->stored_crc) {
    return BlockOutput::kRefused;
  }
  return BlockOutput::kDone;
}

}  // namespace kovrel
