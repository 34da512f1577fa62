// SPDX-License-Identifier: MIT
// Whole-file loading, inputs served by pread or from memory, and complete
// descriptor transfers, all on raw bytes and without diagnostics.
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace kovrel {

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
  file->size = static_cast<std::int64_t>(total);
  std::uint8_t* dest = file->data.get();
  for (Chunk& chunk : chunks) {
    if (chunk.used > 0) std::memcpy(dest, chunk.bytes.get(), chunk.used);
    dest += chunk.used;
    chunk.bytes.reset();
  }
  return true;
}

}  // namespace


bool try_load_file(const char* path, LoadedFile* out, const char** operation) {
  *operation = "open";
  Descriptor owner(::open(path, O_RDONLY | O_CLOEXEC));
  const int fd = owner.fd;
  if (fd < 0) return false;
  // A directory opens and may even report a length; refuse it by name rather
  // than failing later with a less telling read error.
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  *operation = "read";
  // Only files and block devices tell their length; anything else (a pipe,
  // a FIFO, a process substitution, a terminal) is read once to its end.
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    LoadedFile streamed{nullptr, 0};
    bool read = false;
    try {
      read = read_to_end(fd, &streamed);
    } catch (const std::bad_alloc&) {  // the list of chunks could not grow
      errno = ENOMEM;
    }
    if (!read) return false;
    *operation = "close";
    if (::close(owner.release()) != 0) return false;
    *out = std::move(streamed);
    return true;
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return false;
  if (end > kMaxLoadSize) {
    errno = EFBIG;
    return false;
  }
  const auto size = static_cast<std::int64_t>(end);
  LoadedFile file{allocate_bytes(static_cast<std::size_t>(size) + 1), size};
  if (!file.data) return false;
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  if (!read_fully(fd, file.data.get(), static_cast<std::size_t>(size))) return false;
  *operation = "close";
  if (::close(owner.release()) != 0) return false;
  *out = std::move(file);
  return true;
}


int read_input(void* opaque, std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) {
  auto* in = static_cast<InputFile*>(opaque);
  *got = 0;
  if (in->in_memory) {
    if (offset < in->memory.size()) {
      const std::size_t left = in->memory.size() - static_cast<std::size_t>(offset);
      *got = len < left ? len : left;
      std::memcpy(buf, in->memory.data() + offset, *got);
    }
    return 0;
  }
  auto* dst = static_cast<std::uint8_t*>(buf);
  while (*got < len) {
    const ssize_t n = ::pread(in->fd.fd, dst + *got, len - *got,
                              static_cast<off_t>(offset + *got));
    if (n < 0) {
      if (errno == EINTR) continue;
      in->error = errno;
      return 1;
    }
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return 0;
}

bool slurp_input(InputFile* in, std::uint64_t limit) {
  std::uint8_t block[1 << 16];
  try {
    while (true) {
      const ssize_t n = ::read(in->fd.fd, block, sizeof block);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      if (in->memory.size() + static_cast<std::size_t>(n) > limit) {
        errno = EFBIG;
        return false;
      }
      in->memory.insert(in->memory.end(), block, block + n);
    }
  } catch (const std::bad_alloc&) {
    // An endless input (/dev/zero) under an address-space limit.
    in->memory.clear();
    in->memory.shrink_to_fit();
    errno = ENOMEM;
    return false;
  }
  in->in_memory = true;
  in->size = in->memory.size();
  return true;
}

int write_to_descriptor(void* opaque, const void* buf, std::size_t len) {
  auto* w = static_cast<DescriptorWriter*>(opaque);
  if (write_fully(w->fd, static_cast<const std::uint8_t*>(buf), len)) return 0;
  w->error = errno;
  return 1;
}

}  // namespace kovrel
