// SPDX-License-Identifier: MIT
// Tree patch application, all or nothing. In order: the header, the packed
// manifest and the content patch's header are checked, so that a hostile
// patch is refused before anything is written; the old tree's listing is
// read from its directory and checked against the manifest's summary, the
// manifest grown into the whole one (a version 2 manifest is the whole one
// already: the old tree is checked against it), and every old file's
// digest taken (on every core) and checked; the new tree is built in a
// hidden directory beside the target, copies checked against their old
// files' digests and the whole against new_check; it is synced and then
// renamed (or exchanged) into place. Any failure removes the hidden
// directory.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "checksum_trailer.h"
#include "file_io.h"
#include "error_record.h"
#include "library_options.h"
#include "tree_files.h"
#include "tree_manifest.h"
#include "tree_patch.h"

namespace kovrel::tree {
namespace {

enum class Mode { kNewDir, kInPlace, kTest };

// --- Progress --------------------------------------------------------------

struct Progress {
  const kovrel_options* options = nullptr;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  // False when the callback asked to stop.
  bool report(std::uint64_t more) {
    done += more;
    if (options == nullptr || options->progress == nullptr) return true;
    return options->progress(options->progress_opaque, done, total, KOVREL_STAGE_APPLY) == 0;
  }
};

// Runs work(i) for every i below count on up to `threads` threads started
// once, the calling thread one of them; between its own items the calling
// thread reports the bytes done so far (`bytes(i)` is item i's), so that
// the callback runs on it alone, and a cancellation stops every thread
// before its next item. False when cancelled.
bool run_in_slices(std::size_t count, unsigned threads, Progress* progress,
                   const std::function<std::uint64_t(std::size_t)>& bytes,
                   const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  auto take = [&] {
    if (stop.load(std::memory_order_relaxed)) return false;
    const std::size_t i = next.fetch_add(1);
    if (i >= count) return false;
    work(i);
    done.fetch_add(bytes(i));
    return true;
  };
  std::vector<std::thread> started;
  for (std::size_t t = 1; t < std::min<std::size_t>(threads, count); ++t) {
    try {
      started.emplace_back([&] {
        while (take()) {
        }
      });
    } catch (...) {
      break;  // fewer threads: the work is the same
    }
  }
  std::uint64_t reported = 0;
  bool go = true;
  while (take()) {
    const std::uint64_t now = done.load();
    if (go && !progress->report(now - reported)) {
      go = false;
      stop.store(true);
    }
    reported = now;
  }
  for (std::thread& thread : started) thread.join();
  return go && progress->report(done.load() - reported);
}

// --- Removing a staged tree ------------------------------------------------

// Removes the directory `name` in `parent` and all below it, never following
// a symlink. Directories are made writable first: a staged tree's read-only
// directories are the patch's. Best effort: what cannot be removed stays.
void remove_tree_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(parent, name, 0);
    return;
  }
  ::fchmod(fd, 0700);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    if (::unlinkat(::dirfd(dir), d->d_name, 0) != 0 && (errno == EISDIR || errno == EPERM)) {
      remove_tree_at(::dirfd(dir), d->d_name);
    }
  }
  ::closedir(dir);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The hidden directory a new tree is built in; removed unless committed.
struct Staging {
  Descriptor parent;    // the target's directory
  std::string target;   // the target's name in it
  std::string name;     // the staging directory's name in it
  Descriptor root;      // the staging directory
  bool committed = false;
  ~Staging() {
    if (!name.empty() && !committed && parent.fd >= 0) remove_tree_at(parent.fd, name.c_str());
  }
};

void split_path(const char* path, std::string* dir, std::string* base) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  *dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  *base = slash == std::string::npos ? p : p.substr(slash + 1);
}

int make_staging(const char* target, Staging* s) {
  std::string dir;
  split_path(target, &dir, &s->target);
  if (s->target.empty() || s->target == "." || s->target == ".." || s->target == "/") {
    return tree_failure(KOVREL_ERROR_INVALID_ARGUMENT, KOVREL_ROLE_NEW, "");
  }
  s->parent.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->parent.fd < 0) return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, "", errno, "open");
  // mkdtemp needs a path: the name is made relative to the open parent.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::uint64_t r = 0;
    {
      Descriptor random(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
      if (random.fd < 0 || ::read(random.fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
        r = static_cast<std::uint64_t>(::getpid()) * 1000003u + static_cast<unsigned>(attempt);
      }
    }
    std::snprintf(suffix, sizeof suffix, "%06llx",
                  static_cast<unsigned long long>(r & 0xffffff));
    const std::string name = "." + s->target + ".kovrel-" + suffix;
    if (name.size() > kMaxNameBytes) {
      return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, "", ENAMETOOLONG, "mkdir");
    }
    if (::mkdirat(s->parent.fd, name.c_str(), 0700) == 0) {
      s->name = name;
      s->root.fd = ::openat(s->parent.fd, name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (s->root.fd < 0) return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, "", errno, "open");
      return KOVREL_OK;
    }
    if (errno != EEXIST) return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, "", errno, "mkdir");
  }
  return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, "", EEXIST, "mkdir");
}

// --- The old tree ----------------------------------------------------------

struct OldTree {
  Descriptor root;
  std::vector<Digest> digests;  // of the needed files, by old entry index
};

// The old tree's listing, read from its directory, must be the one the
// patch was made from (an entry added, changed or removed is named where the
// listing's tags tell it); the patch's manifest then grows into the whole
// one, the unlisted entries unchanged.
int read_old_tree(int root_fd, TreePatch* patch) {
  std::vector<ListedEntry> found;
  int st = list_entries(root_fd, KOVREL_ROLE_OLD, &found);
  if (st == KOVREL_ERROR_UNSUPPORTED) {
    return tree_failure(KOVREL_ERROR_WRONG_OLD_FILE, KOVREL_ROLE_OLD, last_failed_entry());
  }
  if (st != KOVREL_OK) return st;
  std::vector<OldEntry> listing;
  listing.reserve(found.size());
  for (ListedEntry& e : found) {
    OldEntry o;
    o.path = std::move(e.path);
    o.kind = e.kind;
    o.mode = e.kind == OldKind::kSymlink ? 0 : e.mode;
    o.size = e.kind == OldKind::kFile ? e.size : 0;
    o.target = std::move(e.target);
    listing.push_back(std::move(o));
  }
  const ListingSummary summary = summarize_listing(listing);
  const ListingSummary& expected = patch->manifest.listing;
  if (summary.entries != expected.entries || summary.check != expected.check) {
    // An entry the patch names, else the one the tags tell, else the tree.
    if (const std::string* carried = wrong_carried_entry(patch->manifest, listing)) {
      return tree_failure(KOVREL_ERROR_WRONG_OLD_FILE, KOVREL_ROLE_OLD, *carried);
    }
    const std::size_t wrong = wrong_listed_entry(expected, listing);
    return tree_failure(KOVREL_ERROR_WRONG_OLD_FILE, KOVREL_ROLE_OLD,
                        wrong != SIZE_MAX ? listing[wrong].path : "");
  }
  Manifest whole;
  const char* problem = nullptr;
  if (!expand_manifest(patch->manifest, std::move(listing), &whole, &problem)) {
    return tree_failure(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_PATCH, "");
  }
  patch->manifest = std::move(whole);
  if (!units_within(patch->units, patch->manifest.old_stream_size)) {
    return tree_failure(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_PATCH, "");
  }
  return KOVREL_OK;
}

// Version 2 (the manifest lists the whole old tree): every listed entry
// present with its kind (and size, where recorded).
int check_listing(const Manifest& m, int root_fd) {
  for (const OldEntry& e : m.old_entries) {
    std::string name;
    Descriptor dir(open_parent(root_fd, e.path, &name));
    struct stat st {};
    if (dir.fd < 0 || ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
        return tree_failure(KOVREL_ERROR_WRONG_OLD_FILE, KOVREL_ROLE_OLD, e.path, errno, "stat");
      }
      return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_OLD, e.path, errno, "stat");
    }
    const bool kind_ok = (e.kind == OldKind::kDir && S_ISDIR(st.st_mode)) ||
                         (e.kind == OldKind::kFile && S_ISREG(st.st_mode)) ||
                         (e.kind == OldKind::kSymlink && S_ISLNK(st.st_mode));
    if (!kind_ok || (e.kind == OldKind::kFile && e.size_known &&
                     static_cast<std::uint64_t>(st.st_size) != e.size)) {
      return tree_failure(KOVREL_ERROR_WRONG_OLD_FILE, KOVREL_ROLE_OLD, e.path);
    }
  }
  return KOVREL_OK;
}

// In place: every entry of the directory `prefix` must be listed.
int check_nothing_else(const Manifest& m, int root_fd, const std::string& prefix) {
  const int fd = prefix.empty() ? ::dup(root_fd)
                                : open_beneath(root_fd, prefix, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_OLD, prefix, errno, "open");
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_OLD, prefix, errno, "open");
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
  while (const dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    const std::string path = prefix.empty() ? d->d_name : prefix + "/" + d->d_name;
    const auto at = std::lower_bound(
        m.old_entries.begin(), m.old_entries.end(), path,
        [](const OldEntry& e, const std::string& p) { return e.path < p; });
    if (at == m.old_entries.end() || at->path != path) {
      return tree_failure(KOVREL_ERROR_WRONG_OLD_FILE, KOVREL_ROLE_OLD, path);
    }
  }
  return KOVREL_OK;
}

// Version 2: the listed entries present; in place, nothing else either.
int check_whole_listing(const Manifest& m, int root_fd, bool in_place) {
  int st = check_listing(m, root_fd);
  if (st != KOVREL_OK || !in_place) return st;
  st = check_nothing_else(m, root_fd, "");
  for (std::size_t i = 0; st == KOVREL_OK && i < m.old_entries.size(); ++i) {
    if (m.old_entries[i].kind == OldKind::kDir) {
      st = check_nothing_else(m, root_fd, m.old_entries[i].path);
    }
  }
  return st;
}

int check_old_files(const Manifest& m, OldTree* old, unsigned threads, Progress* progress) {
  std::vector<std::size_t> needed;
  for (std::size_t i = 0; i < m.old_entries.size(); ++i) {
    if (m.old_entries[i].needed) needed.push_back(i);
  }
  old->digests.assign(m.old_entries.size(), Digest{});
  std::vector<int> errors(needed.size(), 0);
  const bool go = run_in_slices(
      needed.size(), threads, progress, [&](std::size_t k) { return m.old_entries[needed[k]].size; },
      [&](std::size_t k) {
        const OldEntry& e = m.old_entries[needed[k]];
        Descriptor fd(open_beneath(old->root.fd, e.path, O_RDONLY));
        std::uint64_t size = 0;
        if (fd.fd < 0 || !digest_descriptor(fd.fd, &old->digests[needed[k]], &size)) {
          errors[k] = errno != 0 ? errno : EIO;
        } else if ((e.size_known && size != e.size) || !tag_matches(old->digests[needed[k]], e.tag, e.tag_bytes)) {
          errors[k] = -1;
        }
      });
  if (!go) return tree_failure(KOVREL_ERROR_CANCELLED, KOVREL_ROLE_NONE, "");
  for (std::size_t k = 0; k < needed.size(); ++k) {
    const std::string& path = m.old_entries[needed[k]].path;
    if (errors[k] == -1) return tree_failure(KOVREL_ERROR_WRONG_OLD_FILE, KOVREL_ROLE_OLD, path);
    if (errors[k] != 0) return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_OLD, path, errors[k], "read");
  }
  Sha256 check;
  for (const std::size_t i : needed) check.update(old->digests[i].data(), kDigestBytes);
  Digest whole{};
  check.finish(whole.data());
  if (whole != m.old_check) {
    // No file carries a tag of its own: the group tags name it when it is
    // the one wrong file.
    const std::vector<bool> grouped = grouped_old_files(m);
    std::vector<std::size_t> grouped_index;
    std::vector<const Digest*> grouped_digests;
    for (std::size_t i = 0; i < m.old_entries.size(); ++i) {
      if (!grouped[i]) continue;
      grouped_index.push_back(i);
      grouped_digests.push_back(&old->digests[i]);
    }
    const std::size_t wrong = wrong_grouped_file(m.group_tags, grouped_digests);
    return tree_failure(KOVREL_ERROR_WRONG_OLD_FILE, KOVREL_ROLE_OLD,
                        wrong != SIZE_MAX ? m.old_entries[grouped_index[wrong]].path : "");
  }
  return KOVREL_OK;
}

// --- Building --------------------------------------------------------------

struct Build {
  const Manifest* m = nullptr;
  const TreePatch* patch = nullptr;
  OldTree* old = nullptr;
  Mode mode = Mode::kNewDir;
  int root_fd = -1;  // the staging directory (-1: a test, nothing is written)
  std::vector<Digest> digests;  // of every new file made, by new entry index
  // In place: the copies that may be another name of their old file, the
  // first copy of each (two copies of one old file are two files).
  std::vector<bool> may_link;
  unsigned threads = 1;
  Progress progress;
};

// Writes a new file from `src` (read from its start), taking its digest.
bool copy_descriptor(int src, int dst, Digest* digest) {
  Sha256 sha;
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  std::uint64_t at = 0;
  while (true) {
    const ssize_t got = ::pread(src, buf.data(), buf.size(), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(got));
    if (dst >= 0 && !write_fully(dst, buf.data(), static_cast<std::size_t>(got))) return false;
    at += static_cast<std::uint64_t>(got);
  }
  return sha.ok() && sha.finish(digest->data());
}

int create_file(const Build& b, const NewEntry& e, Descriptor* fd) {
  fd->fd = open_beneath(b.root_fd, e.path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd->fd < 0) return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, e.path, errno, "open");
  return KOVREL_OK;
}

int finish_file(const Build& b, const NewEntry& e, int fd) {
  if (!tag_matches(b.digests[static_cast<std::size_t>(&e - b.m->new_entries.data())], e.tag,
                   e.tag_bytes)) {
    return tree_failure(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_NEW, e.path);
  }
  if (fd >= 0 && ::fchmod(fd, e.mode) != 0) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, e.path, errno, "chmod");
  }
  return KOVREL_OK;
}

// A copy of an old file (or, in place, another name of it where its mode is
// kept), or of an earlier new file. The copy's digest is taken as it is
// read, so a file changed since its check is caught.
int make_copy(Build* b, std::size_t i) {
  const NewEntry& e = b->m->new_entries[i];
  const bool from_old = e.kind == NewKind::kCopy;
  const std::string& from = from_old ? b->m->old_entries[e.old_index].path
                                     : b->m->new_entries[e.link].path;
  const int from_root = from_old ? b->old->root.fd : b->root_fd;
  if (b->mode == Mode::kTest) {
    b->digests[i] = from_old ? b->old->digests[e.old_index] : b->digests[e.link];
    return finish_file(*b, e, -1);
  }
  Descriptor src(open_beneath(from_root, from, O_RDONLY));
  struct stat st {};
  if (src.fd < 0 || ::fstat(src.fd, &st) != 0) {
    return tree_failure(KOVREL_ERROR_IO, from_old ? KOVREL_ROLE_OLD : KOVREL_ROLE_NEW, from,
                        errno, "open");
  }
  // An old file with other names keeps them to itself: linking it would
  // join its new name to them.
  if (b->mode == Mode::kInPlace && b->may_link[i] && st.st_nlink == 1 &&
      (st.st_mode & 07777) == e.mode) {
    std::string name;
    Descriptor dir(open_parent(b->root_fd, e.path, &name));
    std::string from_name;
    Descriptor from_dir(open_parent(from_root, from, &from_name));
    if (dir.fd >= 0 && from_dir.fd >= 0 &&
        ::linkat(from_dir.fd, from_name.c_str(), dir.fd, name.c_str(), 0) == 0) {
      b->digests[i] = b->old->digests[e.old_index];
      return finish_file(*b, e, -1);
    }
  }
  Descriptor dst;
  const int st_open = create_file(*b, e, &dst);
  if (st_open != KOVREL_OK) return st_open;
  if (!copy_descriptor(src.fd, dst.fd, &b->digests[i])) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, e.path, errno, "write");
  }
  if (from_old && b->digests[i] != b->old->digests[e.old_index]) {
    return tree_failure(KOVREL_ERROR_WRONG_OLD_FILE, KOVREL_ROLE_OLD, from);
  }
  return finish_file(*b, e, dst.fd);
}

int make_copies(Build* b, NewKind kind) {
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < b->m->new_entries.size(); ++i) {
    if (b->m->new_entries[i].kind == kind) todo.push_back(i);
  }
  std::vector<int> status(todo.size(), KOVREL_OK);
  std::vector<std::string> failed(todo.size());
  std::vector<kovrel_error_info> detail(todo.size());
  // Duplicates read earlier new files, which may be duplicates themselves:
  // those are made in order, on one thread.
  const unsigned threads = kind == NewKind::kDuplicate ? 1 : b->threads;
  const bool go = run_in_slices(
      todo.size(), threads, &b->progress,
      [&](std::size_t k) { return b->m->new_entries[todo[k]].size; },
      [&](std::size_t k) {
        try {
          status[k] = make_copy(b, todo[k]);
        } catch (...) {
          status[k] = KOVREL_ERROR_NO_MEMORY;
        }
        if (status[k] != KOVREL_OK) {
          failed[k] = last_failed_entry();
          kovrel_last_error(&detail[k], sizeof detail[k]);
        }
      });
  if (!go) return tree_failure(KOVREL_ERROR_CANCELLED, KOVREL_ROLE_NONE, "");
  for (std::size_t k = 0; k < todo.size(); ++k) {
    if (status[k] != KOVREL_OK) {
      return tree_failure(status[k], static_cast<kovrel_role>(detail[k].role), failed[k],
                          detail[k].sys_errno, detail[k].operation);
    }
  }
  return KOVREL_OK;
}

int make_directories(const Build& b) {
  if (b.mode == Mode::kTest) return KOVREL_OK;
  for (const NewEntry& e : b.m->new_entries) {
    if (e.kind != NewKind::kDir) continue;
    std::string name;
    Descriptor dir(open_parent(b.root_fd, e.path, &name));
    if (dir.fd < 0 || ::mkdirat(dir.fd, name.c_str(), 0700) != 0) {
      return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, e.path, errno, "mkdir");
    }
  }
  return KOVREL_OK;
}

// Symlinks, hard links, and the directories' own modes (deepest first, as
// a read-only directory takes no new names).
int make_links_and_modes(const Build& b) {
  if (b.mode == Mode::kTest) return KOVREL_OK;
  for (const NewEntry& e : b.m->new_entries) {
    if (e.kind != NewKind::kSymlink && e.kind != NewKind::kHardLink) continue;
    std::string name;
    Descriptor dir(open_parent(b.root_fd, e.path, &name));
    int rc = -1;
    if (dir.fd >= 0 && e.kind == NewKind::kSymlink) {
      rc = ::symlinkat(e.target.c_str(), dir.fd, name.c_str());
    } else if (dir.fd >= 0) {
      std::string from_name;
      Descriptor from_dir(open_parent(b.root_fd, b.m->new_entries[e.link].path, &from_name));
      rc = from_dir.fd < 0 ? -1 : ::linkat(from_dir.fd, from_name.c_str(), dir.fd, name.c_str(), 0);
    }
    if (rc != 0) return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, e.path, errno, "link");
  }
  for (auto e = b.m->new_entries.rbegin(); e != b.m->new_entries.rend(); ++e) {
    if (e->kind != NewKind::kDir) continue;
    std::string name;
    Descriptor dir(open_parent(b.root_fd, e->path, &name));
    if (dir.fd < 0 || ::fchmodat(dir.fd, name.c_str(), e->mode, 0) != 0) {
      return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, e->path, errno, "chmod");
    }
  }
  if (::fchmod(b.root_fd, b.m->root_mode) != 0) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, "", errno, "chmod");
  }
  return KOVREL_OK;
}

int check_new_tree(const Build& b) {
  Sha256 check;
  for (std::size_t i = 0; i < b.m->new_entries.size(); ++i) {
    const NewKind k = b.m->new_entries[i].kind;
    if (k == NewKind::kStream || k == NewKind::kCopy || k == NewKind::kDuplicate) {
      check.update(b.digests[i].data(), kDigestBytes);
    }
  }
  Digest whole{};
  check.finish(whole.data());
  if (whole != b.m->new_check) return tree_failure(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_PATCH, "");
  return KOVREL_OK;
}

int build_tree(Build* b) {
  int st = make_directories(*b);
  if (st == KOVREL_OK) st = make_copies(b, NewKind::kCopy);
  if (st == KOVREL_OK) st = write_stream_files(b->m, b->patch, b->old->root.fd, b->root_fd,
                                               &b->digests, b->patch->options);
  if (st == KOVREL_OK) st = make_copies(b, NewKind::kDuplicate);
  if (st == KOVREL_OK) {
    for (std::size_t i = 0; i < b->m->new_entries.size(); ++i) {
      const NewEntry& e = b->m->new_entries[i];
      if (e.kind == NewKind::kHardLink) b->digests[i] = b->digests[e.link];
    }
    st = check_new_tree(*b);
  }
  if (st == KOVREL_OK) st = make_links_and_modes(*b);
  return st;
}

// --- Committing ------------------------------------------------------------

int rename_flags(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
#ifdef SYS_renameat2
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
#else
  (void)from_dir, (void)from, (void)to_dir, (void)to, (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

int commit_new_dir(Staging* s) {
  if (::syncfs(s->root.fd) != 0) return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, "", errno, "sync");
  int rc = rename_flags(s->parent.fd, s->name.c_str(), s->parent.fd, s->target.c_str(),
                        RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // No RENAME_NOREPLACE here: a plain rename, which replaces only an
    // empty directory that appeared since the check.
    struct stat st {};
    if (::fstatat(s->parent.fd, s->target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
    } else {
      rc = ::renameat(s->parent.fd, s->name.c_str(), s->parent.fd, s->target.c_str());
    }
  }
  if (rc != 0) return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, "", errno, "rename");
  s->committed = true;
  ::fsync(s->parent.fd);
  return KOVREL_OK;
}

std::atomic<bool> no_exchange_for_tests{false};

int exchange(int dir, const char* a, const char* b) {
  if (no_exchange_for_tests.load(std::memory_order_relaxed)) {
    errno = EINVAL;  // what a file system without the exchange says
    return -1;
  }
  return rename_flags(dir, a, dir, b, RENAME_EXCHANGE);
}

int commit_in_place(Staging* s) {
  if (::syncfs(s->root.fd) != 0) return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, "", errno, "sync");
  const char* staged = s->name.c_str();
  const char* target = s->target.c_str();
  if (exchange(s->parent.fd, staged, target) == 0) {
    // The staging name now holds the old tree, which the destructor removes.
    ::fsync(s->parent.fd);
    return KOVREL_OK;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, "", errno, "rename");
  }
  // Without an exchange: the old tree aside, the new one in, the old removed.
  const std::string aside = s->name + "-old";
  if (::renameat(s->parent.fd, target, s->parent.fd, aside.c_str()) != 0) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, "", errno, "rename");
  }
  if (::renameat(s->parent.fd, staged, s->parent.fd, target) != 0) {
    const int err = errno;
    ::renameat(s->parent.fd, aside.c_str(), s->parent.fd, target);
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, "", err, "rename");
  }
  ::fsync(s->parent.fd);
  s->name = aside;  // the destructor removes the old tree
  return KOVREL_OK;
}

int run_apply(const char* old_dir, const char* new_dir, const char* patch_path,
              const kovrel_options* options, Mode mode) {
  TreePatch patch;
  int st = read_tree_patch(patch_path, &patch);
  if (st != KOVREL_OK) return st;
  patch.options = options;
  OldTree old;
  old.root.fd = ::open(old_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (old.root.fd < 0) return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_OLD, "", errno, "open");
  st = patch.manifest.version == kTreeVersion2
           ? check_whole_listing(patch.manifest, old.root.fd, mode == Mode::kInPlace)
           : read_old_tree(old.root.fd, &patch);
  if (st != KOVREL_OK) return st;
  const Manifest& m = patch.manifest;
  Build b;
  b.m = &m;
  b.patch = &patch;
  b.old = &old;
  b.mode = mode;
  b.threads = resolve_threads(options);
  b.progress.options = options;
  for (const OldEntry& e : m.old_entries) b.progress.total += e.needed ? e.size : 0;
  for (const NewEntry& e : m.new_entries) {
    if (e.kind == NewKind::kCopy || e.kind == NewKind::kDuplicate) b.progress.total += e.size;
  }
  st = check_old_files(m, &old, b.threads, &b.progress);
  if (st != KOVREL_OK) return st;
  b.digests.assign(m.new_entries.size(), Digest{});
  b.may_link.assign(m.new_entries.size(), false);
  std::vector<bool> linked(m.old_entries.size(), false);
  for (std::size_t i = 0; i < m.new_entries.size(); ++i) {
    const NewEntry& e = m.new_entries[i];
    if (e.kind != NewKind::kCopy || linked[e.old_index]) continue;
    linked[e.old_index] = true;
    b.may_link[i] = true;
  }
  Staging staging;
  if (mode != Mode::kTest) {
    struct stat existing {};
    if (mode == Mode::kNewDir && ::lstat(new_dir, &existing) == 0) {
      return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, "", EEXIST, "mkdir");
    }
    // In place, a symlink to the tree is followed: the tree it names is
    // exchanged, and the link stays.
    std::string target = mode == Mode::kNewDir ? new_dir : old_dir;
    if (mode == Mode::kInPlace) {
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(old_dir, nullptr), &std::free);
      if (real == nullptr) return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_OLD, "", errno, "open");
      target = real.get();
    }
    st = make_staging(target.c_str(), &staging);
    if (st != KOVREL_OK) return st;
    b.root_fd = staging.root.fd;
  }
  st = build_tree(&b);
  if (st != KOVREL_OK || mode == Mode::kTest) return st;
  return mode == Mode::kNewDir ? commit_new_dir(&staging) : commit_in_place(&staging);
}

int guarded(const std::function<int()>& body) {
  const int st = guard_entry(body);
  if (st == KOVREL_ERROR_NO_MEMORY || st == KOVREL_ERROR_INTERNAL) return record_failure(st);
  return st;
}

}  // namespace

void set_no_rename_exchange_for_tests(bool on) { no_exchange_for_tests.store(on); }

}  // namespace kovrel::tree

using namespace kovrel::tree;

extern "C" {

int kovrel_tree_apply(const char* old_dir, const char* new_dir, const char* patch_path,
                      const kovrel_options* options) {
  if (old_dir == nullptr || new_dir == nullptr || patch_path == nullptr) {
    return kovrel::record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  return guarded([&] { return run_apply(old_dir, new_dir, patch_path, options, Mode::kNewDir); });
}

int kovrel_tree_apply_in_place(const char* dir, const char* patch_path,
                               const kovrel_options* options) {
  if (dir == nullptr || patch_path == nullptr) {
    return kovrel::record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  return guarded([&] { return run_apply(dir, nullptr, patch_path, options, Mode::kInPlace); });
}

int kovrel_tree_test(const char* old_dir, const char* patch_path, const kovrel_options* options) {
  if (old_dir == nullptr || patch_path == nullptr) {
    return kovrel::record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  return guarded([&] { return run_apply(old_dir, nullptr, patch_path, options, Mode::kTest); });
}

size_t kovrel_tree_failed_path(char* buf, size_t size) {
  const std::string& path = last_failed_entry();
  if (buf != nullptr && size > 0) {
    const std::size_t n = std::min(size - 1, path.size());
    std::memcpy(buf, path.data(), n);
    buf[n] = '\0';
  }
  return path.size();
}

}  // extern "C"
