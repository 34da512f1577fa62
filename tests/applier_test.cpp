// SPDX-License-Identifier: MIT
// Command tests of kovmira: the real binary applies well-formed patches byte
// for byte, refuses every malformed one without touching the new path, and
// replaces its output whole or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pair_generator.h"
#include "patch_builder.h"
#include "patch_model.h"
#include "run_tool.h"
#include "sanitizer.h"
#include "scratch_dir.h"

using namespace kovrel;

namespace {

namespace fs = std::filesystem;

const std::string kCorrupt = "kovrel: Corrupt patch\n\n";
const Bytes kSentinel = {'p', 'r', 'e', 'v', 'i', 'o', 'u', 's', '\n'};

// A private directory holding the old file, the new path and the patch.
class ApplierTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_dir("kovmira");
    old_path_ = dir_ + "/old";
    new_path_ = dir_ + "/new";
    patch_path_ = dir_ + "/patch";
  }
  void TearDown() override { remove_tree(dir_); }

  // Names in the directory, sorted: shows any temporary file left behind.
  std::vector<std::string> entries() const { return dir_entries(dir_); }

  ToolRun apply(const Bytes& old_data, const Bytes& patch) {
    write_file_bytes(old_path_, old_data);
    write_file_bytes(patch_path_, patch);
    return run_kovmira(old_path_, new_path_, patch_path_);
  }

  // Expects success and the exact new file, with nothing else left behind.
  void expect_applies(const Bytes& old_data, const Bytes& patch, const Bytes& expected) {
    const ToolRun run = apply(old_data, patch);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read_file_bytes(new_path_), expected);
    EXPECT_EQ(entries(), (std::vector<std::string>{"new", "old", "patch"}));
  }

  std::string dir_;
  std::string old_path_;
  std::string new_path_;
  std::string patch_path_;
};

// ---------------------------------------------------------------------------
// Command line and input files.

using ApplierCommandLine = ApplierTest;

TEST_F(ApplierCommandLine, WrongArgumentCountPrintsUsage) {
  write_file_bytes(new_path_, kSentinel);
  const std::vector<std::vector<std::string>> arg_lists = {
      {},
      {old_path_},
      {old_path_, new_path_},
      {old_path_, new_path_, patch_path_, "extra"},
  };
  for (const auto& args : arg_lists) {
    SCOPED_TRACE(args.size());
    const ToolRun run = run_tool(kovmira_path(), args, {}, "bin/apply-it");
    EXPECT_EQ(run.err, "kovrel: usage: bin/apply-it oldfile newfile patchfile\n\n");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(read_file_bytes(new_path_), kSentinel);
  }
}

TEST_F(ApplierCommandLine, UnreadablePatchIsNamed) {
  write_file_bytes(old_path_, {1, 2, 3});
  ToolRun run = run_kovmira(old_path_, new_path_, dir_ + "/missing");
  EXPECT_EQ(run.err, "kovrel: fopen(" + dir_ + "/missing): No such file or directory\n");
  EXPECT_EQ(run.exit_status, 1);
  // A directory opens as a stream but cannot be read: not a short patch.
  run = run_kovmira(old_path_, new_path_, dir_);
  EXPECT_EQ(run.err, "kovrel: fread(" + dir_ + "): Is a directory\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_FALSE(fs::exists(new_path_));
}

TEST_F(ApplierCommandLine, MissingOldFileIsNamedAfterThePatchIsChecked) {
  write_file_bytes(patch_path_, build_patch({{0, 3, 0}}, {}, {7, 8, 9}, 3));
  write_file_bytes(new_path_, kSentinel);
  ToolRun run = run_kovmira(dir_ + "/absent", new_path_, patch_path_);
  EXPECT_EQ(run.err, "kovrel: " + dir_ + "/absent: No such file or directory\n");
  EXPECT_EQ(run.exit_status, 1);
  // The patch is read and checked before the old file is looked at.
  write_file_bytes(patch_path_, {'K', 'O', 'V'});
  run = run_kovmira(dir_ + "/absent", new_path_, patch_path_);
  EXPECT_EQ(run.err, kCorrupt);
  EXPECT_EQ(read_file_bytes(new_path_), kSentinel);
}

// ---------------------------------------------------------------------------
// Refusals: every malformed patch gives "Corrupt patch", status 1, and leaves
// the new path exactly as it was, whether a file stood there or nothing.

const Bytes kOld = [] {
  Bytes old(64);
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(3 * i + 1);
  return old;
}();

// A well-formed patch for a 10-byte new file: two triples, 7 diff bytes and 3
// extra bytes. The refusal cases below break one thing about it.
const std::vector<ControlTriple> kTriples = {{4, 2, 3}, {3, 1, -10}};
const Bytes kDiff = {1, 2, 3, 4, 5, 6, 7};
const Bytes kExtra = {0xE0, 0xE1, 0xE2};
constexpr std::int32_t kNewSize = 10;

Bytes good_patch() { return build_patch(kTriples, kDiff, kExtra, kNewSize); }

Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value) {
  b.at(at) = value;
  return b;
}
Bytes flip(Bytes b, std::size_t at) {
  b.at(at) ^= 0x01;
  return b;
}
Bytes cut(const Bytes& b, std::size_t drop) {
  return Bytes(b.begin(), b.end() - static_cast<std::ptrdiff_t>(drop));
}
Bytes take(const Bytes& b, std::size_t keep) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(keep));
}

// The good patch with header field `field_at` (8, 16 or 24) replaced by raw bytes.
Bytes with_field(std::size_t field_at, std::array<std::uint8_t, 8> raw) {
  Bytes p = good_patch();
  std::copy(raw.begin(), raw.end(), p.begin() + static_cast<std::ptrdiff_t>(field_at));
  return p;
}

// A patch whose streams are given compressed, with honest stream sizes.
Bytes from_streams(const Bytes& control, const Bytes& diff, const Bytes& extra,
                   std::int32_t new_size = kNewSize) {
  return build_patch(PatchStreams{control, diff, extra}, new_size);
}

Bytes triples_patch(const std::vector<ControlTriple>& triples, const Bytes& diff,
                    const Bytes& extra, std::int32_t new_size = kNewSize) {
  return build_patch(triples, diff, extra, new_size);
}

// The good diff and extra streams behind a control stream of the given raw
// bytes: cut short, or holding fields that encode_offset never writes.
Bytes raw_control(const Bytes& control_bytes) {
  return from_streams(compress_stream(control_bytes), compress_stream(kDiff),
                      compress_stream(kExtra));
}

struct RefusalCase {
  const char* name;
  std::function<Bytes()> make;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

std::vector<RefusalCase> refusal_cases() {
  std::vector<RefusalCase> cases = {
      // The header.
      {"EmptyFile", [] { return Bytes{}; }},
      {"ShorterThanHeader", [] { return take(good_patch(), 31); }},
      {"NegativeControlStreamSize",
       [] {
         return with_field(8, {1, 0, 0, 0, 0, 0, 0, 0x80});
       }},
      {"NegativeDiffStreamSize",
       [] {
         return with_field(16, {9, 0, 0, 0, 0, 0, 0, 0x80});
       }},
      {"NegativeNewFileSize",
       [] {
         return with_field(24, {10, 0, 0, 0, 0, 0, 0, 0x80});
       }},
      // Bytes 0-3 are a signed 32-bit number before the sign bit applies.
      {"NewFileSizeAllOnesIsMinusOne",
       [] {
         return with_field(24, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
       }},
      {"ControlSizeMinInt32",
       [] {
         return with_field(8, {0, 0, 0, 0x80, 0, 0, 0, 0});
       }},
      {"HeaderOnly", [] { return header_bytes(0, 0, kNewSize); }},

      // Runs that would end past the new file.
      {"DiffRunOneBytePastEnd",
       [] {
         return triples_patch({{11, 0, 0}}, Bytes(11, 1), {});
       }},
      {"ExtraRunOneBytePastEnd",
       [] {
         return triples_patch({{5, 6, 0}}, Bytes(5, 1), Bytes(6, 2));
       }},
      // new_pos + len passes 2^31 - 1; a wrapping sum would come out negative
      // and slip under the new file's size. The streams hold more bytes than
      // the new buffer by far, so a missed check would write far past it.
      {"DiffLenSumPassesInt32Max",
       [] {
         return triples_patch({{0, 1, 0}, {INT32_MAX, 0, 0}}, Bytes(4'000'000, 1), {2});
       }},
      {"ExtraLenSumPassesInt32Max",
       [] {
         return triples_patch({{1, INT32_MAX, 0}}, {1}, Bytes(4'000'000, 2));
       }},
      // The same past 2^63 - 1, where a wrapping 64-bit sum would.
      {"DiffLenSumPassesInt64Max",
       [] {
         return triples_patch({{0, 1, 0}, {INT64_MAX, 0, 0}}, Bytes(4'000'000, 1), {2});
       }},
      {"ExtraLenSumPassesInt64Max",
       [] {
         return triples_patch({{1, INT64_MAX, 0}}, {1}, Bytes(4'000'000, 2));
       }},
      {"ExtraLenSumPassesInt32MaxLater",
       [] {
         return triples_patch({{3, 0, 0}, {0, INT32_MAX - 1, 0}}, Bytes(3, 1), Bytes(4'000'000, 2));
       }},
      {"NegativeDiffLen",
       [] {
         return triples_patch({{-1, 11, 0}}, {1}, Bytes(11, 2));
       }},
      {"NegativeExtraLen",
       [] {
         return triples_patch({{5, -1, 0}, {0, 6, 0}}, Bytes(5, 1), Bytes(6, 2));
       }},
      {"DiffLenMinInt32",
       [] {
         Bytes c = encode_triples({{0, 0, 0}});
         c[3] = 0x80;  // magnitude 2^31: -2^31 to the 32-bit rule, past the file now
         return raw_control(c);
       }},

      // The control stream ends too early.
      {"EmptyControlStream",
       [] {
         return from_streams(compress_stream({}), compress_stream(kDiff), compress_stream(kExtra));
       }},
      {"ControlEndsOneTripleEarly", [] { return triples_patch({kTriples[0]}, kDiff, kExtra); }},
      {"ControlEndsInsideLastField", [] { return raw_control(cut(encode_triples(kTriples), 1)); }},
      {"ControlEndsAfterTwoFields", [] { return raw_control(cut(encode_triples(kTriples), 8)); }},

      // The run streams are too short.
      {"DiffStreamOneByteShort", [] { return triples_patch(kTriples, cut(kDiff, 1), kExtra); }},
      {"ExtraStreamOneByteShort", [] { return triples_patch(kTriples, kDiff, cut(kExtra, 1)); }},
      {"FileEndsInsideExtraStream",
       [] { return cut(good_patch(), compress_stream(kExtra).size() / 2); }},
      // The seek to a start past the end succeeds; the first run read fails.
      {"StreamsStartBeyondEndOfFile",
       [] {
         Bytes p = good_patch();
         std::copy_n(header_bytes(1'000'000, 40, kNewSize).begin() + 8, 8, p.begin() + 8);
         return p;
       }},
      {"ExtraStartsBeyondEndOfFile",
       [] {
         Bytes p = good_patch();
         std::copy_n(header_bytes(0, 1'000'000, kNewSize).begin() + 16, 8, p.begin() + 16);
         return p;
       }},

      // Damage that the decompressor detects.
      {"BadControlStreamMagic",
       [] {
         return from_streams(flip(compress_stream(encode_triples(kTriples)), 0),
                             compress_stream(kDiff), compress_stream(kExtra));
       }},
      {"BadBlockSizeDigit",
       [] {
         return from_streams(compress_stream(encode_triples(kTriples)),
                             with_byte(compress_stream(kDiff), 3, '0'), compress_stream(kExtra));
       }},
      {"BadBlockData",
       [] {
         const Bytes diff = random_bytes(3000, 11);
         Bytes stream = compress_stream(diff);
         return from_streams(compress_stream(encode_triples({{3000, 0, 0}})),
                             flip(stream, stream.size() / 2), compress_stream({}), 3000);
       }},
      {"BadBlockCrc",
       [] {
         // Bytes 10-13 of a stream are its first block's CRC.
         return from_streams(compress_stream(encode_triples(kTriples)), compress_stream(kDiff),
                             flip(compress_stream(kExtra), 10));
       }},
      {"DamagedEndOfStream",
       [] {
         const Bytes diff_stream = compress_stream(kDiff);
         return from_streams(compress_stream(encode_triples(kTriples)),
                             flip(diff_stream, diff_stream.size() - 3), compress_stream(kExtra));
       }},
  };
  for (std::size_t k = 0; k < kPatchMagic.size(); ++k) {
    static const char* const kNames[] = {"MagicByte0", "MagicByte1", "MagicByte2", "MagicByte3",
                                         "MagicByte4", "MagicByte5", "MagicByte6", "MagicByte7"};
    cases.push_back({kNames[k], [k] { return flip(good_patch(), k); }});
  }
  return cases;
}

class ApplierRefusals : public ApplierTest, public testing::WithParamInterface<RefusalCase> {};

// kovmira on one core of its affinity mask: the streams are decoded on the
// calling thread alone.
ToolRun run_kovmira_one_core(const std::string& old_path, const std::string& new_path,
                             const std::string& patch_path) {
  return run_tool("/usr/bin/taskset", {"-c", "0", kovmira_path(), old_path, new_path, patch_path});
}

TEST_P(ApplierRefusals, CorruptPatchLeavesNewPathAlone) {
  const Bytes patch = GetParam().make();
  write_file_bytes(old_path_, kOld);
  write_file_bytes(patch_path_, patch);
  for (const bool one_core : {false, true}) {
    SCOPED_TRACE(one_core ? "one core" : "every core");
    const auto run_it = [&] {
      return one_core ? run_kovmira_one_core(old_path_, new_path_, patch_path_)
                      : run_kovmira(old_path_, new_path_, patch_path_);
    };
    // Nothing at the new path: nothing is created.
    ::unlink(new_path_.c_str());
    ToolRun run = run_it();
    EXPECT_EQ(run.err, kCorrupt);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(entries(), (std::vector<std::string>{"old", "patch"}));
    // An existing file is neither truncated nor replaced.
    write_file_bytes(new_path_, kSentinel);
    run = run_it();
    EXPECT_EQ(run.err, kCorrupt);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(read_file_bytes(new_path_), kSentinel);
    EXPECT_EQ(entries(), (std::vector<std::string>{"new", "old", "patch"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Malformed, ApplierRefusals, testing::ValuesIn(refusal_cases()),
                         [](const testing::TestParamInfo<RefusalCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// ---------------------------------------------------------------------------
// Reconstruction.

using ApplierReconstruction = ApplierTest;

TEST_F(ApplierReconstruction, GoodPatchAppliesExactly) {
  const Bytes expected = model_new_file(kOld, kTriples, kDiff, kExtra, kNewSize);
  expect_applies(kOld, good_patch(), expected);
  // Worked by hand: old[i] = 3i + 1, added from old position 0, then 4 + 3.
  EXPECT_EQ(expected, (Bytes{2, 6, 10, 14, 0xE0, 0xE1, 22 + 5, 25 + 6, 28 + 7, 0xE2}));
}

TEST_F(ApplierReconstruction, OldPositionOutsideTheOldFileAddsNothing) {
  const Bytes old_data = {10, 20, 30, 40};
  const std::vector<ControlTriple> triples = {
      {2, 0, -5},   // old position 2 - 5 = -3
      {4, 0, 100},  // positions -3..0: only the last meets the old file
      {2, 1, 0},    // positions 101, 102: beyond the end
  };
  const Bytes diff = {250, 2, 3, 4, 5, 6, 7, 8};
  expect_applies(old_data, build_patch(triples, diff, {99}, 9),
                 Bytes{4, 22, 3, 4, 5, 16, 7, 8, 99});  // 250 + 10 wraps to 4
}

TEST_F(ApplierReconstruction, OldPositionWrapsModulo2To64) {
  const Bytes old_data = {10, 20, 30, 40};
  // Two seeks of 2^63 - 1 and one of 2 move the old position once round 2^64,
  // back to 0; a position of -2 reaches the file two bytes into the run.
  const std::vector<ControlTriple> triples = {
      {0, 0, INT64_MAX}, {0, 0, INT64_MAX}, {0, 0, 2},  // old position 0
      {2, 0, -4},                                       // 0, 1; then -2
      {4, 0, 0},                                        // -2, -1, 0, 1
  };
  const Bytes diff(6, 1);
  expect_applies(old_data, build_patch(triples, diff, {}, 6), Bytes{11, 21, 1, 1, 11, 21});
}

TEST_F(ApplierReconstruction, RandomTriplesMatchTheFormatDefinition) {
  const std::uint64_t seed = 20261222;
  std::mt19937_64 rng(seed);
  auto below = [&rng](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    const Bytes old_data = random_bytes(below(3000), seed + round);
    const auto new_size = static_cast<std::int32_t>(below(6000));
    std::vector<ControlTriple> triples;
    Bytes diff;
    Bytes extra;
    std::int32_t pos = 0;
    while (pos < new_size) {
      const auto left = static_cast<std::uint64_t>(new_size - pos);
      const auto diff_len =
          static_cast<std::int32_t>(below(std::min<std::uint64_t>(left, 400) + 1));
      const auto extra_len = static_cast<std::int32_t>(
          below(std::min<std::uint64_t>(left - static_cast<std::uint64_t>(diff_len), 100) + 1));
      // Mostly seeks within reach of the old file, some far outside it.
      std::int32_t seek = static_cast<std::int32_t>(below(1200)) - 600;
      if (below(5) == 0) seek = static_cast<std::int32_t>(rng());
      if (seek == INT32_MIN) seek = 0;
      triples.push_back({diff_len, extra_len, seek});
      for (std::int32_t i = 0; i < diff_len; ++i) diff.push_back(static_cast<std::uint8_t>(rng()));
      for (std::int32_t i = 0; i < extra_len; ++i)
        extra.push_back(static_cast<std::uint8_t>(rng()));
      pos += diff_len + extra_len;
    }
    expect_applies(
        old_data, build_patch(triples, diff, extra, new_size),
        model_new_file(old_data, triples, diff, extra, new_size));
  }
}

TEST_F(ApplierReconstruction, LargeFilesAcrossManyBlocks) {
  // Several 900 k blocks per stream, and runs that span block boundaries: the
  // new file is the edited old file with 1.2 MB of fresh bytes spliced in
  // twice, as a creator's diff and extra runs would describe it.
  const FilePair pair = generate_pair(PairKind::kSmallEdits, 2'000'000, 5);
  const auto common =
      static_cast<std::int32_t>(std::min(pair.old_data.size(), pair.new_data.size()));
  const auto half = common / 2;
  const Bytes fresh = random_bytes(1'200'000, 6);
  const std::vector<ControlTriple> triples = {{half, 1'000'000, 0}, {common - half, 200'000, 0}};
  Bytes diff(static_cast<std::size_t>(common));
  for (std::size_t i = 0; i < diff.size(); ++i) {
    diff[i] = static_cast<std::uint8_t>(pair.new_data[i] - pair.old_data[i]);
  }
  Bytes expected(pair.new_data.begin(), pair.new_data.begin() + half);
  expected.insert(expected.end(), fresh.begin(), fresh.begin() + 1'000'000);
  expected.insert(expected.end(), pair.new_data.begin() + half, pair.new_data.begin() + common);
  expected.insert(expected.end(), fresh.begin() + 1'000'000, fresh.end());
  expect_applies(pair.old_data,
                 build_patch(triples, diff, fresh, static_cast<std::int32_t>(expected.size())),
                 expected);
}

TEST_F(ApplierReconstruction, SurplusIsIgnored) {
  const Bytes expected = model_new_file(kOld, kTriples, kDiff, kExtra, kNewSize);
  // Triples after the one that completes the file are never read, not even
  // nonsense ones; nor are diff and extra bytes beyond the runs.
  std::vector<ControlTriple> more = kTriples;
  more.push_back({-5, INT32_MAX, 7});
  more.push_back({100, 100, 100});
  Bytes diff = kDiff;
  diff.insert(diff.end(), 50, 0xAA);
  Bytes extra = kExtra;
  extra.push_back(0xBB);
  expect_applies(kOld, build_patch(more, diff, extra, kNewSize), expected);
  // Bytes after the extra stream.
  Bytes tailed = good_patch();
  tailed.insert(tailed.end(), {'t', 'r', 'a', 'i', 'l', 0, 0xFF});
  expect_applies(kOld, tailed, expected);
}

TEST_F(ApplierReconstruction, ZeroLengthRunsAfterAStreamEnded) {
  // The first triple uses up the diff stream; the zero-length diff runs that
  // follow read nothing and pass.
  expect_applies(Bytes{1, 1, 1, 1, 1},
                 build_patch({{5, 0, -5}, {0, 0, 3}, {0, 0, 0}, {0, 5, 0}}, {1, 2, 3, 4, 5},
                             {9, 9, 9, 9, 9}, 10),
                 Bytes{2, 3, 4, 5, 6, 9, 9, 9, 9, 9});
  // The same with the extra stream used up first.
  expect_applies(Bytes{1, 2, 3, 4, 5},
                 build_patch({{0, 5, 2}, {0, 0, -1}, {0, 0, 0}, {5, 0, 0}}, {0, 0, 0, 0, 0},
                             {9, 9, 9, 9, 9}, 10),
                 Bytes{9, 9, 9, 9, 9, 2, 3, 4, 5, 0});
}

TEST_F(ApplierReconstruction, EmptyOldFileTakesDiffBytesAsTheyAre) {
  const std::vector<ControlTriple> triples = {{3, 1, 5}, {2, 0, -100}};
  expect_applies({}, build_patch(triples, {7, 8, 9, 10, 11}, {42}, 6), Bytes{7, 8, 9, 42, 10, 11});
}

TEST_F(ApplierReconstruction, EmptyNewFileReadsNoTriple) {
  // The canonical 74-byte patch creates an empty file ...
  expect_applies(kOld, build_patch({}, {}, {}, 0), {});
  // ... and replaces an existing one; a control stream it never reads may
  // hold anything.
  write_file_bytes(new_path_, kSentinel);
  expect_applies(kOld, build_patch({{-1, -1, -1}}, {}, {}, 0), {});
}

TEST_F(ApplierReconstruction, StreamsOfAnyBlockSize) {
  const Bytes diff = random_bytes(250'000, 9);
  const std::vector<ControlTriple> triples = {{250'000, 0, 0}};
  const Bytes patch = build_patch(PatchStreams{compress_stream(encode_triples(triples), 1),
                                               compress_stream(diff, 1), compress_stream({}, 5)},
                                  250'000);
  const Bytes old_data = random_bytes(1000, 10);
  expect_applies(old_data, patch, model_new_file(old_data, triples, diff, {}, 250'000));
}

// Rebuilding over the old file is an update in place; over the patch (by
// its name or through a link) it would destroy the patch, and is refused
// before anything is written, as kovrel refuses a patch over an input.
TEST_F(ApplierReconstruction, NewPathMayNameTheOldFileButNotThePatch) {
  const Bytes expected = model_new_file(kOld, kTriples, kDiff, kExtra, kNewSize);
  write_file_bytes(old_path_, kOld);
  write_file_bytes(patch_path_, good_patch());
  ToolRun run = run_kovmira(old_path_, old_path_, patch_path_);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read_file_bytes(old_path_), expected);

  write_file_bytes(old_path_, kOld);
  const std::string hard = dir_ + "/hard";
  const std::string soft = dir_ + "/soft";
  ASSERT_EQ(::link(patch_path_.c_str(), hard.c_str()), 0);
  ASSERT_EQ(::symlink(patch_path_.c_str(), soft.c_str()), 0);
  for (const std::string& new_path : {patch_path_, hard, soft}) {
    run = run_kovmira(old_path_, new_path, patch_path_);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "kovrel: " + new_path + ": is the same file as " + patch_path_ + "\n");
    EXPECT_EQ(read_file_bytes(patch_path_), good_patch());
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"hard", "old", "patch", "soft"}));
}

// ---------------------------------------------------------------------------
// Output replacement.

// A patch whose new file is `size` random bytes, made from extra bytes only.
Bytes patch_for_new_file(const Bytes& content) {
  const auto size = static_cast<std::int32_t>(content.size());
  return build_patch({{0, size, 0}}, {}, content, size);
}

class ApplierOutput : public ApplierTest {
 protected:
  // Applies a patch that makes `content` to `new_path`, with `old_data` as
  // the old file, in a process whose files may not pass `file_size` bytes.
  ToolRun apply_under_file_limit(const Bytes& old_data, const Bytes& content,
                                 const std::string& new_path, std::size_t file_size,
                                 bool ignore_sigxfsz) {
    write_file_bytes(old_path_, old_data);
    write_file_bytes(patch_path_, patch_for_new_file(content));
    ToolLimits limits;
    limits.file_size = file_size;
    limits.ignore_sigxfsz = ignore_sigxfsz;
    return run_tool(kovmira_path(), {old_path_, new_path, patch_path_}, limits);
  }
};

TEST_F(ApplierOutput, FailedWriteInPlaceKeepsTheOldFile) {
  const Bytes old_data = random_bytes(100'000, 1);
  const ToolRun run =
      apply_under_file_limit(old_data, random_bytes(200'000, 2), old_path_, 50'000, true);
  EXPECT_EQ(run.err, "kovrel: " + old_path_ + ": File too large\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(read_file_bytes(old_path_), old_data);
  EXPECT_EQ(entries(), (std::vector<std::string>{"old", "patch"}));
}

TEST_F(ApplierOutput, WriteFailureAfterFlushesHaveBegunKeepsTheTarget) {
  // Megabytes in, the written bytes are being flushed by a thread of their
  // own when the write fails: the failure is still the one reported, and
  // the target and the directory are as they were.
  const Bytes content = random_bytes(7'000'000, 3);
  write_file_bytes(new_path_, kSentinel);
  const ToolRun run = apply_under_file_limit({}, content, new_path_, 5'000'000, true);
  EXPECT_EQ(run.err, "kovrel: " + new_path_ + ": File too large\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(read_file_bytes(new_path_), kSentinel);
  EXPECT_EQ(entries(), (std::vector<std::string>{"new", "old", "patch"}));

  // Unlimited, the same patch replaces the target exactly.
  const ToolRun ok = run_tool(kovmira_path(), {old_path_, new_path_, patch_path_});
  EXPECT_EQ(ok.exit_status, 0) << ok.err;
  EXPECT_EQ(read_file_bytes(new_path_), content);
}

TEST_F(ApplierOutput, OversizeSignalRemovesTheTemporaryFile) {
  write_file_bytes(new_path_, kSentinel);
  const ToolRun run =
      apply_under_file_limit({}, random_bytes(200'000, 2), new_path_, 50'000, false);
  EXPECT_EQ(run.term_signal, SIGXFSZ);
  EXPECT_EQ(read_file_bytes(new_path_), kSentinel);
  EXPECT_EQ(entries(), (std::vector<std::string>{"new", "old", "patch"}));
}

TEST_F(ApplierOutput, ReplacedFileKeepsItsPermissionBits) {
  write_file_bytes(new_path_, kSentinel);
  ASSERT_EQ(::chmod(new_path_.c_str(), 0751), 0);
  const Bytes content = {1, 2, 3};
  expect_applies({}, patch_for_new_file(content), content);
  struct stat st;
  ASSERT_EQ(::stat(new_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST_F(ApplierOutput, NewFileGetsModeFromUmask) {
  const mode_t saved = ::umask(027);
  const Bytes content = {4, 5};
  expect_applies({}, patch_for_new_file(content), content);
  ::umask(saved);
  struct stat st;
  ASSERT_EQ(::stat(new_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ApplierOutput, SymbolicLinkIsFollowed) {
  const Bytes content = {6, 7, 8};
  write_file_bytes(dir_ + "/target", kSentinel);
  ASSERT_EQ(::symlink("target", new_path_.c_str()), 0);
  write_file_bytes(old_path_, {});
  write_file_bytes(patch_path_, patch_for_new_file(content));
  ToolRun run = run_kovmira(old_path_, new_path_, patch_path_);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(fs::is_symlink(new_path_));
  EXPECT_EQ(fs::read_symlink(new_path_), "target");
  EXPECT_EQ(read_file_bytes(dir_ + "/target"), content);
  // A dangling link gets its target created.
  fs::remove(dir_ + "/target");
  run = run_kovmira(old_path_, new_path_, patch_path_);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(fs::is_symlink(new_path_));
  EXPECT_EQ(read_file_bytes(dir_ + "/target"), content);
  EXPECT_EQ(entries(), (std::vector<std::string>{"new", "old", "patch", "target"}));
}

TEST_F(ApplierOutput, DevicesAndPipesAreWrittenDirectly) {
  const Bytes content = random_bytes(100'000, 3);
  write_file_bytes(old_path_, {});
  write_file_bytes(patch_path_, patch_for_new_file(content));
  ASSERT_TRUE(fs::is_character_file("/dev/null"));
  ToolRun run = run_kovmira(old_path_, "/dev/null", patch_path_);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Bytes received;
  std::thread reader([&] { received = read_file_bytes(fifo); });
  run = run_kovmira(old_path_, fifo, patch_path_);
  // Should the tool not have opened the pipe, release the waiting reader.
  const int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (unblock >= 0) ::close(unblock);
  reader.join();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(received, content);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(entries(), (std::vector<std::string>{"fifo", "old", "patch"}));
}

TEST_F(ApplierOutput, UnwritableNewPathIsNamed) {
  write_file_bytes(old_path_, {});
  write_file_bytes(patch_path_, patch_for_new_file({1}));
  const std::string missing = dir_ + "/no/such/dir/new";
  ToolRun run = run_kovmira(old_path_, missing, patch_path_);
  EXPECT_EQ(run.err, "kovrel: " + missing + ": No such file or directory\n");
  EXPECT_EQ(run.exit_status, 1);
  fs::create_directory(new_path_);
  run = run_kovmira(old_path_, new_path_, patch_path_);
  EXPECT_EQ(run.err, "kovrel: " + new_path_ + ": Is a directory\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(entries(), (std::vector<std::string>{"new", "old", "patch"}));
}

// ---------------------------------------------------------------------------
// Streaming: patches from pipes, in-place updates, bounded memory.

using ApplierStreaming = ApplierTest;

TEST_F(ApplierStreaming, PatchFromAPipeAndAFifo) {
  const Bytes expected = model_new_file(kOld, kTriples, kDiff, kExtra, kNewSize);
  write_file_bytes(old_path_, kOld);
  write_file_bytes(patch_path_, good_patch());
  // Standard input fed by a pipe.
  ToolRun run = run_tool("/bin/sh", {"-c", "cat \"$1\" | \"$2\" \"$3\" \"$4\" /dev/stdin", "sh",
                                     patch_path_, kovmira_path(), old_path_, new_path_});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read_file_bytes(new_path_), expected);
  // A FIFO, and a damaged patch through it.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool damaged : {false, true}) {
    ::unlink(new_path_.c_str());
    Bytes patch = good_patch();
    if (damaged) patch[patch.size() - 12] ^= 0x20;
    std::thread writer([&] { write_file_bytes(fifo, patch); });
    run = run_kovmira(old_path_, new_path_, fifo);
    writer.join();
    EXPECT_EQ(run.err, damaged ? kCorrupt : "");
    EXPECT_EQ(run.exit_status, damaged ? 1 : 0);
    EXPECT_EQ(fs::exists(new_path_), !damaged);
  }
  // The old file through a pipe too.
  run = run_tool("/bin/sh", {"-c", "cat \"$1\" | \"$2\" /dev/stdin \"$3\" \"$4\"", "sh", old_path_,
                             kovmira_path(), new_path_, patch_path_});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(read_file_bytes(new_path_), expected);
}

// The new file is written while the old one is still read, its blocks in
// reverse order: every run reads old bytes after the output has begun.
TEST_F(ApplierStreaming, InPlaceUpdateReadsTheOldFileWhileWriting) {
  constexpr std::int32_t kBlock = 1 << 20;
  constexpr int kBlocks = 12;
  const Bytes old_data = random_bytes(kBlock * kBlocks, 21);
  std::vector<ControlTriple> triples;
  Bytes expected;
  for (int b = kBlocks - 1; b >= 0; --b) {
    // Move to block b, copy it with its first byte changed by the diff.
    const std::int32_t seek_to = b * kBlock;
    triples.push_back({kBlock, 0, b > 0 ? -2 * kBlock : 0});
    expected.insert(expected.end(), old_data.begin() + seek_to, old_data.begin() + seek_to + kBlock);
    expected[expected.size() - kBlock] = static_cast<std::uint8_t>(expected[expected.size() - kBlock] + 1);
  }
  Bytes diff(static_cast<std::size_t>(kBlock) * kBlocks, 0);
  for (int b = 0; b < kBlocks; ++b) diff[static_cast<std::size_t>(b) * kBlock] = 1;
  // The first triple starts at old position 0: seek there from the end.
  triples.insert(triples.begin(), {0, 0, (kBlocks - 1) * kBlock});
  const Bytes patch = build_patch(triples, diff, {}, kBlock * kBlocks);
  write_file_bytes(old_path_, old_data);
  write_file_bytes(patch_path_, patch);
  ToolRun run = run_kovmira(old_path_, old_path_, patch_path_);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(read_file_bytes(old_path_) == expected);
  // A failure part-way leaves the file as it was.
  write_file_bytes(old_path_, old_data);
  ToolLimits limits;
  limits.file_size = 5 * kBlock;
  limits.ignore_sigxfsz = true;
  run = run_tool(kovmira_path(), {old_path_, old_path_, patch_path_}, limits);
  EXPECT_EQ(run.err, "kovrel: " + old_path_ + ": File too large\n");
  EXPECT_TRUE(read_file_bytes(old_path_) == old_data);
  EXPECT_EQ(entries(), (std::vector<std::string>{"old", "patch"}));
}

// Old and new files of 200 MB each, applied in an address space far smaller
// than the two together; and a 74-byte patch that claims a 2 GiB new file,
// refused in 100 MB.
TEST_F(ApplierStreaming, MemoryStaysBounded) {
  if (kUnderSanitizer) GTEST_SKIP() << "sanitized builds need far more address space";
  constexpr std::size_t kSize = 200u << 20;
  const auto old_byte = [](std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); };
  // The new file is the old one with every 4096th byte raised by one.
  {
    Bytes diff(kSize, 0);
    for (std::size_t i = 0; i < kSize; i += 4096) diff[i] = 1;
    const auto n = static_cast<std::int32_t>(kSize);
    write_file_bytes(patch_path_, build_patch({{n, 0, 0}}, diff, {}, n));
  }
  // The old file is written in pieces: the test's own memory stays small, so
  // the child's peak below is its own.
  {
    std::FILE* f = std::fopen(old_path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    Bytes piece(1 << 20);
    for (std::size_t at = 0; at < kSize; at += piece.size()) {
      for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = old_byte(at + k);
      ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), f), piece.size());
    }
    ASSERT_EQ(std::fclose(f), 0);
  }
  const auto limited = [&](const std::string& kib, const std::string& new_path) {
    return run_tool("/bin/sh", {"-c", "ulimit -v " + kib + " && exec \"$0\" \"$1\" \"$2\" \"$3\"",
                                kovmira_path(), old_path_, new_path, patch_path_});
  };
  // On every core, the peak resident set stays under 64 MB.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(kovmira_path().c_str(), "kovmira", old_path_.c_str(), new_path_.c_str(),
            patch_path_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int wait_status = 0;
  struct rusage usage {};
  ASSERT_EQ(::wait4(pid, &wait_status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak resident set in KiB";
  ::unlink(new_path_.c_str());
  // Within an address-space limit far below the two files together.
  ToolRun run = limited("250000", new_path_);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  {
    const Bytes rebuilt = read_file_bytes(new_path_);
    ASSERT_EQ(rebuilt.size(), kSize);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kSize; ++i) {
      wrong += rebuilt[i] != static_cast<std::uint8_t>(old_byte(i) + (i % 4096 == 0 ? 1 : 0));
    }
    EXPECT_EQ(wrong, 0u);
  }
  ::unlink(new_path_.c_str());
  write_file_bytes(patch_path_, build_patch({}, {}, {}, INT32_MAX));
  run = limited("100000", new_path_);
  EXPECT_EQ(run.err, kCorrupt);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_FALSE(fs::exists(new_path_));
}

}  // namespace
