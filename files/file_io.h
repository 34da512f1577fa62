// SPDX-License-Identifier: MIT
// Raw file input for the library's file calls and the commands alike: whole
// files loaded into memory, inputs served by pread or from memory, complete
// descriptor transfers. Nothing here prints or exits: failures return false
// with errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kovrel.h"

namespace kovrel {

// Largest file `try_load_file` accepts: the engines' limit.
inline constexpr std::int64_t kMaxLoadSize = KOVREL_MAX_INPUT_SIZE;

// A file held whole in memory: `size` bytes followed by one spare byte whose
// value is undefined.
struct LoadedFile {
  std::unique_ptr<std::uint8_t[]> data;
  std::int64_t size;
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

// Reads the whole file at `path`. A regular file or block device is measured
// and read in one pass; anything else that is not a directory (a pipe, a FIFO,
// /dev/stdin, a process substitution) is read once to its end. Returns false
// with errno set when a step fails (open, a directory: EISDIR, size above
// kMaxLoadSize: EFBIG, allocation: ENOMEM, a short or failing read, close); `*operation`
// then names the step ("open", "read", "close").
bool try_load_file(const char* path, LoadedFile* file, const char** operation);

// An input served to the engine: by pread from `fd`, or from `memory` when
// the file is not a regular one. `error` keeps the errno of a failed read.
struct InputFile {
  Descriptor fd;
  bool in_memory = false;
  std::vector<std::uint8_t> memory;
  std::uint64_t size = 0;
  int error = 0;
};

// The kovrel_read_at_fn of an InputFile (opaque: the InputFile).
int read_input(void* opaque, std::uint64_t offset, void* buf, std::size_t len, std::size_t* got);

// Reads an input that cannot be positioned once, to its end, into memory.
// False with errno set when a read fails, memory runs out (ENOMEM) or the
// file exceeds `limit` bytes (EFBIG).
bool slurp_input(InputFile* in, std::uint64_t limit);

// The input as a source for the library's calls.
inline kovrel_source source_of(InputFile* in) { return kovrel_source{read_input, in, in->size}; }

// Allocates `count` bytes, not cleared. Returns null with errno = ENOMEM on
// failure.
std::unique_ptr<std::uint8_t[]> allocate_bytes(std::size_t count);

// Reads exactly `len` bytes from `fd`, looping over short reads and EINTR.
// Returns false on an error (errno set) or an early end of file (errno = EIO).
bool read_fully(int fd, std::uint8_t* buf, std::size_t len);

// Writes exactly `len` bytes to `fd`, looping over short writes and EINTR.
// Returns false with errno set when a write fails.
bool write_fully(int fd, const std::uint8_t* buf, std::size_t len);

// A kovrel_write_fn target: every byte goes to `fd`; a failed write keeps
// its errno in `error`.
struct DescriptorWriter {
  int fd = -1;
  int error = 0;
};
int write_to_descriptor(void* opaque, const void* buf, std::size_t len);

}  // namespace kovrel

// The commands, outside the library's namespace, name these unqualified.
using kovrel::kMaxLoadSize;
using kovrel::LoadedFile;
using kovrel::Descriptor;
using kovrel::try_load_file;
using kovrel::InputFile;
using kovrel::read_input;
using kovrel::slurp_input;
using kovrel::source_of;
using kovrel::write_fully;
