// Per-process scratch directory and file helpers of the fuzz targets.
#include "fuzz_workdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Gives the process a scratch directory, made when its path is first asked for, and file helpers
// that treat a failed system call as fatal. The path is kept in one string that stays empty until
// fuzz_workdir fills it; building paths, listing entries and the cleanup at exit go through that
// string. The cleanup lists the directory with nothing to keep, unlinks what it finds and then
// removes the directory.
std::string workdir_path;

void remove_workdir() {
  // Without this test the listing below would call fuzz_workdir and create a directory just to
  // delete it.
  if (workdir_path.empty()) return;
  for (const std::string& name : fuzz_stray_entries({})) {
    ::unlink((workdir_path + "/" + name).c_str());
  }
  ::rmdir(workdir_path.c_str());
}

std::string make_workdir() {
  std::string base = "/dev/shm";
  struct stat st;
  if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::access(base.c_str(), W_OK) != 0) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would land in the file system root.
    base = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
  }
  std::string templ = base + "/kovrel-fuzz-XXXXXX";
  // mkdtemp replaces the six X in templ itself, which then holds the real path.
  if (::mkdtemp(templ.data()) == nullptr) fuzz_fail("cannot create workdir");
  return templ;
}

}  // namespace

const std::string& fuzz_workdir() {
  if (workdir_path.empty()) {
    workdir_path = make_workdir();
    // Registered once, after the path is set. std::abort runs no atexit handlers, so a process
    // that ends in fuzz_fail leaves its directory behind.
    std::atexit(remove_workdir);
  }
  return workdir_path;
}

std::string fuzz_path(const char* name) { return fuzz_workdir() + "/" + name; }

void fuzz_write_file(const std::string& path, const std::uint8_t* data,
                     std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        0644);
  if (fd < 0) fuzz_fail("cannot create a scratch file");
  std::size_t done = 0;
  while (done < size) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t put = ::write(fd, data + done, size - done);
    if (put <= 0) fuzz_fail("cannot write a scratch file");
    done += static_cast<std::size_t>(put);
  }
  if (::close(fd) != 0) fuzz_fail("cannot close a scratch file");
}

std::vector<std::uint8_t> fuzz_read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fuzz_fail("cannot open a scratch file");
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) {
    out.insert(out.end(), buf, buf + got);
  }
  // read gives 0 at the end of the file and -1 on an error; both end the loop, and only the sign
  // tells them apart.
  if (got < 0) fuzz_fail("cannot read a scratch file");
  ::close(fd);
  return out;
}

std::vector<std::string> fuzz_stray_entries(
    const std::vector<std::string>& keep) {
  std::vector<std::string> stray;
  DIR* dir = ::opendir(fuzz_workdir().c_str());
  if (dir == nullptr) fuzz_fail("cannot list the workdir");
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) {
      stray.push_back(name);
    }
  }
  ::closedir(dir);
  return stray;
}

int lowest_free_fd() {
  // POSIX open returns the lowest unused number, and closing it at once leaves that number free
  // again.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fuzz_fail("cannot open /dev/null");
  ::close(fd);
  return fd;
}

// libFuzzer's -close_fd_mask=2 closes standard error but keeps the sanitizer
// report stream, so a finding is also announced there when a sanitizer is in.
extern "C" void __sanitizer_report_error_summary(const char* summary)
    __attribute__((weak));

void fuzz_fail(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  // The weak declaration makes this address null when no linked runtime defines the function.
  if (__sanitizer_report_error_summary != nullptr) {
    __sanitizer_report_error_summary(what);
  }
  std::abort();
}
