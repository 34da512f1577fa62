// SPDX-License-Identifier: MIT
// Delta scan: the documented examples triple by triple, a literal version of
// the scan as an oracle, and properties that every patch must have.
#include "delta_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "patch_format.h"
#include "identical_scan.h"
#include "match_filter.h"
#include "match_search.h"
#include "parallel_scan.h"
#include "suffix_array.h"
#include "pair_generator.h"
#include "patch_model.h"
#include "reference_suffix_array.h"

using namespace kovrel;

namespace {

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Triple {
  std::int64_t diff_len;
  std::int64_t extra_len;
  std::int64_t old_seek;
  bool operator==(const Triple&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Triple& t) {
  return os << "(" << t.diff_len << ", " << t.extra_len << ", " << t.old_seek
            << ")";
}

struct ScanOutput {
  std::vector<Triple> triples;
  Bytes diff;
  Bytes extra;
  bool operator==(const ScanOutput&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ScanOutput& s) {
  os << "triples";
  for (const Triple& t : s.triples) os << " " << t;
  os << "; diff";
  for (const std::uint8_t b : s.diff) os << " " << int{b};
  return os << "; extra \"" << std::string(s.extra.begin(), s.extra.end())
            << "\"";
}

// Collects the triples a scan hands to its sink, checking that no batch is
// empty.
bool collect_triples(void* context, const ControlTriple* triples,
                     std::size_t count) {
  EXPECT_GT(count, 0u);
  auto* out = static_cast<std::vector<Triple>*>(context);
  for (std::size_t i = 0; i < count; ++i)
    out->push_back({triples[i].diff_len, triples[i].extra_len,
                    triples[i].old_seek});
  return true;
}

// Rebuilds the diff and extra bytes that triples describe (they tile the new
// file); fails the test when a run leaves either file.
void rebuild_bytes(const Bytes& old_data, const Bytes& new_data,
                   ScanOutput* out) {
  std::int64_t new_pos = 0;
  std::int64_t old_pos = 0;
  for (const Triple& t : out->triples) {
    ASSERT_GE(t.diff_len, 0);
    ASSERT_GE(t.extra_len, 0);
    ASSERT_LE(new_pos + t.diff_len + t.extra_len,
              static_cast<std::int64_t>(new_data.size()));
    ASSERT_GE(old_pos, 0);
    ASSERT_LE(old_pos + t.diff_len, static_cast<std::int64_t>(old_data.size()));
    for (std::int32_t k = 0; k < t.diff_len; ++k) {
      out->diff.push_back(static_cast<std::uint8_t>(
          new_data[static_cast<std::size_t>(new_pos + k)] -
          old_data[static_cast<std::size_t>(old_pos + k)]));
    }
    new_pos += t.diff_len;
    out->extra.insert(out->extra.end(),
                      new_data.begin() + static_cast<std::ptrdiff_t>(new_pos),
                      new_data.begin() +
                          static_cast<std::ptrdiff_t>(new_pos + t.extra_len));
    new_pos += t.extra_len;
    old_pos += std::int64_t{t.diff_len} + t.old_seek;
  }
  EXPECT_EQ(new_pos, static_cast<std::int64_t>(new_data.size()));
}

// Runs delta_scan on `threads` threads with the suffix array sa and rebuilds
// the bytes its triples describe.
ScanOutput run_scan_with(const std::vector<std::int32_t>& sa,
                         const Bytes& old_data, const Bytes& new_data,
                         unsigned threads) {
  ScanOutput out;
  const ScanStatus status = delta_scan(
      old_data.data(), static_cast<std::int32_t>(old_data.size()), sa.data(),
      new_data.data(), static_cast<std::int32_t>(new_data.size()), threads,
      TripleSink{collect_triples, &out.triples});
  EXPECT_EQ(status, ScanStatus::kDone);
  rebuild_bytes(old_data, new_data, &out);
  return out;
}

ScanOutput run_scan(const Bytes& old_data, const Bytes& new_data,
                    unsigned threads = 1) {
  return run_scan_with(reference_suffix_array(old_data), old_data, new_data,
                       threads);
}

// ---------------------------------------------------------------------------
// The scan exactly as its rules read, byte by byte, in 64-bit arithmetic,
// on top of the library's search (whose exactness has its own test).

// Shortest length in [0, limit] with the highest 2 * m(i) - i, where m(i)
// counts agreeing pairs among the first i; dir = +1 pairs old_at + k with
// new_at + k (k = 0, 1, ...), dir = -1 pairs old_at - k with new_at - k
// (k = 1, 2, ...).
std::int64_t best_extension(const Bytes& old_data, const Bytes& new_data,
                            std::int64_t old_at, std::int64_t new_at,
                            std::int64_t limit, int dir) {
  std::int64_t m = 0;
  std::int64_t best = 0;
  std::int64_t best_len = 0;
  for (std::int64_t i = 1; i <= limit; ++i) {
    const std::int64_t o = dir > 0 ? old_at + i - 1 : old_at - i;
    const std::int64_t n = dir > 0 ? new_at + i - 1 : new_at - i;
    if (old_data[static_cast<std::size_t>(o)] ==
        new_data[static_cast<std::size_t>(n)])
      ++m;
    if (2 * m - i > best) {
      best = 2 * m - i;
      best_len = i;
    }
  }
  return best_len;
}

ScanOutput reference_scan(const Bytes& old_data, const Bytes& new_data) {
  ScanOutput out;
  const auto sa = reference_suffix_array(old_data);
  const auto old_size = static_cast<std::int64_t>(old_data.size());
  const auto new_size = static_cast<std::int64_t>(new_data.size());
  if (new_size <= 0) return out;
  auto old_at = [&](std::int64_t i) {
    return old_data[static_cast<std::size_t>(i)];
  };
  auto new_at = [&](std::int64_t i) {
    return new_data[static_cast<std::size_t>(i)];
  };

  std::int64_t scan_pos = 0, match_len = 0, match_pos = 0;
  std::int64_t prev_scan = 0, prev_pos = 0, prev_offset = 0;
  while (true) {
    scan_pos += match_len;
    std::int64_t old_score = 0;
    std::int64_t score_end = scan_pos;
    while (scan_pos < new_size) {
      std::int32_t pos = -1;
      match_len = find_longest_match(
          sa.data(), old_data.data(), static_cast<std::int32_t>(old_size),
          new_data.data() + scan_pos,
          static_cast<std::int32_t>(new_size - scan_pos), 0,
          static_cast<std::int32_t>(old_size), &pos);
      match_pos = pos;
      while (score_end < scan_pos + match_len) {
        if (score_end + prev_offset < old_size &&
            old_at(score_end + prev_offset) == new_at(score_end)) {
          ++old_score;
        }
        ++score_end;
      }
      if ((match_len == old_score && match_len != 0) ||
          match_len > old_score + 8)
        break;
      if (scan_pos + prev_offset < old_size &&
          old_at(scan_pos + prev_offset) == new_at(scan_pos)) {
        --old_score;
      }
      ++scan_pos;
    }
    if (match_len == old_score && scan_pos != new_size) continue;

    std::int64_t fwd_len =
        best_extension(old_data, new_data, prev_pos, prev_scan,
                       std::min(scan_pos - prev_scan, old_size - prev_pos), +1);
    std::int64_t back_len = 0;
    if (scan_pos != new_size) {
      back_len = best_extension(old_data, new_data, match_pos, scan_pos,
                                std::min(scan_pos - prev_scan, match_pos), -1);
    }
    if (prev_scan + fwd_len > scan_pos - back_len) {
      const std::int64_t overlap_len =
          (prev_scan + fwd_len) - (scan_pos - back_len);
      const std::int64_t b = scan_pos - back_len;
      std::int64_t s = 0, best = 0, split_len = 0;
      for (std::int64_t k = 0; k < overlap_len; ++k) {
        if (new_at(b + k) == old_at(prev_pos + fwd_len - overlap_len + k)) ++s;
        if (new_at(b + k) == old_at(match_pos - back_len + k)) --s;
        if (s > best) {
          best = s;
          split_len = k + 1;
        }
      }
      fwd_len += split_len - overlap_len;
      back_len -= split_len;
    }
    for (std::int64_t k = 0; k < fwd_len; ++k) {
      out.diff.push_back(static_cast<std::uint8_t>(new_at(prev_scan + k) -
                                                   old_at(prev_pos + k)));
    }
    const std::int64_t extra_len =
        (scan_pos - back_len) - (prev_scan + fwd_len);
    for (std::int64_t k = 0; k < extra_len; ++k)
      out.extra.push_back(new_at(prev_scan + fwd_len + k));
    out.triples.push_back({static_cast<std::int32_t>(fwd_len),
                           static_cast<std::int32_t>(extra_len),
                           static_cast<std::int32_t>((match_pos - back_len) -
                                                     (prev_pos + fwd_len))});
    prev_scan = scan_pos - back_len;
    prev_pos = match_pos - back_len;
    prev_offset = match_pos - scan_pos;
    if (scan_pos >= new_size) break;
  }
  return out;
}

// The triples through the patch model, with what the writer guarantees on
// top: every diff run inside the old file, every triple, diff and extra byte
// used. Fails the test where they do not hold.
Bytes apply_triples(const Bytes& old_data, const ScanOutput& scan,
                    std::size_t new_size) {
  std::vector<ControlTriple> triples;
  for (const Triple& t : scan.triples)
    triples.push_back({t.diff_len, t.extra_len, t.old_seek});
  const ModelResult r =
      model_apply(old_data, triples, scan.diff, scan.extra,
                  static_cast<std::int64_t>(new_size));
  EXPECT_TRUE(r.defined) << "the triples give no new file of " << new_size
                         << " bytes";
  EXPECT_TRUE(r.diff_runs_inside_old);
  EXPECT_EQ(r.triples_used, triples.size());
  EXPECT_EQ(r.diff_used, scan.diff.size());
  EXPECT_EQ(r.extra_used, scan.extra.size());
  return r.new_data;
}

struct ScanExample {
  const char* name;
  std::string old_text;
  std::string new_text;
  std::vector<Triple> triples;
  Bytes diff;
  std::string extra;
};

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

std::string lower() { return "abcdefghijklmnopqrstuvwxyz"; }
std::string upper() { return "ABCDEFGHIJKLMNOPQRSTUVWXYZ"; }

Bytes with_byte(Bytes b, std::size_t at, std::uint8_t v) {
  b[at] = v;
  return b;
}

std::vector<ScanExample> scan_examples() {
  std::string one_changed = lower();
  one_changed[6] = 'X';
  one_changed += "!!";
  Bytes overlap_diff = zeros(20);
  overlap_diff[2] = 0xFF;
  return {
      {"empty new file", "abc", "", {}, {}, ""},
      {"empty old file", "", "abc", {{0, 3, 0}}, {}, "abc"},
      // Skipped in the first cycle, emitted whole in the second; the -8
      // comes from position 0 of the first search.
      {"equal files", "abcdefgh", "abcdefgh", {{8, 0, -8}}, zeros(8), ""},
      {"one byte changed, two appended",
       lower(),
       one_changed,
       {{26, 2, -26}},
       with_byte(zeros(26), 6, 0xF1),
       "!!"},
      // 8 is not more than 0 + 8; the 10 is the h found by the last search.
      {"8-byte match not taken",
       "XYZabcdefgh",
       "abcdefgh",
       {{0, 8, 10}},
       {},
       "abcdefgh"},
      {"9-byte match taken",
       "XYZabcdefghi",
       "abcdefghi",
       {{0, 0, 3}, {9, 0, -9}},
       zeros(9),
       ""},
      {"swapped halves",
       upper() + lower(),
       lower() + upper(),
       {{0, 0, 26}, {26, 0, -52}, {26, 0, -26}},
       zeros(52),
       ""},
      // Forward 8, backward 6, overlap 6 split at 5: forward 7, backward 1.
      {"overlap and ties",
       "acbcacccaacbcbacbc",
       "acacacccccaacbcbacbc",
       {{7, 0, -2}, {13, 0, -12}},
       overlap_diff,
       ""},
  };
}

TEST(DeltaScan, DocumentedExamples) {
  for (const auto& c : scan_examples()) {
    SCOPED_TRACE(c.name);
    const Bytes old_data = bytes_of(c.old_text);
    const Bytes new_data = bytes_of(c.new_text);
    const ScanOutput expected{c.triples, c.diff, bytes_of(c.extra)};
    EXPECT_EQ(run_scan(old_data, new_data), expected);
    EXPECT_EQ(reference_scan(old_data, new_data), expected) << "reference";
  }
}

// A sink that refuses a batch stops the scan: it is offered no further
// triples, and what it took is the start of the full output.
struct StoppingSink {
  std::vector<Triple> taken;
  int calls = 0;
};

bool refuse_second_batch(void* context, const ControlTriple* triples,
                         std::size_t count) {
  auto* s = static_cast<StoppingSink*>(context);
  if (++s->calls == 2) return false;
  for (std::size_t i = 0; i < count; ++i)
    s->taken.push_back({triples[i].diff_len, triples[i].extra_len,
                        triples[i].old_seek});
  return true;
}

// 2000 pieces of 20 bytes from scattered places of the old file: a triple
// for each.
FilePair scattered_pieces() {
  FilePair pair{random_bytes(65536, 3), {}};
  std::mt19937_64 rng(5);
  for (int k = 0; k < 2000; ++k) {
    const auto at = static_cast<std::ptrdiff_t>(rng() % (65536 - 20));
    pair.new_data.insert(pair.new_data.end(), pair.old_data.begin() + at,
                         pair.old_data.begin() + at + 20);
  }
  return pair;
}

TEST(DeltaScan, RefusingSinkStopsTheScan) {
  const FilePair pair = scattered_pieces();
  const ScanOutput full = run_scan(pair.old_data, pair.new_data);
  ASSERT_GT(full.triples.size(), 1000u);
  const auto sa = reference_suffix_array(pair.old_data);
  StoppingSink sink;
  EXPECT_EQ(delta_scan(pair.old_data.data(),
                       static_cast<std::int32_t>(pair.old_data.size()),
                       sa.data(), pair.new_data.data(),
                       static_cast<std::int32_t>(pair.new_data.size()), 1,
                       TripleSink{refuse_second_batch, &sink}),
            ScanStatus::kStopped);
  EXPECT_EQ(sink.calls, 2);
  ASSERT_FALSE(sink.taken.empty());
  EXPECT_TRUE(std::equal(sink.taken.begin(), sink.taken.end(),
                         full.triples.begin()));
}

struct GeneratedCase {
  PairKind kind;
  std::size_t size;
  std::uint64_t seed;
};

std::vector<GeneratedCase> generated_cases() {
  std::vector<GeneratedCase> cases;
  for (const PairKind kind : all_pair_kinds()) {
    for (const std::size_t size : {1u, 97u, 1500u, 6000u}) {
      for (const std::uint64_t seed : {1u, 2u})
        cases.push_back({kind, size, seed});
    }
  }
  return cases;
}

// Every generated pair: the triples tile the new file, the triples rebuild the new file
// from the old one, and the output is the literal scan's, byte for byte.
TEST(DeltaScan, GeneratedPairsRebuildAndMatchLiteralScan) {
  for (const auto& c : generated_cases()) {
    SCOPED_TRACE(pair_kind_name(c.kind) + " size " + std::to_string(c.size) +
                 " seed " + std::to_string(c.seed));
    const FilePair pair = generate_pair(c.kind, c.size, c.seed);
    const ScanOutput scan = run_scan(pair.old_data, pair.new_data);
    std::int64_t covered = 0;
    std::int64_t diff_total = 0;
    for (const Triple& t : scan.triples) {
      covered += std::int64_t{t.diff_len} + t.extra_len;
      diff_total += t.diff_len;
    }
    EXPECT_EQ(covered, static_cast<std::int64_t>(pair.new_data.size()));
    EXPECT_EQ(diff_total, static_cast<std::int64_t>(scan.diff.size()));
    EXPECT_EQ(scan.diff.size() + scan.extra.size(), pair.new_data.size());
    EXPECT_EQ(scan.triples.empty(), pair.new_data.empty());
    EXPECT_EQ(apply_triples(pair.old_data, scan, pair.new_data.size()),
              pair.new_data);
    EXPECT_EQ(scan, reference_scan(pair.old_data, pair.new_data));
  }
}

// Periodic data, where every period brings a new match whose extensions
// reach back over everything before it, and whose searches compare long equal
// stretches: new files shifted against the old, old files ending in the
// period, with and without scattered edits.
TEST(DeltaScan, PeriodicPairsMatchLiteralScan) {
  std::mt19937_64 rng(4);
  for (const std::size_t period : {1u, 2u, 3u, 5u, 9u, 16u, 37u, 100u, 700u}) {
    for (int variant = 0; variant < 4; ++variant) {
      SCOPED_TRACE("period " + std::to_string(period) + " variant " +
                   std::to_string(variant));
      const std::size_t size = 3000;
      Bytes periodic_bytes(size);
      for (std::size_t i = 0; i < size; ++i) {
        periodic_bytes[i] = static_cast<std::uint8_t>(i % period * 7 + 1);
      }
      Bytes old_data;
      Bytes new_data;
      if (variant % 2 == 0) {
        old_data = periodic_bytes;
        new_data.assign(
            periodic_bytes.begin() + static_cast<std::ptrdiff_t>(period / 2),
            periodic_bytes.end());
      } else {
        old_data = random_bytes(size / 2, period);
        old_data.insert(
            old_data.end(), periodic_bytes.begin(),
            periodic_bytes.begin() + static_cast<std::ptrdiff_t>(size / 2));
        new_data = periodic_bytes;
      }
      if (variant >= 2) {
        for (int k = 0; k < 12; ++k) {
          old_data[rng() % old_data.size()] ^= 0x40;
          new_data[rng() % new_data.size()] ^= 0x40;
        }
      }
      const ScanOutput scan = run_scan(old_data, new_data);
      EXPECT_EQ(scan, reference_scan(old_data, new_data));
      EXPECT_EQ(apply_triples(old_data, scan, new_data.size()), new_data);
    }
  }
}

// Small random pairs, many of them: tiny alphabets hit every tie of the
// extensions and of the overlap split, edited copies over all 256 byte values
// give extensions that cross stretches of wholly agreeing and wholly
// differing bytes. The literal scan is the oracle.
TEST(DeltaScan, SmallRandomPairsMatchLiteralScan) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 4000; ++round) {
    const unsigned alphabets[] = {2, 3, 4, 256};
    const unsigned alphabet = alphabets[round % 4];
    auto text = [&](std::size_t len) {
      Bytes b(len);
      for (auto& v : b) v = static_cast<std::uint8_t>('a' + rng() % alphabet);
      return b;
    };
    Bytes old_data;
    Bytes new_data;
    if (round % 3 == 2) {
      // A copy whose 8-byte-aligned blocks differ in every byte, cut where
      // an unrelated block begins: extension scores that return to an
      // earlier best exactly at the end of an eight-byte step.
      old_data = text(rng() % 200 + 8);
      new_data = old_data;
      for (std::size_t at = 0; at + 8 <= new_data.size(); at += 8) {
        if (rng() % 3 == 0) {
          for (std::size_t k = at; k < at + 8; ++k) new_data[k] ^= 0x80;
        }
      }
      const std::size_t cut = rng() % (new_data.size() + 1);
      const Bytes block = text(rng() % 20);
      new_data.insert(new_data.begin() + static_cast<std::ptrdiff_t>(cut),
                      block.begin(), block.end());
    } else if (round % 3 == 0) {
      // Unrelated text with pieces of old spliced in, so long matches exist.
      old_data = text(rng() % 60);
      new_data = text(rng() % 30);
      for (int k = 0; k < 3 && !old_data.empty(); ++k) {
        const std::size_t at = rng() % old_data.size();
        const std::size_t len =
            std::min<std::size_t>(rng() % 25, old_data.size() - at);
        new_data.insert(
            new_data.begin() +
                static_cast<std::ptrdiff_t>(rng() % (new_data.size() + 1)),
            old_data.begin() + static_cast<std::ptrdiff_t>(at),
            old_data.begin() + static_cast<std::ptrdiff_t>(at + len));
      }
    } else {
      // An edited copy: blocks overwritten, inserted or removed, some bytes
      // changed one by one.
      old_data = text(rng() % 400 + 1);
      new_data = old_data;
      for (int k = static_cast<int>(rng() % 6); k > 0 && !new_data.empty();
           --k) {
        const std::size_t at = rng() % new_data.size();
        const std::size_t len =
            std::min<std::size_t>(rng() % 40 + 1, new_data.size() - at);
        const Bytes block = text(len);
        const auto where = new_data.begin() + static_cast<std::ptrdiff_t>(at);
        switch (rng() % 3) {
          case 0:
            std::copy(block.begin(), block.end(), where);
            break;
          case 1:
            new_data.insert(where, block.begin(), block.end());
            break;
          default:
            new_data.erase(where, where + static_cast<std::ptrdiff_t>(len));
            break;
        }
      }
      for (int k = static_cast<int>(rng() % 8); k > 0 && !new_data.empty();
           --k) {
        new_data[rng() % new_data.size()] = static_cast<std::uint8_t>(rng());
      }
    }
    const ScanOutput scan = run_scan(old_data, new_data);
    ASSERT_EQ(scan, reference_scan(old_data, new_data)) << "round " << round;
    ASSERT_EQ(apply_triples(old_data, scan, new_data.size()), new_data)
        << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// The parallel scan against the sequential one.

struct NamedPair {
  std::string name;
  FilePair pair;
};

// The pair table and inputs on which speculation converges late or never:
// twin copies (random and periodic), periodic data whose matches reach back
// over everything before them, long runs.
std::vector<NamedPair> parallel_inputs() {
  std::vector<NamedPair> inputs;
  for (const PairKind kind : all_pair_kinds()) {
    for (const std::size_t size : {1u, 97u, 6000u}) {
      inputs.push_back({pair_kind_name(kind) + " " + std::to_string(size),
                        generate_pair(kind, size, 7)});
    }
  }
  inputs.push_back({"twin random", twin_copies(random_bytes(5000, 1))});
  for (const std::size_t period : {9u, 37u}) {
    inputs.push_back({"twin period " + std::to_string(period),
                      twin_copies(periodic_bytes(5000, period, 2))});
    Bytes periodic = periodic_bytes(6000, period, 3);
    inputs.push_back(
        {"shifted period " + std::to_string(period),
         {periodic, Bytes(periodic.begin() + 4, periodic.end())}});
  }
  Bytes runs = random_runs(6000, 300, 2, 4);
  inputs.push_back({"runs shifted", {runs, Bytes(runs.begin() + 150, runs.end())}});
  // A byte changed every 40 to 60: long triples under one alignment,
  // crossing many segments, with cycles that end at every change; between
  // them new bytes and a jump, where the exact end of each triple shows.
  const Bytes base = random_bytes(9000, 5);
  FilePair near{base, {}};
  for (const auto& [from, to] : {std::pair{0, 3000}, {5000, 9000}, {3100, 4900}}) {
    near.new_data.insert(near.new_data.end(), base.begin() + from, base.begin() + to);
    const Bytes gap = random_bytes(97, static_cast<std::uint64_t>(from));
    near.new_data.insert(near.new_data.end(), gap.begin(), gap.end());
  }
  for (std::size_t at = 17; at < near.new_data.size(); at += 40 + at % 21) {
    near.new_data[at] ^= 0x5A;
  }
  inputs.push_back({"edited everywhere", near});
  return inputs;
}

std::vector<Triple> parallel_triples(const FilePair& p,
                                     const std::vector<std::int32_t>& sa,
                                     unsigned threads,
                                     ParallelScanLayout layout,
                                     ParallelScanStats* stats) {
  std::vector<Triple> triples;
  const ScanInputs in{p.old_data.data(),
                      static_cast<std::int32_t>(p.old_data.size()), sa.data(),
                      p.new_data.data(),
                      static_cast<std::int32_t>(p.new_data.size())};
  EXPECT_EQ(parallel_delta_scan(in, threads,
                                TripleSink{collect_triples, &triples}, layout,
                                stats),
            ScanStatus::kDone);
  return triples;
}

// Small segments, so that many joins happen on small inputs; no warm-up (the
// guess meets the true scan late or never), some, and a window of one
// segment (the joiner scans most of the file itself); speculative scans that
// stop inside triples of a few hundred bytes, so that the joiner resumes
// from their cycle points. The patient layouts make the joins counted below
// independent of the machine's load.
TEST(ParallelDeltaScan, SameTriplesAsOneThread) {
  const ParallelScanLayout layouts[] = {{64, 0, 1, false, 1 << 30},
                                        {97, 0, 64, true, 200},
                                        {256, 100, 3, true, 300},
                                        {1000, 1000, 16, true, 64 << 10},
                                        {128, 64, 8, true, 0}};
  ParallelScanStats total{};
  bool never_joined = false;
  for (const NamedPair& c : parallel_inputs()) {
    // The library's sort (checked against the reference by its own tests):
    // the literal reference is slow on periodic data.
    std::vector<std::int32_t> sa(c.pair.old_data.size() + 1);
    build_suffix_array(c.pair.old_data.data(),
                       static_cast<std::int32_t>(c.pair.old_data.size()),
                       sa.data());
    const std::vector<Triple> oracle =
        run_scan_with(sa, c.pair.old_data, c.pair.new_data, 1).triples;
    for (const unsigned threads : {2u, 3u, 8u}) {
      for (const ParallelScanLayout& layout : layouts) {
        SCOPED_TRACE(c.name + ", " + std::to_string(threads) +
                     " threads, segment " + std::to_string(layout.segment) +
                     " warmup " + std::to_string(layout.warmup) + " window " +
                     std::to_string(layout.window));
        ParallelScanStats stats{};
        ASSERT_EQ(parallel_triples(c.pair, sa, threads, layout, &stats), oracle);
        total.joined_segments += stats.joined_segments;
        total.own_triples += stats.own_triples;
        total.cycle_joins += stats.cycle_joins;
        if (c.pair.new_data.size() > 4 * 64 && stats.joined_segments == 0)
          never_joined = true;
      }
    }
    // And through delta_scan with its own layout.
    EXPECT_EQ(run_scan_with(sa, c.pair.old_data, c.pair.new_data, 4).triples,
              oracle)
        << c.name;
  }
  // Both ways of reaching the true triples happened.
  EXPECT_GT(total.joined_segments, 100);
  EXPECT_GT(total.own_triples, 100);
  EXPECT_GT(total.cycle_joins, 100);
  EXPECT_TRUE(never_joined);
}

// Triples of the scan on `in`, one thread, through scan_next_triple.
std::vector<Triple> stepped_triples(const ScanInputs& in) {
  auto state = std::make_unique<ScanState>();
  start_scan(in, state.get());
  std::vector<Triple> out;
  ControlTriple t;
  while (scan_next_triple(in, state.get(), &t)) out.push_back({t.diff_len, t.extra_len, t.old_seek});
  return out;
}

// New data the old file does not hold, between pieces of it under shifted
// alignments, pieces of 8 and 9 bytes (one short of a match worth taking,
// and one that is), and stretches where a pair in every few agrees under
// the alignment: with the pair buckets and the 9-byte filter the scan steps
// over most searches there, and its triples are those of the plain scan, on
// one thread and on several.
TEST(DeltaScan, BucketsAndFilterChangeNoTriple) {
  const Bytes old_data = random_bytes(40000, 80);
  Bytes mixed = random_bytes(3000, 81);
  std::mt19937_64 rng(82);
  for (int i = 0; i < 60; ++i) {
    const std::size_t from = rng() % (old_data.size() - 400);
    const std::size_t len = i % 3 == 0 ? 8 : i % 3 == 1 ? 9 : 50 + rng() % 300;
    mixed.insert(mixed.end(), old_data.begin() + static_cast<std::ptrdiff_t>(from),
                 old_data.begin() + static_cast<std::ptrdiff_t>(from + len));
    Bytes gap = random_bytes(200 + rng() % 800, 83 + static_cast<std::uint64_t>(i));
    // Some pairs agree under the alignment the last piece left.
    for (std::size_t k = 0; k < gap.size() && i % 4 == 0; k += 5 + rng() % 7) {
      const std::size_t at = from + len + k;
      if (at < old_data.size()) gap[k] = old_data[at];
    }
    mixed.insert(mixed.end(), gap.begin(), gap.end());
  }
  Bytes sparse = old_data;  // one byte in sixteen kept
  for (std::size_t k = 0; k < sparse.size(); ++k) {
    if (k % 16 != 0) sparse[k] = static_cast<std::uint8_t>(rng());
  }
  Bytes short_runs = old_data;  // four bytes kept in every 24
  for (std::size_t k = 0; k < short_runs.size(); ++k) {
    if (k % 24 >= 4) short_runs[k] = static_cast<std::uint8_t>(rng());
  }
  // Matches of 12 bytes from elsewhere whose first four bytes the alignment
  // (offset 0) also has: 12 - 4 is not enough to take them, which only an
  // exact old_score tells.
  FilePair planted{old_data, random_bytes(30000, 88)};
  for (std::size_t at = 300; at + 12 < 20000; at += 500) {
    const std::size_t from = 20000 + rng() % 19000;
    std::copy_n(planted.old_data.begin() + static_cast<std::ptrdiff_t>(from), 4,
                planted.old_data.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy_n(planted.old_data.begin() + static_cast<std::ptrdiff_t>(from), 12,
                planted.new_data.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::vector<NamedPair> inputs = {
      {"planted", planted},
      {"four bytes in 24 kept", {old_data, short_runs}},
      {"unrelated", {old_data, random_bytes(30000, 84)}},
      {"mixed", {old_data, mixed}},
      {"one byte in sixteen kept", {old_data, sparse}},
      {"short new", {old_data, random_bytes(30, 85)}},
      {"text", generate_pair(PairKind::kTextLike, 30000, 86)},
      {"inserted blocks", generate_pair(PairKind::kInsertedBlocks, 30000, 87)},
  };
  for (const NamedPair& c : inputs) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> sa(c.pair.old_data.size() + 1);
    const auto old_size = static_cast<std::int32_t>(c.pair.old_data.size());
    build_suffix_array(c.pair.old_data.data(), old_size, sa.data());
    ScanInputs in{c.pair.old_data.data(), old_size, sa.data(), c.pair.new_data.data(),
                  static_cast<std::int32_t>(c.pair.new_data.size())};
    const std::vector<Triple> oracle = stepped_triples(in);
    auto buckets = std::make_unique<PairBuckets>();
    build_pair_buckets(in.old_data, old_size, 1, buckets.get());
    MatchFilter filter;
    ASSERT_TRUE(build_match_filter(in.old_data, old_size, 2, &filter));
    in.buckets = buckets.get();
    in.filter = &filter;
    EXPECT_EQ(stepped_triples(in), oracle);
    for (const unsigned threads : {2u, 3u}) {
      std::vector<Triple> triples;
      EXPECT_EQ(parallel_delta_scan(in, threads, TripleSink{collect_triples, &triples},
                                    {1000, 300, 4, true, 2000}),
                ScanStatus::kDone);
      EXPECT_EQ(triples, oracle) << threads << " threads";
    }
  }
}

// A refusing sink stops the parallel scan too, with all its threads.
TEST(ParallelDeltaScan, RefusingSinkStopsTheScan) {
  const FilePair pair = scattered_pieces();
  const std::vector<Triple> full =
      run_scan(pair.old_data, pair.new_data).triples;
  const auto sa = reference_suffix_array(pair.old_data);
  const ScanInputs in{pair.old_data.data(),
                      static_cast<std::int32_t>(pair.old_data.size()),
                      sa.data(), pair.new_data.data(),
                      static_cast<std::int32_t>(pair.new_data.size())};
  StoppingSink sink;
  EXPECT_EQ(parallel_delta_scan(in, 4, TripleSink{refuse_second_batch, &sink},
                                {1000, 200, 8}),
            ScanStatus::kStopped);
  EXPECT_EQ(sink.calls, 2);
  ASSERT_FALSE(sink.taken.empty());
  EXPECT_TRUE(std::equal(sink.taken.begin(), sink.taken.end(), full.begin()));
}

// Identical files answered without a suffix array give the triple the scan
// gives on the sorted array; files whose end repeats their start (where the
// search may stop short) or that would cost too many comparisons are left to
// the scan.
TEST(IdenticalFiles, KnownTripleIsTheScansOwn) {
  Bytes long_near_border(3000, 'a');
  long_near_border.push_back('b');
  Bytes ends_with_start = random_bytes(5000, 71);
  std::copy(ends_with_start.begin(), ends_with_start.begin() + 40, ends_with_start.end() - 40);
  // A text file with a title line, ending with a newline.
  Bytes text = bytes_of("# notes\n");
  const Bytes words = generate_pair(PairKind::kTextLike, 50000, 73).old_data;
  text.insert(text.end(), words.begin(), words.end());
  text.push_back('\n');
  Bytes starts_with_frequent = random_bytes(20000, 72);
  for (std::size_t i = 0; i < starts_with_frequent.size(); i += 3) starts_with_frequent[i] = 0;
  const struct {
    std::string name;
    Bytes data;
    bool known;
  } cases[] = {
      {"one byte", bytes_of("x"), true},
      {"no border", bytes_of("abcabd"), true},
      {"border of two", bytes_of("abcab"), false},
      {"two equal bytes", bytes_of("aa"), false},
      {"zeros", Bytes(300, 0), false},
      {"long near-border, over budget", long_near_border, false},
      {"random", random_bytes(100000, 70), true},
      {"ends with its start", ends_with_start, false},
      {"first byte frequent", starts_with_frequent, true},
      {"text", text, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<std::int32_t>(c.data.size());
    ControlTriple t{};
    const bool known = scan_identical_files(c.data.data(), n, c.data.data(), n, &t);
    EXPECT_EQ(known, c.known);
    if (known) {
      const std::vector<Triple> expected{{t.diff_len, t.extra_len, t.old_seek}};
      EXPECT_EQ(run_scan(c.data, c.data).triples, expected);
    }
  }
  // Files that differ, in size or in one byte, and empty files are never answered.
  const Bytes a = random_bytes(1000, 74);
  Bytes b = a;
  b[999] ^= 1;
  ControlTriple t{};
  EXPECT_FALSE(scan_identical_files(a.data(), 1000, b.data(), 1000, &t));
  EXPECT_FALSE(scan_identical_files(a.data(), 1000, a.data(), 999, &t));
  EXPECT_FALSE(scan_identical_files(a.data(), 0, a.data(), 0, &t));
}

}  // namespace
