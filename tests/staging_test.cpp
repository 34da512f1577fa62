// SPDX-License-Identifier: MIT
// Inputs and outputs whose size must not cost memory: pipes staged in a
// scratch file past a few MiB, a staged output that reaches its descriptor
// only when the rebuild is good, the line of a scratch directory that fails,
// and block devices read by position.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_io.h"
#include "kovrel.h"
#include "pair_generator.h"
#include "patch_builder.h"
#include "run_tool.h"
#include "scratch_dir.h"

// The file layer's names this file uses unqualified.
using kovrel::InputFile;

namespace {

// Bytes that differ at every offset class, so a misplaced read shows.
Bytes pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
  return b;
}

// An InputFile whose descriptor is the read end of a pipe fed `data` by a
// child process, which ends quietly when the reader stops early.
void feed_pipe(const Bytes& data, kovrel::InputFile* in) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::signal(SIGPIPE, SIG_DFL);
    (void)kovrel::write_fully(fds[1], data.data(), data.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  in->fd.fd = fds[0];
}

void reap_children() {
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
}

Bytes read_back(kovrel::InputFile* in, std::uint64_t offset, std::size_t len) {
  Bytes got(len);
  std::size_t n = 0;
  EXPECT_EQ(kovrel::read_input(in, offset, got.data(), len, &n), 0);
  got.resize(n);
  return got;
}

class Staging : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_dir("staging");
    scratch_ = path("scratch");
    ASSERT_EQ(::mkdir(scratch_.c_str(), 0700), 0);
    ASSERT_EQ(::setenv("TMPDIR", scratch_.c_str(), 1), 0);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    remove_tree(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // A pair, written as "old" and "new", with its plain patch as "patch".
  void make_pair(std::size_t size) {
    const FilePair pair = generate_pair(PairKind::kSmallEdits, size, 23);
    old_data_ = pair.old_data;
    new_data_ = pair.new_data;
    write_file_bytes(path("old"), old_data_);
    write_file_bytes(path("new"), new_data_);
    const ToolRun made = run_kovrel(path("old"), path("new"), path("patch"));
    ASSERT_EQ(made.exit_status, 0) << made.err;
    patch_ = read_file_bytes(path("patch"));
  }
  std::string scratch_line(const std::string& shown, int err) const {
    return "kovrel: " + shown + ": temporary file in " + scratch_ + ": " + std::strerror(err) +
           "\n";
  }

  std::string dir_, scratch_;
  Bytes old_data_, new_data_, patch_;
};

// Up to the limit a pipe is held in memory; past it, in an unnamed scratch
// file (no link, nothing left in the directory). Either way every byte is
// served at its offset, and a read past the end stops at the end.
TEST_F(Staging, PipeIsServedFromMemoryOrAnUnnamedScratchFile) {
  const std::size_t limit = kovrel::kInMemoryInputLimit;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, limit, limit + 1,
                                 3 * limit + 12345}) {
    SCOPED_TRACE(size);
    const Bytes data = pattern(size);
    kovrel::InputFile in;
    feed_pipe(data, &in);
    const char* operation = "";
    ASSERT_TRUE(kovrel::prepare_input(&in, UINT64_MAX, &operation)) << std::strerror(errno);
    reap_children();
    EXPECT_EQ(in.size, size);
    EXPECT_EQ(in.in_memory, size <= limit);
    if (!in.in_memory) {
      struct stat st;
      ASSERT_EQ(::fstat(in.fd.fd, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 0u);
      EXPECT_TRUE(in.memory.empty());
    }
    EXPECT_TRUE(dir_entries(scratch_).empty());
    EXPECT_TRUE(read_back(&in, 0, size) == data);
    for (const std::size_t offset : {std::size_t{0}, size / 2, size}) {
      const std::size_t end = std::min(size, offset + 100000);
      const Bytes expected(data.begin() + static_cast<std::ptrdiff_t>(offset),
                           data.begin() + static_cast<std::ptrdiff_t>(end));
      EXPECT_TRUE(read_back(&in, offset, 100000) == expected);
    }
  }
}

// The size limit is met as the bytes come, in memory or on disk; a scratch
// directory that cannot take the file is the scratch file's failure, and
// nothing of the input stays held.
TEST_F(Staging, PipeFailuresSayWhoseTheyAre) {
  const std::size_t limit = kovrel::kInMemoryInputLimit;
  struct Case {
    std::size_t size;
    std::uint64_t size_limit;
    const char* tmpdir;  // null: the fixture's
    int err;
    bool staging_failed;
  };
  const Case cases[] = {
      {1000, 999, nullptr, EFBIG, false},
      {limit + 5000, limit + 4999, nullptr, EFBIG, false},
      {limit + 1, UINT64_MAX, "/nonexistent-kovrel-scratch", ENOENT, true},
      {limit, UINT64_MAX, "/nonexistent-kovrel-scratch", 0, false},  // never needed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + (c.tmpdir != nullptr ? c.tmpdir : ""));
    if (c.tmpdir != nullptr) ::setenv("TMPDIR", c.tmpdir, 1);
    kovrel::InputFile in;
    feed_pipe(pattern(c.size), &in);
    const char* operation = "";
    const bool ok = kovrel::prepare_input(&in, c.size_limit, &operation);
    const int err = errno;
    ::close(in.fd.release());  // a feeder blocked on a full pipe sees the reader gone
    reap_children();
    ::setenv("TMPDIR", scratch_.c_str(), 1);
    EXPECT_EQ(ok, c.err == 0);
    if (c.err == 0) continue;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(in.staging_failed, c.staging_failed);
    EXPECT_STREQ(operation, c.staging_failed ? "stage" : "read");
    EXPECT_TRUE(in.memory.empty());
  }
}

// The reserve is 5% of the file system, at most 1 GiB; a pipe staged in a
// scratch file stops short of it, with ENOSPC and the reserve it kept,
// holding nothing (the file system's figures through the test seam).
TEST_F(Staging, PipeStagingKeepsTheReserveFree) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  EXPECT_EQ(kovrel::scratch_reserve(0), 0u);
  EXPECT_EQ(kovrel::scratch_reserve(100 << 20), 5u << 20);
  EXPECT_EQ(kovrel::scratch_reserve(10 * kGiB), 512u << 20);
  EXPECT_EQ(kovrel::scratch_reserve(20 * kGiB), kGiB);
  EXPECT_EQ(kovrel::scratch_reserve(250 * kGiB), kGiB);
  struct Case {
    std::uint64_t free, total;  // the file system's figures before staging
    std::size_t size;           // the pipe's length
    std::uint64_t reserve;      // 0: staged
  };
  const std::size_t mib = std::size_t{1} << 20;
  const Case cases[] = {
      {kGiB + 8 * mib, 100 * kGiB, 6 * mib, 0},
      {kGiB + 8 * mib, 100 * kGiB, 12 * mib, kGiB},
      {kGiB + 40 * mib, 100 * kGiB, 36 * mib, 0},  // over several looks at the space
      {kGiB + 40 * mib, 100 * kGiB, 44 * mib, kGiB},
      {30 * mib, 400 * mib, 8 * mib, 0},
      {30 * mib, 400 * mib, 12 * mib, 20 * mib},
      {kGiB, 100 * kGiB, 5 * mib, kGiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.free) + " " + std::to_string(c.size));
    const std::string figures = std::to_string(c.free) + "," + std::to_string(c.total);
    ASSERT_EQ(::setenv(kovrel::kScratchSpaceTestSeamVariable, figures.c_str(), 1), 0);
    const Bytes data = pattern(c.size);
    kovrel::InputFile in;
    feed_pipe(data, &in);
    const char* operation = "";
    const bool ok = kovrel::prepare_input(&in, UINT64_MAX, &operation);
    const int err = errno;
    ::close(in.fd.release());
    reap_children();
    ::unsetenv(kovrel::kScratchSpaceTestSeamVariable);
    EXPECT_EQ(ok, c.reserve == 0);
    EXPECT_EQ(in.reserve_kept, c.reserve);
    if (c.reserve == 0) continue;
    EXPECT_EQ(err, ENOSPC);
    EXPECT_TRUE(in.staging_failed);
    EXPECT_STREQ(operation, "stage");
    EXPECT_TRUE(in.memory.empty());
  }
}

// Endless inputs (/dev/zero here) stop at the reserve, named in one line,
// quickly: kovmira's old file (also --test), kovrel's old and new files
// (also with --memory), and kovmira's staged output of a patch whose new
// file outgrows the room. A file size limit ends a run that would go on.
TEST_F(Staging, EndlessInputsStopAtTheReserve) {
  make_pair(300000);
  const std::size_t big = std::size_t{48} << 20;
  const Bytes zeros(big, 0);
  write_file_bytes(path("zeros.patch"),
                   build_patch({{0, static_cast<std::int64_t>(big), 0}}, {}, zeros,
                               static_cast<std::int64_t>(big)));
  ASSERT_EQ(::setenv(kovrel::kScratchSpaceTestSeamVariable,
                     (std::to_string((std::uint64_t{1} << 30) + (std::uint64_t{24} << 20)) + "," +
                      std::to_string(std::uint64_t{100} << 30))
                         .c_str(),
                     1),
            0);
  const std::string stopped = ": temporary file in " + scratch_ +
                              ": stopped to keep 1.0 GiB of its file system free\n";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string shown;
  };
  const Case cases[] = {
      {kovmira_path(), {"/dev/zero", path("out"), path("patch")}, "/dev/zero"},
      {kovmira_path(), {"--test", "/dev/zero", path("patch")}, "/dev/zero"},
      {kovrel_path(), {"/dev/zero", path("new"), path("p")}, "/dev/zero"},
      {kovrel_path(), {path("old"), "/dev/zero", path("p")}, "/dev/zero"},
      {kovrel_path(), {"--memory=64M", path("old"), "/dev/zero", path("p")}, "/dev/zero"},
      {kovmira_path(), {path("old"), "-", path("zeros.patch")}, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ToolLimits limits;
    limits.file_size = std::uint64_t{256} << 20;
    limits.ignore_sigxfsz = true;
    limits.stdout_mode = StdoutMode::kCapture;
    const ToolRun run = run_tool(c.program, c.args, limits);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "kovrel: " + c.shown + stopped);
    EXPECT_TRUE(run.out.empty());
  }
  // The library's file call stages a descriptor destination the same way.
  EXPECT_EQ(kovrel_apply_file(path("old").c_str(), "/dev/stdout", path("zeros.patch").c_str(),
                              nullptr),
            KOVREL_ERROR_IO);
  kovrel_error_info info{};
  kovrel_last_error(&info, sizeof info);
  EXPECT_EQ(info.role, KOVREL_ROLE_NEW);
  EXPECT_EQ(info.sys_errno, ENOSPC);
  ::unsetenv(kovrel::kScratchSpaceTestSeamVariable);
  EXPECT_TRUE(dir_entries(scratch_).empty());
}

// A patch read once is judged on its first bytes: one that starts with no
// patch header is refused at once, before the rest is staged; --info keeps
// only the ends of a long one and prints what it prints from the file.
// Scratch files are made impossible here (a file size limit of 0), so any
// staging would fail.
TEST_F(Staging, PipedPatchIsJudgedOnItsHeaderAndInfoReadsItsEnds) {
  make_pair(300000);
  ToolRun run = run_tool(kovrel_path(), {"--check", path("old"), path("new"), path("checked")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  ToolLimits no_files;
  no_files.file_size = 0;
  no_files.ignore_sigxfsz = true;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--info", "/dev/zero"}, {"--test", path("old"), "/dev/zero"},
        {path("old"), path("out"), "/dev/zero"}}) {
    SCOPED_TRACE(args[0]);
    run = run_tool(kovmira_path(), args, no_files);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "kovrel: Corrupt patch\n\n");
  }
  for (const char* name : {"patch", "checked"}) {
    SCOPED_TRACE(name);
    Bytes padded = read_file_bytes(path(name));
    if (std::string(name) == "patch") padded.resize(padded.size() + 3 * kovrel::kInMemoryInputLimit, 0);
    write_file_bytes(path("padded"), padded);
    ToolLimits capture;
    capture.stdout_mode = StdoutMode::kCapture;
    const ToolRun from_file = run_tool(kovmira_path(), {"--info", path("padded")}, capture);
    ASSERT_EQ(from_file.exit_status, 0) << from_file.err;
    ToolLimits piped = no_files;
    piped.stdout_mode = StdoutMode::kCapture;
    piped.stdin_data = padded;
    run = run_tool(kovmira_path(), {"--info", "-"}, piped);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, from_file.out);
  }
}

// kovmira takes an old file and a patch through pipes, both past the
// memory limit (the patch with trailing bytes, which it ignores), and
// rebuilds the new file exactly, also through kovrel_apply_file; kovrel
// takes both inputs through pipes past the limit and writes the patch it
// writes from the files.
TEST_F(Staging, LargePipeInputsGiveExactResults) {
  make_pair(kovrel::kInMemoryInputLimit + 300000);
  Bytes padded = patch_;
  padded.resize(patch_.size() + kovrel::kInMemoryInputLimit + 7, 0x5a);
  ToolLimits limits;
  limits.stdin_data = padded;
  limits.input_pipes = {old_data_};
  limits.stdout_mode = StdoutMode::kCapture;
  ToolRun run = run_tool(kovmira_path(), {"/dev/fd/3", "-", "-"}, limits);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(Bytes(run.out.begin(), run.out.end()) == new_data_);
  EXPECT_TRUE(dir_entries(scratch_).empty());

  ToolLimits create;
  create.stdin_data = new_data_;
  create.input_pipes = {old_data_};
  run = run_tool(kovrel_path(), {"/dev/fd/3", "-", path("piped.patch")}, create);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(read_file_bytes(path("piped.patch")) == patch_);
  EXPECT_TRUE(dir_entries(scratch_).empty());

  // The library's file call, its inputs through FIFOs fed by children.
  for (const char* fifo : {"old.fifo", "patch.fifo"}) {
    ASSERT_EQ(::mkfifo(path(fifo).c_str(), 0600), 0);
  }
  for (const auto& [fifo, bytes] : {std::pair{"old.fifo", &old_data_}, {"patch.fifo", &padded}}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = ::open(path(fifo).c_str(), O_WRONLY);
      (void)kovrel::write_fully(fd, bytes->data(), bytes->size());
      ::_exit(0);
    }
  }
  EXPECT_EQ(kovrel_apply_file(path("old.fifo").c_str(), path("lib.out").c_str(),
                              path("patch.fifo").c_str(), nullptr),
            KOVREL_OK);
  reap_children();
  EXPECT_TRUE(read_file_bytes(path("lib.out")) == new_data_);
}

// A staged output (standard output, a pipe) whose scratch directory cannot
// be used, or fills up, ends the run with the scratch file's line before a
// byte reaches the output; the library says so as an I/O failure of the new
// file.
TEST_F(Staging, ScratchFailureOfAStagedOutputSendsNothing) {
  make_pair(300000);
  // A directory nobody but its owner may write; root drops to an ordinary
  // user for that row, with the inputs open to everyone.
  const std::string closed = path("closed");
  ASSERT_EQ(::mkdir(closed.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  for (const char* name : {"old", "patch"}) ASSERT_EQ(::chmod(path(name).c_str(), 0644), 0);
  struct Case {
    const char* tmpdir;  // null: the fixture's
    rlim_t file_size;
    int err;
  };
  const Case cases[] = {
      {"/nonexistent-kovrel-scratch", RLIM_INFINITY, ENOENT},
      {"closed", RLIM_INFINITY, EACCES},
      {nullptr, 65536, EFBIG},  // a scratch file that can grow no further
  };
  for (const Case& c : cases) {
    const std::string dir = c.tmpdir == nullptr ? scratch_
                            : c.tmpdir[0] == '/' ? std::string(c.tmpdir)
                                                 : path(c.tmpdir);
    SCOPED_TRACE(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
    for (const char* spelling : {"-", "/dev/stdout"}) {
      ToolLimits limits;
      limits.stdout_mode = StdoutMode::kCapture;
      limits.file_size = c.file_size;
      limits.ignore_sigxfsz = true;
      limits.as_nobody = c.err == EACCES && ::geteuid() == 0;
      const ToolRun run = run_tool(kovmira_path(), {path("old"), spelling, path("patch")}, limits);
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.err, "kovrel: " + std::string(spelling) + ": temporary file in " + dir + ": " +
                             std::strerror(c.err) + "\n");
      EXPECT_TRUE(run.out.empty());
    }
  }
  ::setenv("TMPDIR", "/nonexistent-kovrel-scratch", 1);
  // The library writes through a descriptor path the same way.
  EXPECT_EQ(kovrel_apply_file(path("old").c_str(), "/dev/stdout", path("patch").c_str(), nullptr),
            KOVREL_ERROR_IO);
  kovrel_error_info info{};
  kovrel_last_error(&info, sizeof info);
  EXPECT_EQ(info.role, KOVREL_ROLE_NEW);
  EXPECT_EQ(info.sys_errno, ENOENT);
  ::setenv("TMPDIR", scratch_.c_str(), 1);
  EXPECT_TRUE(dir_entries(scratch_).empty());
}

// A block device (a loop device over a copy of the old file, as a firmware
// partition would be) is read by position, its length from the device: both
// the command and the library rebuild exactly, also with a checksum trailer
// that checks the old file's length and digest. Needs root and a free loop
// device.
TEST_F(Staging, BlockDeviceOldFileIsReadByPosition) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  // A length the device can hold exactly: whole 512-byte sectors.
  const FilePair pair = generate_pair(PairKind::kSmallEdits, 600000, 29);
  old_data_ = pair.old_data;
  old_data_.resize(old_data_.size() / 512 * 512);
  new_data_ = pair.new_data;
  write_file_bytes(path("old"), old_data_);
  write_file_bytes(path("new"), new_data_);
  ToolRun run = run_tool(kovrel_path(), {"--check", path("old"), path("new"), path("patch")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  ToolLimits capture;
  capture.stdout_mode = StdoutMode::kCapture;
  run = run_tool("/bin/sh", {"-c", "exec losetup -f --show -r \"$0\" 2>/dev/null", path("old")},
                 capture);
  if (run.exit_status != 0 || run.out.empty()) GTEST_SKIP() << "no loop device here";
  const std::string device = run.out.substr(0, run.out.find('\n'));
  struct Detach {
    const std::string& device;
    ~Detach() { run_tool("/bin/sh", {"-c", "exec losetup -d \"$0\"", device}); }
  } detach{device};
  kovrel::InputFile in;
  in.fd.fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  const char* operation = "";
  ASSERT_TRUE(kovrel::prepare_input(&in, UINT64_MAX, &operation)) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(::fstat(in.fd.fd, &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode) && !in.in_memory);  // served from the device itself
  EXPECT_EQ(in.size, old_data_.size());
  EXPECT_TRUE(read_back(&in, 1000, 5000) == Bytes(old_data_.begin() + 1000,
                                                  old_data_.begin() + 6000));
  run = run_kovmira(device, path("out"), path("patch"));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(read_file_bytes(path("out")) == new_data_);
  EXPECT_EQ(kovrel_apply_file(device.c_str(), path("lib.out").c_str(), path("patch").c_str(),
                              nullptr),
            KOVREL_OK);
  EXPECT_TRUE(read_file_bytes(path("lib.out")) == new_data_);
}

// A partition is most often larger than the image it holds: a checked
// patch made from the image applies to a device that holds it at its start
// (the digest covers exactly the recorded size), through the command (also
// --test) and the library; a device whose start is another image is still
// the wrong old file.
TEST_F(Staging, CheckedPatchAppliesToALargerBlockDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  const FilePair pair = generate_pair(PairKind::kSmallEdits, 600001, 31);
  old_data_ = pair.old_data;
  new_data_ = pair.new_data;
  write_file_bytes(path("old"), old_data_);
  write_file_bytes(path("new"), new_data_);
  ToolRun run = run_tool(kovrel_path(), {"--check", path("old"), path("new"), path("patch")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The image, then the rest of a 1 MiB partition; and one whose first
  // byte differs.
  Bytes partition = old_data_;
  partition.resize(1 << 20, 0x77);
  write_file_bytes(path("partition"), partition);
  partition[0] ^= 1;
  write_file_bytes(path("other"), partition);
  std::string devices[2];
  struct Detach {
    std::string* devices;
    ~Detach() {
      for (int k = 0; k < 2; ++k) {
        if (!devices[k].empty()) run_tool("/bin/sh", {"-c", "exec losetup -d \"$0\"", devices[k]});
      }
    }
  } detach{devices};
  for (int k = 0; k < 2; ++k) {
    ToolLimits capture;
    capture.stdout_mode = StdoutMode::kCapture;
    run = run_tool("/bin/sh", {"-c", "exec losetup -f --show -r \"$0\" 2>/dev/null",
                               path(k == 0 ? "partition" : "other")},
                   capture);
    if (run.exit_status != 0 || run.out.empty()) GTEST_SKIP() << "no loop device here";
    devices[k] = run.out.substr(0, run.out.find('\n'));
  }
  run = run_kovmira(devices[0], path("out"), path("patch"));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(read_file_bytes(path("out")) == new_data_);
  run = run_tool(kovmira_path(), {"--test", devices[0], path("patch")});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(kovrel_apply_file(devices[0].c_str(), path("lib.out").c_str(), path("patch").c_str(),
                              nullptr),
            KOVREL_OK);
  EXPECT_TRUE(read_file_bytes(path("lib.out")) == new_data_);
  run = run_kovmira(devices[1], path("out2"), path("patch"));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "kovrel: " + devices[1] + ": not the file this patch was made from\n");
  // A regular file longer than the image is another file.
  run = run_kovmira(path("partition"), path("out3"), path("patch"));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "kovrel: " + path("partition") + ": not the file this patch was made from\n");
}

}  // namespace
