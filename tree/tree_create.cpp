// SPDX-License-Identifier: MIT
// Tree patch creation: both trees are walked (symlinks never followed),
// every regular file's digest and sampled fingerprints taken on every core,
// each new file described as a reference where its content is already there
// (an old file, an earlier new file, a hard link) and the rest rebuilt by one
// content patch from the old files that serve them, concatenated, so that
// content moved between files is found as well as content kept in place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>

#include "checksum_trailer.h"
#include "error_record.h"
#include "library_options.h"
#include "file_io.h"
#include "output_file.h"
#include "tree_content_create.h"
#include "tree_files.h"
#include "tree_manifest.h"

namespace kovrel::tree {
namespace {

struct Scanned : ListedEntry {
  Digest digest{};
  std::vector<std::uint64_t> sketch;  // sampled fingerprints, sorted, at most kSketchSize
  bool wants_sketch = false;          // no file of the other tree has its path
};

struct ScannedTree {
  Descriptor root;
  std::uint32_t root_mode = 0;
  std::vector<Scanned> entries;  // sorted by path
  kovrel_role role = KOVREL_ROLE_OLD;
};

int scan_tree(const char* root, ScannedTree* tree) {
  tree->root.fd = ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (tree->root.fd < 0 || ::fstat(tree->root.fd, &st) != 0) {
    return tree_failure(KOVREL_ERROR_IO, tree->role, "", errno, "open");
  }
  tree->root_mode = st.st_mode & 07777;
  std::vector<ListedEntry> listed;
  const int status = list_entries(tree->root.fd, tree->role, &listed);
  if (status != KOVREL_OK) return status;
  tree->entries.reserve(listed.size());
  for (ListedEntry& e : listed) {
    Scanned s;
    static_cast<ListedEntry&>(s) = std::move(e);
    tree->entries.push_back(std::move(s));
  }
  return KOVREL_OK;
}

// --- Digests and fingerprints ----------------------------------------------

// Fingerprints are sampled where a rolling hash over the last 64 bytes has
// its top six bits clear (one position in 64 on average, the same positions
// in every copy of the content); a file keeps the smallest kSketchSize, a
// sample of its content that two files with much content in common share.
constexpr std::size_t kSketchSize = 64;

constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (std::uint64_t& g : gear) {
    x += 0x9e3779b97f4a7c15u;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    g = z ^ (z >> 31);
  }
  return gear;
}
constexpr std::array<std::uint64_t, 256> kGear = make_gear();

void keep_smallest(std::vector<std::uint64_t>* samples) {
  std::sort(samples->begin(), samples->end());
  samples->erase(std::unique(samples->begin(), samples->end()), samples->end());
  if (samples->size() > kSketchSize) samples->resize(kSketchSize);
}

// Reads one file: its digest, its size as read and its sketch.
bool read_file_facts(int root_fd, Scanned* e) {
  Descriptor fd(open_beneath(root_fd, e->path, O_RDONLY));
  if (fd.fd < 0) return false;
  Sha256 sha;
  if (!sha.ok()) {
    errno = ENOMEM;
    return false;
  }
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  std::vector<std::uint64_t> samples;
  std::uint64_t h = 0;
  std::uint64_t total = 0;
  while (true) {
    const ssize_t got = ::read(fd.fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(got));
    for (ssize_t i = 0; e->wants_sketch && i < got; ++i) {
      h = (h << 1) + kGear[buf[static_cast<std::size_t>(i)]];
      if ((h >> 58) == 0) samples.push_back(h * 0x9e3779b97f4a7c15u);
    }
    if (samples.size() > 16 * kSketchSize) keep_smallest(&samples);
    total += static_cast<std::uint64_t>(got);
  }
  keep_smallest(&samples);
  e->sketch = std::move(samples);
  e->size = total;
  if (!sha.finish(e->digest.data())) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

// Reads the facts of the files `which` (indices into tree->entries) on
// `threads` threads; the first failure in entry order is the one named.
int read_facts(ScannedTree* tree, const std::vector<std::size_t>& which, unsigned threads) {
  std::vector<int> errors(which.size(), 0);
  parallel_for(which.size(), threads, [&](std::size_t k) {
    Scanned& e = tree->entries[which[k]];
    try {
      if (!read_file_facts(tree->root.fd, &e)) errors[k] = errno != 0 ? errno : EIO;
    } catch (...) {
      errors[k] = ENOMEM;
    }
  });
  for (std::size_t k = 0; k < errors.size(); ++k) {
    if (errors[k] == ENOMEM) return tree_failure(KOVREL_ERROR_NO_MEMORY, tree->role, "");
    if (errors[k] != 0) {
      return tree_failure(KOVREL_ERROR_IO, tree->role, tree->entries[which[k]].path, errors[k],
                          "read");
    }
  }
  return KOVREL_OK;
}

int read_all_facts(ScannedTree* tree, unsigned threads) {
  std::vector<std::size_t> files;
  for (std::size_t i = 0; i < tree->entries.size(); ++i) {
    if (tree->entries[i].kind == OldKind::kFile) files.push_back(i);
  }
  return read_facts(tree, files, threads);
}

void mark_possible_renames(ScannedTree* oldt, ScannedTree* newt) {
  auto by_path = [](const Scanned& a, const Scanned& b) { return a.path < b.path; };
  // Every old file's sketch also tells which old files are near copies of
  // others (plan_old_side).
  for (Scanned& o : oldt->entries) o.wants_sketch = o.kind == OldKind::kFile;
  for (Scanned& n : newt->entries) {
    n.wants_sketch = n.kind == OldKind::kFile &&
                     !std::binary_search(oldt->entries.begin(), oldt->entries.end(), n, by_path);
  }
}

// --- The manifest ----------------------------------------------------------

struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// For each file of `index`, how many of `e`'s fingerprints it shares.
std::map<std::size_t, std::size_t> sketch_votes(
    const Scanned& e, const std::unordered_map<std::uint64_t, std::vector<std::size_t>>& index) {
  std::map<std::size_t, std::size_t> votes;
  for (const std::uint64_t f : e.sketch) {
    const auto found = index.find(f);
    if (found == index.end()) continue;
    for (const std::size_t i : found->second) ++votes[i];
  }
  return votes;
}

// The old file most like the new file `e` among `candidates`, by shared
// fingerprints: SIZE_MAX when none shares half of the larger sketch (a
// licence header that every file of a tree begins with is no likeness).
std::size_t most_similar(const Scanned& e, const std::vector<Scanned>& old,
                         const std::unordered_map<std::uint64_t, std::vector<std::size_t>>& index) {
  const std::map<std::size_t, std::size_t> votes = sketch_votes(e, index);
  std::size_t best = SIZE_MAX;
  std::size_t best_votes = 0;
  for (const auto& [i, n] : votes) {
    const std::size_t larger = std::max(e.sketch.size(), old[i].sketch.size());
    if (n < 2 || n * 2 < larger) continue;
    if (n > best_votes) {
      best = i;
      best_votes = n;
    }
  }
  return best;
}

// A file below this size lengthens the digest by little, while its few
// differences from its near copy may still serve (rxjs 7.8.0's esm5 source
// maps, 5-7 KB: 65 bytes more without them).
constexpr std::uint64_t kNearCopyFrom = std::uint64_t{16} << 10;

// True when a file of `index` shares three quarters of the larger sketch
// with `e`: a second copy of much the same content (@types/node 20's ts4.8
// tree beside its own), which the content patch finds in the first copy as
// well, while every byte of old side lengthens the format 2 coder's digest
// of it (about 0.15 s a MiB on one core, before any block is coded).
bool has_near_copy(const Scanned& e, const std::vector<Scanned>& old,
                   const std::unordered_map<std::uint64_t, std::vector<std::size_t>>& index) {
  const std::map<std::size_t, std::size_t> votes = sketch_votes(e, index);
  for (const auto& [i, n] : votes) {
    const std::size_t larger = std::max(e.sketch.size(), old[i].sketch.size());
    if (n >= 2 && 4 * n >= 3 * larger) return true;
  }
  return false;
}

// Builds the manifest: each new file a reference where it can be, else a
// stream file with the old file that serves it best; the old stream those
// files in the order of their new files, then the rest of the old files
// but the large near copies of one already there.
struct Plan {
  Manifest manifest;
  std::vector<std::size_t> new_stream;  // new entries whose bytes form the new side
  // The stream files rebuilt in a second stage from the old side and the
  // first stage's files (a new file of a new name much like another new file).
  std::vector<bool> second_stage;       // by new entry
};

void plan_new_file(const ScannedTree& oldt, const ScannedTree& newt, std::size_t i,
                   const std::unordered_map<Digest, std::size_t, DigestHash>& old_by_digest,
                   std::unordered_map<Digest, std::size_t, DigestHash>* new_by_digest,
                   std::map<std::pair<dev_t, ino_t>, std::size_t>* inodes, Plan* plan) {
  const Scanned& s = newt.entries[i];
  NewEntry& e = plan->manifest.new_entries[i];
  e.mode = s.mode;
  e.size = s.size;
  e.tag = tag_of(s.digest);
  if (s.nlink > 1) {
    const auto [at, inserted] = inodes->emplace(std::make_pair(s.dev, s.ino), i);
    if (!inserted) {
      e.kind = NewKind::kHardLink;
      e.link = at->second;
      return;
    }
  }
  const auto same_path = std::lower_bound(
      oldt.entries.begin(), oldt.entries.end(), s.path,
      [](const Scanned& a, const std::string& p) { return a.path < p; });
  const bool has_same_path = same_path != oldt.entries.end() && same_path->path == s.path &&
                             same_path->kind == OldKind::kFile;
  if (has_same_path && same_path->digest == s.digest) {
    e.kind = NewKind::kCopy;
    e.old_index = static_cast<std::uint64_t>(same_path - oldt.entries.begin());
  } else if (const auto old = old_by_digest.find(s.digest); old != old_by_digest.end()) {
    e.kind = NewKind::kCopy;
    e.old_index = old->second;
  } else if (const auto dup = new_by_digest->find(s.digest); dup != new_by_digest->end()) {
    e.kind = NewKind::kDuplicate;
    e.link = dup->second;
  } else {
    e.kind = NewKind::kStream;
    e.old_index = has_same_path ? static_cast<std::uint64_t>(same_path - oldt.entries.begin()) + 1
                                : 0;
    plan->new_stream.push_back(i);
  }
  new_by_digest->emplace(s.digest, i);
}

void plan_old_side(const ScannedTree& oldt, const ScannedTree& newt, Plan* plan) {
  Manifest& m = plan->manifest;
  // Renamed or moved files: a stream file with no old file of its name gets
  // the most similar old file that has no new file of its name.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> index;
  for (std::size_t i = 0; i < oldt.entries.size(); ++i) {
    const Scanned& o = oldt.entries[i];
    if (o.kind != OldKind::kFile) continue;
    const bool kept = std::binary_search(
        newt.entries.begin(), newt.entries.end(), o,
        [](const Scanned& a, const Scanned& b) { return a.path < b.path; });
    if (kept) continue;
    for (const std::uint64_t f : o.sketch) index[f].push_back(i);
  }
  std::vector<bool> in_stream(oldt.entries.size(), false);
  std::vector<bool> copied(oldt.entries.size(), false);
  for (const NewEntry& e : m.new_entries) {
    if (e.kind == NewKind::kCopy) copied[e.old_index] = true;
  }
  auto add = [&](std::size_t i) {
    if (in_stream[i]) return;
    in_stream[i] = true;
    m.old_stream.push_back(i);
  };
  for (const std::size_t n : plan->new_stream) {
    NewEntry& e = m.new_entries[n];
    if (e.old_index == 0) {
      const std::size_t similar = most_similar(newt.entries[n], oldt.entries, index);
      if (similar != SIZE_MAX) e.old_index = similar + 1;
    }
    if (e.old_index != 0) add(static_cast<std::size_t>(e.old_index - 1));
  }
  // Every other old file may hold content that moved; the ones that are
  // kept whole are there already as references and add nothing, and so
  // does one much like a file already there.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> present;
  for (const std::size_t i : m.old_stream) {
    for (const std::uint64_t f : oldt.entries[i].sketch) present[f].push_back(i);
  }
  for (std::size_t i = 0; i < oldt.entries.size(); ++i) {
    const Scanned& o = oldt.entries[i];
    if (o.kind != OldKind::kFile || copied[i] || in_stream[i]) continue;
    if (o.size >= kNearCopyFrom && has_near_copy(o, oldt.entries, present)) continue;
    add(i);
    for (const std::uint64_t f : o.sketch) present[f].push_back(i);
  }
}

Plan make_plan(const ScannedTree& oldt, const ScannedTree& newt) {
  Plan plan;
  Manifest& m = plan.manifest;
  m.root_mode = newt.root_mode;
  std::unordered_map<Digest, std::size_t, DigestHash> old_by_digest;
  for (std::size_t i = 0; i < oldt.entries.size(); ++i) {
    const Scanned& s = oldt.entries[i];
    // Every old file is checked: each is copied or serves the content.
    m.old_entries.push_back(OldEntry{s.path, s.kind, s.kind == OldKind::kSymlink ? 0 : s.mode,
                                     s.size, s.kind == OldKind::kFile, tag_of(s.digest),
                                     s.target});
    if (s.kind == OldKind::kFile) old_by_digest.emplace(s.digest, i);
  }
  std::unordered_map<Digest, std::size_t, DigestHash> new_by_digest;
  std::map<std::pair<dev_t, ino_t>, std::size_t> inodes;
  m.new_entries.resize(newt.entries.size());
  for (std::size_t i = 0; i < newt.entries.size(); ++i) {
    const Scanned& s = newt.entries[i];
    NewEntry& e = m.new_entries[i];
    e.path = s.path;
    if (s.kind == OldKind::kDir) {
      e.kind = NewKind::kDir;
      e.mode = s.mode;
    } else if (s.kind == OldKind::kSymlink) {
      e.kind = NewKind::kSymlink;
      e.target = s.target;
    } else {
      plan_new_file(oldt, newt, i, old_by_digest, &new_by_digest, &inodes, &plan);
    }
  }
  plan_old_side(oldt, newt, &plan);
  // The checks, over whole digests in entry order.
  Sha256 old_check;
  Sha256 new_check;
  for (std::size_t i = 0; i < m.old_entries.size(); ++i) {
    if (m.old_entries[i].needed) old_check.update(oldt.entries[i].digest.data(), kDigestBytes);
  }
  for (std::size_t i = 0; i < m.new_entries.size(); ++i) {
    const NewKind k = m.new_entries[i].kind;
    if (k == NewKind::kStream || k == NewKind::kCopy || k == NewKind::kDuplicate) {
      new_check.update(newt.entries[i].digest.data(), kDigestBytes);
    }
  }
  old_check.finish(m.old_check.data());
  new_check.finish(m.new_check.data());
  const std::vector<bool> grouped = grouped_old_files(m);
  std::vector<const Digest*> grouped_digests;
  for (std::size_t i = 0; i < m.old_entries.size(); ++i) {
    if (grouped[i]) grouped_digests.push_back(&oldt.entries[i].digest);
  }
  m.group_tags = group_tags_of(grouped_digests);
  return plan;
}

// --- The second stage ------------------------------------------------------

// Fingerprints two sorted sketches share.
std::size_t shared_samples(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  std::size_t shared = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] == b[j]) {
      ++shared;
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return shared;
}

// A file this small is not worth a stage of its own.
constexpr std::uint64_t kSecondStageFrom = std::uint64_t{64} << 10;

// The second stage: each stream file with no old file to serve it (a new
// name that no renamed file explains) that shares half of its sketch with a
// stream file that has one, as when a release splits a large module off
// another; those first files' sketches are taken here (a file whose path
// both trees have has none yet).
int plan_second_stage(ScannedTree* newt, Plan* plan, unsigned threads) {
  const Manifest& m = plan->manifest;
  plan->second_stage.assign(m.new_entries.size(), false);
  std::vector<std::size_t> orphans;
  std::vector<std::size_t> served;
  for (const std::size_t n : plan->new_stream) {
    if (newt->entries[n].size < kSecondStageFrom) continue;
    (m.new_entries[n].old_index == 0 ? orphans : served).push_back(n);
  }
  if (orphans.empty() || served.empty()) return KOVREL_OK;
  for (const std::size_t n : served) newt->entries[n].wants_sketch = true;
  if (const int st = read_facts(newt, served, threads); st != KOVREL_OK) return st;
  for (const std::size_t n : orphans) {
    const std::vector<std::uint64_t>& sketch = newt->entries[n].sketch;
    for (const std::size_t f : served) {
      const std::vector<std::uint64_t>& other = newt->entries[f].sketch;
      const std::size_t shared = shared_samples(sketch, other);
      if (shared >= 2 && 2 * shared >= std::max(sketch.size(), other.size())) {
        plan->second_stage[n] = true;
        break;
      }
    }
  }
  return KOVREL_OK;
}

// --- Writing ---------------------------------------------------------------

// The new side's size from which the content patch is made in the classic
// format at the best effort: format 2's coder tries text blocks as extra
// bytes against the old file at zstd's level 19, which on typescript 5.6.3
// to 5.7.2 (22 MB of changed files) took 25 times the classic format's time
// for a patch 8 % larger; below, format 2 was 1-16 % smaller than the
// classic best (rxjs, @types/node, perl-modules, the Python stdlib).
constexpr std::uint64_t kClassicFrom = std::uint64_t{8} << 20;

// The content patch's format: format 2 where the engine writes it, else the
// classic format, which also serves a memory limit (only its windowed
// creation keeps one) and large new sides; the header records which.
int content_format(const kovrel_options* options, std::uint64_t new_side_bytes) {
  if (options != nullptr && options->memory_limit != 0) return KOVREL_FORMAT_CLASSIC;
  if (new_side_bytes >= kClassicFrom) return KOVREL_FORMAT_CLASSIC;
  for (const int format : {KOVREL_FORMAT_2, KOVREL_FORMAT_CLASSIC}) {
    kovrel_options probe;
    probe.format = format;
    probe.threads = 1;
    std::uint8_t* patch = nullptr;
    std::size_t size = 0;
    const int st = kovrel_create_to_buffer(nullptr, 0, nullptr, 0, &patch, &size, &probe);
    kovrel_free(patch);
    if (st == KOVREL_OK) return format;
  }
  return KOVREL_FORMAT_CLASSIC;
}

std::vector<std::string> paths_of(const ScannedTree& tree, const std::vector<std::size_t>& at,
                                  std::vector<std::uint64_t>* sizes) {
  std::vector<std::string> paths;
  for (const std::size_t i : at) {
    paths.push_back(tree.entries[i].path);
    sizes->push_back(tree.entries[i].size);
  }
  return paths;
}

// The new side's size from which the content patch is made at the best
// effort whatever the options' effort.
constexpr std::uint64_t kBestEffortFrom = std::uint64_t{1} << 20;

int write_buffer(void* opaque, const void* buf, std::size_t len) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(opaque);
  try {
    const auto* p = static_cast<const std::uint8_t*>(buf);
    out->insert(out->end(), p, p + len);
  } catch (...) {
    return 1;
  }
  return 0;
}

// A read failure of the content's creation, recorded for the first of
// `sides` that failed.
int read_failure(std::initializer_list<std::pair<const ConcatSource*, kovrel_role>> sides) {
  for (const auto& [side, role] : sides) {
    if (!side->failed_path().empty()) {
      return tree_failure(KOVREL_ERROR_IO, role, side->failed_path(), side->failed_errno(), "read");
    }
  }
  return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NONE, "", EIO, "read");
}

// A kovrel patch from `old_source` to `new_source`, into `content`
// (KOVREL_ERROR_READ left to the caller to attribute).
int kovrel_patch(const kovrel_source& old_source, const kovrel_source& new_source, int format,
                 const kovrel_options* options, std::vector<std::uint8_t>* content) {
  // The best effort where it pays for its time: from 1 MiB of new bytes,
  // where the engine compares on every core, it took the release trees'
  // content patches 6-31 % smaller (typescript 5.6.3 to 5.7.2 by 15 %,
  // @types/node 20.11.0 to 22.10.0 by 31 %) for 1.3-2.2 times the default's
  // time; below, on one thread, 2.5-3 times the time for under 1 % (a few
  // changed files of perl-modules and the Python stdlib), so the default
  // there, unless the options ask for the best.
  kovrel_options opts;
  const bool asked = options != nullptr && options->effort == KOVREL_EFFORT_BEST;
  const bool classic = format == KOVREL_FORMAT_CLASSIC;
  opts.effort = asked || (classic && new_source.size >= kBestEffortFrom) ? KOVREL_EFFORT_BEST
                                                                         : KOVREL_EFFORT_DEFAULT;
  if (options != nullptr) {
    opts.threads = options->threads;
    opts.progress = options->progress;
    opts.progress_opaque = options->progress_opaque;
    opts.memory_limit = options->memory_limit;
  }
  opts.format = format;
  const int st = kovrel_create_sources(&old_source, &new_source, write_buffer, content, &opts);
  if (st == KOVREL_ERROR_WRITE) return tree_failure(KOVREL_ERROR_NO_MEMORY, KOVREL_ROLE_NONE, "");
  return st;  // the engine recorded any other failure
}

// The kovrel content patch, into `content`.
int kovrel_content(ConcatSource* old_side, ConcatSource* new_side, int format,
                   const kovrel_options* options, std::vector<std::uint8_t>* content) {
  const int st = kovrel_patch(old_side->source(), new_side->source(), format, options, content);
  if (st == KOVREL_ERROR_READ) {
    return read_failure({{old_side, KOVREL_ROLE_OLD}, {new_side, KOVREL_ROLE_NEW}});
  }
  return st;
}

// The content in two stages: the first stage's files from the old side,
// then the second's from the old side and the first stage's files (read
// back from the new tree), so that a file split off another (typescript
// 5.7's _tsc.js, much of the new typescript.js) costs its few differences.
int staged_content(const ScannedTree& newt, const Plan& plan, ConcatSource* old_side,
                   std::uint32_t format, const kovrel_options* options,
                   std::vector<std::uint8_t>* content) {
  std::vector<std::size_t> first;
  std::vector<std::size_t> second;
  TwoStages stages;
  for (std::size_t k = 0; k < plan.new_stream.size(); ++k) {
    const std::size_t n = plan.new_stream[k];
    (plan.second_stage[n] ? second : first).push_back(n);
    if (plan.second_stage[n]) stages.second_files.push_back(k);
  }
  std::vector<std::uint64_t> first_sizes;
  std::vector<std::uint64_t> second_sizes;
  std::vector<std::string> first_paths = paths_of(newt, first, &first_sizes);
  std::vector<std::string> second_paths = paths_of(newt, second, &second_sizes);
  ConcatSource first_side(newt.root.fd, std::move(first_paths), std::move(first_sizes));
  ConcatSource second_side(newt.root.fd, std::move(second_paths), std::move(second_sizes));
  stages.first_format = format;
  stages.second_format = format;
  std::vector<std::uint8_t> first_patch;
  std::vector<std::uint8_t> second_patch;
  int st = kovrel_patch(old_side->source(), first_side.source(), static_cast<int>(format), options,
                        &first_patch);
  if (st == KOVREL_OK) {
    JoinedSource both{old_side->source(), first_side.source()};
    st = kovrel_patch(both.source(), second_side.source(), static_cast<int>(format), options,
                      &second_patch);
  }
  if (st == KOVREL_ERROR_READ) {
    return read_failure({{old_side, KOVREL_ROLE_OLD},
                         {&first_side, KOVREL_ROLE_NEW},
                         {&second_side, KOVREL_ROLE_NEW}});
  }
  if (st != KOVREL_OK) return st;
  stages.first_size = first_patch.size();
  *content = encode_stages_table(stages);
  content->insert(content->end(), first_patch.begin(), first_patch.end());
  content->insert(content->end(), second_patch.begin(), second_patch.end());
  return KOVREL_OK;
}

// Sides up to this size together are also coded as LZMA2 (one unit, the
// whole old side its dictionary, both sides read into memory once), and the
// smaller content is kept. LZMA2 at 9e codes about 2 MB a second on one
// core: on rxjs 7.8.0 to 7.8.1 (3.2 MB) 15 % smaller than format 2 in half
// the per-file loop's time, on perl-modules 2 % smaller; above, the time
// outgrows the loop's (@types/node, 6.3 MB: 3 s, 25 times the loop, for 4 %)
// and splitting into units loses the new side's repeats.
constexpr std::uint64_t kLzmaSides = std::uint64_t{4} << 20;

int read_side(ConcatSource* side, kovrel_role role, std::vector<std::uint8_t>* bytes) {
  bytes->resize(static_cast<std::size_t>(side->size()));
  const kovrel_source src = side->source();
  std::size_t got = 0;
  if (src.read_at(src.opaque, 0, bytes->data(), bytes->size(), &got) != 0 || got != bytes->size()) {
    return tree_failure(KOVREL_ERROR_IO, role, side->failed_path(), side->failed_errno(), "read");
  }
  return KOVREL_OK;
}

// The LZMA2 content (not made under a memory limit, which only the kovrel
// content keeps, for large sides or an empty new side): the sides read
// first, then coded on a thread of its own beside the kovrel content's
// creation, whose time it then mostly hides.
class LzmaCandidate {
 public:
  ~LzmaCandidate() {
    if (thread_.joinable()) thread_.join();
  }
  int start(ConcatSource* old_side, ConcatSource* new_side, const kovrel_options* options) {
    if ((options != nullptr && options->memory_limit != 0) || new_side->size() == 0 ||
        old_side->size() + new_side->size() > kLzmaSides) {
      return KOVREL_OK;
    }
    int st = read_side(old_side, KOVREL_ROLE_OLD, &old_bytes_);
    if (st == KOVREL_OK) st = read_side(new_side, KOVREL_ROLE_NEW, &new_bytes_);
    if (st != KOVREL_OK) return st;
    units_ = plan_units(old_bytes_.size(), new_bytes_.size());
    try {
      thread_ = std::thread([this] { code(); });
    } catch (...) {
      code();  // no thread to be had: here, then
    }
    return KOVREL_OK;
  }
  // The content (empty: none); KOVREL_ERROR_NO_MEMORY when the coding failed.
  int finish(std::vector<std::uint8_t>* content) {
    if (thread_.joinable()) thread_.join();
    if (!ok_) return tree_failure(KOVREL_ERROR_NO_MEMORY, KOVREL_ROLE_NONE, "");
    content->swap(content_);
    return KOVREL_OK;
  }

 private:
  void code() {
    try {
      ok_ = encode_units(old_bytes_, new_bytes_, &units_, 1, &content_);
    } catch (...) {
      ok_ = false;
    }
  }
  std::vector<std::uint8_t> old_bytes_;
  std::vector<std::uint8_t> new_bytes_;
  std::vector<ContentUnit> units_;
  std::vector<std::uint8_t> content_;
  bool ok_ = true;
  std::thread thread_;
};

int write_tree_patch(const ScannedTree& oldt, const ScannedTree& newt, const Plan& plan,
                     const char* patch_path, const kovrel_options* options) {
  // The manifest carries the entries that change; the applier reads the
  // rest, unchanged, from the old tree.
  const std::vector<std::uint8_t> raw = encode_manifest(explicit_part(plan.manifest));
  std::vector<std::uint8_t> packed;
  if (raw.size() > kMaxManifestBytes || !pack_manifest(raw, &packed)) {
    return tree_failure(KOVREL_ERROR_TOO_LARGE, KOVREL_ROLE_PATCH, "");
  }
  std::vector<std::uint64_t> old_sizes;
  std::vector<std::uint64_t> new_sizes;
  std::vector<std::size_t> old_at(plan.manifest.old_stream.begin(),
                                  plan.manifest.old_stream.end());
  std::vector<std::string> old_paths = paths_of(oldt, old_at, &old_sizes);
  std::vector<std::string> new_paths = paths_of(newt, plan.new_stream, &new_sizes);
  std::uint64_t new_side_bytes = 0;
  for (const std::uint64_t size : new_sizes) new_side_bytes += size;
  ConcatSource old_side(oldt.root.fd, std::move(old_paths), std::move(old_sizes));
  ConcatSource new_side(newt.root.fd, std::move(new_paths), std::move(new_sizes));

  // The content: the kovrel patch, or LZMA2 where that is smaller.
  TreeHeader header;
  header.content_format = static_cast<std::uint32_t>(content_format(options, new_side_bytes));
  std::vector<std::uint8_t> content;
  LzmaCandidate candidate;
  int st = candidate.start(&old_side, &new_side, options);
  if (st != KOVREL_OK) return st;
  const bool staged = std::find(plan.second_stage.begin(), plan.second_stage.end(), true) !=
                      plan.second_stage.end();
  st = staged ? staged_content(newt, plan, &old_side, header.content_format, options, &content)
              : kovrel_content(&old_side, &new_side, static_cast<int>(header.content_format),
                               options, &content);
  if (staged) header.content_format = kContentTwoStages;
  std::vector<std::uint8_t> lzma;
  if (st == KOVREL_OK) st = candidate.finish(&lzma);
  if (st != KOVREL_OK) return st;
  if (!lzma.empty() && lzma.size() < content.size()) {
    header.content_format = kContentLzmaUnits;
    content.swap(lzma);
  }
  header.manifest_packed = packed.size();
  header.manifest_size = raw.size();
  std::uint8_t head[kTreeHeaderSize];
  encode_header(header, head);
  Sha256 check;
  check.update(head, 40);
  check.update(packed.data(), packed.size());
  check.finish(header.check.data());
  encode_header(header, head);

  OutputFile out;
  out.cleanup_handlers = false;
  if (!open_output(patch_path, &out, OutputUse::kForwardOnly)) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, "", errno, "open");
  }
  Descriptor fd(out.fd);
  if (!write_fully(out.fd, head, sizeof head) ||
      !write_fully(out.fd, packed.data(), packed.size()) ||
      !write_fully(out.fd, content.data(), content.size())) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, "", errno, "write");
  }
  if (!sync_output(out) || ::close(fd.release()) != 0) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, "", errno, "sync");
  }
  if (!commit_output(&out)) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, "", errno, "rename");
  }
  return KOVREL_OK;
}

// True when the directory that would hold `patch_path` lies within `dir`
// (links followed): a patch written into a tree it describes would be part
// of that tree the next time.
bool inside(const char* patch_path, const char* dir) {
  std::string parent = patch_path;
  const std::size_t slash = parent.rfind('/');
  parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
  std::unique_ptr<char, decltype(&std::free)> real_parent(::realpath(parent.c_str(), nullptr),
                                                          &std::free);
  std::unique_ptr<char, decltype(&std::free)> real_dir(::realpath(dir, nullptr), &std::free);
  if (real_parent == nullptr || real_dir == nullptr) return false;
  const std::string p = std::string(real_parent.get()) + "/";
  const std::string d = std::string(real_dir.get()) + "/";
  return p.compare(0, d.size(), d) == 0;
}

int create_tree(const char* old_dir, const char* new_dir, const char* patch_path,
                const kovrel_options* options) {
  if (inside(patch_path, old_dir) || inside(patch_path, new_dir)) {
    return tree_failure(KOVREL_ERROR_INVALID_ARGUMENT, KOVREL_ROLE_PATCH, "");
  }
  ScannedTree oldt;
  ScannedTree newt;
  newt.role = KOVREL_ROLE_NEW;
  const unsigned threads = resolve_threads(options);
  int st = scan_tree(old_dir, &oldt);
  if (st == KOVREL_OK) st = scan_tree(new_dir, &newt);
  // Only a file whose path the other tree lacks may be a rename.
  if (st == KOVREL_OK) mark_possible_renames(&oldt, &newt);
  if (st == KOVREL_OK) st = read_all_facts(&oldt, threads);
  if (st == KOVREL_OK) st = read_all_facts(&newt, threads);
  if (st != KOVREL_OK) return st;
  Plan plan = make_plan(oldt, newt);
  st = plan_second_stage(&newt, &plan, threads);
  if (st != KOVREL_OK) return st;
  return write_tree_patch(oldt, newt, plan, patch_path, options);
}

}  // namespace
}  // namespace kovrel::tree

extern "C" {

int kovrel_tree_create(const char* old_dir, const char* new_dir, const char* patch_path,
                       const kovrel_options* options) {
  if (old_dir == nullptr || new_dir == nullptr || patch_path == nullptr) {
    return kovrel::record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  const int st = kovrel::guard_entry(
      [&] { return kovrel::tree::create_tree(old_dir, new_dir, patch_path, options); });
  if (st == KOVREL_ERROR_NO_MEMORY) return kovrel::record_failure(st);
  return st;
}

}  // extern "C"
