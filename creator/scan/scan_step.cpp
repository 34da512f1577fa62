// SPDX-License-Identifier: MIT
// The delta scan's step: one pass over the new file, triple by triple, that
// chooses the control triples.
//
// Algorithm
// ---------
// The scan keeps the alignment of the last match it took, prev_offset =
// match_pos - scan_pos, and works in cycles. A cycle first jumps over the
// previous match, then searches position after position: at each scan_pos it
// asks for the longest match (match_pos, match_len), exactly as
// find_longest_match finds it but through a search memo that hands what one
// search learnt to the next. It compares the match with old_score, the number
// of bytes in [scan_pos, score_end) that prev_offset already gets right.
// score_end only grows within a cycle, so every new position is counted into
// old_score once and out of it once (when the scan steps past it); no
// stretch is rescanned.
//
//   match_len == old_score != 0   the old alignment reproduces the match:
//                                 skip it without a triple (jump over it).
//   match_len > old_score + 8     worth a triple: emit one.
//   otherwise                     step one byte and search again.
// Reaching the end of the new file always emits the last triple.
//
// An emitted triple covers [prev_scan, scan_pos - back_len):
//   forward extension   the shortest prefix of [prev_scan, scan_pos) under
//                       the old alignment (from prev_pos) with the highest
//                       score 2 * agreeing - length (0 unless it beats 0);
//   backward extension  the same backwards from (scan_pos, match_pos), at
//                       most match_pos long; none for the last triple;
//   overlap split       if the two claim common bytes, the earliest prefix
//                       of the shared stretch that favours the old alignment
//                       most stays forward, the rest goes backward.
// The forward run becomes the diff run, the gap to the backward run the extra
// run, and old_seek moves the old position from the end of the forward run to
// the start of the backward one. The backward run is not emitted here:
// it opens the next triple's forward extension, which starts at prev_scan =
// scan_pos - back_len, prev_pos = match_pos - back_len.
//
// Quiet steps: in new data that the old file does not hold, nearly every
// search finds a few bytes and the scan steps on. A filter of the old
// file's 9-byte strings tells when no match at scan_pos can reach 9 bytes;
// when also none of the 8 pairs from scan_pos agrees under prev_offset (and
// score_end lies at most 8 ahead), old_score after that search would be 0,
// so the search could neither skip nor take its match, and the scan steps
// on without it. Its score_end becomes scan_pos + 8, past every match end
// it could have had: the pairs in between agree nowhere, so old_score is
// the same either way and every later decision too. The last positions of
// the new file are always searched, so the final triple's old_seek comes
// from the same search.
//
// Repeated stretches: in periodic data every period can bring a match whose
// backward extension reaches back to prev_scan, so prev_scan stays put while
// scan_pos moves on, and walking the whole stretch again for every triple
// would cost quadratic time. So each emission passes on which new bytes it
// proved equal to old ones (proven_begin, proven_end), and the next one steps
// over them instead of reading them again.
#include "scan_step.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "patch_format.h"
#include "match_search.h"

namespace kovrel {

namespace {

constexpr std::int64_t kTakeMargin = 8;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bit 7 of every byte of x that is zero, nothing else (exact, no carries
// between bytes).
std::uint64_t zero_byte_mask(std::uint64_t x) {
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Number of zero bytes of x: the flags of zero_byte_mask summed into the top
// byte by one multiplication (at most 8, so no carry leaves it), as plain
// x86-64 has no popcount instruction and std::popcount becomes a call.
std::int64_t agreeing_bytes(std::uint64_t x) {
  return static_cast<std::int64_t>(((zero_byte_mask(x) >> 7) * 0x0101010101010101ULL) >> 56);
}

// Number of k in [begin, end) with old_data[k + offset] == new_data[k], where
// only k + offset < old_size count. The caller guarantees k + offset >= 0.
std::int64_t count_agreeing(const std::uint8_t* old_data, std::int64_t old_size,
                            const std::uint8_t* new_data, std::int64_t begin,
                            std::int64_t end, std::int64_t offset) {
  // Only k < old_size - offset pair with an old byte.
  const std::int64_t count =
      std::min<std::int64_t>(end, std::int64_t{old_size} - offset) - begin;
  if (count <= 0) return 0;
  const std::uint8_t* o = old_data + (begin + offset);
  const std::uint8_t* n = new_data + begin;
  std::int64_t agreeing = 0;
  std::int64_t i = 0;
  for (; count - i >= 8; i += 8) {
    agreeing += agreeing_bytes(load64(o + i) ^ load64(n + i));
  }
  for (; i < count; ++i) agreeing += o[i] == n[i] ? 1 : 0;
  return agreeing;
}

// Positions this close to the end of the new file are never stepped over
// (the filter needs 9 bytes), so the scan's last search is at new_size - 1.
constexpr std::int64_t kQuietTail = kFilterGram;
// The filter word of the position this far ahead is fetched while the scan
// is here: a quiet step takes a few nanoseconds, a filter word from memory
// ten times as long.
constexpr std::int64_t kAnnounceAhead = 16;

// Running state of one extension walk: pair i (i = 0, 1, ...) of the walk
// adds 1 to the score when its bytes agree and subtracts 1 otherwise, and
// best_len is the shortest length with the highest score (0 unless some
// length scores above 0). The walk goes eight pairs at a time where a chunk
// agrees everywhere or disagrees everywhere, and steps over stretches known
// to agree at once; the lengths chosen are exactly those of the byte-wise
// rule.
struct ExtensionWalk {
  std::int64_t score = 0;
  std::int64_t best = 0;
  std::int64_t best_len = 0;
  std::int64_t agree_run = -1;  // index of the first disagreeing pair, if seen
};

// Pairs [begin, end) are known to agree: the score climbs by one per pair,
// so only `end` can be a new best, and it is one exactly when the final
// score beats the best so far.
void walk_agreeing(ExtensionWalk* w, std::int64_t begin, std::int64_t end) {
  w->score += end - begin;
  if (w->score > w->best) {
    w->best = w->score;
    w->best_len = end;
  }
}

void walk_pair(ExtensionWalk* w, std::int64_t i, bool agrees) {
  if (!agrees && w->agree_run < 0) w->agree_run = i;
  w->score += agrees ? 1 : -1;
  if (w->score > w->best) {
    w->best = w->score;
    w->best_len = i + 1;
  }
}

// Walks pairs [begin, end), eight at a time where a chunk agrees everywhere
// (see walk_agreeing) or disagrees everywhere (the score falls below the
// best, so nothing changes but the score), byte by byte otherwise. Forward,
// pair i is old_at[i], new_at[i]; backward, old_at[-1 - i], new_at[-1 - i].
template <bool kBackward>
void walk_pairs(ExtensionWalk* w, const std::uint8_t* old_at,
                const std::uint8_t* new_at, std::int64_t begin,
                std::int64_t end) {
  auto agrees = [&](std::int64_t i) {
    return kBackward ? old_at[-1 - i] == new_at[-1 - i]
                     : old_at[i] == new_at[i];
  };
  std::int64_t i = begin;
  while (end - i >= 8) {
    const std::uint64_t x =
        kBackward ? load64(old_at - i - 8) ^ load64(new_at - i - 8)
                  : load64(old_at + i) ^ load64(new_at + i);
    if (x == 0) {
      walk_agreeing(w, i, i + 8);
      i += 8;
    } else if (zero_byte_mask(x) == 0) {
      if (w->agree_run < 0) w->agree_run = i;
      w->score -= 8;
      i += 8;
    } else {
      for (const std::int64_t stop = i + 8; i < stop; ++i)
        walk_pair(w, i, agrees(i));
    }
  }
  for (; i < end; ++i) walk_pair(w, i, agrees(i));
}

// Sizes: every position, length and score is an int64_t. Both files hold at
// most 2^62 bytes, so positions plus prev_offset (which lies in (-new_size,
// old_size)), differences of positions and the extension scores stay far
// from overflow.

// Where the scan is within its cycles: the position searched and the match
// found there.
struct Cursor {
  std::int64_t scan_pos;
  std::int64_t match_len;
  std::int64_t match_pos;
};

// How a cycle ended: with a match worth a triple (or the end of the new
// file, or a hook's exit), with a match the old alignment reproduces (jumped
// over, and the next cycle begins), or stopped by the hook.
enum class CycleEnd { kTake, kJump, kStop };

// The longest match at scan_pos, through the search memo or the segmented
// index.
std::int64_t search_at(const ScanInputs& in, ScanState* st, std::int64_t scan_pos,
                       std::int64_t quiet_end, std::int64_t* match_pos) {
  if (in.index != nullptr) {
    return segmented_longest_match(*in.index, in.old_data, in.new_data, in.new_size, scan_pos,
                                   &st->segment_memos, match_pos);
  }
  // Both files fit the search's int32_t positions here.
  std::int32_t pos = 0;
  const std::int64_t len = find_longest_match_memo(
      in.sa, in.old_data, static_cast<std::int32_t>(in.old_size), in.new_data,
      static_cast<std::int32_t>(in.new_size), static_cast<std::int32_t>(scan_pos), &st->memo,
      &pos, in.buckets, in.filter, static_cast<std::int32_t>(quiet_end), st->prev_offset);
  *match_pos = pos;
  return len;
}

// Shows the cycle point to the hook and takes its move: an exit sets the
// cursor, a resume the point.
CycleMove visit_hook(const CycleHook& hook, std::int64_t prev_offset, Cursor* c,
                     std::int64_t* score_end, std::int64_t* old_score) {
  CycleExit exit;
  CyclePoint resume;
  const CycleMove move = hook.at(
      hook.context, CyclePoint{{c->scan_pos, *score_end, prev_offset}, *old_score}, &exit, &resume);
  if (move == CycleMove::kExit) {
    *c = Cursor{exit.scan_pos, exit.match_len, exit.match_pos};
  } else if (move == CycleMove::kResume) {
    c->scan_pos = resume.key.scan_pos;
    *score_end = resume.key.score_end;
    *old_score = resume.old_score;
  }
  return move;
}

// One cycle from c->scan_pos: searches position after position until a
// match is worth a triple or the old alignment reproduces it.
CycleEnd run_cycle(const ScanInputs& in, ScanState* st, const CycleHook* hook, Cursor* c) {
  const std::uint8_t* const old_data = in.old_data;
  const std::int64_t old_size = in.old_size;
  const std::uint8_t* const new_data = in.new_data;
  const std::int64_t new_size = in.new_size;
  const std::int64_t prev_offset = st->prev_offset;
  const MatchFilter* const filter = in.filter;
  const std::int64_t quiet_end = new_size - kQuietTail;
  std::int64_t old_score = 0;
  std::int64_t score_end = c->scan_pos;
  bool show = true;  // the first search of a cycle, or the first after a resume
  while (c->scan_pos < new_size) {
    if (hook != nullptr && (show || c->scan_pos % kCycleStride == 0)) {
      const CycleMove move = visit_hook(*hook, prev_offset, c, &score_end, &old_score);
      if (move == CycleMove::kExit) return CycleEnd::kTake;
      if (move == CycleMove::kStop) return CycleEnd::kStop;
      if (move == CycleMove::kResume) {
        show = true;  // the hook sees the resume point too
        continue;
      }
    }
    show = false;
    const std::int64_t scan_pos = c->scan_pos;
    // Right after a search that found 9 bytes or more, the next position
    // nearly always has 8 of them and the filter would only be asked in
    // vain: it is asked again once a search comes back short. A rule of
    // the data alone, and quiet steps are exact wherever they are taken.
    const bool ask_filter = filter != nullptr && c->match_len < kFilterGram;
    if (ask_filter && scan_pos + kAnnounceAhead < quiet_end) {
      announce_filter_word(*filter, new_data + scan_pos + kAnnounceAhead);
    }
    if (ask_filter && scan_pos < quiet_end && score_end - scan_pos <= kTakeMargin &&
        quiet_position(*filter, old_data, old_size, new_data, scan_pos, prev_offset)) {
      // No match here reaches 9 bytes and none of the next 8 pairs agrees
      // under prev_offset, so old_score stays 0 and the search would only
      // step on (see Quiet steps).
      old_score = 0;
      score_end = scan_pos + kTakeMargin;
      ++c->scan_pos;
      continue;
    }
    c->match_len = search_at(in, st, scan_pos, quiet_end, &c->match_pos);
    const std::int64_t match_end = scan_pos + c->match_len;
    if (score_end < match_end) {
      old_score += count_agreeing(old_data, old_size, new_data, score_end, match_end, prev_offset);
      score_end = match_end;
    }
    if (c->match_len == old_score && c->match_len != 0) return CycleEnd::kJump;
    if (c->match_len - old_score > kTakeMargin) return CycleEnd::kTake;
    const std::int64_t aligned = scan_pos + prev_offset;
    if (aligned < old_size && old_data[aligned] == new_data[scan_pos]) --old_score;
    ++c->scan_pos;
  }
  return CycleEnd::kTake;
}

// An extension walk and how far it could reach.
struct Extension {
  ExtensionWalk walk;
  std::int64_t limit = 0;
  // Pairs from the start that agree (the whole limit when none differs).
  std::int64_t agreeing() const { return walk.agree_run < 0 ? limit : walk.agree_run; }
};

// Forward extension under the previous alignment, from prev_scan; the pairs
// that the last emission proved equal are not compared again.
Extension extend_forward(const ScanInputs& in, const ScanState& st, std::int64_t scan_pos) {
  Extension fwd;
  fwd.limit = std::min(scan_pos - st.prev_scan, in.old_size - st.prev_pos);
  const std::uint8_t* old_at = in.old_data + st.prev_pos;
  const std::uint8_t* new_at = in.new_data + st.prev_scan;
  std::int64_t i = 0;
  if (st.proven_end > st.proven_begin) {
    const std::int64_t begin = std::min(st.proven_begin - st.prev_scan, fwd.limit);
    const std::int64_t end = std::min(st.proven_end - st.prev_scan, fwd.limit);
    walk_pairs<false>(&fwd.walk, old_at, new_at, 0, begin);
    walk_agreeing(&fwd.walk, begin, end);
    i = end;
  }
  walk_pairs<false>(&fwd.walk, old_at, new_at, i, fwd.limit);
  return fwd;
}

// Backward extension under the new alignment, from scan_pos (none at the
// end of the new file). Below proven_end the new bytes equal old bytes under
// the previous alignment, so there a pair agrees exactly when two old bytes
// do, which backward_self_agreement answers without reading the same stretch
// again and again.
Extension extend_backward(const ScanInputs& in, ScanState* st, const Cursor& c) {
  Extension back;
  if (c.scan_pos == in.new_size) return back;
  const std::int64_t scan_pos = c.scan_pos;
  const std::int64_t match_pos = c.match_pos;
  back.limit = std::min(scan_pos - st->prev_scan, match_pos);
  const std::uint8_t* old_at = in.old_data + match_pos;
  const std::uint8_t* new_at = in.new_data + scan_pos;
  std::int64_t i = 0;
  if (st->proven_end > st->proven_begin) {
    const std::int64_t gap = std::min(scan_pos - st->proven_end, back.limit);
    walk_pairs<true>(&back.walk, old_at, new_at, 0, gap);
    const std::int64_t span = std::min(st->proven_end - st->proven_begin, back.limit - gap);
    const std::int64_t prev_alignment = st->prev_pos - st->prev_scan;
    const std::int64_t run = backward_self_agreement(
        in.old_data, (match_pos - scan_pos) - prev_alignment, st->proven_end + prev_alignment,
        span, &st->old_run_memo);
    walk_agreeing(&back.walk, gap, gap + run);
    i = gap + run;
  }
  walk_pairs<true>(&back.walk, old_at, new_at, i, back.limit);
  return back;
}

// The shared stretch of overlap_len bytes at `shared`, under the previous
// alignment (`under_prev`) and the new one (`under_match`): the length of
// its earliest prefix that favours the previous alignment most (0 unless
// some prefix favours it). Eight bytes with the same agreement under both
// alignments leave the score unchanged and are stepped over.
std::int64_t split_overlap(const std::uint8_t* shared, const std::uint8_t* under_prev,
                           const std::uint8_t* under_match, std::int64_t overlap_len) {
  std::int64_t score = 0;
  std::int64_t best = 0;
  std::int64_t split_len = 0;
  std::int64_t k = 0;
  while (k < overlap_len) {
    if (overlap_len - k >= 8) {
      const std::uint64_t word = load64(shared + k);
      if (zero_byte_mask(word ^ load64(under_prev + k)) ==
          zero_byte_mask(word ^ load64(under_match + k))) {
        k += 8;
        continue;
      }
    }
    for (const std::int64_t stop = std::min(k + 8, overlap_len); k < stop; ++k) {
      if (shared[k] == under_prev[k]) ++score;
      if (shared[k] == under_match[k]) --score;
      if (score > best) {
        best = score;
        split_len = k + 1;
      }
    }
  }
  return split_len;
}

// Emits the triple that ends at the cursor's match and moves the state past
// it.
void emit_triple(const ScanInputs& in, ScanState* st, const Cursor& c, ControlTriple* out) {
  const Extension fwd = extend_forward(in, *st, c.scan_pos);
  const Extension back = extend_backward(in, st, c);
  const std::int64_t prev_scan = st->prev_scan;
  const std::int64_t prev_pos = st->prev_pos;
  std::int64_t fwd_len = fwd.walk.best_len;
  std::int64_t back_len = back.walk.best_len;
  if (prev_scan + fwd_len > c.scan_pos - back_len) {
    const std::int64_t overlap_len = (prev_scan + fwd_len) - (c.scan_pos - back_len);
    // When both extensions agree everywhere they reach, every shared byte
    // adds 1 and subtracts 1, so the score stays 0 and the split with it.
    const bool all_agree = fwd_len <= fwd.agreeing() && back_len <= back.agreeing();
    const std::int64_t split_len =
        all_agree ? 0
                  : split_overlap(in.new_data + (c.scan_pos - back_len),
                                  in.old_data + (prev_pos + fwd_len - overlap_len),
                                  in.old_data + (c.match_pos - back_len), overlap_len);
    fwd_len += split_len - overlap_len;
    back_len -= split_len;
  }
  const std::int64_t extra_len = (c.scan_pos - back_len) - (prev_scan + fwd_len);
  *out = {fwd_len, extra_len, (c.match_pos - back_len) - (prev_pos + fwd_len)};

  // Under the new alignment the match agrees, and so does the backward run
  // when it met no differing pair: the next forward extension starts with
  // these bytes.
  st->proven_begin = back_len <= back.agreeing() ? c.scan_pos - back_len : c.scan_pos;
  st->proven_end = c.scan_pos + c.match_len;
  st->prev_scan = c.scan_pos - back_len;
  st->prev_pos = c.match_pos - back_len;
  st->prev_offset = c.match_pos - c.scan_pos;
  st->scan_pos = c.scan_pos;
  st->match_len = c.match_len;
  st->match_pos = c.match_pos;
  st->done = c.scan_pos >= in.new_size;
}

}  // namespace

bool scan_next_triple(const ScanInputs& in, ScanState* st, ControlTriple* out,
                      const CycleHook* hook) {
  if (st->done) return false;
  Cursor c{st->scan_pos, st->match_len, st->match_pos};
  CycleEnd end;
  do {
    c.scan_pos += c.match_len;  // over the last match: a triple's or a jumped one
    end = run_cycle(in, st, hook, &c);
  } while (end == CycleEnd::kJump);
  if (end == CycleEnd::kStop) return false;
  emit_triple(in, st, c, out);
  return true;
}

ScanKey scan_key(const ScanState& s, std::int64_t new_size) {
  if (s.done) return {new_size, s.prev_scan, s.prev_pos, 0, true};
  const std::int64_t next = s.next_pos();
  return {next, s.prev_scan, s.prev_pos, next == new_size ? s.match_pos : 0,
          false};
}

void start_scan(const ScanInputs& in, ScanState* s) {
  guess_scan_state(in, 0, s);
  s->prev_pos = 0;
  s->prev_offset = 0;
}

void guess_scan_state(const ScanInputs& in, std::int64_t at, ScanState* s) {
  s->scan_pos = at;
  s->match_len = 0;
  s->match_pos = 0;
  s->prev_scan = at;
  // The same alignment as at the start of the files, kept inside the old one.
  s->prev_pos = std::min(at, in.old_size);
  s->prev_offset = std::int64_t{s->prev_pos} - at;
  s->proven_begin = 0;
  s->proven_end = 0;
  s->done = at >= in.new_size;
  s->old_run_memo = RunMemo{};
  s->memo = SearchMemo{};
  s->segment_memos.window = -1;
}

}  // namespace kovrel
