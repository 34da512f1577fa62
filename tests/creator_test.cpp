// SPDX-License-Identifier: MIT
// The kovrel command: failures, exact patch bytes and the round trip through
// kovmira.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "patch_format.h"
#include "pair_generator.h"
#include "patch_builder.h"
#include "run_tool.h"
#include "scratch_dir.h"

using namespace kovrel;

namespace {

// Runs the kovrel command on files in a scratch directory made for each test and removed after it,
// then judges the run from outside. Tests write their inputs there, pass the paths as arguments,
// and check the exit status, the exact error text and the patch bytes. Failure cases also check
// that an earlier patch or the inputs are untouched and that no unexpected name is left in the
// directory. The later tests turn to success: fixed triples whose patch must match to the byte,
// and pairs that kovmira must rebuild from the old file and the patch.
class CreatorCommand : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_dir("creator");
  }
  // googletest calls this even when an ASSERT ends the test body early, so a failed test also
  // removes its directory.
  void TearDown() override { remove_tree(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Returns the full path, so a call can set up a file and give the argument for the command in
  // one step. Loops call it again with the same name to replace the previous case's file.
  std::string write(const std::string& name, const Bytes& data) const {
    write_file_bytes(path(name), data);
    return path(name);
  }
  // Names in the directory other than the given ones: a leftover temp file
  // would show up here.
  std::vector<std::string> strays(const std::vector<std::string>& known) const {
    // Only unexpected names are collected. A known name that is missing from the directory is not
    // reported, so tests check the contents of the files they care about separately.
    std::vector<std::string> out;
    for (const std::string& name : dir_entries(dir_)) {
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        out.push_back(name);
      }
    }
    return out;
  }
  std::string dir_;
};

const Bytes kOldBytes = {'o', 'l', 'd', ' ', 'b', 'y', 't', 'e', 's'};
const Bytes kNewBytes = {'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'};
// Seven bytes, shorter than the 32-byte patch header, so no finished patch can be mistaken for
// this content.
const Bytes kExistingPatch = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};

TEST_F(CreatorCommand, WrongArgumentCountsCreateNothing) {
  // Every count around the accepted three: none, one, two and four. The four-argument case puts
  // its patch path inside the scratch directory, so a patch created by mistake would be seen by
  // the check after the loop.
  const std::vector<std::vector<std::string>> arg_lists = {
      {}, {"a"}, {"a", "b"}, {"a", "b", path("p"), "d"}};
  for (const auto& args : arg_lists) {
    const ToolRun run = run_tool(kovrel_path(), args, {}, "kovrel");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "kovrel: usage: kovrel oldfile newfile patchfile\n\n");
  }
  EXPECT_TRUE(strays({}).empty());
}

TEST_F(CreatorCommand, InputFailuresLeaveExistingPatchUnchanged) {
  const std::string old_path = write("old", kOldBytes);
  const std::string new_path = write("new", kNewBytes);
  // One existing patch serves all the cases, since no run may change it; it is read back after
  // each run.
  const std::string patch = write("patch", kExistingPatch);
  struct Case {
    std::string old_arg, new_arg, expected;
  };
  // Each input is tried as a missing file and as a directory while the other is good. The messages
  // carry the path exactly as it was passed.
  const Case cases[] = {
      {path("missing-old"), new_path,
       "kovrel: " + path("missing-old") + ": No such file or directory\n"},
      // Only the old file is reported when both are missing.
      {path("missing-old"), path("missing-new"),
       "kovrel: " + path("missing-old") + ": No such file or directory\n"},
      {old_path, path("missing-new"),
       "kovrel: " + path("missing-new") + ": No such file or directory\n"},
      {dir_, new_path, "kovrel: " + dir_ + ": Is a directory\n"},
      {old_path, dir_, "kovrel: " + dir_ + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    const ToolRun run = run_kovrel(c.old_arg, c.new_arg, patch);
    EXPECT_EQ(run.exit_status, 1) << c.expected;
    EXPECT_EQ(run.err, c.expected);
    EXPECT_EQ(read_file_bytes(patch), kExistingPatch);
  }
  EXPECT_TRUE(strays({"old", "new", "patch"}).empty());
}

TEST_F(CreatorCommand, UnwritablePatchLocations) {
  const std::string old_path = write("old", kOldBytes);
  const std::string new_path = write("new", kNewBytes);
  // The parent directory is what is missing here, so the error comes from opening the patch
  // location and names the path alone.
  const std::string in_missing_dir = path("no-such-dir/patch");
  ToolRun run = run_kovrel(old_path, new_path, in_missing_dir);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "kovrel: " + in_missing_dir + ": No such file or directory\n");

  // A full device is written directly; the first write, of the header, fails.
  run = run_kovrel(old_path, new_path, "/dev/full");
  EXPECT_EQ(run.exit_status, 1);
  // The "fwrite(...)" form tells a failed write from a failed open, which is reported with the
  // bare path as above.
  EXPECT_EQ(run.err, "kovrel: fwrite(/dev/full): No space left on device\n");
}

TEST_F(CreatorCommand, FailingPatchWriteKeepsExistingPatchAndLeavesNoTemp) {
  // Two unrelated random files share no useful matches and random bytes do not compress, so the
  // patch comes to roughly 300000 bytes, well past the 65536-byte limit set below.
  const Bytes old_data = random_bytes(300000, 7);
  const Bytes new_data = random_bytes(300000, 8);
  const std::string old_path = write("old", old_data);
  const std::string new_path = write("new", new_data);
  const std::string patch = write("patch", kExistingPatch);
  ToolLimits limits;
  limits.file_size = 64 * 1024;
  // By default SIGXFSZ kills a process that exceeds its file size limit. With the signal ignored
  // the write fails with EFBIG instead, and the command gets the chance to report it and tidy up.
  limits.ignore_sigxfsz = true;
  const ToolRun run = run_tool(kovrel_path(), {old_path, new_path, patch}, limits);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "kovrel: fwrite(" + patch + "): File too large\n");
  EXPECT_EQ(read_file_bytes(patch), kExistingPatch);
  EXPECT_TRUE(strays({"old", "new", "patch"}).empty());
}

// A patch path that is one of the inputs (itself, or through a hard or a
// symbolic link) is refused before anything is written; the old file is
// named first when it is both.
TEST_F(CreatorCommand, PatchOverAnInputIsRefused) {
  const std::string a = write("a", kOldBytes);
  const std::string b = write("b", kNewBytes);
  // The hard link is a second name for the same inode, while the symbolic link has an inode of its
  // own and matches only once it is followed. Comparing path strings would find neither.
  ASSERT_EQ(::link(a.c_str(), path("hard").c_str()), 0);
  ASSERT_EQ(::symlink(a.c_str(), path("soft").c_str()), 0);
  struct Case {
    std::string old_arg, new_arg, patch, expected;
  };
  // Each message gives the patch argument first and then the input it collides with, both as
  // typed. In the last row the old file is passed as "soft" and the patch as its target, so the
  // message ends with the link's name.
  const Case cases[] = {
      {a, b, a, "kovrel: " + a + ": is the same file as " + a + "\n"},
      {a, b, b, "kovrel: " + b + ": is the same file as " + b + "\n"},
      {a, a, a, "kovrel: " + a + ": is the same file as " + a + "\n"},
      {a, b, path("hard"), "kovrel: " + path("hard") + ": is the same file as " + a + "\n"},
      {a, b, path("soft"), "kovrel: " + path("soft") + ": is the same file as " + a + "\n"},
      {path("soft"), b, a, "kovrel: " + a + ": is the same file as " + path("soft") + "\n"},
  };
  for (const auto& c : cases) {
    const ToolRun run = run_kovrel(c.old_arg, c.new_arg, c.patch);
    EXPECT_EQ(run.exit_status, 1) << c.expected;
    EXPECT_EQ(run.err, c.expected);
    // Reading this file also covers "hard" and "soft", which lead to the same bytes.
    EXPECT_EQ(read_file_bytes(a), kOldBytes);
    EXPECT_EQ(read_file_bytes(b), kNewBytes);
  }
  EXPECT_TRUE(strays({"a", "b", "hard", "soft"}).empty());
}

// The patch is written front to back, so standard output into a pipe and a
// FIFO take it as a file would.
TEST_F(CreatorCommand, PatchGoesToAPipeAndAFifo) {
  const FilePair pair = generate_pair(PairKind::kInsertedBlocks, 400000, 77);
  const std::string old_path = write("old", pair.old_data);
  const std::string new_path = write("new", pair.new_data);
  // A run into a regular file supplies the bytes that both stream runs must reproduce.
  ASSERT_EQ(run_kovrel(old_path, new_path, path("patch")).exit_status, 0);
  const Bytes expected = read_file_bytes(path("patch"));

  // The shell splits this line, so the paths must hold no spaces or shell characters. The
  // pipeline's status is that of cat, so a failure of kovrel itself shows in the byte comparison
  // and not in the pclose result.
  const std::string command =
      kovrel_path() + " " + old_path + " " + new_path + " /dev/stdout | cat";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  Bytes piped;
  std::uint8_t buf[4096];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, pipe)) > 0;) {
    piped.insert(piped.end(), buf, buf + got);
  }
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_TRUE(piped == expected);

  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Bytes from_fifo;
  // Opening a FIFO blocks until its other end is opened too, so the reader needs its own thread,
  // started before the command runs. The bytes it stores may be looked at only after the join.
  std::thread reader([&] { from_fifo = read_file_bytes(fifo); });
  const ToolRun run = run_kovrel(old_path, new_path, fifo);
  reader.join();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(from_fifo == expected);
  EXPECT_TRUE(strays({"old", "new", "patch", "fifo"}).empty());
}

TEST_F(CreatorCommand, EmptyNewFileGivesThe74BytePatch) {
  const std::string empty = write("empty", {});
  const std::string old_path = write("old", random_bytes(5000, 3));
  // With no new bytes there are no triples to write, so an empty old file and one of 5000 bytes
  // must give the same sizes.
  for (const std::string& old_arg : {empty, old_path}) {
    const std::string patch = path("patch");
    const ToolRun run = run_kovrel(old_arg, empty, patch);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const Bytes p = read_file_bytes(patch);
    // 74 is the 32-byte header plus three empty bzip2 streams of 14 bytes each: 32 + 3 * 14.
    ASSERT_EQ(p.size(), 74u);
    const PatchHeader h = decode_header(p.data());
    EXPECT_TRUE(has_patch_magic(p.data()));
    EXPECT_EQ(h.control_stream_size, 14);
    EXPECT_EQ(h.diff_stream_size, 14);
    EXPECT_EQ(h.new_file_size, 0);
  }
}

TEST_F(CreatorCommand, ReplacedPatchKeepsPermissionBits) {
  const std::string old_path = write("old", kOldBytes);
  const std::string new_path = write("new", kNewBytes);
  const std::string patch = write("patch", kExistingPatch);
  // 0640 differs from 0644, the usual mode of a new file, and from 0600, that of a mkstemp file,
  // so the bits match only if they were carried over.
  ASSERT_EQ(::chmod(patch.c_str(), 0640), 0);
  ASSERT_EQ(run_kovrel(old_path, new_path, patch).exit_status, 0);
  struct stat st;
  ASSERT_EQ(::stat(patch.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(strays({"old", "new", "patch"}).empty());
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The worked examples of the scan: kovrel's patch must be exactly the
// canonical patch of these triples, diff bytes and extra bytes.
TEST_F(CreatorCommand, ExactPatchBytes) {
  std::string lower, upper;
  for (char c = 'a'; c <= 'z'; ++c) lower += c;
  for (char c = 'A'; c <= 'Z'; ++c) upper += c;
  std::string lower_edited = lower;
  lower_edited[6] = 'X';
  lower_edited += "!!";
  // Only the 26 bytes paired with the old file have diff bytes; the appended "!!" travels as extra
  // bytes.
  Bytes alphabet_diff(26, 0);
  alphabet_diff[6] = 0xF1;  // 'X' - 'g' modulo 256
  Bytes overlap_diff(20, 0);
  // The first triple pairs the first seven bytes of both files. They differ only at index 2, where
  // 'a' - 'b' is -1, or 0xFF.
  overlap_diff[2] = 0xFF;
  struct Case {
    std::string name, old_text, new_text;
    std::vector<ControlTriple> triples;
    Bytes diff, extra;
  };
  // A triple is diff length, extra length, then the seek applied to the old position after the
  // diff run. In "swapped halves" the first triple only seeks to 26; the second reads 26 bytes
  // there, reaching 52, and seeks back to 0; the third reads the other half and ends at 26 - 26 =
  // 0.
  const Case cases[] = {
      {"empty old", "", "abc", {{0, 3, 0}}, {}, text("abc")},
      {"equal files", "abcdefgh", "abcdefgh", {{8, 0, -8}}, Bytes(8, 0), {}},
      {"one byte changed, two appended", lower, lower_edited, {{26, 2, -26}},
       alphabet_diff, text("!!")},
      {"8-byte match not taken", "XYZabcdefgh", "abcdefgh", {{0, 8, 10}}, {},
       text("abcdefgh")},
      {"9-byte match taken", "XYZabcdefghi", "abcdefghi",
       {{0, 0, 3}, {9, 0, -9}}, Bytes(9, 0), {}},
      {"swapped halves", upper + lower, lower + upper,
       {{0, 0, 26}, {26, 0, -52}, {26, 0, -26}}, Bytes(52, 0), {}},
      {"overlap and ties", "acbcacccaacbcbacbc", "acacacccccaacbcbacbc",
       {{7, 0, -2}, {13, 0, -12}}, overlap_diff, {}},
      {"empty new", "abc", "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_path = write("old", text(c.old_text));
    const std::string new_path = write("new", text(c.new_text));
    const ToolRun run = run_kovrel(old_path, new_path, path("patch"));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(read_file_bytes(path("patch")),
              build_patch(c.triples, c.diff, c.extra,
                          static_cast<std::int32_t>(c.new_text.size())));
  }
}

// Every pair kind at a few sizes: the header's sizes add up with the file's
// length, and kovmira rebuilds the new file byte for byte.
TEST_F(CreatorCommand, RoundTripGeneratedPairs) {
  const std::size_t sizes[] = {1, 17, 4096, 150000};
  std::uint64_t seed = 1000;
  for (const PairKind kind : all_pair_kinds()) {
    for (const std::size_t size : sizes) {
      // Raised before use, so the first pair has seed 1001 and no two pairs share one. The trace
      // prints it, which is enough to generate a failing pair again.
      ++seed;
      SCOPED_TRACE(pair_kind_name(kind) + " size " + std::to_string(size) +
                   " seed " + std::to_string(seed));
      const FilePair pair = generate_pair(kind, size, seed);
      const std::string old_path = write("old", pair.old_data);
      const std::string new_path = write("new", pair.new_data);
      const std::string patch = path("patch");
      const std::string rebuilt = path("rebuilt");
      ToolRun run = run_kovrel(old_path, new_path, patch);
      ASSERT_EQ(run.exit_status, 0) << run.err;
      const Bytes p = read_file_bytes(patch);
      const PatchHeader h = decode_header(p.data());
      EXPECT_EQ(h.new_file_size, static_cast<std::int32_t>(pair.new_data.size()));
      // 14 bytes is the length of an empty bzip2 stream. These checks are fatal because the sizes
      // are cast to an unsigned type below, where a negative one would wrap to a huge number.
      ASSERT_GE(h.control_stream_size, 14);
      ASSERT_GE(h.diff_stream_size, 14);
      // The extra stream is the rest of the file: at least an empty stream.
      EXPECT_GE(p.size(), 32u + static_cast<std::size_t>(h.control_stream_size) +
                              static_cast<std::size_t>(h.diff_stream_size) + 14u);
      // The rebuilt file is the middle argument, before the patch: old, new, patch, the same order
      // as kovrel takes.
      run = run_kovmira(old_path, rebuilt, patch);
      ASSERT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(read_file_bytes(rebuilt), pair.new_data);
    }
  }
}

// Files like those kovrel is made for, the same on every machine: the
// bundled example program's two versions, each way round, and generated
// stand-ins for rebuilt executables and edited text large enough to span
// several bzip2 blocks.
TEST_F(CreatorCommand, RoundTripProgramsAndText) {
  // The build must define this macro as a string literal naming the examples directory.
  const std::string examples = KOVREL_EXAMPLES_DIR;
  const Bytes v10 = read_file_bytes(examples + "/thermostat-1.0.c");
  const Bytes v11 = read_file_bytes(examples + "/thermostat-1.1.c");
  const std::pair<std::string, FilePair> pairs[] = {
      {"thermostat 1.0 -> 1.1", FilePair{v10, v11}},
      {"thermostat 1.1 -> 1.0", FilePair{v11, v10}},
      {"relinked program", relinked_pair(2'000'000, 61)},
      {"edited text", generate_pair(PairKind::kTextLike, 1'500'000, 62)},
  };
  for (const auto& [name, pair] : pairs) {
    SCOPED_TRACE(name);
    const std::string old_path = write("old", pair.old_data);
    const std::string new_path = write("new", pair.new_data);
    const std::string patch = path("patch");
    const std::string rebuilt = path("rebuilt");
    ToolRun run = run_kovrel(old_path, new_path, patch);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // Similar files give a patch far smaller than the new file.
    EXPECT_LT(read_file_bytes(patch).size(), pair.new_data.size() / 2);
    // A small patch proves nothing by itself, so the new file is also rebuilt from it and compared
    // in full.
    run = run_kovmira(old_path, rebuilt, patch);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(read_file_bytes(rebuilt), pair.new_data);
  }
}

}  // namespace
