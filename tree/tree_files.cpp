// SPDX-License-Identifier: MIT
// File access of the tree engine. Paths come from a checked manifest (no
// "..", no empty or "." component), so walking them one component at a time
// with O_NOFOLLOW keeps every open inside the tree and off every symlink.
#include "tree_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "checksum_trailer.h"
#include "error_record.h"

namespace kovrel::tree {
namespace {

// Opens, lists, hashes and reads files relative to a root directory descriptor, and offers file
// lists, joined sources and byte vectors through one read callback. Opens try a single openat2
// call first and fall back to a walk by components when that reports ENOSYS. Listing opens each
// queued subdirectory this way, and ConcatSource does the same for files whose descriptors have
// left its small cache. The failing path is kept per thread, so it must be asked for on the thread
// that recorded it.
thread_local std::string failed_entry;

constexpr std::size_t kOpenSlots = 8;
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

}  // namespace

// KOVREL_OK passes straight through and leaves an earlier record alone. Copying the path may throw
// for lack of memory; the entry is then cleared, so a stale path is not paired with the new
// failure.
int tree_failure(int status, kovrel_role role, const std::string& path, int sys_errno,
                 const char* operation) {
  if (status == KOVREL_OK) return status;
  try {
    failed_entry = path;
  } catch (...) {
    failed_entry.clear();
  }
  return record_failure(status, role, sys_errno, operation);
}

const std::string& last_failed_entry() { return failed_entry; }

namespace {

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS opens a path beneath a
// directory in one call, with the rules of the walk below (Linux 5.6 on);
// -1 with errno ENOSYS where it is missing, and from then on it is not
// tried again.
std::atomic<bool> no_openat2{false};

// ENOSYS is the signal to callers that they must walk the path themselves; any other errno is the
// final answer of the open.
int open_resolved(int root_fd, const char* path, int flags, mode_t mode) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  if (!no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    // openat2 rejects a nonzero mode with EINVAL unless a file may be created, where plain openat
    // would ignore it.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd, path, &how, sizeof how);
    // EPERM counts as a missing call too, since system call filters can answer that way; the walk
    // then decides the real result.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    // Relaxed order is enough because the flag guards no other data; a thread that sees it late
    // only makes one more failing call.
    no_openat2.store(true, std::memory_order_relaxed);
  }
#else
  (void)root_fd, (void)path, (void)flags, (void)mode;
#endif
  errno = ENOSYS;
  return -1;
}

// Opens the directory holding `path` one component at a time.
int walk_to_parent(int root_fd, const std::string& path, std::string* name) {
  // The loop closes each directory it leaves, so it starts from a duplicate and the caller's
  // root_fd stays open.
  int dir = ::dup(root_fd);
  if (dir < 0) return -1;
  std::size_t start = 0;
  // For "a/b/c" this opens "a", then "b" beneath it, and returns the descriptor of "b" with "c" as
  // the name.
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', start)) {
    const std::string part = path.substr(start, slash - start);
    const int next =
        ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(dir);
    if (next < 0) {
      errno = err;
      return -1;
    }
    dir = next;
    start = slash + 1;
  }
  *name = path.substr(start);
  return dir;
}

}  // namespace

int open_parent(int root_fd, const std::string& path, std::string* name) {
  const std::size_t slash = path.rfind('/');
  // Without a slash the parent is the root itself; the duplicate lets the caller close the result
  // in every case.
  if (slash == std::string::npos) {
    *name = path;
    return ::dup(root_fd);
  }
  const int fd = open_resolved(root_fd, path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd >= 0 || errno != ENOSYS) {
    *name = path.substr(slash + 1);
    return fd;
  }
  return walk_to_parent(root_fd, path, name);
}

int open_beneath(int root_fd, const std::string& path, int flags, mode_t mode) {
  const int resolved = open_resolved(root_fd, path.c_str(), flags, mode);
  if (resolved >= 0 || errno != ENOSYS) return resolved;
  std::string name;
  const int dir = walk_to_parent(root_fd, path, &name);
  if (dir < 0) return -1;
  const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  const int err = errno;
  ::close(dir);
  errno = err;
  return fd;
}

bool digest_descriptor(int fd, Digest* digest, std::uint64_t* size) {
  Sha256 sha;
  if (!sha.ok()) {
    errno = ENOMEM;
    return false;
  }
  std::vector<std::uint8_t> buf(kReadChunk);
  std::uint64_t total = 0;
  while (true) {
    // Reading at explicit offsets makes the digest start at byte 0 wherever the descriptor's own
    // position is, and leaves that position unchanged. The running total is both the next offset
    // and the reported size, so the size is the count of bytes hashed.
    const ssize_t got = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
  }
  *size = total;
  if (!sha.finish(digest->data())) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

// Sizes 3, 0, 5 give starts_ 0, 3, 3, 8. The extra last element makes starts_[i + 1] the end of
// every file i, and gives size() a value even for an empty list. Both lists must have the same
// length and order; root_fd is borrowed and must stay open while reads go on.
ConcatSource::ConcatSource(int root_fd, std::vector<std::string> paths,
                           std::vector<std::uint64_t> sizes)
    : root_fd_(root_fd), paths_(std::move(paths)), slots_(kOpenSlots) {
  starts_.reserve(sizes.size() + 1);
  std::uint64_t at = 0;
  for (const std::uint64_t size : sizes) {
    starts_.push_back(at);
    at += size;
  }
  starts_.push_back(at);
}

ConcatSource::~ConcatSource() {
  for (const Slot& slot : slots_) {
    if (slot.fd >= 0) ::close(slot.fd);
  }
}

// The source holds a bare pointer to this object, which must outlive it.
kovrel_source ConcatSource::source() { return kovrel_source{read_at, this, size()}; }

// Returns a cached descriptor or replaces the least recently used slot. Unused slots have `used` 0
// and the clock starts at 1, so they fill before anything is evicted. The slots and clock change
// without a lock, so reads of one ConcatSource must not overlap.
int ConcatSource::descriptor(std::size_t file) {
  Slot* oldest = &slots_[0];
  for (Slot& slot : slots_) {
    if (slot.file == file) {
      slot.used = ++clock_;
      return slot.fd;
    }
    if (slot.used < oldest->used) oldest = &slot;
  }
  if (oldest->fd >= 0) ::close(oldest->fd);
  oldest->fd = open_beneath(root_fd_, paths_[file], O_RDONLY);
  // A failed open leaves SIZE_MAX, which matches no file index, so the next request tries the open
  // again.
  oldest->file = oldest->fd >= 0 ? file : SIZE_MAX;
  oldest->used = ++clock_;
  return oldest->fd;
}

bool ConcatSource::read_file(std::size_t file, std::uint64_t at, std::uint8_t* buf,
                             std::size_t len) {
  const int fd = descriptor(file);
  // A descriptor of -1 skips the loop with len still above zero, and so ends in the failure record
  // below with the errno of the open.
  while (fd >= 0 && len > 0) {
    const ssize_t got = ::pread(fd, buf, len, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // End of file sets no errno, so one is supplied here.
      if (got == 0) errno = EIO;  // shorter than listed
      break;
    }
    buf += got;
    len -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  if (len == 0) return true;
  // Only the first failure is kept; later ones do not replace it.
  if (failed_path_.empty()) {
    failed_path_ = paths_[file];
    failed_errno_ = errno;
  }
  return false;
}

int ConcatSource::read_at(void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                          std::size_t* got) {
  auto* self = static_cast<ConcatSource*>(opaque);
  *got = 0;
  if (offset >= self->size()) return 0;
  // With 8 bytes in all, a read of 10 at offset 6 is cut to 2, so the loop below cannot run past
  // the last file.
  len = static_cast<std::size_t>(std::min<std::uint64_t>(len, self->size() - offset));
  auto* out = static_cast<std::uint8_t*>(buf);
  // The file holding `offset`: the last whose start is at or before it.
  std::size_t file = static_cast<std::size_t>(
      std::upper_bound(self->starts_.begin(), self->starts_.end() - 1, offset) -
      self->starts_.begin() - 1);
  // With starts_ 0, 3, 3, 8, offset 2 begins in file 0; after its last byte the offset is 3, and
  // the inner loop steps over the empty file 1 to file 2.
  while (len > 0) {
    while (self->starts_[file + 1] <= offset) ++file;  // empty files
    const std::uint64_t in_file = offset - self->starts_[file];
    const std::size_t part = static_cast<std::size_t>(
        std::min<std::uint64_t>(len, self->starts_[file + 1] - offset));
    if (!self->read_file(file, in_file, out, part)) return 1;
    out += part;
    len -= part;
    offset += part;
    *got += part;
  }
  return 0;
}

namespace {

int read_link(int dir, const char* name, std::string* target) {
  std::vector<char> buf(256);
  while (true) {
    const ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return -1;
    // readlinkat cuts a long target without an error, so a completely full buffer may be
    // incomplete: a target of 256 bytes is read again with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      target->assign(buf.data(), static_cast<std::size_t>(n));
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

// Adds the entries of the directory `dir` (`prefix` its path, "" for the
// root) to the tree, and queues its subdirectories.
int scan_directory(int dir_fd, kovrel_role role, const std::string& prefix,
                   std::vector<ListedEntry>* entries, std::vector<std::string>* pending) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return tree_failure(KOVREL_ERROR_IO, role, prefix, errno, "open");
  }
  // From here on the stream owns dir_fd, and every return closes both.
  std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    ListedEntry e;
    e.path = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return tree_failure(KOVREL_ERROR_IO, role, e.path, errno, "stat");
    }
    if (!valid_path(e.path)) {
      return tree_failure(KOVREL_ERROR_UNSUPPORTED, role, e.path, ENAMETOOLONG, "stat");
    }
    e.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      e.kind = OldKind::kDir;
      // The path is copied here, before the entry is moved into the list.
      pending->push_back(e.path);
    } else if (S_ISREG(st.st_mode)) {
      e.kind = OldKind::kFile;
      e.size = static_cast<std::uint64_t>(st.st_size);
      e.dev = st.st_dev;
      e.ino = st.st_ino;
      e.nlink = st.st_nlink;
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = OldKind::kSymlink;
      if (read_link(::dirfd(dir), d->d_name, &e.target) != 0) {
        return tree_failure(KOVREL_ERROR_IO, role, e.path, errno, "readlink");
      }
    } else {
      // A device, FIFO or socket is no part of a release.
      return tree_failure(KOVREL_ERROR_UNSUPPORTED, role, e.path, 0, "stat");
    }
    entries->push_back(std::move(e));
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
  }
  if (errno != 0) return tree_failure(KOVREL_ERROR_IO, role, prefix, errno, "read");
  return KOVREL_OK;
}

}  // namespace

// Only paths wait in the queue, and each directory is closed before the next is opened, so a deep
// tree does not pile up descriptors. On failure the list may hold a partial, unsorted result.
int list_entries(int root_fd, kovrel_role role, std::vector<ListedEntry>* entries) {
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string prefix = std::move(pending.back());
    pending.pop_back();
    const int fd = prefix.empty() ? ::dup(root_fd)
                                  : open_beneath(root_fd, prefix, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return tree_failure(KOVREL_ERROR_IO, role, prefix, errno, "open");
    const int st_scan = scan_directory(fd, role, prefix, entries, &pending);
    if (st_scan != KOVREL_OK) return st_scan;
  }
  // Bytewise order puts "a-b" between "a" and "a/b", so a directory's contents need not follow it
  // directly.
  std::sort(entries->begin(), entries->end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.path < b.path; });
  return KOVREL_OK;
}

int JoinedSource::read_at(void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                          std::size_t* got) {
  auto* self = static_cast<JoinedSource*>(opaque);
  *got = 0;
  auto* out = static_cast<std::uint8_t*>(buf);
  // With sources of 10 and 5 bytes, a read of 6 at offset 8 takes 2 bytes from the first and then
  // 4 from the start of the second. A short read just goes round again; one of zero bytes ends the
  // call with what was gathered.
  while (len > 0 && offset < self->first.size + self->second.size) {
    const bool in_first = offset < self->first.size;
    const kovrel_source& part = in_first ? self->first : self->second;
    const std::uint64_t at = in_first ? offset : offset - self->first.size;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, part.size - at));
    std::size_t n = 0;
    if (part.read_at(part.opaque, at, out, want, &n) != 0) return 1;
    if (n == 0) break;
    out += n;
    len -= n;
    offset += n;
    *got += n;
  }
  return 0;
}

int MemorySource::read_at(void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                          std::size_t* got) {
  const auto* self = static_cast<MemorySource*>(opaque);
  *got = 0;
  // Checked first because the unsigned subtraction below would wrap for an offset past the end.
  if (offset >= self->bytes->size()) return 0;
  *got = static_cast<std::size_t>(std::min<std::uint64_t>(len, self->bytes->size() - offset));
  std::memcpy(buf, self->bytes->data() + offset, *got);
  return 0;
}

void parallel_for(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    // The shared counter hands each index to one thread, so uneven items balance out, but in no
    // fixed order across threads.
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::thread> started;
  const std::size_t wanted = std::min<std::size_t>(threads, count);
  // Starts at 1 because the calling thread is a worker too: 4 threads for 2 items start one extra
  // thread, and a count of 0 starts none.
  for (std::size_t t = 1; t < wanted; ++t) {
    try {
      started.emplace_back(run);
    } catch (...) {
      break;  // fewer threads: the work is the same
    }
  }
  run();
  // The workers use this call's locals by reference, so all must finish before it returns.
  for (std::thread& thread : started) thread.join();
}

}  // namespace kovrel::tree
