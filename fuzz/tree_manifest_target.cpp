// SPDX-License-Identifier: MIT
// Fuzz target: the tree patch's manifest reader, the bytes read as a
// version 3 manifest and as a version 2 one (which is only ever read).
// Whatever it accepts must keep every rule the applier relies on (checked
// here afresh, not through the reader's own helpers); a version 3 manifest
// must survive being written and read again unchanged.
#include <set>
#include <string>

#include "fuzz_checks.h"
#include "fuzz_targets.h"
#include "tree_manifest.h"

using namespace kovrel::tree;

namespace {

// The path rules, spelled out: names between single slashes, none empty,
// "." or "..", no NUL, not too long.
bool path_is_safe(const std::string& path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string name = path.substr(start, slash == std::string::npos ? slash : slash - start);
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameBytes ||
        name.find('\0') != std::string::npos) {
      return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::string parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

template <typename Entry, typename IsDir>
void check_listing(const std::vector<Entry>& entries, IsDir is_dir) {
  std::set<std::string> dirs{""};
  const std::string* previous = nullptr;
  for (const Entry& e : entries) {
    if (!path_is_safe(e.path)) fuzz_fail("accepted an unsafe path");
    if (previous != nullptr && !(*previous < e.path)) fuzz_fail("accepted paths out of order");
    if (dirs.count(parent(e.path)) == 0) fuzz_fail("accepted a path whose parent is no directory");
    if (is_dir(e)) dirs.insert(e.path);
    previous = &e.path;
  }
}

void check_references(const Manifest& m) {
  std::uint64_t stream = 0;
  for (std::size_t i = 0; i < m.new_entries.size(); ++i) {
    const NewEntry& e = m.new_entries[i];
    if (e.mode > 07777) fuzz_fail("accepted a mode out of range");
    switch (e.kind) {
      case NewKind::kCopy:
        if (e.old_index >= m.old_entries.size() ||
            m.old_entries[e.old_index].kind != OldKind::kFile) {
          fuzz_fail("accepted a copy of no old file");
        }
        break;
      case NewKind::kStream:
        if (e.old_index > m.old_entries.size()) fuzz_fail("accepted a bad source");
        stream += e.size;
        break;
      case NewKind::kHardLink:
      case NewKind::kDuplicate: {
        if (e.link >= i) fuzz_fail("accepted a link forward");
        const NewKind to = m.new_entries[e.link].kind;
        if (to == NewKind::kDir || to == NewKind::kSymlink) fuzz_fail("accepted a link to no file");
        break;
      }
      case NewKind::kSymlink:
        if (e.target.empty()) fuzz_fail("accepted an empty symlink target");
        break;
      case NewKind::kDir:
        break;
    }
  }
  if (stream != m.new_stream_size) fuzz_fail("new stream size does not add up");
  std::set<std::uint64_t> seen;
  std::uint64_t old_stream = 0;
  for (const std::uint64_t index : m.old_stream) {
    if (index >= m.old_entries.size() || m.old_entries[index].kind != OldKind::kFile ||
        !seen.insert(index).second) {
      fuzz_fail("accepted a bad old stream");
    }
    old_stream += m.old_entries[index].size;
  }
  if (old_stream != m.old_stream_size) fuzz_fail("old stream size does not add up");
}

// The rules every accepted manifest keeps, of either version.
void check_accepted(const Manifest& m) {
  check_listing(m.old_entries, [](const OldEntry& e) { return e.kind == OldKind::kDir; });
  check_listing(m.new_entries, [](const NewEntry& e) { return e.kind == NewKind::kDir; });
  check_references(m);
}

}  // namespace

int fuzz_tree_manifest(const std::uint8_t* data, std::size_t size) {
  // The same bytes as a version 2 manifest, which is only ever read.
  Manifest v2;
  const char* problem = nullptr;
  if (decode_manifest(std::span(data, size), &v2, &problem, kTreeVersion2)) {
    check_accepted(v2);
  } else if (problem == nullptr) {
    fuzz_fail("refused without a reason");
  }
  Manifest m;
  if (!decode_manifest(std::span(data, size), &m, &problem)) {
    if (problem == nullptr) fuzz_fail("refused without a reason");
    return 0;
  }
  check_accepted(m);
  const std::vector<std::uint8_t> once = encode_manifest(m);
  Manifest again;
  if (!decode_manifest(once, &again, &problem)) fuzz_fail("a written manifest is refused");
  if (encode_manifest(again) != once) fuzz_fail("a manifest reads back otherwise");
  return 0;
}
