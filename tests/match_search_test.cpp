// SPDX-License-Identifier: MIT
// Longest-match search: the documented examples, and the optimized search
// checked against a literal byte-by-byte version of the same algorithm.
#include "match_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pair_generator.h"
#include "reference_suffix_array.h"

using namespace kovrel;

namespace {

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The search exactly as its rules read: probe, compare pair by pair,
// measure both neighbours from scratch.
std::int32_t reference_match(const std::vector<std::int32_t>& sa,
                             const Bytes& old_data, const std::uint8_t* tail,
                             std::int32_t tail_len, std::int32_t lo,
                             std::int32_t hi, std::int32_t* match_pos) {
  const auto n = static_cast<std::int32_t>(old_data.size());
  auto prefix = [&](std::int32_t pos) {
    std::int32_t i = 0;
    while (i < n - pos && i < tail_len &&
           old_data[static_cast<std::size_t>(pos + i)] == tail[i]) {
      ++i;
    }
    return i;
  };
  while (hi - lo >= 2) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    const std::int32_t pos = sa[static_cast<std::size_t>(mid)];
    const std::int32_t len = std::min(n - pos, tail_len);
    bool old_smaller = false;
    for (std::int32_t i = 0; i < len; ++i) {
      const std::uint8_t o = old_data[static_cast<std::size_t>(pos + i)];
      if (o != tail[i]) {
        old_smaller = o < tail[i];
        break;
      }
    }
    if (old_smaller) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const std::int32_t x = prefix(sa[static_cast<std::size_t>(lo)]);
  const std::int32_t y = prefix(sa[static_cast<std::size_t>(hi)]);
  if (x > y) {
    *match_pos = sa[static_cast<std::size_t>(lo)];
    return x;
  }
  *match_pos = sa[static_cast<std::size_t>(hi)];
  return y;
}

struct Found {
  std::int32_t len;
  std::int32_t pos;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << "(len " << f.len << ", pos " << f.pos << ")";
}

// The old bytes stay in an exactly sized vector, so ASan reports any read
// beyond them.
Found search(const Bytes& old_data, const std::vector<std::int32_t>& sa,
             const Bytes& tail) {
  std::int32_t pos = -1;
  const std::int32_t len = find_longest_match(
      sa.data(), old_data.data(), static_cast<std::int32_t>(old_data.size()),
      tail.data(), static_cast<std::int32_t>(tail.size()), 0,
      static_cast<std::int32_t>(old_data.size()), &pos);
  return {len, pos};
}

struct ExampleCase {
  const char* name;
  std::string old_text;
  std::string tail;
  std::vector<std::int32_t> sa;  // empty: not checked
  Found expected;
};

TEST(MatchSearch, DocumentedExamples) {
  const ExampleCase cases[] = {
      {"empty old", "", "abc", {0}, {0, 0}},
      {"one old byte, equal", "q", "qq", {1, 0}, {1, 0}},
      {"one old byte, different", "q", "r", {1, 0}, {0, 0}},
      // "ab2" sorts between ab1ab3 and ab3; both share 2 bytes: upper wins.
      {"tie goes up", "ab1ab3", "ab2", {6, 2, 5, 0, 3, 1, 4}, {2, 3}},
      {"tie at zero goes up", "ac", "b", {2, 0, 1}, {0, 1}},
      // Probing "b" and then "ab" (all of it equal) moves hi both times,
      // although abcd occurs at 0.
      {"proper prefix moves hi",
       "abcdzab",
       "abcde",
       {7, 5, 0, 6, 1, 2, 3, 4},
       {2, 5}},
      {"suffix beginning with the tail moves hi",
       "abc",
       "ab",
       {3, 0, 1, 2},
       {2, 0}},
      {"first byte above all old bytes",
       "banana",
       "zz",
       {6, 5, 3, 1, 0, 4, 2},
       {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes old_data = bytes_of(c.old_text);
    const auto sa = reference_suffix_array(old_data);
    if (!c.sa.empty()) {
      ASSERT_EQ(sa, c.sa);
    }
    EXPECT_EQ(search(old_data, sa, bytes_of(c.tail)), c.expected);
    std::int32_t ref_pos = -1;
    const Bytes tail = bytes_of(c.tail);
    const std::int32_t ref_len = reference_match(
        sa, old_data, tail.data(), static_cast<std::int32_t>(tail.size()), 0,
        static_cast<std::int32_t>(old_data.size()), &ref_pos);
    EXPECT_EQ((Found{ref_len, ref_pos}), c.expected) << "reference";
  }
}

TEST(MatchSearch, CommonPrefixLengthStopsAtShorterRange) {
  const Bytes a = bytes_of("0123456789abcdefXYZ");
  Bytes b = a;
  EXPECT_EQ(common_prefix_length(a.data(), 19, b.data(), 19), 19);
  EXPECT_EQ(common_prefix_length(a.data(), 19, b.data(), 11), 11);
  EXPECT_EQ(common_prefix_length(a.data(), 0, b.data(), 19), 0);
  for (std::int32_t k = 0; k < 19; ++k) {
    Bytes c = a;
    c[static_cast<std::size_t>(k)] ^= 0x80;  // unsigned difference in any lane
    EXPECT_EQ(common_prefix_length(a.data(), 19, c.data(), 19), k);
    EXPECT_EQ(common_prefix_length(c.data(), 19, a.data(), 17),
              std::min<std::int32_t>(k, 17));
  }
}

// Inputs whose searches probe long shared prefixes, proper prefixes at the
// end of the old file, ties and absent bytes.
std::vector<FilePair> exactness_inputs() {
  std::vector<FilePair> pairs;
  for (const PairKind kind : all_pair_kinds()) {
    for (const std::size_t size : {40u, 700u, 2500u}) {
      pairs.push_back(generate_pair(kind, size, size * 31 + 7));
    }
  }
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 300; ++round) {
    const int alphabet = round % 3 == 0 ? 2 : (round % 3 == 1 ? 3 : 256);
    auto text = [&](std::size_t len) {
      Bytes b(len);
      for (auto& v : b)
        v = static_cast<std::uint8_t>('a' +
                                      rng() % static_cast<unsigned>(alphabet));
      return b;
    };
    FilePair p;
    p.old_data = text(rng() % 70);
    p.new_data = text(rng() % 70 + 1);
    if (round % 4 == 0) {  // new shares a piece of old
      p.new_data.insert(p.new_data.begin(), p.old_data.begin(),
                        p.old_data.begin() +
                            static_cast<std::ptrdiff_t>(p.old_data.size() / 2));
    }
    pairs.push_back(std::move(p));
  }
  // Runs and periods that end exactly where the old file ends.
  for (const std::size_t period : {1u, 2u, 3u, 7u, 8u, 9u}) {
    FilePair p;
    for (std::size_t i = 0; i < 600; ++i)
      p.old_data.push_back(static_cast<std::uint8_t>('a' + i % period));
    p.new_data = p.old_data;
    p.new_data.insert(p.new_data.begin(), 5, 'a');
    pairs.push_back(p);
    p.old_data.insert(p.old_data.begin(), {'x', 'y'});
    pairs.push_back(std::move(p));
  }
  // Stretches of random bytes, runs and periodic text in turn, the new file
  // an edited mixture: searches switch between short and long matches.
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 mix(seed);
    auto stretch = [&mix](Bytes* out) {
      const std::size_t len = mix() % 300 + 1;
      switch (mix() % 3) {
        case 0:
          for (std::size_t i = 0; i < len; ++i)
            out->push_back(static_cast<std::uint8_t>(mix()));
          break;
        case 1:
          out->insert(out->end(), len, static_cast<std::uint8_t>(mix() % 2));
          break;
        default: {
          const std::size_t period = mix() % 5 + 2;
          for (std::size_t i = 0; i < len; ++i)
            out->push_back(static_cast<std::uint8_t>('a' + i % period));
        }
      }
    };
    FilePair p;
    for (int k = 0; k < 8; ++k) stretch(&p.old_data);
    for (int k = 0; k < 8; ++k) {
      if (mix() % 2 == 0) {
        stretch(&p.new_data);
      } else {
        const std::size_t at = mix() % p.old_data.size();
        const std::size_t len =
            std::min<std::size_t>(mix() % 400, p.old_data.size() - at);
        p.new_data.insert(
            p.new_data.end(),
            p.old_data.begin() + static_cast<std::ptrdiff_t>(at),
            p.old_data.begin() + static_cast<std::ptrdiff_t>(at + len));
      }
    }
    if (p.new_data.empty()) p.new_data.push_back('a');
    pairs.push_back(std::move(p));
  }
  return pairs;
}

// Every position of every new file, over the whole array and over random
// sub-ranges: the same length and position as the literal version.
TEST(MatchSearch, MatchesLiteralSearchEverywhere) {
  std::mt19937_64 rng(77);
  std::size_t checked = 0;
  const auto pairs = exactness_inputs();
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const Bytes& old_data = pairs[p].old_data;
    const Bytes& new_data = pairs[p].new_data;
    const auto sa = reference_suffix_array(old_data);
    const auto n = static_cast<std::int32_t>(old_data.size());
    for (std::size_t s = 0; s < new_data.size(); ++s) {
      const std::uint8_t* tail = new_data.data() + s;
      const auto tail_len = static_cast<std::int32_t>(new_data.size() - s);
      std::int32_t lo = 0;
      std::int32_t hi = n;
      if (s % 3 == 1) {
        lo = static_cast<std::int32_t>(rng() %
                                       static_cast<std::uint64_t>(n + 1));
        hi = lo + static_cast<std::int32_t>(
                      rng() % static_cast<std::uint64_t>(n - lo + 1));
      }
      std::int32_t ref_pos = -1;
      const std::int32_t ref_len =
          reference_match(sa, old_data, tail, tail_len, lo, hi, &ref_pos);
      std::int32_t pos = -1;
      const std::int32_t len = find_longest_match(sa.data(), old_data.data(), n,
                                                  tail, tail_len, lo, hi, &pos);
      ASSERT_EQ((Found{len, pos}), (Found{ref_len, ref_pos}))
          << "input " << p << ", position " << s << ", range [" << lo << ", "
          << hi << "]";
      ++checked;
    }
  }
  EXPECT_GT(checked, 50000u);
}

// The scan's search carries a memo from call to call. Whatever sequence of
// growing positions it is called on (every position, random steps, steps
// over the match just found), each result is the literal search's.
TEST(MatchSearch, MemoSearchMatchesLiteralSearchOnGrowingPositions) {
  std::mt19937_64 rng(5);
  const auto pairs = exactness_inputs();
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const Bytes& old_data = pairs[p].old_data;
    const Bytes& new_data = pairs[p].new_data;
    const auto sa = reference_suffix_array(old_data);
    const auto n = static_cast<std::int32_t>(old_data.size());
    const auto new_size = static_cast<std::int32_t>(new_data.size());
    for (int order = 0; order < 3; ++order) {
      SearchMemo memo{};
      std::int32_t s = 0;
      while (s < new_size) {
        std::int32_t ref_pos = -1;
        const std::int32_t ref_len = reference_match(
            sa, old_data, new_data.data() + s, new_size - s, 0, n, &ref_pos);
        std::int32_t pos = -1;
        const std::int32_t len =
            find_longest_match_memo(sa.data(), old_data.data(), n,
                                    new_data.data(), new_size, s, &memo, &pos);
        ASSERT_EQ((Found{len, pos}), (Found{ref_len, ref_pos}))
            << "input " << p << ", order " << order << ", position " << s;
        switch (order) {
          case 0:
            s += 1;
            break;
          case 1:
            s += 1 + static_cast<std::int32_t>(rng() % 12);
            break;
          default:
            s += rng() % 3 == 0 ? 1 : std::max(len, 1);
            break;
        }
      }
    }
  }
}

// Old = A A' (A' is A with its last byte changed), new = A': each search
// meets long common prefixes on many diagonals, and in periodic data the
// tails one period apart agree almost to their end, with periods both shorter
// and longer than the last searches the memo keeps. The memo search answers
// exactly as the unmemoized one at every position and when stepping over
// its matches.
TEST(MatchSearch, MemoSearchMatchesUnmemoizedSearchOnTwinCopies) {
  const std::size_t kSize = 6000;
  const struct {
    const char* name;
    Bytes a;
  } cases[] = {
      {"random", random_bytes(kSize, 41)},
      {"period 9", periodic_bytes(kSize, 9, 42)},
      {"period 100", periodic_bytes(kSize, 100, 43)},
      {"period 700", periodic_bytes(kSize, 700, 44)},
      {"one byte", Bytes(kSize, 'q')},
  };
  for (const auto& c : cases) {
    const FilePair twins = twin_copies(c.a);
    const Bytes& old_data = twins.old_data;
    const Bytes& new_data = twins.new_data;
    const auto sa = reference_suffix_array(old_data);
    const auto n = static_cast<std::int32_t>(old_data.size());
    const auto new_size = static_cast<std::int32_t>(new_data.size());
    for (const bool skip : {false, true}) {
      SearchMemo memo{};
      for (std::int32_t s = 0; s < new_size;) {
        std::int32_t want_pos = -1;
        const std::int32_t want =
            find_longest_match(sa.data(), old_data.data(), n, new_data.data() + s,
                               new_size - s, 0, n, &want_pos);
        std::int32_t pos = -1;
        const std::int32_t len = find_longest_match_memo(
            sa.data(), old_data.data(), n, new_data.data(), new_size, s, &memo, &pos);
        ASSERT_EQ((Found{len, pos}), (Found{want, want_pos}))
            << c.name << (skip ? ", stepping over matches" : "") << ", position " << s;
        s += skip && s % 5 == 0 ? std::max(len / 3, 1) : 1;
      }
    }
  }
}

// The self-agreement counts answer from a memo of the last stretch. Over
// query sequences that walk up, down and jump, with few shifts so that the
// memo is hit, joined and replaced, each answer is the direct count.
TEST(SelfAgreement, MatchesDirectCountOnAnyQuerySequence) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 60; ++round) {
    const std::size_t period = 1 + rng() % 9;
    Bytes data(1500);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(i % period);
    for (int k = static_cast<int>(rng() % 6); k > 0; --k)
      data[rng() % data.size()] ^= 0x10;
    const auto size = static_cast<std::int64_t>(data.size());
    const std::int64_t shifts[] = {static_cast<std::int64_t>(period),
                                   static_cast<std::int64_t>(2 * period), 1, 3};
    RunMemo forward_memo{};
    RunMemo backward_memo{};
    std::int64_t at = static_cast<std::int64_t>(rng() % data.size());
    for (int q = 0; q < 400; ++q) {
      const std::int64_t shift = shifts[rng() % 4] * (rng() % 2 == 0 ? 1 : -1);
      switch (rng() % 4) {
        case 0:
          at += static_cast<std::int64_t>(rng() % 8);
          break;
        case 1:
          at -= static_cast<std::int64_t>(rng() % 8);
          break;
        case 2:
          at = static_cast<std::int64_t>(rng() % data.size());
          break;
        default:
          break;
      }
      at = std::clamp<std::int64_t>(at, 0, size);
      auto byte = [&](std::int64_t i) {
        return data[static_cast<std::size_t>(i)];
      };
      // Forward from `at`: both at + i and at + shift + i inside the data.
      if (shift > 0 && at + shift < size) {
        const std::int64_t room = size - (at + shift);
        const auto cap = static_cast<std::int32_t>(
            rng() % static_cast<std::uint64_t>(room + 1));
        std::int32_t direct = 0;
        while (direct < cap && byte(at + direct) == byte(at + shift + direct))
          ++direct;
        ASSERT_EQ(forward_self_agreement(data.data(), shift,
                                         static_cast<std::int32_t>(at), cap,
                                         &forward_memo),
                  direct)
            << "round " << round << " query " << q << " forward from " << at
            << " shift " << shift;
      }
      // Backward below `at`: both at - j and at - j + shift inside the data.
      if (at + shift <= size && at + shift >= 0) {
        const std::int64_t room = std::min(at, at + shift);
        const auto cap = static_cast<std::int32_t>(
            rng() % static_cast<std::uint64_t>(room + 1));
        std::int32_t direct = 0;
        while (direct < cap &&
               byte(at - direct - 1) == byte(at - direct - 1 + shift)) {
          ++direct;
        }
        ASSERT_EQ(backward_self_agreement(data.data(), shift,
                                          static_cast<std::int32_t>(at), cap,
                                          &backward_memo),
                  direct)
            << "round " << round << " query " << q << " backward below " << at
            << " shift " << shift;
      }
    }
  }
}

}  // namespace

namespace {

// The pair buckets as the suffix array places them, counted the slow way.
void expect_buckets_of_sa(const Bytes& old_data, const std::vector<std::int32_t>& sa,
                          const PairBuckets& buckets) {
  const auto n = static_cast<std::int32_t>(old_data.size());
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int32_t p = sa[static_cast<std::size_t>(i)];
    if (p + 1 >= n) continue;  // the one-byte suffix has no pair
    const unsigned b = unsigned{old_data[static_cast<std::size_t>(p)]} << 8 |
                       old_data[static_cast<std::size_t>(p) + 1];
    ASSERT_GE(i, buckets.begin[b]);
    ASSERT_LT(i, buckets.end[b]);
  }
  // nearest: the shortest suffix of each pair, by a walk from the end.
  std::vector<std::int32_t> nearest(kPairBuckets, INT32_MAX);
  for (std::int32_t len = 2; len <= n; ++len) {
    const auto q = static_cast<std::size_t>(n - len);
    const unsigned b = unsigned{old_data[q]} << 8 | old_data[q + 1];
    if (nearest[b] == INT32_MAX) nearest[b] = len;
  }
  for (unsigned b = 0; b < kPairBuckets; ++b) ASSERT_EQ(buckets.nearest[b], nearest[b]) << b;
}

}  // namespace

// Searches that start at the pair buckets give the full search's results,
// also where the old file ends with bytes that begin the new tails (a proper
// prefix of the tail among the suffixes, which steers the full search
// elsewhere): old files ending in "ab", "a" or a stretch that the new file
// repeats (short prefixes up to 20 bytes, and up to 400, more than the
// bucket start checks), at every position, with the buckets counted on one
// and on several threads.
TEST(MatchSearch, BucketStartGivesTheFullSearchResults) {
  auto with_end = [](Bytes data, const std::string& end) {
    data.insert(data.end(), end.begin(), end.end());
    return data;
  };
  Bytes ab_new;
  for (int i = 0; i < 400; ++i) {
    const std::string piece = i % 3 == 0 ? "abq" : i % 3 == 1 ? "a" : "xabab";
    ab_new.insert(ab_new.end(), piece.begin(), piece.end());
  }
  // New data of old random bytes, then pieces of `stretch` from its start,
  // each followed by a byte of its own: the whole stretch (step 0), or
  // pieces that shorten by `step`. Tails inside a whole piece have the
  // old file's end for a short prefix.
  auto repeating = [](const Bytes& stretch, int pieces, int step) {
    Bytes data = random_bytes(3000, 53);
    const auto size = static_cast<int>(stretch.size());
    for (int i = 0; i < pieces; ++i) {
      data.insert(data.end(), stretch.begin(), stretch.end() - (i * step) % size);
      data.push_back(static_cast<std::uint8_t>(i));
    }
    return data;
  };
  const Bytes tail_stretch = random_bytes(20, 52);
  const Bytes repeats_end = repeating(tail_stretch, 50, 1);
  const Bytes long_stretch = random_bytes(400, 59);
  const Bytes repeats_long_end = repeating(long_stretch, 12, 0);
  const struct {
    const char* name;
    Bytes old_data;
    Bytes new_data;
  } cases[] = {
      {"unrelated", random_bytes(5000, 50), random_bytes(5000, 51)},
      {"old ends in ab", with_end(random_bytes(3000, 54), "ab"), ab_new},
      {"old ends in a", with_end(random_bytes(3000, 55), "a"), ab_new},
      {"new repeats old's end", with_end(random_bytes(3000, 56),
                                         std::string(tail_stretch.begin(), tail_stretch.end())),
       repeats_end},
      {"new repeats old's long end",
       with_end(random_bytes(3000, 60), std::string(long_stretch.begin(), long_stretch.end())),
       repeats_long_end},
      {"small alphabet", generate_pair(PairKind::kTextLike, 6000, 57).old_data,
       generate_pair(PairKind::kTextLike, 6000, 58).new_data},
      {"two bytes", bytes_of("ab"), ab_new},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sa = reference_suffix_array(c.old_data);
    const auto n = static_cast<std::int32_t>(c.old_data.size());
    const auto new_size = static_cast<std::int32_t>(c.new_data.size());
    for (const unsigned threads : {1u, 3u}) {
      auto buckets = std::make_unique<PairBuckets>();
      build_pair_buckets(c.old_data.data(), n, threads, buckets.get());
      expect_buckets_of_sa(c.old_data, sa, *buckets);
      SearchMemo memo{};
      for (std::int32_t s = 0; s < new_size; ++s) {
        std::int32_t want_pos = -1;
        const std::int32_t want =
            find_longest_match(sa.data(), c.old_data.data(), n, c.new_data.data() + s,
                               new_size - s, 0, n, &want_pos);
        std::int32_t pos = -1;
        const std::int32_t len = find_longest_match_memo(
            sa.data(), c.old_data.data(), n, c.new_data.data(), new_size, s, &memo, &pos,
            buckets.get());
        ASSERT_EQ((Found{len, pos}), (Found{want, want_pos})) << "position " << s;
      }
    }
  }
}

// The filter of 9-byte strings holds every string of the old file, built on
// several threads (slices that meet in shared words) as on one, and lets
// few others pass: random strings and the old ones with one byte changed.
TEST(MatchFilter, HoldsEveryOldStringAndFewOthers) {
  const struct {
    const char* name;
    Bytes old_data;
  } cases[] = {
      {"random", random_bytes(3 << 20, 90)},
      {"text", generate_pair(PairKind::kTextLike, 1 << 20, 91).old_data},
      {"zeros", Bytes(3 << 20, 0)},
      {"nine bytes", random_bytes(9, 92)},
  };
  std::mt19937_64 rng(93);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<std::int32_t>(c.old_data.size());
    MatchFilter one_thread;
    ASSERT_TRUE(build_match_filter(c.old_data.data(), n, 1, &one_thread));
    for (const unsigned threads : {1u, 4u}) {
      MatchFilter filter;
      ASSERT_TRUE(build_match_filter(c.old_data.data(), n, threads, &filter));
      ASSERT_EQ(filter.bits_log2, one_thread.bits_log2);
      EXPECT_TRUE(std::equal(filter.words.get(),
                             filter.words.get() + (std::size_t{1} << (filter.bits_log2 - 6)),
                             one_thread.words.get()))
          << threads << " threads";
      const std::int64_t grams = n - kFilterGram + 1;
      EXPECT_GE(std::int64_t{1} << filter.bits_log2, 8 * grams);
      for (std::int64_t q = 0; q < grams; ++q) {
        ASSERT_TRUE(may_occur(filter, c.old_data.data() + q)) << q;
      }
      if (grams < 1000) continue;
      int passed = 0;
      constexpr int kTries = 20000;
      for (int i = 0; i < kTries; ++i) {
        std::uint8_t s[kFilterGram];
        std::copy_n(c.old_data.begin() + static_cast<std::ptrdiff_t>(rng() % grams),
                    kFilterGram, s);
        s[rng() % kFilterGram] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        if (i % 2 == 0) {
          for (auto& b : s) b = static_cast<std::uint8_t>(rng());
        }
        passed += may_occur(filter, s) ? 1 : 0;
      }
      // Changed strings may still occur elsewhere in text.
      EXPECT_LT(passed, kTries / 10) << threads << " threads";
    }
  }
  MatchFilter none;
  EXPECT_FALSE(build_match_filter(random_bytes(8, 94).data(), 8, 1, &none));
}
