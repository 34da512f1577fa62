// SPDX-License-Identifier: MIT
// The parallel doubling sort against the library sort, entry for entry, at
// several thread counts: small inputs of every shape, megabyte inputs whose
// groups are big enough to be sorted by all threads together, the shapes that
// once made sorts quadratic, and real executables where a corpus is given.
#include "parallel_suffix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pair_generator.h"
#include "sanitizer.h"
#include "suffix_array.h"

using namespace kovrel;

namespace {

using Entries = std::vector<std::int32_t>;

using Case = NamedInput;

Entries library_sort(const Bytes& data) {
  Entries sa(data.size() + 1);
  EXPECT_TRUE(build_suffix_array(data.data(), static_cast<std::int32_t>(data.size()), sa.data(),
                                 1));
  return sa;
}

// The parallel sort on an array of junk, with no limit on its memory.
Entries parallel_sort(const Bytes& data, unsigned threads) {
  Entries sa(data.size() + 1, 0x5A5A5A5A);
  EXPECT_TRUE(parallel_suffix_sort(data.data(), static_cast<std::int32_t>(data.size()),
                                   sa.data(), threads));
  return sa;
}

void expect_same_as_library(const std::vector<Case>& cases,
                            std::vector<unsigned> thread_counts) {
  for (const Case& c : cases) {
    const Entries expected = library_sort(c.data);
    for (const unsigned threads : thread_counts) {
      EXPECT_TRUE(parallel_sort(c.data, threads) == expected)
          << c.name << ", " << threads << " threads";
    }
  }
}

// Every short length (the ends of the first six-byte keys), small alphabets
// and runs, where suffixes tie longest relative to their length.
TEST(ParallelSuffixSort, SmallInputsEqualLibrarySort) {
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  for (std::size_t size = 1; size <= 24; ++size) {
    const std::string at = " size " + std::to_string(size);
    cases.push_back({"zeros" + at, Bytes(size, 0)});
    cases.push_back({"0xFF" + at, Bytes(size, 0xFF)});
    cases.push_back({"two letters" + at, from_alphabet(size, "ab", size)});
    cases.push_back({"random" + at, random_bytes(size, size)});
  }
  Bytes every_value(256);
  for (std::size_t b = 0; b < 256; ++b) every_value[b] = static_cast<std::uint8_t>(255 - b);
  cases.push_back({"every byte value", every_value});
  cases.push_back({"zeros then one", [] { Bytes b(40, 0); b.push_back(1); return b; }()});
  cases.push_back({"one then zeros", [] { Bytes b(1, 1); b.resize(41, 0); return b; }()});
  for (const std::size_t period : {1, 2, 3, 5, 6, 7, 12, 13, 100}) {
    cases.push_back({"period " + std::to_string(period), periodic_bytes(5000, period, period)});
  }
  cases.push_back({"runs up to 300", random_runs(20000, 300, 3, 7)});
  cases.push_back({"fibonacci 5000", fibonacci_word(5000)});
  cases.push_back({"text 100 KiB", generate_pair(PairKind::kTextLike, 100000, 6).old_data});
  expect_same_as_library(cases, {1, 2, 3, 8});
}

// Inputs of a few MiB: buckets and groups above the size that all threads
// sort together, and the doubling's many passes over long repeats.
TEST(ParallelSuffixSort, LargeRepetitiveInputsEqualLibrarySort) {
  std::vector<NamedInput> cases = repetitive_megabyte_inputs();
  cases.push_back({"two long runs 2^19", two_long_runs(std::size_t{1} << 19)});
  cases.push_back({"firmware-like 2 MiB", firmware_like(2 << 20)});
  // Under a sanitizer, which multiplies the time, the threaded runs alone.
  expect_same_as_library(cases, kUnderSanitizer ? std::vector<unsigned>{3}
                                                : std::vector<unsigned>{1, 3, 8});
}

// A generated program of 12 MB (4 under a sanitizer), and the executables of the
// corpus where KOVREL_CORPUS points at one.
TEST(ParallelSuffixSort, LargeFilesEqualLibrarySort) {
  std::vector<Case> cases;
  const std::size_t size = kUnderSanitizer ? 4u << 20 : 12u << 20;
  cases.push_back({"generated program", relinked_pair(size, 77).old_data});
  if (const char* corpus = std::getenv("KOVREL_CORPUS")) {
    for (const char* pair : {"esbuild-bin", "biome-bin"}) {
      const std::string path = std::string(corpus) + "/" + pair + "/old";
      ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
      cases.push_back({path, read_file_bytes(path)});
    }
  }
  expect_same_as_library(cases, {2, 15});
}

// Beyond either limit the sort gives up, and what it leaves in sa does not
// matter: the library sort builds the array then.
TEST(ParallelSuffixSort, GivesUpBeyondItsLimits) {
  const Bytes data = random_bytes(1 << 16, 3);
  const auto n = static_cast<std::int32_t>(data.size());
  Entries sa(data.size() + 1);
  EXPECT_EQ(parallel_suffix_sort(data.data(), n, sa.data(), 4, {1 << 16, INT64_MAX}),
            SortResult::kGaveUp);
  // Four times the input for ranks, an eighth for the bitmaps, no big
  // bucket: just enough.
  EXPECT_TRUE(parallel_suffix_sort(data.data(), n, sa.data(), 4, {5 * data.size(), INT64_MAX}));
  EXPECT_EQ(sa, library_sort(data));

  // Period 3: every suffix stays tied with a third of the others until the
  // doubling has passed the whole input.
  const Bytes periodic = periodic_bytes(1 << 16, 3, 4);
  const auto m = static_cast<std::int32_t>(periodic.size());
  EXPECT_EQ(parallel_suffix_sort(periodic.data(), m, sa.data(), 4, {SIZE_MAX, 4}),
            SortResult::kGaveUp);
  EXPECT_TRUE(parallel_suffix_sort(data.data(), n, sa.data(), 4, {SIZE_MAX, 4}));
  EXPECT_EQ(sa, library_sort(data));

  // Mostly one run: its bucket holds far more than a third of the suffixes.
  const Bytes image = firmware_like(1 << 18);
  EXPECT_EQ(parallel_suffix_sort(image.data(), static_cast<std::int32_t>(image.size()),
                                 sa.data(), 4, {SIZE_MAX, INT64_MAX, 33}),
            SortResult::kGaveUp);
  EXPECT_TRUE(parallel_suffix_sort(data.data(), n, sa.data(), 4, {SIZE_MAX, INT64_MAX, 33}));
  EXPECT_EQ(sa, library_sort(data));

  // Twin copies (A A', A' with scattered edits) and four copies of one
  // stretch are nearly all long repeats, random data and copies shorter
  // than the span none; the sample tells them apart before any pass, at any
  // offset of the copies.
  const Bytes a = random_bytes(100000, 5);
  Bytes twin = a;
  Bytes edited = a;
  for (std::size_t k = 777; k < edited.size(); k += 9000) edited[k] ^= 0x33;
  twin.insert(twin.end(), edited.begin(), edited.end());
  Bytes copies;
  for (int k = 0; k < 4; ++k) copies.insert(copies.end(), a.begin() + 13 * k, a.begin() + 50000);
  Bytes short_copies;  // 200-byte pieces of a, each twice
  for (std::size_t k = 0; k + 200 <= 50000; k += 200) {
    short_copies.insert(short_copies.end(), a.begin() + static_cast<std::ptrdiff_t>(k),
                        a.begin() + static_cast<std::ptrdiff_t>(k + 200));
    short_copies.insert(short_copies.end(), a.begin() + static_cast<std::ptrdiff_t>(k + 50000),
                        a.begin() + static_cast<std::ptrdiff_t>(k + 50200));
    short_copies.insert(short_copies.end(), a.begin() + static_cast<std::ptrdiff_t>(k),
                        a.begin() + static_cast<std::ptrdiff_t>(k + 200));
  }
  EXPECT_GE(long_repeat_percent(twin.data(), static_cast<std::int32_t>(twin.size())), 90u);
  EXPECT_GE(long_repeat_percent(copies.data(), static_cast<std::int32_t>(copies.size())), 90u);
  EXPECT_LE(long_repeat_percent(a.data(), static_cast<std::int32_t>(a.size())), 5u);
  EXPECT_LE(long_repeat_percent(short_copies.data(),
                                static_cast<std::int32_t>(short_copies.size())), 10u);
  EXPECT_EQ(long_repeat_percent(a.data(), 1000), 0u);
  Entries twin_sa(twin.size() + 1);
  EXPECT_EQ(parallel_suffix_sort(twin.data(), static_cast<std::int32_t>(twin.size()),
                                 twin_sa.data(), 4, {SIZE_MAX, INT64_MAX, 100, 60}),
            SortResult::kGaveUp);
  EXPECT_TRUE(parallel_suffix_sort(data.data(), n, sa.data(), 4, {SIZE_MAX, INT64_MAX, 100, 60}));
  EXPECT_EQ(sa, library_sort(data));
}

// build_suffix_array picks the parallel sort on many threads and large
// inputs of evenly spread bytes; the array is the same as on one thread.
TEST(ParallelSuffixSort, BuildSuffixArrayIsTheSameOnAnyThreadCount) {
  const Bytes data = random_bytes(5u << 20, 5);
  const Entries one = library_sort(data);
  for (const unsigned threads : {4u, 8u}) {
    Entries sa(data.size() + 1, -1);
    ASSERT_TRUE(build_suffix_array(data.data(), static_cast<std::int32_t>(data.size()),
                                   sa.data(), threads));
    EXPECT_TRUE(sa == one) << threads << " threads";
  }
}

}  // namespace

namespace {

struct Watch {
  std::vector<std::uint64_t> reports;
  int asks = 0;
  int stop_at_ask = 0;  // 0: never
};

bool watch_report(void* context, std::uint64_t done) {
  static_cast<Watch*>(context)->reports.push_back(done);
  return true;
}

bool watch_ask(void* context) {
  auto* w = static_cast<Watch*>(context);
  return ++w->asks != w->stop_at_ask;
}

}  // namespace

// The sort reports rising figures below n and asks after each of its steps;
// told to stop at the first or a later question it gives kCancelled, and
// build_suffix_array then stops too instead of handing the file to the
// library sort. The input is random bytes (which build_suffix_array gives
// the doubling sort) with short copies that take it a few passes. An
// executable's bytes go to the library sort, which never asks.
TEST(ParallelSuffixSort, MonitorSeesProgressAndStopsTheSort) {
  Bytes data = random_bytes(5u << 20, 6);
  std::uint64_t state = 6;
  for (std::size_t at = 1 << 16; at + 32 <= data.size(); at += 64) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const std::size_t from = static_cast<std::size_t>(state >> 33) % (at - 32);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), 24,
                data.begin() + static_cast<std::ptrdiff_t>(at));
  }
  const auto n = static_cast<std::int32_t>(data.size());
  Watch all;
  const SortMonitor watching{watch_report, &all, watch_ask};
  Entries sa(data.size() + 1);
  ASSERT_TRUE(parallel_suffix_sort(data.data(), n, sa.data(), 4, {}, &watching));
  EXPECT_EQ(sa, library_sort(data));
  ASSERT_GE(all.asks, 2);
  EXPECT_EQ(all.reports.size(), static_cast<std::size_t>(all.asks));
  EXPECT_TRUE(std::is_sorted(all.reports.begin(), all.reports.end()));
  EXPECT_LT(all.reports.back(), data.size());
  for (const int stop_at : {1, 2}) {
    Watch some;
    some.stop_at_ask = stop_at;
    const SortMonitor stopping{watch_report, &some, watch_ask};
    EXPECT_EQ(build_suffix_array(data.data(), n, sa.data(), 4, &stopping), SortResult::kCancelled)
        << stop_at;
    EXPECT_EQ(some.asks, stop_at);
  }
  const Bytes executable = relinked_pair(5u << 20, 6).old_data;
  Watch library;
  const SortMonitor watching_library{watch_report, &library, watch_ask};
  sa.resize(executable.size() + 1);
  ASSERT_TRUE(build_suffix_array(executable.data(), static_cast<std::int32_t>(executable.size()),
                                 sa.data(), 4, &watching_library));
  EXPECT_EQ(library.asks, 0);
  EXPECT_GT(library.reports.size(), 2u);
}
