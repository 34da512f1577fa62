// SPDX-License-Identifier: MIT
// Creation's memory estimate, the limits kovrel reads, and its refusal of a
// run that cannot fit (how close the estimate comes to real runs is
// bench/memory_estimate.py's business, not a test's).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "file_io.h"
#include "kovrel.h"
#include "memory_estimate.h"
#include "memory_limits.h"
#include "pair_generator.h"
#include "run_tool.h"
#include "sanitizer.h"
#include "scratch_dir.h"

namespace {

// Checks the memory estimate for patch creation from three sides: the arithmetic itself, the
// limits read from the system, and the tool's behaviour when the two collide. The arithmetic tests
// pass fixed thread facts, and the limit tests read a scratch tree of small text files, so neither
// depends on the machine running them. The shortfall tests join the two halves by setting needs
// against hand-written limits. The last fixture asks the public call for an estimate, runs the
// real tool under exactly that much address space or slightly less, and compares its exit status,
// messages and files.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Lets a unique_ptr own the C handle, so a failed ASSERT that returns early from a test still
// frees the options.
struct OptionsFree {
  void operator()(kovrel_options* options) const { kovrel_options_free(options); }
};
using Options = std::unique_ptr<kovrel_options, OptionsFree>;

// Effort is touched only when best is asked for, so false leaves whatever the library sets by
// default. Checksums are set explicitly either way.
Options make_options(bool best, bool checksums) {
  Options options(kovrel_options_create());
  if (best) kovrel_options_set_effort(options.get(), KOVREL_EFFORT_BEST);
  kovrel_options_set_checksums(options.get(), checksums ? 1 : 0);
  return options;
}

// Pins every thread fact except the count, so results are the same on any machine. The 8 MiB is
// the stack size that the address-space check further down relies on.
kovrel::CreateMemory estimate(std::uint64_t old_size, std::uint64_t new_size,
                              const kovrel_options* options, unsigned threads) {
  return kovrel::estimate_create_memory(old_size, new_size, options,
                                        kovrel::ThreadFacts{threads, 15, 8 * kMiB});
}

// Sizes around every step of the estimate (threads from 1 MiB of new file,
// the parallel sort from 4 MiB of old file and past its working memory), the
// format's limit, and sizes only 64-bit arithmetic holds.
const std::vector<std::uint64_t> kSizes = {0,
                                           1,
                                           kMiB - 1,
                                           kMiB,
                                           4 * kMiB - 1,
                                           4 * kMiB,
                                           18 * kMiB,
                                           64 * kMiB,
                                           std::uint64_t{1} << 31,
                                           std::uint64_t{1} << 32,
                                           std::uint64_t{1} << 40,
                                           UINT64_MAX / 5,
                                           KOVREL_MAX_INPUT_SIZE,
                                           UINT64_MAX - 1,
                                           UINT64_MAX};
// The last entry must stay the largest: the growth test uses it as the one count it does not
// double.
const std::vector<unsigned> kThreads = {1, 2, 3, 4, 8, 15, 64};

// Compares each size only with its right-hand neighbour in kSizes, which covers every pair in the
// list by transitivity. This needs the list to stay in ascending order; a new size put in the
// wrong place would make the test fail for no fault of the estimate.
TEST(MemoryEstimate, NeverFallsAsSizesOrThreadsGrow) {
  for (const bool best : {false, true}) {
    for (const bool checksums : {false, true}) {
      const Options options = make_options(best, checksums);
      for (const unsigned threads : kThreads) {
        for (std::size_t i = 0; i < kSizes.size(); ++i) {
          for (std::size_t j = 0; j < kSizes.size(); ++j) {
            SCOPED_TRACE(testing::Message() << "best " << best << " checksums " << checksums
                                            << " threads " << threads << " old " << kSizes[i]
                                            << " new " << kSizes[j]);
            const auto here = estimate(kSizes[i], kSizes[j], options.get(), threads);
            // Resident memory is part of the mapped address space, so the second figure can never
            // be the smaller one.
            EXPECT_GE(here.address_space, here.resident);
            if (i + 1 < kSizes.size()) {
              const auto larger_old = estimate(kSizes[i + 1], kSizes[j], options.get(), threads);
              EXPECT_GE(larger_old.resident, here.resident);
              EXPECT_GE(larger_old.address_space, here.address_space);
            }
            if (j + 1 < kSizes.size()) {
              const auto larger_new = estimate(kSizes[i], kSizes[j + 1], options.get(), threads);
              EXPECT_GE(larger_new.resident, here.resident);
              EXPECT_GE(larger_new.address_space, here.address_space);
            }
            // The larger count is twice this one, not the next in the list: 15 is compared with
            // 30, so counts that kThreads does not name are tried too.
            if (threads != kThreads.back()) {
              const auto more = estimate(kSizes[i], kSizes[j], options.get(), threads * 2);
              EXPECT_GE(more.resident, here.resident);
              EXPECT_GE(more.address_space, here.address_space);
            }
          }
        }
      }
    }
  }
}

TEST(MemoryEstimate, CountsInputsAndSuffixArrayAndSaturates) {
  // What creation certainly holds: both inputs and 4 bytes per old byte.
  for (const std::uint64_t size : {std::uint64_t{0}, kMiB, std::uint64_t{KOVREL_MAX_INPUT_SIZE},
                                   std::uint64_t{1} << 40}) {
    const auto need = estimate(size, size, nullptr, 4);
    // With old and new the same size, one byte for each input and four for the suffix array make
    // six per byte. The extra 6 means that even two empty files must be counted as needing
    // something.
    EXPECT_GE(need.resident, 6 * size + 6) << size;
  }
  // UINT64_MAX is divisible by 5, so an old file of this size plus its suffix array comes to
  // exactly UINT64_MAX. The single new byte then overflows, and the sum must stick at the maximum
  // instead of wrapping round to a tiny need that would pass any limit.
  const auto huge = estimate(UINT64_MAX / 5, 1, nullptr, 1);
  EXPECT_EQ(huge.resident, UINT64_MAX);
  EXPECT_EQ(huge.address_space, UINT64_MAX);
  // Every thread beyond the first maps a stack and an arena, up to the
  // allocator's limit of 8 arenas per core.
  const auto one = estimate(64 * kMiB, 64 * kMiB, nullptr, 1);
  const auto four = estimate(64 * kMiB, 64 * kMiB, nullptr, 4);
  // Subtracting resident leaves what is mapped but not counted as occupied. Three extra threads at
  // 72 MiB each, 8 for the stack and 64 for the arena, must add at least 216 MiB to that
  // difference.
  EXPECT_GE(four.address_space - four.resident, one.address_space - one.resident + 3 * 72 * kMiB);
}

// A memory limit bounds the run: the need is the limit where the whole-file
// creation would take more, and what that takes where it is less (a limit of
// 64 GiB on a 2 MiB pair is no need of 64 GiB).
TEST(MemoryEstimate, MemoryLimitIsACeiling) {
  const std::uint64_t G = std::uint64_t{1} << 30;
  for (const std::uint64_t size : {2 * kMiB, 64 * kMiB, 4 * G}) {
    const auto whole = estimate(size, size, nullptr, 4);
    for (const std::uint64_t limit : {32 * kMiB, 256 * kMiB, G, 64 * G, std::uint64_t{1} << 40}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " limit " << limit);
      Options options(kovrel_options_create());
      ASSERT_EQ(kovrel_options_set_memory_limit(options.get(), limit), KOVREL_OK);
      const auto within = estimate(size, size, options.get(), 4);
      EXPECT_EQ(within.resident, std::min(limit, whole.resident));
      EXPECT_LE(within.address_space, whole.address_space);
    }
  }
  Options options(kovrel_options_create());
  ASSERT_EQ(kovrel_options_set_memory_limit(options.get(), 64 * G), KOVREL_OK);
  std::uint64_t resident = 0;
  std::uint64_t address_space = 0;
  ASSERT_EQ(kovrel_estimate_create_memory(1926232, 1922136, options.get(), &resident,
                                          &address_space),
            KOVREL_OK);
  EXPECT_LT(resident, G);
  EXPECT_LT(address_space, 4 * G);
}

// Both result pointers are required, while null options are accepted. The two sizes differ so that
// exchanging old and new would change the result.
TEST(MemoryEstimate, PublicCall) {
  std::uint64_t resident = 0;
  std::uint64_t address_space = 0;
  EXPECT_EQ(kovrel_estimate_create_memory(1, 1, nullptr, nullptr, &address_space),
            KOVREL_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kovrel_estimate_create_memory(1, 1, nullptr, &resident, nullptr),
            KOVREL_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(kovrel_estimate_create_memory(64 * kMiB, 32 * kMiB, nullptr, &resident,
                                          &address_space),
            KOVREL_OK);
  // The public call takes no thread facts, so the expected value is built from those of the
  // current machine and cannot be a fixed number.
  const auto expected =
      kovrel::estimate_create_memory(64 * kMiB, 32 * kMiB, nullptr, kovrel::thread_facts(nullptr));
  EXPECT_EQ(resident, expected.resident);
  EXPECT_EQ(address_space, expected.address_space);
}

// A directory that stands in for / with the files the limits are read from.
class MemoryRoomFiles : public testing::Test {
 protected:
  void SetUp() override { root_ = make_scratch_dir("room"); }
  void TearDown() override { remove_tree(root_); }

  // Creates each parent directory before writing: "/proc/self/cgroup" makes /proc, then
  // /proc/self. The search starts one past the last slash, which also skips the leading one, so
  // paths must begin with a slash. The result of mkdir is ignored because later calls meet
  // directories that already exist. Putting the same path twice replaces the text.
  void put(const std::string& path, const std::string& text) {
    std::string dir = root_;
    for (std::size_t at = 0; (at = path.find('/', at + 1)) != std::string::npos;) {
      dir = root_ + path.substr(0, at);
      ::mkdir(dir.c_str(), 0755);
    }
    std::ofstream(root_ + path) << text;
  }

  std::string root_;
};

TEST_F(MemoryRoomFiles, CgroupV2TakesTheTightestAncestorWithCacheAndSwap) {
  put("/proc/self/cgroup", "0::/outer/inner\n");
  // The outer group's limit binds: 1000 - 600 MiB, plus its 150 MiB of page
  // cache, plus 30 MiB of swap left.
  put("/sys/fs/cgroup/outer/memory.max", std::to_string(1000 * kMiB) + "\n");
  put("/sys/fs/cgroup/outer/memory.current", std::to_string(600 * kMiB) + "\n");
  // Only the two file counters add up to the 150 MiB. The line with the longer name checks that
  // keys are matched whole, since a prefix match would let its 7 interfere with active_file.
  put("/sys/fs/cgroup/outer/memory.stat", "anon 1\nactive_file " + std::to_string(100 * kMiB) +
                                              "\ninactive_file " + std::to_string(50 * kMiB) +
                                              "\nactive_filex 7\n");
  put("/sys/fs/cgroup/outer/memory.swap.max", std::to_string(40 * kMiB) + "\n");
  put("/sys/fs/cgroup/outer/memory.swap.current", std::to_string(10 * kMiB) + "\n");
  // A group set to "max" has no limit of its own, so its 500 MiB in use must not matter and the
  // parent decides.
  put("/sys/fs/cgroup/outer/inner/memory.max", "max\n");
  put("/sys/fs/cgroup/outer/inner/memory.current", std::to_string(500 * kMiB) + "\n");
  put("/proc/meminfo", "MemTotal: 9000 kB\nMemAvailable: 2000 kB\nSwapFree: 1000 kB\n");
  put("/proc/self/status", "Name:\tkovrel\nVmRSS:\t4096 kB\n");
  const MemoryRoom room = read_memory_room(root_);
  EXPECT_EQ(room.cgroup, 580 * kMiB);
  // MemAvailable and SwapFree together, 2000 + 1000 kB, converted to bytes; MemTotal plays no
  // part.
  EXPECT_EQ(room.system, 3000 * 1024u);
  EXPECT_EQ(room.resident_now, 4 * kMiB);
  EXPECT_EQ(room.address_space, UINT64_MAX);  // a test root reads no rlimit
}

TEST_F(MemoryRoomFiles, CgroupV1AndMissingFilesMeanNoLimitUnlessSet) {
  // The memory controller shares its line with another one, so the comma-separated list has to be
  // split to find it.
  put("/proc/self/cgroup", "5:cpu,cpuacct:/job\n4:blkio,memory:/job\n");
  put("/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
  put("/sys/fs/cgroup/memory/memory.usage_in_bytes", "0\n");
  put("/sys/fs/cgroup/memory/job/memory.limit_in_bytes", std::to_string(512 * kMiB) + "\n");
  put("/sys/fs/cgroup/memory/job/memory.usage_in_bytes", std::to_string(500 * kMiB) + "\n");
  // The v1 hierarchy is read by a different key from v2, with the total_ prefix.
  put("/sys/fs/cgroup/memory/job/memory.stat", "total_inactive_file " +
                                                   std::to_string(20 * kMiB) + "\n");
  put("/proc/meminfo", "MemTotal: 9000 kB\nMemFree: 10 kB\n");  // no MemAvailable: unknown
  const MemoryRoom room = read_memory_room(root_);
  // 512 - 500 MiB left in the job's group plus 20 MiB of cache. The group above it has far more
  // room and does not bind.
  EXPECT_EQ(room.cgroup, 32 * kMiB);
  EXPECT_EQ(room.system, UINT64_MAX);

  // No cgroup file at all: nothing known, nothing limits.
  remove_tree(root_ + "/proc/self/cgroup");
  EXPECT_EQ(read_memory_room(root_).cgroup, UINT64_MAX);
}

TEST(MemoryShortfall, ComparesEachNeedWithItsLimit) {
  struct Case {
    const char* what;
    std::uint64_t resident, address_space;
    // In the rows below the values stand in the order address space, cgroup, system, memory
    // already held. An empty {} has to mean no limit at all, as the first row expects.
    MemoryRoom room;
    const char* limit;  // "" for no refusal
    std::uint64_t need, available;
  };
  const std::uint64_t G = 1024 * kMiB;
  // Rows sit on both sides of each boundary: a need equal to the limit passes, one byte less is
  // refused. In the "cgroup" row 2 G held plus G - 1 free gives 3 G - 1 available against 3 G
  // needed, and the message figures are these totals, not the remaining difference. The last row
  // falls short of two limits and fixes which one is named.
  const Case cases[] = {
      {"nothing limits", 20 * G, 30 * G, {}, "", 0, 0},
      {"address space", 2 * G, 3 * G, {2 * G, UINT64_MAX, UINT64_MAX, 0},
       "address-space limit", 3 * G, 2 * G},
      {"address space exactly enough", 2 * G, 3 * G, {3 * G, UINT64_MAX, UINT64_MAX, 0}, "", 0, 0},
      // What the process holds already counts as had: 1 G more is needed.
      {"cgroup fits with what is held", 3 * G, 3 * G, {UINT64_MAX, G, UINT64_MAX, 2 * G}, "", 0, 0},
      {"cgroup", 3 * G, 3 * G, {UINT64_MAX, G - 1, UINT64_MAX, 2 * G},
       "memory limit of the cgroup", 3 * G, 3 * G - 1},
      {"free memory and swap", 3 * G, 3 * G, {UINT64_MAX, 8 * G, G, 0},
       "free memory and swap", 3 * G, G},
      {"cgroup before free memory", 3 * G, 3 * G, {UINT64_MAX, G, G, 0},
       "memory limit of the cgroup", 3 * G, G},
  };
  for (const Case& c : cases) {
    const MemoryShortfall s = find_memory_shortfall(c.resident, c.address_space, c.room);
    EXPECT_EQ(s.refused, c.limit[0] != '\0') << c.what;
    // The remaining fields are checked only for a refusal; rows that pass just carry zeros there.
    if (!s.refused) continue;
    EXPECT_STREQ(s.limit, c.limit) << c.what;
    EXPECT_EQ(s.need, c.need) << c.what;
    EXPECT_EQ(s.available, c.available) << c.what;
  }
}

TEST(MemoryShortfall, SizesShownNeverFlatterTheRun) {
  const std::uint64_t G = 1024 * kMiB;
  // The flag picks the rounding direction: 300 MiB is about 0.293 GiB, so the same size shows as
  // 23.3 rounded up and 23.2 rounded down. Exact tenths stay as they are either way, and one byte
  // over 100 MiB is enough to show 100.1.
  EXPECT_EQ(format_memory_size(23 * G + 300 * kMiB, true), "23.3 GiB");
  EXPECT_EQ(format_memory_size(23 * G + 300 * kMiB, false), "23.2 GiB");
  EXPECT_EQ(format_memory_size(12 * G, false), "12.0 GiB");
  EXPECT_EQ(format_memory_size(812 * kMiB + kMiB / 2, true), "812.5 MiB");
  EXPECT_EQ(format_memory_size(100 * kMiB + 1, true), "100.1 MiB");
}

// kovrel under an address-space limit, set by the shell as a user would.
class MemoryRefusal : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from here before dir_ is set, which is why TearDown tests for an empty
    // path.
    if (kUnderSanitizer) GTEST_SKIP() << "sanitizers need far more address space than the limit";
    dir_ = make_scratch_dir("refusal");
    old_path_ = dir_ + "/old";
    new_path_ = dir_ + "/new";
    patch_path_ = dir_ + "/patch";
    const FilePair pair = generate_pair(PairKind::kSmallEdits, 4 << 20, 23);
    write_file_bytes(old_path_, pair.old_data);
    write_file_bytes(new_path_, pair.new_data);
    // A thread count of 0 stands for every core. The options must match what the tool uses when
    // given only -T, because the refusal test expects this very figure in its message.
    for (const unsigned threads : {1u, 0u}) {
      const Options options = make_options(false, false);
      kovrel_options_set_threads(options.get(), threads);
      std::uint64_t resident = 0;
      ASSERT_EQ(kovrel_estimate_create_memory(pair.old_data.size(), pair.new_data.size(),
                                              options.get(), &resident,
                                              threads == 1 ? &one_thread_ : &all_threads_),
                KOVREL_OK);
    }
  }
  void TearDown() override {
    if (!dir_.empty()) remove_tree(dir_);
  }

  // ulimit -v counts in KiB, so the byte count is rounded up and the tool never gets less than
  // asked: 1025 bytes become 2 KiB. The words after the script become $0 to $4, which keeps paths
  // out of the shell text. exec replaces the shell, so the exit status is the tool's own, and &&
  // keeps it from running without the limit.
  ToolRun run_within(std::uint64_t bytes, const std::string& threads) {
    return run_tool("/bin/sh", {"-c", "ulimit -v " + std::to_string((bytes + 1023) / 1024) +
                                          " && exec \"$0\" -T \"$1\" \"$2\" \"$3\" \"$4\"",
                                kovrel_path(), threads, old_path_, new_path_, patch_path_});
  }

  // The need is rounded up and the limit down, the same directions the tool must use, since the
  // whole line is compared exactly.
  std::string refusal(std::uint64_t need, std::uint64_t limit) {
    return "kovrel: creating this patch needs about " + format_memory_size(need, true) +
           " of memory but " + format_memory_size(limit, false) +
           " is available (address-space limit); use --memory=SIZE to work within less\n";
  }

  std::string dir_, old_path_, new_path_, patch_path_;
  std::uint64_t one_thread_ = 0;   // the address space of a run on one thread
  std::uint64_t all_threads_ = 0;  // and on every core
};

TEST_F(MemoryRefusal, RefusedAtOnceWithTheFigureAndTheLimit) {
  // Enough to load both files and reserve the suffix array, not for the run;
  // on every core, one thread would fit.
  const std::uint64_t limit = one_thread_ - 4 * kMiB;  // a whole number of KiB
  ToolRun run = run_within(limit, "1");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, refusal(one_thread_, limit));
  // A refused run must leave neither a patch nor a temporary file behind.
  EXPECT_EQ(dir_entries(dir_), (std::vector<std::string>{"new", "old"}));
}

// On every core the run is refused after fewer threads were tried: the line
// gives the figure of the one thread that was tried last, not of them all.
TEST_F(MemoryRefusal, RefusalAfterFewerThreadsGivesTheFigureTried) {
  ASSERT_GT(all_threads_, one_thread_);
  const std::uint64_t limit = one_thread_ - 4 * kMiB;
  const ToolRun run = run_within(limit, "0");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, refusal(one_thread_, limit));
}

// A limit that the suffix array's reservation meets already (made before the
// new file is read) gets the same line, not a bare lack of memory.
TEST_F(MemoryRefusal, FailedReservationIsRefusedWithTheFigure) {
  const std::uint64_t old_size = 96 * kMiB;
  kovrel::Descriptor sparse(::open(old_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  ASSERT_GE(sparse.fd, 0);
  ASSERT_EQ(::ftruncate(sparse.fd, static_cast<off_t>(old_size)), 0);
  const std::uint64_t new_size = read_file_bytes(new_path_).size();
  const Options options = make_options(false, false);
  kovrel_options_set_threads(options.get(), 1);
  std::uint64_t resident = 0;
  std::uint64_t need = 0;
  ASSERT_EQ(kovrel_estimate_create_memory(old_size, new_size, options.get(), &resident, &need),
            KOVREL_OK);
  // Room for the old file, not for its suffix array of four times its size.
  const std::uint64_t limit = 3 * old_size;
  ASSERT_GT(need, limit);
  const ToolRun run = run_within(limit, "1");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, refusal(need, limit));
}

TEST_F(MemoryRefusal, ShortAddressSpaceTakesFewerThreads) {
  // Every core would not fit, one thread does: the run goes on with the
  // threads that fit and writes the same patch.
  ASSERT_EQ(run_within(one_thread_, "1").exit_status, 0);
  const std::vector<std::uint8_t> alone = read_file_bytes(patch_path_);
  // Removed so that the comparison below cannot succeed on the file left by the first run.
  remove_tree(patch_path_);
  const ToolRun run = run_within(one_thread_, "0");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file_bytes(patch_path_), alone);
}

TEST_F(MemoryRefusal, RunsWithinTheEstimateAreNotRefusedAndWork) {
  // Each limit is the estimate itself, not a margin above it, so this fails both if an exact fit
  // is refused and if the estimate is too low for the run to finish.
  for (const auto& [threads, limit] : {std::pair{"1", one_thread_}, std::pair{"0", all_threads_}}) {
    const ToolRun run = run_within(limit, threads);
    EXPECT_EQ(run.exit_status, 0) << threads << ": " << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir_entries(dir_), (std::vector<std::string>{"new", "old", "patch"}));
    // Clears the way for the second round, whose listing then proves that it wrote a patch of its
    // own.
    remove_tree(patch_path_);
  }
}

}  // namespace
