// SPDX-License-Identifier: MIT
// kovmira_main in a build where `fatal` throws, as a fuzz harness calls it:
// every refusal surfaces as FatalExit{1} with its diagnostic, and neither a
// refusal nor a success leaves a descriptor, a temporary file or (under ASan's
// leak check) any memory behind, however often it runs.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "kovmira_command.h"
#include "diagnostics.h"
#include "pair_generator.h"
#include "scratch_dir.h"
#include "patch_builder.h"

using namespace kovrel;

namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

struct Outcome {
  int status;
  std::string err;
};

Outcome run_main(std::vector<std::string> args) {
  args.insert(args.begin(), "kovmira");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStderr();
  int status;
  try {
    status = kovmira_main(static_cast<int>(args.size()), argv.data());
  } catch (const FatalExit& e) {
    status = e.status;
  }
  return Outcome{status, testing::internal::GetCapturedStderr()};
}

class ApplierFuzzSeam : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_dir("seam");
    write_file_bytes(old_path(), old_data_);
  }
  void TearDown() override { remove_tree(dir_); }

  std::string old_path() const { return dir_ + "/old"; }
  std::string new_path() const { return dir_ + "/new"; }
  std::string patch_path() const { return dir_ + "/patch"; }

  std::size_t entry_count() const { return dir_entries(dir_).size(); }

  std::string dir_;
  const Bytes old_data_ = random_bytes(4000, 1);
};

TEST_F(ApplierFuzzSeam, RefusalsAtEveryStageReleaseEverything) {
  const Bytes diff = random_bytes(3000, 2);
  const Bytes good = build_patch({{3000, 100, 0}}, diff, Bytes(100, 7), 3100);
  Bytes damaged_diff = good;
  damaged_diff[32 + decode_header(good.data()).control_stream_size + 10] ^= 1;
  // A short header (one handle open), then refusals while reconstructing,
  // with all four streams and both buffers held: an empty control stream, a
  // run past the end, damaged diff data.
  const std::vector<Bytes> patches = {
      Bytes(good.begin(), good.begin() + 20),
      header_bytes(0, 1'000'000, 3100),
      build_patch({{3000, 101, 0}}, diff, Bytes(101, 7), 3100),
      damaged_diff,
  };
  const std::size_t descriptors = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    for (const Bytes& patch : patches) {
      write_file_bytes(patch_path(), patch);
      const Outcome outcome = run_main({old_path(), new_path(), patch_path()});
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.err, "kovrel: Corrupt patch\n\n");
    }
  }
  // Failures of the old file and of the output, after all reading is done.
  write_file_bytes(patch_path(), good);
  Outcome outcome = run_main({dir_ + "/absent", new_path(), patch_path()});
  EXPECT_EQ(outcome.status, 1);
  outcome = run_main({old_path(), dir_ + "/absent/new", patch_path()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "kovrel: " + dir_ + "/absent/new: No such file or directory\n");
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(entry_count(), 2u);  // old and patch: no new file, no temporary
}

TEST_F(ApplierFuzzSeam, FailedWriteClosesAndRemovesTheTemporaryFile) {
  const Bytes extra = random_bytes(100'000, 3);
  write_file_bytes(patch_path(), build_patch({{0, 100'000, 0}}, {}, extra, 100'000));
  const std::size_t descriptors = open_descriptors();

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 10'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Outcome outcome = run_main({old_path(), new_path(), patch_path()});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "kovrel: " + new_path() + ": File too large\n");
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(entry_count(), 2u);
}

TEST_F(ApplierFuzzSeam, RepeatedSuccessHoldsNothing) {
  const Bytes extra = random_bytes(500, 4);
  write_file_bytes(patch_path(),
                   build_patch({{200, 500, -50}, {300, 0, 0}}, Bytes(500, 0), extra, 1000));
  const std::size_t descriptors = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    const Outcome outcome = run_main({old_path(), new_path(), patch_path()});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
  }
  Bytes expected(old_data_.begin(), old_data_.begin() + 200);
  expected.insert(expected.end(), extra.begin(), extra.end());
  expected.insert(expected.end(), old_data_.begin() + 150, old_data_.begin() + 450);
  EXPECT_EQ(read_file_bytes(new_path()), expected);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(entry_count(), 3u);
}

}  // namespace
