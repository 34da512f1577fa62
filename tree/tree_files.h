// SPDX-License-Identifier: MIT
// What both halves of the tree engine do with files: open a path beneath a
// tree's root without following a symlink, read a list of files as one
// byte stream, take a file's digest, spread work over threads, and record
// which entry a failure concerns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <functional>
#include <string>
#include <vector>

#include "kovrel.h"
#include "tree_manifest.h"

namespace kovrel::tree {

// Records the failure of a tree call, as record_failure does, with the path
// of the entry it concerns (relative to its tree; empty for the tree or the
// patch itself), which kovrel_tree_failed_path gives back. Returns `status`.
int tree_failure(int status, kovrel_role role, const std::string& path, int sys_errno = 0,
                 const char* operation = "");

// The path recorded by the calling thread's last tree_failure.
const std::string& last_failed_entry();

// An entry of a tree as read from its directory: regular files, directories
// and symlinks (never followed).
struct ListedEntry {
  std::string path;  // relative to the tree's root
  OldKind kind = OldKind::kFile;
  std::uint32_t mode = 0;  // permission bits
  std::uint64_t size = 0;  // files
  dev_t dev = 0;
  ino_t ino = 0;
  nlink_t nlink = 1;
  std::string target;  // symlinks
};

// Every entry beneath the directory `root_fd`, sorted by path (bytewise).
// A device, FIFO or socket is KOVREL_ERROR_UNSUPPORTED, a path no manifest
// could hold too; a failed system call KOVREL_ERROR_IO; each recorded with
// the entry's path and `role`.
int list_entries(int root_fd, kovrel_role role, std::vector<ListedEntry>* entries);

// Opens `path` (a valid manifest path) beneath the directory `root_fd` with
// `flags` (O_CLOEXEC and O_NOFOLLOW added), refusing a symlink anywhere on
// the way (ELOOP) and never leaving the tree. Returns the descriptor or -1
// with errno set.
int open_beneath(int root_fd, const std::string& path, int flags, mode_t mode = 0);

// The directory holding `path` beneath `root_fd`, opened as open_beneath
// does, and the last component of `path` in `*name`.
int open_parent(int root_fd, const std::string& path, std::string* name);

// The SHA-256 of the open file `fd` from its start, and its length. False
// with errno set when a read fails.
bool digest_descriptor(int fd, Digest* digest, std::uint64_t* size);

// A list of files beneath one root read as one byte string, each file's
// bytes after the previous one's: a kovrel_source for the engine. A few
// descriptors are kept open; a file shorter than its listed size is a read
// failure, recorded with its path.
class ConcatSource {
 public:
  ConcatSource(int root_fd, std::vector<std::string> paths, std::vector<std::uint64_t> sizes);
  ~ConcatSource();
  ConcatSource(const ConcatSource&) = delete;
  ConcatSource& operator=(const ConcatSource&) = delete;

  kovrel_source source();
  std::uint64_t size() const { return starts_.back(); }
  // The failed file and errno of the first failed read (path empty: none).
  const std::string& failed_path() const { return failed_path_; }
  int failed_errno() const { return failed_errno_; }

 private:
  static int read_at(void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                     std::size_t* got);
  int descriptor(std::size_t file);
  bool read_file(std::size_t file, std::uint64_t at, std::uint8_t* buf, std::size_t len);

  int root_fd_;
  std::vector<std::string> paths_;
  std::vector<std::uint64_t> starts_;  // starts_[i]: offset of file i; back(): the total
  struct Slot {
    std::size_t file = SIZE_MAX;
    int fd = -1;
    std::uint64_t used = 0;
  };
  std::vector<Slot> slots_;
  std::uint64_t clock_ = 0;
  std::string failed_path_;
  int failed_errno_ = 0;
};

// Two byte sources read as one, the second's bytes after the first's.
struct JoinedSource {
  kovrel_source first;
  kovrel_source second;
  kovrel_source source() { return kovrel_source{read_at, this, first.size + second.size}; }
  static int read_at(void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                     std::size_t* got);
};

// A byte string in memory as a source.
struct MemorySource {
  const std::vector<std::uint8_t>* bytes;
  kovrel_source source() { return kovrel_source{read_at, this, bytes->size()}; }
  static int read_at(void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                     std::size_t* got);
};

// Runs work(i) for every i below `count` on up to `threads` threads (the
// calling thread one of them), each i once. work must not throw.
void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work);

}  // namespace kovrel::tree
