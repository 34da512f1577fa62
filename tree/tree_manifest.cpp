// SPDX-License-Identifier: MIT
// The tree patch's header and manifest codec. The reader trusts nothing:
// every count is bounded by the bytes left, every reference points back, and
// every path is checked against the rules that keep the applier inside the
// tree it builds.
#include "tree_manifest.h"

#include <cstring>
#include <unordered_set>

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

void put_tag(std::vector<std::uint8_t>* out, std::uint32_t tag) {
  for (std::size_t i = 0; i < kTagBytes; ++i) out->push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
}

// Paths are front-coded: the bytes shared with the previous path of the
// same listing, then the rest.
void put_path(std::vector<std::uint8_t>* out, std::string_view previous, std::string_view path) {
  std::size_t shared = 0;
  while (shared < previous.size() && shared < path.size() && previous[shared] == path[shared]) {
    ++shared;
  }
  put_varint(out, shared);
  put_string(out, path.substr(shared));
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
  bool tag(std::uint32_t* t) {
    if (left() < kTagBytes) return fail("truncated manifest");
    *t = 0;
    for (std::size_t i = kTagBytes; i-- > 0;) *t = (*t << 8) | bytes[at + i];
    at += kTagBytes;
    return true;
  }
  bool path(std::string* p) {
    std::uint64_t shared = 0;
    if (!varint(&shared)) return false;
    if (shared > p->size()) return fail("invalid path");
    const std::string previous = p->substr(0, shared);
    if (!string(p, kMaxPathBytes)) return false;
    if (previous.size() + p->size() > kMaxPathBytes) return fail("invalid path");
    p->insert(0, previous);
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

// The manifest is written in sections, each field of every entry beside the
// same field of the others (bzip2 finds more in a column of modes than in
// modes between names): the listing (paths and presence), the parts
// (modes, references, targets), the old side's order, the sizes, the tags
// and the checks. Only the old files of the old side carry their size:
// those copied whole are checked by their digest.

// The presence byte of a merged entry: old kind + 1, new kind + 1 << 4.
struct Presence {
  unsigned old_kind = 0;  // 0: absent
  unsigned new_kind = 0;
};

bool decode_paths(Reader* r, Manifest* m, std::vector<Presence>* presence,
                  std::vector<std::string>* paths) {
  if (!r->mode(&m->root_mode)) return false;
  std::uint64_t n = 0;
  if (!r->count(&n, 3)) return false;
  presence->resize(n);
  paths->resize(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    std::string& path = (*paths)[k];
    if (k > 0) path = (*paths)[k - 1];
    std::uint8_t byte = 0;
    if (!r->path(&path) || !r->byte(&byte)) return false;
    if (k > 0 && path <= (*paths)[k - 1]) return r->fail("paths out of order or repeated");
    Presence& p = (*presence)[k];
    p.old_kind = byte & 15;
    p.new_kind = byte >> 4;
    if ((p.old_kind == 0 && p.new_kind == 0) || p.old_kind > 3 || p.new_kind > 6) {
      return r->fail("unknown kind");
    }
  }
  return true;
}

bool decode_old_part(Reader* r, OldEntry* e) {
  if (e->kind == OldKind::kSymlink) return r->string(&e->target, kMaxPathBytes);
  e->needed = e->kind == OldKind::kFile;
  return r->mode(&e->mode);
}

bool decode_new_part(Reader* r, std::size_t self, NewEntry* e, std::uint64_t* ref) {
  std::uint64_t back = 0;
  switch (e->kind) {
    case NewKind::kDir:
      return r->mode(&e->mode);
    case NewKind::kStream:
    case NewKind::kCopy:
      return r->mode(&e->mode) && r->varint(ref);
    case NewKind::kSymlink:
      if (!r->string(&e->target, kMaxPathBytes)) return false;
      return (!e->target.empty() && e->target.find('\0') == std::string::npos) ||
             r->fail("invalid symlink target");
    case NewKind::kHardLink:
    case NewKind::kDuplicate:
      if (e->kind == NewKind::kDuplicate && !r->mode(&e->mode)) return false;
      if (!r->varint(&back)) return false;
      if (back == 0 || back > self) return r->fail("link to a later entry");
      e->link = self - back;
      return true;
  }
  return false;
}

// The entries of both trees from the listing and the parts; `refs` keeps
// each new entry's raw reference and `same` the old entry at its path.
bool decode_parts(Reader* r, Manifest* m, const std::vector<Presence>& presence,
                  std::vector<std::string>* paths, std::vector<std::uint64_t>* refs,
                  std::vector<std::size_t>* same) {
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
      if (!decode_old_part(r, &e)) return false;
      if (const char* why = old_order.admit(e.path, e.kind == OldKind::kDir)) return r->fail(why);
      same_index = m->old_entries.size() - 1;
    }
    if (presence[k].new_kind != 0) {
      NewEntry& e = m->new_entries.emplace_back();
      e.path = std::move((*paths)[k]);
      e.kind = static_cast<NewKind>(presence[k].new_kind - 1);
      std::uint64_t ref = 0;
      if (!decode_new_part(r, m->new_entries.size() - 1, &e, &ref)) return false;
      if (const char* why = new_order.admit(e.path, e.kind == NewKind::kDir)) return r->fail(why);
      refs->push_back(ref);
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

// Sizes (old side, then stream files) and tags (old files, then stream
// files); then the sizes and tags of copies, duplicates and hard links.
bool decode_sizes_and_tags(Reader* r, Manifest* m) {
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
  for (OldEntry& e : m->old_entries) {
    if (e.kind == OldKind::kFile && !r->tag(&e.tag)) return false;
  }
  for (NewEntry& e : m->new_entries) {
    if (e.kind == NewKind::kStream && !r->tag(&e.tag)) return false;
  }
  for (NewEntry& e : m->new_entries) {
    if (e.kind == NewKind::kCopy) {
      e.size = m->old_entries[e.old_index].size;
      e.tag = m->old_entries[e.old_index].tag;
    } else if (e.kind == NewKind::kHardLink || e.kind == NewKind::kDuplicate) {
      const NewEntry& to = m->new_entries[e.link];
      e.size = to.size;
      e.tag = to.tag;
      if (e.kind == NewKind::kHardLink) e.mode = to.mode;
    }
  }
  return true;
}

// --- Writing ----------------------------------------------------------------

void encode_old_part(std::vector<std::uint8_t>* out, const OldEntry& e) {
  if (e.kind == OldKind::kSymlink) {
    put_string(out, e.target);
  } else {
    put_varint(out, e.mode);
  }
}

// `same`: the old entry at the same path, or SIZE_MAX.
void encode_new_part(std::vector<std::uint8_t>* out, const NewEntry& e, std::size_t self,
                     std::size_t same) {
  auto old_ref = [&](std::uint64_t index) { return index == same ? 0 : index + 1; };
  switch (e.kind) {
    case NewKind::kDir:
      put_varint(out, e.mode);
      break;
    case NewKind::kStream:
      put_varint(out, e.mode);
      put_varint(out, e.old_index == 0 ? 0 : old_ref(e.old_index - 1) + 1);
      break;
    case NewKind::kSymlink:
      put_string(out, e.target);
      break;
    case NewKind::kCopy:
      put_varint(out, e.mode);
      put_varint(out, old_ref(e.old_index));
      break;
    case NewKind::kDuplicate:
      put_varint(out, e.mode);
      put_varint(out, self - e.link);
      break;
    case NewKind::kHardLink:
      put_varint(out, self - e.link);
      break;
  }
}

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

void encode_listing(std::vector<std::uint8_t>* out, const Manifest& m,
                    const std::vector<MergeStep>& steps) {
  put_varint(out, m.root_mode);
  put_varint(out, steps.size());
  std::string_view previous;
  std::size_t o = 0;
  std::size_t n = 0;
  for (const MergeStep& step : steps) {
    const std::string_view path = step.old_entry ? m.old_entries[o].path : m.new_entries[n].path;
    put_path(out, previous, path);
    previous = path;
    const unsigned old_kind = step.old_entry ? static_cast<unsigned>(m.old_entries[o].kind) + 1 : 0;
    const unsigned new_kind = step.new_entry ? static_cast<unsigned>(m.new_entries[n].kind) + 1 : 0;
    out->push_back(static_cast<std::uint8_t>(old_kind | (new_kind << 4)));
    o += step.old_entry ? 1 : 0;
    n += step.new_entry ? 1 : 0;
  }
  o = 0;
  n = 0;
  for (const MergeStep& step : steps) {
    if (step.old_entry) encode_old_part(out, m.old_entries[o]);
    if (step.new_entry) encode_new_part(out, m.new_entries[n], n, step.old_entry ? o : SIZE_MAX);
    o += step.old_entry ? 1 : 0;
    n += step.new_entry ? 1 : 0;
  }
}

}  // namespace

std::uint32_t tag_of(const Digest& digest) {
  std::uint32_t t = 0;
  for (std::size_t i = kTagBytes; i-- > 0;) t = (t << 8) | digest[i];
  return t;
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
  if (std::memcmp(bytes, kTreeMagic, sizeof kTreeMagic) != 0) return false;
  header->version = get_u32(bytes + 8);
  header->content_format = get_u32(bytes + 12);
  header->manifest_packed = get_u64(bytes + 16);
  header->manifest_size = get_u64(bytes + 24);
  std::memcpy(header->check.data(), bytes + 40, kDigestBytes);
  return header->version == kTreeVersion && get_u64(bytes + 32) == 0 &&
         header->manifest_packed <= kMaxManifestBytes &&
         header->manifest_size <= kMaxManifestBytes;
}

std::vector<std::uint8_t> encode_manifest(const Manifest& m) {
  std::vector<std::uint8_t> out;
  encode_listing(&out, m, merge_steps(m));
  if (m.old_stream == default_old_stream(m)) {
    out.push_back(0);
  } else {
    out.push_back(1);
    put_varint(&out, m.old_stream.size());
    for (const std::uint64_t index : m.old_stream) put_varint(&out, index);
  }
  for (const std::uint64_t index : m.old_stream) put_varint(&out, m.old_entries[index].size);
  for (const NewEntry& e : m.new_entries) {
    if (e.kind == NewKind::kStream) put_varint(&out, e.size);
  }
  for (const OldEntry& e : m.old_entries) {
    if (e.kind == OldKind::kFile) put_tag(&out, e.tag);
  }
  for (const NewEntry& e : m.new_entries) {
    if (e.kind == NewKind::kStream) put_tag(&out, e.tag);
  }
  put_digest(&out, m.old_check);
  put_digest(&out, m.new_check);
  return out;
}

bool decode_manifest(std::span<const std::uint8_t> bytes, Manifest* manifest,
                     const char** problem) {
  *manifest = Manifest{};
  Reader r{bytes};
  std::vector<Presence> presence;
  std::vector<std::string> paths;
  std::vector<std::uint64_t> refs;
  std::vector<std::size_t> same;
  const bool ok = decode_paths(&r, manifest, &presence, &paths) &&
                  decode_parts(&r, manifest, presence, &paths, &refs, &same) &&
                  resolve_references(&r, manifest, refs, same) &&
                  decode_old_stream(&r, manifest) && decode_sizes_and_tags(&r, manifest) &&
                  r.digest(&manifest->old_check) && r.digest(&manifest->new_check) &&
                  (r.left() == 0 || r.fail("bytes after the manifest"));
  *problem = ok ? nullptr : r.problem;
  return ok;
}

}  // namespace kovrel::tree
