// SPDX-License-Identifier: MIT
// The checksum trailer end to end: what --check writes, how the commands and
// the library refuse a wrong old file (with nothing written anywhere), and
// that damage to a trailer, or bytes appended to a patch, never give a wrong
// new file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "checksum_trailer.h"
#include "kovrel.h"
#include "pair_generator.h"
#include "patch_model.h"
#include "run_tool.h"
#include "scratch_dir.h"

using namespace kovrel;

namespace {

// Destinations are filled with this before a run that must fail, so a file that was truncated,
// emptied or replaced can be told from one left alone.
const Bytes kExisting = {'e', 'x', 'i', 's', 't', 'i', 'n', 'g', '\n'};
// Compared with the whole of standard error, blank line included, so an extra message fails the
// test too.
const std::string kCorrupt = "kovrel: Corrupt patch\n\n";

// `a` is taken by value: the caller's bytes stay as they were, and calls can be nested to join
// three pieces.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// kovrel_apply_to_buffer's verdict and bytes.
struct Applied {
  // Overwritten by the library's status before the struct is returned.
  int status = -1;
  // Stays empty unless the status is KOVREL_OK.
  Bytes bytes;
};

// Runs the library's buffer-to-buffer apply and copies the result out, so callers never own
// library memory. On failure it also checks that the output pointer and size are still null and 0.
// Those checks are EXPECT, since gtest's ASSERT macros return without a value and cannot be used
// in a function that returns one.
Applied apply_in_memory(const Bytes& old_data, const Bytes& patch, unsigned threads = 0) {
  kovrel_options* options = kovrel_options_create();
  kovrel_options_set_threads(options, threads);
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  Applied a;
  a.status = kovrel_apply_to_buffer(old_data.data(), old_data.size(), patch.data(), patch.size(),
                                    &data, &size, options);
  if (a.status == KOVREL_OK) {
    a.bytes.assign(data, data + size);
  } else {
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
  }
  // Reached on both paths: after a success the bytes have already been copied, after a failure
  // this gets the null pointer.
  kovrel_free(data);
  kovrel_options_free(options);
  return a;
}

// Gives each test a scratch directory holding exactly `old`, `new`, `plain` (patch made without
// --check) and `checked` (the same pair with --check), with their bytes also in memory. Tests that
// list the directory count on this set, so a file added in SetUp has to be added to their expected
// lists.
class Checksums : public testing::Test {
 protected:
  // Both patches come from the command, not the library, so the tests can hold the library's
  // output against them. A failed ASSERT here makes gtest skip the test body, which would
  // otherwise work on missing patches.
  void SetUp() override {
    dir_ = make_scratch_dir("checksums");
    const FilePair pair = generate_pair(PairKind::kSmallEdits, 300000, 18);
    old_data_ = pair.old_data;
    new_data_ = pair.new_data;
    write_file_bytes(path("old"), old_data_);
    write_file_bytes(path("new"), new_data_);
    ToolRun run = run_kovrel(path("old"), path("new"), path("plain"));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    run = run_tool(kovrel_path(), {"--check", path("old"), path("new"), path("checked")});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    plain_ = read_file_bytes(path("plain"));
    checked_ = read_file_bytes(path("checked"));
  }
  // gtest calls this after a failed test body as well, so files left by an assertion that returned
  // early go too.
  void TearDown() override { remove_tree(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The lists this is compared with are written in alphabetical order, and a stray temporary file
  // would show up as an extra name.
  std::vector<std::string> entries() const { return dir_entries(dir_); }

  std::string dir_;
  Bytes old_data_, new_data_, plain_, checked_;
};

// The plain patch, then the trailer; a reader of the base format (the test's
// own model) applies it exactly; the library writes the same bytes.
TEST_F(Checksums, CheckedPatchIsThePlainPatchAndATrailer) {
  // Has to be an ASSERT: the next statement takes the first plain_.size() bytes of checked_, which
  // would run past the end if it were shorter.
  ASSERT_EQ(checked_.size(), plain_.size() + kTrailerSize);
  EXPECT_TRUE(Bytes(checked_.begin(), checked_.begin() + static_cast<std::ptrdiff_t>(plain_.size())) ==
              plain_);
  // The model is given the full size, trailer included, so this shows that a reader knowing
  // nothing of trailers is not disturbed by the extra bytes.
  const PatchModel model = model_apply_patch(old_data_, checked_.data(), checked_.size());
  EXPECT_TRUE(model.header_ok && model.streams_complete && model.result.defined);
  EXPECT_TRUE(model.result.new_data == new_data_);

  kovrel_options* options = kovrel_options_create();
  // The library's counterpart of --check; the bytes it leads to are compared with the command's
  // patch below.
  ASSERT_EQ(kovrel_options_set_checksums(options, 1), KOVREL_OK);
  std::uint8_t* patch = nullptr;
  std::size_t size = 0;
  ASSERT_EQ(kovrel_create_to_buffer(old_data_.data(), old_data_.size(), new_data_.data(),
                                    new_data_.size(), &patch, &size, options),
            KOVREL_OK);
  EXPECT_TRUE(Bytes(patch, patch + size) == checked_);
  kovrel_free(patch);
  kovrel_options_free(options);

  // The same call takes both kinds of patch, with no option telling it whether a trailer is there.
  for (const Bytes* p : {&plain_, &checked_}) {
    const Applied a = apply_in_memory(old_data_, *p);
    EXPECT_EQ(a.status, KOVREL_OK);
    EXPECT_TRUE(a.bytes == new_data_);
  }
  const ToolRun run = run_kovmira(path("old"), path("rebuilt"), path("checked"));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(read_file_bytes(path("rebuilt")) == new_data_);
}

// Every kind of wrong old file, to every kind of destination and through the
// library: refused with one line naming the old path, nothing written.
TEST_F(Checksums, WrongOldFilesAreRefusedWithNothingWritten) {
  struct Case {
    const char* name;
    Bytes old_data;
    // When set, `old_data` is not used and a directory is made at the old path instead.
    bool directory = false;
  };
  // One bit differs and the size does not, so comparing sizes could not catch this case; the
  // unrelated file below has the right size as well. Truncation and extension are each off by a
  // single byte.
  Bytes flipped = old_data_;
  flipped[flipped.size() / 2] ^= 1;
  const Bytes truncated(old_data_.begin(), old_data_.end() - 1);
  const Bytes extended = concat(old_data_, {0});
  const std::vector<Case> cases = {
      {"flip", flipped},
      {"truncation", truncated},
      {"extension", extended},
      {"unrelated", random_bytes(old_data_.size(), 5)},
      {"empty", {}},
      {"directory", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wrong = path("wrong");
    if (c.directory) {
      ASSERT_EQ(::mkdir(wrong.c_str(), 0755), 0);
    } else {
      write_file_bytes(wrong, c.old_data);
    }
    // A directory fails with the system's own error text, because it cannot be read at all; the
    // other cases can be read and fail on their content.
    const std::string line = c.directory ? "kovrel: " + wrong + ": " + std::strerror(EISDIR) + "\n"
                                         : "kovrel: " + wrong +
                                               ": not the file this patch was made from\n";
    // A plain file, a file with two links (updated in place), a descriptor
    // path and "-": each keeps what it held.
    write_file_bytes(path("dest"), kExisting);
    // A second name for the same file: a write made in place would show through `alias`, which is
    // read back at the end of the round. link() fails if the name exists, so each round has to
    // remove it again.
    ASSERT_EQ(::link(path("dest").c_str(), path("alias").c_str()), 0);
    for (const std::string& dest : {path("dest"), path("single")}) {
      // `dest` already exists with two links; `single` is made here with one, so both kinds of
      // existing destination are tried.
      if (dest == path("single")) write_file_bytes(dest, kExisting);
      const ToolRun run = run_kovmira(wrong, dest, path("checked"));
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.err, line);
      EXPECT_TRUE(read_file_bytes(dest) == kExisting);
    }
    for (const std::string dest : {"/dev/stdout", "-"}) {
      ToolLimits capture;
      capture.stdout_mode = StdoutMode::kCapture;
      const ToolRun run = run_tool(kovmira_path(), {wrong, dest, path("checked")}, capture);
      EXPECT_EQ(run.exit_status, 1) << dest;
      EXPECT_EQ(run.err, line);
      // Output sent to a stream cannot be taken back, so the old file has to be refused before the
      // first byte is written.
      EXPECT_EQ(run.out, "");
    }
    ToolRun run = run_tool(kovmira_path(), {"--test", wrong, path("checked")});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, line);
    // The library: in memory, and between files.
    if (!c.directory) {
      // Run with the thread setting at 0 and at 1, as the verdict must not depend on it. The
      // directory case is left out because this call takes bytes, not a path.
      EXPECT_EQ(apply_in_memory(c.old_data, checked_).status, KOVREL_ERROR_WRONG_OLD_FILE);
      EXPECT_EQ(apply_in_memory(c.old_data, checked_, 1).status, KOVREL_ERROR_WRONG_OLD_FILE);
    }
    const int st = kovrel_apply_file(wrong.c_str(), path("dest").c_str(),
                                     path("checked").c_str(), nullptr);
    // Asked for right after the failing call, with no other library call between, so that it
    // describes that failure: the same status, and the old file as the one at fault.
    kovrel_error_info info{};
    ASSERT_EQ(kovrel_last_error(&info, sizeof info), KOVREL_OK);
    EXPECT_EQ(st, c.directory ? KOVREL_ERROR_IO : KOVREL_ERROR_WRONG_OLD_FILE);
    EXPECT_EQ(info.status, st);
    EXPECT_EQ(info.role, KOVREL_ROLE_OLD);
    EXPECT_TRUE(read_file_bytes(path("dest")) == kExisting);
    EXPECT_TRUE(read_file_bytes(path("alias")) == kExisting);
    // Holds the fixture's four files and the four made in this round, so a leftover temporary file
    // from any of the runs above fails here.
    EXPECT_EQ(entries(), (std::vector<std::string>{"alias", "checked", "dest", "new", "old",
                                                   "plain", "single", "wrong"}));
    ::unlink(path("alias").c_str());
    ::unlink(path("dest").c_str());
    ::unlink(path("single").c_str());
    // unlink() does not remove a directory. The path must be free again for the next case, since
    // mkdir() fails on an existing name.
    if (c.directory) {
      ::rmdir(wrong.c_str());
    } else {
      ::unlink(wrong.c_str());
    }
  }
}

// Damage at any bit of the trailer: a damaged magic makes it no trailer (the
// patch applies exactly, as the base format); anything else is refused.
TEST_F(Checksums, DamageToTheTrailerNeverGivesAWrongFile) {
  const std::size_t start = plain_.size();
  for (std::size_t at = start; at < checked_.size(); ++at) {
    // The lowest bit, the highest bit and all eight bits of the byte.
    for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes damaged = checked_;
      damaged[at] ^= mask;
      const Applied a = apply_in_memory(old_data_, damaged, 1);
      // The magic is the last 8 bytes of the patch. Damage there leaves what looks like a plain
      // patch with unknown bytes appended, which is accepted; damage before it leaves the magic in
      // place, so the trailer is still recognised and must fail.
      const bool in_magic = at >= checked_.size() - 8;
      if (in_magic) {
        EXPECT_EQ(a.status, KOVREL_OK) << "byte " << at - start;
        EXPECT_TRUE(a.bytes == new_data_) << "byte " << at - start;
      } else {
        EXPECT_EQ(a.status, KOVREL_ERROR_CORRUPT_PATCH) << "byte " << at - start;
      }
    }
  }
  // A trailer whose check holds but whose digests do not: the old file's
  // is the wrong old file, the new file's a damaged patch. The command says
  // so and leaves no file.
  const kovrel_source source{[](void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                                std::size_t* got) {
                               const auto* b = static_cast<const Bytes*>(opaque);
                               std::memcpy(buf, b->data() + offset, len);
                               *got = len;
                               return 0;
                             },
                             &checked_, checked_.size()};
  kovrel_patch_details info{};
  ASSERT_EQ(kovrel_patch_info(&source, &info, sizeof info), KOVREL_OK);
  // The forged trailers below are built from the sizes and digests in `info`, which mean something
  // only if a trailer was found.
  ASSERT_EQ(info.has_checksums, 1);
  for (const bool old_digest : {true, false}) {
    // Starts from the good values and flips one bit in one digest before encoding. As the trailer
    // is encoded afresh, its own check matches the changed digest, and the refusal has to come
    // from comparing the digest with the file.
    ChecksumTrailer t;
    t.old_size = info.old_size;
    t.new_size = info.new_size;
    std::memcpy(t.old_sha256, info.old_sha256, 32);
    std::memcpy(t.new_sha256, info.new_sha256, 32);
    (old_digest ? t.old_sha256 : t.new_sha256)[7] ^= 1;
    Bytes patch = plain_;
    patch.resize(plain_.size() + kTrailerSize);
    encode_trailer(t, patch.data() + plain_.size());
    EXPECT_EQ(apply_in_memory(old_data_, patch).status,
              old_digest ? KOVREL_ERROR_WRONG_OLD_FILE : KOVREL_ERROR_CORRUPT_PATCH);
    write_file_bytes(path("forged"), patch);
    const ToolRun run = run_kovmira(path("old"), path("rebuilt"), path("forged"));
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, old_digest ? "kovrel: " + path("old") +
                                        ": not the file this patch was made from\n"
                                  : kCorrupt);
    // The new file's digest can be judged only once its bytes have been rebuilt, so this also
    // shows that output already produced is not left under the destination name.
    EXPECT_FALSE(std::filesystem::exists(path("rebuilt")));
  }
}

// A patch without a trailer applies as it always did, also with bytes
// appended; only appended bytes that end in the trailer's magic are taken
// for a (damaged) trailer.
TEST_F(Checksums, PatchesWithoutATrailerApplyAsBefore) {
  const Bytes magic = {'K', 'O', 'V', 'R', 'S', 'U', 'M', '1'};
  // From nothing at all to several thousand bytes. The last one comes closest to a trailer: 16
  // random bytes and the first 7 of the magic's 8, so it still must not count as one.
  const std::vector<Bytes> tails = {{},
                                    {0},
                                    Bytes(24, 0),
                                    random_bytes(23, 1),
                                    random_bytes(200, 2),
                                    random_bytes(5000, 3),
                                    concat(random_bytes(16, 4), Bytes(magic.begin(), magic.end() - 1))};
  for (std::size_t k = 0; k < tails.size(); ++k) {
    SCOPED_TRACE(k);
    const Bytes patch = concat(plain_, tails[k]);
    const Applied a = apply_in_memory(old_data_, patch);
    EXPECT_EQ(a.status, KOVREL_OK);
    EXPECT_TRUE(a.bytes == new_data_);
    write_file_bytes(path("tailed"), patch);
    const ToolRun run = run_kovmira(path("old"), path("rebuilt"), path("tailed"));
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(read_file_bytes(path("rebuilt")) == new_data_);
  }
  // 96 random bytes and then the full magic: the ending alone makes this a trailer, and its
  // content then fails the check.
  EXPECT_EQ(apply_in_memory(old_data_, concat(plain_, concat(random_bytes(96, 5), magic))).status,
            KOVREL_ERROR_CORRUPT_PATCH);
  // Without a trailer nothing is known about the old file.
  Bytes other = old_data_;
  // The status is all that is checked: the apply succeeds on an old file with one changed bit, and
  // its output is not compared with new_data_.
  other[10] ^= 1;
  EXPECT_EQ(apply_in_memory(other, plain_).status, KOVREL_OK);
}

// --test checks without writing, --info prints the header and trailer.
TEST_F(Checksums, TestAndInfo) {
  for (const char* patch : {"plain", "checked"}) {
    const ToolRun run = run_tool(kovmira_path(), {"--test", "-q", path("old"), path(patch)});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
  Bytes damaged = plain_;
  // Flips one bit 30 bytes before the end of a patch that has no digests, so the refusal has to
  // come from decoding the patch itself.
  damaged[plain_.size() - 30] ^= 0x10;
  write_file_bytes(path("damaged"), damaged);
  ToolRun run = run_tool(kovmira_path(), {"--test", path("old"), path("damaged")});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, kCorrupt);
  // `damaged` was written by the test; neither the successful --test runs nor the refused one
  // added a file.
  EXPECT_EQ(entries(), (std::vector<std::string>{"checked", "damaged", "new", "old", "plain"}));

  ToolLimits capture;
  capture.stdout_mode = StdoutMode::kCapture;
  run = run_tool(kovmira_path(), {"--info", path("checked")}, capture);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string out = run.out;
  // The size reported is that of the whole patch file, trailer included.
  EXPECT_NE(out.find("patch size: " + std::to_string(checked_.size()) + "\n"), std::string::npos);
  EXPECT_NE(out.find("new size: " + std::to_string(new_data_.size()) + "\n"), std::string::npos);
  EXPECT_NE(out.find("checksums: yes\n"), std::string::npos);
  EXPECT_NE(out.find("old size: " + std::to_string(old_data_.size()) + "\n"), std::string::npos);
  EXPECT_NE(out.find("old sha256: "), std::string::npos);
  run = run_tool(kovmira_path(), {"--info", path("plain")}, capture);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("checksums: no\n"), std::string::npos);
  EXPECT_EQ(run.out.find("sha256"), std::string::npos);
  // Only the first 20 bytes of the patch. The empty output checked below means that no part of the
  // report is printed before the patch is found to be bad.
  write_file_bytes(path("short"), Bytes(plain_.begin(), plain_.begin() + 20));
  run = run_tool(kovmira_path(), {"--info", path("short")}, capture);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, kCorrupt);
  EXPECT_EQ(run.out, "");
}

// The thread count never changes a byte; "-" carries a patch through a pipe
// and reads an input from one.
TEST_F(Checksums, ThreadCountsAndStandardStreams) {
  // --progress fills the option's place in the run without checksums. It must not change the
  // patch, which is why that round is compared with plain_. The two runs also cover both spellings
  // of the thread option.
  for (const char* check : {"--progress", "--check"}) {
    const ToolRun one = run_tool(kovrel_path(), {check, "-T", "1", path("old"), path("new"),
                                                 path("one")});
    const ToolRun four = run_tool(kovrel_path(), {check, "--threads=4", path("old"),
                                                  path("new"), path("four")});
    ASSERT_EQ(one.exit_status, 0) << one.err;
    ASSERT_EQ(four.exit_status, 0) << four.err;
    EXPECT_TRUE(read_file_bytes(path("one")) == read_file_bytes(path("four")));
    EXPECT_TRUE(read_file_bytes(path("one")) ==
                (std::strcmp(check, "--check") == 0 ? checked_ : plain_));
  }
  for (const char* threads : {"1", "4"}) {
    const ToolRun run = run_tool(kovmira_path(), {"-T", threads, path("old"), path("rebuilt"),
                                                  path("checked")});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(read_file_bytes(path("rebuilt")) == new_data_);
  }
  // kovrel old new - | kovmira old out -, and the old file from a pipe.
  ToolRun run = run_tool("/bin/sh", {"-c", "\"$0\" --check \"$2\" \"$3\" - | \"$1\" \"$2\" \"$4\" -",
                                     kovrel_path(), kovmira_path(), path("old"), path("new"),
                                     path("piped")});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(read_file_bytes(path("piped")) == new_data_);
  ToolLimits feed;
  feed.stdin_data = old_data_;
  feed.stdout_mode = StdoutMode::kCapture;
  // The first "-" reads the old file from standard input, the second writes the new file to
  // standard output, which must hold nothing but its bytes.
  run = run_tool(kovmira_path(), {"-", "-", path("checked")}, feed);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(Bytes(run.out.begin(), run.out.end()) == new_data_);
  // Here both "-" are inputs, the old and the new file, and one stream cannot supply both.
  run = run_tool(kovrel_path(), {"-", "-", path("x")}, feed);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "kovrel: -: standard input can be read only once\n");
}

// --progress writes whole lines where standard error is a file; with -q it
// is a contradiction, refused.
TEST_F(Checksums, ProgressLinesForLogs) {
  ToolRun run = run_tool(kovrel_path(), {"--progress", path("old"), path("new"), path("p")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // Only the first and last steps are looked for, as the lines between them depend on how the work
  // is divided.
  EXPECT_NE(run.err.find("kovrel: sorting 0%\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("kovrel: writing 100%\n"), std::string::npos) << run.err;
  // A carriage return redraws a line on a terminal; in a log it would run the updates together.
  EXPECT_EQ(run.err.find('\r'), std::string::npos);
  run = run_tool(kovmira_path(), {"--progress", path("old"), path("n"), path("checked")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.err.find("kovrel: applying 100%\n"), std::string::npos) << run.err;
  run = run_tool(kovmira_path(), {"--progress", "-q", path("old"), path("n"), path("checked")});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "kovrel: --progress and -q cannot be used together\n");
}

}  // namespace
