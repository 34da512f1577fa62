// SPDX-License-Identifier: MIT
// What a tree patch does, path by path, from its manifest alone: added,
// removed, renamed (the new file comes from an old path that the new tree
// lacks), changed or unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "error_record.h"
#include "library_options.h"
#include "tree_files.h"
#include "tree_patch.h"

namespace kovrel::tree {
namespace {

// Turns a decoded manifest into a stream of callbacks, one per path, without reading either tree.
// The C entry point checks its arguments and runs the listing under a guard; the listing reads the
// patch, reports the new entries in manifest order, then the old entries that are gone. The two
// passes share a vector of flags over the old entries, which the first fills as it finds renames
// and the second uses to leave those entries out of the removals, so their order matters. Path
// lookups are binary searches and rely on both entry lists being sorted by path. A separate probe
// tells from a file's first bytes whether it is a tree patch at all.
int kind_of(NewKind kind) {
  switch (kind) {
    case NewKind::kDir: return KOVREL_TREE_DIRECTORY;
    case NewKind::kSymlink: return KOVREL_TREE_SYMLINK;
    case NewKind::kHardLink: return KOVREL_TREE_HARD_LINK;
    // Stream files, copies and duplicates differ only in where their bytes come from, so all three
    // are reported as plain files.
    default: return KOVREL_TREE_FILE;
  }
}

int old_kind_of(OldKind kind) {
  switch (kind) {
    case OldKind::kDir: return KOVREL_TREE_DIRECTORY;
    case OldKind::kSymlink: return KOVREL_TREE_SYMLINK;
    default: return KOVREL_TREE_FILE;
  }
}

// The old entry at `path`, or SIZE_MAX.
std::size_t find_old(const Manifest& m, const std::string& path) {
  const auto at = std::lower_bound(m.old_entries.begin(), m.old_entries.end(), path,
                                   [](const OldEntry& e, const std::string& p) { return e.path < p; });
  return at != m.old_entries.end() && at->path == path
             ? static_cast<std::size_t>(at - m.old_entries.begin())
             : SIZE_MAX;
}

bool in_new(const Manifest& m, const std::string& path) {
  return std::binary_search(m.new_entries.begin(), m.new_entries.end(), path,
                            [](const auto& a, const auto& b) {
                              // The search calls the comparison both ways round, entry before path
                              // and path before entry, so the type of the first argument decides
                              // which side holds the `path` field.
                              if constexpr (std::is_same_v<std::decay_t<decltype(a)>, NewEntry>) {
                                return a.path < b;
                              } else {
                                return a < b.path;
                              }
                            });
}

// The change of new entry `i`; `*from` the old entry it was renamed from.
int change_of(const Manifest& m, std::size_t i, std::vector<bool>* renamed, std::size_t* from,
              bool* content_changed) {
  const NewEntry& e = m.new_entries[i];
  *from = SIZE_MAX;
  *content_changed = false;
  const std::size_t same = find_old(m, e.path);
  // A path in both trees is never a rename or an addition. A stream, duplicate or hard link there
  // counts as changed, as does a copy from another old entry or one with a new mode.
  if (same != SIZE_MAX) {
    const OldEntry& o = m.old_entries[same];
    const bool same_file = e.kind == NewKind::kCopy && e.old_index == same && e.mode == o.mode;
    const bool same_dir = e.kind == NewKind::kDir && o.kind == OldKind::kDir && e.mode == o.mode;
    const bool same_link =
        e.kind == NewKind::kSymlink && o.kind == OldKind::kSymlink && e.target == o.target;
    return same_file || same_dir || same_link ? KOVREL_TREE_UNCHANGED : KOVREL_TREE_CHANGED;
  }
  std::size_t source = SIZE_MAX;
  if (e.kind == NewKind::kCopy) source = static_cast<std::size_t>(e.old_index);
  // For a stream file `old_index` is one more than the old entry's number, and 0 means no source:
  // 5 names old entry 4. A copy holds the number itself.
  if (e.kind == NewKind::kStream && e.old_index != 0) {
    source = static_cast<std::size_t>(e.old_index - 1);
    *content_changed = true;
  }
  // Each old entry can be claimed once. If old `a` is gone and both `b` and `c` copy it, `b` is
  // reported as renamed from `a` and `c` as added.
  if (source != SIZE_MAX && !(*renamed)[source] && !in_new(m, m.old_entries[source].path)) {
    (*renamed)[source] = true;
    *from = source;
    return KOVREL_TREE_RENAMED;
  }
  return KOVREL_TREE_ADDED;
}

int list_tree(const char* patch_path, kovrel_tree_list_fn fn, void* opaque) {
  TreePatch patch;
  const int st = read_tree_patch(patch_path, &patch);
  if (st != KOVREL_OK) return st;
  const Manifest& m = patch.manifest;
  std::vector<bool> renamed(m.old_entries.size(), false);
  for (std::size_t i = 0; i < m.new_entries.size(); ++i) {
    const NewEntry& e = m.new_entries[i];
    std::size_t from = SIZE_MAX;
    bool changed = false;
    kovrel_tree_entry out{};
    out.change = change_of(m, i, &renamed, &from, &changed);
    out.kind = kind_of(e.kind);
    // `changed` is also set for a stream file whose source was not claimed as a rename, so the
    // flag is passed on only for renames.
    out.changed = changed && out.change == KOVREL_TREE_RENAMED ? 1 : 0;
    out.mode = e.kind == NewKind::kSymlink ? 0 : e.mode;
    out.size = e.kind == NewKind::kSymlink ? e.target.size() : e.size;
    // Both path pointers refer to strings owned by the local `patch`, so a callback that keeps a
    // path beyond the listing must copy it.
    out.path = e.path.c_str();
    out.old_path = from != SIZE_MAX ? m.old_entries[from].path.c_str() : nullptr;
    // Any nonzero result from the callback ends the listing at once, and later entries go
    // unreported.
    if (fn(opaque, &out) != 0) return tree_failure(KOVREL_ERROR_CANCELLED, KOVREL_ROLE_NONE, "");
  }
  for (std::size_t i = 0; i < m.old_entries.size(); ++i) {
    const OldEntry& o = m.old_entries[i];
    // The first pass has already reported these: a rename under its new path, and a path still in
    // use as changed or unchanged, even if its kind differs.
    if (renamed[i] || in_new(m, o.path)) continue;
    // Zeroing the struct leaves `old_path` null and `changed` 0 for a removal.
    kovrel_tree_entry out{};
    out.change = KOVREL_TREE_REMOVED;
    out.kind = old_kind_of(o.kind);
    out.mode = o.mode;
    out.size = o.kind == OldKind::kSymlink ? o.target.size() : o.size;
    out.path = o.path.c_str();
    if (fn(opaque, &out) != 0) return tree_failure(KOVREL_ERROR_CANCELLED, KOVREL_ROLE_NONE, "");
  }
  return KOVREL_OK;
}

}  // namespace
}  // namespace kovrel::tree

extern "C" {

int kovrel_tree_list(const char* patch_path, kovrel_tree_list_fn fn, void* opaque) {
  // `opaque` may be null, as it is only handed back to the callback.
  if (patch_path == nullptr || fn == nullptr) {
    return kovrel::record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  const int st = kovrel::guard_entry([&] { return kovrel::tree::list_tree(patch_path, fn, opaque); });
  if (st == KOVREL_ERROR_NO_MEMORY) return kovrel::record_failure(st);
  return st;
}

int kovrel_is_tree_patch(const char* path) {
  if (path == nullptr) return 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char magic[sizeof kovrel::tree::kTreeMagic];
  // A failed or short read gives a count other than the magic's size, so an empty file yields 0
  // before any byte is compared.
  const ssize_t got = ::pread(fd, magic, sizeof magic, 0);
  ::close(fd);
  // Any version's magic ("KOVTREE" and a digit): a tree patch of another
  // version is then refused as such, not read as a file patch.
  return got == static_cast<ssize_t>(sizeof magic) &&
                 std::memcmp(magic, kovrel::tree::kTreeMagic, sizeof magic - 1) == 0 &&
                 magic[sizeof magic - 1] >= '0' && magic[sizeof magic - 1] <= '9'
             ? 1
             : 0;
}

}  // extern "C"
