// SPDX-License-Identifier: MIT
// Scratch directories for command tests.
#include "scratch_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

// Creates, lists and recursively deletes scratch directories, with remove_tree walking the names
// dir_entries returns and deleting children before their directory.
std::string make_scratch_dir(const std::string& tag) {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X characters in place,
  // so templ then holds the real path.
  std::string templ = std::string(tmp != nullptr && tmp[0] ? tmp : "/tmp") +
                      "/kovrel-" + tag + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("cannot create a directory like " + templ);
  }
  return templ;
}

void remove_tree(const std::string& path) {
  struct stat st;
  // lstat reports a symbolic link itself, so a link to a directory takes the unlink branch.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : dir_entries(path)) remove_tree(path + "/" + name);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}
