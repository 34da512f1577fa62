// SPDX-License-Identifier: MIT
// Suffix sort of the old file: the library sort against pinned results, a
// comparison sort and the prefix-doubling oracle (entry for entry, on inputs
// up to megabytes, degenerate ones included); and the oracle's own key order
// that nests the refinement of smaller parts as deeply as possible.
#include "suffix_array.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "doubling_suffix_array.h"
#include "pair_generator.h"
#include "reference_suffix_array.h"

using namespace kovrel;

namespace {

using Entries = std::vector<std::int32_t>;

struct Sorted {
  Entries sa;
  Entries rank;
};

// Runs the library sort on an array filled with junk, since its contents on
// entry must not matter.
Entries sort_suffixes(const Bytes& data) {
  Entries sa(data.size() + 1, 0x5A5A5A5A);
  EXPECT_TRUE(build_suffix_array(data.data(), static_cast<std::int32_t>(data.size()),
                                 sa.data()));
  return sa;
}

// The doubling oracle, likewise on junk.
Sorted doubling_sort(const Bytes& data) {
  Sorted out{Entries(data.size() + 1, 0x5A5A5A5A),
             Entries(data.size() + 1, -7)};
  doubling_suffix_array(data.data(), static_cast<std::int32_t>(data.size()),
                        out.sa.data(), out.rank.data());
  return out;
}

Entries inverse_of(const Entries& sa) {
  Entries inverse(sa.size());
  for (std::size_t k = 0; k < sa.size(); ++k) {
    inverse[static_cast<std::size_t>(sa[k])] = static_cast<std::int32_t>(k);
  }
  return inverse;
}

// Linear reference: rank must be the inverse of sa and sa[0] = n; then sa is
// the suffix array exactly when each neighbouring pair (a, b) has
// data[a] < data[b], or equal bytes and rank[a + 1] < rank[b + 1] (by
// induction on suffix length). Affordable on inputs of any shape.
testing::AssertionResult is_suffix_array(const Bytes& data, const Sorted& s) {
  const std::size_t n = data.size();
  if (s.sa.size() != n + 1 || s.rank.size() != n + 1) {
    return testing::AssertionFailure() << "wrong array sizes";
  }
  if (s.sa[0] != static_cast<std::int32_t>(n)) {
    return testing::AssertionFailure() << "sa[0] = " << s.sa[0];
  }
  for (std::size_t p = 0; p <= n; ++p) {
    const std::int32_t r = s.rank[p];
    if (r < 0 || static_cast<std::size_t>(r) > n ||
        s.sa[static_cast<std::size_t>(r)] != static_cast<std::int32_t>(p)) {
      return testing::AssertionFailure() << "rank is not the inverse at " << p;
    }
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto a = static_cast<std::size_t>(s.sa[k]);
    const auto b = static_cast<std::size_t>(s.sa[k + 1]);
    const bool ordered = data[a] < data[b] ||
                         (data[a] == data[b] && s.rank[a + 1] < s.rank[b + 1]);
    if (!ordered) {
      return testing::AssertionFailure()
             << "suffixes " << a << " and " << b << " out of order at " << k;
    }
  }
  return testing::AssertionSuccess();
}

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Entries descending(std::int32_t n) {
  Entries sa(static_cast<std::size_t>(n) + 1);
  for (std::int32_t k = 0; k <= n; ++k) sa[static_cast<std::size_t>(k)] = n - k;
  return sa;
}

struct PinnedCase {
  const char* name;
  Bytes data;
  Entries sa;
};

TEST(SuffixArray, PinnedResults) {
  const PinnedCase cases[] = {
      {"empty", {}, {0}},
      {"one byte 0x00", {0x00}, {1, 0}},
      {"one byte a", bytes_of("a"), {1, 0}},
      {"one byte 0xFF", {0xFF}, {1, 0}},
      {"banana", bytes_of("banana"), {6, 5, 3, 1, 0, 4, 2}},
      // Selection alone finishes every group in the first pass.
      {"15 zero bytes", Bytes(15, 0), descending(15)},
      // The first partition nests its one-entry smaller part.
      {"16 zero bytes", Bytes(16, 0), descending(16)},
      {"17 zero bytes", Bytes(17, 0), descending(17)},
      {"unsigned bytes", {0xFF, 0x01}, {2, 1, 0}},
      {"prefix first", bytes_of("aa"), {2, 1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sort_suffixes(c.data), c.sa) << c.name;
    const Sorted s = doubling_sort(c.data);
    EXPECT_EQ(s.sa, c.sa) << c.name;
    EXPECT_EQ(s.rank, inverse_of(c.sa)) << c.name;
  }
  EXPECT_EQ(doubling_sort(bytes_of("banana")).rank,
            (Entries{4, 3, 6, 2, 5, 1, 0}));
}

using GeneratedCase = NamedInput;

std::vector<GeneratedCase> comparable_inputs() {
  std::vector<GeneratedCase> cases;
  // Every size around the switch from selection to partition.
  for (std::size_t size = 1; size <= 40; ++size) {
    const std::string at = " size " + std::to_string(size);
    cases.push_back({"random" + at, random_bytes(size, size)});
    cases.push_back({"two letters" + at, from_alphabet(size, "ab", size)});
    cases.push_back({"one byte" + at, Bytes(size, 'x')});
    cases.push_back({"runs" + at, random_runs(size, 6, 3, size)});
    cases.push_back({"period 3" + at, periodic_bytes(size, 3, size)});
  }
  cases.push_back({"random 1000", random_bytes(1000, 1)});
  cases.push_back({"random 64 KiB", random_bytes(65536, 2)});
  cases.push_back({"random 200 KiB", random_bytes(200000, 3)});
  cases.push_back({"two letters 200 KiB", from_alphabet(200000, "ab", 4)});
  cases.push_back({"four letters 100 KiB", from_alphabet(100000, "acgt", 5)});
  cases.push_back(
      {"text 200 KiB", generate_pair(PairKind::kTextLike, 200000, 6).old_data});
  cases.push_back({"runs up to 300", random_runs(20000, 300, 3, 7)});
  cases.push_back({"one byte 3000", Bytes(3000, 0)});
  for (const std::size_t period : {1, 2, 3, 5, 15, 16, 17, 100, 1000}) {
    cases.push_back({"period " + std::to_string(period),
                     periodic_bytes(3000, period, 8 + period)});
  }
  cases.push_back({"random doubled", doubled(random_bytes(3000, 9))});
  cases.push_back(
      {"text doubled",
       doubled(generate_pair(PairKind::kTextLike, 3000, 10).old_data)});
  cases.push_back({"fibonacci 2000", fibonacci_word(2000)});
  return cases;
}

TEST(SuffixArray, MatchesComparisonSort) {
  for (const auto& c : comparable_inputs()) {
    const Entries expected = reference_suffix_array(c.data);
    ASSERT_EQ(sort_suffixes(c.data), expected) << c.name;
    const Sorted s = doubling_sort(c.data);
    ASSERT_EQ(s.sa, expected) << c.name;
    ASSERT_EQ(s.rank, inverse_of(s.sa)) << c.name;
  }
}

// Megabyte-sized inputs whose repeats make a comparison sort quadratic: the
// library sort and the doubling oracle agree entry for entry, and the
// oracle's result is a suffix array by the linear check.
TEST(SuffixArray, LibrarySortEqualsDoublingSortOnLargeRepetitiveInputs) {
  std::vector<NamedInput> cases = repetitive_megabyte_inputs();
  // The doubling sort is quadratic on these two shapes: smaller here.
  cases.push_back({"two long runs 2^13", two_long_runs(std::size_t{1} << 13)});
  cases.push_back({"firmware-like 256 KiB", firmware_like(256 << 10)});
  for (const auto& c : cases) {
    const Sorted oracle = doubling_sort(c.data);
    EXPECT_TRUE(is_suffix_array(c.data, oracle)) << c.name;
    EXPECT_TRUE(sort_suffixes(c.data) == oracle.sa) << c.name;
  }
}

// The shapes on which the doubling sort is quadratic, at full size: the
// library sort passes the linear check in milliseconds.
TEST(SuffixArray, LibrarySortHandlesQuadraticShapes) {
  const GeneratedCase cases[] = {
      {"two long runs 2^19", two_long_runs(std::size_t{1} << 19)},
      {"two long runs 2^20", two_long_runs(std::size_t{1} << 20)},
      {"firmware-like 2 MiB", firmware_like(2 << 20)},
      {"firmware-like 8 MiB", firmware_like(8 << 20)},
  };
  for (const auto& c : cases) {
    const Entries sa = sort_suffixes(c.data);
    EXPECT_TRUE(is_suffix_array(c.data, Sorted{sa, inverse_of(sa)})) << c.name;
  }
}

// Large inputs: a generated program-like file of 12 MB on every machine, and
// the old files of the pairs under KOVREL_CORPUS (PAIR/old, real executables
// of tens of MB) where a maintainer points it at a corpus. The two sorts
// agree entry for entry.
TEST(SuffixArray, LibrarySortEqualsDoublingSortOnLargeFiles) {
  std::vector<std::pair<std::string, Bytes>> inputs;
  inputs.emplace_back("generated program 12 MB", relinked_pair(12u << 20, 77).old_data);
  if (const char* corpus = std::getenv("KOVREL_CORPUS")) {
    for (const char* pair : {"esbuild-bin", "biome-bin"}) {
      const std::string path = std::string(corpus) + "/" + pair + "/old";
      ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
      inputs.emplace_back(path, read_file_bytes(path));
    }
  }
  for (const auto& [name, data] : inputs) {
    EXPECT_TRUE(sort_suffixes(data) == doubling_sort(data).sa) << name;
  }
}

// Keys for m entries arranged so that every partition of the group finds the
// largest remaining key in its middle entry: the smaller part is then all but
// one entry and nests once more. Follows the partition's moves: the middle
// entry leaves for the end and the last entry takes its slot.
Entries nesting_key_order(std::size_t m) {
  std::vector<std::size_t> slot(m);
  std::iota(slot.begin(), slot.end(), std::size_t{0});
  Entries key(m);
  std::size_t length = m;
  for (; length >= 16; --length) {
    key[slot[length / 2]] = static_cast<std::int32_t>(length - 1);
    slot[length / 2] = slot[length - 1];
  }
  for (std::size_t k = 0; k < length; ++k) {
    key[slot[k]] = static_cast<std::int32_t>(k);
  }
  return key;
}

// Depth of nesting that the three-way partition reaches on `key` (indexed by
// slot) when every smaller part is refined by a nested call.
int nesting_depth(Entries& key, std::size_t lo, std::size_t hi) {
  int deepest = 0;
  while (hi - lo >= 16) {
    const std::int32_t x = key[lo + (hi - lo) / 2];
    std::size_t less = 0;
    std::size_t equal = 0;
    for (std::size_t k = lo; k < hi; ++k) {
      less += key[k] < x;
      equal += key[k] == x;
    }
    const std::size_t m1 = lo + less;
    const std::size_t m2 = m1 + equal;
    std::size_t i = lo;
    std::size_t j = 0;
    std::size_t q = 0;
    while (i < m1) {
      if (key[i] < x) {
        ++i;
      } else if (key[i] == x) {
        std::swap(key[i], key[m1 + j++]);
      } else {
        std::swap(key[i], key[m2 + q++]);
      }
    }
    while (m1 + j < m2) {
      if (key[m1 + j] == x) {
        ++j;
      } else {
        std::swap(key[m1 + j], key[m2 + q++]);
      }
    }
    if (m1 > lo) deepest = std::max(deepest, 1 + nesting_depth(key, lo, m1));
    lo = m2;
  }
  return deepest;
}

// An old file of m blocks "ABBB" + tag. The suffixes at the block starts stay
// one group, in position order, until the pass of depth 4, whose keys are the
// ranks of the tags; the tags are distinct base-128 numbers in bytes
// 0x80..0xFF, so their ranks follow nesting_key_order.
Bytes deeply_nesting_file(std::size_t m) {
  Bytes out;
  for (const std::int32_t key : nesting_key_order(m)) {
    out.insert(out.end(), {'A', 'B', 'B', 'B'});
    for (int shift = 21; shift >= 0; shift -= 7) {
      out.push_back(static_cast<std::uint8_t>(0x80 | ((key >> shift) & 0x7F)));
    }
  }
  return out;
}

TEST(SuffixArray, KeyOrderNestsOncePerEntry) {
  Entries key = nesting_key_order(2000);
  EXPECT_EQ(nesting_depth(key, 0, 2000), 2000 - 15);
}

struct SortJob {
  const Bytes* data;
  Sorted* result;
};

// The file above nests 19,985 refinements. It is sorted on a thread with a
// 128 KiB stack: a recursion that deep, with a frame of some dozens of bytes
// per level (return address, saved registers, bounds), needs over 1 MiB.
TEST(SuffixArray, DeepNestingNeedsNoDeepStack) {
  const Bytes data = deeply_nesting_file(20000);
  Sorted result;
  SortJob job{&data, &result};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<SortJob*>(arg);
                  *j->result = doubling_sort(*j->data);
                  return nullptr;
                },
                &job),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(result.sa, reference_suffix_array(data));
  EXPECT_TRUE(is_suffix_array(data, result));
  EXPECT_EQ(sort_suffixes(data), result.sa);
}

}  // namespace
