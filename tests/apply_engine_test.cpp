// SPDX-License-Identifier: MIT
// The application engine and the library's apply calls: the parallel
// decoding paths against the one-thread oracle over streams of one, two and
// many blocks, intact, damaged and with false block markers; every status of
// kovrel_apply through the public header; memory bounds.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "apply_patch.h"
#include "block_split.h"
#include "bzip2_block_tools.h"
#include "library_options.h"
#include "kovrel.h"
#include "pair_generator.h"
#include "patch_builder.h"
#include "sanitizer.h"

using namespace kovrel;

namespace {

struct Collected {
  Bytes bytes;
  int fail_after_calls = -1;  // the write that fails, counted from 0; -1 never
  int calls = 0;
};

int collect(void* opaque, const void* buf, std::size_t len) {
  auto* c = static_cast<Collected*>(opaque);
  if (c->fail_after_calls >= 0 && c->calls++ >= c->fail_after_calls) return 1;
  const auto* p = static_cast<const std::uint8_t*>(buf);
  c->bytes.insert(c->bytes.end(), p, p + len);
  return 0;
}

struct Source {
  const Bytes* data;
  std::uint64_t fail_at = UINT64_MAX;  // a read reaching this offset fails
};

int read_source(void* opaque, std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) {
  const auto* s = static_cast<const Source*>(opaque);
  if (offset + len > s->fail_at) return 1;
  *got = 0;
  if (offset < s->data->size()) {
    *got = std::min<std::size_t>(len, s->data->size() - offset);
    std::memcpy(buf, s->data->data() + offset, *got);
  }
  return 0;
}

struct Result {
  int status;
  Bytes bytes;
};

Result apply_with(const Bytes& old_data, const Bytes& patch, DecodeMode mode, unsigned threads,
                  std::uint64_t old_fail_at = UINT64_MAX) {
  Source old_src{&old_data, old_fail_at};
  Source patch_src{&patch};
  const kovrel_source old_source{read_source, &old_src, old_data.size()};
  const kovrel_source patch_source{read_source, &patch_src, patch.size()};
  kovrel_options options;
  options.threads = threads;
  Collected out;
  const ApplyOutcome outcome = apply_patch(old_source, patch_source, collect, &out, &options, mode);
  return Result{outcome.status, outcome.status == KOVREL_OK ? out.bytes : Bytes{}};
}

// Every mode and thread count gives the oracle's status and bytes.
void expect_same_in_every_mode(const Bytes& old_data, const Bytes& patch, int expected_status) {
  const Result oracle = apply_with(old_data, patch, DecodeMode::kInline, 1);
  EXPECT_EQ(oracle.status, expected_status);
  const struct {
    DecodeMode mode;
    unsigned threads;
  } runs[] = {{DecodeMode::kAhead, 2}, {DecodeMode::kBlocks, 2}, {DecodeMode::kBlocks, 8}};
  for (const auto& run : runs) {
    SCOPED_TRACE("mode " + std::to_string(static_cast<int>(run.mode)) + ", threads " +
                 std::to_string(run.threads));
    const Result r = apply_with(old_data, patch, run.mode, run.threads);
    EXPECT_EQ(r.status, oracle.status);
    EXPECT_TRUE(r.bytes == oracle.bytes);
  }
}

// Start bits of the blocks of a stream, in order.
std::vector<std::uint64_t> block_starts(const Bytes& stream) {
  std::vector<std::uint64_t> starts;
  for (const auto& block : candidate_blocks(stream.data(), stream.size())) {
    starts.push_back(block.first);
  }
  return starts;
}

// Bytes whose values make every block's symbol map spell the block marker:
// the map lists the used 16-value ranges (here 0, 1, 2), then for each a
// 16-bit word of the values used in it, so the three words 0x3141, 0x5926,
// 0x5359 stand side by side in the block header.
Bytes bytes_with_false_markers(std::size_t size, std::uint64_t seed) {
  const std::uint16_t words[3] = {0x3141, 0x5926, 0x5359};
  std::vector<std::uint8_t> values;
  for (int range = 0; range < 3; ++range) {
    for (int j = 0; j < 16; ++j) {
      if (words[range] & (0x8000 >> j)) values.push_back(static_cast<std::uint8_t>(16 * range + j));
    }
  }
  // No byte repeats the one before it: a run of four would add its length
  // byte to the map.
  const Bytes noise = random_bytes(size, seed);
  Bytes out(size);
  std::size_t last = 0;
  for (std::size_t i = 0; i < size; ++i) {
    last = (last + 1 + noise[i] % (values.size() - 1)) % values.size();
    out[i] = values[last];
  }
  return out;
}

struct StreamCase {
  const char* name;
  std::size_t size;
  int block_size;
  bool false_markers;
};

class ParallelDecoding : public testing::TestWithParam<StreamCase> {};

// The diff stream holds the case's data; the old file is random, so the new
// file depends on every diff byte.
TEST_P(ParallelDecoding, MatchesTheOracleIntactAndDamaged) {
  const StreamCase& c = GetParam();
  const Bytes diff = c.false_markers ? bytes_with_false_markers(c.size, 3) : random_bytes(c.size, 4);
  const Bytes old_data = random_bytes(c.size / 2, 5);
  const Bytes extra = random_bytes(1000, 6);
  const auto n = static_cast<std::int32_t>(c.size);
  const std::vector<ControlTriple> triples = {{n / 2, 500, 0}, {n - n / 2, 500, -7}};
  const PatchStreams streams{compress_stream(encode_triples(triples)),
                             compress_stream(diff, c.block_size), compress_stream(extra)};
  const Bytes patch = build_patch(streams, n + 1000);
  const std::vector<std::uint64_t> starts = block_starts(streams.diff);
  ASSERT_FALSE(starts.empty());
  if (c.false_markers) {
    // The blocks show a second marker 121 bits after their own.
    std::size_t doubled = 0;
    for (std::size_t k = 1; k < starts.size(); ++k) doubled += starts[k] - starts[k - 1] == 121;
    ASSERT_GE(doubled, 3u);
  }
  expect_same_in_every_mode(old_data, patch, KOVREL_OK);
  EXPECT_EQ(apply_with(old_data, patch, DecodeMode::kBlocks, 8).bytes.size(), c.size + 1000);

  // A flipped bit inside the first, a middle and the last block.
  const std::size_t diff_at = kHeaderSize + streams.control.size();
  const std::size_t end_bit = (streams.diff.size() - 10) * 8;
  const std::size_t picks[] = {0, starts.size() / 2, starts.size() - 1};
  for (const std::size_t k : picks) {
    SCOPED_TRACE("damaged block " + std::to_string(k) + " of " + std::to_string(starts.size()));
    const std::uint64_t from = starts[k] + 200;
    const std::uint64_t to = k + 1 < starts.size() ? starts[k + 1] : end_bit;
    Bytes damaged = patch;
    damaged[diff_at + static_cast<std::size_t>((from + to) / 2 / 8)] ^= 0x10;
    expect_same_in_every_mode(old_data, damaged, KOVREL_ERROR_CORRUPT_PATCH);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ParallelDecoding,
    testing::Values(StreamCase{"OneBlock", 300'000, 9, false},
                    StreamCase{"TwoBlocks", 1'500'000, 9, false},
                    StreamCase{"ManyBlocks", 1'500'000, 1, false},
                    StreamCase{"FalseMarkers", 1'000'000, 2, true}),
    [](const testing::TestParamInfo<StreamCase>& p) { return std::string(p.param.name); });

// All three streams split into many blocks that arrive in several reads,
// and a reader that turns from stream to stream with every run: each
// stream's decoder must keep handing out blocks while the reader waits on
// another stream (two threads once hung here, with a block handed out and
// its worker never woken).
TEST(ParallelDecodingStreams, ReaderTurningBetweenManyBlockStreams) {
  constexpr std::int32_t kRuns = 24'000;
  const Bytes lengths = random_bytes(2 * kRuns, 10);
  std::vector<ControlTriple> triples;
  std::size_t diff_size = 0;
  std::size_t extra_size = 0;
  for (std::int32_t k = 0; k < kRuns; ++k) {
    const std::int32_t add = 150 + lengths[2 * k];
    const std::int32_t copy = 150 + lengths[2 * k + 1];
    triples.push_back({add, copy, -add});  // every run reads old from 0
    diff_size += static_cast<std::size_t>(add);
    extra_size += static_cast<std::size_t>(copy);
  }
  const Bytes old_data = random_bytes(512, 11);
  const Bytes diff = random_bytes(diff_size, 12);
  const Bytes extra = random_bytes(extra_size, 13);
  const PatchStreams streams{compress_stream(encode_triples(triples)), compress_stream(diff),
                             compress_stream(extra)};
  ASSERT_GE(block_starts(streams.diff).size(), 4u);
  const Bytes patch =
      build_patch(streams, static_cast<std::int32_t>(diff_size + extra_size));
  const Result oracle = apply_with(old_data, patch, DecodeMode::kInline, 1);
  ASSERT_EQ(oracle.status, KOVREL_OK);
  for (const unsigned threads : {2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    const Result r = apply_with(old_data, patch, DecodeMode::kBlocks, threads);
    EXPECT_EQ(r.status, KOVREL_OK);
    EXPECT_TRUE(r.bytes == oracle.bytes);
  }
}

// Damage in a block that no run needs lies beyond what the final check
// reads, or within it: each mode decides as the oracle does.
TEST(ParallelDecodingSurplus, DamageAfterTheLastRunByDistance) {
  const Bytes diff = random_bytes(600'000, 7);
  const Bytes stream = compress_stream(diff, 1);
  const std::vector<std::uint64_t> starts = block_starts(stream);
  ASSERT_GE(starts.size(), 6u);
  const Bytes old_data = random_bytes(1000, 8);
  for (const std::int32_t used : {100, 150'000, 450'000}) {
    SCOPED_TRACE(used);
    Bytes damaged = stream;
    damaged[static_cast<std::size_t>((starts[5] + starts[4]) / 2 / 8)] ^= 0x04;
    const Bytes patch = build_patch(
        PatchStreams{compress_stream(encode_triples({{used, 0, 0}})), damaged, compress_stream({})},
        used);
    const Result oracle = apply_with(old_data, patch, DecodeMode::kInline, 1);
    for (const DecodeMode mode : {DecodeMode::kAhead, DecodeMode::kBlocks}) {
      const Result r = apply_with(old_data, patch, mode, 6);
      EXPECT_EQ(r.status, oracle.status);
      EXPECT_TRUE(r.bytes == oracle.bytes);
    }
  }
}

// While the rebuild waits for decoded bytes, the old file is read ahead of
// it. Those reads are guesses: one that fails where no run reads must change
// nothing, and one where a run reads fails as it does in the oracle, for an
// old file held whole and for one seen through the page cache.
TEST(OldFileReadAhead, FailuresCountOnlyWhereRunsRead) {
  const Bytes diff = random_bytes(1'200'000, 14);
  const auto used = static_cast<std::int32_t>(diff.size());
  const Bytes patch = build_patch(PatchStreams{compress_stream(encode_triples({{used, 0, 0}})),
                                               compress_stream(diff), compress_stream({})},
                                  used);
  for (const std::size_t old_size : {std::size_t{3} << 20, std::size_t{24} << 20}) {
    SCOPED_TRACE(old_size);
    const Bytes old_data = random_bytes(old_size, 15);
    struct {
      std::uint64_t fail_at;
      int status;
    } cases[] = {{std::uint64_t{2} << 20, KOVREL_OK}, {std::uint64_t{512} << 10, KOVREL_ERROR_READ}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.fail_at);
      const Result oracle = apply_with(old_data, patch, DecodeMode::kInline, 1, c.fail_at);
      EXPECT_EQ(oracle.status, c.status);
      for (const unsigned threads : {2u, 8u}) {
        const Result r = apply_with(old_data, patch, DecodeMode::kBlocks, threads, c.fail_at);
        EXPECT_EQ(r.status, oracle.status);
        EXPECT_TRUE(r.bytes == oracle.bytes);
      }
    }
  }
}

TEST(BlockSplit, WrappedBlocksDecodeAloneToTheStreamsBytes) {
  const Bytes data = random_bytes(250'000, 9);
  const Bytes stream = compress_stream(data, 1);
  const std::vector<std::uint64_t> starts = block_starts(stream);
  ASSERT_EQ(starts.size(), 3u);
  Bytes joined;
  for (std::size_t k = 0; k < 2; ++k) {
    Bytes wrapped(wrapped_size(starts[k], starts[k + 1]));
    wrap_block(stream.data(), starts[k], starts[k + 1], '1', wrapped.data());
    const Bytes part = decompress_stream(wrapped);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  ASSERT_GT(joined.size(), 150'000u);
  EXPECT_TRUE(joined == Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(joined.size())));
}

// ---------------------------------------------------------------------------
// The library's calls, through kovrel.h only.

const Bytes kOld = random_bytes(5000, 10);
const Bytes kDiffBytes = random_bytes(4000, 11);
const Bytes kExtraBytes = random_bytes(3000, 12);

Bytes library_patch() {
  return build_patch({{2000, 1000, 500}, {2000, 2000, -100}}, kDiffBytes, kExtraBytes, 7000);
}

Bytes expected_new() {
  Bytes out;
  for (int i = 0; i < 2000; ++i) out.push_back(static_cast<std::uint8_t>(kDiffBytes[i] + kOld[i]));
  out.insert(out.end(), kExtraBytes.begin(), kExtraBytes.begin() + 1000);
  for (int i = 0; i < 2000; ++i) {
    out.push_back(static_cast<std::uint8_t>(kDiffBytes[2000 + i] + kOld[2500 + i]));
  }
  out.insert(out.end(), kExtraBytes.begin() + 1000, kExtraBytes.end());
  return out;
}

Bytes damaged_patch() {
  Bytes p = library_patch();
  p[p.size() - 20] ^= 0x40;  // inside the extra stream's block
  return p;
}

int cancel_halfway(void*, std::uint64_t done, std::uint64_t total, kovrel_stage stage) {
  return stage == KOVREL_STAGE_APPLY && done > 0 && done < total ? 1 : 0;
}

class Library : public testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    options_ = kovrel_options_create();
    ASSERT_NE(options_, nullptr);
    kovrel_options_set_threads(options_, GetParam());
  }
  void TearDown() override { kovrel_options_free(options_); }

  int apply_callbacks(const Bytes& patch, Collected* out, std::uint64_t old_fail_at = UINT64_MAX,
                      std::uint64_t patch_fail_at = UINT64_MAX) {
    Source old_src{&kOld, old_fail_at};
    Source patch_src{&patch, patch_fail_at};
    const kovrel_source old_source{read_source, &old_src, kOld.size()};
    const kovrel_source patch_source{read_source, &patch_src, patch.size()};
    return kovrel_apply(&old_source, &patch_source, collect, out, options_);
  }

  kovrel_options* options_ = nullptr;
};

TEST_P(Library, AppliesFromBuffersAndCallbacks) {
  const Bytes patch = library_patch();
  Collected from_buffers;
  EXPECT_EQ(kovrel_apply_buffers(kOld.data(), kOld.size(), patch.data(), patch.size(), collect,
                                 &from_buffers, options_),
            KOVREL_OK);
  EXPECT_TRUE(from_buffers.bytes == expected_new());
  Collected from_callbacks;
  EXPECT_EQ(apply_callbacks(patch, &from_callbacks), KOVREL_OK);
  EXPECT_TRUE(from_callbacks.bytes == expected_new());
}

TEST_P(Library, EveryFailureHasItsStatus) {
  const Bytes patch = library_patch();
  Collected out;
  EXPECT_EQ(apply_callbacks(damaged_patch(), &out), KOVREL_ERROR_CORRUPT_PATCH);
  out = Collected{};
  EXPECT_EQ(apply_callbacks(Bytes(patch.begin(), patch.begin() + 20), &out),
            KOVREL_ERROR_CORRUPT_PATCH);
  // A failing writer: WRITE for an intact patch, CORRUPT when it is damaged.
  out = Collected{};
  out.fail_after_calls = 0;
  EXPECT_EQ(apply_callbacks(patch, &out), KOVREL_ERROR_WRITE);
  out = Collected{};
  out.fail_after_calls = 0;
  EXPECT_EQ(apply_callbacks(damaged_patch(), &out), KOVREL_ERROR_CORRUPT_PATCH);
  // Failing reads of the old file and of the patch.
  out = Collected{};
  EXPECT_EQ(apply_callbacks(patch, &out, 10), KOVREL_ERROR_READ);
  out = Collected{};
  EXPECT_EQ(apply_callbacks(patch, &out, UINT64_MAX, 40), KOVREL_ERROR_READ);
  out = Collected{};
  EXPECT_EQ(apply_callbacks(patch, &out, UINT64_MAX, 0), KOVREL_ERROR_READ);
  // Cancellation from the progress callback.
  kovrel_options_set_progress(options_, cancel_halfway, nullptr);
  out = Collected{};
  EXPECT_EQ(apply_callbacks(patch, &out), KOVREL_ERROR_CANCELLED);
  EXPECT_EQ(kovrel_apply(nullptr, nullptr, collect, &out, options_),
            KOVREL_ERROR_INVALID_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(Threads, Library, testing::Values(1u, 0u),
                         [](const testing::TestParamInfo<unsigned>& p) {
                           return p.param == 1 ? std::string("OneThread")
                                               : std::string("EveryCore");
                         });

int discard(void*, const void*, std::size_t) { return 0; }

// A 74-byte patch that claims a new file of 2^31 - 1 or 2^63 - 1 bytes is
// refused with a few MB of address space: nothing is allocated from the claim.
TEST(LibraryMemory, HugeClaimIsRefusedInLittleMemory) {
  if (kUnderSanitizer) GTEST_SKIP() << "sanitizers need more address space than the limit allows";
  for (const std::int64_t claim : {std::int64_t{INT32_MAX}, INT64_MAX}) {
    const Bytes patch = build_patch({}, {}, {}, claim);
    ASSERT_EQ(patch.size(), 74u);
    const pid_t pid = ::fork();
    if (pid == 0) {
      struct rlimit lim;
      lim.rlim_cur = lim.rlim_max = 100'000 * 1024;
      ::setrlimit(RLIMIT_AS, &lim);
      const int status = kovrel_apply_buffers(kOld.data(), kOld.size(), patch.data(),
                                              patch.size(), discard, nullptr, nullptr);
      ::_exit(status);
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), KOVREL_ERROR_CORRUPT_PATCH) << claim;
  }
}

}  // namespace
