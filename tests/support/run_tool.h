// Runs one of the built tools as a child process and captures what it says.
#pragma once

#include <string>
#include <sys/resource.h>
#include <vector>

// Paths of the tools under test, fixed by the build.
std::string kovmira_path();
std::string kovrel_path();

struct ToolRun {
  int exit_status = -1;  // exit code, or -1 when killed by a signal
  int term_signal = 0;   // the signal that ended it, or 0
  std::string err;       // everything written to standard error
};

struct ToolLimits {
  rlim_t file_size = RLIM_INFINITY;  // RLIMIT_FSIZE in bytes
  bool ignore_sigxfsz = false;       // so an over-limit write fails with EFBIG
  bool close_stderr = false;         // start with standard error closed
};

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
