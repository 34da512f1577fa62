// SPDX-License-Identifier: MIT
// Writing an output file so that a failure or a kill never leaves a partial
// file, nor a stray one, under any name.
//
// A regular destination is written into a temporary file in its directory and
// renamed over it only when complete. Where the file system allows, the
// temporary is created unnamed (O_TMPFILE): it has no directory entry until
// commit links it under a fresh name, which is at once renamed over the
// target with every signal blocked, so no death, not even SIGKILL or the
// out-of-memory killer, can leave it behind outside those two calls. Elsewhere
// it is a named ".kovrel-tmp-XXXXXX" file, removed by `fatal` and by a
// handler for every signal whose default action ends the process; only a
// SIGKILL (or a fault that cannot run a handler) leaves that one behind.
//
// Three destinations are not replaced. A name of one of the process's own
// descriptors (/dev/stdout into a log opened for appending) is written through
// that descriptor, keeping its offset and append flag. A file with several
// hard links is updated in place from the complete temporary file, so every
// link sees the new bytes; so is a writable file in a directory where no
// temporary file may be made. A device or FIFO is written directly.
#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "file_io.h"

namespace kovrel {

namespace {

constexpr int kMaxLinkHops = 40;
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;
constexpr char kTempName[] = ".kovrel-tmp-";

// --- The named fallback and its signal handlers -------------------------------

// The named temporary file that a failure or a signal must remove. A fixed
// buffer, not a std::string, because the signal handler reads it; it is only
// written with every signal blocked.
char pending_temp[PATH_MAX + 1];

// The dispositions replaced while a named temporary file exists, restored
// when it is gone. Indexed by signal number.
constexpr int kMaxSignal = 65;
struct sigaction saved_actions[kMaxSignal];
bool handler_installed[kMaxSignal];

// Every signal whose default action ends the process, besides SIGKILL (which
// cannot be caught) and the real-time signals (added at run time). The
// synchronous ones (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS) are safe
// to catch here because the handler only unlinks a name kept in a static
// buffer and then dies of the same signal; a tool such as a sanitizer or a
// debugger that has its own handler keeps it, since only default dispositions
// are replaced.
constexpr int kFatalSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,    SIGFPE,
    SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM, SIGSTKFLT, SIGXCPU,
    SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSYS};

// Installed with SA_RESETHAND and SA_NODEFER: on entry the default action is
// back and the signal is not blocked, so raising it again ends the process the
// way the signal would have, exit status and core dump included.
static void remove_temp_and_reraise(int sig) {
  if (pending_temp[0] != '\0') ::unlink(pending_temp);
  ::raise(sig);
}

void install_handler(int sig) {
  if (sig <= 0 || sig >= kMaxSignal || handler_installed[sig]) return;
  struct sigaction current;
  if (::sigaction(sig, nullptr, &current) != 0) return;
  // A signal the caller ignores (nohup, a test of a file size limit) stays
  // ignored, and one somebody else handles stays theirs.
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = remove_temp_and_reraise;
  action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int other : kFatalSignals) sigaddset(&action.sa_mask, other);
  sigdelset(&action.sa_mask, sig);
  if (::sigaction(sig, &action, &saved_actions[sig]) == 0) handler_installed[sig] = true;
}

void install_cleanup_handlers() {
  for (const int sig : kFatalSignals) install_handler(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) install_handler(sig);
}

// Forgets the pending name and gives the signals back their dispositions.
// Call with every signal blocked.
void clear_pending() {
  pending_temp[0] = '\0';
  for (int sig = 1; sig < kMaxSignal; ++sig) {
    if (!handler_installed[sig]) continue;
    ::sigaction(sig, &saved_actions[sig], nullptr);
    handler_installed[sig] = false;
  }
}

// --- Paths --------------------------------------------------------------------

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// The descriptor number when `path` names an entry of this process's own
// descriptor directory, however it is spelled: the directory is resolved and
// compared with what /proc/self/fd and /proc/thread-self/fd resolve to (so
// /dev/fd/N and /proc/<pid>/fd/N count too). -1 otherwise.
int own_descriptor_named(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base.size() > 9) return -1;
  for (const char c : base) {
    if (c < '0' || c > '9') return -1;
  }
  const std::string dir = real_path(directory_of(path));
  if (dir.empty()) return -1;
  if (dir != real_path("/proc/self/fd") && dir != real_path("/proc/thread-self/fd")) {
    return -1;
  }
  return std::atoi(base.c_str());
}

// Follows symbolic links from `path` to the name that a plain open would
// create or write, stopping early at a name of one of the process's own
// descriptors (whose link text is no path: "pipe:[1234]", or a file that
// must not be replaced). Sets `*descriptor` to that descriptor, else -1.
// Returns false with errno set (ELOOP, a failing readlink).
bool resolve_links(const char* path, std::string* resolved, int* descriptor) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    *descriptor = own_descriptor_named(current);
    struct stat st;
    if (*descriptor >= 0 || ::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *resolved = current;
      return true;
    }
    char link[PATH_MAX];
    const ssize_t len = ::readlink(current.c_str(), link, sizeof link);
    if (len < 0) return false;
    if (static_cast<std::size_t>(len) >= sizeof link) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string target(link, static_cast<std::size_t>(len));
    if (target[0] != '/') target = directory_of(current) + "/" + target;
    current = target;
  }
  errno = ELOOP;
  return false;
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Closes `fd` if it is open, keeping errno.
void close_quietly(int* fd) {
  if (*fd < 0) return;
  const int saved = errno;
  ::close(*fd);
  *fd = -1;
  errno = saved;
}

// Drops the temporary file: closes open_output's descriptors and removes the
// named file, if any. Keeps errno.
void drop_temp(OutputFile* out) {
  close_quietly(&out->keep_fd);
  close_quietly(&out->dest_fd);
  if (!out->temp_path.empty()) {
    if (out->cleanup_handlers) {
      discard_pending_output();
    } else {
      const int saved = errno;
      ::unlink(out->temp_path.c_str());
      errno = saved;
    }
    out->temp_path.clear();
  }
}

// --- Opening --------------------------------------------------------------------

// An unnamed staging file for bytes copied elsewhere at commit: sets fd,
// keep_fd and staging_dir. It lies on disk in the scratch directory, not in
// memory, so that an output of any size costs no memory while it waits.
bool open_staging(OutputFile* out) {
  out->staging_dir = scratch_directory();
  out->fd = open_scratch_file(out->staging_dir);
  if (out->fd < 0) return false;
  out->keep_fd = ::fcntl(out->fd, F_DUPFD_CLOEXEC, 0);
  if (out->keep_fd < 0) {
    close_quietly(&out->fd);
    return false;
  }
  return true;
}

// A destination that is one of the process's descriptors, `fd`.
bool open_descriptor(int fd, OutputUse use, OutputFile* out) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    errno = ENOENT;  // what opening /proc/self/fd/N says for a closed N
    return false;
  }
  if ((flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return false;
  }
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  if (use == OutputUse::kForwardOnly) {
    out->kind = OutputKind::kDirect;
    out->fd = copy;
    return true;
  }
  // A caller that seeks back (to rewrite a header) cannot do so on a pipe, nor
  // at the right place in a file opened for appending: it writes into an
  // unnamed staging file, which commit copies through the descriptor.
  out->kind = OutputKind::kStaged;
  out->dest_fd = copy;
  if (!open_staging(out)) {
    close_quietly(&out->dest_fd);
    return false;
  }
  return true;
}

// An unnamed temporary file in `dir`, or -1 with errno set. EOPNOTSUPP means
// the caller should fall back to a named one.
int open_unnamed_temp(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Kernels without O_TMPFILE see a directory opened for writing (EISDIR);
    // file systems without it say EOPNOTSUPP, a few EINVAL.
    if (errno == EISDIR || errno == EINVAL) errno = EOPNOTSUPP;
    return -1;
  }
  // Commit names the file through /proc; without /proc, use a named file.
  if (::access(proc_fd_path(fd).c_str(), F_OK) != 0) {
    ::close(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  return fd;
}

// Takes the temporary file's descriptor `fd` into `out`: fd and keep_fd.
bool finish_temp(OutputFile* out, int fd) {
  out->fd = fd;
  out->keep_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (out->keep_fd < 0) {
    close_quietly(&out->fd);
    drop_temp(out);
    return false;
  }
  return true;
}

// Creates the temporary file beside `out->target_path`: unnamed where possible,
// else named (with the cleanup handlers). Sets fd, keep_fd and temp_path.
bool create_temp(OutputFile* out) {
  const std::string dir = directory_of(out->target_path);
  int fd = open_unnamed_temp(dir);
  if (fd < 0) {
    if (errno != EOPNOTSUPP) return false;
    std::string temp = dir + "/" + kTempName + "XXXXXX";
    if (temp.size() > PATH_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    if (!out->cleanup_handlers) {
      fd = ::mkostemp(temp.data(), O_CLOEXEC);
      if (fd < 0) return false;
      out->temp_path = temp;
      return finish_temp(out, fd);
    }
    // Blocked from before the file exists until its name is recorded, so
    // that no signal can leave it behind unrecorded.
    const SignalHold block(true);
    install_cleanup_handlers();
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
      const int saved = errno;
      clear_pending();
      errno = saved;
      return false;
    }
    std::memcpy(pending_temp, temp.c_str(), temp.size() + 1);
    out->temp_path = temp;
  }
  return finish_temp(out, fd);
}

// --- Committing -----------------------------------------------------------------

// Copies the `size` bytes of `from` (from offset 0) to `to`: at `to`'s own
// offset when `at_start` is false, else from offset 0. Sets `*wrote` once a
// byte has gone out.
bool copy_bytes(int from, int to, off_t size, bool at_start, bool* wrote) {
  std::unique_ptr<std::uint8_t[]> buf = allocate_bytes(kCopyChunk);
  if (!buf) return false;
  off_t done = 0;
  while (done < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<off_t>(size - done, static_cast<off_t>(kCopyChunk)));
    const ssize_t got = ::pread(from, buf.get(), want, done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = EIO;  // the temporary file shrank under us
      return false;
    }
    const auto count = static_cast<std::size_t>(got);
    std::size_t put = 0;
    while (put < count) {
      const ssize_t n = at_start ? ::pwrite(to, buf.get() + put, count - put,
                                            done + static_cast<off_t>(put))
                                 : ::write(to, buf.get() + put, count - put);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      *wrote = true;
      put += static_cast<std::size_t>(n);
    }
    done += got;
  }
  return true;
}

off_t file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

bool commit_staged(OutputFile* out) {
  const off_t size = file_size(out->keep_fd);
  // A regular file behind the descriptor is copied with the signals held,
  // like an in-place update; a pipe or a terminal is not, since its reader
  // may stop taking bytes and the process must stay stoppable then.
  struct stat dest;
  const bool hold = ::fstat(out->dest_fd, &dest) == 0 && S_ISREG(dest.st_mode);
  SignalHold held(hold);
  bool ok = size >= 0 && copy_bytes(out->keep_fd, out->dest_fd, size, false,
                                    &out->written_in_part);
  if (ok && ::close(out->dest_fd) != 0) ok = false;
  if (ok) out->dest_fd = -1;
  if (ok) out->written_in_part = false;
  drop_temp(out);
  return ok;
}

// The existing file keeps its inode, so every link, its owner and its mode
// stay; its blocks are reserved before the first byte changes, so a full
// device fails with the target still whole wherever fallocate works.
//
// The copy is the one step that changes the target part by part, so it is
// made only from a complete staged result that is on disk (a crash during
// the copy then leaves the bytes to copy again), and with every catchable
// signal held until the target is whole, cut and synced: a signal that
// arrives meanwhile acts once the copy is done. Only SIGKILL or a power loss
// during the copy can leave a partial file.
bool commit_in_place(OutputFile* out) {
  const off_t size = file_size(out->keep_fd);
  if (size < 0 || ::fsync(out->keep_fd) != 0) {
    drop_temp(out);
    return false;
  }
  const SignalHold held(true);
  if (size > 0 && ::fallocate(out->dest_fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    drop_temp(out);
    return false;
  }
  // Once the copy has begun, any failure leaves the target changed.
  bool ok = copy_bytes(out->keep_fd, out->dest_fd, size, true, &out->written_in_part);
  if (ok) {
    ok = ::ftruncate(out->dest_fd, size) == 0 && ::fsync(out->dest_fd) == 0;
    if (ok && ::close(out->dest_fd) != 0) ok = false;
    if (ok) out->dest_fd = -1;
    if (!ok) out->written_in_part = true;
  }
  drop_temp(out);
  return ok;
}

// A fresh name for linking the unnamed temporary file.
std::string random_temp_name(const std::string& dir) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto seed = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::rand());
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
      bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
  }
  std::string name = dir + "/" + kTempName;
  for (const unsigned char b : bytes) name += kAlphabet[b % (sizeof kAlphabet - 1)];
  return name;
}

bool commit_replace(OutputFile* out) {
  if (!out->temp_path.empty()) {
    if (::rename(out->temp_path.c_str(), out->target_path.c_str()) != 0) {
      drop_temp(out);
      return false;
    }
    if (out->cleanup_handlers) {
      const SignalHold block(true);
      clear_pending();
    }
    out->temp_path.clear();
  } else {
    // The name exists only between the two calls, with every signal held
    // off until the rename has put the file in place.
    const SignalHold block(true);
    const std::string source = proc_fd_path(out->keep_fd);
    const std::string dir = directory_of(out->target_path);
    std::string name;
    int attempts = 0;
    for (;;) {
      name = random_temp_name(dir);
      if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        break;
      }
      if (errno != EEXIST || ++attempts == 100) {
        drop_temp(out);
        return false;
      }
    }
    if (::rename(name.c_str(), out->target_path.c_str()) != 0) {
      const int saved = errno;
      ::unlink(name.c_str());
      drop_temp(out);
      errno = saved;
      return false;
    }
  }
  close_quietly(&out->keep_fd);
  // Make the new directory entry durable too; a failure here cannot undo the
  // rename, and the data itself is already on disk.
  const int dir = ::open(directory_of(out->target_path).c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

OutputFile::~OutputFile() {
  drop_temp(this);
}

bool open_output(const char* path, OutputFile* out, OutputUse use) {
  drop_temp(out);
  out->fd = -1;
  out->target_path.clear();
  out->kind = OutputKind::kDirect;
  out->written_in_part = false;
  out->staging_dir.clear();
  int descriptor = -1;
  if (!resolve_links(path, &out->target_path, &descriptor)) return false;
  if (descriptor >= 0) {
    out->target_path = path;
    return open_descriptor(descriptor, use, out);
  }
  struct stat st;
  const bool exists = ::stat(out->target_path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    out->fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    out->target_path = path;
    return out->fd >= 0;
  }
  int existing = -1;
  bool linked = false;
  if (exists) {
    // Whatever opening the file for writing refuses is refused here, with the
    // same errno. The exception is ETXTBSY, a program that is running: a
    // rename replaces it safely (the running process keeps the old inode),
    // which is exactly how a running program should be updated. Such a file
    // is replaced even when it has other links, since it cannot be written.
    existing = ::open(out->target_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (existing < 0 && errno != ETXTBSY) return false;
    linked = existing >= 0 && ::fstat(existing, &st) == 0 && st.st_nlink > 1;
  }
  if (!create_temp(out)) {
    // A directory that refuses new files may still hold a file that accepts
    // writing, as a plain open would: then the bytes are staged outside it
    // and the file is updated in place.
    if (existing < 0 || errno != EACCES || !open_staging(out)) {
      close_quietly(&existing);
      return false;
    }
    linked = true;
  }
  if (linked) {
    out->dest_fd = existing;
    out->kind = OutputKind::kInPlace;
    return true;
  }
  close_quietly(&existing);
  out->kind = OutputKind::kReplace;
  // Owner and group first: changing them clears set-user-ID bits, and the mode
  // is set afterwards. A process that may not give the file away (EPERM) keeps
  // itself as the owner, as any newly created file has.
  if (exists && ::fchown(out->fd, st.st_uid, st.st_gid) != 0 && errno != EPERM &&
      errno != EINVAL) {
    close_quietly(&out->fd);
    drop_temp(out);
    return false;
  }
  // The set-user-ID and set-group-ID bits are kept where the owner and the
  // group are: a file handed to another owner must not carry them.
  mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~current_umask());
  struct stat made;
  if (exists && ::fstat(out->fd, &made) == 0) {
    if (made.st_uid != st.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
    if (made.st_gid != st.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
  } else if (exists) {
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  }
  if (::fchmod(out->fd, mode) != 0) {
    close_quietly(&out->fd);
    drop_temp(out);
    return false;
  }
  return true;
}

bool sync_output(const OutputFile& out) {
  if (out.kind != OutputKind::kReplace) return true;
  return ::fsync(out.fd) == 0;
}

bool commit_output(OutputFile* out) {
  out->fd = -1;
  switch (out->kind) {
    case OutputKind::kDirect:
      return true;
    case OutputKind::kStaged:
      return commit_staged(out);
    case OutputKind::kInPlace:
      return commit_in_place(out);
    case OutputKind::kReplace:
      return commit_replace(out);
  }
  return true;
}

void discard_pending_output() {
  if (pending_temp[0] == '\0') return;
  const int saved = errno;
  const SignalHold block(true);
  ::unlink(pending_temp);
  clear_pending();
  errno = saved;
}

}  // namespace kovrel
