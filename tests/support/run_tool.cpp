// Child-process runner for command tests.
#include "tests/support/run_tool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

std::string kovmira_path() { return KOVREL_BUILD_DIR "/kovmira"; }
std::string kovrel_path() { return KOVREL_BUILD_DIR "/kovrel"; }

ToolRun run_tool(const std::string& program,
                 const std::vector<std::string>& args,
                 const ToolLimits& limits, const std::string& argv0) {
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    if (limits.close_stderr) {
      ::close(2);
    } else {
      ::dup2(err_pipe[1], 2);
    }
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    if (limits.file_size != RLIM_INFINITY) {
      const struct rlimit lim = {limits.file_size, limits.file_size};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    std::signal(SIGXFSZ, limits.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    std::vector<char*> argv;
    std::string name = argv0.empty() ? program : argv0;
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  ToolRun run;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(err_pipe[0], buf, sizeof buf)) > 0) {
    run.err.append(buf, static_cast<std::size_t>(got));
  }
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.term_signal = WTERMSIG(status);
  }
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
