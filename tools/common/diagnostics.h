// SPDX-License-Identifier: MIT
// The one failure path of both tools: print one line on standard error and
// end the process with status 1.
#pragma once

// Every line starts with this word, in both tools.
inline constexpr const char* kDiagnosticPrefix = "kovrel";

// Prints "kovrel: ", the formatted message and a newline, then exits with
// status 1. A format that ends in its own newline is followed by an empty line.
// Never returns. Removes a pending temporary output file first.
[[noreturn]] void fatal(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Like `fatal`, but the line ends with ": " and the system text of the error
// number current on entry (saved before anything else can change it).
[[noreturn]] void fatal_errno(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// `fatal_errno` without a message: "kovrel: : <system text>".
[[noreturn]] void fatal_errno();

// Runs a command's body: memory can run out outside the engine too (an
// endless input read into memory under an address-space limit, a path
// string), and that ends with the one line of every other lack of memory,
// "kovrel: : Cannot allocate memory", not an abort.
int run_command(int (*body)(int, char**), int argc, char** argv);

namespace kovrel {
struct OutputFile;
}  // namespace kovrel
// Reports a failed commit_output of `path` and ends the tool: the usual
// "kovrel: PATH: <errno text>" when the destination is unchanged, and
// "kovrel: PATH: written in part: <errno text>" when `written_in_part` is set.
[[noreturn]] void fatal_commit_failure(const kovrel::OutputFile& out, const char* path);

#ifdef KOVREL_FATAL_THROWS
// Fuzz builds only: instead of exiting, the failure path throws this, so a
// harness can treat a refused input as an ordinary result.
struct FatalExit {
  int status;
};
#endif
