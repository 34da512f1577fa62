// SPDX-License-Identifier: MIT
// Whole-file loading that ends the tool on failure, the line of a scratch
// file that failed, and buffered stream opening; the raw transfers underneath
// are file_io.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "file_io.h"

// A buffered stream closed when its owner goes out of scope (a fuzz build's
// unwinding); the normal path releases it and checks fclose() itself.
struct StreamCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using StreamOwner = std::unique_ptr<std::FILE, StreamCloser>;

// Reads the whole file at `path`. A regular file or block device is measured
// and read in one pass; anything else that is not a directory (a pipe, a FIFO,
// /dev/stdin, a process substitution) is read once to its end, through a
// scratch file past a few MiB. Never returns on failure: every failing step
// (open, a directory, size above the limit, allocation, short or failing read,
// close) ends the tool with fatal_errno("%s", shown): try_load_file with the
// diagnostic; a scratch file that cannot be made or written ends it with
// fatal_staging_failure. `shown` is the name the user gave (null: `path`),
// which "-" opens as /dev/stdin. A large file's buffer is faulted in on up to
// `threads` threads (0: every core) first.
kovrel::LoadedFile load_file(const char* path, const char* shown = nullptr, unsigned threads = 1);

// Ends the tool for a scratch file in `dir` that could not be made or written
// (no such directory, no permission, a full disk) while it stood in for the
// input or output `shown`: "kovrel: SHOWN: temporary file in DIR: <text of
// errno>". The directory is named because it is not the file's own: the
// user's remedy is space there or another $TMPDIR.
[[noreturn]] void fatal_scratch_failure(const char* shown, const std::string& dir);

// Ends the tool for a scratch file that stood in for `shown` and failed:
// fatal_scratch_failure, or where it stopped at its file system's reserve
// of free space (`reserve_kept` bytes, not 0), "kovrel: SHOWN: temporary
// file in DIR: stopped to keep 1.0 GiB of its file system free".
[[noreturn]] void fatal_staging_failure(const char* shown, std::uint64_t reserve_kept);

// Opens `open_path` as an input served by position (open_input_file with
// `limit`). Never returns on failure: a scratch file that cannot be made or
// written ends the tool with fatal_staging_failure, any other step with
// fatal_errno("%s", shown).
void open_input_or_exit(const char* open_path, const char* shown, std::uint64_t limit,
                        kovrel::InputFile* in);

// An output written over one of the run's inputs would destroy that input
// before it is read (or while): ends the tool with "kovrel: OUTPUT: is the
// same file as INPUT" when the existing file at `output_open` is, links
// followed, one of the first `count` of `inputs` (each {opened, shown}).
// Only regular files and block devices are compared: other kinds (a
// terminal, /dev/null) are written through, never replaced, and may well be
// shared.
struct PathNames {
  const char* opened;
  const char* shown;
};
void refuse_output_over_inputs(PathNames output, const PathNames* inputs, std::size_t count);

// fopen with a narrow mode ("r" or "w"); raw bytes either way. Returns null
// with errno set when the open fails; the caller reports and owns the stream.
std::FILE* open_stream(const char* path, const char* mode);
