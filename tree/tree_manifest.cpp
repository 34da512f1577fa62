// SPDX-License-Identifier: MIT
// The tree patch's header and manifest codec. The reader trusts nothing:
// every count is bounded by the bytes left, every reference points back, and
// every path is checked against the rules that keep the applier inside the
// tree it builds.
#include "tree_manifest.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include <lzma.h>

#include "checksum_trailer.h"

namespace kovrel::tree {
namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// --- Writing ---------------------------------------------------------------

void put_varint(std::vector<std::uint8_t>* out, std::uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<std::uint8_t>(v));
}

void put_string(std::vector<std::uint8_t>* out, std::string_view s) {
  put_varint(out, s.size());
  out->insert(out->end(), s.begin(), s.end());
}

void put_digest(std::vector<std::uint8_t>* out, const Digest& d) {
  out->insert(out->end(), d.begin(), d.end());
}

void put_tag(std::vector<std::uint8_t>* out, std::uint32_t tag, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out->push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
}

std::size_t shared_length(std::string_view previous, std::string_view path) {
  std::size_t shared = 0;
  while (shared < previous.size() && shared < path.size() && previous[shared] == path[shared]) {
    ++shared;
  }
  return shared;
}

// --- Reading ---------------------------------------------------------------

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  const char* problem = nullptr;

  bool fail(const char* why) {
    if (problem == nullptr) problem = why;
    return false;
  }
  std::size_t left() const { return bytes.size() - at; }

  bool varint(std::uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= bytes.size()) return fail("truncated manifest");
      const std::uint8_t b = bytes[at++];
      if (shift == 63 && b > 1) return fail("number out of range");
      *v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return fail("number out of range");
  }
  // A count of items that take at least `least` bytes each.
  bool count(std::uint64_t* n, std::size_t least) {
    if (!varint(n)) return false;
    return *n <= left() / least || fail("count larger than the manifest");
  }
  bool byte(std::uint8_t* b) {
    if (at >= bytes.size()) return fail("truncated manifest");
    *b = bytes[at++];
    return true;
  }
  bool string(std::string* s, std::size_t most) {
    std::uint64_t n = 0;
    if (!varint(&n)) return false;
    if (n > most) return fail("name too long");
    if (n > left()) return fail("truncated manifest");
    s->assign(reinterpret_cast<const char*>(bytes.data() + at), n);
    at += n;
    return true;
  }
  bool tag(std::uint32_t* t, std::size_t width) {
    if (left() < width) return fail("truncated manifest");
    *t = 0;
    for (std::size_t i = width; i-- > 0;) *t = (*t << 8) | bytes[at + i];
    at += width;
    return true;
  }
  bool digest(Digest* d) {
    if (left() < kDigestBytes) return fail("truncated manifest");
    std::memcpy(d->data(), bytes.data() + at, kDigestBytes);
    at += kDigestBytes;
    return true;
  }
  bool mode(std::uint32_t* m) {
    std::uint64_t v = 0;
    if (!varint(&v)) return false;
    if (v > 07777) return fail("mode out of range");
    *m = static_cast<std::uint32_t>(v);
    return true;
  }
};

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Paths strictly increasing, each one's parent a directory seen before it
// (the root is the empty parent).
struct PathOrder {
  std::unordered_set<std::string_view> dirs;
  std::string_view previous;
  bool first = true;

  const char* admit(std::string_view path, bool is_dir) {
    if (!valid_path(path)) return "invalid path";
    if (!first && path <= previous) return "paths out of order or repeated";
    const std::string_view parent = parent_of(path);
    if (!parent.empty() && dirs.count(parent) == 0) return "parent is not a directory";
    if (is_dir) dirs.insert(path);
    previous = path;
    first = false;
    return nullptr;
  }
};

bool add_size(std::uint64_t* sum, std::uint64_t size) {
  if (size > UINT64_MAX - *sum) return false;
  *sum += size;
  return true;
}

// The old side's default order: the old files that serve the stream files,
// in the order of those files, then every other old file that no new file
// copies, in path order.
std::vector<std::uint64_t> default_old_stream(const Manifest& m) {
  std::vector<std::uint64_t> order;
  std::vector<bool> taken(m.old_entries.size(), false);
  for (const NewEntry& e : m.new_entries) {
    if (e.kind == NewKind::kCopy) taken[e.old_index] = true;
  }
  std::vector<bool> added(m.old_entries.size(), false);
  for (const NewEntry& e : m.new_entries) {
    if (e.kind != NewKind::kStream || e.old_index == 0 || added[e.old_index - 1]) continue;
    added[e.old_index - 1] = true;
    order.push_back(e.old_index - 1);
  }
  for (std::size_t i = 0; i < m.old_entries.size(); ++i) {
    if (m.old_entries[i].kind == OldKind::kFile && !added[i] && !taken[i]) order.push_back(i);
  }
  return order;
}

// The manifest is written in columns, each field of every entry beside the
// same field of the others (LZMA2 finds more in a column of modes than in
// modes between names): the presence bytes, the paths' shared lengths, their
// rest's lengths and bytes, the modes, the references, the symlink targets;
// then the old side's order, the sizes, the tags and the checks. Only the old
// files of the old side carry their size: those copied whole are checked by
// their digest.

// The presence byte of a merged entry: old kind + 1, new kind + 1 << 4.
struct Presence {
  unsigned old_kind = 0;  // 0: absent
  unsigned new_kind = 0;
};

bool decode_presence(Reader* r, Manifest* m, std::vector<Presence>* presence) {
  if (!r->mode(&m->root_mode)) return false;
  std::uint64_t n = 0;
  if (!r->count(&n, 3)) return false;  // a presence byte, a shared length and a NUL
  presence->resize(n);
  for (Presence& p : *presence) {
    std::uint8_t byte = 0;
    if (!r->byte(&byte)) return false;
    p.old_kind = byte & 15;
    p.new_kind = byte >> 4;
    if ((p.old_kind == 0 && p.new_kind == 0) || p.old_kind > 3 || p.new_kind > 6) {
      return r->fail("unknown kind");
    }
  }
  return true;
}

// The paths: a column of shared lengths, then the rests, each ended by a
// NUL (which no path holds).
bool decode_paths(Reader* r, std::size_t n, std::vector<std::string>* paths) {
  std::vector<std::uint64_t> shared(n);
  for (std::uint64_t& v : shared) {
    if (!r->varint(&v)) return false;
  }
  paths->resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::string& path = (*paths)[k];
    const std::size_t before = k > 0 ? (*paths)[k - 1].size() : 0;
    if (shared[k] > before) return r->fail("invalid path");
    const auto* rest = r->bytes.data() + r->at;
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(rest, 0, r->left()));
    if (end == nullptr) return r->fail("truncated manifest");
    const auto rest_len = static_cast<std::size_t>(end - rest);
    if (shared[k] + rest_len > kMaxPathBytes) return r->fail("invalid path");
    if (k > 0) path.assign((*paths)[k - 1], 0, shared[k]);
    path.append(reinterpret_cast<const char*>(rest), rest_len);
    r->at += rest_len + 1;
    if (k > 0 && path <= (*paths)[k - 1]) return r->fail("paths out of order or repeated");
  }
  return true;
}

// A new entry's mode: 0 the mode of the old entry at its path (`same`,
// null when there is none or it is a symlink), else the mode + 1.
bool decode_new_mode(Reader* r, const OldEntry* same, std::uint32_t* mode) {
  std::uint64_t v = 0;
  if (!r->varint(&v)) return false;
  if (v == 0) {
    if (same == nullptr) return r->fail("no old mode to keep");
    *mode = same->mode;
    return true;
  }
  if (v - 1 > 07777) return r->fail("mode out of range");
  *mode = static_cast<std::uint32_t>(v - 1);
  return true;
}

bool has_mode(NewKind kind) {
  return kind == NewKind::kDir || kind == NewKind::kStream || kind == NewKind::kCopy ||
         kind == NewKind::kDuplicate;
}

// The modes column: old directories and files, then (listing order, the
// old part first) new directories, stream files, copies and duplicates.
bool decode_modes(Reader* r, Manifest* m, const std::vector<std::size_t>& same) {
  for (OldEntry& e : m->old_entries) {
    if (e.kind != OldKind::kSymlink && !r->mode(&e.mode)) return false;
  }
  for (std::size_t i = 0; i < m->new_entries.size(); ++i) {
    NewEntry& e = m->new_entries[i];
    if (!has_mode(e.kind)) continue;
    const OldEntry* old = same[i] != SIZE_MAX && m->old_entries[same[i]].kind != OldKind::kSymlink
                              ? &m->old_entries[same[i]]
                              : nullptr;
    if (!decode_new_mode(r, old, &e.mode)) return false;
  }
  return true;
}

// The references column: a stream file's source, a copy's old file, a hard
// link's or duplicate's earlier new entry.
bool decode_references(Reader* r, Manifest* m, std::vector<std::uint64_t>* refs) {
  refs->assign(m->new_entries.size(), 0);
  for (std::size_t i = 0; i < m->new_entries.size(); ++i) {
    NewEntry& e = m->new_entries[i];
    if (e.kind == NewKind::kStream || e.kind == NewKind::kCopy) {
      if (!r->varint(&(*refs)[i])) return false;
    } else if (e.kind == NewKind::kHardLink || e.kind == NewKind::kDuplicate) {
      std::uint64_t back = 0;
      if (!r->varint(&back)) return false;
      if (back == 0 || back > i) return r->fail("link to a later entry");
      e.link = i - back;
    }
  }
  return true;
}

// The targets column: old symlinks', then new symlinks'.
bool decode_targets(Reader* r, Manifest* m) {
  for (OldEntry& e : m->old_entries) {
    if (e.kind == OldKind::kSymlink && !r->string(&e.target, kMaxPathBytes)) return false;
  }
  for (NewEntry& e : m->new_entries) {
    if (e.kind != NewKind::kSymlink) continue;
    if (!r->string(&e.target, kMaxPathBytes)) return false;
    if (e.target.empty() || e.target.find('\0') != std::string::npos) {
      return r->fail("invalid symlink target");
    }
  }
  return true;
}

// The entries of both trees from the presence bytes and the paths, in
// listing order; `same` keeps the old entry at each new entry's path.
bool decode_entries(Reader* r, Manifest* m, const std::vector<Presence>& presence,
                    std::vector<std::string>* paths, std::vector<std::size_t>* same) {
  std::size_t old_count = 0;
  std::size_t new_count = 0;
  for (const Presence& p : presence) {
    old_count += p.old_kind != 0 ? 1 : 0;
    new_count += p.new_kind != 0 ? 1 : 0;
  }
  // The order checks keep views of the paths: the vectors never move.
  m->old_entries.reserve(old_count);
  m->new_entries.reserve(new_count);
  PathOrder old_order;
  PathOrder new_order;
  for (std::size_t k = 0; k < presence.size(); ++k) {
    std::size_t same_index = SIZE_MAX;
    if (presence[k].old_kind != 0) {
      OldEntry& e = m->old_entries.emplace_back();
      e.path = (*paths)[k];
      e.kind = static_cast<OldKind>(presence[k].old_kind - 1);
      e.needed = e.kind == OldKind::kFile;
      if (const char* why = old_order.admit(e.path, e.kind == OldKind::kDir)) return r->fail(why);
      same_index = m->old_entries.size() - 1;
    }
    if (presence[k].new_kind != 0) {
      NewEntry& e = m->new_entries.emplace_back();
      e.path = std::move((*paths)[k]);
      e.kind = static_cast<NewKind>(presence[k].new_kind - 1);
      if (const char* why = new_order.admit(e.path, e.kind == NewKind::kDir)) return r->fail(why);
      same->push_back(same_index);
    }
  }
  return true;
}

// The old entry that a raw reference names: 0 is the old entry at the new
// entry's own path (`same`, SIZE_MAX when there is none), k the old entry
// k - 1. False when it names no old file.
bool old_file_reference(const Manifest& m, std::uint64_t ref, std::size_t same,
                        std::uint64_t* index) {
  *index = ref == 0 ? same : ref - 1;
  return (ref == 0 ? same != SIZE_MAX : ref - 1 < m.old_entries.size()) &&
         m.old_entries[*index].kind == OldKind::kFile;
}

bool resolve_references(Reader* r, Manifest* m, const std::vector<std::uint64_t>& refs,
                        const std::vector<std::size_t>& same) {
  for (std::size_t i = 0; i < m->new_entries.size(); ++i) {
    NewEntry& e = m->new_entries[i];
    if (e.kind == NewKind::kCopy &&
        !old_file_reference(*m, refs[i], same[i], &e.old_index)) {
      return r->fail("copy of an entry that is no old file");
    }
    // A stream file's source: 0 none; 1 the old file at its path; k old entry k - 2.
    std::uint64_t index = 0;
    if (e.kind == NewKind::kStream && refs[i] != 0) {
      if (!old_file_reference(*m, refs[i] - 1, same[i], &index)) {
        return r->fail("bad old file reference");
      }
      e.old_index = index + 1;
    }
    if (e.kind == NewKind::kHardLink || e.kind == NewKind::kDuplicate) {
      const NewKind to = m->new_entries[e.link].kind;
      if (to == NewKind::kDir || to == NewKind::kSymlink ||
          (e.kind == NewKind::kHardLink && to == NewKind::kHardLink)) {
        return r->fail("link to an entry that is not a file");
      }
    }
  }
  return true;
}

bool decode_old_stream(Reader* r, Manifest* m) {
  std::uint8_t explicit_order = 0;
  if (!r->byte(&explicit_order)) return false;
  if (explicit_order > 1) return r->fail("unknown flag");
  if (explicit_order == 0) {
    m->old_stream = default_old_stream(*m);
    return true;
  }
  std::uint64_t n = 0;
  if (!r->count(&n, 1)) return false;
  m->old_stream.resize(n);
  std::vector<bool> used(m->old_entries.size(), false);
  for (std::uint64_t& index : m->old_stream) {
    if (!r->varint(&index)) return false;
    if (index >= m->old_entries.size() || m->old_entries[index].kind != OldKind::kFile ||
        used[index]) {
      return r->fail("bad old stream entry");
    }
    used[index] = true;
  }
  return true;
}

// The old files that the group tags cover: every one. (No old file carries
// a tag of its own: the groups name the one wrong file among thousands in a
// few dozen bytes, and the digests of all of them decide.) In version 2,
// the kept files only: each an old file that a copy at its own path takes
// (`same`: the old entry at each new entry's path); the others carry tags.
std::vector<bool> grouped_files(const Manifest& m, const std::vector<std::size_t>& same) {
  std::vector<bool> grouped(m.old_entries.size(), false);
  if (m.version == kTreeVersion2) {
    for (std::size_t i = 0; i < m.new_entries.size(); ++i) {
      const NewEntry& e = m.new_entries[i];
      if (e.kind == NewKind::kCopy && e.old_index == same[i]) grouped[e.old_index] = true;
    }
    return grouped;
  }
  for (std::size_t i = 0; i < m.old_entries.size(); ++i) {
    grouped[i] = m.old_entries[i].kind == OldKind::kFile;
  }
  return grouped;
}

// The sizes and tags of copies, duplicates and hard links, from their
// sources.
void derive_copies(Manifest* m) {
  for (NewEntry& e : m->new_entries) {
    if (e.kind == NewKind::kCopy) {
      e.size = m->old_entries[e.old_index].size;
      e.tag = m->old_entries[e.old_index].tag;
      e.tag_bytes = m->old_entries[e.old_index].tag_bytes;
    } else if (e.kind == NewKind::kHardLink || e.kind == NewKind::kDuplicate) {
      const NewEntry& to = m->new_entries[e.link];
      e.size = to.size;
      e.tag = to.tag;
      e.tag_bytes = to.tag_bytes;
      if (e.kind == NewKind::kHardLink) e.mode = to.mode;
    }
  }
}

// Version 2: sizes (the old side's files, then stream files) and tags (old
// files, none for a kept one, then stream files, then the kept files'
// group tags).
bool decode_sizes_and_tags_v2(Reader* r, Manifest* m, const std::vector<std::size_t>& same) {
  m->old_stream_size = 0;
  for (const std::uint64_t index : m->old_stream) {
    OldEntry& e = m->old_entries[index];
    if (!r->varint(&e.size)) return false;
    e.size_known = true;
    if (!add_size(&m->old_stream_size, e.size)) return r->fail("sizes do not add up");
  }
  m->new_stream_size = 0;
  for (NewEntry& e : m->new_entries) {
    if (e.kind != NewKind::kStream) continue;
    if (!r->varint(&e.size)) return false;
    if (!add_size(&m->new_stream_size, e.size)) return r->fail("sizes do not add up");
  }
  const std::vector<bool> kept = grouped_files(*m, same);
  for (std::size_t i = 0; i < m->old_entries.size(); ++i) {
    OldEntry& e = m->old_entries[i];
    if (e.kind != OldKind::kFile) continue;
    m->grouped_count += kept[i] ? 1 : 0;
    e.tag_bytes = static_cast<std::uint8_t>(kept[i] ? kGroupedTagBytes : kTagBytes);
    if (!r->tag(&e.tag, e.tag_bytes)) return false;
  }
  for (NewEntry& e : m->new_entries) {
    if (e.kind == NewKind::kStream && !r->tag(&e.tag, kTagBytes)) return false;
  }
  m->group_tags.resize(2 * group_tag_bits(m->grouped_count));
  for (std::uint32_t& t : m->group_tags) {
    if (!r->tag(&t, kTagBytes)) return false;
  }
  derive_copies(m);
  return true;
}

// Sizes (stream files; an old file's comes from the old tree's listing),
// the group tags and the listing's summary; then the sizes and tags of
// copies, duplicates and hard links.
bool decode_sizes_and_tags(Reader* r, Manifest* m, const std::vector<std::size_t>&) {
  m->old_stream_size = 0;
  m->new_stream_size = 0;
  for (NewEntry& e : m->new_entries) {
    if (e.kind != NewKind::kStream) continue;
    if (!r->varint(&e.size)) return false;
    if (!add_size(&m->new_stream_size, e.size)) return r->fail("sizes do not add up");
    e.tag_bytes = kGroupedTagBytes;
  }
  for (OldEntry& e : m->old_entries) e.tag_bytes = kGroupedTagBytes;
  if (!r->varint(&m->grouped_count)) return false;
  m->group_tags.resize(2 * group_tag_bits(m->grouped_count));
  for (std::uint32_t& t : m->group_tags) {
    if (!r->tag(&t, kTagBytes)) return false;
  }
  if (!r->varint(&m->listing.entries) || !r->digest(&m->listing.check)) return false;
  m->listing.tags.resize(2 * kListingTagBits);
  for (std::uint32_t& t : m->listing.tags) {
    if (!r->tag(&t, kTagBytes)) return false;
  }
  derive_copies(m);
  return true;
}

// --- Writing ----------------------------------------------------------------

// The merged listing's steps: which of the next old and new entries share
// the next path.
struct MergeStep {
  bool old_entry;
  bool new_entry;
};

std::vector<MergeStep> merge_steps(const Manifest& m) {
  std::vector<MergeStep> steps;
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < m.old_entries.size() || b < m.new_entries.size()) {
    const bool take_old = a < m.old_entries.size() &&
                          (b == m.new_entries.size() || m.old_entries[a].path <= m.new_entries[b].path);
    const bool take_new = b < m.new_entries.size() &&
                          (a == m.old_entries.size() || m.new_entries[b].path <= m.old_entries[a].path);
    steps.push_back(MergeStep{take_old, take_new});
    a += take_old ? 1 : 0;
    b += take_new ? 1 : 0;
  }
  return steps;
}

// The presence bytes and the paths' columns; fills `same`, the old entry at
// each new entry's path (SIZE_MAX: none).
void encode_listing(std::vector<std::uint8_t>* out, const Manifest& m,
                    const std::vector<MergeStep>& steps, std::vector<std::size_t>* same) {
  put_varint(out, m.root_mode);
  put_varint(out, steps.size());
  std::vector<std::string_view> paths;
  std::size_t o = 0;
  std::size_t n = 0;
  for (const MergeStep& step : steps) {
    paths.push_back(step.old_entry ? m.old_entries[o].path : m.new_entries[n].path);
    const unsigned old_kind = step.old_entry ? static_cast<unsigned>(m.old_entries[o].kind) + 1 : 0;
    const unsigned new_kind = step.new_entry ? static_cast<unsigned>(m.new_entries[n].kind) + 1 : 0;
    out->push_back(static_cast<std::uint8_t>(old_kind | (new_kind << 4)));
    if (step.new_entry) same->push_back(step.old_entry ? o : SIZE_MAX);
    o += step.old_entry ? 1 : 0;
    n += step.new_entry ? 1 : 0;
  }
  std::vector<std::size_t> shared(paths.size(), 0);
  for (std::size_t k = 1; k < paths.size(); ++k) shared[k] = shared_length(paths[k - 1], paths[k]);
  for (const std::size_t v : shared) put_varint(out, v);
  for (std::size_t k = 0; k < paths.size(); ++k) {
    out->insert(out->end(), paths[k].begin() + static_cast<std::ptrdiff_t>(shared[k]),
                paths[k].end());
    out->push_back(0);
  }
}

// The modes, references and targets columns.
void encode_parts(std::vector<std::uint8_t>* out, const Manifest& m,
                  const std::vector<std::size_t>& same) {
  for (const OldEntry& e : m.old_entries) {
    if (e.kind != OldKind::kSymlink) put_varint(out, e.mode);
  }
  for (std::size_t i = 0; i < m.new_entries.size(); ++i) {
    const NewEntry& e = m.new_entries[i];
    if (!has_mode(e.kind)) continue;
    const bool keeps = same[i] != SIZE_MAX && m.old_entries[same[i]].kind != OldKind::kSymlink &&
                       m.old_entries[same[i]].mode == e.mode;
    put_varint(out, keeps ? 0 : e.mode + 1);
  }
  for (std::size_t i = 0; i < m.new_entries.size(); ++i) {
    const NewEntry& e = m.new_entries[i];
    auto old_ref = [&](std::uint64_t index) { return index == same[i] ? 0 : index + 1; };
    if (e.kind == NewKind::kStream) {
      put_varint(out, e.old_index == 0 ? 0 : old_ref(e.old_index - 1) + 1);
    } else if (e.kind == NewKind::kCopy) {
      put_varint(out, old_ref(e.old_index));
    } else if (e.kind == NewKind::kHardLink || e.kind == NewKind::kDuplicate) {
      put_varint(out, i - e.link);
    }
  }
  for (const OldEntry& e : m.old_entries) {
    if (e.kind == OldKind::kSymlink) put_string(out, e.target);
  }
  for (const NewEntry& e : m.new_entries) {
    if (e.kind == NewKind::kSymlink) put_string(out, e.target);
  }
}

}  // namespace

std::uint32_t tag_of(const Digest& digest) {
  std::uint32_t t = 0;
  for (std::size_t i = kTagBytes; i-- > 0;) t = (t << 8) | digest[i];
  return t;
}

std::vector<bool> grouped_old_files(const Manifest& manifest) {
  std::vector<std::size_t> same;
  std::size_t o = 0;
  for (const MergeStep& step : merge_steps(manifest)) {
    if (step.new_entry) same.push_back(step.old_entry ? o : SIZE_MAX);
    o += step.old_entry ? 1 : 0;
  }
  return grouped_files(manifest, same);
}

std::size_t group_tag_bits(std::size_t grouped_count) {
  std::size_t bits = grouped_count == 0 ? 0 : 1;
  while (bits < 64 && (std::size_t{1} << bits) < grouped_count) ++bits;
  return bits;
}

namespace {

// The tags of one pair's groups: the digests of the old files whose
// number has `bit` set (1) or clear (0).
std::uint32_t group_tag(const std::vector<const Digest*>& digests, std::size_t bit, bool set) {
  Sha256 sha;
  for (std::size_t k = 0; k < digests.size(); ++k) {
    if (((k >> bit) & 1) == (set ? 1u : 0u)) sha.update(digests[k]->data(), kDigestBytes);
  }
  Digest d{};
  sha.finish(d.data());
  return tag_of(d);
}

}  // namespace

std::vector<std::uint32_t> group_tags_of(const std::vector<const Digest*>& digests) {
  std::vector<std::uint32_t> tags;
  for (std::size_t bit = 0; bit < group_tag_bits(digests.size()); ++bit) {
    tags.push_back(group_tag(digests, bit, true));
    tags.push_back(group_tag(digests, bit, false));
  }
  return tags;
}

std::size_t wrong_grouped_file(const std::vector<std::uint32_t>& expected,
                            const std::vector<const Digest*>& digests) {
  const std::vector<std::uint32_t> actual = group_tags_of(digests);
  if (actual.size() != expected.size()) return SIZE_MAX;
  std::size_t number = 0;
  for (std::size_t bit = 0; 2 * bit < actual.size(); ++bit) {
    const bool set_differs = actual[2 * bit] != expected[2 * bit];
    const bool clear_differs = actual[2 * bit + 1] != expected[2 * bit + 1];
    // Both: files on either side are wrong; neither: no one file explains it.
    if (set_differs == clear_differs) return SIZE_MAX;
    if (set_differs) number |= std::size_t{1} << bit;
  }
  return number < digests.size() ? number : SIZE_MAX;
}

bool tag_matches(const Digest& digest, std::uint32_t tag, std::size_t bytes) {
  const std::uint32_t mask = bytes >= 4 ? UINT32_MAX : (std::uint32_t{1} << (8 * bytes)) - 1;
  return (tag_of(digest) & mask) == (tag & mask);
}

bool valid_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameBytes ||
        name.find('\0') != std::string_view::npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

void encode_header(const TreeHeader& header, std::uint8_t* out) {
  std::memcpy(out, kTreeMagic, sizeof kTreeMagic);
  put_u32(out + 8, header.version);
  put_u32(out + 12, header.content_format);
  put_u64(out + 16, header.manifest_packed);
  put_u64(out + 24, header.manifest_size);
  put_u64(out + 32, 0);  // reserved
  std::memcpy(out + 40, header.check.data(), kDigestBytes);
}

bool decode_header(const std::uint8_t* bytes, TreeHeader* header) {
  // "KOVTREE" and the version's digit, which the version field repeats.
  if (std::memcmp(bytes, kTreeMagic, sizeof kTreeMagic - 1) != 0) return false;
  header->version = get_u32(bytes + 8);
  if ((header->version != kTreeVersion && header->version != kTreeVersion2) ||
      bytes[sizeof kTreeMagic - 1] != '0' + header->version) {
    return false;
  }
  header->content_format = get_u32(bytes + 12);
  header->manifest_packed = get_u64(bytes + 16);
  header->manifest_size = get_u64(bytes + 24);
  std::memcpy(header->check.data(), bytes + 40, kDigestBytes);
  return get_u64(bytes + 32) == 0 &&
         header->manifest_packed <= kMaxManifestBytes &&
         header->manifest_size <= kMaxManifestBytes;
}

std::vector<std::uint8_t> encode_manifest(const Manifest& m) {
  std::vector<std::uint8_t> out;
  std::vector<std::size_t> same;
  encode_listing(&out, m, merge_steps(m), &same);
  encode_parts(&out, m, same);
  if (m.old_stream == default_old_stream(m)) {
    out.push_back(0);
  } else {
    out.push_back(1);
    put_varint(&out, m.old_stream.size());
    for (const std::uint64_t index : m.old_stream) put_varint(&out, index);
  }
  for (const NewEntry& e : m.new_entries) {
    if (e.kind == NewKind::kStream) put_varint(&out, e.size);
  }
  put_varint(&out, m.grouped_count);
  for (const std::uint32_t t : m.group_tags) put_tag(&out, t, kTagBytes);
  put_varint(&out, m.listing.entries);
  put_digest(&out, m.listing.check);
  for (std::size_t k = 0; k < 2 * kListingTagBits; ++k) {
    put_tag(&out, k < m.listing.tags.size() ? m.listing.tags[k] : 0, kTagBytes);
  }
  put_digest(&out, m.old_check);
  put_digest(&out, m.new_check);
  return out;
}

bool decode_manifest(std::span<const std::uint8_t> bytes, Manifest* manifest,
                     const char** problem, std::uint32_t version) {
  *manifest = Manifest{};
  manifest->version = version;
  Reader r{bytes};
  std::vector<Presence> presence;
  std::vector<std::string> paths;
  std::vector<std::uint64_t> refs;
  std::vector<std::size_t> same;
  const bool ok = decode_presence(&r, manifest, &presence) &&
                  decode_paths(&r, presence.size(), &paths) &&
                  decode_entries(&r, manifest, presence, &paths, &same) &&
                  decode_modes(&r, manifest, same) && decode_references(&r, manifest, &refs) &&
                  decode_targets(&r, manifest) && resolve_references(&r, manifest, refs, same) &&
                  decode_old_stream(&r, manifest) &&
                  (version == kTreeVersion2 ? decode_sizes_and_tags_v2(&r, manifest, same)
                                            : decode_sizes_and_tags(&r, manifest, same)) &&
                  r.digest(&manifest->old_check) && r.digest(&manifest->new_check) &&
                  (r.left() == 0 || r.fail("bytes after the manifest"));
  *problem = ok ? nullptr : r.problem;
  return ok;
}

namespace {

// The manifest's codec: raw LZMA2 (no container: the header's check covers
// it) with the preset 9e's settings and a dictionary of the manifest's size
// (at least 4 KiB), so that the reader's memory follows the size the header
// claims.
bool manifest_filters(std::uint64_t size, lzma_options_lzma* options, lzma_filter filters[2]) {
  if (lzma_lzma_preset(options, 9 | LZMA_PRESET_EXTREME)) return false;
  // Columns of bytes and varints: no literal context from position, one
  // bit from the byte before.
  options->lc = 1;
  options->lp = 0;
  options->pb = 0;
  options->dict_size = static_cast<std::uint32_t>(
      size < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : size);
  filters[0] = lzma_filter{LZMA_FILTER_LZMA2, options};
  filters[1] = lzma_filter{LZMA_VLI_UNKNOWN, nullptr};
  return true;
}

}  // namespace

bool pack_manifest(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>* packed) {
  lzma_options_lzma options;
  lzma_filter filters[2];
  if (raw.size() > kMaxManifestBytes || !manifest_filters(raw.size(), &options, filters)) {
    return false;
  }
  packed->resize(raw.size() + raw.size() / 16 + 64);
  std::size_t at = 0;
  const lzma_ret rc = lzma_raw_buffer_encode(filters, nullptr, raw.data(), raw.size(),
                                             packed->data(), &at, packed->size());
  packed->resize(at);
  return rc == LZMA_OK;
}

bool unpack_manifest(std::span<const std::uint8_t> packed, std::uint64_t size,
                     std::vector<std::uint8_t>* raw) {
  lzma_options_lzma options;
  lzma_filter filters[2];
  if (size > kMaxManifestBytes || !manifest_filters(size, &options, filters)) return false;
  raw->resize(static_cast<std::size_t>(size));
  std::size_t in_at = 0;
  std::size_t out_at = 0;
  const lzma_ret rc = lzma_raw_buffer_decode(filters, nullptr, packed.data(), &in_at,
                                             packed.size(), raw->data(), &out_at, raw->size());
  return rc == LZMA_OK && in_at == packed.size() && out_at == raw->size();
}

}  // namespace kovrel::tree

// --- The old tree's listing ------------------------------------------------

namespace kovrel::tree {
namespace {

struct RecordHashes {
  Digest record{};  // of the entry's record
  std::uint32_t path_bits = 0;  // tag_of the path's SHA-256: the entry's groups
};

RecordHashes hash_record(const OldEntry& e) {
  std::vector<std::uint8_t> record(e.path.begin(), e.path.end());
  record.push_back(0);
  record.push_back(static_cast<std::uint8_t>(e.kind));
  put_varint(&record, e.mode);
  if (e.kind == OldKind::kFile) put_varint(&record, e.size);
  if (e.kind == OldKind::kSymlink) put_string(&record, e.target);
  RecordHashes h;
  Sha256 sha;
  sha.update(record.data(), record.size());
  sha.finish(h.record.data());
  Sha256 path;
  path.update(reinterpret_cast<const std::uint8_t*>(e.path.data()), e.path.size());
  Digest d{};
  path.finish(d.data());
  h.path_bits = tag_of(d);
  return h;
}

// A group's tag: the low 16 bits of the sum (modulo 2^64) of its records'
// hashes' first 8 bytes, little-endian; one entry more, less or changed
// changes it (all but one time in 65536).
std::vector<std::uint32_t> listing_tags(const std::vector<RecordHashes>& hashes) {
  std::vector<std::uint64_t> sums(2 * kListingTagBits, 0);
  for (const RecordHashes& h : hashes) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | h.record[static_cast<std::size_t>(i)];
    for (std::size_t b = 0; b < kListingTagBits; ++b) {
      sums[2 * b + (((h.path_bits >> b) & 1) != 0 ? 0 : 1)] += v;
    }
  }
  std::vector<std::uint32_t> tags;
  for (const std::uint64_t sum : sums) tags.push_back(static_cast<std::uint32_t>(sum & 0xffff));
  return tags;
}

}  // namespace

ListingSummary summarize_listing(const std::vector<OldEntry>& listing) {
  std::vector<RecordHashes> hashes;
  hashes.reserve(listing.size());
  Sha256 check;
  for (const OldEntry& e : listing) {
    hashes.push_back(hash_record(e));
    check.update(hashes.back().record.data(), kDigestBytes);
  }
  ListingSummary s;
  s.entries = listing.size();
  check.finish(s.check.data());
  s.tags = listing_tags(hashes);
  return s;
}

std::size_t wrong_listed_entry(const ListingSummary& expected,
                               const std::vector<OldEntry>& listing) {
  // One entry missing: its path is not there to name.
  if (listing.size() + 1 == expected.entries || expected.tags.size() != 2 * kListingTagBits) {
    return SIZE_MAX;
  }
  std::vector<RecordHashes> hashes;
  for (const OldEntry& e : listing) hashes.push_back(hash_record(e));
  const std::vector<std::uint32_t> actual = listing_tags(hashes);
  std::uint32_t bits = 0;
  for (std::size_t b = 0; b < kListingTagBits; ++b) {
    const bool set_differs = actual[2 * b] != expected.tags[2 * b];
    const bool clear_differs = actual[2 * b + 1] != expected.tags[2 * b + 1];
    if (set_differs == clear_differs) return SIZE_MAX;
    if (set_differs) bits |= std::uint32_t{1} << b;
  }
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i].path_bits == bits) return i;
  }
  return SIZE_MAX;
}

}  // namespace kovrel::tree

// --- The carried part and the whole -----------------------------------------

namespace kovrel::tree {
namespace {

// A path of the merged listing and the entries at it (SIZE_MAX: none).
struct MergedPath {
  std::string_view path;
  std::size_t old_index;
  std::size_t new_index;
};

std::vector<MergedPath> merged_paths(const Manifest& m) {
  std::vector<MergedPath> out;
  std::size_t o = 0;
  std::size_t n = 0;
  for (const MergeStep& s : merge_steps(m)) {
    out.push_back(MergedPath{s.old_entry ? std::string_view(m.old_entries[o].path)
                                         : std::string_view(m.new_entries[n].path),
                             s.old_entry ? o : SIZE_MAX, s.new_entry ? n : SIZE_MAX});
    o += s.old_entry ? 1 : 0;
    n += s.new_entry ? 1 : 0;
  }
  return out;
}

bool unchanged(const Manifest& m, const MergedPath& p) {
  if (p.old_index == SIZE_MAX || p.new_index == SIZE_MAX) return false;
  const OldEntry& o = m.old_entries[p.old_index];
  const NewEntry& e = m.new_entries[p.new_index];
  switch (e.kind) {
    case NewKind::kDir: return o.kind == OldKind::kDir && o.mode == e.mode;
    case NewKind::kSymlink: return o.kind == OldKind::kSymlink && o.target == e.target;
    case NewKind::kCopy:
      return o.kind == OldKind::kFile && e.old_index == p.old_index && o.mode == e.mode;
    default: return false;
  }
}

// Which merged paths the part carries: the changed, the referenced, and
// (last, deepest first, as a parent sorts before its entries) their
// directories.
std::vector<bool> carried_paths(const Manifest& w, const std::vector<MergedPath>& paths) {
  std::vector<std::size_t> step_of_old(w.old_entries.size());
  std::vector<std::size_t> step_of_new(w.new_entries.size());
  std::vector<bool> keep(paths.size());
  for (std::size_t k = 0; k < paths.size(); ++k) {
    if (paths[k].old_index != SIZE_MAX) step_of_old[paths[k].old_index] = k;
    if (paths[k].new_index != SIZE_MAX) step_of_new[paths[k].new_index] = k;
    keep[k] = !unchanged(w, paths[k]);
  }
  for (std::size_t i = 0; i < w.new_entries.size(); ++i) {
    const NewEntry& e = w.new_entries[i];
    if (e.kind == NewKind::kCopy && step_of_old[e.old_index] != step_of_new[i]) {
      keep[step_of_old[e.old_index]] = true;
    }
    if (e.kind == NewKind::kStream && e.old_index != 0) keep[step_of_old[e.old_index - 1]] = true;
    if (e.kind == NewKind::kHardLink || e.kind == NewKind::kDuplicate) {
      keep[step_of_new[e.link]] = true;
    }
  }
  for (std::size_t k = paths.size(); k-- > 0;) {
    const std::string_view parent = parent_of(paths[k].path);
    if (!keep[k] || parent.empty()) continue;
    const auto at = std::lower_bound(paths.begin(), paths.end(), parent,
                                     [](const MergedPath& p, std::string_view v) { return p.path < v; });
    if (at != paths.end() && at->path == parent) keep[static_cast<std::size_t>(at - paths.begin())] = true;
  }
  return keep;
}

// References of a new entry renumbered through the maps.
void renumber(NewEntry* e, const std::vector<std::uint64_t>& old_map,
              const std::vector<std::uint64_t>& new_map) {
  if (e->kind == NewKind::kCopy) e->old_index = old_map[e->old_index];
  if (e->kind == NewKind::kStream && e->old_index != 0) e->old_index = old_map[e->old_index - 1] + 1;
  if (e->kind == NewKind::kHardLink || e->kind == NewKind::kDuplicate) e->link = new_map[e->link];
}

}  // namespace

Manifest explicit_part(const Manifest& w) {
  const std::vector<MergedPath> paths = merged_paths(w);
  const std::vector<bool> keep = carried_paths(w, paths);
  Manifest part;
  part.root_mode = w.root_mode;
  std::vector<std::uint64_t> old_map(w.old_entries.size(), UINT64_MAX);
  std::vector<std::uint64_t> new_map(w.new_entries.size(), UINT64_MAX);
  for (std::size_t k = 0; k < paths.size(); ++k) {
    if (!keep[k]) continue;
    if (paths[k].old_index != SIZE_MAX) {
      old_map[paths[k].old_index] = part.old_entries.size();
      part.old_entries.push_back(w.old_entries[paths[k].old_index]);
    }
    if (paths[k].new_index != SIZE_MAX) {
      new_map[paths[k].new_index] = part.new_entries.size();
      part.new_entries.push_back(w.new_entries[paths[k].new_index]);
    }
  }
  for (NewEntry& e : part.new_entries) renumber(&e, old_map, new_map);
  for (const std::uint64_t i : w.old_stream) part.old_stream.push_back(old_map[i]);
  const std::vector<bool> grouped = grouped_old_files(w);
  part.grouped_count = static_cast<std::uint64_t>(std::count(grouped.begin(), grouped.end(), true));
  part.group_tags = w.group_tags;
  part.listing = summarize_listing(w.old_entries);
  part.old_check = w.old_check;
  part.new_check = w.new_check;
  part.old_stream_size = w.old_stream_size;
  part.new_stream_size = w.new_stream_size;
  return part;
}

namespace {

// The new entry of an unlisted path: the old entry as it is.
NewEntry unchanged_entry(const OldEntry& o, std::size_t index) {
  NewEntry e;
  e.path = o.path;
  e.mode = o.mode;
  e.kind = o.kind == OldKind::kDir ? NewKind::kDir
                                   : (o.kind == OldKind::kFile ? NewKind::kCopy : NewKind::kSymlink);
  e.old_index = index;
  e.target = o.target;
  return e;
}

bool same_old_entry(const OldEntry& carried, const OldEntry& listed) {
  return carried.kind == listed.kind &&
         (carried.kind == OldKind::kSymlink ? carried.target == listed.target
                                            : carried.mode == listed.mode) &&
         (!carried.size_known || carried.size == listed.size);
}

// Merges the part's paths with the listing's: fills the whole's entries
// and the maps from the part's numbers to the whole's.
const char* merge_listing(const Manifest& part, Manifest* w, std::vector<std::uint64_t>* old_map,
                          std::vector<std::uint64_t>* new_map,
                          std::vector<std::size_t>* from_part) {
  const std::vector<MergedPath> carried = merged_paths(part);
  const std::vector<OldEntry>& listed = w->old_entries;
  std::size_t a = 0;
  std::size_t k = 0;
  while (a < listed.size() || k < carried.size()) {
    const bool take_listed =
        a < listed.size() && (k == carried.size() || listed[a].path <= carried[k].path);
    const bool take_carried =
        k < carried.size() && (a == listed.size() || carried[k].path <= listed[a].path);
    if (!take_carried) {
      w->new_entries.push_back(unchanged_entry(listed[a], a));
    } else {
      const MergedPath& p = carried[k];
      if (p.old_index != SIZE_MAX) {
        if (!take_listed || !same_old_entry(part.old_entries[p.old_index], listed[a])) {
          return "a carried old entry differs from the old tree";
        }
        w->old_entries[a].tag = part.old_entries[p.old_index].tag;
        (*old_map)[p.old_index] = a;
      } else if (take_listed) {
        return "a new path the old tree holds";
      }
      if (p.new_index != SIZE_MAX) {
        (*new_map)[p.new_index] = w->new_entries.size();
        from_part->push_back(w->new_entries.size());
        w->new_entries.push_back(part.new_entries[p.new_index]);
      }
    }
    a += take_listed ? 1 : 0;
    k += take_carried ? 1 : 0;
  }
  return nullptr;
}

}  // namespace

const std::string* wrong_carried_entry(const Manifest& part, const std::vector<OldEntry>& listing) {
  for (const OldEntry& carried : part.old_entries) {
    const auto at = std::lower_bound(
        listing.begin(), listing.end(), carried.path,
        [](const OldEntry& e, const std::string& path) { return e.path < path; });
    if (at == listing.end() || at->path != carried.path || !same_old_entry(carried, *at)) {
      return &carried.path;
    }
  }
  return nullptr;
}

bool expand_manifest(const Manifest& part, std::vector<OldEntry> listing, Manifest* whole,
                     const char** problem) {
  Manifest& w = *whole;
  w = Manifest{};
  w.root_mode = part.root_mode;
  w.old_entries = std::move(listing);
  std::vector<std::uint64_t> old_map(part.old_entries.size(), 0);
  std::vector<std::uint64_t> new_map(part.new_entries.size(), 0);
  std::vector<std::size_t> from_part;
  *problem = merge_listing(part, &w, &old_map, &new_map, &from_part);
  if (*problem != nullptr) return false;
  for (const std::size_t i : from_part) renumber(&w.new_entries[i], old_map, new_map);
  for (const std::uint64_t i : part.old_stream) w.old_stream.push_back(old_map[i]);
  PathOrder order;
  for (const NewEntry& e : w.new_entries) {
    if (const char* why = order.admit(e.path, e.kind == NewKind::kDir)) {
      *problem = why;
      return false;
    }
  }
  const std::vector<bool> grouped = grouped_old_files(w);
  if (static_cast<std::uint64_t>(std::count(grouped.begin(), grouped.end(), true)) !=
      part.grouped_count) {
    *problem = "old files do not add up";
    return false;
  }
  for (OldEntry& e : w.old_entries) {
    e.needed = e.kind == OldKind::kFile;
    e.size_known = e.needed;
    e.tag_bytes = kGroupedTagBytes;
  }
  for (NewEntry& e : w.new_entries) {
    if (e.kind == NewKind::kCopy) {
      const OldEntry& o = w.old_entries[e.old_index];
      e.size = o.size;
      e.tag = o.tag;
      e.tag_bytes = o.tag_bytes;
    } else if (e.kind == NewKind::kHardLink || e.kind == NewKind::kDuplicate) {
      const NewEntry& to = w.new_entries[e.link];
      e.size = to.size;
      e.tag = to.tag;
      e.tag_bytes = to.tag_bytes;
      if (e.kind == NewKind::kHardLink) e.mode = to.mode;
    }
  }
  w.grouped_count = part.grouped_count;
  w.group_tags = part.group_tags;
  w.listing = part.listing;
  w.old_check = part.old_check;
  w.new_check = part.new_check;
  w.old_stream_size = 0;
  for (const std::uint64_t i : w.old_stream) {
    if (!add_size(&w.old_stream_size, w.old_entries[i].size)) {
      *problem = "sizes do not add up";
      return false;
    }
  }
  w.new_stream_size = part.new_stream_size;
  return true;
}

}  // namespace kovrel::tree
