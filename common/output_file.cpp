// Atomic replacement of an output file through a temporary file and rename.
#include "common/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// The temporary file that a failure or a signal must remove. A fixed buffer,
// not a std::string, because the signal handler reads it.
char pending_temp[PATH_MAX + 1];

constexpr int kCleanupSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGXFSZ};
constexpr int kMaxLinkHops = 40;

extern "C" void remove_temp_and_reraise(int sig) {
  if (pending_temp[0] != '\0') ::unlink(pending_temp);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void install_cleanup_handlers() {
  for (const int sig : kCleanupSignals) {
    struct sigaction old_action;
    if (::sigaction(sig, nullptr, &old_action) != 0) continue;
    // A signal the caller chose to ignore (nohup, ulimit tests) stays ignored.
    if (old_action.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_temp_and_reraise;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows symbolic links from `path` to the name that a plain open would
// create or write. Returns false with errno set (ELOOP, a failing readlink).
bool resolve_links(const char* path, std::string* resolved) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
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

}  // namespace

bool open_output(const char* path, OutputFile* out) {
  *out = OutputFile{};
  struct stat st;
  const bool exists = ::stat(path, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    out->fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    out->target_path = path;
    return out->fd >= 0;
  }
  if (!resolve_links(path, &out->target_path)) return false;
  const mode_t mode = exists ? (st.st_mode & 0777) : (0666 & ~current_umask());

  std::string temp = directory_of(out->target_path) + "/.kovrel-tmp-XXXXXX";
  if (temp.size() > PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  install_cleanup_handlers();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  std::memcpy(pending_temp, temp.c_str(), temp.size() + 1);
  if (::fchmod(fd, mode) != 0) {
    const int saved = errno;
    ::close(fd);
    discard_pending_output();
    errno = saved;
    return false;
  }
  out->fd = fd;
  out->temp_path = temp;
  return true;
}

bool sync_output(const OutputFile& out) {
  if (out.temp_path.empty()) return true;
  return ::fsync(out.fd) == 0;
}

bool commit_output(OutputFile* out) {
  out->fd = -1;
  if (out->temp_path.empty()) return true;
  if (::rename(out->temp_path.c_str(), out->target_path.c_str()) != 0) {
    const int saved = errno;
    discard_pending_output();
    errno = saved;
    return false;
  }
  pending_temp[0] = '\0';
  out->temp_path.clear();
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

void discard_pending_output() {
  if (pending_temp[0] == '\0') return;
  const int saved = errno;
  ::unlink(pending_temp);
  pending_temp[0] = '\0';
  errno = saved;
}
