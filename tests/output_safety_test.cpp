// SPDX-License-Identifier: MIT
// What both tools do with what already stands at the output path, and with
// inputs that are pipes: open descriptors are written through, files the user
// may not write are refused, links and owners survive, nothing stray is left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "output_file.h"
#include "pair_generator.h"
#include "patch_builder.h"
#include "run_tool.h"
#include "sanitizer.h"
#include "scratch_dir.h"

// The file layer's names this file uses unqualified.
using kovrel::OutputUse;
using kovrel::open_output;
using kovrel::sync_output;
using kovrel::commit_output;

using namespace kovrel;

namespace {

const Bytes kExisting = {'e', 'x', 'i', 's', 't', 'i', 'n', 'g', '\n'};

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string path_line(const std::string& path, int err) {
  return "kovrel: " + path + ": " + std::strerror(err) + "\n";
}

// A scratch directory with an old file, a new file, the patch between them
// made by kovrel into a plain file, and the bytes each tool should output.
class OutputSafety : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_dir("safety");
    const FilePair pair = generate_pair(PairKind::kRandom, 20000, 41);
    old_data_ = pair.old_data;
    new_data_ = pair.new_data;
    write_file_bytes(path("old"), old_data_);
    write_file_bytes(path("new"), new_data_);
    const ToolRun made = run_kovrel(path("old"), path("new"), path("patch"));
    ASSERT_EQ(made.exit_status, 0) << made.err;
    patch_ = read_file_bytes(path("patch"));
  }
  void TearDown() override {
    for (const std::string& f : immutable_) set_immutable(f, false);
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    remove_tree(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The arguments that make `creator` write its output to `out`, and what the
  // output then holds.
  std::vector<std::string> args_for(bool creator, const std::string& out) const {
    if (creator) return {path("old"), path("new"), out};
    return {path("old"), out, path("patch")};
  }
  const Bytes& output_of(bool creator) const { return creator ? patch_ : new_data_; }
  static std::string tool(bool creator) { return creator ? kovrel_path() : kovmira_path(); }
  static const char* tool_name(bool creator) { return creator ? "kovrel" : "kovmira"; }

  static bool set_immutable(const std::string& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  std::string dir_;
  Bytes old_data_, new_data_, patch_;
  std::vector<std::string> immutable_;
  std::vector<std::string> mounts_;
};

// A path naming the tool's standard output, spelled in several ways, is written
// through the descriptor: appended where it was opened to append, written at
// its offset without truncating the rest otherwise, piped as it is.
TEST_F(OutputSafety, DescriptorPathsAreWrittenThrough) {
  ASSERT_EQ(::symlink("/dev/stdout", path("to-stdout").c_str()), 0);
  const Bytes long_existing(50000, 'L');
  struct Case {
    const char* spelling;
    StdoutMode mode;
  };
  const Case cases[] = {
      {"/dev/stdout", StdoutMode::kAppend},     {"/dev/fd/1", StdoutMode::kAppend},
      {"/proc/self/fd/1", StdoutMode::kAppend}, {"to-stdout", StdoutMode::kAppend},
      {"/dev/stdout", StdoutMode::kOverwrite},  {"/dev/stdout", StdoutMode::kCapture},
      {"/dev/fd/1", StdoutMode::kCapture},
  };
  for (const bool creator : {true, false}) {
    for (const Case& c : cases) {
      const std::string spelling =
          c.spelling[0] == '/' ? std::string(c.spelling) : path(c.spelling);
      SCOPED_TRACE(std::string(tool_name(creator)) + " to " + spelling + " mode " +
                   std::to_string(static_cast<int>(c.mode)));
      const Bytes& before = c.mode == StdoutMode::kOverwrite ? long_existing : kExisting;
      write_file_bytes(path("log"), before);
      ToolLimits limits;
      limits.stdout_mode = c.mode;
      limits.stdout_path = path("log");
      const ToolRun run = run_tool(tool(creator), args_for(creator, spelling), limits);
      ASSERT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      const Bytes& out = output_of(creator);
      if (c.mode == StdoutMode::kAppend) {
        EXPECT_EQ(read_file_bytes(path("log")), concat(kExisting, out));
      } else if (c.mode == StdoutMode::kOverwrite) {
        Bytes expected = long_existing;
        std::copy(out.begin(), out.end(), expected.begin());
        EXPECT_EQ(read_file_bytes(path("log")), expected);
      } else {
        EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), out);
        EXPECT_EQ(read_file_bytes(path("log")), kExisting);
      }
      EXPECT_EQ(dir_entries(dir_),
                (std::vector<std::string>{"log", "new", "old", "patch", "to-stdout"}));
    }
  }
}

// A descriptor that is closed, or open only for reading (a pipe's read end at
// /dev/fd/3), is refused before any work with the errno its open would give.
TEST_F(OutputSafety, UnusableDescriptorPathsAreRefused) {
  for (const bool creator : {true, false}) {
    SCOPED_TRACE(tool_name(creator));
    ToolRun run = run_tool(tool(creator), args_for(creator, "/dev/fd/9"));
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, path_line("/dev/fd/9", ENOENT));
    ToolLimits limits;
    limits.input_pipes = {Bytes{}};
    run = run_tool(tool(creator), args_for(creator, "/dev/fd/3"), limits);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, path_line("/dev/fd/3", EBADF));
  }
}

// An existing output that opening for writing refuses is refused with that
// open's diagnostic, and stays as it was.
TEST_F(OutputSafety, UnwritableDestinationsAreRefused) {
  const bool root = ::geteuid() == 0;
  // Root may write a read-only file, so drop to an ordinary user for that row;
  // the directory is open to everyone, so only the file itself can refuse.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  for (const char* name : {"old", "new", "patch"}) ::chmod(path(name).c_str(), 0644);
  struct Case {
    const char* name;
    int err;
  };
  const Case cases[] = {{"read-only", EACCES}, {"immutable", EPERM}};
  for (const bool creator : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tool_name(creator)) + " " + c.name);
      const std::string target = path(c.name);
      write_file_bytes(target, kExisting);
      ToolLimits limits;
      if (c.err == EACCES) {
        ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
        limits.as_nobody = root;
        if (root) {
          ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
        }
      } else {
        if (!root || !set_immutable(target, true)) {
          std::printf("%s: skipped, cannot set the immutable flag here\n", c.name);
          ::unlink(target.c_str());
          continue;
        }
        immutable_.push_back(target);
      }
      const ToolRun run = run_tool(tool(creator), args_for(creator, target), limits);
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.err, path_line(target, c.err));
      EXPECT_EQ(read_file_bytes(target), kExisting);
      EXPECT_EQ(dir_entries(dir_).size(), 4u) << "a stray file was left";
      if (c.err == EPERM) {
        set_immutable(target, false);
        immutable_.clear();
      }
      ::unlink(target.c_str());
    }
  }
}

// A running program (ETXTBSY for a writing open) is still replaced: the rename
// leaves the running process its own copy.
TEST_F(OutputSafety, RunningProgramIsReplaced) {
  const std::string program = path("program");
  write_file_bytes(program, read_file_bytes("/bin/sleep"));
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The program is busy once the child runs it.
  bool busy = false;
  for (int i = 0; i < 2000 && !busy; ++i) {
    const int fd = ::open(program.c_str(), O_WRONLY);
    busy = fd < 0 && errno == ETXTBSY;
    if (fd >= 0) ::close(fd);
    if (!busy) ::usleep(1000);
  }
  EXPECT_TRUE(busy) << "the copied program never ran";
  const ToolRun run = run_kovmira(path("old"), program, path("patch"));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_file_bytes(program), new_data_);
  struct stat st;
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Every link of a destination with several sees the result; owner, group and
// mode of a file root replaces stay what they were.
TEST_F(OutputSafety, LinksOwnerAndModeSurvive) {
  const bool root = ::geteuid() == 0;
  for (const bool creator : {true, false}) {
    SCOPED_TRACE(tool_name(creator));
    const std::string target = path("target");
    const std::string alias = path("alias");
    write_file_bytes(target, kExisting);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(::link(target.c_str(), alias.c_str()), 0);
    struct stat before;
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    ToolRun run = run_tool(tool(creator), args_for(creator, target));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(read_file_bytes(target), output_of(creator));
    EXPECT_EQ(read_file_bytes(alias), output_of(creator));
    struct stat after;
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    ::unlink(alias.c_str());

    // A single link again: replaced by rename, owner and group carried over.
    write_file_bytes(target, kExisting);
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    run = run_tool(tool(creator), args_for(creator, target));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(read_file_bytes(target), output_of(creator));
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    if (root) {
      EXPECT_EQ(after.st_uid, 65534u);
      EXPECT_EQ(after.st_gid, 65534u);
    }
    ::unlink(target.c_str());
    EXPECT_EQ(dir_entries(dir_), (std::vector<std::string>{"new", "old", "patch"}));
  }
}

// A replaced file keeps its whole mode, set-user-ID and set-group-ID bits
// included, where its owner and group are kept.
TEST_F(OutputSafety, SetIdBitsSurviveWithTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "the group may not be this process's";
  for (const bool creator : {true, false}) {
    SCOPED_TRACE(tool_name(creator));
    for (const mode_t mode : {mode_t{04755}, mode_t{02750}, mode_t{06711}}) {
      const std::string target = path("target");
      write_file_bytes(target, kExisting);
      ASSERT_EQ(::chmod(target.c_str(), mode), 0);
      const ToolRun run = run_tool(tool(creator), args_for(creator, target));
      ASSERT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(read_file_bytes(target), output_of(creator));
      struct stat after;
      ASSERT_EQ(::stat(target.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & 07777, mode);
      ::unlink(target.c_str());
    }
  }
}

// A catchable signal during an in-place update waits until the copy is
// complete and synced, then acts: the destination is never torn. The
// destination has two links, so the 48 MiB result is staged and copied in;
// the signal is sent as soon as its first bytes show there.
TEST_F(OutputSafety, SignalsWaitForTheInPlaceCopy) {
  constexpr std::int32_t kSize = 48 << 20;
  Bytes old_data(static_cast<std::size_t>(kSize));
  for (std::size_t i = 0; i < old_data.size(); ++i) {
    old_data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  }
  Bytes diff(old_data.size(), 0);
  for (std::size_t i = 0; i < diff.size(); i += 512) diff[i] = 1;
  Bytes expected = old_data;
  for (std::size_t i = 0; i < expected.size(); i += 512) ++expected[i];
  write_file_bytes(path("big-old"), old_data);
  write_file_bytes(path("big-patch"), build_patch({{kSize, 0, 0}}, diff, {}, kSize));
  const std::string target = path("target");
  const std::string alias = path("alias");
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    write_file_bytes(target, kExisting);
    ASSERT_EQ(::link(target.c_str(), alias.c_str()), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(kovmira_path().c_str(), "kovmira", path("big-old").c_str(), target.c_str(),
              path("big-patch").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits for the copy to begin (or the run to end), then signals.
    const int fd = ::open(target.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int status = 0;
    bool ended = false;
    for (;;) {
      std::uint8_t head[64];
      const ssize_t got = ::pread(fd, head, kExisting.size(), 0);
      if (got != static_cast<ssize_t>(kExisting.size()) ||
          std::memcmp(head, kExisting.data(), kExisting.size()) != 0) {
        break;
      }
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      ::usleep(100);
    }
    ::close(fd);
    if (!ended) {
      ::kill(pid, sig);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    // Ended by the signal once the copy was done, or done before it came.
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == sig) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "status " << status;
    EXPECT_TRUE(read_file_bytes(target) == expected);
    EXPECT_TRUE(read_file_bytes(alias) == expected);
    ::unlink(alias.c_str());
    ::unlink(target.c_str());
  }
}

// An endless input (a character device, like a pipe that never ends) is
// read through a scratch file on disk, not into memory: under an
// address-space limit both tools stop only when the scratch file can grow no
// further, with that file's line, and leave nothing behind.
TEST_F(OutputSafety, EndlessInputIsStagedNotHeld) {
  if (kUnderSanitizer) GTEST_SKIP() << "sanitized builds need far more address space";
  const std::string scratch = path("scratch");
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  ASSERT_EQ(::setenv("TMPDIR", scratch.c_str(), 1), 0);
  const std::string full = "kovrel: /dev/zero: temporary file in " + scratch + ": " +
                           std::strerror(EFBIG) + "\n";
  const std::string limited =
      "ulimit -v 1000000 && ulimit -f 16384 && exec \"$0\" \"$1\" \"$2\" \"$3\"";
  ToolLimits limits;
  limits.ignore_sigxfsz = true;
  ToolRun run = run_tool("/bin/sh", {"-c", limited, kovmira_path(), "/dev/zero", path("out"),
                                     path("patch")}, limits);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, full);
  run = run_tool("/bin/sh", {"-c", limited, kovrel_path(), "/dev/zero", path("new"),
                             path("out")}, limits);
  ::unsetenv("TMPDIR");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, full);
  EXPECT_EQ(dir_entries(dir_), (std::vector<std::string>{"new", "old", "patch", "scratch"}));
  EXPECT_TRUE(dir_entries(scratch).empty());
}

// A file that may be written in a directory that refuses new files is
// written, as a plain open for writing would allow: in place, with no stray.
TEST_F(OutputSafety, WritableFileInClosedDirectoryIsUpdated) {
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  for (const char* name : {"old", "new", "patch"}) ::chmod(path(name).c_str(), 0644);
  const std::string closed = path("closed");
  ASSERT_EQ(::mkdir(closed.c_str(), 0755), 0);
  const std::string target = closed + "/target";
  for (const bool creator : {true, false}) {
    SCOPED_TRACE(tool_name(creator));
    ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
    write_file_bytes(target, kExisting);
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
    struct stat before;
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    ToolLimits limits;
    limits.as_nobody = root;
    const ToolRun run = run_tool(tool(creator), args_for(creator, target), limits);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(read_file_bytes(target), output_of(creator));
    struct stat after;
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(dir_entries(closed), std::vector<std::string>{"target"});
  }
  ::chmod(closed.c_str(), 0755);
}

// Updating a linked file in place on a device too small for the result fails
// before the file changes: its blocks are reserved first.
TEST_F(OutputSafety, LinkedDestinationOnFullDeviceStaysWhole) {
  const std::string small = path("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=32k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  mounts_.push_back(small);
  const std::string target = small + "/target";
  write_file_bytes(target, kExisting);
  ASSERT_EQ(::link(target.c_str(), (small + "/alias").c_str()), 0);
  // The temporary of 20000 bytes fits in 32k; a second copy does not.
  const ToolRun run = run_kovmira(path("old"), target, path("patch"));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, path_line(target, ENOSPC));
  EXPECT_EQ(read_file_bytes(target), kExisting);
  EXPECT_EQ(dir_entries(small), (std::vector<std::string>{"alias", "target"}));
}

// Inputs that cannot be measured first (pipes, FIFOs, /dev/stdin) are read to
// their end; the patch is the one made from plain files.
TEST_F(OutputSafety, InputsFromPipes) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Past the first read chunks, so that several are joined.
  const FilePair large = generate_pair(PairKind::kRandom, 300000, 43);
  write_file_bytes(path("large-old"), large.old_data);
  write_file_bytes(path("large-new"), large.new_data);
  ASSERT_EQ(run_kovrel(path("large-old"), path("large-new"), path("large-patch")).exit_status, 0);
  const Bytes large_patch = read_file_bytes(path("large-patch"));
  struct Case {
    const char* name;
    std::vector<std::string> args;  // old, new
    std::vector<Bytes> pipes;       // fed as /dev/fd/3, 4, ...
    Bytes stdin_data;
    bool fifo_old;
    const Bytes* patch;
  };
  const Case cases[] = {
      {"both from process substitution", {"/dev/fd/3", "/dev/fd/4"},
       {old_data_, new_data_}, {}, false, &patch_},
      {"new from /dev/stdin", {path("old"), "/dev/stdin"}, {}, new_data_, false, &patch_},
      {"old from a FIFO", {fifo, path("new")}, {}, {}, true, &patch_},
      {"large pipes", {"/dev/fd/3", "/dev/fd/4"}, {large.old_data, large.new_data}, {}, false,
       &large_patch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolLimits limits;
    limits.input_pipes = c.pipes;
    limits.stdin_data = c.stdin_data;
    pid_t writer = -1;
    if (c.fifo_old) {
      writer = ::fork();
      if (writer == 0) {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        const bool ok = fd >= 0 && ::write(fd, old_data_.data(), old_data_.size()) ==
                                       static_cast<ssize_t>(old_data_.size());
        ::_exit(ok ? 0 : 1);
      }
    }
    const ToolRun run = run_tool(kovrel_path(), {c.args[0], c.args[1], path("out")}, limits);
    if (writer > 0) ::waitpid(writer, nullptr, 0);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(read_file_bytes(path("out")), *c.patch);
  }
  // kovmira loads its old file the same way.
  ToolLimits limits;
  limits.input_pipes = {old_data_};
  const ToolRun run = run_tool(kovmira_path(), {"/dev/fd/3", path("out"), path("patch")}, limits);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_file_bytes(path("out")), new_data_);
  // An empty pipe is an empty file.
  limits.input_pipes = {Bytes{}};
  const ToolRun empty = run_tool(kovrel_path(), {"/dev/fd/3", path("new"), path("out")}, limits);
  EXPECT_EQ(empty.exit_status, 0) << empty.err;
}

// Bytes waiting on the read end `fd` of a pipe, without blocking.
std::string drain(int fd) {
  std::string got;
  struct pollfd p = {fd, POLLIN, 0};
  char buf[256];
  while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A caller that never seeks writes straight through the descriptor; one that
// may seek sees its bytes reach the descriptor only at commit.
TEST(OutputFileCalls, DescriptorUses) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string name = "/dev/fd/" + std::to_string(ends[1]);
  for (const OutputUse use : {OutputUse::kForwardOnly, OutputUse::kMaySeek}) {
    const bool forward = use == OutputUse::kForwardOnly;
    SCOPED_TRACE(forward ? "forward only" : "may seek");
    kovrel::OutputFile out;
    ASSERT_TRUE(open_output(name.c_str(), &out, use)) << std::strerror(errno);
    ASSERT_EQ(::write(out.fd, "abc", 3), 3);
    EXPECT_EQ(drain(ends[0]), forward ? "abc" : "");
    ASSERT_TRUE(sync_output(out));
    ASSERT_EQ(::close(out.fd), 0);
    ASSERT_TRUE(commit_output(&out)) << std::strerror(errno);
    EXPECT_EQ(drain(ends[0]), forward ? "" : "abc");
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(OutputFileCalls, CommitFailureLines) {
  ::OutputFile out;  // the commands' type, which fatal_commit_failure takes
  EXPECT_EXIT(
      {
        errno = ENOSPC;
        fatal_commit_failure(out, "p");
      },
      testing::ExitedWithCode(1), "^kovrel: p: No space left on device\n$");
  out.written_in_part = true;
  EXPECT_EXIT(
      {
        errno = EIO;
        fatal_commit_failure(out, "p");
      },
      testing::ExitedWithCode(1), "^kovrel: p: written in part: Input/output error\n$");
}

}  // namespace
