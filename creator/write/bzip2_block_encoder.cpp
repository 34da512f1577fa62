// SPDX-License-Identifier: MIT
// One bzip2 block compressed by our own code, bit for bit what libbz2 writes.
//
// Algorithm
//
// A block is the first-stage (run-length) form T of its input, n bytes.
//
// Rotation sort. The block sort orders the n rotations of T. With all
// rotations distinct that order is unique, whatever sort finds it, so ours
// equals libbz2's. It is read off the suffix array of T + H, H a head of T
// (m bytes), keeping the suffixes that start in T, in suffix order. Suffix
// i of T + H begins with min(n, n + m - i) bytes of rotation i, so two of
// them compare as their rotations do unless one is a prefix of the other
// (or the rotations are equal). A suffix i > m that is a prefix of another
// one j ends in H, so H would occur at j + n - i, neither 0 nor n. Hence
// with H = T (m = n) the order is always right, and a short H (4 or 64 KiB,
// which roughly halves the sort) serves whenever H occurs in T + H only at 0
// and n, checked by a search before sorting. The entry for rotation 0 is
// origPtr; the byte before each rotation is the transformed block.
// Rotations tie exactly when T is a power u^k (k >= 2) of a shorter
// string: T's smallest period p, from the prefix function, divides n. Then
// the order of the equal rotations, and so origPtr, is whatever libbz2's
// sort makes of them; those blocks are refused (kTiedRotations) and go to
// libbz2.
//
// Everything after the sort is libbz2's deterministic coder, reproduced
// step by step: move-to-front over the bytes in use, runs of the front
// symbol as bijective base-2 digits RUNA/RUNB, end-of-block symbol; 2..6
// coding tables chosen by the symbol count, seeded by cutting the symbol
// range into parts of about equal frequency, then four passes that give
// each group of 50 symbols the cheapest table (first on ties) and rebuild
// every table from the symbols it was given; Huffman lengths from a binary
// heap ordered by weight with the subtree depth in the low byte (so ties go
// to the shallower tree), and while any code is longer than 17 bits every
// weight w becomes 1 + w / 2 and the tree is built again; canonical codes in
// length order; selectors move-to-front coded in unary; code lengths as a
// 5-bit start and +1/-1 steps per symbol.
#include "bzip2_block_encoder.h"

#include "bzip2_framing.h"
#include "kovrel_divsufsort.h"

#include <string.h>

#include <array>
#include <bit>
#include <cassert>
#include <memory>
#include <new>

namespace kovrel {

namespace {

constexpr int kMaxGroups = 6;
constexpr int kGroupSize = 50;
constexpr int kRefinePasses = 4;
constexpr int kMaxCodeLength = 17;
constexpr int kMaxAlphabet = 258;  // RUNA, RUNB, 255 more ranks, end of block
constexpr int kSeedCostIn = 0;     // seed table lengths inside / outside its part
constexpr int kSeedCostOut = 15;
constexpr std::uint16_t kRunA = 0;
constexpr std::uint16_t kRunB = 1;
constexpr std::size_t kSortHeads[] = {4096, 65536};

// The CRC over runs of equal bytes. Feeding a byte is linear in the
// register, so there are tables that advance the register over 2^j equal
// bytes at once: a run of k copies of c then costs one table step per set
// bit of k instead of k steps.
struct CrcRunTables {
  // zeros[j][b][v]: the register v << (24 - 8b) after 2^j zero bytes.
  std::uint32_t zeros[8][4][256];
  // copies[j][c]: the register 0 after 2^j copies of c.
  std::uint32_t copies[8][256];
};

constexpr std::uint32_t advance_zeros(const CrcRunTables& c, int j, std::uint32_t r) {
  return c.zeros[j][0][r >> 24] ^ c.zeros[j][1][(r >> 16) & 0xff] ^
         c.zeros[j][2][(r >> 8) & 0xff] ^ c.zeros[j][3][r & 0xff];
}

constexpr CrcRunTables make_crc_tables() {
  const auto& byte = kovrel::kBzCrcTable.t;
  CrcRunTables c{};
  for (int b = 0; b < 4; ++b) {
    for (std::uint32_t v = 0; v < 256; ++v) {
      const std::uint32_t r = v << (24 - 8 * b);
      c.zeros[0][b][v] = (r << 8) ^ byte[r >> 24];
    }
  }
  for (int j = 1; j < 8; ++j) {
    for (int b = 0; b < 4; ++b) {
      for (int v = 0; v < 256; ++v) {
        c.zeros[j][b][v] = advance_zeros(c, j - 1, c.zeros[j - 1][b][v]);
      }
    }
  }
  for (int v = 0; v < 256; ++v) c.copies[0][v] = byte[v];
  for (int j = 1; j < 8; ++j) {
    for (int v = 0; v < 256; ++v) {
      c.copies[j][v] = advance_zeros(c, j - 1, c.copies[j - 1][v]) ^ c.copies[j - 1][v];
    }
  }
  return c;
}

constexpr CrcRunTables kCrc = make_crc_tables();

// The register after `count` (< 256) more copies of byte c.
std::uint32_t update_crc_run(std::uint32_t crc, std::uint8_t c, unsigned count) {
  for (int j = 0; count != 0; ++j, count >>= 1) {
    if ((count & 1) != 0) crc = advance_zeros(kCrc, j, crc) ^ kCrc.copies[j][c];
  }
  return crc;
}

// CRC of the input the first-stage bytes stand for: the bytes themselves,
// and for each count byte that many more copies of the run's byte.
std::uint32_t input_crc(std::span<const std::uint8_t> runs) {
  std::uint32_t crc = 0xffffffffu;
  std::size_t from = 0;  // runs[from, i) are input bytes not yet taken
  int last = -1;
  int run = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::uint8_t b = runs[i];
    if (run == 4) {
      crc = update_crc_run(kovrel::bzip2_crc_update(crc, runs.data() + from, i - from),
                           static_cast<std::uint8_t>(last), b);
      from = i + 1;
      run = 0;
      continue;
    }
    run = (run > 0 && b == last) ? run + 1 : 1;
    last = b;
  }
  return ~kovrel::bzip2_crc_update(crc, runs.data() + from, runs.size() - from);
}

// True when t is u^k for a shorter u and k >= 2. `scratch` holds t.size()
// integers.
bool is_proper_power(std::span<const std::uint8_t> t, std::int32_t* scratch) {
  const std::size_t n = t.size();
  if (n < 2) return false;
  scratch[0] = 0;
  std::int32_t k = 0;
  for (std::size_t i = 1; i < n; ++i) {
    while (k > 0 && t[i] != t[static_cast<std::size_t>(k)]) k = scratch[k - 1];
    if (t[i] == t[static_cast<std::size_t>(k)]) ++k;
    scratch[i] = k;
  }
  const std::size_t period = n - static_cast<std::size_t>(scratch[n - 1]);
  return period < n && n % period == 0;
}

// How much of T to append to T for the suffix order of the first n
// suffixes to be the rotation order: the shortest of the heads kSortHeads
// that occurs nowhere else in T + head (then no suffix of one rotation can
// be a prefix of another's), else all of T. A head is tried only when it is
// under half of T.
std::size_t rotation_sort_tail(std::span<const std::uint8_t> t) {
  const std::size_t n = t.size();
  const std::uint8_t* head = t.data();
  for (const std::size_t m : kSortHeads) {
    if (n <= 2 * m) break;
    // Occurrences starting at 1..n-m lie in T; those at n-m+1..n-1 run on
    // into the head, and lie in T's last m-1 bytes followed by its first m-1.
    if (memmem(head + 1, n - 1, head, m) != nullptr) continue;
    std::vector<std::uint8_t> seam(t.end() - static_cast<std::ptrdiff_t>(m - 1), t.end());
    seam.insert(seam.end(), head, head + m - 1);
    if (memmem(seam.data(), seam.size(), head, m) == nullptr) return m;
  }
  return n;
}

// Huffman code lengths (at most max_length bits) as libbz2 builds them.
void make_code_lengths(std::uint8_t* length, const std::int32_t* freq, int alphabet,
                       int max_length) {
  std::int32_t heap[kMaxAlphabet + 2];
  std::int32_t weight[kMaxAlphabet * 2];
  std::int32_t parent[kMaxAlphabet * 2];
  for (int i = 0; i < alphabet; ++i) weight[i + 1] = (freq[i] == 0 ? 1 : freq[i]) << 8;

  for (;;) {
    int nodes = alphabet;
    int heap_size = 0;
    heap[0] = 0;  // sentinel: weight 0 stops every sift up
    weight[0] = 0;
    parent[0] = -2;
    auto sift_up = [&](int at) {
      const std::int32_t item = heap[at];
      while (weight[item] < weight[heap[at >> 1]]) {
        heap[at] = heap[at >> 1];
        at >>= 1;
      }
      heap[at] = item;
    };
    auto pop = [&] {
      const std::int32_t top = heap[1];
      heap[1] = heap[heap_size--];
      int at = 1;
      const std::int32_t item = heap[at];
      for (;;) {
        int child = at << 1;
        if (child > heap_size) break;
        if (child < heap_size && weight[heap[child + 1]] < weight[heap[child]]) ++child;
        if (weight[item] < weight[heap[child]]) break;
        heap[at] = heap[child];
        at = child;
      }
      heap[at] = item;
      return top;
    };
    for (int i = 1; i <= alphabet; ++i) {
      parent[i] = -1;
      heap[++heap_size] = i;
      sift_up(heap_size);
    }
    while (heap_size > 1) {
      const std::int32_t a = pop();
      const std::int32_t b = pop();
      ++nodes;
      parent[a] = parent[b] = nodes;
      const std::int32_t depth = 1 + std::max(weight[a] & 0xff, weight[b] & 0xff);
      weight[nodes] = ((weight[a] & ~0xff) + (weight[b] & ~0xff)) | depth;
      parent[nodes] = -1;
      heap[++heap_size] = nodes;
      sift_up(heap_size);
    }
    bool too_long = false;
    for (int i = 1; i <= alphabet; ++i) {
      int depth = 0;
      for (int k = i; parent[k] >= 0; k = parent[k]) ++depth;
      length[i - 1] = static_cast<std::uint8_t>(depth);
      if (depth > max_length) too_long = true;
    }
    if (!too_long) return;
    for (int i = 1; i <= alphabet; ++i) weight[i] = (1 + (weight[i] >> 8) / 2) << 8;
  }
}

// Canonical codes: by length, then by symbol.
void assign_codes(std::uint32_t* code, const std::uint8_t* length, int alphabet) {
  int min_length = 32;
  int max_length = 0;
  for (int i = 0; i < alphabet; ++i) {
    max_length = std::max<int>(max_length, length[i]);
    min_length = std::min<int>(min_length, length[i]);
  }
  std::uint32_t next = 0;
  for (int n = min_length; n <= max_length; ++n) {
    for (int i = 0; i < alphabet; ++i) {
      if (length[i] == n) code[i] = next++;
    }
    next <<= 1;
  }
}

// Move-to-front symbols of the transformed block, zero runs as RUNA/RUNB,
// the end-of-block symbol last.
struct MtfSymbols {
  std::unique_ptr<std::uint16_t[]> v;
  std::size_t count = 0;
  std::int32_t freq[kMaxAlphabet] = {};

  void put(std::uint16_t s) {
    v[count++] = s;
    ++freq[s];
  }
  void put_zero_run(std::uint32_t zeros) {  // zeros >= 1, bijective base 2
    --zeros;
    for (;;) {
      put((zeros & 1) != 0 ? kRunB : kRunA);
      if (zeros < 2) return;
      zeros = (zeros - 2) / 2;
    }
  }
};

// Moves c, which is in front[1..count), to front[0] and returns where it
// was. Most symbols are near the front: those take one word of 8 bytes.
std::size_t move_to_front(std::uint8_t* front, std::uint8_t c, int count) {
  static_assert(std::endian::native == std::endian::little);
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  std::uint64_t w;
  memcpy(&w, front, 8);
  const std::uint64_t x = w ^ (kOnes * c);
  // The lowest byte flagged is the first byte equal to c.
  const std::uint64_t zero = (x - kOnes) & ~x & (kOnes << 7);
  if (zero != 0) {
    const auto j = static_cast<std::size_t>(__builtin_ctzll(zero) / 8);
    const std::uint64_t moved = j == 7 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * j + 8)) - 1;
    w = (w & ~moved) | ((w << 8) & moved) | c;
    memcpy(front, &w, 8);
    return j;
  }
  const auto* hit = static_cast<const std::uint8_t*>(
      memchr(front + 8, c, static_cast<std::size_t>(count - 8)));
  const auto j = static_cast<std::size_t>(hit - front);
  memmove(front + 1, front, j);
  front[0] = c;
  return j;
}

// The number of tables for `count` symbols, as libbz2 chooses it.
int table_count(std::size_t count) {
  if (count < 200) return 2;
  if (count < 600) return 3;
  if (count < 1200) return 4;
  if (count < 2400) return 5;
  return 6;
}

// The code lengths of every table, per symbol value.
using TableLengths = std::uint8_t[kMaxGroups][kMaxAlphabet];

// Seed tables: table part-1 is cheap on one range of symbols holding about
// an equal share of what remains; every other part after the first gives
// its last symbol back.
void seed_tables(const MtfSymbols& m, int groups, int alphabet, TableLengths& length) {
  for (auto& table : length) std::fill(table, table + kMaxAlphabet, kSeedCostOut);
  std::int64_t remaining = static_cast<std::int64_t>(m.count);
  int start = 0;
  for (int part = groups; part > 0; --part) {
    const std::int64_t target = remaining / part;
    int end = start - 1;
    std::int64_t taken = 0;
    while (taken < target && end < alphabet - 1) taken += m.freq[++end];
    if (end > start && part != groups && part != 1 && (groups - part) % 2 == 1) {
      taken -= m.freq[end--];
    }
    for (int v = 0; v < alphabet; ++v) {
      length[part - 1][v] = (v >= start && v <= end) ? kSeedCostIn : kSeedCostOut;
    }
    start = end + 1;
    remaining -= taken;
  }
}

// One refining pass: every group of symbols selects the table that codes it
// in the fewest bits, and each table is remade from the symbols that
// selected it.
void refine_tables(const MtfSymbols& m, int groups, int alphabet, TableLengths& length,
                   std::uint8_t* selector) {
  const std::uint16_t* sym = m.v.get();
  const std::size_t count = m.count;
  std::int32_t freq[kMaxGroups][kMaxAlphabet];
  for (auto& table : freq) std::fill(table, table + kMaxAlphabet, 0);
  // Six 16-bit costs per symbol in two words; a group costs at most 50 * 17.
  std::uint64_t packed[kMaxAlphabet][2];
  for (int v = 0; v < alphabet; ++v) {
    packed[v][0] = std::uint64_t{length[0][v]} | std::uint64_t{length[1][v]} << 16 |
                   std::uint64_t{length[2][v]} << 32 | std::uint64_t{length[3][v]} << 48;
    packed[v][1] = std::uint64_t{length[4][v]} | std::uint64_t{length[5][v]} << 16;
  }
  std::size_t g = 0;
  for (std::size_t start = 0; start < count; start += kGroupSize, ++g) {
    const std::size_t end = std::min(count, start + kGroupSize);
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    for (std::size_t i = start; i < end; ++i) {
      low += packed[sym[i]][0];
      high += packed[sym[i]][1];
    }
    std::uint32_t cost[kMaxGroups];
    for (int t = 0; t < 4; ++t) cost[t] = static_cast<std::uint32_t>(low >> (16 * t) & 0xffff);
    for (int t = 4; t < 6; ++t) {
      cost[t] = static_cast<std::uint32_t>(high >> (16 * t - 64) & 0xffff);
    }
    int best = 0;
    for (int t = 1; t < groups; ++t) {
      if (cost[t] < cost[best]) best = t;
    }
    selector[g] = static_cast<std::uint8_t>(best);
    for (std::size_t i = start; i < end; ++i) ++freq[best][sym[i]];
  }
  for (int t = 0; t < groups; ++t) make_code_lengths(length[t], freq[t], alphabet, kMaxCodeLength);
}

// The table count and the selectors, move-to-front coded in unary.
void write_selectors(const std::uint8_t* selector, std::size_t selector_count, int groups,
                     kovrel::BitWriter* bits) {
  bits->put(static_cast<std::uint32_t>(groups), 3);
  bits->put(static_cast<std::uint32_t>(selector_count), 15);
  std::uint8_t order[kMaxGroups] = {0, 1, 2, 3, 4, 5};
  for (std::size_t i = 0; i < selector_count; ++i) {
    int j = 0;
    while (order[j] != selector[i]) ++j;
    for (int k = j; k > 0; --k) order[k] = order[k - 1];
    order[0] = selector[i];
    for (int k = 0; k < j; ++k) bits->put(1, 1);
    bits->put(0, 1);
  }
}

// Every table's code lengths, delta coded.
void write_code_lengths(const TableLengths& length, int groups, int alphabet,
                        kovrel::BitWriter* bits) {
  for (int t = 0; t < groups; ++t) {
    int current = length[t][0];
    bits->put(static_cast<std::uint32_t>(current), 5);
    for (int v = 0; v < alphabet; ++v) {
      for (; current < length[t][v]; ++current) bits->put(2, 2);
      for (; current > length[t][v]; --current) bits->put(3, 2);
      bits->put(0, 1);
    }
  }
}

// Codes the symbols with libbz2's tables and appends them to `bits`.
void write_symbols(const MtfSymbols& m, int alphabet, kovrel::BitWriter* bits) {
  const std::uint16_t* sym = m.v.get();
  const std::size_t count = m.count;
  const int groups = table_count(count);
  TableLengths length;
  seed_tables(m, groups, alphabet, length);
  const std::size_t selector_count = (count + kGroupSize - 1) / kGroupSize;
  std::unique_ptr<std::uint8_t[]> selector(new std::uint8_t[selector_count]);
  for (int pass = 0; pass < kRefinePasses; ++pass) {
    refine_tables(m, groups, alphabet, length, selector.get());
  }
  std::uint32_t code[kMaxGroups][kMaxAlphabet];
  for (int t = 0; t < groups; ++t) assign_codes(code[t], length[t], alphabet);
  write_selectors(selector.get(), selector_count, groups, bits);
  write_code_lengths(length, groups, alphabet, bits);
  std::size_t g = 0;
  for (std::size_t start = 0; start < count; start += kGroupSize, ++g) {
    const std::size_t end = std::min(count, start + kGroupSize);
    const std::uint8_t* len = length[selector[g]];
    const std::uint32_t* cd = code[selector[g]];
    for (std::size_t i = start; i < end; ++i) bits->put(cd[sym[i]], len[sym[i]]);
  }
}

// The move-to-front symbols of the block's transform: the byte before each
// rotation in sorted order, read from the rotations' sort (entries at n or
// above belong to the sort's tail and are passed over). Returns the rank of
// the rotation that starts the block.
std::uint32_t mtf_encode(std::span<const std::uint8_t> runs, const std::int32_t* sa,
                         std::size_t sorted, const std::uint8_t* rank_of, int in_use_count,
                         MtfSymbols* m) {
  const std::size_t n = runs.size();
  std::uint8_t front[256] = {};
  for (int i = 0; i < in_use_count; ++i) front[i] = static_cast<std::uint8_t>(i);
  std::uint32_t orig_ptr = 0;
  std::uint32_t zeros = 0;
  std::uint32_t rank = 0;
  for (std::size_t k = 0; k < sorted; ++k) {
    const auto at = static_cast<std::size_t>(sa[k]);
    if (at >= n) continue;
    if (at == 0) orig_ptr = rank;
    ++rank;
    const std::uint8_t c = rank_of[runs[at == 0 ? n - 1 : at - 1]];
    if (front[0] == c) {
      ++zeros;
      continue;
    }
    if (zeros > 0) {
      m->put_zero_run(zeros);
      zeros = 0;
    }
    m->put(static_cast<std::uint16_t>(move_to_front(front, c, in_use_count) + 1));
  }
  if (zeros > 0) m->put_zero_run(zeros);
  m->put(static_cast<std::uint16_t>(in_use_count + 1));  // the end of the block
  return orig_ptr;
}

// The map of byte values in use: a bit per range of 16, then a bit per value
// of each range in use.
void write_symbol_map(const bool* in_use, kovrel::BitWriter* bits) {
  std::uint32_t used_ranges = 0;
  for (int r = 0; r < 16; ++r) {
    for (int b = 0; b < 16; ++b) {
      if (in_use[r * 16 + b]) used_ranges |= 1u << r;
    }
    bits->put((used_ranges >> r) & 1, 1);
  }
  for (int r = 0; r < 16; ++r) {
    if ((used_ranges >> r & 1) == 0) continue;
    for (int b = 0; b < 16; ++b) bits->put(in_use[r * 16 + b] ? 1 : 0, 1);
  }
}

}  // namespace

BzBlockResult encode_bz_block(std::span<const std::uint8_t> runs, int level,
                              std::vector<std::uint8_t>* stream) {
  assert(!runs.empty() && level >= 1 && level <= 9);
  const std::size_t n = runs.size();
  try {
    const std::size_t tail = rotation_sort_tail(runs);
    const std::size_t sorted = n + tail;
    std::unique_ptr<std::int32_t[]> sa(new std::int32_t[sorted]);
    // A power u^k has its head again at |u|, so a unique short head rules
    // it out.
    if (tail == n && is_proper_power(runs, sa.get())) return BzBlockResult::kTiedRotations;

    bool in_use[256] = {};
    for (const std::uint8_t b : runs) in_use[b] = true;
    std::uint8_t rank_of[256] = {};
    int in_use_count = 0;
    for (int b = 0; b < 256; ++b) {
      if (in_use[b]) rank_of[b] = static_cast<std::uint8_t>(in_use_count++);
    }

    {
      std::unique_ptr<std::uint8_t[]> text(new std::uint8_t[sorted]);
      std::copy(runs.begin(), runs.end(), text.get());
      std::copy(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(tail), text.get() + n);
      // The engine's suffix sort, on this thread: the encoder's threads
      // each sort a block of their own.
      const std::int32_t rc = kovrel::divsufsort_internal::divsufsort(
          text.get(), sa.get(), static_cast<std::int32_t>(sorted), 1, nullptr);
      if (rc == -2) return BzBlockResult::kNoMemory;
      if (rc != 0) throw std::bad_alloc();
    }

    MtfSymbols m;
    m.v.reset(new std::uint16_t[n + 1]);
    const std::uint32_t orig_ptr = mtf_encode(runs, sa.get(), sorted, rank_of, in_use_count, &m);
    sa.reset();
    const int alphabet = in_use_count + 2;

    const std::uint32_t crc = input_crc(runs);
    stream->clear();
    stream->reserve(n + n / 8 + 1024);
    kovrel::BitWriter bits{stream};
    stream->resize(kovrel::kBzHeaderBytes);
    kovrel::write_bz_header(level, stream->data());
    bits.put_marker(kovrel::kBzBlockMagic);
    bits.put(crc, 32);
    bits.put(0, 1);  // not randomised
    bits.put(orig_ptr, 24);

    write_symbol_map(in_use, &bits);
    write_symbols(m, alphabet, &bits);

    bits.put_marker(kovrel::kBzEndMagic);
    bits.put(crc, 32);  // the stream CRC of a single block is the block's
    bits.pad_to_byte();
  } catch (const std::bad_alloc&) {
    return BzBlockResult::kNoMemory;
  }
  return BzBlockResult::kOk;
}

}  // namespace kovrel
