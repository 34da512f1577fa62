// SPDX-License-Identifier: MIT
// Whole-file loading and complete descriptor transfers.
#include "file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "diagnostics.h"

std::unique_ptr<std::uint8_t[]> allocate_bytes(std::size_t count) {
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[count]);
  if (!buf) errno = ENOMEM;
  return buf;
}

bool read_fully(int fd, std::uint8_t* buf, std::size_t len) {
  while (len > 0) {
    const ssize_t got = ::read(fd, buf, len);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = EIO;  // the file ended before its measured length
      return false;
    }
    buf += got;
    len -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_fully(int fd, const std::uint8_t* buf, std::size_t len) {
  while (len > 0) {
    const ssize_t put = ::write(fd, buf, len);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += put;
    len -= static_cast<std::size_t>(put);
  }
  return true;
}

Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

int Descriptor::release() {
  const int owned = fd;
  fd = -1;
  return owned;
}

namespace {

// Reads `fd` to its end into a new buffer with one spare byte, for inputs
// whose length cannot be learnt in advance (pipes, FIFOs, terminals). The
// bytes arrive in chunks of growing size, so a large input costs one final
// copy rather than one per doubling; the peak is about twice its length.
// Returns false with errno set; EFBIG once more than kMaxLoadSize bytes came.
bool read_to_end(int fd, LoadedFile* file) {
  constexpr std::size_t kFirstChunk = std::size_t{64} << 10;
  constexpr std::size_t kLargestChunk = std::size_t{64} << 20;
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t used;
  };
  std::vector<Chunk> chunks;
  std::size_t total = 0;
  std::size_t next_size = kFirstChunk;
  for (;;) {
    if (chunks.empty() || chunks.back().used == next_size) {
      if (!chunks.empty() && next_size < kLargestChunk) next_size *= 2;
      chunks.push_back({allocate_bytes(next_size), 0});
      if (!chunks.back().bytes) return false;
    }
    Chunk& chunk = chunks.back();
    const ssize_t got = ::read(fd, chunk.bytes.get() + chunk.used, next_size - chunk.used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    chunk.used += static_cast<std::size_t>(got);
    total += static_cast<std::size_t>(got);
    if (total > static_cast<std::size_t>(kMaxLoadSize)) {
      errno = EFBIG;
      return false;
    }
  }
  file->data = allocate_bytes(total + 1);
  if (!file->data) return false;
  file->size = static_cast<std::int32_t>(total);
  std::uint8_t* dest = file->data.get();
  for (Chunk& chunk : chunks) {
    if (chunk.used > 0) std::memcpy(dest, chunk.bytes.get(), chunk.used);
    dest += chunk.used;
    chunk.bytes.reset();
  }
  return true;
}

}  // namespace

LoadedFile load_file(const char* path) {
  Descriptor owner(::open(path, O_RDONLY | O_CLOEXEC));
  const int fd = owner.fd;
  if (fd < 0) fatal_errno("%s", path);
  // A directory opens and may even report a length; refuse it by name rather
  // than failing later with a less telling read error.
  struct stat st;
  if (::fstat(fd, &st) != 0) fatal_errno("%s", path);
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    fatal_errno("%s", path);
  }
  // Only files and block devices tell their length; anything else (a pipe,
  // a FIFO, a process substitution, a terminal) is read once to its end.
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    LoadedFile streamed{nullptr, 0};
    if (!read_to_end(fd, &streamed)) fatal_errno("%s", path);
    if (::close(owner.release()) != 0) fatal_errno("%s", path);
    return streamed;
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) fatal_errno("%s", path);
  if (end > kMaxLoadSize) {
    errno = EFBIG;
    fatal_errno("%s", path);
  }
  const auto size = static_cast<std::int32_t>(end);
  LoadedFile file{allocate_bytes(static_cast<std::size_t>(size) + 1), size};
  if (!file.data) fatal_errno("%s", path);
  if (::lseek(fd, 0, SEEK_SET) != 0) fatal_errno("%s", path);
  if (!read_fully(fd, file.data.get(), static_cast<std::size_t>(size))) {
    fatal_errno("%s", path);
  }
  if (::close(owner.release()) != 0) fatal_errno("%s", path);
  return file;
}

std::FILE* open_stream(const char* path, const char* mode) {
  return std::fopen(path, mode);
}
