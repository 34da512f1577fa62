// SPDX-License-Identifier: MIT
// Whole-file loading, inputs served by pread, from memory or from a scratch
// file, and complete descriptor transfers, all on raw bytes and without
// diagnostics.
#include "file_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "memory_pages.h"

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

SignalHold::SignalHold(bool hold) : held(hold) {
  if (!held) return;
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
}

SignalHold::~SignalHold() {
  if (held) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

std::string scratch_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? std::string(dir) : std::string("/tmp");
}

int open_scratch_file(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Kernels without O_TMPFILE see a directory opened for writing (EISDIR);
  // file systems without it say EOPNOTSUPP, a few EINVAL. Anything else
  // (no such directory, no permission, no space) is the directory's answer.
  if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) return -1;
  std::string name = dir + "/.kovrel-scratch-XXXXXX";
  const SignalHold held(true);
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return -1;
  if (::unlink(name.c_str()) != 0) {
    const int saved = errno;
    ::close(named);
    errno = saved;
    return -1;
  }
  return named;
}

std::uint64_t scratch_reserve(std::uint64_t file_system_size) {
  return std::min(kScratchReserveMost, file_system_size / 20);
}

namespace {

// Bytes a scratch file may take between two looks at the free space.
constexpr std::uint64_t kScratchStep = std::uint64_t{16} << 20;

// The free and whole sizes of the file system under `fd`, from fstatvfs or,
// in the command tests, from kScratchSpaceTestSeamVariable ("FREE,TOTAL" in
// bytes, FREE then less the `written` bytes this scratch file took). False
// when unknown.
bool scratch_space(int fd, std::uint64_t written, std::uint64_t* free_bytes,
                   std::uint64_t* total_bytes) {
  if (const char* seam = std::getenv(kScratchSpaceTestSeamVariable)) {
    char* end = nullptr;
    const unsigned long long seam_free = std::strtoull(seam, &end, 10);
    if (end == nullptr || *end != ',') return false;
    *total_bytes = std::strtoull(end + 1, nullptr, 10);
    *free_bytes = seam_free > written ? seam_free - written : 0;
    return true;
  }
  struct statvfs fs;
  if (::fstatvfs(fd, &fs) != 0) return false;
  *free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  *total_bytes = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
  return true;
}

}  // namespace

bool ScratchBudget::allow(int fd, std::uint64_t count) {
  if (count <= allowed) {
    allowed -= count;
    written += count;
    return true;
  }
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  if (!scratch_space(fd, written, &free_bytes, &total_bytes)) {
    allowed = UINT64_MAX;  // nothing known: the disk itself says when it is full
  } else {
    const std::uint64_t reserve = scratch_reserve(total_bytes);
    const std::uint64_t above = free_bytes > reserve ? free_bytes - reserve : 0;
    allowed = std::min(above, std::max<std::uint64_t>(kScratchStep, count));
    if (count > allowed) {
      reserve_kept = reserve;
      errno = ENOSPC;
      return false;
    }
  }
  allowed -= count;
  written += count;
  return true;
}

bool stage_input(InputFile* in, std::uint64_t limit) {
  constexpr std::size_t kBlock = std::size_t{256} << 10;
  in->staging_failed = false;
  in->reserve_kept = 0;
  std::unique_ptr<std::uint8_t[]> block = allocate_bytes(kBlock);
  if (!block) return false;
  Descriptor scratch;
  ScratchBudget budget;
  // Bytes already read from the input (a header looked at first) come first.
  std::uint64_t total = in->memory.size();
  // Drops what was read, so that a failed input holds no memory.
  auto fail = [in](int err, bool staging) {
    in->memory.clear();
    in->memory.shrink_to_fit();
    in->staging_failed = staging;
    errno = err;
    return false;
  };
  auto put = [&](const std::uint8_t* bytes, std::size_t count) {
    if (budget.allow(scratch.fd, count) && write_fully(scratch.fd, bytes, count)) return true;
    in->reserve_kept = budget.reserve_kept;
    return false;
  };
  if (total > limit) return fail(EFBIG, false);
  try {
    for (;;) {
      const ssize_t n = ::read(in->fd.fd, block.get(), kBlock);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno, false);
      }
      if (n == 0) break;
      const auto count = static_cast<std::size_t>(n);
      if (count > limit - total) return fail(EFBIG, false);  // total <= limit throughout
      total += count;
      if (scratch.fd < 0 && total <= kInMemoryInputLimit) {
        in->memory.insert(in->memory.end(), block.get(), block.get() + count);
        continue;
      }
      if (scratch.fd < 0) {
        scratch.fd = open_scratch_file(scratch_directory());
        if (scratch.fd < 0 || !put(in->memory.data(), in->memory.size())) {
          return fail(errno, true);
        }
        in->memory.clear();
        in->memory.shrink_to_fit();
      }
      if (!put(block.get(), count)) return fail(errno, true);
    }
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM, false);
  }
  in->size = total;
  in->in_memory = scratch.fd < 0;
  if (!in->in_memory) {
    // The input is spent; from now on the scratch file stands for it.
    ::close(in->fd.release());
    in->fd.fd = scratch.release();
  }
  return true;
}

bool open_input_file(const char* path, InputFile* in, std::uint64_t limit,
                     const char** operation) {
  *operation = "open";
  in->fd.fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in->fd.fd < 0) return false;
  return prepare_input(in, limit, operation);
}

bool prepare_input(InputFile* in, std::uint64_t limit, const char** operation) {
  *operation = "stat";
  struct stat st;
  if (::fstat(in->fd.fd, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    *operation = "open";
    errno = EISDIR;
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    in->size = static_cast<std::uint64_t>(st.st_size);
    return true;
  }
  // A block device's inode says nothing of its length; its end does.
  if (S_ISBLK(st.st_mode)) {
    const off_t end = ::lseek(in->fd.fd, 0, SEEK_END);
    if (end < 0) return false;
    in->size = static_cast<std::uint64_t>(end);
    in->block_device = true;
    // A device's cache starts cold on every first open, and the reads move
    // through it mostly forward: a longer read-ahead saves requests. Advice
    // only; a device that takes none is read all the same.
    (void)::posix_fadvise(in->fd.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
  }
  *operation = "read";
  if (stage_input(in, limit)) return true;
  if (in->staging_failed) *operation = "stage";
  return false;
}

bool output_is_input(const char* output, const char* input) {
  struct stat out {};
  struct stat in {};
  return ::stat(output, &out) == 0 && (S_ISREG(out.st_mode) || S_ISBLK(out.st_mode)) &&
         ::stat(input, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

void fit_device_to_recorded_size(InputFile* in, std::uint64_t recorded_size) {
  if (in->block_device && recorded_size <= in->size) in->size = recorded_size;
}

bool try_load_file(const char* path, LoadedFile* out, const char** operation,
                   unsigned threads, std::uint64_t* reserve_kept) {
  *operation = "open";
  InputFile in;
  in.fd.fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in.fd.fd < 0) return false;
  // A directory opens and may even report a length; refuse it by name rather
  // than failing later with a less telling read error.
  struct stat st;
  if (::fstat(in.fd.fd, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  *operation = "read";
  // Only files and block devices tell their length; anything else (a pipe,
  // a FIFO, a process substitution, a terminal) is read once to its end,
  // and checked against the limit as it comes.
  const bool streamed = !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
  if (streamed) {
    if (!stage_input(&in, std::uint64_t{KOVREL_MAX_INPUT_SIZE})) {
      if (in.staging_failed) *operation = "stage";
      if (reserve_kept != nullptr) *reserve_kept = in.reserve_kept;
      return false;
    }
  } else {
    const off_t end = ::lseek(in.fd.fd, 0, SEEK_END);
    if (end < 0) return false;
    if (end > KOVREL_MAX_INPUT_SIZE) {
      errno = EFBIG;
      return false;
    }
    in.size = static_cast<std::uint64_t>(end);
    if (::lseek(in.fd.fd, 0, SEEK_SET) != 0) return false;
  }
  const auto size = static_cast<std::size_t>(in.size);
  LoadedFile file{allocate_bytes(size + 1), static_cast<std::int64_t>(size)};
  if (!file.data) return false;
  // The creator reads an input at random, and huge pages spare it TLB
  // misses; but a huge page costs several times a small one's time when
  // first touched, which pays only when many threads share that work.
  if (populate_pays(size, threads)) {
    hint_huge_pages(file.data.get(), size);
    populate_pages(file.data.get(), size, threads);
  }
  if (in.in_memory) {
    if (size > 0) std::memcpy(file.data.get(), in.memory.data(), size);
    in.memory.clear();
    in.memory.shrink_to_fit();
  } else if (streamed) {
    std::size_t got = 0;
    if (read_input(&in, 0, file.data.get(), size, &got) != 0 || got != size) {
      errno = in.error != 0 ? in.error : EIO;  // the scratch file shrank under us
      return false;
    }
  } else if (!read_fully(in.fd.fd, file.data.get(), size)) {
    return false;
  }
  *operation = "close";
  if (::close(in.fd.release()) != 0) return false;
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

int write_to_descriptor(void* opaque, const void* buf, std::size_t len) {
  auto* w = static_cast<DescriptorWriter*>(opaque);
  if (write_fully(w->fd, static_cast<const std::uint8_t*>(buf), len)) return 0;
  w->error = errno;
  return 1;
}

}  // namespace kovrel
