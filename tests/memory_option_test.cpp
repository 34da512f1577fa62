// SPDX-License-Identifier: MIT
// kovrel --memory=SIZE: a patch that kovmira applies exactly, from regular
// files and from a pipe; sizes it refuses, each with one line; the option
// listed by --help.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovrel.h"
#include "pair_generator.h"
#include "run_tool.h"
#include "scratch_dir.h"

namespace {

struct MemoryOption : ::testing::Test {
  std::string dir = make_scratch_dir("memory-option");
  std::string old_path = dir + "/old";
  std::string new_path = dir + "/new";
  std::string patch_path = dir + "/patch";
  std::string out_path = dir + "/out";
  FilePair pair;

  void SetUp() override {
    // Larger than the windows of the least limit: several windows and
    // regions, blocks moved between them.
    pair = relinked_pair(6 << 20, 3);
    const Bytes head(pair.new_data.begin(), pair.new_data.begin() + (1 << 20));
    pair.new_data.erase(pair.new_data.begin(), pair.new_data.begin() + (1 << 20));
    pair.new_data.insert(pair.new_data.end(), head.begin(), head.end());
    write_file_bytes(old_path, pair.old_data);
    write_file_bytes(new_path, pair.new_data);
  }
  void TearDown() override { remove_tree(dir); }

  void expect_applies() {
    const ToolRun apply = run_kovmira(old_path, out_path, patch_path);
    ASSERT_EQ(apply.exit_status, 0) << apply.err;
    EXPECT_TRUE(read_file_bytes(out_path) == pair.new_data);
  }
};

TEST_F(MemoryOption, PatchAppliesExactlyAndDependsOnlyOnTheLimit) {
  const ToolRun run = run_tool(kovrel_path(), {"-q", "--memory=32M", old_path, new_path, patch_path});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expect_applies();
  const Bytes patch = read_file_bytes(patch_path);
  // Other thread counts and the new file from a pipe: the same bytes.
  ToolLimits piped;
  piped.stdin_data = pair.new_data;
  const ToolRun again = run_tool(kovrel_path(), {"-q", "-T", "1", "--memory", "32m", old_path, "-", patch_path}, piped);
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_TRUE(read_file_bytes(patch_path) == patch);
  // With --check the trailer follows, and kovmira checks it.
  ASSERT_EQ(run_tool(kovrel_path(), {"--check", "--memory=48M", old_path, new_path, patch_path}).exit_status, 0);
  expect_applies();
}

TEST_F(MemoryOption, BadSizesAreRefusedWithOneLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--memory=1M", "kovrel: --memory=1M: below the least limit of 32M\n"},
      {"--memory=33554431", "kovrel: --memory=33554431: below the least limit of 32M\n"},
      {"--memory=12X", "kovrel: --memory=12X: not a size\n"},
      {"--memory=", "kovrel: --memory=: not a size\n"},
      {"--memory=-5G", "kovrel: --memory=-5G: not a size\n"},
      {"--memory=99999999999999999999", "kovrel: --memory=99999999999999999999: not a size\n"},
      {"--memory=20000000T", "kovrel: --memory=20000000T: not a size\n"},
  };
  for (const auto& [arg, line] : cases) {
    const ToolRun run = run_tool(kovrel_path(), {arg, old_path, new_path, patch_path});
    EXPECT_EQ(run.exit_status, 1) << arg;
    EXPECT_EQ(run.err, line);
  }
  // kovmira has no such option.
  const ToolRun other = run_tool(kovmira_path(), {"--memory=1G", old_path, new_path, patch_path}, {}, "kovmira");
  EXPECT_EQ(other.err, "kovrel: --memory=1G: an option of kovrel, not of kovmira\n");
  // 0 is no limit: the plain patch.
  ASSERT_EQ(run_tool(kovrel_path(), {"--memory=0", old_path, new_path, patch_path}).exit_status, 0);
  const Bytes zero = read_file_bytes(patch_path);
  ASSERT_EQ(run_kovrel(old_path, new_path, patch_path).exit_status, 0);
  EXPECT_TRUE(read_file_bytes(patch_path) == zero);
}

TEST(MemoryOptionHelp, ListedForKovrelOnly) {
  ToolLimits capture;
  capture.stdout_mode = StdoutMode::kCapture;
  EXPECT_NE(run_tool(kovrel_path(), {"--help"}, capture).out.find("--memory=SIZE"), std::string::npos);
  EXPECT_EQ(run_tool(kovmira_path(), {"--help"}, capture).out.find("--memory"), std::string::npos);
}

}  // namespace
