// SPDX-License-Identifier: MIT
// The delta scan one triple at a time: its full state and the step that
// advances it, shared by the sequential scan and the parallel one.
#pragma once

#include <cstdint>

#include "patch_format.h"
#include "match_filter.h"
#include "match_search.h"
#include "segmented_index.h"

namespace kovrel {

// What one scan reads: the old file, its suffix array (old_size + 1 entries)
// and the new file; optionally the old file's pair buckets, which make short
// searches cheaper. With `index`, the searches go to its segments and
// windows instead (sa, buckets and filter are then unused): for an old file
// above kMaxSegmentSize bytes or a new file above one window.
struct ScanInputs {
  const std::uint8_t* old_data;
  std::int64_t old_size;
  const std::int32_t* sa;
  const std::uint8_t* new_data;
  std::int64_t new_size;
  const PairBuckets* buckets = nullptr;
  const MatchFilter* filter = nullptr;  // optional: lets the scan skip searches
  const SegmentedIndex* index = nullptr;
};

// The scan between two triples. The future triples are a function of
// (next_pos(), prev_scan, prev_pos, and match_pos when next_pos() ==
// new_size) alone: prev_offset always equals prev_pos - prev_scan, every
// cycle that goes on searches again before it reads match_len or match_pos,
// and the memos (the search memo, old_run_memo, the proven stretch) hold only
// facts about the inputs, which make the work cheaper but never change a
// result. So two states with equal keys (see scan_key) produce the same
// triples from then on.
struct ScanState {
  std::int64_t scan_pos;
  std::int64_t match_len;
  std::int64_t match_pos;
  std::int64_t prev_scan;
  std::int64_t prev_pos;
  std::int64_t prev_offset;
  // New bytes [proven_begin, proven_end) agree with the old ones under the
  // alignment of the next forward extension (prev_pos - prev_scan).
  std::int64_t proven_begin;
  std::int64_t proven_end;
  bool done;  // the last triple has been emitted
  RunMemo old_run_memo;
  SearchMemo memo;
  SegmentMemos segment_memos;  // the searches' memos with an index

  // Where the next cycle starts searching.
  std::int64_t next_pos() const { return scan_pos + match_len; }
};

// The part of a state that decides the rest of the scan.
struct ScanKey {
  std::int64_t next_pos;
  std::int64_t prev_scan;
  std::int64_t prev_pos;
  std::int64_t final_match_pos;  // match_pos if next_pos == new_size, else 0
  bool done;                     // then next_pos is new_size
  bool operator==(const ScanKey&) const = default;
};

// The key of `s`; its next_pos never decreases from triple to triple and
// rises at every triple but the last.
ScanKey scan_key(const ScanState& s, std::int64_t new_size);

// The state at the start of the scan (done at once for an empty new file).
void start_scan(const ScanInputs& in, ScanState* s);

// A guessed state for a scan that starts at new position `at` (0 <= at <=
// new_size) as if a triple had just ended there: its triples are right once
// its key meets a key of the true scan.
void guess_scan_state(const ScanInputs& in, std::int64_t at, ScanState* s);

// The scan inside a cycle, about to search at scan_pos < new_size. Until the
// next triple its moves depend on this alone: old_score, the other thing a
// cycle tracks, counts the agreeing pairs between scan_pos and score_end
// under prev_offset (negated when score_end lies behind), and the searches
// are functions of the position. So two scans with equal cycle keys reach
// the next triple at the same exit, whatever their prev_scan and prev_pos.
struct CycleKey {
  std::int64_t scan_pos;
  std::int64_t score_end;
  std::int64_t prev_offset;
  bool operator==(const CycleKey&) const = default;
};

// A cycle key with the old_score that goes with it.
struct CyclePoint {
  CycleKey key;
  std::int64_t old_score;
};

// Where the cycles end and a triple is emitted: the state's scan_pos,
// match_len and match_pos right after that triple.
struct CycleExit {
  std::int64_t scan_pos;
  std::int64_t match_len;
  std::int64_t match_pos;
};

// Searches at which scan_next_triple shows its cycle point to a hook: the
// first of every cycle, every one at a multiple of this, and the first after
// a resume.
inline constexpr std::int64_t kCycleStride = 4096;

// What a hook tells the scan to do at a cycle point.
enum class CycleMove {
  kGoOn,
  kExit,    // the cycles from here end at *exit: emit the triple
  kResume,  // the cycles from here pass through the later point *resume
  kStop,    // stop: scan_next_triple returns false and leaves the state as it was
};

// Sees the cycle points of a scan. kExit and kResume must come from another
// scan that passed the same cycle key (and so made the same moves).
struct CycleHook {
  CycleMove (*at)(void* context, const CyclePoint& here, CycleExit* exit, CyclePoint* resume);
  void* context;
};

// Runs the scan to its next triple and stores it in *out; false (and no
// triple) once the scan is done, or when `hook` (if not null; it sees the
// cycle points) stops it.
bool scan_next_triple(const ScanInputs& in, ScanState* s, ControlTriple* out,
                      const CycleHook* hook = nullptr);

}  // namespace kovrel
