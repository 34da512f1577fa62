// SPDX-License-Identifier: MIT
// Faults around both tools' output: the device fills up, the output directory
// is read-only or missing, an input is a directory, and the process is killed
// part-way through a large run, with unnamed and with named temporary files.
// In every case an output file that existed keeps its content, no partial or
// stray file is left, and the diagnostic names the path that failed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

const Bytes kExisting = {'e', 'x', 'i', 's', 't', 'i', 'n', 'g', '\n'};
constexpr char kTempPrefix[] = ".kovrel-tmp-";

std::vector<std::string> temp_files(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : dir_entries(dir)) {
    if (name.rfind(kTempPrefix, 0) == 0) found.push_back(name);
  }
  return found;
}

// "kovrel: <path>: <system text>\n", the line of a failing file operation.
std::string path_line(const std::string& path, int err) {
  return "kovrel: " + path + ": " + std::strerror(err) + "\n";
}

// The lines with which kovrel reports a failing write to its patch file, as
// the step that meets the failure names it.
bool is_patch_write_failure(const std::string& line, const std::string& patch, int err) {
  const std::string text = std::strerror(err);
  const std::vector<std::string> accepted = {
      path_line(patch, err),
      "kovrel: fwrite(" + patch + "): " + text + "\n",
      "kovrel: fclose: " + text + "\n",
  };
  return std::find(accepted.begin(), accepted.end(), line) != accepted.end();
}

// A patch that turns `old_size` bytes into themselves: one triple, and a
// diff stream of zeros, which bzip2 packs to almost nothing. Gives kovmira a
// large run without running kovrel on large inputs.
Bytes identity_patch(std::int32_t old_size) {
  return build_patch({{old_size, 0, 0}}, Bytes(static_cast<std::size_t>(old_size), 0), {},
                     old_size);
}

// A scratch directory per test with an old file, a new file and the patch
// between them, made by kovrel; mounts made by a test are undone at the end.
class OutputFaults : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_dir("fault");
    const FilePair pair = generate_pair(PairKind::kRandom, 40000, 17);
    new_data_ = pair.new_data;
    write_file_bytes(path("old"), pair.old_data);
    write_file_bytes(path("new"), pair.new_data);
    const ToolRun made = run_kovrel(path("old"), path("new"), path("patch"));
    ASSERT_EQ(made.exit_status, 0) << made.err;
    patch_ = read_file_bytes(path("patch"));
  }

  void TearDown() override {
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    remove_tree(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A directory holding a file `name` with kExisting, on a tmpfs mount of
  // `size` (made read-only afterwards when asked). False when this process
  // may not mount.
  bool mount_output_dir(const std::string& dir, const char* size, bool read_only,
                        const std::string& name) {
    ::mkdir(dir.c_str(), 0755);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      skip_reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return false;
    }
    mounts_.push_back(dir);
    write_file_bytes(dir + "/" + name, kExisting);
    if (read_only &&
        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      skip_reason_ = std::string("cannot remount read-only: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  void expect_existing(const std::string& file) const {
    EXPECT_EQ(read_file_bytes(file), kExisting) << file << " changed";
  }

  void expect_no_temp(const std::string& dir) const {
    EXPECT_TRUE(temp_files(dir).empty()) << "temporary file left in " << dir;
  }

  std::string dir_;
  Bytes new_data_;
  Bytes patch_;
  std::vector<std::string> mounts_;
  std::string skip_reason_;
};

TEST_F(OutputFaults, FileSizeLimitStopsBothToolsCleanly) {
  write_file_bytes(path("target"), kExisting);
  ToolLimits limits;
  limits.ignore_sigxfsz = true;
  limits.file_size = new_data_.size() / 2;
  const ToolRun applied =
      run_tool(kovmira_path(), {path("old"), path("target"), path("patch")}, limits);
  EXPECT_EQ(applied.exit_status, 1);
  EXPECT_EQ(applied.err, path_line(path("target"), EFBIG));
  expect_existing(path("target"));

  limits.file_size = patch_.size() / 2;
  const ToolRun created =
      run_tool(kovrel_path(), {path("old"), path("new"), path("target")}, limits);
  EXPECT_EQ(created.exit_status, 1);
  EXPECT_TRUE(is_patch_write_failure(created.err, path("target"), EFBIG)) << created.err;
  expect_existing(path("target"));
  expect_no_temp(dir_);
}

// Without SIGXFSZ ignored, the signal ends the process; with a named
// temporary file its handler removes it, an unnamed one dies with the process.
TEST_F(OutputFaults, FileSizeSignalLeavesNoTempFile) {
  for (const bool named : {false, true}) {
    if (named && !can_deny_tmpfile()) continue;
    SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
    write_file_bytes(path("target"), kExisting);
    ToolLimits limits;
    limits.deny_tmpfile = named;
    limits.file_size = new_data_.size() / 2;
    const ToolRun applied =
        run_tool(kovmira_path(), {path("old"), path("target"), path("patch")}, limits);
    EXPECT_EQ(applied.term_signal, SIGXFSZ);
    limits.file_size = patch_.size() / 2;
    const ToolRun created =
        run_tool(kovrel_path(), {path("old"), path("new"), path("target")}, limits);
    EXPECT_EQ(created.term_signal, SIGXFSZ);
    expect_existing(path("target"));
    EXPECT_EQ(dir_entries(dir_), (std::vector<std::string>{"new", "old", "patch", "target"}));
  }
}

// /dev/full is a character device: written directly, every write fails.
TEST_F(OutputFaults, DevFullIsReportedByName) {
  const ToolRun created = run_kovrel(path("old"), path("new"), "/dev/full");
  EXPECT_EQ(created.exit_status, 1);
  EXPECT_TRUE(is_patch_write_failure(created.err, "/dev/full", ENOSPC)) << created.err;
  const ToolRun applied = run_kovmira(path("old"), "/dev/full", path("patch"));
  EXPECT_EQ(applied.exit_status, 1);
  EXPECT_EQ(applied.err, path_line("/dev/full", ENOSPC));
  EXPECT_TRUE(temp_files("/dev").empty());
}

TEST_F(OutputFaults, FullFileSystemKeepsExistingOutput) {
  const std::string full = path("full");
  if (!mount_output_dir(full, "16k", false, "target")) GTEST_SKIP() << skip_reason_;
  const ToolRun applied = run_kovmira(path("old"), full + "/target", path("patch"));
  EXPECT_EQ(applied.exit_status, 1);
  EXPECT_EQ(applied.err, path_line(full + "/target", ENOSPC));
  expect_existing(full + "/target");
  const ToolRun created = run_kovrel(path("old"), path("new"), full + "/target");
  EXPECT_EQ(created.exit_status, 1);
  EXPECT_TRUE(is_patch_write_failure(created.err, full + "/target", ENOSPC)) << created.err;
  expect_existing(full + "/target");
  expect_no_temp(full);
}

TEST_F(OutputFaults, ReadOnlyDirectoryIsReportedByName) {
  const std::string ro = path("ro");
  if (!mount_output_dir(ro, "1m", true, "target")) GTEST_SKIP() << skip_reason_;
  const ToolRun applied = run_kovmira(path("old"), ro + "/target", path("patch"));
  EXPECT_EQ(applied.exit_status, 1);
  EXPECT_EQ(applied.err, path_line(ro + "/target", EROFS));
  const ToolRun created = run_kovrel(path("old"), path("new"), ro + "/target");
  EXPECT_EQ(created.exit_status, 1);
  EXPECT_EQ(created.err, path_line(ro + "/target", EROFS));
  expect_existing(ro + "/target");
  EXPECT_EQ(dir_entries(ro), std::vector<std::string>{"target"});
}

TEST_F(OutputFaults, MissingDirectoryIsReportedByName) {
  const std::string missing = path("missing") + "/target";
  const ToolRun applied = run_kovmira(path("old"), missing, path("patch"));
  EXPECT_EQ(applied.exit_status, 1);
  EXPECT_EQ(applied.err, path_line(missing, ENOENT));
  const ToolRun created = run_kovrel(path("old"), path("new"), missing);
  EXPECT_EQ(created.exit_status, 1);
  EXPECT_EQ(created.err, path_line(missing, ENOENT));
  struct stat st;
  EXPECT_NE(::stat(path("missing").c_str(), &st), 0);
}

// Each path in turn names a directory; the output path names an existing file
// unless it is the directory.
TEST_F(OutputFaults, DirectoryInsteadOfFile) {
  const std::string d = path("adir");
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  const std::string out = path("target");
  struct Case {
    bool creator;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {false, {d, out, path("patch")}, path_line(d, EISDIR)},
      {false, {path("old"), out, d}, "kovrel: fread(" + d + "): " + std::strerror(EISDIR) + "\n"},
      {false, {path("old"), d, path("patch")}, path_line(d, EISDIR)},
      {true, {d, path("new"), out}, path_line(d, EISDIR)},
      {true, {path("old"), d, out}, path_line(d, EISDIR)},
      {true, {path("old"), path("new"), d}, path_line(d, EISDIR)},
  };
  for (const Case& c : cases) {
    write_file_bytes(out, kExisting);
    const ToolRun run = run_tool(c.creator ? kovrel_path() : kovmira_path(), c.args);
    const std::string what = std::string(c.creator ? "kovrel" : "kovmira") + " " +
                             c.args[0] + " " + c.args[1] + " " + c.args[2];
    EXPECT_EQ(run.exit_status, 1) << what;
    EXPECT_EQ(run.err, c.line) << what;
    expect_existing(out);
    EXPECT_TRUE(dir_entries(d).empty()) << what;
  }
  expect_no_temp(dir_);
}

// --- A kill part-way through a large run -------------------------------------

constexpr std::int32_t kLargeSize = 30 << 20;

const Bytes& large_random() {
  static const Bytes bytes = random_bytes(kLargeSize, 99);
  return bytes;
}

// True when process `pid` holds a descriptor of a file in `dir`: its
// temporary output, named or not (an unnamed one reads "dir/#123 (deleted)").
bool holds_file_in(pid_t pid, const std::string& dir) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& name : dir_entries(fd_dir)) {
    char link[4096];
    const ssize_t len = ::readlink((fd_dir + "/" + name).c_str(), link, sizeof link - 1);
    if (len <= 0) continue;
    if (std::string(link, static_cast<std::size_t>(len)).rfind(dir + "/", 0) == 0) return true;
  }
  return false;
}

struct KillResult {
  bool signalled = false;    // ended by the signal that was sent
  bool temp_seen = false;    // the signal went while the output was being written
  int exit_status = -1;
  std::string err;
};

// Starts the tool, waits until it holds its temporary output file in `dir`,
// waits `delay` more, and sends `sig`.
KillResult run_and_kill(const std::string& program, const std::vector<std::string>& args,
                        const std::string& dir, const ToolLimits& limits, int sig,
                        std::chrono::milliseconds delay) {
  std::vector<std::string> copies = args;
  std::string prog = program;
  std::vector<char*> argv = {prog.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string err_path = dir + "/../kill.err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(err_fd, 2);
    if (!apply_child_limits(limits)) ::_exit(125);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  KillResult r;
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  bool exited = false;
  while (!exited && std::chrono::steady_clock::now() < give_up) {
    if (holds_file_in(pid, dir)) {
      r.temp_seen = true;
      std::this_thread::sleep_for(delay);
      ::kill(pid, sig);
      break;
    }
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (!exited) {
    if (!r.temp_seen) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  r.signalled = WIFSIGNALED(status) && WTERMSIG(status) == sig;
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const Bytes err = read_file_bytes(err_path);
  r.err.assign(err.begin(), err.end());
  return r;
}

struct KillCase {
  const char* name;
  bool creator;
  int sig;
  int delay_ms;
  bool named;  // the file system offers no unnamed files: the named fallback
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledPartWay : public OutputFaults, public testing::WithParamInterface<KillCase> {};

// The output's directory lists exactly what it listed before the run: the
// target, with its old content unless the run had already finished. SIGKILL
// finds an unnamed temporary file, which dies with the process; a signal
// that can be caught finds a named one, which its handler removes.
TEST_P(KilledPartWay, NothingIsLeftBehind) {
  const KillCase& c = GetParam();
  ToolLimits limits;
  limits.deny_tmpfile = c.named;
  if (c.named && !can_deny_tmpfile()) GTEST_SKIP() << "seccomp is not available here";
  const std::string out_dir = path("out");
  ASSERT_EQ(::mkdir(out_dir.c_str(), 0755), 0);
  const std::string target = out_dir + "/target";
  std::vector<std::string> args;
  Bytes complete;  // what the target holds once a run has finished
  if (c.creator) {
    // A small old file sorts at once; the scan over a large random new file
    // runs for seconds while the patch's temporary file grows.
    write_file_bytes(path("big-new"), large_random());
    args = {path("old"), path("big-new"), target};
  } else {
    write_file_bytes(path("big-old"), large_random());
    write_file_bytes(path("big-patch"), identity_patch(kLargeSize));
    args = {path("big-old"), target, path("big-patch")};
    complete = large_random();
  }
  bool hit = false;
  for (int attempt = 0; attempt < 5 && !hit; ++attempt) {
    write_file_bytes(target, kExisting);
    const std::vector<std::string> before = dir_entries(out_dir);
    const KillResult r = run_and_kill(c.creator ? kovrel_path() : kovmira_path(), args,
                                      out_dir, limits, c.sig,
                                      std::chrono::milliseconds(c.delay_ms));
    const Bytes now = read_file_bytes(target);
    EXPECT_EQ(dir_entries(out_dir), before) << "a stray file was left";
    if (r.signalled) {
      EXPECT_TRUE(now == kExisting || (!complete.empty() && now == complete))
          << "partial output under the target's name";
      hit = r.temp_seen && now == kExisting;
      if (hit) {
        std::printf("%s: signal landed on attempt %d while the output was being written\n",
                    c.name, attempt + 1);
      }
    } else {
      // Finished before the signal landed: then it must have succeeded.
      ASSERT_EQ(r.exit_status, 0) << r.err;
      if (!complete.empty()) {
        EXPECT_EQ(now, complete);
      }
    }
  }
  EXPECT_TRUE(hit) << "the signal never landed while the output was being written";
}

INSTANTIATE_TEST_SUITE_P(
    BothTools, KilledPartWay,
    testing::Values(KillCase{"CreatorSigkill", true, SIGKILL, 300, false},
                    KillCase{"ApplierSigkill", false, SIGKILL, 0, false},
                    KillCase{"CreatorSigquitNamed", true, SIGQUIT, 300, true},
                    KillCase{"ApplierSigusr1Named", false, SIGUSR1, 0, true},
                    KillCase{"CreatorSigtermNamed", true, SIGTERM, 300, true}),
    [](const testing::TestParamInfo<KillCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
