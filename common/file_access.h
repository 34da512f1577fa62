// SPDX-License-Identifier: MIT
// Whole-file loading, buffered stream opening and complete descriptor
// transfers, all on raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "patch_format.h"

// Largest file `load_file` accepts: the engines' limit.
inline constexpr std::int64_t kMaxLoadSize = kMaxFileSize;

// A file held whole in memory: `size` bytes followed by one spare byte whose
// value is undefined.
struct LoadedFile {
  std::unique_ptr<std::uint8_t[]> data;
  std::int32_t size;
};

// A descriptor that is closed when its owner goes out of scope unless
// released; the normal path releases it and checks close() itself.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int owned) : fd(owned) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int release();
};

// A buffered stream closed when its owner goes out of scope (a fuzz build's
// unwinding); the normal path releases it and checks fclose() itself.
struct StreamCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using StreamOwner = std::unique_ptr<std::FILE, StreamCloser>;

// Reads the whole file at `path`. A regular file or block device is measured
// and read in one pass; anything else that is not a directory (a pipe, a FIFO,
// /dev/stdin, a process substitution) is read once to its end. Never returns
// on failure: every failing step (open, a directory, size >= 2^31 - 1,
// allocation, short or failing read, close) ends the tool with
// fatal_errno("%s", path).
LoadedFile load_file(const char* path);

// fopen with a narrow mode ("r" or "w"); raw bytes either way. Returns null
// with errno set when the open fails; the caller reports and owns the stream.
std::FILE* open_stream(const char* path, const char* mode);

// Allocates `count` bytes, not cleared. Returns null with errno = ENOMEM on
// failure.
std::unique_ptr<std::uint8_t[]> allocate_bytes(std::size_t count);

// Reads exactly `len` bytes from `fd`, looping over short reads and EINTR.
// Returns false on an error (errno set) or an early end of file (errno = EIO).
bool read_fully(int fd, std::uint8_t* buf, std::size_t len);

// Writes exactly `len` bytes to `fd`, looping over short writes and EINTR.
// Returns false with errno set when a write fails.
bool write_fully(int fd, const std::uint8_t* buf, std::size_t len);
