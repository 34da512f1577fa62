// SPDX-License-Identifier: MIT
// Reading a tree patch: its header, manifest and content patch; the
// rebuilt stream cut into the new tree's files; the listing of changes.
#include "tree_patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "checksum_trailer.h"
#include "error_record.h"
#include "library_options.h"
#include "tree_files.h"

namespace kovrel::tree {
namespace {

// pread may hand back fewer bytes than asked, so this loops until `len` is used up. The offset is
// explicit and the descriptor's own position never matters. A zero `len` succeeds without a read,
// which lets empty tables through.
bool read_exactly(int fd, std::uint64_t at, std::uint8_t* buf, std::size_t len) {
  while (len > 0) {
    const ssize_t got = ::pread(fd, buf, len, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // End of file leaves errno untouched, and callers report errno, so a value is set here in
      // place of a stale one.
      if (got == 0) errno = EIO;
      return false;
    }
    buf += got;
    len -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

int corrupt() { return tree_failure(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_PATCH, ""); }

// Bytes [start, start + size) of the patch file as a source.
struct ContentSource {
  // Borrowed. source() also hands out `this`, so the ContentSource must stay in place while the
  // kovrel_source is in use.
  const TreePatch* patch;
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  // The errno of a failed read. The kovrel calls only return KOVREL_ERROR_READ, so callers fetch
  // the cause from here.
  int error = 0;
  kovrel_source source();
};

// The subtraction cannot wrap: read_tree_patch sets content_offset only after checking that the
// packed manifest fits in the file.
ContentSource whole_content(const TreePatch* p) {
  return ContentSource{p, p->content_offset, p->size - p->content_offset};
}

// Returns 0 with the count in `*got`, or 1 with the cause in `error`. A request over the end is
// shortened: with size 100, offset 90 and len 64, it reads 10 bytes.
int read_content(void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                 std::size_t* got) {
  auto* c = static_cast<ContentSource*>(opaque);
  const std::uint64_t size = c->size;
  *got = 0;
  // Reading at or past the end is a success of zero bytes. The test also keeps `size - offset`
  // below from wrapping.
  if (offset >= size) return 0;
  len = static_cast<std::size_t>(std::min<std::uint64_t>(len, size - offset));
  if (!read_exactly(c->patch->fd.fd, c->start + offset, static_cast<std::uint8_t*>(buf), len)) {
    c->error = errno;
    return 1;
  }
  *got = len;
  return 0;
}

kovrel_source ContentSource::source() { return kovrel_source{read_content, this, size}; }

// The kovrel patch `c` must rebuild `new_size` bytes.
int check_patch_header(ContentSource* c, std::uint64_t new_size) {
  // Reads the details through the source and compares sizes, which ties the content patch to the
  // manifest before any new file is created.
  const kovrel_source source = c->source();
  kovrel_patch_details info{};
  const int st = kovrel_patch_info(&source, &info, sizeof info);
  // A failed read is reported as an I/O error with its errno, so that a bad disk is not taken for
  // a corrupt patch.
  if (st == KOVREL_ERROR_READ) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, "", c->error, "read");
  }
  if (st != KOVREL_OK || info.new_size != new_size) return corrupt();
  return KOVREL_OK;
}

// A table at the content's start: its 8-byte length, then its bytes.
int read_content_table(const TreePatch& p, std::vector<std::uint8_t>* table, std::uint64_t limit) {
  const std::uint64_t size = p.size - p.content_offset;
  std::uint8_t length[8];
  if (size < sizeof length) return corrupt();
  if (!read_exactly(p.fd.fd, p.content_offset, length, sizeof length)) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, "", errno, "read");
  }
  std::uint64_t table_size = 0;
  // Little-endian: starts at the last byte and shifts each earlier one in below. Bytes 2C 01 and
  // six zeros give 0x012C, so 300.
  for (int i = 7; i >= 0; --i) table_size = (table_size << 8) | length[i];
  // Both bounds are tested before the resize, so a claimed length larger than the file allocates
  // nothing. `size` is at least 8 here, so the subtraction cannot wrap.
  if (table_size > limit || table_size > size - sizeof length) return corrupt();
  table->resize(static_cast<std::size_t>(table_size));
  if (!read_exactly(p.fd.fd, p.content_offset + sizeof length, table->data(), table->size())) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, "", errno, "read");
  }
  return KOVREL_OK;
}

// The stream files (new entries) of each stage, in order.
void stage_files(const Manifest& m, const TwoStages& stages, std::vector<std::size_t>* first,
                 std::vector<std::size_t>* second) {
  // `k` numbers the stream files alone and `s` walks second_files, which must be ascending for
  // this single pass to work. With four stream files and second_files {1, 3}, files 0 and 2 go to
  // `first`, 1 and 3 to `second`. What is stored is the index in new_entries, not `k`.
  std::size_t k = 0;
  std::size_t s = 0;
  for (std::size_t i = 0; i < m.new_entries.size(); ++i) {
    if (m.new_entries[i].kind != NewKind::kStream) continue;
    const bool in_second = s < stages.second_files.size() && stages.second_files[s] == k;
    (in_second ? second : first)->push_back(i);
    s += in_second ? 1 : 0;
    ++k;
  }
}

std::uint64_t size_of(const Manifest& m, const std::vector<std::size_t>& files) {
  std::uint64_t sum = 0;
  for (const std::size_t i : files) sum += m.new_entries[i].size;  // bounded by the stream's sum
  return sum;
}

// The two stages' table and both patches' headers, checked against the
// manifest.
int read_stages(TreePatch* p) {
  std::vector<std::uint8_t> table;
  int st = read_content_table(*p, &table, kMaxUnitTable);
  if (st != KOVREL_OK) return st;
  // The 8 is the table's length field. The first stage's patch starts here, and the second's
  // follows it directly.
  p->payload_offset = p->content_offset + 8 + table.size();
  std::uint64_t stream_files = 0;
  for (const NewEntry& e : p->manifest.new_entries) stream_files += e.kind == NewKind::kStream;
  if (!decode_stages_table(table, p->size - p->payload_offset, stream_files, &p->stages)) {
    return corrupt();
  }
  std::vector<std::size_t> first;
  std::vector<std::size_t> second;
  stage_files(p->manifest, p->stages, &first, &second);
  ContentSource one{p, p->payload_offset, p->stages.first_size};
  // The second patch has no recorded length: it takes what is left of the payload, so first_size
  // must not exceed the payload's size.
  ContentSource two{p, p->payload_offset + p->stages.first_size,
                    p->size - p->payload_offset - p->stages.first_size};
  // Each patch must rebuild exactly the summed sizes of its own stage's files. The second header
  // is read only when the first one passes.
  st = check_patch_header(&one, size_of(p->manifest, first));
  return st != KOVREL_OK ? st : check_patch_header(&two, size_of(p->manifest, second));
}

// The LZMA2 content's unit table, read and checked against the manifest.
int read_unit_table(TreePatch* p) {
  std::vector<std::uint8_t> table;
  const int st = read_content_table(*p, &table, kMaxUnitTable);
  if (st != KOVREL_OK) return st;
  p->payload_offset = p->content_offset + 8 + table.size();
  // The table is decoded against two totals, the bytes the stream files need and the bytes left
  // after the table, so payload_offset has to be set first.
  if (!decode_unit_table(table, p->manifest.new_stream_size, p->size - p->payload_offset,
                         &p->units)) {
    return corrupt();
  }
  return KOVREL_OK;
}

int check_content_header(TreePatch* patch) {
  const TreePatch& p = *patch;
  // Version 2 knew the kovrel patch formats only.
  if (p.header.version == kTreeVersion2 && p.header.content_format != KOVREL_FORMAT_CLASSIC &&
      p.header.content_format != KOVREL_FORMAT_2) {
    return corrupt();
  }
  // These two formats begin with a length-prefixed table, and their readers set payload_offset.
  // The plain kovrel formats have no table: their patch starts at content_offset itself.
  if (p.header.content_format == kContentLzmaUnits) return read_unit_table(patch);
  if (p.header.content_format == kContentTwoStages) return read_stages(patch);
  if (p.header.content_format != KOVREL_FORMAT_CLASSIC &&
      p.header.content_format != KOVREL_FORMAT_2) {
    return corrupt();
  }
  ContentSource c = whole_content(&p);
  return check_patch_header(&c, p.manifest.new_stream_size);
}

// The rebuilt stream, cut into the stream files in entry order.
struct StreamSplitter {
  bool defer_modes = false;                 // the files stay 0600 (read again later)
  std::vector<std::uint8_t>* tee = nullptr;  // where the bytes are kept too, when not null
  const Manifest* m = nullptr;
  int root = -1;  // -1: digests only
  std::vector<std::size_t> files;  // new entries of kind kStream
  std::vector<Digest>* digests = nullptr;
  // An index into `files`, not into new_entries.
  std::size_t next = 0;        // the file being written, or the next one
  bool open = false;           // `next` is open
  std::uint64_t left = 0;      // its bytes still to come
  Descriptor fd;
  Sha256* sha = nullptr;
  std::unique_ptr<Sha256> sha_owner;
  int status = KOVREL_OK;  // the first failure, recorded
  std::string failed;
  kovrel_role role = KOVREL_ROLE_NONE;
  int sys_errno = 0;
  const char* operation = "";

  // Only the first failure is kept, since later ones tend to follow from it. Always returns false,
  // so that callers can return its result directly.
  bool fail(int st, kovrel_role r, const std::string& path, int err, const char* op) {
    if (status == KOVREL_OK) {
      status = st;
      role = r;
      failed = path;
      sys_errno = err;
      operation = op;
    }
    return false;
  }

  bool begin_file() {
    const NewEntry& e = m->new_entries[files[next]];
    sha_owner = std::make_unique<Sha256>();
    sha = sha_owner.get();
    left = e.size;
    open = true;
    // `open` and `left` are set before this return, so a run without a root tracks file boundaries
    // just as a writing one does.
    if (root < 0) return true;
    // O_EXCL makes an existing path an error instead of overwriting it. Mode 0600 holds while the
    // content is incomplete; end_file sets the real one.
    fd.fd = open_beneath(root, e.path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    return fd.fd >= 0 || fail(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, e.path, errno, "open");
  }

  bool end_file() {
    const std::size_t i = files[next];
    const NewEntry& e = m->new_entries[i];
    // Digests are stored under the new entry's number, so `digests` needs a slot for each new
    // entry, not just for the stream files.
    sha->finish((*digests)[i].data());
    open = false;
    ++next;
    if (!tag_matches((*digests)[i], e.tag, e.tag_bytes)) {
      return fail(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_NEW, e.path, 0, "");
    }
    if (root < 0) return true;
    // The second stage reads the first stage's files back, and a final mode such as 0200 could
    // refuse that open. write_stages therefore sets those modes itself at the end.
    const int rc = defer_modes ? 0 : ::fchmod(fd.fd, e.mode);
    // release() gives up ownership first, so the descriptor is not closed twice. The result of
    // close counts because some file systems report a failed write only there.
    const int closed = ::close(fd.release());
    if (rc != 0 || closed != 0) return fail(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, e.path, errno, "write");
    return true;
  }

  // Opens and closes files until one with bytes to come is open (or none
  // is left): empty files are made on the way.
  bool advance() {
    // With sizes 0, 5, 0, the first call creates the empty file, opens the second and stops with
    // `left` at 5. Once those bytes are written, another call is needed to create the last file,
    // so callers must call this after the stream ends.
    while (next < files.size()) {
      if (!open && !begin_file()) return false;
      if (left > 0) return true;
      if (!end_file()) return false;
    }
    return true;
  }

  // Buffer edges need not match file edges. With files of 3 and 4 bytes, a 5-byte buffer fills the
  // first and puts 2 bytes in the second, which stays open with `left` at 2 for the next call.
  bool write(const std::uint8_t* p, std::size_t len) {
    while (len > 0) {
      if (!advance()) return false;
      // Bytes remain but no file does: the patch rebuilt more than the manifest's sizes add up to.
      if (next >= files.size()) {
        return fail(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_PATCH, "", 0, "");
      }
      const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(len, left));
      sha->update(p, part);
      if (tee != nullptr) tee->insert(tee->end(), p, p + part);
      if (root >= 0 && !write_fully(fd.fd, p, part)) {
        return fail(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, m->new_entries[files[next]].path, errno,
                    "write");
      }
      p += part;
      len -= part;
      left -= part;
      // A full file is closed at once, not when the next bytes arrive, as the last file may get no
      // further call.
      if (left == 0 && !end_file()) return false;
    }
    return true;
  }
};

// The callback for kovrel_apply. A nonzero return asks it to stop; the actual reason stays in the
// splitter, where apply_into looks for it.
int write_split(void* opaque, const void* buf, std::size_t len) {
  auto* s = static_cast<StreamSplitter*>(opaque);
  if (s->status != KOVREL_OK) return 1;
  return s->write(static_cast<const std::uint8_t*>(buf), len) ? 0 : 1;
}

// Decodes the LZMA2 units a batch at a time (a unit a thread), each from
// its dictionary read off the old side, and hands their bytes in order to
// the splitter. The memory: a batch's windows.
int write_units(const TreePatch& patch, ConcatSource* old_side, StreamSplitter* split,
                unsigned threads) {
  // Packed units lie back to back, so each offset is the running sum of the sizes before it. From
  // payload_offset 100, sizes 30 and 20 give 100 and 130.
  std::vector<std::uint64_t> packed_at;
  std::uint64_t at = patch.payload_offset;
  for (const ContentUnit& u : patch.units) {
    packed_at.push_back(at);
    at += u.packed_size;
  }
  const kovrel_source old_source = old_side->source();
  // `threads` must be at least 1 or the loop would not move. Ten units with 4 threads run as
  // batches of 4, 4 and 2.
  for (std::size_t first = 0; first < patch.units.size(); first += threads) {
    const std::size_t count = std::min<std::size_t>(threads, patch.units.size() - first);
    std::vector<std::vector<std::uint8_t>> dicts(count);
    std::vector<std::vector<std::uint8_t>> packed(count);
    std::vector<std::vector<std::uint8_t>> out(count);
    // All reading is done here on one thread. The parallel step then works on memory alone, each
    // task in its own slot.
    for (std::size_t k = 0; k < count; ++k) {
      const ContentUnit& u = patch.units[first + k];
      dicts[k].resize(static_cast<std::size_t>(u.dict_size));
      packed[k].resize(static_cast<std::size_t>(u.packed_size));
      out[k].resize(static_cast<std::size_t>(u.new_size));
      std::size_t got = 0;
      if (old_source.read_at(old_source.opaque, u.dict_start, dicts[k].data(), dicts[k].size(),
                             &got) != 0 || got != dicts[k].size()) {
        return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_OLD, old_side->failed_path(),
                            old_side->failed_errno(), "read");
      }
      if (!read_exactly(patch.fd.fd, packed_at[first + k], packed[k].data(), packed[k].size())) {
        return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, "", errno, "read");
      }
    }
    // Not vector<bool>: that packs flags into shared words, and tasks setting neighbouring flags
    // would race.
    std::vector<char> ok(count, 0);
    parallel_for(count, threads, [&](std::size_t k) {
      ok[k] = decode_unit(dicts[k], packed[k], out[k]) ? 1 : 0;
    });
    // Results are taken in unit order because the splitter needs the stream in sequence. Units
    // before a bad one are therefore already written when the failure is returned.
    for (std::size_t k = 0; k < count; ++k) {
      if (ok[k] == 0) return tree_failure(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_PATCH, "");
      if (!split->write(out[k].data(), out[k].size())) {
        return tree_failure(split->status, split->role, split->failed, split->sys_errno,
                            split->operation);
      }
    }
  }
  // advance() creates the empty files at the end. If it succeeds with a file still waiting for
  // bytes, the stream was too short; if it fails, it has recorded why.
  if (split->advance() && split->next < split->files.size()) {
    split->fail(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_PATCH, "", 0, "");
  }
  if (split->status != KOVREL_OK) {
    return tree_failure(split->status, split->role, split->failed, split->sys_errno,
                        split->operation);
  }
  return KOVREL_OK;
}

}  // namespace

// Checks run from cheap to costly: size, header, digest, unpacking, manifest, content header. On
// success the descriptor stays open in `p`, because write_stream_files reads the content through
// it.
int read_tree_patch(const char* path, TreePatch* p) {
  p->fd.fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (p->fd.fd < 0 || ::fstat(p->fd.fd, &st) != 0) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, "", errno, "open");
  }
  // Reads are by offset and the total size is needed up front, so pipes and other unseekable
  // inputs are refused.
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, "", ESPIPE, "open");
  }
  // st_size does not give a block device's capacity, so that comes from seeking to its end. The
  // moved position does no harm, as reads use pread.
  p->size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size)
                                : static_cast<std::uint64_t>(::lseek(p->fd.fd, 0, SEEK_END));
  std::uint8_t head[kTreeHeaderSize];
  if (p->size < kTreeHeaderSize) return corrupt();
  if (!read_exactly(p->fd.fd, 0, head, sizeof head)) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, "", errno, "read");
  }
  // The size test above keeps the subtraction from wrapping. This bound also limits the buffer
  // below to what the file really holds.
  if (!decode_header(head, &p->header) ||
      p->header.manifest_packed > p->size - kTreeHeaderSize) {
    return corrupt();
  }
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(p->header.manifest_packed));
  if (!read_exactly(p->fd.fd, kTreeHeaderSize, packed.data(), packed.size())) {
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, "", errno, "read");
  }
  Sha256 check;
  // The digest fills the header's last 32 of 72 bytes, so the hash covers the 40 before it and
  // then the packed manifest.
  check.update(head, 40);
  check.update(packed.data(), packed.size());
  Digest digest{};
  if (!check.finish(digest.data())) return tree_failure(KOVREL_ERROR_NO_MEMORY, KOVREL_ROLE_NONE, "");
  if (digest != p->header.check) return corrupt();
  // The unpacked size is bounded (kMaxManifestBytes) and the packed bytes
  // passed their check: the buffer is the patch writer's own claim.
  std::vector<std::uint8_t> raw;
  if (!unpack_manifest(packed, p->header.manifest_size, &raw)) return corrupt();
  const char* problem = nullptr;
  // The reason in `problem` is not passed on: callers see only a corrupt patch.
  if (!decode_manifest(raw, &p->manifest, &problem, p->header.version)) return corrupt();
  // Must be set before check_content_header, which measures from it. A packed manifest of 500
  // bytes puts the content at 572.
  p->content_offset = kTreeHeaderSize + p->header.manifest_packed;
  return check_content_header(p);
}

namespace {

// Applies the kovrel patch `c` from `old_source` into `split`; a read
// failure is the first of `sides` that failed (with its role), else the
// patch's.
int apply_into(const kovrel_source& old_source, ContentSource* c, StreamSplitter* split,
               const kovrel_options* options,
               std::initializer_list<std::pair<const ConcatSource*, kovrel_role>> sides) {
  // Only the thread count and the progress callback carry over. The other options, or all of them
  // when `options` is null, keep their defaults.
  kovrel_options content;
  if (options != nullptr) {
    content.threads = options->threads;
    content.progress = options->progress;
    content.progress_opaque = options->progress_opaque;
  }
  const kovrel_source content_source = c->source();
  const int st = kovrel_apply(&old_source, &content_source, write_split, split, &content);
  // An empty stream may never reach the write callback, so this call is what creates the files
  // when all of them are empty.
  if (st == KOVREL_OK && split->advance() && split->next < split->files.size()) {
    split->fail(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_PATCH, "", 0, "");
  }
  // The status does not say which source failed. Each side is asked in turn, and a non-empty
  // failed path marks the culprit; if none has one, the patch was at fault.
  if (st == KOVREL_ERROR_READ) {
    for (const auto& [side, role] : sides) {
      if (side != nullptr && !side->failed_path().empty()) {
        return tree_failure(KOVREL_ERROR_IO, role, side->failed_path(), side->failed_errno(),
                            "read");
      }
    }
    return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, "", c->error, "read");
  }
  if (st == KOVREL_ERROR_CORRUPT_PATCH || st == KOVREL_ERROR_WRONG_OLD_FILE) {
    return tree_failure(st, st == KOVREL_ERROR_CORRUPT_PATCH ? KOVREL_ROLE_PATCH : KOVREL_ROLE_OLD,
                        "");
  }
  // Covers both a write that stopped the apply and a failure noted after it succeeded. It comes
  // before the general return below because the splitter knows the path and errno.
  if (split->status != KOVREL_OK) {
    return tree_failure(split->status, split->role, split->failed, split->sys_errno,
                        split->operation);
  }
  if (st != KOVREL_OK) return tree_failure(st, KOVREL_ROLE_NONE, "");
  return KOVREL_OK;
}

void init_splitter(StreamSplitter* split, const Manifest* m, int root,
                   std::vector<Digest>* digests, std::vector<std::size_t> files) {
  split->m = m;
  split->root = root;
  split->digests = digests;
  split->files = std::move(files);
}

// The two stages: the first stage's files from the old side (written with
// mode 0600 and kept in memory when nothing is written), then the second's
// from the old side and those files, then the first stage's modes.
int write_stages(const Manifest* m, const TreePatch* patch, ConcatSource* old_side, int new_root,
                 std::vector<Digest>* digests, const kovrel_options* options) {
  std::vector<std::size_t> first;
  std::vector<std::size_t> second;
  stage_files(*m, patch->stages, &first, &second);
  // Holds the first stage's bytes when there is no new tree to read them back from. The in-memory
  // source points at it, so it must outlive the second apply.
  std::vector<std::uint8_t> kept;
  StreamSplitter one;
  init_splitter(&one, m, new_root, digests, first);
  one.defer_modes = true;
  if (new_root < 0) one.tee = &kept;
  ContentSource c1{patch, patch->payload_offset, patch->stages.first_size};
  int st = apply_into(old_side->source(), &c1, &one, options, {{old_side, KOVREL_ROLE_OLD}});
  if (st != KOVREL_OK) return st;
  std::vector<std::string> paths;
  std::vector<std::uint64_t> sizes;
  for (const std::size_t i : first) {
    paths.push_back(m->new_entries[i].path);
    sizes.push_back(m->new_entries[i].size);
  }
  ConcatSource first_side(new_root, std::move(paths), std::move(sizes));
  MemorySource in_memory{&kept};
  // The second stage sees the same bytes either way: from the files just written, or from `kept`
  // when new_root is negative.
  JoinedSource both{old_side->source(), new_root < 0 ? in_memory.source() : first_side.source()};
  StreamSplitter two;
  init_splitter(&two, m, new_root, digests, second);
  ContentSource c2{patch, patch->payload_offset + patch->stages.first_size,
                   patch->size - patch->payload_offset - patch->stages.first_size};
  // A failed read of a first-stage file is reported under the new tree's role, since that file
  // belongs to the output.
  st = apply_into(both.source(), &c2, &two, options,
                  {{old_side, KOVREL_ROLE_OLD}, {&first_side, KOVREL_ROLE_NEW}});
  if (st != KOVREL_OK || new_root < 0) return st;
  // Runs only after the second stage has finished reading these files. They are still 0600, so a
  // read-only open works, and fchmod needs no write access to the descriptor.
  for (const std::size_t i : first) {
    const NewEntry& e = m->new_entries[i];
    Descriptor fd(open_beneath(new_root, e.path, O_RDONLY));
    if (fd.fd < 0 || ::fchmod(fd.fd, e.mode) != 0) {
      return tree_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, e.path, errno, "chmod");
    }
  }
  return KOVREL_OK;
}

}  // namespace

// Rebuilds the kStream entries only, filling their slots in `digests`. A negative new_root
// computes digests without writing anything.
int write_stream_files(const Manifest* m, const TreePatch* patch, int old_root, int new_root,
                       std::vector<Digest>* digests, const kovrel_options* options) {
  std::vector<std::string> paths;
  std::vector<std::uint64_t> sizes;
  // The order of old_stream fixes the offsets that the patch refers to, so paths and sizes must be
  // gathered in that order.
  for (const std::uint64_t i : m->old_stream) {
    paths.push_back(m->old_entries[i].path);
    sizes.push_back(m->old_entries[i].size);
  }
  ConcatSource old_side(old_root, std::move(paths), std::move(sizes));
  if (patch->header.content_format == kContentTwoStages) {
    return write_stages(m, patch, &old_side, new_root, digests, options);
  }
  std::vector<std::size_t> files;
  for (std::size_t i = 0; i < m->new_entries.size(); ++i) {
    if (m->new_entries[i].kind == NewKind::kStream) files.push_back(i);
  }
  StreamSplitter split;
  init_splitter(&split, m, new_root, digests, std::move(files));
  if (patch->header.content_format == kContentLzmaUnits) {
    return write_units(*patch, &old_side, &split, resolve_threads(options));
  }
  ContentSource c = whole_content(patch);
  return apply_into(old_side.source(), &c, &split, options, {{&old_side, KOVREL_ROLE_OLD}});
}

}  // namespace kovrel::tree
