// SPDX-License-Identifier: MIT
// The engine's copy of libdivsufsort against the system library, entry for
// entry, on 1, 2 and 8 threads: tiny inputs, runs and periods, repeats that
// leave big groups for the doubling passes and for trsort, near copies for
// the induced passes, program-like files, and the corpus's old files where a maintainer points
// KOVREL_CORPUS at it. Then stopping: a monitor that says stop part-way
// makes the sort (and a creation) give up cleanly, on any thread count.
#include <divsufsort.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kovrel.h"
#include "pair_generator.h"
#include "sanitizer.h"
#include "suffix_array.h"

using namespace kovrel;

namespace {

using Entries = std::vector<std::int32_t>;

Entries system_sort(const Bytes& data) {
  const auto n = static_cast<std::int32_t>(data.size());
  Entries sa(data.size() + 1);
  sa[0] = n;
  if (n > 0) {
    EXPECT_EQ(divsufsort(data.data(), sa.data() + 1, n), 0);
  }
  return sa;
}

// On an array of junk, since its contents on entry must not matter.
Entries engine_sort(const Bytes& data, unsigned threads, const SortMonitor* monitor = nullptr) {
  Entries sa(data.size() + 1, 0x5A5A5A5A);
  EXPECT_TRUE(divsufsort_suffix_array(data.data(), static_cast<std::int32_t>(data.size()),
                                      sa.data(), threads, monitor));
  return sa;
}

// `copies` copies of one random block, each followed by a byte of its own:
// every type B* suffix of the block ties with its copies in a group of that
// many until the separators tell them apart, deep into the doubling passes.
Bytes repeated_block(std::size_t block, std::size_t copies, std::uint64_t seed) {
  const Bytes one = random_bytes(block, seed);
  const Bytes tags = random_bytes(copies, seed + 1);
  Bytes out;
  for (std::size_t k = 0; k < copies; ++k) {
    out.insert(out.end(), one.begin(), one.end());
    out.push_back(tags[k]);
  }
  return out;
}

std::vector<NamedInput> sort_inputs() {
  std::vector<NamedInput> cases;
  // The library's own cases below three bytes, and sizes around its block
  // of 1024 suffixes.
  for (const std::size_t size : {0, 1, 2, 3, 4, 5, 17, 1023, 1024, 1025, 3000}) {
    // Appended rather than `" " + ...`, where GCC 12 at -O3 warns of an
    // overlap inside std::string that cannot happen (-Wrestrict).
    std::string at = " ";
    at += std::to_string(size);
    cases.push_back({"random" + at, random_bytes(size, size + 1)});
    cases.push_back({"two letters" + at, from_alphabet(size, "ab", size + 2)});
    cases.push_back({"one byte" + at, Bytes(size, 'x')});
  }
  cases.push_back({"zeros 1 MiB", Bytes(1 << 20, 0)});
  cases.push_back({"0xFF 1 MiB", Bytes(1 << 20, 0xFF)});
  for (const std::size_t period : {2, 3, 7, 16, 1000}) {
    cases.push_back({"period " + std::to_string(period) + ", 1 MiB",
                     periodic_bytes(1 << 20, period, period)});
  }
  cases.push_back({"runs up to 4096, 2 MiB", random_runs(2 << 20, 4096, 4, 2)});
  cases.push_back({"random 2 MiB", random_bytes(2 << 20, 3)});
  cases.push_back({"four letters 2 MiB", from_alphabet(2 << 20, "acgt", 4)});
  cases.push_back({"random doubled, 2 MiB", doubled(random_bytes(1 << 20, 5))});
  cases.push_back({"fibonacci 1 MiB", fibonacci_word(1 << 20)});
  cases.push_back({"two long runs 2^19", two_long_runs(std::size_t{1} << 19)});
  cases.push_back({"firmware-like 2 MiB", firmware_like(2 << 20)});
  // Groups of a few hundred (sorted through the threads' buffers) and of
  // 8192 (sorted in place).
  cases.push_back({"block of 8 KiB x 300", repeated_block(8192, 300, 6)});
  cases.push_back({"block of 512 x 8192", repeated_block(512, 8192, 7)});
  cases.push_back({"program 6 MiB", relinked_pair(6 << 20, 8).old_data});
  // The passes over the text on 2 and 8 threads cut it at 1 MiB: there, a
  // run that goes on to the end, a run before a larger and before a smaller
  // byte, and a type B* position after a type B and after a type A one.
  cases.push_back({"run to the end over the cut", doubled(Bytes(1 << 20, 'r'))});
  for (const std::uint8_t last : {'a', 'z'}) {
    Bytes run = random_bytes(1 << 19, 11);
    run.resize(std::size_t{2} << 20, 'm');
    run.push_back(last);
    cases.push_back({std::string("run over the cut, then ") + static_cast<char>(last), run});
  }
  for (const std::uint8_t before : {1, 7}) {
    Bytes cut = random_bytes(std::size_t{2} << 20, 12);
    const std::size_t at = std::size_t{1} << 20;
    cut[at - 1] = before;
    cut[at] = 5;
    cut[at + 1] = 9;
    cut[at + 2] = 2;
    cases.push_back({"type B* at the cut after " + std::to_string(before), cut});
  }
  // The induced passes on 2 and 8 threads take blocks of entries whose
  // bucket is read ahead and stop short where the pass writes ahead of
  // itself: two nearly equal copies (long stretches that induce each other),
  // four copies with one byte changed in each, and a program image.
  {
    Bytes twin = random_bytes(2 << 20, 13);
    twin.insert(twin.end(), twin.begin(), twin.end());
    for (std::size_t at = (2 << 20) + 4099; at < twin.size(); at += 65537) twin[at] ^= 0x5A;
    cases.push_back({"twin A A', scattered edits, 4 MiB", twin});
    Bytes copies;
    for (int k = 0; k < 4; ++k) {
      Bytes block = from_alphabet(1 << 20, "abcdefgh", 14);
      block[(static_cast<std::size_t>(k) * 262139) % block.size()] = 'z';
      copies.insert(copies.end(), block.begin(), block.end());
    }
    cases.push_back({"four copies, one byte changed in each, 4 MiB", copies});
  }
  for (NamedInput& c : repetitive_megabyte_inputs()) cases.push_back(std::move(c));
  return cases;
}

TEST(Divsufsort, EqualsSystemLibraryOnEveryThreadCount) {
  for (const NamedInput& c : sort_inputs()) {
    const Entries expected = system_sort(c.data);
    for (const unsigned threads : {1u, 2u, 8u}) {
      EXPECT_TRUE(engine_sort(c.data, threads) == expected)
          << c.name << ", " << threads << " threads";
    }
  }
}

// Real executables of tens of MB, where a maintainer has the corpus.
TEST(Divsufsort, EqualsSystemLibraryOnCorpusFiles) {
  const char* corpus = std::getenv("KOVREL_CORPUS");
  if (corpus == nullptr) GTEST_SKIP() << "KOVREL_CORPUS is not set";
  for (const char* pair : {"esbuild-bin", "biome-bin"}) {
    const std::string path = std::string(corpus) + "/" + pair + "/old";
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
    const Bytes data = read_file_bytes(path);
    const Entries expected = system_sort(data);
    for (const unsigned threads : {2u, 8u}) {
      EXPECT_TRUE(engine_sort(data, threads) == expected) << path << ", " << threads;
    }
  }
}

struct Reports {
  std::vector<std::uint64_t> done;
  std::size_t stop_after = SIZE_MAX;
  std::uint64_t stop_from = UINT64_MAX;  // the first report at least this far
};

bool record(void* context, std::uint64_t done) {
  auto* r = static_cast<Reports*>(context);
  r->done.push_back(done);
  return r->done.size() < r->stop_after && done < r->stop_from;
}

// A monitor that lets the sort run sees rising progress within the input's
// length, and the same array comes out; one that says stop at its first,
// third or eighth report (in the count, then in later stages), or at one of
// the induced passes' reports near the end, gets kCancelled and no thread is
// left behind.
TEST(Divsufsort, MonitorSeesProgressAndStopsTheSort) {
  const Bytes data = relinked_pair(4 << 20, 9).old_data;
  const Entries expected = system_sort(data);
  const std::size_t threads_before = running_threads();
  for (const unsigned threads : {1u, 2u, 8u}) {
    Reports all;
    const SortMonitor watch{record, &all};
    EXPECT_TRUE(engine_sort(data, threads, &watch) == expected) << threads;
    // The count and the induced passes alone report 4 times each here.
    ASSERT_GT(all.done.size(), 8u) << threads;
    EXPECT_TRUE(std::is_sorted(all.done.begin(), all.done.end())) << threads;
    EXPECT_LE(all.done.back(), data.size()) << threads;

    for (const std::size_t stop_after : {1u, 3u, 8u}) {
      Reports some;
      some.stop_after = stop_after;
      const SortMonitor stop{record, &some};
      Entries sa(data.size() + 1);
      EXPECT_EQ(divsufsort_suffix_array(data.data(), static_cast<std::int32_t>(data.size()),
                                        sa.data(), threads, &stop),
                SortResult::kCancelled)
          << threads << " threads, stop at " << stop_after;
      EXPECT_EQ(some.done.size(), stop_after) << threads << " threads";
      EXPECT_EQ(running_threads(), threads_before);
    }
    // The induced passes report from 55/64 of the length on, the one over
    // type A suffixes from 58/64 to the end: stop in each, at its second
    // report.
    const std::uint64_t n = data.size();
    for (const auto& [from, to] :
         {std::pair{n * 55 / 64 + 1, n * 58 / 64}, std::pair{n * 58 / 64 + 1, n}}) {
      Reports some;
      some.stop_from = from;
      const SortMonitor stop{record, &some};
      Entries sa(data.size() + 1);
      EXPECT_EQ(divsufsort_suffix_array(data.data(), static_cast<std::int32_t>(data.size()),
                                        sa.data(), threads, &stop),
                SortResult::kCancelled)
          << threads << " threads, stop from " << from;
      EXPECT_LT(some.done.back(), to) << threads << " threads";
      EXPECT_EQ(running_threads(), threads_before);
    }
  }
}

struct Cancel {
  int calls_in_sort = 0;
};

// Asks to stop at the second report of the sort, once it is under way.
int cancel_mid_sort(void* opaque, std::uint64_t, std::uint64_t, kovrel_stage stage) {
  auto* c = static_cast<Cancel*>(opaque);
  return stage == KOVREL_STAGE_SORT && ++c->calls_in_sort == 2;
}

int append(void* opaque, const void* buf, std::size_t len) {
  auto* out = static_cast<Bytes*>(opaque);
  const auto* p = static_cast<const std::uint8_t*>(buf);
  out->insert(out->end(), p, p + len);
  return 0;
}

// A creation cancelled while the old file is sorted returns
// KOVREL_ERROR_CANCELLED and writes nothing.
TEST(Divsufsort, CreationCancelledDuringTheSort) {
  const FilePair pair = relinked_pair(20 << 20, 10);
  for (const unsigned threads : {1u, 8u}) {
    kovrel_options* options = kovrel_options_create();
    ASSERT_NE(options, nullptr);
    Cancel cancel;
    kovrel_options_set_threads(options, threads);
    kovrel_options_set_progress(options, cancel_mid_sort, &cancel);
    Bytes patch;
    EXPECT_EQ(kovrel_create(pair.old_data.data(), pair.old_data.size(), pair.new_data.data(),
                            pair.new_data.size(), append, &patch, options),
              KOVREL_ERROR_CANCELLED)
        << threads;
    EXPECT_EQ(cancel.calls_in_sort, 2) << threads;
    EXPECT_TRUE(patch.empty());
    kovrel_options_free(options);
  }
}

}  // namespace
