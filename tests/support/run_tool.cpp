// SPDX-License-Identifier: MIT
// Child-process runner for command tests.
#include "run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "scratch_dir.h"

// Runs a command in a forked child with chosen descriptors and limits, and returns its exit status
// or signal with the captured output. run_tool makes all pipes first, forks the tool, then forks
// one feeder per input pipe, so that input is written while the parent reads output. The child
// wires its descriptors, calls apply_child_limits and execs; a failed limit, output open or exec
// ends it with status 125, 126 or 127. The parent drops the pipe ends it does not read, polls
// until end of file, and only then reaps the tool and the feeders.
std::string kovmira_path() { return KOVREL_BUILD_DIR "/kovmira"; }
std::string kovrel_path() { return KOVREL_BUILD_DIR "/kovrel"; }

namespace {

constexpr int kNobody = 65534;
#ifndef __O_TMPFILE
#define __O_TMPFILE 020000000
#endif

// A seccomp filter that fails openat with O_TMPFILE as EOPNOTSUPP and lets
// every other call through.
bool install_tmpfile_denial() {
#if defined(__x86_64__)
  // Jump offsets count the statements skipped: a foreign architecture skips 5 and a call other
  // than openat skips 3, both landing on the final ALLOW, so adding or removing a statement means
  // recounting them. The flag test uses __O_TMPFILE alone because O_TMPFILE also contains
  // O_DIRECTORY, which would match ordinary directory opens.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, __O_TMPFILE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                               filter};
  // Without this the kernel refuses a filter from a process lacking CAP_SYS_ADMIN, as the child is
  // after dropping to nobody.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

// Starts a child that writes `data` to `write_fd` and exits; every other
// descriptor in `close_fds` is closed in it first.
pid_t start_feeder(int write_fd, const std::vector<std::uint8_t>& data,
                   const std::vector<int>& close_fds) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid != 0) return pid;
  // A leftover write end would keep a reader from seeing end of file, and a leftover read end of
  // this pipe would leave the feeder blocked on a full pipe after the tool has exited.
  for (const int fd : close_fds) {
    if (fd != write_fd) ::close(fd);
  }
  // With the default action a feeder dies quietly when the tool exits without reading all its
  // input, even if the test program ignores SIGPIPE.
  std::signal(SIGPIPE, SIG_DFL);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::write(write_fd, data.data() + done, data.size() - done);
    if (put <= 0) ::_exit(1);
    done += static_cast<std::size_t>(put);
  }
  ::_exit(0);
}

// The tools' copies for the rows that drop to nobody, in a directory open to
// all: the build tree may sit where only its owner can enter (a checkout
// under root's 0700 home). Made once per program and removed at exit; forked
// children leave through _exit and do not remove it.
class CopiesForNobody {
 public:
  ~CopiesForNobody() {
    if (!dir_.empty()) remove_tree(dir_);
  }
  const std::string& path_of(const std::string& program) {
    auto found = copies_.find(program);
    if (found != copies_.end()) return found->second;
    if (dir_.empty()) {
      dir_ = make_scratch_dir("tools");
      // mkdtemp creates the directory with mode 0700, which nobody could not enter.
      if (::chmod(dir_.c_str(), 0755) != 0) throw std::runtime_error("chmod " + dir_);
    }
    // The count keeps equal base names apart: a first copy of /a/kovrel is named 0-kovrel. Without
    // a slash, npos + 1 wraps to 0 and the whole name is used.
    const std::string copy = dir_ + "/" + std::to_string(copies_.size()) + "-" +
                             program.substr(program.find_last_of('/') + 1);
    {
      std::ifstream in(program, std::ios::binary);
      std::ofstream out(copy, std::ios::binary);
      out << in.rdbuf();
      if (!in || !out) throw std::runtime_error("cannot copy " + program + " to " + copy);
    }
    if (::chmod(copy.c_str(), 0755) != 0) throw std::runtime_error("chmod " + copy);
    return copies_.emplace(program, copy).first->second;
  }

 private:
  std::string dir_;
  std::map<std::string, std::string> copies_;
};

}  // namespace

bool can_deny_tmpfile() {
  const pid_t pid = ::fork();
  // An installed seccomp filter cannot be removed, so the trial happens in a child that exits at
  // once.
  if (pid == 0) ::_exit(install_tmpfile_denial() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string pty_unavailable() {
  int controller = -1;
  int terminal = -1;
  if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0) {
    return std::strerror(errno);
  }
  ::close(controller);
  ::close(terminal);
  return "";
}

bool apply_child_limits(const ToolLimits& limits) {
  if (limits.file_size != RLIM_INFINITY) {
    const struct rlimit lim = {limits.file_size, limits.file_size};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return false;
  }
  const struct rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Ignored signals stay ignored across exec, so the default is set explicitly rather than
  // inherited from the test program.
  std::signal(SIGXFSZ, limits.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
  if (limits.as_nobody) {
    // Groups and gid go first: once setuid has given up root, the process may no longer change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      return false;
    }
  }
  return !limits.deny_tmpfile || install_tmpfile_denial();
}

ToolRun run_tool(const std::string& tool_path,
                 const std::vector<std::string>& args,
                 const ToolLimits& limits, const std::string& argv0) {
  static CopiesForNobody copies_for_nobody;
  // Resolved before the fork, so that a failed copy throws in the caller and not in the child.
  const std::string program =
      limits.as_nobody ? copies_for_nobody.path_of(tool_path) : tool_path;
  std::vector<int> all_fds;  // every pipe end made here, closed where unused
  auto make_pipe = [&all_fds](int ends[2]) {
    // Close-on-exec keeps the raw ends out of the tool; the copies dup2 makes lose the flag and
    // survive.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    all_fds.push_back(ends[0]);
    all_fds.push_back(ends[1]);
  };
  int err_pipe[2];
  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  make_pipe(err_pipe);
  if (limits.stdout_mode == StdoutMode::kCapture) make_pipe(out_pipe);
  const bool stdin_piped = limits.stdin_pipe || !limits.stdin_data.empty();
  if (stdin_piped) make_pipe(in_pipe);
  std::vector<std::array<int, 2>> inputs(limits.input_pipes.size());
  for (auto& ends : inputs) make_pipe(ends.data());

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(stdin_piped ? in_pipe[0] : null_fd, 0);
    if (limits.stdout_mode == StdoutMode::kCapture) {
      ::dup2(out_pipe[1], 1);
    } else if (limits.stdout_mode == StdoutMode::kNull) {
      ::dup2(null_fd, 1);
    } else {
      const int flags = O_WRONLY | (limits.stdout_mode == StdoutMode::kAppend ? O_APPEND : 0);
      const int out_fd = ::open(limits.stdout_path.c_str(), flags);
      if (out_fd < 0) ::_exit(126);
      ::dup2(out_fd, 1);
      ::close(out_fd);
    }
    if (limits.close_stderr) {
      ::close(2);
    } else {
      ::dup2(err_pipe[1], 2);
    }
    // Input pipes to 3, 4, ...: park them high first, so that no dup2 lands
    // on a pipe end still needed.
    std::vector<int> parked;
    for (const auto& ends : inputs) parked.push_back(::fcntl(ends[0], F_DUPFD, 200));
    // Closed before the dup2 calls below: a pipe end may itself be descriptor 3 or 4, and closing
    // it later would close the input just placed there.
    for (const int fd : all_fds) ::close(fd);
    ::close(null_fd);
    for (std::size_t i = 0; i < parked.size(); ++i) {
      ::dup2(parked[i], 3 + static_cast<int>(i));
      ::close(parked[i]);
    }
    // Limits come after the descriptors, so stdout_path is opened with the caller's rights even
    // when the tool runs as nobody.
    if (!apply_child_limits(limits)) ::_exit(125);
    std::vector<char*> argv;
    std::string name = argv0.empty() ? tool_path : argv0;
    // argv[0] stays tool_path even when the copy is what runs. The pointers refer into name and
    // copies, so neither may change before execv.
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  std::vector<pid_t> feeders;
  if (stdin_piped) feeders.push_back(start_feeder(in_pipe[1], limits.stdin_data, all_fds));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    feeders.push_back(start_feeder(inputs[i][1], limits.input_pipes[i], all_fds));
  }
  for (const int fd : all_fds) {
    // The parent must drop its write ends, or the reads below would never reach end of file.
    if (fd != err_pipe[0] && fd != out_pipe[0]) ::close(fd);
  }

  ToolRun run;
  // Both pipes are polled together, since a tool blocked on one full pipe would never close the
  // other.
  std::vector<struct pollfd> polled = {{err_pipe[0], POLLIN, 0}};
  if (out_pipe[0] >= 0) polled.push_back({out_pipe[0], POLLIN, 0});
  std::size_t open_count = polled.size();
  char buf[65536];
  while (open_count > 0) {
    if (::poll(polled.data(), polled.size(), -1) < 0) continue;
    for (struct pollfd& p : polled) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t got = ::read(p.fd, buf, sizeof buf);
      if (got <= 0) {
        ::close(p.fd);
        // poll skips negative descriptors, so the entry can stay in place.
        p.fd = -1;
        --open_count;
        continue;
      }
      std::string& sink = p.fd == err_pipe[0] ? run.err : run.out;
      sink.append(buf, static_cast<std::size_t>(got));
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.term_signal = WTERMSIG(status);
  }
  // Feeders end once the tool has read their pipe or has exited.
  for (const pid_t feeder : feeders) ::waitpid(feeder, nullptr, 0);
  return run;
}

ToolRun run_kovmira(const std::string& old_path, const std::string& new_path,
                    const std::string& patch_path) {
  return run_tool(kovmira_path(), {old_path, new_path, patch_path});
}

ToolRun run_kovrel(const std::string& old_path, const std::string& new_path,
                   const std::string& patch_path) {
  return run_tool(kovrel_path(), {old_path, new_path, patch_path});
}
