// SPDX-License-Identifier: MIT
// Format 2: round trips of every pair kind and of files of several blocks,
// the same bytes on one thread and on many, the threaded reader against its
// one-thread oracle, and a small patch under every cut and every bit flip
// (refused, never a wrong new file), the wrong old file refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "apply_patch.h"
#include "format2.h"
#include "kovrel.h"
#include "pair_generator.h"

using namespace kovrel;

// Blocks of 64 KiB: small files of many blocks, quick to make.
namespace kovrel {
std::uint64_t format2_block_size();
std::uint64_t format2_block_size() { return std::uint64_t{64} << 10; }
}  // namespace kovrel

namespace {

struct OptionsOwner {
  kovrel_options* options = kovrel_options_create();
  ~OptionsOwner() { kovrel_options_free(options); }
};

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
  const auto write = [](void* opaque, const void* buf, std::size_t len) {
    auto* o = static_cast<Bytes*>(opaque);
    o->insert(o->end(), static_cast<const std::uint8_t*>(buf),
              static_cast<const std::uint8_t*>(buf) + len);
    return 0;
  };
  Memory old_memory{&old_data};
  Memory patch_memory{&patch};
  const kovrel_source old_source{read, &old_memory, old_data.size()};
  const kovrel_source patch_source{read, &patch_memory, patch.size()};
  OptionsOwner owner;
  kovrel_options_set_threads(owner.options, threads);
  out->clear();
  return apply_patch(old_source, patch_source, write, out, owner.options, mode,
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
    for (const unsigned threads : {2u, 5u, 0u}) {
      Bytes out;
      EXPECT_EQ(apply(pair.old_data, patch, DecodeMode::kAuto, &out, threads), KOVREL_OK);
      EXPECT_EQ(out, oracle) << threads;
    }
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
  const kovrel_source source{
      [](void* opaque, std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) {
        const Bytes& b = *static_cast<const Bytes*>(opaque);
        *got = offset >= b.size() ? 0 : std::min<std::size_t>(len, b.size() - offset);
        if (*got > 0) std::memcpy(buf, b.data() + offset, *got);
        return 0;
      },
      const_cast<Bytes*>(&patch), patch.size()};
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
  const kovrel_source cut_source{source.read_at, &cut, cut.size()};
  EXPECT_EQ(kovrel_patch_info(&cut_source, &info, sizeof info), KOVREL_ERROR_CORRUPT_PATCH);
}

TEST(Format2, TheHeaderCheckKnowsItsMagic) {
  const Bytes patch = create_format2(generate_pair(PairKind::kTextLike, 2000, 1), 1);
  EXPECT_EQ(kovrel_check_header(patch.data(), patch.size()), KOVREL_OK);
  Bytes other = patch;
  other[8] = kFormat2Version + 1;
  EXPECT_EQ(kovrel_check_header(other.data(), other.size()), KOVREL_ERROR_CORRUPT_PATCH);
}

}  // namespace
