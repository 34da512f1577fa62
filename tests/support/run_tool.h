// SPDX-License-Identifier: MIT
// Runs one of the built tools as a child process and captures what it says.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

// Paths of the tools under test, fixed by the build.
std::string kovmira_path();
std::string kovrel_path();

struct ToolRun {
  int exit_status = -1;  // exit code, or -1 when killed by a signal
  int term_signal = 0;   // the signal that ended it, or 0
  std::string err;       // everything written to standard error
  std::string out;       // standard output, when ToolLimits::capture_stdout
};

// Where standard output goes; standard input is /dev/null unless stdin_data.
enum class StdoutMode {
  kNull,       // /dev/null
  kAppend,     // stdout_path opened O_WRONLY | O_APPEND, as `>> path`
  kOverwrite,  // stdout_path opened O_WRONLY at offset 0, not truncated
  kCapture,    // a pipe, read into ToolRun::out
};

struct ToolLimits {
  rlim_t file_size = RLIM_INFINITY;  // RLIMIT_FSIZE in bytes
  bool ignore_sigxfsz = false;       // so an over-limit write fails with EFBIG
  bool close_stderr = false;         // start with standard error closed
  bool as_nobody = false;            // drop to uid and gid 65534 (root only), run from a copy
                                     // that user can reach
  // Makes every O_TMPFILE open fail with EOPNOTSUPP, as on a file system
  // without unnamed files, so the named fallback runs. Needs seccomp.
  bool deny_tmpfile = false;
  StdoutMode stdout_mode = StdoutMode::kNull;
  std::string stdout_path;
  // Fed through a pipe on standard input when not empty.
  std::vector<std::uint8_t> stdin_data;
  bool stdin_pipe = false;  // a pipe on standard input even if stdin_data is empty
  // Each is fed through a pipe whose read end is descriptor 3, 4, ... in the
  // child, as a shell's process substitution <(...) passes /dev/fd/N.
  std::vector<std::vector<std::uint8_t>> input_pipes;
};

// True when this machine can run a child with `deny_tmpfile`.
bool can_deny_tmpfile();

// Why no pseudo-terminal can be opened here (openpty's error), or "" when
// one can: a container may have no /dev/pts.
std::string pty_unavailable();

// Skips a terminal test, naming the reason, where there is no pseudo-terminal.
#define KOVREL_SKIP_WITHOUT_PTY()                                              \
  do {                                                                         \
    const std::string kovrel_pty_reason = pty_unavailable();                   \
    if (!kovrel_pty_reason.empty()) {                                          \
      GTEST_SKIP() << "no pseudo-terminal here: openpty: " << kovrel_pty_reason; \
    }                                                                          \
  } while (false)

// In a forked child, after its descriptors are set: applies the file size
// limit, the SIGXFSZ disposition, `deny_tmpfile` and `as_nobody`, and turns
// core dumps off. Returns false when one of them cannot be applied.
bool apply_child_limits(const ToolLimits& limits);

// Runs `program` with `args` (argv[1..]); argv[0] is `argv0` when not empty,
// else the program path. Standard input is /dev/null.
ToolRun run_tool(const std::string& program,
                 const std::vector<std::string>& args,
                 const ToolLimits& limits = {}, const std::string& argv0 = "");

// Convenience for the usual three-path call.
ToolRun run_kovmira(const std::string& old_path, const std::string& new_path,
                    const std::string& patch_path);
ToolRun run_kovrel(const std::string& old_path, const std::string& new_path,
                   const std::string& patch_path);
