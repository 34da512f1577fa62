// SPDX-License-Identifier: MIT
// The tree patch's header and manifest: what the old tree must hold, what
// the new tree is made of, and the checks that a manifest from anywhere
// passes before anything is written (docs/FORMAT.md, "Tree patches").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrel::tree {

inline constexpr std::size_t kDigestBytes = 32;
using Digest = std::array<std::uint8_t, kDigestBytes>;
// A tag: the first two bytes of a SHA-256, little-endian. No file carries
// one of its own: the group tags over every old file's digest name the one
// wrong file, and the two checks over whole digests decide.
inline constexpr std::size_t kTagBytes = 2;
// The bytes of a file's own tag: none (a field the entries keep so that a
// tag check of a file always passes).
inline constexpr std::size_t kGroupedTagBytes = 0;
std::uint32_t tag_of(const Digest& digest);
// Whether the first `bytes` bytes of `digest` are those of `tag`.
bool tag_matches(const Digest& digest, std::uint32_t tag, std::size_t bytes);

// The fixed header at the start of a tree patch. Writers write version 3;
// readers also take version 2 (magic "KOVTREE2"), whose manifest lists
// every entry of both trees and carries a tag for each old file that is not
// kept and each stream file.
inline constexpr char kTreeMagic[8] = {'K', 'O', 'V', 'T', 'R', 'E', 'E', '3'};
inline constexpr std::size_t kTreeHeaderSize = 72;
inline constexpr std::uint32_t kTreeVersion = 3;
inline constexpr std::uint32_t kTreeVersion2 = 2;
// The largest manifest a reader takes, packed or unpacked: room for a few
// million entries, and no claimed size is allocated before it is checked.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1} << 30;
// The longest path and name component an entry may have (Linux's PATH_MAX
// and NAME_MAX).
inline constexpr std::size_t kMaxPathBytes = 4095;
inline constexpr std::size_t kMaxNameBytes = 255;

struct TreeHeader {
  std::uint32_t version = kTreeVersion;
  std::uint32_t content_format = 0;  // the kovrel_format of the embedded content patch
  std::uint64_t manifest_packed = 0;  // raw LZMA2 bytes of the manifest after the header
  std::uint64_t manifest_size = 0;    // the manifest's bytes unpacked
  Digest check{};                     // SHA-256 of header bytes [0, 40) and the packed manifest
};

// Kinds of entries of the old tree.
enum class OldKind : std::uint8_t { kDir = 0, kFile = 1, kSymlink = 2 };

struct OldEntry {
  std::string path;  // relative, '/'-separated, never empty
  OldKind kind = OldKind::kFile;
  std::uint32_t mode = 0;  // permission bits (0 for symlinks)
  std::uint64_t size = 0;  // files only, where `size_known`
  bool needed = false;     // true for every file: each is copied or serves the content,
                           // and is checked
  std::uint32_t tag = 0;   // files: tag_of(its digest)
  std::string target;      // symlinks
  bool size_known = false; // the old side's files: their size is recorded (copied
                           // files are checked by their digest alone)
  std::uint8_t tag_bytes = kTagBytes;  // kGroupedTagBytes once read
};

// How each entry of the new tree is made.
enum class NewKind : std::uint8_t {
  kDir = 0,
  kStream = 1,     // a file whose bytes are the next `size` bytes of the rebuilt stream
  kSymlink = 2,
  kHardLink = 3,   // another name of the earlier new file `link`
  kCopy = 4,       // a file with the content of the needed old file `old_index`
  kDuplicate = 5,  // a file of its own with the content of the earlier new file `link`
};

struct NewEntry {
  std::string path;
  NewKind kind = NewKind::kDir;
  std::uint32_t mode = 0;  // permission bits (07777); not for symlinks and hard links
  std::uint64_t size = 0;  // kStream: its bytes; other files: filled from their source
  std::uint32_t tag = 0;   // kStream: carried; other files: filled from their source
  std::uint8_t tag_bytes = kTagBytes;  // the bytes of `tag` that count
  std::uint64_t old_index = 0;  // kCopy: the old entry; kStream: its nearest old file + 1
                                // (0: none), for listings only
  std::uint64_t link = 0;       // kHardLink, kDuplicate: the new entry
  std::string target;           // kSymlink
};

// The old tree's listing as a whole, which the applier reads from the old
// directory: the manifest names only the entries that change, are
// referenced, or hold one that does. Each old entry's record (its path, a
// NUL, its kind, mode, a file's size and a symlink's target) is hashed; the
// check is over those hashes in entry order, and the tags, two per bit of a
// hash of the path, name the one entry that differs (extra or changed).
inline constexpr std::size_t kListingTagBits = 16;
struct ListingSummary {
  std::uint64_t entries = 0;  // the old tree's entries in all
  Digest check{};
  std::vector<std::uint32_t> tags;  // 2 * kListingTagBits: bit b set, then clear
};
ListingSummary summarize_listing(const std::vector<OldEntry>& listing);
// The entry of `listing` that makes it differ from the summarized one, when
// just one entry is extra or changed and the tags say which; SIZE_MAX
// otherwise (a missing entry, several, or none).
std::size_t wrong_listed_entry(const ListingSummary& expected,
                               const std::vector<OldEntry>& listing);

struct Manifest {
  // kTreeVersion2: the whole manifest as read (no listing summary; the
  // group tags cover the kept files only).
  std::uint32_t version = kTreeVersion;
  std::uint32_t root_mode = 0755;
  std::vector<OldEntry> old_entries;   // sorted by path, bytewise, no two equal
  std::vector<std::uint64_t> old_stream;  // old entries concatenated as the old side, in order
  std::vector<NewEntry> new_entries;   // sorted by path likewise
  // SHA-256 over the digests of the needed old files, in entry order; and
  // over the digests of the new files that are not hard links, likewise.
  Digest old_check{};
  Digest new_check{};
  // The group tags: for each bit b of the old files' numbers, the tag of
  // the files with b set, then of those with b clear (group_tag_bits pairs).
  std::vector<std::uint32_t> group_tags;
  std::uint64_t grouped_count = 0;  // the files of the whole old tree
  ListingSummary listing;        // of the whole old tree
  // Derived by decode_manifest (and by the creator before encoding):
  std::uint64_t old_stream_size = 0;  // the old side's bytes
  std::uint64_t new_stream_size = 0;  // the rebuilt stream's bytes
};

// The header's bytes, and its reading: false for a wrong magic or version
// (versions 2 and 3 are read).
void encode_header(const TreeHeader& header, std::uint8_t* out);
bool decode_header(const std::uint8_t* bytes, TreeHeader* header);

// The manifest's bytes (unpacked). The entries must already be valid.
std::vector<std::uint8_t> encode_manifest(const Manifest& manifest);

// Reads and checks manifest bytes from anywhere. False, with `*problem` a
// short English reason, for anything malformed or hostile: a truncated or
// overlong field, trailing bytes, a path that is empty, absolute, has an
// empty, "." or ".." component, a NUL, or is too long; paths out of order
// or twice; an entry whose parent is not a directory of the same tree
// (so no path passes through a symlink or a file); a kind or mode out of
// range; a reference to a missing, later or unsuitable entry; an old file
// twice in the old stream; sizes whose sums overflow. Fills the derived
// fields (the old stream in its default order, the sizes, the sizes and
// tags of copies, duplicates and hard links). `version` is the header's:
// a version 2 manifest has the old side's sizes and per-file tags in place
// of the group count and the listing's summary, and is the whole manifest.
bool decode_manifest(std::span<const std::uint8_t> bytes, Manifest* manifest,
                     const char** problem, std::uint32_t version = kTreeVersion);

// The part of a whole manifest (every entry of both trees) that a patch
// carries: the entries whose path is not unchanged (the same directory and
// mode, symlink and target, or file kept with its mode), those that other
// entries reference, and every directory holding one of them; references
// renumbered. The listing summary is taken over the whole old tree.
Manifest explicit_part(const Manifest& whole);
// The whole manifest from a carried part and the old tree's listing (read
// from its directory, sorted, its summary already checked): the unlisted
// entries are unchanged ones. False, with `*problem`, when the two do not
// fit (a listed old entry missing or of another kind, mode, size or
// target, a new-only path in the old tree, a new path whose parent is no
// directory, a count of old files that differs).
bool expand_manifest(const Manifest& part, std::vector<OldEntry> listing, Manifest* whole,
                     const char** problem);

// The first old entry that a carried part names and `listing` (sorted)
// lacks or holds otherwise: its path, or null.
const std::string* wrong_carried_entry(const Manifest& part, const std::vector<OldEntry>& listing);

// The old files the group tags cover (every one; in version 2 the kept
// files, old files copied to their own path), as flags by old entry;
// the bits of their numbers that the tags cover; and those tags of the
// files' digests (`digests[k]`, old file k in entry order).
std::vector<bool> grouped_old_files(const Manifest& manifest);
std::size_t group_tag_bits(std::size_t grouped_count);
std::vector<std::uint32_t> group_tags_of(const std::vector<const Digest*>& digests);
// The old file that `digests` (as for group_tags_of) get wrong, when it is
// exactly one and the tags say which; SIZE_MAX otherwise.
std::size_t wrong_grouped_file(const std::vector<std::uint32_t>& expected,
                            const std::vector<const Digest*>& digests);

// The manifest packed for the patch (raw LZMA2, docs/FORMAT.md), and
// unpacked: false unless `packed` unpacks to exactly `size` bytes.
bool pack_manifest(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>* packed);
bool unpack_manifest(std::span<const std::uint8_t> packed, std::uint64_t size,
                     std::vector<std::uint8_t>* raw);

// True for a path that decode_manifest's path rules accept.
bool valid_path(std::string_view path);

}  // namespace kovrel::tree
