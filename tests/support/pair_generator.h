// SPDX-License-Identifier: MIT
// Seeded generator of old/new file pairs, shared by tests, fuzz seeds and
// benchmarks. The same kind, size and seed always give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

enum class PairKind {
  kRandom,          // new is random and unrelated to old
  kSmallEdits,      // scattered single-byte changes
  kInsertedBlocks,  // blocks of fresh bytes inserted
  kDeletedBlocks,   // blocks removed
  kShifted,         // content rotated by an offset
  kLongRuns,        // runs of one byte value, with edits
  kPeriodic,        // periodic text with a changed period
  kTextLike,        // words from a small vocabulary, lines edited
  kIdentical,       // new equals old
  kEmptyOld,        // old is empty
  kEmptyNew,        // new is empty
};

struct FilePair {
  Bytes old_data;
  Bytes new_data;
};

// All kinds, for table-driven tests.
const std::vector<PairKind>& all_pair_kinds();
std::string pair_kind_name(PairKind kind);

// Makes a pair whose old file has about `size` bytes.
FilePair generate_pair(PairKind kind, std::size_t size, std::uint64_t seed);

// Like two builds of one program: the new file is the old one with a block
// of fresh bytes inserted a third of the way in and, after it, every 32-bit
// little-endian word at a multiple of 64 bytes moved by the block's length,
// as a linker moves the addresses behind inserted code. Close matches with
// small differences throughout, the case that diff runs are made for.
FilePair relinked_pair(std::size_t size, std::uint64_t seed);

// Old = A followed by A' (A with its last byte changed), new = A': an image
// holding two nearly equal copies, as A/B firmware slots do. The scan steps
// one byte at a time there, its old alignment one byte short of each new
// match, and every search meets long agreements on many diagonals.
FilePair twin_copies(const Bytes& a);

// Deterministic random bytes.
Bytes random_bytes(std::size_t size, std::uint64_t seed);

// Runs of 1 to max_run equal bytes, each of one of the values 0 to
// value_count - 1, to `size` bytes.
Bytes random_runs(std::size_t size, std::size_t max_run, unsigned value_count,
                  std::uint64_t seed);

// A random block of `period` bytes repeated to `size` bytes.
Bytes periodic_bytes(std::size_t size, std::size_t period, std::uint64_t seed);

// Shapes of old files with different repeat structure, for the sorts.
// Random bytes from `alphabet`.
Bytes from_alphabet(std::size_t size, const std::string& alphabet, std::uint64_t seed);
// data written twice.
Bytes doubled(Bytes data);
// The Fibonacci word over a, b: the classic input with the most repeats.
Bytes fibonacci_word(std::size_t size);
// Two long runs of one byte around a smaller one (a x half, newline,
// a x (half - 1)): the shape that made the doubling sort's predecessor
// quadratic.
Bytes two_long_runs(std::size_t half);
// A firmware image: code, 0xFF padding, a small random block, 0xFF padding.
Bytes firmware_like(std::size_t size);

// A named input for the sort tests.
struct NamedInput {
  std::string name;
  Bytes data;
};
// Megabyte inputs whose repeats make a comparison sort slow: one byte,
// short and long periods, runs, data doubled twice, the Fibonacci word, and
// 4 MiB of random bytes for contrast.
std::vector<NamedInput> repetitive_megabyte_inputs();

// Reads and writes whole files for tests (throwing on failure).
Bytes read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const Bytes& data);
