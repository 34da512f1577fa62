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
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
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

void encode_new_entry(std::vector<std::uint8_t>* out, std::string_view previous,
                      const NewEntry& e) {
  put_path(out, previous, e.path);
  out->push_back(static_cast<std::uint8_t>(e.kind));
  switch (e.kind) {
    case NewKind::kDir:
      put_varint(out, e.mode);
      break;
    case NewKind::kStream:
      put_varint(out, e.mode);
      put_varint(out, e.size);
      put_tag(out, e.tag);
      put_varint(out, e.old_index);
      break;
    case NewKind::kSymlink:
      put_string(out, e.target);
      break;
    case NewKind::kHardLink:
      put_varint(out, e.link);
      break;
    case NewKind::kCopy:
      put_varint(out, e.mode);
      put_varint(out, e.old_index);
      break;
    case NewKind::kDuplicate:
      put_varint(out, e.mode);
      put_varint(out, e.link);
      break;
  }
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
    if (left() < 4) return fail("truncated manifest");
    *t = get_u32(bytes.data() + at);
    at += 4;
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

bool decode_old(Reader* r, Manifest* m) {
  std::uint64_t n = 0;
  if (!r->count(&n, 3)) return false;
  m->old_entries.resize(n);
  PathOrder order;
  std::string previous;
  for (OldEntry& e : m->old_entries) {
    std::uint8_t kind = 0;
    e.path = previous;
    if (!r->path(&e.path) || !r->byte(&kind)) return false;
    previous = e.path;
    if (kind > static_cast<std::uint8_t>(OldKind::kSymlink)) return r->fail("unknown kind");
    e.kind = static_cast<OldKind>(kind);
    if (const char* why = order.admit(e.path, e.kind == OldKind::kDir)) return r->fail(why);
    if (e.kind == OldKind::kSymlink) {
      if (!r->string(&e.target, kMaxPathBytes)) return false;
      continue;
    }
    if (!r->mode(&e.mode)) return false;
    if (e.kind != OldKind::kFile) continue;
    std::uint8_t needed = 0;
    if (!r->varint(&e.size) || !r->byte(&needed)) return false;
    if (needed > 1) return r->fail("unknown flag");
    e.needed = needed == 1;
    if (e.needed && !r->tag(&e.tag)) return false;
  }
  if (!r->count(&n, 1)) return false;
  m->old_stream.resize(n);
  std::vector<bool> used(m->old_entries.size(), false);
  m->old_stream_size = 0;
  for (std::uint64_t& index : m->old_stream) {
    if (!r->varint(&index)) return false;
    if (index >= m->old_entries.size() || !m->old_entries[index].needed || used[index]) {
      return r->fail("bad old stream entry");
    }
    used[index] = true;
    if (!add_size(&m->old_stream_size, m->old_entries[index].size)) {
      return r->fail("sizes do not add up");
    }
  }
  return true;
}

// Where an entry that names another file gets its size and digest.
bool resolve_file(Reader* r, const Manifest& m, std::size_t self, NewEntry* e) {
  if (e->kind == NewKind::kCopy) {
    if (e->old_index >= m.old_entries.size() || !m.old_entries[e->old_index].needed) {
      return r->fail("copy of an old file that is not needed");
    }
    e->size = m.old_entries[e->old_index].size;
    e->tag = m.old_entries[e->old_index].tag;
    return true;
  }
  // A hard link or duplicate names an earlier regular file.
  if (e->link >= self) return r->fail("link to a later entry");
  const NewEntry& to = m.new_entries[e->link];
  if (to.kind == NewKind::kDir || to.kind == NewKind::kSymlink ||
      (e->kind == NewKind::kHardLink && to.kind == NewKind::kHardLink)) {
    return r->fail("link to an entry that is not a file");
  }
  e->size = to.size;
  e->tag = to.tag;
  if (e->kind == NewKind::kHardLink) e->mode = to.mode;
  return true;
}

bool decode_new_entry(Reader* r, const Manifest& m, std::size_t self, NewEntry* e) {
  std::uint8_t kind = 0;
  e->path = self == 0 ? std::string() : m.new_entries[self - 1].path;
  if (!r->path(&e->path) || !r->byte(&kind)) return false;
  if (kind > static_cast<std::uint8_t>(NewKind::kDuplicate)) return r->fail("unknown kind");
  e->kind = static_cast<NewKind>(kind);
  switch (e->kind) {
    case NewKind::kDir:
      return r->mode(&e->mode);
    case NewKind::kStream:
      return r->mode(&e->mode) && r->varint(&e->size) && r->tag(&e->tag) &&
             r->varint(&e->old_index) &&
             (e->old_index <= m.old_entries.size() || r->fail("bad old file reference"));
    case NewKind::kSymlink:
      if (!r->string(&e->target, kMaxPathBytes)) return false;
      if (e->target.empty() || e->target.find('\0') != std::string::npos) {
        return r->fail("invalid symlink target");
      }
      return true;
    case NewKind::kHardLink:
      return r->varint(&e->link) && resolve_file(r, m, self, e);
    case NewKind::kCopy:
      return r->mode(&e->mode) && r->varint(&e->old_index) && resolve_file(r, m, self, e);
    case NewKind::kDuplicate:
      return r->mode(&e->mode) && r->varint(&e->link) && resolve_file(r, m, self, e);
  }
  return false;
}

bool decode_new(Reader* r, Manifest* m) {
  if (!r->mode(&m->root_mode)) return false;
  std::uint64_t n = 0;
  if (!r->count(&n, 3)) return false;
  m->new_entries.resize(n);
  PathOrder order;
  m->new_stream_size = 0;
  for (std::size_t i = 0; i < m->new_entries.size(); ++i) {
    NewEntry& e = m->new_entries[i];
    if (!decode_new_entry(r, *m, i, &e)) return false;
    if (const char* why = order.admit(e.path, e.kind == NewKind::kDir)) return r->fail(why);
    if (e.kind == NewKind::kStream && !add_size(&m->new_stream_size, e.size)) {
      return r->fail("sizes do not add up");
    }
  }
  return r->digest(&m->old_check) && r->digest(&m->new_check);
}

}  // namespace

std::uint32_t tag_of(const Digest& digest) { return get_u32(digest.data()); }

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
  put_varint(&out, m.old_entries.size());
  std::string_view previous;
  for (const OldEntry& e : m.old_entries) {
    put_path(&out, previous, e.path);
    previous = e.path;
    out.push_back(static_cast<std::uint8_t>(e.kind));
    if (e.kind == OldKind::kSymlink) {
      put_string(&out, e.target);
      continue;
    }
    put_varint(&out, e.mode);
    if (e.kind != OldKind::kFile) continue;
    put_varint(&out, e.size);
    out.push_back(e.needed ? 1 : 0);
    if (e.needed) put_tag(&out, e.tag);
  }
  put_varint(&out, m.old_stream.size());
  for (const std::uint64_t index : m.old_stream) put_varint(&out, index);
  put_varint(&out, m.root_mode);
  put_varint(&out, m.new_entries.size());
  previous = {};
  for (const NewEntry& e : m.new_entries) {
    encode_new_entry(&out, previous, e);
    previous = e.path;
  }
  put_digest(&out, m.old_check);
  put_digest(&out, m.new_check);
  return out;
}

bool decode_manifest(std::span<const std::uint8_t> bytes, Manifest* manifest,
                     const char** problem) {
  *manifest = Manifest{};
  Reader r{bytes};
  const bool ok = decode_old(&r, manifest) && decode_new(&r, manifest) &&
                  (r.left() == 0 || r.fail("bytes after the manifest"));
  *problem = ok ? nullptr : r.problem;
  return ok;
}

}  // namespace kovrel::tree
