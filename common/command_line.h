// SPDX-License-Identifier: MIT
// The command line both tools take: three paths, or --help or --version
// alone.
#pragma once

// The three paths of a run, in command-line order.
struct CommandPaths {
  const char* old_path;
  const char* new_path;
  const char* patch_path;
};

// Reads argv for the tool `tool_name` ("kovrel" or "kovmira"). Exactly three
// arguments: stores them in *paths and returns true. --help (usage and
// `summary`, one sentence) or --version as the only argument: prints to
// standard output and returns false; the run then ends with status 0. Any
// other command line ends with the usage line, naming the program as it was
// invoked (or `tool_name` when the argument vector is empty, as execve
// allows); a failed write to standard output ends with "stdout: <error>".
bool read_command_line(int argc, char** argv, const char* tool_name, const char* summary,
                       CommandPaths* paths);
