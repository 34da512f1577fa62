// SPDX-License-Identifier: MIT
// The command line both tools take: options first, then the paths. With no
// option it is exactly three paths, as it always was.
#pragma once

#include <cstddef>

#include "options_owner.h"

struct ProgressLine;

// What the run is to do.
enum class CommandMode {
  kRun,   // three paths: oldfile newfile patchfile
  kTest,  // kovmira --test oldfile patchfile: check, write nothing
  kInfo,  // kovmira --info patchfile: print what the patch holds
  kInPlace,  // kovmira --in-place dir patchfile: update a tree in place
};

// One run's command line. `paths` are as given ("-" included); open them
// through open_name, and name them in diagnostics as they stand.
struct CommandLine {
  CommandMode mode = CommandMode::kRun;
  const char* paths[3] = {nullptr, nullptr, nullptr};
  std::size_t path_count = 0;
  bool check = false;     // kovrel --check: append the checksum trailer
  bool best = false;      // kovrel --best: the smallest patch found
  bool quiet = false;     // -q: no progress line
  bool progress = false;  // --progress: the line also where standard error is no terminal
  unsigned threads = 0;   // -T N: at most N threads; 0 means every core
  unsigned long long memory = 0;  // kovrel --memory=SIZE in bytes; 0: no limit
  int format = 1;  // kovrel --format=N: the patch format (kovrel_format)
};

// Reads argv for the tool `tool_name` ("kovrel" or "kovmira"). Options come
// first, in any order, up to the first argument that is not one ("-" is a
// path) or up to "--". -h/--help and -V/--version print to standard output
// and return false; the run then ends with status 0. Every other fault ends
// the tool with one line: an option it does not take with "kovrel: ARG:
// unknown option" (or "an option of kovmira, not of kovrel", "this option
// takes no value", "this option needs a value"); two options that ask for
// contradictory runs (--test and --info, -q and --progress) with "kovrel: A
// and B cannot be used together"; a wrong number of paths for the mode with
// "kovrel: ARG: options come before the paths" when one of them looks like
// an option (not after "--"), else the usage line (of --test or --info in
// those modes), naming the program as it was invoked (or `tool_name` when
// the argument vector is empty, as execve allows); a bad thread count with
// "kovrel: -T VALUE: not a thread count"; a bad --memory with "kovrel:
// --memory=VALUE: not a size" or, below the least limit, "kovrel:
// --memory=VALUE: below the least limit of 32M"; "-" for two inputs with "kovrel: -:
// standard input can be read only once". A failed write to standard output
// ends with "stdout: <error>". `summary` is the one sentence of --help.
bool read_command_line(int argc, char** argv, const char* tool_name, const char* summary,
                       CommandLine* line);

// The name to open for `path`: "/dev/stdin" for "-" as an input,
// "/dev/stdout" for "-" as an output, `path` itself otherwise. Those two
// names already have the guarantees the tools give a descriptor (read once
// to its end; written through, never replaced).
const char* open_name(const char* path, bool output);

// The library options of a run of either command: at most line.threads
// threads, and the progress line unless -q (forced by --progress), started
// now so that its clock counts the loading too. Ends the tool with the line
// of a lack of memory when the options cannot be allocated.
OptionsOwner command_options(const CommandLine& line, ProgressLine* progress);
