// SPDX-License-Identifier: MIT
// Whole-file loading that ends the tool on failure and buffered stream
// opening; the raw transfers underneath are file_io.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "file_io.h"

// A buffered stream closed when its owner goes out of scope (a fuzz build's
// unwinding); the normal path releases it and checks fclose() itself.
struct StreamCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using StreamOwner = std::unique_ptr<std::FILE, StreamCloser>;

// Reads the whole file at `path`. A regular file or block device is measured
// and read in one pass; anything else that is not a directory (a pipe, a FIFO,
// /dev/stdin, a process substitution) is read once to its end. Never returns
// on failure: every failing step (open, a directory, size above the limit,
// allocation, short or failing read, close) ends the tool with
// fatal_errno("%s", shown): try_load_file with the diagnostic. `shown` is
// the name the user gave (null: `path`), which "-" opens as /dev/stdin.
LoadedFile load_file(const char* path, const char* shown = nullptr);

// fopen with a narrow mode ("r" or "w"); raw bytes either way. Returns null
// with errno set when the open fails; the caller reports and owns the stream.
std::FILE* open_stream(const char* path, const char* mode);
