// SPDX-License-Identifier: MIT
// Seeded old/new pair generator.
#include "pair_generator.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace {

// Builds test inputs from seeds: old/new pairs, single buffers with chosen repeat structure, and
// whole-file reads and writes. In generate_pair one local engine drives the lengths, positions and
// edits, while random_bytes starts its own engine from the seed it is given, so calls with one
// seed repeat the same bytes. Most kinds fill the old buffer first and then edit a copy of it. The
// order of draws is part of the result: adding, dropping or moving one changes everything drawn
// after it from that engine.
Bytes text_like(std::size_t size, std::mt19937_64& rng) {
  static const char* const kWords[] = {
      "the",   "patch", "old",  "new",    "file", "delta", "byte",  "stream",
      "block", "match", "scan", "suffix", "sort", "kovrel", "of",   "and",
      "with",  "in",    "to",   "copy",   "diff", "extra", "\n",    "{\n"};
  Bytes out;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  while (out.size() < size) {
    const char* w = kWords[pick(rng)];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    out.push_back(' ');
  }
  out.resize(size);
  return out;
}

}  // namespace

// The list is kept by hand, so a new enumerator reaches table-driven tests only once it is added
// here. The static is built on the first call, and the returned reference stays valid afterwards.
const std::vector<PairKind>& all_pair_kinds() {
  static const std::vector<PairKind> kinds = {
      PairKind::kRandom,   PairKind::kSmallEdits, PairKind::kInsertedBlocks,
      PairKind::kDeletedBlocks, PairKind::kShifted, PairKind::kLongRuns,
      PairKind::kPeriodic, PairKind::kTextLike,   PairKind::kIdentical,
      PairKind::kEmptyOld, PairKind::kEmptyNew};
  return kinds;
}

std::string pair_kind_name(PairKind kind) {
  switch (kind) {
    case PairKind::kRandom: return "Random";
    case PairKind::kSmallEdits: return "SmallEdits";
    case PairKind::kInsertedBlocks: return "InsertedBlocks";
    case PairKind::kDeletedBlocks: return "DeletedBlocks";
    case PairKind::kShifted: return "Shifted";
    case PairKind::kLongRuns: return "LongRuns";
    case PairKind::kPeriodic: return "Periodic";
    case PairKind::kTextLike: return "TextLike";
    case PairKind::kIdentical: return "Identical";
    case PairKind::kEmptyOld: return "EmptyOld";
    case PairKind::kEmptyNew: return "EmptyNew";
  }
  // Reached only by a value outside the cases above; with no default label, compilers can warn
  // when a new kind lacks a name.
  return "Unknown";
}

Bytes random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Both max_run and value_count must be nonzero, as they are divisors. Neighbouring runs may draw
// the same value and merge, so a stretch of equal bytes can exceed max_run.
Bytes random_runs(std::size_t size, std::size_t max_run, unsigned value_count,
                  std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out;
  while (out.size() < size) {
    // The length is drawn before the value, and the last run is clipped so that the result has
    // exactly `size` bytes.
    const std::size_t len =
        std::min<std::size_t>(rng() % max_run + 1, size - out.size());
    out.insert(out.end(), len, static_cast<std::uint8_t>(rng() % value_count));
  }
  return out;
}

// The period must be nonzero when size is. A size that is no multiple of it ends in a partial
// block: size 10 with period 4 gives two blocks and two bytes.
Bytes periodic_bytes(std::size_t size, std::size_t period, std::uint64_t seed) {
  const Bytes block = random_bytes(period, seed);
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = block[i % period];
  return out;
}

FilePair generate_pair(PairKind kind, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Draws from 0 to n - 1. The zero case is separate because n - 1 would wrap, and it takes
  // nothing from the engine.
  auto below = [&rng](std::size_t n) {
    return n == 0 ? std::size_t{0}
                  : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  FilePair pair;
  Bytes& old_data = pair.old_data;
  Bytes& new_data = pair.new_data;
  switch (kind) {
    case PairKind::kRandom:
      old_data = random_bytes(size, seed);
      // The altered seed keeps new from starting as a copy of old. Size 100 gives a new length of
      // 100 to 125.
      new_data = random_bytes(size + below(size / 4 + 1), seed ^ 0x9e3779b9);
      break;
    case PairKind::kSmallEdits:
      old_data = text_like(size, rng);
      new_data = old_data;
      // At least one edit for nonempty data: 640 bytes get 11. Edits can hit the same position
      // twice or write the value already there.
      for (std::size_t i = 0; i < size / 64 + 1 && !new_data.empty(); ++i) {
        new_data[below(new_data.size())] = static_cast<std::uint8_t>(rng());
      }
      break;
    case PairKind::kInsertedBlocks:
      old_data = random_bytes(size, seed);
      new_data = old_data;
      for (int i = 0; i < 4; ++i) {
        // Old used `seed` itself, so the offset i + 1 gives each block a different stream;
        // otherwise a block would repeat the start of old. A block may have length 0.
        const Bytes block = random_bytes(below(size / 16 + 2), seed + i + 1);
        new_data.insert(new_data.begin() + static_cast<std::ptrdiff_t>(
                                               below(new_data.size() + 1)),
                        block.begin(), block.end());
      }
      break;
    case PairKind::kDeletedBlocks:
      old_data = text_like(size, rng);
      new_data = old_data;
      for (int i = 0; i < 4 && !new_data.empty(); ++i) {
        const std::size_t at = below(new_data.size());
        // Clipped to what remains after `at`, so the erase cannot run past the end.
        const std::size_t len = std::min(below(size / 16 + 2),
                                         new_data.size() - at);
        new_data.erase(new_data.begin() + static_cast<std::ptrdiff_t>(at),
                       new_data.begin() + static_cast<std::ptrdiff_t>(at + len));
      }
      break;
    case PairKind::kShifted:
      old_data = random_bytes(size, seed);
      new_data = old_data;
      if (!new_data.empty()) {
        std::rotate(new_data.begin(),
                    new_data.begin() + static_cast<std::ptrdiff_t>(
                                           below(new_data.size())),
                    new_data.end());
      }
      break;
    case PairKind::kLongRuns: {
      std::size_t pos = 0;
      while (pos < size) {
        const std::size_t len = std::min(below(4096) + 1, size - pos);
        old_data.insert(old_data.end(), len, static_cast<std::uint8_t>(below(3)));
        pos += len;
      }
      new_data = old_data;
      for (std::size_t i = 0; i < 8 && !new_data.empty(); ++i) {
        // Flipping the low bit turns 0 into 1, 1 into 0 and 2 into 3. Two hits on one position
        // cancel out.
        new_data[below(new_data.size())] ^= 1;
      }
      // Up to 4999 zero bytes follow, so new can be nonempty even when size is 0.
      new_data.insert(new_data.end(), below(5000), 0);
      break;
    }
    case PairKind::kPeriodic: {
      // The period is 2 to 14 and new uses one more. With period 2, old reads "ababab" and new
      // "abcabc".
      const std::size_t period = below(13) + 2;
      for (std::size_t i = 0; i < size; ++i) {
        old_data.push_back(static_cast<std::uint8_t>('a' + i % period));
      }
      for (std::size_t i = 0; i < size; ++i) {
        new_data.push_back(static_cast<std::uint8_t>('a' + i % (period + 1)));
      }
      break;
    }
    case PairKind::kTextLike:
      old_data = text_like(size, rng);
      new_data = old_data;
      for (int i = 0; i < 6 && !new_data.empty(); ++i) {
        const Bytes line = text_like(below(80) + 1, rng);
        // The + 1 allows insertion at the very end; other positions may split a word.
        new_data.insert(new_data.begin() + static_cast<std::ptrdiff_t>(
                                               below(new_data.size() + 1)),
                        line.begin(), line.end());
      }
      break;
    case PairKind::kIdentical:
      old_data = random_bytes(size, seed);
      new_data = old_data;
      break;
    case PairKind::kEmptyOld:
      new_data = random_bytes(size, seed);
      break;
    case PairKind::kEmptyNew:
      old_data = random_bytes(size, seed);
      break;
  }
  return pair;
}

FilePair twin_copies(const Bytes& a) {
  FilePair p;
  Bytes changed = a;
  // XOR with a nonzero mask always changes the byte. Empty input yields an empty pair.
  if (!changed.empty()) changed.back() ^= 0x5A;
  p.old_data = a;
  p.old_data.insert(p.old_data.end(), changed.begin(), changed.end());
  p.new_data = changed;
  return p;
}

FilePair relinked_pair(std::size_t size, std::uint64_t seed) {
  FilePair pair;
  // Code-like bytes: a small alphabet in short runs, not plain noise.
  pair.old_data = random_runs(size, 3, 48, seed);
  const Bytes inserted = random_bytes(4096 + size / 256, seed + 1);
  const std::size_t at = size / 3;
  Bytes& out = pair.new_data;
  out.assign(pair.old_data.begin(), pair.old_data.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), inserted.begin(), inserted.end());
  out.insert(out.end(), pair.old_data.begin() + static_cast<std::ptrdiff_t>(at),
             pair.old_data.end());
  const auto shift = static_cast<std::uint32_t>(inserted.size());
  // The stride counts from the first byte behind the inserted block. For size 3000, `at` is 1000
  // and the block has 4107 bytes, so the first word is at 5107. The bound leaves out a word that
  // would cross the end.
  for (std::size_t w = at + inserted.size(); w + 4 <= out.size(); w += 64) {
    std::uint32_t v = 0;
    // Reading from the highest byte down gives the little-endian value: bytes 01 02 00 00 become
    // 0x0201. Adding 4107 gives 0x120C, stored as 0C 12 00 00; the sum wraps modulo 2^32.
    for (int k = 3; k >= 0; --k) v = v << 8 | out[w + static_cast<std::size_t>(k)];
    v += shift;
    for (std::size_t k = 0; k < 4; ++k) out[w + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return pair;
}

// The alphabet must not be empty when size is nonzero. A character listed twice is drawn about
// twice as often.
Bytes from_alphabet(std::size_t size, const std::string& alphabet, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(alphabet[rng() % alphabet.size()]);
  return out;
}

Bytes doubled(Bytes data) {
  data.insert(data.end(), data.begin(), data.end());
  return data;
}

Bytes fibonacci_word(std::size_t size) {
  std::string a = "a";
  std::string b = "ab";
  // The words grow as ab, aba, abaab, each a prefix of the next, so cutting the last one still
  // leaves a prefix of the same sequence. Size 4 gives "abaa".
  while (b.size() < size) {
    std::string next = b + a;
    a = std::move(b);
    b = std::move(next);
  }
  b.resize(size);
  return Bytes(b.begin(), b.end());
}

// Needs half of at least 1, because half - 1 is unsigned. The total is 2 * half bytes: 3 gives
// "aaa", a newline, then "aa".
Bytes two_long_runs(std::size_t half) {
  Bytes out(half, 'a');
  out.push_back('\n');
  out.insert(out.end(), half - 1, 'a');
  return out;
}

// For size 6400 this is 1600 bytes of text, padding up to 3200, 100 random bytes, then padding to
// the end.
Bytes firmware_like(std::size_t size) {
  Bytes out = generate_pair(PairKind::kTextLike, size / 4, 21).old_data;
  out.resize(size / 2, 0xFF);
  const Bytes block = random_bytes(size / 64, 22);
  out.insert(out.end(), block.begin(), block.end());
  out.resize(size, 0xFF);
  return out;
}

std::vector<NamedInput> repetitive_megabyte_inputs() {
  return {
      {"one byte 1 MiB", Bytes(1 << 20, 0xFF)},
      {"period 2", periodic_bytes(1 << 20, 2, 11)},
      {"period 7", periodic_bytes(1 << 20, 7, 12)},
      {"period 1000", periodic_bytes(1 << 20, 1000, 13)},
      {"runs up to 4096", random_runs(1 << 20, 4096, 3, 14)},
      {"random doubled twice", doubled(doubled(random_bytes(1 << 18, 15)))},
      {"fibonacci 1 MiB", fibonacci_word(1 << 20)},
      {"random 4 MiB", random_bytes(4 << 20, 16)},
  };
}

Bytes read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // Stream-buffer iterators take raw characters, whereas formatted extraction would skip
  // whitespace bytes.
  return Bytes(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
}

void write_file_bytes(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()),
            static_cast<std::streamsize>(data.size()));
  // A failed open is caught here too, since writing to a failed stream leaves it failed.
  if (!out) throw std::runtime_error("cannot write " + path);
}
