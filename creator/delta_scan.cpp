// The delta scan: one pass over the new file that chooses the control triples.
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
// The forward run becomes diff bytes (new - old, modulo 256), the gap to the
// backward run extra bytes, and old_seek moves the old position from the end
// of the forward run to the start of the backward one. The three fields go to
// the compressor at once, 8 bytes each. The backward run is not written here:
// it opens the next triple's forward extension, which starts at prev_scan =
// scan_pos - back_len, prev_pos = match_pos - back_len.
//
// Sizes: old_size + new_size may reach 2^31 or more, so positions plus
// prev_offset (which lies in (-new_size, old_size)) and the doubled counts of
// the extension scores are formed in 64 bits, and the take test is written
// match_len - old_score > 8 (old_score + 8 could pass INT32_MAX); below 2^31
// this is the same arithmetic. Every other value is a position or length
// within one file, or the difference of two positions of the old file.
//
// The extension scores are walked eight pairs at a time where a chunk agrees
// everywhere (the score climbs by one per byte, so only its end can be a new
// best) or disagrees everywhere (the score falls and no byte of it can be a
// new best); mixed chunks go byte by byte, so the chosen lengths are those of
// the byte-wise rule.
#include "creator/delta_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/diagnostics.h"
#include "common/patch_format.h"
#include "creator/match_search.h"

namespace {

constexpr std::int32_t kTakeMargin = 8;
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

// Number of k in [begin, end) with old_data[k + offset] == new_data[k], where
// only k + offset < old_size count. The caller guarantees k + offset >= 0.
std::int32_t count_agreeing(const std::uint8_t* old_data, std::int32_t old_size,
                            const std::uint8_t* new_data, std::int32_t begin,
                            std::int32_t end, std::int64_t offset) {
  // Only k < old_size - offset pair with an old byte.
  const std::int64_t count =
      std::min<std::int64_t>(end, std::int64_t{old_size} - offset) - begin;
  if (count <= 0) return 0;
  const std::uint8_t* o = old_data + (begin + offset);
  const std::uint8_t* n = new_data + begin;
  std::int32_t agreeing = 0;
  std::int64_t i = 0;
  for (; count - i >= 8; i += 8) {
    agreeing += std::popcount(zero_byte_mask(load64(o + i) ^ load64(n + i)));
  }
  for (; i < count; ++i) agreeing += o[i] == n[i] ? 1 : 0;
  return agreeing;
}

// Length in [0, limit] of the best run under one alignment, walking forward
// from old_run[0] / new_run[0]: the shortest length with the highest
// 2 * agreeing - length, 0 unless some length scores above 0.
std::int32_t forward_extension(const std::uint8_t* old_run,
                               const std::uint8_t* new_run, std::int32_t limit) {
  std::int64_t score = 0;
  std::int64_t best = 0;
  std::int32_t best_len = 0;
  std::int32_t i = 0;
  while (limit - i >= 8) {
    const std::uint64_t x = load64(old_run + i) ^ load64(new_run + i);
    if (x == 0) {
      score += 8;
      if (score > best) {
        best = score;
        best_len = i + 8;
      }
      i += 8;
    } else if (zero_byte_mask(x) == 0) {
      score -= 8;
      i += 8;
    } else {
      for (const std::int32_t end = i + 8; i < end; ++i) {
        score += old_run[i] == new_run[i] ? 1 : -1;
        if (score > best) {
          best = score;
          best_len = i + 1;
        }
      }
    }
  }
  for (; i < limit; ++i) {
    score += old_run[i] == new_run[i] ? 1 : -1;
    if (score > best) {
      best = score;
      best_len = i + 1;
    }
  }
  return best_len;
}

// The same rule walking backward: length i pairs old_end[-1 .. -i] with
// new_end[-1 .. -i].
std::int32_t backward_extension(const std::uint8_t* old_end,
                                const std::uint8_t* new_end,
                                std::int32_t limit) {
  std::int64_t score = 0;
  std::int64_t best = 0;
  std::int32_t best_len = 0;
  std::int32_t i = 0;
  while (limit - i >= 8) {
    const std::uint64_t x = load64(old_end - i - 8) ^ load64(new_end - i - 8);
    if (x == 0) {
      score += 8;
      if (score > best) {
        best = score;
        best_len = i + 8;
      }
      i += 8;
    } else if (zero_byte_mask(x) == 0) {
      score -= 8;
      i += 8;
    } else {
      for (const std::int32_t end = i + 8; i < end; ++i) {
        score += old_end[-i - 1] == new_end[-i - 1] ? 1 : -1;
        if (score > best) {
          best = score;
          best_len = i + 1;
        }
      }
    }
  }
  for (; i < limit; ++i) {
    score += old_end[-i - 1] == new_end[-i - 1] ? 1 : -1;
    if (score > best) {
      best = score;
      best_len = i + 1;
    }
  }
  return best_len;
}

// Encodes one offset field into `field` and hands its 8 bytes to the control
// compressor; a failing write ends the tool.
void write_field(BZFILE* control, int* bz2err, std::uint8_t* field,
                 std::int32_t value) {
  encode_offset(value, field);
  BZ2_bzWrite(bz2err, control, field, static_cast<int>(kOffsetFieldSize));
  if (*bz2err != BZ_OK) fatal("BZ2_bzWrite, bz2err = %d", *bz2err);
}

}  // namespace

ScanFill delta_scan(const std::uint8_t* old_data, std::int32_t old_size,
                    const std::int32_t* sa, const std::uint8_t* new_data,
                    std::int32_t new_size, std::uint8_t* diff_buf,
                    std::uint8_t* extra_buf, BZFILE* control, int* bz2err) {
  ScanFill fill{0, 0};
  if (new_size <= 0) return fill;

  std::uint8_t field[kOffsetFieldSize];
  std::int32_t scan_pos = 0;
  std::int32_t match_len = 0;
  std::int32_t match_pos = 0;
  std::int32_t prev_scan = 0;
  std::int32_t prev_pos = 0;
  std::int64_t prev_offset = 0;
  SearchMemo memo{};

  while (true) {
    scan_pos += match_len;
    std::int32_t old_score = 0;
    std::int32_t score_end = scan_pos;
    while (scan_pos < new_size) {
      match_len = find_longest_match_memo(sa, old_data, old_size, new_data,
                                          new_size, scan_pos, &memo,
                                          &match_pos);
      const std::int32_t match_end = scan_pos + match_len;
      if (score_end < match_end) {
        old_score += count_agreeing(old_data, old_size, new_data, score_end,
                                    match_end, prev_offset);
        score_end = match_end;
      }
      if ((match_len == old_score && match_len != 0) ||
          match_len - old_score > kTakeMargin) {
        break;
      }
      const std::int64_t aligned = scan_pos + prev_offset;
      if (aligned < old_size && old_data[aligned] == new_data[scan_pos]) {
        --old_score;
      }
      ++scan_pos;
    }
    if (match_len == old_score && scan_pos != new_size) continue;

    std::int32_t fwd_len =
        forward_extension(old_data + prev_pos, new_data + prev_scan,
                          std::min(scan_pos - prev_scan, old_size - prev_pos));
    std::int32_t back_len = 0;
    if (scan_pos != new_size) {
      back_len = backward_extension(old_data + match_pos, new_data + scan_pos,
                                    std::min(scan_pos - prev_scan, match_pos));
    }

    if (prev_scan + fwd_len > scan_pos - back_len) {
      const std::int32_t overlap_len =
          (prev_scan + fwd_len) - (scan_pos - back_len);
      const std::uint8_t* shared = new_data + (scan_pos - back_len);
      const std::uint8_t* under_prev = old_data + (prev_pos + fwd_len - overlap_len);
      const std::uint8_t* under_match = old_data + (match_pos - back_len);
      std::int32_t score = 0;
      std::int32_t best = 0;
      std::int32_t split_len = 0;
      for (std::int32_t k = 0; k < overlap_len; ++k) {
        if (shared[k] == under_prev[k]) ++score;
        if (shared[k] == under_match[k]) --score;
        if (score > best) {
          best = score;
          split_len = k + 1;
        }
      }
      fwd_len += split_len - overlap_len;
      back_len -= split_len;
    }

    for (std::int32_t k = 0; k < fwd_len; ++k) {
      diff_buf[fill.diff_fill + k] = static_cast<std::uint8_t>(
          new_data[prev_scan + k] - old_data[prev_pos + k]);
    }
    const std::int32_t extra_len = (scan_pos - back_len) - (prev_scan + fwd_len);
    if (extra_len > 0) {
      std::memcpy(extra_buf + fill.extra_fill, new_data + prev_scan + fwd_len,
                  static_cast<std::size_t>(extra_len));
    }
    fill.diff_fill += fwd_len;
    fill.extra_fill += extra_len;

    write_field(control, bz2err, field, fwd_len);
    write_field(control, bz2err, field, extra_len);
    write_field(control, bz2err, field,
                (match_pos - back_len) - (prev_pos + fwd_len));

    prev_scan = scan_pos - back_len;
    prev_pos = match_pos - back_len;
    prev_offset = std::int64_t{match_pos} - scan_pos;
    if (scan_pos >= new_size) break;
  }
  return fill;
}
