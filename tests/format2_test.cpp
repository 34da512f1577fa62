// SPDX-License-Identifier: MIT
// Format 2: round trips of every pair kind and of files of several blocks,
// the same bytes on one thread and on many, the threaded reader against its
// one-thread oracle, and a small patch under every cut and every bit flip
// (refused, never a wrong new file), the wrong old file refused.
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "apply_patch.h"
#include "checksum_trailer.h"
#include "format2.h"
#include "format2_transform.h"
#include "exec_transform.h"
#include "kovrel.h"
#include "pair_generator.h"

using namespace kovrel;

// Blocks of 64 KiB: small files of many blocks, quick to make. The old
// file's transformed form is held whole unless a test says otherwise.
namespace {
std::uint64_t whole_old_limit = UINT64_MAX;
bool old_cache = true;
}  // namespace
namespace kovrel {
std::uint64_t format2_block_size();
std::uint64_t format2_block_size() { return std::uint64_t{64} << 10; }
std::uint64_t format2_whole_old_limit();
std::uint64_t format2_whole_old_limit() { return whole_old_limit; }
bool format2_old_cache();
bool format2_old_cache() { return old_cache; }
}  // namespace kovrel

namespace {

struct OptionsOwner {
  kovrel_options* options = kovrel_options_create();
  ~OptionsOwner() { kovrel_options_free(options); }
};

// The write callback of the engine's apply: appends to the Bytes it is given.
int append_to_bytes(void* opaque, const void* buf, std::size_t len) {
  auto* o = static_cast<Bytes*>(opaque);
  o->insert(o->end(), static_cast<const std::uint8_t*>(buf),
            static_cast<const std::uint8_t*>(buf) + len);
  return 0;
}

// A source that reads `bytes`, which must outlive it.
kovrel_source bytes_source(const Bytes& bytes) {
  return {[](void* opaque, std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) {
            const Bytes& b = *static_cast<const Bytes*>(opaque);
            *got = offset >= b.size() ? 0 : std::min<std::size_t>(len, b.size() - offset);
            if (*got > 0) std::memcpy(buf, b.data() + offset, *got);
            return 0;
          },
          const_cast<Bytes*>(&bytes), bytes.size()};
}

Bytes create_format2(const FilePair& pair, unsigned threads) {
  OptionsOwner owner;
  kovrel_options_set_format(owner.options, KOVREL_FORMAT_2);
  kovrel_options_set_threads(owner.options, threads);
  std::uint8_t* patch = nullptr;
  std::size_t size = 0;
  const int st = kovrel_create_to_buffer(pair.old_data.data(), pair.old_data.size(),
                                         pair.new_data.data(), pair.new_data.size(), &patch,
                                         &size, owner.options);
  EXPECT_EQ(st, KOVREL_OK);
  Bytes out(patch, patch + size);
  kovrel_free(patch);
  return out;
}

// Applies through the engine in `mode`; the status, and the bytes written.
int apply(const Bytes& old_data, const Bytes& patch, DecodeMode mode, Bytes* out,
          unsigned threads = 0) {
  struct Memory {
    const Bytes* bytes;
  };
  const auto read = [](void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                       std::size_t* got) {
    const Bytes& b = *static_cast<Memory*>(opaque)->bytes;
    *got = offset >= b.size() ? 0 : std::min<std::size_t>(len, b.size() - offset);
    if (*got > 0) std::memcpy(buf, b.data() + offset, *got);
    return 0;
  };
  Memory old_memory{&old_data};
  Memory patch_memory{&patch};
  const kovrel_source old_source{read, &old_memory, old_data.size()};
  const kovrel_source patch_source{read, &patch_memory, patch.size()};
  OptionsOwner owner;
  kovrel_options_set_threads(owner.options, threads);
  out->clear();
  return apply_patch(old_source, patch_source, append_to_bytes, out, owner.options, mode,
                     OldFileHints{nullptr, true})
      .status;
}

TEST(Format2, EveryPairKindRoundTripsTheSameOnOneThreadAndOnMany) {
  for (const PairKind kind : all_pair_kinds()) {
    SCOPED_TRACE(pair_kind_name(kind));
    const FilePair pair = generate_pair(kind, 40000, 7);
    const Bytes patch = create_format2(pair, 1);
    ASSERT_TRUE(has_format2_magic(patch.data(), patch.size()));
    EXPECT_EQ(create_format2(pair, 8), patch);
    Bytes single, threaded;
    EXPECT_EQ(apply(pair.old_data, patch, DecodeMode::kInline, &single), KOVREL_OK);
    EXPECT_EQ(apply(pair.old_data, patch, DecodeMode::kAuto, &threaded), KOVREL_OK);
    EXPECT_EQ(single, pair.new_data);
    EXPECT_EQ(threaded, pair.new_data);
  }
}

TEST(Format2, FilesOfManyBlocksRebuildOnEveryThreadCountAsOnOne) {
  // Relinked code: diff runs across block ends; random data: stored blocks.
  const FilePair pairs[] = {relinked_pair(std::size_t{5} << 17, 3),
                            generate_pair(PairKind::kRandom, std::size_t{3} << 16, 5),
                            generate_pair(PairKind::kInsertedBlocks, std::size_t{5} << 16, 9)};
  for (const FilePair& pair : pairs) {
    const Bytes patch = create_format2(pair, 6);
    if (&pair == &pairs[0]) {
      EXPECT_EQ(create_format2(pair, 1), patch);
    }
    Bytes oracle;
    ASSERT_EQ(apply(pair.old_data, patch, DecodeMode::kInline, &oracle), KOVREL_OK);
    ASSERT_EQ(oracle, pair.new_data);
    // The old file read whole first, and a region for each block.
    for (const std::uint64_t limit : {UINT64_MAX, std::uint64_t{0}}) {
      whole_old_limit = limit;
      for (const unsigned threads : {2u, 5u, 0u}) {
        Bytes out;
        EXPECT_EQ(apply(pair.old_data, patch, DecodeMode::kAuto, &out, threads), KOVREL_OK);
        EXPECT_EQ(out, oracle) << threads << " " << limit;
      }
    }
    whole_old_limit = UINT64_MAX;
    // The library's buffer calls read it as well, with the old bytes in memory.
    std::uint8_t* rebuilt = nullptr;
    std::size_t rebuilt_size = 0;
    ASSERT_EQ(kovrel_apply_to_buffer(pair.old_data.data(), pair.old_data.size(), patch.data(),
                                     patch.size(), &rebuilt, &rebuilt_size, nullptr),
              KOVREL_OK);
    EXPECT_EQ(Bytes(rebuilt, rebuilt + rebuilt_size), pair.new_data);
    kovrel_free(rebuilt);
  }
}

TEST(Format2, TextBlocksTriedAsExtraBytesAloneAreTheSameOnEveryThreadCount) {
  // A text with two digits put in every few dozen bytes: many short
  // triples, control bytes about 0.6 of each packed block, so every block is
  // also tried as extra bytes alone against the whole old text, whose digest
  // the blocks' coders share (made by one, waited for by the others).
  FilePair pair;
  pair.old_data = generate_pair(PairKind::kTextLike, std::size_t{6} << 16, 11).old_data;
  std::mt19937_64 rng(12);
  for (std::size_t at = 0; at < pair.old_data.size();) {
    const std::size_t run = std::min<std::size_t>(8 + rng() % 40, pair.old_data.size() - at);
    pair.new_data.insert(pair.new_data.end(), pair.old_data.begin() + at,
                         pair.old_data.begin() + at + run);
    at += run;
    pair.new_data.push_back(static_cast<std::uint8_t>('0' + rng() % 10));
    pair.new_data.push_back(static_cast<std::uint8_t>('0' + rng() % 10));
  }
  const Bytes patch = create_format2(pair, 1);
  for (const unsigned threads : {3u, 8u}) EXPECT_EQ(create_format2(pair, threads), patch);
  Bytes out;
  ASSERT_EQ(apply(pair.old_data, patch, DecodeMode::kAuto, &out), KOVREL_OK);
  EXPECT_EQ(out, pair.new_data);
}

TEST(Format2, WrongOldFileIsRefusedBeforeAnythingIsWrittenOrAtTheEnd) {
  const FilePair pair = generate_pair(PairKind::kSmallEdits, 30000, 11);
  const Bytes patch = create_format2(pair, 1);
  Bytes out;
  Bytes shorter(pair.old_data.begin(), pair.old_data.end() - 1);
  EXPECT_EQ(apply(shorter, patch, DecodeMode::kAuto, &out), KOVREL_ERROR_WRONG_OLD_FILE);
  EXPECT_TRUE(out.empty());
  Bytes changed = pair.old_data;
  changed[changed.size() / 2] ^= 1;
  EXPECT_EQ(apply(changed, patch, DecodeMode::kAuto, &out), KOVREL_ERROR_WRONG_OLD_FILE);
}

// A format-2 patch written field by field: `blocks` with their stored
// bytes, over `old_data`, rebuilding `new_data` (its digests right).
Bytes hand_patch(const Bytes& old_data, const Bytes& new_data, std::vector<Format2Block> blocks,
                 const Bytes& stored) {
  const auto sha = [](const Bytes& b, std::uint8_t* out) {
    Sha256 s;
    s.update(b.data(), b.size());
    EXPECT_TRUE(s.finish(out));
  };
  Format2Header h;
  h.old_size = old_data.size();
  h.new_size = new_data.size();
  h.block_size = 64;
  h.block_count = blocks.size();
  sha(old_data, h.old_sha256);
  sha(new_data, h.new_sha256);
  Bytes patch = encode_format2_head(h, blocks);
  std::uint8_t check[kDigestSize];
  sha(stored, check);
  patch.insert(patch.end(), check, check + kFormat2CheckSize);
  patch.insert(patch.end(), stored.begin(), stored.end());
  return patch;
}

// Applies with the old file through a callback (not held in memory) that
// counts the old bytes read; the status, the new bytes written. The
// callback is called from the decoder threads at once, hence the atomic.
int apply_counting(const Bytes& old_data, const Bytes& patch, Bytes* out,
                   std::uint64_t* old_read) {
  struct Counted {
    const Bytes* bytes;
    std::atomic<std::uint64_t>* read;
  };
  const auto read = [](void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                       std::size_t* got) {
    auto* c = static_cast<Counted*>(opaque);
    const Bytes& b = *c->bytes;
    *got = offset >= b.size() ? 0 : std::min<std::size_t>(len, b.size() - offset);
    if (*got > 0) std::memcpy(buf, b.data() + offset, *got);
    if (c->read != nullptr) *c->read += *got;
    return 0;
  };
  std::atomic<std::uint64_t> counted{0};
  Counted old_counted{&old_data, &counted};
  Counted patch_counted{&patch, nullptr};
  const kovrel_source old_source{read, &old_counted, old_data.size()};
  const kovrel_source patch_source{read, &patch_counted, patch.size()};
  OptionsOwner owner;
  kovrel_options_set_threads(owner.options, 4);
  out->clear();
  whole_old_limit = 0;
  const int st = apply_patch(old_source, patch_source, append_to_bytes, out, owner.options,
                             DecodeMode::kAuto, OldFileHints{nullptr, true})
                     .status;
  whole_old_limit = UINT64_MAX;
  *old_read = counted.load();
  return st;
}

// Many tiny blocks over an old file not held in memory: the old bytes read
// stay bounded by the files' sizes, not by the count of blocks times a
// region. Blocks whose prefixes add up past the format's bound are refused
// before any old byte is read; blocks whose diff runs lie far apart read
// those runs alone rather than the region around them.
TEST(Format2, ManyTinyBlocksReadBoundedOldBytes) {
  std::mt19937_64 rng(17);
  Bytes old_data(std::size_t{1} << 20);
  for (std::uint8_t& c : old_data) c = static_cast<std::uint8_t>(rng());
  // 300 blocks of 64 zeros, each one zstd RLE frame coded against the
  // whole old file: 300 MiB of prefixes for 19 KiB of new bytes.
  {
    const std::size_t count = 300;
    const Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 64, 0x03, 0x02, 0x00, 0x00};
    std::vector<Format2Block> blocks(count);
    Bytes stored;
    for (Format2Block& b : blocks) {
      b.new_len = 64;
      b.control_raw = 3;
      b.codec[2] = kCodecZstd;
      b.packed[0] = 3;
      b.packed[2] = frame.size();
      b.prefix_len = old_data.size();
      stored.insert(stored.end(), {0, 64, 0});
      stored.insert(stored.end(), frame.begin(), frame.end());
    }
    const Bytes new_data(64 * count, 0);
    ASSERT_GT(count * old_data.size(), format2_prefix_budget(old_data.size(), new_data.size()));
    const Bytes patch = hand_patch(old_data, new_data, blocks, stored);
    Bytes out;
    std::uint64_t old_read = 0;
    EXPECT_EQ(apply_counting(old_data, patch, &out, &old_read), KOVREL_ERROR_CORRUPT_PATCH);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(old_read, 0u);
    // Within the bound, the same blocks apply.
    blocks.resize(200);
    stored.resize(200 * (3 + frame.size()));
    const Bytes fewer = hand_patch(old_data, Bytes(64 * 200, 0), blocks, stored);
    EXPECT_EQ(apply_counting(old_data, fewer, &out, &old_read), KOVREL_OK);
    EXPECT_EQ(out, Bytes(64 * 200, 0));
  }
  // 200 blocks of 4 bytes, each two diff runs of a byte, at the old file's
  // start and near its end, and two extra bytes: stored streams.
  {
    const std::size_t count = 200;
    const std::int64_t seek = static_cast<std::int64_t>(old_data.size()) - 1000;
    std::vector<Format2Block> blocks(count);
    Bytes stored, new_data;
    for (Format2Block& b : blocks) {
      b.new_len = 4;
      b.diff_raw = 2;
      Bytes control;
      put_varint(&control, 1);
      put_varint(&control, 0);
      put_signed_varint(&control, seek);
      control.insert(control.end(), {1, 2, 0});
      b.control_raw = control.size();
      b.packed[0] = control.size();
      b.packed[1] = 2;
      b.packed[2] = 2;
      stored.insert(stored.end(), control.begin(), control.end());
      stored.insert(stored.end(), {1, 2, 'x', 'y'});
      new_data.insert(new_data.end(),
                      {static_cast<std::uint8_t>(old_data[0] + 1),
                       static_cast<std::uint8_t>(old_data[static_cast<std::size_t>(seek) + 1] + 2),
                       'x', 'y'});
    }
    const Bytes patch = hand_patch(old_data, new_data, blocks, stored);
    Bytes out;
    std::uint64_t old_read = 0;
    EXPECT_EQ(apply_counting(old_data, patch, &out, &old_read), KOVREL_OK);
    EXPECT_EQ(out, new_data);
    // The old file's digest reads it once; the blocks, their runs.
    EXPECT_LT(old_read, old_data.size() + (std::uint64_t{1} << 16));
  }
}

// Every cut and every single bit flip of a small patch is refused: as a
// corrupt patch, or (a flipped old size or old digest) as the wrong old file.
TEST(Format2, EveryCutAndEveryBitFlipOfASmallPatchIsRefused) {
  for (const PairKind kind :
       {PairKind::kTextLike, PairKind::kSmallEdits, PairKind::kIdentical, PairKind::kEmptyNew}) {
    SCOPED_TRACE(pair_kind_name(kind));
    const FilePair pair = generate_pair(kind, 1000, 13);
    const Bytes patch = create_format2(pair, 1);
    Bytes out;
    for (std::size_t cut = 0; cut < patch.size(); ++cut) {
      const Bytes shorter(patch.begin(), patch.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_EQ(apply(pair.old_data, shorter, DecodeMode::kAuto, &out),
                KOVREL_ERROR_CORRUPT_PATCH)
          << cut;
    }
    Bytes longer = patch;
    longer.push_back(0);
    EXPECT_EQ(apply(pair.old_data, longer, DecodeMode::kAuto, &out), KOVREL_ERROR_CORRUPT_PATCH);
    for (std::size_t bit = 0; bit < 8 * patch.size(); ++bit) {
      Bytes flipped = patch;
      flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      const int st = apply(pair.old_data, flipped, DecodeMode::kAuto, &out);
      EXPECT_TRUE(st == KOVREL_ERROR_CORRUPT_PATCH || st == KOVREL_ERROR_WRONG_OLD_FILE)
          << bit << ": " << st;
    }
  }
}

TEST(Format2, PatchInfoReadsTheHeaderAndTable) {
  const FilePair pair = relinked_pair(std::size_t{9} << 17, 4);
  const Bytes patch = create_format2(pair, 0);
  const kovrel_source source = bytes_source(patch);
  kovrel_patch_details info{};
  ASSERT_EQ(kovrel_patch_info(&source, &info, sizeof info), KOVREL_OK);
  EXPECT_EQ(info.format, KOVREL_FORMAT_2);
  EXPECT_EQ(info.transform, 0);
  EXPECT_EQ(info.blocks, (pair.new_data.size() + 0xFFFF) / 0x10000);
  EXPECT_EQ(info.new_size, pair.new_data.size());
  EXPECT_EQ(info.old_size, pair.old_data.size());
  EXPECT_EQ(info.has_checksums, 1);
  EXPECT_NE(info.codecs, 0u);
  EXPECT_LT(info.control_size + info.diff_size + info.extra_size, patch.size());
  Bytes cut(patch.begin(), patch.end() - 1);
  const kovrel_source cut_source = bytes_source(cut);
  EXPECT_EQ(kovrel_patch_info(&cut_source, &info, sizeof info), KOVREL_ERROR_CORRUPT_PATCH);
}

TEST(Format2, TheHeaderCheckKnowsItsMagic) {
  const Bytes patch = create_format2(generate_pair(PairKind::kTextLike, 2000, 1), 1);
  EXPECT_EQ(kovrel_check_header(patch.data(), patch.size()), KOVREL_OK);
  Bytes other = patch;
  other[8] = kFormat2Version + 1;
  EXPECT_EQ(kovrel_check_header(other.data(), other.size()), KOVREL_ERROR_CORRUPT_PATCH);
}

// A new file that differs from the old one in a byte every few KiB: a
// diff stream of long zero runs, written as zero runs (codec 4), which
// rebuild on one thread and on many and are the same on every thread count.
TEST(Format2, SparseDiffBytesAreCodedAsZeroRunsAndRoundTrip) {
  FilePair pair;
  std::mt19937_64 rng(21);
  pair.old_data.resize(std::size_t{5} << 16);
  for (std::uint8_t& b : pair.old_data) b = static_cast<std::uint8_t>(rng());
  pair.new_data = pair.old_data;
  for (std::size_t at = 100; at < pair.new_data.size(); at += 3000 + rng() % 3000) {
    pair.new_data[at] = static_cast<std::uint8_t>(pair.new_data[at] + 1 + rng() % 200);
  }
  const Bytes patch = create_format2(pair, 1);
  EXPECT_EQ(create_format2(pair, 8), patch);
  const kovrel_source source = bytes_source(patch);
  kovrel_patch_details info{};
  ASSERT_EQ(kovrel_patch_info(&source, &info, sizeof info), KOVREL_OK);
  EXPECT_NE(info.codecs & (1u << kCodecZeroRuns), 0u);
  Bytes single, threaded;
  EXPECT_EQ(apply(pair.old_data, patch, DecodeMode::kInline, &single), KOVREL_OK);
  EXPECT_EQ(apply(pair.old_data, patch, DecodeMode::kAuto, &threaded, 4), KOVREL_OK);
  EXPECT_EQ(single, pair.new_data);
  EXPECT_EQ(threaded, pair.new_data);
}

// A patch of one block whose diff stream is codec 4 with the given runs
// (varints), then `tail` appended to the runs and `after` to the LZMA2
// stream; the block rebuilds `raw` bytes as one diff run over old bytes.
struct ZeroRunsCase {
  const char* name;
  std::vector<std::uint64_t> runs;
  Bytes tail;
  std::uint64_t raw;
  Bytes after;
};

Bytes zero_runs_patch(const ZeroRunsCase& c, const Bytes& old_data, const Bytes& new_data) {
  Bytes runs;
  for (const std::uint64_t v : c.runs) put_varint(&runs, v);
  runs.insert(runs.end(), c.tail.begin(), c.tail.end());
  lzma_options_lzma opts;
  EXPECT_FALSE(lzma_lzma_preset(&opts, 6));
  opts.dict_size = format2_lzma_dictionary(c.raw);
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes diff(runs.size() + 1024);
  std::size_t diff_len = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, runs.data(), runs.size(), diff.data(),
                                   &diff_len, diff.size()),
            LZMA_OK);
  diff.resize(diff_len);
  diff.insert(diff.end(), c.after.begin(), c.after.end());
  Bytes control;
  put_varint(&control, c.raw);
  put_varint(&control, 0);
  put_signed_varint(&control, 0);
  Format2Header h;
  h.old_size = old_data.size();
  h.new_size = c.raw;
  h.block_size = std::uint64_t{1} << 16;
  h.block_count = 1;
  EXPECT_TRUE(sha256(old_data.data(), old_data.size(), h.old_sha256));
  EXPECT_TRUE(sha256(new_data.data(), new_data.size(), h.new_sha256));
  Format2Block b;
  b.new_len = c.raw;
  b.control_raw = control.size();
  b.diff_raw = c.raw;
  b.codec[0] = kCodecStored;
  b.packed[0] = control.size();
  b.codec[1] = kCodecZeroRuns;
  b.packed[1] = diff.size();
  Bytes stored = control;
  stored.insert(stored.end(), diff.begin(), diff.end());
  Bytes patch = encode_format2_head(h, {b});
  std::uint8_t digest[kDigestSize];
  EXPECT_TRUE(sha256(stored.data(), stored.size(), digest));
  patch.insert(patch.end(), digest, digest + kFormat2CheckSize);
  patch.insert(patch.end(), stored.begin(), stored.end());
  return patch;
}

// The runs of the document's rules: the well-formed ones rebuild, every
// broken rule is refused as a corrupt patch, on one thread and on many.
TEST(Format2, MalformedZeroRunsAreRefused) {
  constexpr std::uint64_t kZ = 40000;  // a first zero run: the stream packs small
  const Bytes eleven(11, 0x80);
  const ZeroRunsCase cases[] = {
      {"well formed", {kZ, 2, 7, 9, 1, 1, 5}, {}, kZ + 4, {}},
      {"well formed, literals first, zeros last", {0, 1, 5, kZ, 0}, {}, kZ + 1, {}},
      {"runs short of the length", {kZ, 2, 7, 9}, {}, kZ + 5, {}},
      {"literals past the length", {kZ, 2, 7, 9, 1, 2, 5, 6}, {}, kZ + 4, {}},
      {"zeros past the length", {kZ, 2, 7, 9, 4, 0}, {}, kZ + 5, {}},
      {"no zeros after the first pair", {kZ, 2, 7, 9, 0, 1, 5}, {}, kZ + 3, {}},
      {"no literals before the end", {kZ, 0, 1, 1, 5}, {}, kZ + 2, {}},
      {"an empty first pair", {0, 0, kZ, 1, 5}, {}, kZ + 1, {}},
      {"literals after zeros that end the stream", {kZ, 1, 5}, {}, kZ, {}},
      {"an empty pair after the end", {kZ, 1, 5, 0, 0}, {}, kZ + 1, {}},
      {"a byte after the end", {kZ, 1, 5}, {9}, kZ + 1, {}},
      {"a varint cut short", {kZ, 1, 5}, {0x81}, kZ + 2, {}},
      {"a varint of eleven bytes", {kZ, 1, 5}, eleven, kZ + 2, {}},
      {"bytes after the LZMA2 stream", {kZ, 1, 5}, {}, kZ + 1, {0}},
  };
  Bytes old_data(std::size_t{1} << 16);
  for (std::size_t i = 0; i < old_data.size(); ++i) old_data[i] = static_cast<std::uint8_t>(i * 7);
  for (const ZeroRunsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool good = std::strncmp(c.name, "well formed", 11) == 0;
    // The new file as a reader that skipped the rules would rebuild it, so
    // that only the rule broken refuses the patch, not the new digest.
    Bytes new_data(old_data.begin(), old_data.begin() + static_cast<std::ptrdiff_t>(c.raw));
    std::size_t pos = 0;
    for (std::size_t k = 0; k + 1 < c.runs.size();) {
      pos += c.runs[k];
      const auto l = static_cast<std::size_t>(c.runs[k + 1]);
      for (std::size_t j = 0; j < l && pos + j < c.raw && k + 2 + j < c.runs.size(); ++j) {
        new_data[pos + j] = static_cast<std::uint8_t>(new_data[pos + j] + c.runs[k + 2 + j]);
      }
      pos += l;
      k += 2 + l;
    }
    const Bytes patch = zero_runs_patch(c, old_data, new_data);
    for (const DecodeMode mode : {DecodeMode::kInline, DecodeMode::kAuto}) {
      Bytes out;
      const int st = apply(old_data, patch, mode, &out, 4);
      EXPECT_EQ(st, good ? KOVREL_OK : KOVREL_ERROR_CORRUPT_PATCH);
      if (good) {
        EXPECT_EQ(out, new_data);
      }
    }
  }
}

// Executables whose new build adds functions that call the old ones: with
// the transform, the calls that only moved read the same in both files.
// The heads are the least that detection needs: an ELF x86-64 file with one
// executable segment (the code range), ELF AArch64, PE x86-64 and Mach-O
// x86-64 files with no tables (the whole file is code).
enum class HeadKind { kElfX86WithSegment, kElfArm64, kPeX86, kMachOX86 };

void put_le(Bytes* b, std::size_t at, std::uint64_t v, int n) {
  for (int k = 0; k < n; ++k) (*b)[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}

Bytes exec_head(HeadKind kind, std::uint64_t file_size) {
  Bytes h(256, 0);
  if (kind == HeadKind::kPeX86) {
    h[0] = 'M', h[1] = 'Z', h[0x40] = 'P', h[0x41] = 'E';
    put_le(&h, 0x3C, 0x40, 4);
    put_le(&h, 0x44, 0x8664, 2);
    return h;
  }
  if (kind == HeadKind::kMachOX86) {
    put_le(&h, 0, 0xFEEDFACF, 4);
    put_le(&h, 4, 0x01000007, 4);
    return h;
  }
  const std::uint8_t elf[8] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  std::memcpy(h.data(), elf, sizeof elf);
  put_le(&h, 18, kind == HeadKind::kElfArm64 ? 183 : 62, 2);
  if (kind == HeadKind::kElfX86WithSegment) {
    // One PT_LOAD, PF_R | PF_X, from the end of the head to 64 bytes
    // before the end of the file.
    put_le(&h, 32, 64, 8);
    put_le(&h, 54, 56, 2);
    put_le(&h, 56, 1, 2);
    put_le(&h, 64, 1, 4);
    put_le(&h, 68, 5, 4);
    put_le(&h, 72, h.size(), 8);
    put_le(&h, 96, file_size - 64 - h.size(), 8);
  }
  return h;
}

// Code of `functions` functions (the first tenth of them the ones called),
// new builds with a function inserted before every seventh of the rest;
// calls (E8 rel32, or BL for ARM64) among filler. The same seed gives the
// same functions in both builds.
Bytes exec_code(HeadKind kind, std::size_t functions, bool with_inserts, std::uint64_t seed) {
  const bool arm = kind == HeadKind::kElfArm64;
  struct Function {
    std::vector<std::uint32_t> items;  // filler (bit 31 clear) or a call of function (bit 31)
  };
  std::mt19937_64 rng(seed);
  std::vector<Function> all;
  std::vector<std::size_t> order;
  const std::size_t callees = functions / 10;
  for (std::size_t f = 0; f < functions; ++f) {
    if (with_inserts && f > callees && f % 7 == 0) {
      order.push_back(all.size());
      all.push_back({});
      for (int k = 0; k < 40; ++k) all.back().items.push_back(static_cast<std::uint32_t>(rng() % 5));
    }
    order.push_back(all.size());
    Function fn;
    std::mt19937_64 body(seed * 1000003 + f);
    const std::size_t n = 16 + body() % 64;
    for (std::size_t k = 0; k < n; ++k) {
      fn.items.push_back(body() % 3 == 0 ? (0x80000000u | static_cast<std::uint32_t>(body() % callees))
                                         : static_cast<std::uint32_t>(body() % 5));
    }
    all.push_back(fn);
  }
  // Callee k is the k-th function of the file: the first tenth has no inserts.
  const std::size_t item = arm ? 4 : 5;
  std::vector<std::uint64_t> start(order.size());
  std::uint64_t at = 256;
  for (std::size_t k = 0; k < order.size(); ++k) {
    start[k] = at;
    at += item * all[order[k]].items.size();
  }
  const std::uint64_t size = at + 64;
  Bytes out = exec_head(kind, size);
  out.resize(size, 0xCC);
  static constexpr std::uint32_t kArmFiller[5] = {0xD503201F, 0xAA0103E0, 0xF9400020, 0x8B020020, 0xD65F03C0};
  static constexpr std::uint8_t kX86Filler[5] = {0x90, 0x31, 0x5D, 0xC3, 0x57};
  for (std::size_t k = 0; k < order.size(); ++k) {
    std::uint64_t pos = start[k];
    for (const std::uint32_t it : all[order[k]].items) {
      const bool call = (it & 0x80000000u) != 0;
      const std::uint64_t target = start[it & 0x7FFFFFFF];
      if (arm) {
        const auto rel = static_cast<std::uint32_t>((target - pos) / 4) & 0x03FFFFFF;
        put_le(&out, pos, call ? 0x94000000u | rel : kArmFiller[it], 4);
      } else if (call) {
        out[pos] = 0xE8;
        put_le(&out, pos + 1, target - (pos + 5), 4);
      } else {
        std::memset(out.data() + pos, kX86Filler[it], item);
      }
      pos += item;
    }
  }
  return out;
}

// The patch's transform byte, and the size of the same pair's patch
// without heads (no transform).
TEST(Format2Transform, EveryKindRoundTripsSmallerAndTheSameOnEveryThreadCount) {
  const struct {
    HeadKind kind;
    std::uint8_t id;
  } cases[] = {{HeadKind::kElfX86WithSegment, 1}, {HeadKind::kElfArm64, 2},
               {HeadKind::kPeX86, 1}, {HeadKind::kMachOX86, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    FilePair pair;
    pair.old_data = exec_code(c.kind, 400, false, 5);
    pair.new_data = exec_code(c.kind, 400, true, 5);
    const Bytes patch = create_format2(pair, 1);
    ASSERT_GT(patch.size(), 10u);
    EXPECT_EQ(patch[9], c.id);
    EXPECT_EQ(create_format2(pair, 8), patch);
    FilePair plain = pair;
    plain.old_data[0] ^= 0x55;
    plain.new_data[0] ^= 0x55;
    const Bytes without = create_format2(plain, 1);
    EXPECT_EQ(without[9], 0);
    EXPECT_LT(patch.size(), without.size());
    // The old file transformed whole, through the cache of segments, and
    // as each read goes.
    for (const int way : {0, 1, 2}) {
      whole_old_limit = way == 0 ? UINT64_MAX : 0;
      old_cache = way == 1;
      Bytes oracle;
      ASSERT_EQ(apply(pair.old_data, patch, DecodeMode::kInline, &oracle), KOVREL_OK);
      EXPECT_EQ(oracle, pair.new_data);
      for (const unsigned threads : {3u, 0u}) {
        Bytes out;
        EXPECT_EQ(apply(pair.old_data, patch, DecodeMode::kAuto, &out, threads), KOVREL_OK);
        EXPECT_EQ(out, oracle) << threads << " " << way;
      }
    }
    whole_old_limit = UINT64_MAX;
    old_cache = true;
    std::uint8_t* rebuilt = nullptr;
    std::size_t rebuilt_size = 0;
    ASSERT_EQ(kovrel_apply_to_buffer(pair.old_data.data(), pair.old_data.size(), patch.data(),
                                     patch.size(), &rebuilt, &rebuilt_size, nullptr),
              KOVREL_OK);
    EXPECT_EQ(Bytes(rebuilt, rebuilt + rebuilt_size), pair.new_data);
    kovrel_free(rebuilt);
  }
}

// The undo of the rebuilt file split between the decoders (each block's
// share from its first segment start) and the calling thread (the rest, in
// order) gives the bytes of one undo over the whole file, whatever the
// block lengths: whole segments, or cut anywhere within them.
TEST(Format2Transform, UndoSharedOutWithTheBlocksIsTheWholeUndo) {
  const Bytes code = exec_code(HeadKind::kElfX86WithSegment, 6000, true, 11);
  Format2Header h;
  h.transform = kTransformX86_64;
  h.reach_bits = 18;
  h.new_size = code.size();
  h.new_begin = 300;
  h.new_end = code.size() - 5000;
  Bytes transformed = code;
  const std::span<std::uint8_t> range(transformed.data() + h.new_begin, h.new_end - h.new_begin);
  apply_exec_transform(ExecTransform::kX86_64, h.reach_bits, range, h.new_begin);
  ASSERT_NE(transformed, code);
  std::mt19937_64 rng(5);
  for (const std::uint64_t unit : {std::uint64_t{65536}, std::uint64_t{0}}) {
    SCOPED_TRACE(unit);
    Bytes rebuilt = transformed;
    Bytes out;
    NewUndo undo(h);
    const auto emit = [&out](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); };
    for (std::uint64_t at = 0; at < rebuilt.size();) {
      const std::uint64_t len =
          std::min<std::uint64_t>(rebuilt.size() - at, unit != 0 ? unit : 1 + rng() % 150000);
      std::uint8_t* piece = rebuilt.data() + at;
      const UndoneShare share = undo_share(h, piece, at, static_cast<std::size_t>(len));
      undo.put(piece, static_cast<std::size_t>(len), emit, share);
      at += len;
    }
    undo.finish(emit);
    EXPECT_EQ(out, code);
  }
}

// An old file whose reads fail past its first bytes: the call reports the
// old file's failed read and its errno, whichever way the old bytes are
// had (a whole copy, the cache of segments, or transformed as each read
// goes; on one thread or many).
TEST(Format2Transform, AFailedReadOfTheOldFileIsReportedAsSuch) {
  FilePair pair;
  pair.old_data = exec_code(HeadKind::kElfX86WithSegment, 1500, false, 3);
  pair.new_data = exec_code(HeadKind::kElfX86WithSegment, 1500, true, 3);
  const Bytes patch = create_format2(pair, 1);
  ASSERT_EQ(patch[9], 1);
  struct Failing {
    const Bytes* bytes;
  };
  const auto read = [](void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                       std::size_t* got) {
    const Bytes& b = *static_cast<Failing*>(opaque)->bytes;
    if (offset + len > 4096) {
      errno = EIO;
      return -1;
    }
    *got = std::min<std::size_t>(len, b.size() - offset);
    std::memcpy(buf, b.data() + offset, *got);
    return 0;
  };
  const auto discard = [](void*, const void*, std::size_t) { return 0; };
  Failing failing{&pair.old_data};
  Bytes patch_copy = patch;
  const kovrel_source old_source{read, &failing, pair.old_data.size()};
  const kovrel_source patch_source = bytes_source(patch_copy);
  for (const int way : {0, 1, 2}) {
    whole_old_limit = way == 0 ? UINT64_MAX : 0;
    old_cache = way == 1;
    for (const unsigned threads : {1u, 4u}) {
      OptionsOwner owner;
      kovrel_options_set_threads(owner.options, threads);
      const ApplyOutcome outcome = apply_patch(old_source, patch_source, discard, nullptr,
                                               owner.options, DecodeMode::kAuto,
                                               OldFileHints{nullptr, true});
      EXPECT_EQ(outcome.status, KOVREL_ERROR_READ) << way << " " << threads;
      EXPECT_TRUE(outcome.old_read_failed);
      EXPECT_EQ(outcome.callback_errno, EIO);
    }
  }
  whole_old_limit = UINT64_MAX;
  old_cache = true;
}

// Bytes moved without relinking: the guard keeps the transform out.
TEST(Format2Transform, TheGuardSkipsCodeMovedWithoutRelinking) {
  FilePair pair;
  pair.old_data = exec_code(HeadKind::kElfX86WithSegment, 1500, false, 7);
  pair.new_data = pair.old_data;
  const std::size_t third = pair.new_data.size() / 3;
  std::rotate(pair.new_data.begin() + 256, pair.new_data.begin() + static_cast<std::ptrdiff_t>(third),
              pair.new_data.end() - 64);
  const Bytes patch = create_format2(pair, 1);
  EXPECT_EQ(patch[9], 0);
  Bytes out;
  EXPECT_EQ(apply(pair.old_data, patch, DecodeMode::kAuto, &out), KOVREL_OK);
  EXPECT_EQ(out, pair.new_data);
}

// The transform's fields: each value out of its bounds is refused, like
// a flip of any bit of a small transformed patch.
TEST(Format2Transform, DamagedFieldsAndEveryBitFlipAreRefused) {
  FilePair pair;
  pair.old_data = exec_code(HeadKind::kElfX86WithSegment, 24, false, 9);
  pair.new_data = exec_code(HeadKind::kElfX86WithSegment, 24, true, 9);
  const Bytes patch = create_format2(pair, 1);
  ASSERT_EQ(patch[9], 1);
  Format2Header h;
  std::size_t fixed = 0;
  ASSERT_TRUE(decode_format2_header(patch.data(), patch.size(), &h, &fixed));
  EXPECT_EQ(h.old_begin, 256u);
  EXPECT_EQ(h.old_end, pair.old_data.size() - 64);
  EXPECT_EQ(h.new_end, pair.new_data.size() - 64);
  // Re-encode the header with one field changed at a time.
  const auto refused = [&](const Format2Header& bad) {
    std::vector<Format2Block> none;
    Bytes head = encode_format2_head(bad, none);
    Format2Header back;
    std::size_t len = 0;
    return !decode_format2_header(head.data(), head.size(), &back, &len);
  };
  Format2Header bad = h;
  bad.transform = 3;
  EXPECT_TRUE(refused(bad));
  for (const unsigned reach : {0u, 15u, 31u, 255u}) {
    bad = h;
    bad.reach_bits = static_cast<std::uint8_t>(reach);
    EXPECT_TRUE(refused(bad)) << reach;
  }
  bad = h;
  bad.transform = kTransformArm64;  // ARM64 has no reach
  EXPECT_TRUE(refused(bad));
  bad = h;
  bad.old_end = h.old_size + 1;
  EXPECT_TRUE(refused(bad));
  bad = h;
  bad.new_begin = h.new_end + 1;
  EXPECT_TRUE(refused(bad));
  EXPECT_FALSE(refused(h));
  Bytes out;
  for (std::size_t bit = 0; bit < 8 * patch.size(); ++bit) {
    Bytes flipped = patch;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const int st = apply(pair.old_data, flipped, DecodeMode::kInline, &out);
    EXPECT_TRUE(st == KOVREL_ERROR_CORRUPT_PATCH || st == KOVREL_ERROR_WRONG_OLD_FILE)
        << bit << ": " << st;
  }
}

}  // namespace
