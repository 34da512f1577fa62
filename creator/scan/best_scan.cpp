// SPDX-License-Identifier: MIT
// The segmented greedy scan with chosen take margin and extension rule, for
// the smallest-patch mode.
//
// Algorithm
// ---------
// Measured on real pairs, the plain scan's bytes go mostly to the control
// stream wherever it takes many short matches: on minified JavaScript 84 % of
// the patch is control stream, about 4.7 compressed bytes per triple, and
// most triples carry a diff run of about 20 bytes and no extra byte. A match
// that is 9 bytes better than the previous alignment saves fewer bytes in
// the diff and extra streams than its triple costs. Elsewhere (a package of
// binaries) the extensions stop too early: diff runs that went on through
// stretches with 40 % of bytes agreeing beat the extra bytes in between by
// 6 %. The scan here is the same greedy cycle with the margin and the
// extension's score as parameters (a ScanProfile); the caller runs several
// and keeps whatever compresses smallest, segment by segment.
//
// One cycle, from scan_pos = the end of the previous match:
//   search at scan_pos: (match_pos, match_len), the longest match;
//   old_score = bytes of [scan_pos, scan_pos + match_len) that the previous
//   alignment (prev_offset) reproduces, counted incrementally;
//   match_len == old_score != 0        skip the match, keep the alignment;
//   match_len > old_score + margin     take it: emit a triple;
//   otherwise                          step one byte and search again.
// A taken match closes the triple that began at prev_scan: a forward
// extension of the previous alignment (the shortest prefix with the best
// agree_weight * agreeing - length_weight * length, the plain scan's being
// 2 * agreeing - length), extra bytes, and a backward extension of the new
// match (scored the same way, at most kMaxBackward bytes), the overlap of the
// two split where the running preference for the old alignment peaks.
// Before that, the taken match moves to the old position nearest the
// previous alignment among those with the same match_len bytes (when there
// are at most kMaxEqualMatches): the seek is then short, and the control
// stream compresses better (0.5 to 1.5 % smaller patches on text, packages
// and minified code).
//
// Segments: the new file is cut every kBestSegmentBytes, whatever the thread
// count, and each segment is scanned on its own, starting at the alignment
// of a match searched at its first byte. Matches are cut at the segment's
// end. Triples are kept as (diff_len, extra_len, old start of the diff run);
// joining the segments in order turns the old starts into old_seek values.
// The cost of the cut is one triple or so per segment, against a patch of
// thousands of triples per segment on the pairs where the margin matters.
// Since segments stand alone, the triples of different profiles can be
// joined segment by segment: the mixture takes, for each, the profile whose
// segment compresses smallest on its own.
//
// kMaxBackward bounds the work on periodic data, where a backward extension
// could reach back over the whole stretch at every period. Real ones do pass
// 4 KiB: capped there, a package pair came out 1.7 % larger.
#include "best_scan.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <bzlib.h>

#include "bzip2_blocks.h"
#include "match_search.h"
#include "thread_start.h"

namespace kovrel {

namespace {

constexpr std::int32_t kMaxBackward = 1 << 16;
// Block size (in 100 k) of the compressors that measure segments.
constexpr int kMeasureLevel = 3;
// Equal matches weighed for the one nearest the previous alignment.
constexpr std::int32_t kMaxEqualMatches = 64;

// A triple before the segments are joined: the old position of its diff run
// instead of the seek that follows it.
struct Span {
  std::int32_t diff_len;
  std::int32_t extra_len;
  std::int32_t diff_old;
};

// True when old[new_pos + offset] exists and equals new[new_pos].
bool agrees(const ScanInputs& in, std::int64_t new_pos, std::int64_t offset) {
  const std::int64_t old_pos = new_pos + offset;
  return old_pos >= 0 && old_pos < in.old_size &&
         in.old_data[old_pos] == in.new_data[new_pos];
}

// Sign of the first `len` bytes of the old suffix at p against key, a
// suffix that ends early counting as smaller.
int compare_prefix(const ScanInputs& in, std::int32_t p, const std::uint8_t* key,
                   std::int32_t len) {
  const auto common = static_cast<std::int32_t>(std::min<std::int64_t>(len, in.old_size - p));
  const int c = std::memcmp(in.old_data + p, key, static_cast<std::size_t>(common));
  if (c != 0) return c;
  return common < len ? -1 : 0;
}

// Among the old positions whose next `len` bytes equal new[scan_pos, +len)
// (found by two binary searches over the suffix array), the one nearest to
// `target`, the lower on a tie; `found` when there are more than
// kMaxEqualMatches of them.
std::int32_t nearest_equal_match(const ScanInputs& in, std::int32_t scan_pos, std::int32_t len,
                                 std::int32_t found, std::int64_t target) {
  const std::uint8_t* key = in.new_data + scan_pos;
  std::int32_t lo = 0;
  auto hi = static_cast<std::int32_t>(in.old_size + 1);
  while (lo < hi) {  // first suffix not below the key
    const std::int32_t mid = lo + (hi - lo) / 2;
    if (compare_prefix(in, in.sa[mid], key, len) < 0) lo = mid + 1; else hi = mid;
  }
  const std::int32_t first = lo;
  // in.old_size + 1 entries, at most 2^31 - 1 here: the bounds stay in range.
  hi = static_cast<std::int32_t>(std::min<std::int64_t>(
      std::int64_t{in.old_size} + 1, std::int64_t{first} + kMaxEqualMatches + 1));
  while (lo < hi) {  // first suffix above it, if near
    const std::int32_t mid = lo + (hi - lo) / 2;
    if (compare_prefix(in, in.sa[mid], key, len) <= 0) lo = mid + 1; else hi = mid;
  }
  if (lo - first > kMaxEqualMatches) return found;
  std::int32_t best = found;
  for (std::int32_t i = first; i < lo; ++i) {
    const std::int32_t p = in.sa[i];
    const std::int64_t d = std::abs(p - target);
    const std::int64_t best_d = std::abs(best - target);
    if (d < best_d || (d == best_d && p < best)) best = p;
  }
  return best;
}

// One unit of work: one segment under one profile.
struct Job {
  ScanProfile profile;
  std::int32_t begin;
  std::int32_t end;
  std::vector<Span> spans;
  std::size_t cost = 0;  // bytes of its three streams compressed on their own
  std::size_t stream_cost[3] = {};
  // The first job of each run of profiles with the same margin scans the
  // segment for all of them (itself included), since the cycles and their
  // matches depend on the margin alone; the others have no group.
  std::vector<Job*> group;
};

// Where the extension rule of one profile has brought its triples.
struct Extension {
  std::int64_t agree_weight;
  std::int64_t length_weight;
  std::int64_t prev_scan;
  std::int64_t prev_pos;
  std::vector<Span>* out;
};

// Closes the triple that `e` began at e.prev_scan at the match (scan_pos,
// match_pos); at the segment's end (scan_pos == end) it has no backward
// extension.
void emit_triple(const ScanInputs& in, std::int64_t scan_pos, std::int64_t match_pos,
                 bool at_end, Extension* e) {
  const std::uint8_t* old_data = in.old_data;
  const std::uint8_t* new_data = in.new_data;
  const std::int64_t prev_scan = e->prev_scan;
  const std::int64_t prev_pos = e->prev_pos;
  // Forward extension of the previous alignment.
  std::int64_t fwd_len = 0;
  {
    const std::int64_t limit = std::min<std::int64_t>(scan_pos - prev_scan, in.old_size - prev_pos);
    std::int64_t agree = 0;
    std::int64_t best = 0;
    for (std::int64_t i = 0; i < limit;) {
      if (old_data[prev_pos + i] == new_data[prev_scan + i]) ++agree;
      ++i;
      if (e->agree_weight * agree - e->length_weight * i > best) {
        best = e->agree_weight * agree - e->length_weight * i;
        fwd_len = i;
      }
    }
  }
  // Backward extension of the new match.
  std::int64_t back_len = 0;
  if (!at_end) {
    const std::int64_t limit =
        std::min<std::int64_t>({scan_pos - prev_scan, match_pos, kMaxBackward});
    std::int64_t agree = 0;
    std::int64_t best = 0;
    for (std::int64_t i = 1; i <= limit; ++i) {
      if (old_data[match_pos - i] == new_data[scan_pos - i]) ++agree;
      if (e->agree_weight * agree - e->length_weight * i > best) {
        best = e->agree_weight * agree - e->length_weight * i;
        back_len = i;
      }
    }
  }
  // Split the stretch both claim.
  if (prev_scan + fwd_len > scan_pos - back_len) {
    const std::int64_t overlap = (prev_scan + fwd_len) - (scan_pos - back_len);
    const std::int64_t shared = scan_pos - back_len;
    std::int64_t s = 0;
    std::int64_t best = 0;
    std::int64_t split = 0;
    for (std::int64_t k = 0; k < overlap; ++k) {
      if (new_data[shared + k] == old_data[prev_pos + fwd_len - overlap + k]) ++s;
      if (new_data[shared + k] == old_data[match_pos - back_len + k]) --s;
      if (s > best) {
        best = s;
        split = k + 1;
      }
    }
    fwd_len += split - overlap;
    back_len -= split;
  }
  const std::int64_t extra_len = (scan_pos - back_len) - (prev_scan + fwd_len);
  e->out->push_back(Span{static_cast<std::int32_t>(fwd_len), static_cast<std::int32_t>(extra_len),
                         static_cast<std::int32_t>(prev_pos)});
  e->prev_scan = scan_pos - back_len;
  e->prev_pos = match_pos - back_len;
}

// The searches of one segment, shared by its scans at every margin: the
// scans visit mostly the same positions (on biome-bin 47 M searches at 14 M
// distinct positions), so each position is searched once while the scans
// pass it. A search's result is a function of its position and the
// segment's end alone, so a hit changes nothing; a miss searches again.
// Direct-mapped: the scans advance in rounds of kRoundBytes positions, and
// every position of a round has its own entry.
constexpr int kSharedBits = 16;
constexpr std::int32_t kRoundBytes = std::int32_t{1} << (kSharedBits - 1);

struct SharedSearches {
  struct Entry {
    std::int32_t at = -1;  // the position searched, -1: none
    std::int32_t len;
    std::int32_t pos;
  };
  const ScanInputs* in;
  std::int32_t end;
  SearchMemo* memo;
  Entry entries[std::size_t{1} << kSharedBits];

  // find_longest_match_memo for new[at, end).
  std::int64_t search(std::int64_t at, std::int32_t* match_pos) {
    Entry& e = entries[static_cast<std::size_t>(at) & ((std::size_t{1} << kSharedBits) - 1)];
    if (e.at != at) {
      e.len = find_longest_match_memo(in->sa, in->old_data, static_cast<std::int32_t>(in->old_size),
                                      in->new_data, end, static_cast<std::int32_t>(at), memo,
                                      &e.pos, in->buckets);
      e.at = static_cast<std::int32_t>(at);
    }
    *match_pos = e.pos;
    return e.len;
  }
};

// The greedy scan of new[begin, end) at one margin, once for each extension
// rule of its group (whose profiles share that margin), resumable between
// rounds: `advance` goes on until the next search would lie at or past
// `limit`, so that the scans of all margins pass each stretch together.
struct MarginScan {
  std::int64_t margin = 0;
  std::int64_t end = 0;
  std::vector<Extension> rules;
  std::int32_t match_pos = 0;
  std::int64_t match_len = 0;
  // Every rule keeps prev_pos - prev_scan equal to this.
  std::int64_t prev_offset = 0;
  std::int64_t scan_pos = 0;
  std::int64_t old_score = 0;
  std::int64_t score_end = 0;
  bool in_cycle = false;  // between the jump over a match and the cycle's end
  bool done = false;

  void advance(const ScanInputs& in, SharedSearches* searches, std::int64_t limit) {
    while (!done) {
      if (!in_cycle) {
        if (scan_pos >= end) {
          done = true;
          return;
        }
        old_score = 0;
        scan_pos += match_len;
        score_end = scan_pos;
        in_cycle = true;
      }
      if (!search_cycle(in, searches, limit)) return;
      in_cycle = false;
      if (match_len == old_score && scan_pos != end) continue;
      if (scan_pos < end && match_len > 0) {
        match_pos = nearest_equal_match(in, static_cast<std::int32_t>(scan_pos),
                                        static_cast<std::int32_t>(match_len), match_pos,
                                        scan_pos + prev_offset);
      }
      for (Extension& e : rules) emit_triple(in, scan_pos, match_pos, scan_pos == end, &e);
      prev_offset = static_cast<std::int64_t>(match_pos) - scan_pos;
    }
  }

  // Searches position after position until a match skips or is taken, or
  // the segment ends (true), or the next position is `limit` (false).
  bool search_cycle(const ScanInputs& in, SharedSearches* searches, std::int64_t limit) {
    const MatchFilter* const filter = margin >= kFilterGram - 1 ? in.filter : nullptr;
    for (; scan_pos < end; ++scan_pos) {
      if (scan_pos >= limit) return false;
      if (filter != nullptr && scan_pos + kFilterGram <= end &&
          score_end - scan_pos <= kFilterGram - 1 &&
          quiet_position(*filter, in.old_data, in.old_size, in.new_data, scan_pos, prev_offset)) {
        // No match here reaches kFilterGram bytes, none is taken at this
        // margin, and no pair up to score_end agrees: old_score stays 0.
        old_score = 0;
        score_end = scan_pos + kFilterGram - 1;
        continue;
      }
      match_len = searches->search(scan_pos, &match_pos);
      for (; score_end < scan_pos + match_len; ++score_end) {
        if (agrees(in, score_end, prev_offset)) ++old_score;
      }
      if ((match_len == old_score && match_len != 0) || match_len > old_score + margin) break;
      if (agrees(in, scan_pos, prev_offset)) --old_score;
    }
    return true;
  }
};

// The greedy scans of new[begin, end) at the margin of each of `leaders`
// (each with its group of extension rules), side by side: appends each
// job's spans to its own list.
void scan_segment(const ScanInputs& in, std::int32_t begin, std::int32_t end,
                  const std::vector<Job*>& leaders, SearchMemo* memo,
                  SharedSearches* searches) {
  searches->in = &in;
  searches->end = end;
  searches->memo = memo;
  for (SharedSearches::Entry& e : searches->entries) e.at = -1;
  std::int32_t start_pos = 0;
  if (begin > 0 && in.old_size > 0) searches->search(begin, &start_pos);
  std::vector<MarginScan> scans;
  for (Job* leader : leaders) {
    MarginScan scan;
    scan.margin = leader->profile.take_margin;
    scan.end = end;
    for (Job* job : leader->group) {
      scan.rules.push_back(Extension{job->profile.agree_weight, job->profile.length_weight,
                                     begin, start_pos, &job->spans});
    }
    scan.prev_offset = std::int64_t{start_pos} - begin;
    scan.scan_pos = begin;
    scans.push_back(std::move(scan));
  }
  for (std::int64_t limit = std::int64_t{begin} + kRoundBytes;; limit += kRoundBytes) {
    bool done = true;
    for (MarginScan& scan : scans) {
      scan.advance(in, searches, limit);
      done = done && scan.done;
    }
    if (done) return;
  }
}

struct JobQueue {
  const ScanInputs* in;
  // The scanned jobs to measure, or null to scan the segments of `leaders`:
  // per segment, its jobs that lead a group.
  const std::vector<Job*>* to_measure;
  const std::vector<std::vector<Job*>>* leaders;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
};

// Counts the compressed bytes of one bzip2 stream fed piece by piece; the
// output is not kept. Block size kMeasureLevel keeps each counter at about
// 3 MB, so that every thread can measure at once.
struct SizeCounter {
  bz_stream z{};
  bool open = false;
  std::size_t size = 0;
  char out[1 << 14];

  bool start() {
    open = BZ2_bzCompressInit(&z, kMeasureLevel, 0, kBzWorkFactor) == BZ_OK;
    size = 0;
    return open;
  }
  // Compresses data[0..len) (with `finish`, then ends the stream).
  bool feed(std::uint8_t* data, std::size_t len, bool finish) {
    char none = 0;
    z.next_in = len == 0 ? &none : reinterpret_cast<char*>(data);
    z.avail_in = static_cast<unsigned>(len);
    for (;;) {
      z.next_out = out;
      z.avail_out = sizeof out;
      const int rc = BZ2_bzCompress(&z, finish ? BZ_FINISH : BZ_RUN);
      size += sizeof out - z.avail_out;
      if (finish ? rc == BZ_STREAM_END : rc == BZ_RUN_OK && z.avail_in == 0) return true;
      if (rc != (finish ? BZ_FINISH_OK : BZ_RUN_OK)) return false;
    }
  }
  ~SizeCounter() {
    if (open) BZ2_bzCompressEnd(&z);
  }
};

// Feeds one stream of a job's spans, formed kPiece bytes at a time in
// `piece`, to `counter`; false when the compressor failed.
template <typename Form>
bool feed_formed(SizeCounter* counter, std::vector<std::uint8_t>* piece, const Form& form) {
  constexpr std::size_t kPiece = 1 << 16;
  piece->resize(kPiece);
  std::uint8_t* buf = piece->data();
  std::size_t fill = 0;
  bool ok = true;
  form([&](std::uint8_t byte) {
    buf[fill++] = byte;
    if (fill == kPiece) {
      fill = 0;
      ok = ok && counter->feed(buf, kPiece, false);
    }
  });
  return ok && counter->feed(buf, fill, true);
}

// What stream `stream` (0 control, 1 diff, 2 extra) of the job's spans costs
// compressed on its own, the seek after the last span taken as 0, into
// job->stream_cost[stream].
bool measure_stream(const ScanInputs& in, Job* job, int stream,
                    std::vector<std::uint8_t>* piece) {
  auto counter = std::make_unique<SizeCounter>();
  if (!counter->start()) return false;
  const std::vector<Span>& spans = job->spans;
  const bool ok = feed_formed(counter.get(), piece, [&](const auto& put) {
    std::int64_t new_pos = job->begin;
    for (std::size_t k = 0; k < spans.size(); ++k) {
      const Span& s = spans[k];
      if (stream == 0) {
        const std::int64_t seek =
            k + 1 < spans.size()
                ? static_cast<std::int64_t>(spans[k + 1].diff_old) - (s.diff_old + s.diff_len)
                : 0;
        std::uint8_t fields[kTripleSize];
        encode_triple(ControlTriple{s.diff_len, s.extra_len, seek}, fields);
        for (const std::uint8_t b : fields) put(b);
      } else if (stream == 1) {
        for (std::int32_t i = 0; i < s.diff_len; ++i) {
          put(static_cast<std::uint8_t>(in.new_data[new_pos + i] - in.old_data[s.diff_old + i]));
        }
      } else {
        for (std::int32_t i = 0; i < s.extra_len; ++i) put(in.new_data[new_pos + s.diff_len + i]);
      }
      new_pos += static_cast<std::int64_t>(s.diff_len) + s.extra_len;
    }
  });
  job->stream_cost[stream] = counter->size;
  return ok;
}

void run_jobs(JobQueue* q) {
  try {
    const bool measure = q->to_measure != nullptr;
    std::unique_ptr<SearchMemo> memo;
    std::unique_ptr<SharedSearches> searches;
    if (!measure) {
      memo = std::make_unique<SearchMemo>();
      searches = std::make_unique<SharedSearches>();
    }
    std::vector<std::uint8_t> piece;
    // Measuring: each stream of each job on its own.
    const std::size_t count = measure ? 3 * q->to_measure->size() : q->leaders->size();
    for (;;) {
      const std::size_t i = q->next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count || q->failed.load(std::memory_order_relaxed)) return;
      if (measure) {
        if (!measure_stream(*q->in, (*q->to_measure)[i / 3], static_cast<int>(i % 3), &piece)) {
          q->failed.store(true);
        }
      } else {
        const std::vector<Job*>& leaders = (*q->leaders)[i];
        *memo = SearchMemo{};
        scan_segment(*q->in, leaders[0]->begin, leaders[0]->end, leaders, memo.get(),
                     searches.get());
      }
    }
  } catch (const std::bad_alloc&) {
    q->failed.store(true);
  }
}

// Runs on up to `threads` threads, the calling one included: measures the
// jobs of `to_measure`, or (null) scans the segments of `leaders`.
bool run_all(const ScanInputs& in, const std::vector<Job*>* to_measure,
             const std::vector<std::vector<Job*>>* leaders, unsigned threads) {
  JobQueue queue{&in, to_measure, leaders};
  const std::size_t units = to_measure != nullptr ? 3 * to_measure->size() : leaders->size();
  const auto wanted = static_cast<unsigned>(std::min<std::size_t>(threads, units));
  run_shared(std::max(wanted, 1u), [&queue] { run_jobs(&queue); });
  return !queue.failed.load();
}

bool same_spans(const std::vector<Span>& a, const std::vector<Span>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Span& x, const Span& y) {
    return x.diff_len == y.diff_len && x.extra_len == y.extra_len && x.diff_old == y.diff_old;
  });
}

// Joins the spans of consecutive segments into triples.
void join_spans(const std::vector<const Job*>& segments, std::vector<ControlTriple>* out) {
  out->clear();
  const Span* prev = nullptr;
  for (const Job* job : segments) {
    for (const Span& s : job->spans) {
      if (prev != nullptr) {
        const std::int64_t seek =
            static_cast<std::int64_t>(s.diff_old) - (static_cast<std::int64_t>(prev->diff_old) +
                                                     prev->diff_len);
        out->push_back(ControlTriple{prev->diff_len, prev->extra_len,
                                     static_cast<std::int32_t>(seek)});
      }
      prev = &s;
    }
  }
  if (prev != nullptr) out->push_back(ControlTriple{prev->diff_len, prev->extra_len, 0});
}

}  // namespace

namespace {

// The jobs, profile after profile, segment after segment, each group's
// leader with its group; per segment, its leaders.
void plan_jobs(const ScanInputs& in, const std::vector<ScanProfile>& profiles,
               std::size_t segments, std::vector<Job>* jobs,
               std::vector<std::vector<Job*>>* leaders) {
  jobs->reserve(profiles.size() * segments);
  for (const ScanProfile& profile : profiles) {
    for (std::size_t k = 0; k < segments; ++k) {
      const auto begin = static_cast<std::int32_t>(k) * kBestSegmentBytes;
      const auto end = static_cast<std::int32_t>(
          std::min<std::int64_t>(in.new_size - begin, kBestSegmentBytes) + begin);
      jobs->push_back(Job{profile, begin, end, {}, 0, {}, {}});
    }
  }
  leaders->assign(segments, {});
  for (std::size_t m = 0; m < profiles.size(); ++m) {
    std::size_t leader = m;
    while (leader > 0 && profiles[leader - 1].take_margin == profiles[m].take_margin) --leader;
    for (std::size_t k = 0; k < segments; ++k) {
      Job* job = &(*jobs)[m * segments + k];
      (*jobs)[leader * segments + k].group.push_back(job);
      if (leader == m) (*leaders)[k].push_back(job);
    }
  }
}

// Measures every scanned job. A segment's spans that an earlier profile made
// too (as in data the old file lacks, where every profile makes the same)
// cost the same, and are measured once.
bool measure_jobs(const ScanInputs& in, std::size_t segments, unsigned threads,
                  std::vector<Job>* jobs) {
  std::vector<Job*> to_measure;
  std::vector<const Job*> twin(jobs->size(), nullptr);
  for (std::size_t j = 0; j < jobs->size(); ++j) {
    for (std::size_t e = j % segments; e < j && twin[j] == nullptr; e += segments) {
      if (twin[e] == nullptr && same_spans((*jobs)[e].spans, (*jobs)[j].spans)) {
        twin[j] = &(*jobs)[e];
      }
    }
    if (twin[j] == nullptr) to_measure.push_back(&(*jobs)[j]);
  }
  if (!run_all(in, &to_measure, nullptr, threads)) return false;
  for (Job* job : to_measure) {
    job->cost = job->stream_cost[0] + job->stream_cost[1] + job->stream_cost[2];
  }
  for (std::size_t j = 0; j < jobs->size(); ++j) {
    if (twin[j] != nullptr) (*jobs)[j].cost = twin[j]->cost;
  }
  return true;
}

// Scans every segment under every profile; with `measured`, also measures them
// and mixes.
bool run_profiles(const ScanInputs& in, const std::vector<ScanProfile>& profiles,
                 unsigned threads, std::vector<std::vector<ControlTriple>>* triples,
                 ProfileScans* measured) {
  const auto segments = static_cast<std::size_t>(
      in.new_size == 0 ? 0 : (in.new_size - 1) / kBestSegmentBytes + 1);
  std::vector<Job> jobs;
  std::vector<std::vector<Job*>> leaders;
  plan_jobs(in, profiles, segments, &jobs, &leaders);
  if (!run_all(in, nullptr, &leaders, threads)) return false;
  triples->assign(profiles.size(), {});
  std::vector<const Job*> chosen(segments);
  for (std::size_t m = 0; m < profiles.size(); ++m) {
    for (std::size_t k = 0; k < segments; ++k) chosen[k] = &jobs[m * segments + k];
    join_spans(chosen, &(*triples)[m]);
  }
  if (measured == nullptr) return true;

  if (!measure_jobs(in, segments, threads, &jobs)) return false;
  measured->estimate.assign(profiles.size(), 0);
  for (std::size_t m = 0; m < profiles.size(); ++m) {
    for (std::size_t k = 0; k < segments; ++k) measured->estimate[m] += jobs[m * segments + k].cost;
  }
  measured->mixed_estimate = 0;
  for (std::size_t k = 0; k < segments; ++k) {
    chosen[k] = &jobs[k];
    for (std::size_t m = 1; m < profiles.size(); ++m) {
      if (jobs[m * segments + k].cost < chosen[k]->cost) chosen[k] = &jobs[m * segments + k];
    }
    measured->mixed_estimate += chosen[k]->cost;
  }
  join_spans(chosen, &measured->mixed);
  return true;
}

}  // namespace

bool scan_with_profiles(const ScanInputs& in, const std::vector<ScanProfile>& profiles,
                        unsigned threads, ProfileScans* out) {
  try {
    return run_profiles(in, profiles, threads, &out->triples, out);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool scan_with_profile(const ScanInputs& in, const ScanProfile& profile, unsigned threads,
                       std::vector<ControlTriple>* out) {
  try {
    std::vector<std::vector<ControlTriple>> all;
    if (!run_profiles(in, {profile}, threads, &all, nullptr)) return false;
    *out = std::move(all[0]);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace kovrel
