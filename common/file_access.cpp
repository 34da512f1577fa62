// Whole-file loading and complete descriptor transfers.
#include "common/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "common/diagnostics.h"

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
