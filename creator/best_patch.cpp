// SPDX-License-Identifier: MIT
// The smallest-patch mode: builds candidate triple sequences, compresses each
// and keeps the smallest.
//
// Algorithm
// ---------
// Any sequence of triples that rebuilds the new file is a patch every reader
// applies, so the mode is free to choose; what it cannot do is predict
// bzip2's output from the triples well enough to trust a model over the
// real thing. So it measures: each candidate is compressed in full and the
// smallest total of the three streams wins, the earlier candidate on a tie,
// which keeps the choice a function of the inputs alone. The candidates:
//   1. the plain scan's triples: the result is never larger than the
//      default patch;
//   2. the segmented greedy scan (best_scan.h) at each of kBestProfiles:
//      larger margins trade short matches, each worth fewer bytes than its
//      triple costs, for longer approximate runs and some extra bytes;
//   3. one triple (0, new_size, 0): the new file as extra bytes, for pairs
//      that share too little for any match to pay.
// The candidates share what they have in common: one suffix array and one
// set of search aids for every scan, one search per position of a segment
// for the scans at all margins (best_scan.h), the plain scan beside the
// profiles' scans (it spreads over fewer cores than it is given), one
// measure for a segment's spans that several profiles made alike, no
// compression of a candidate equal to an earlier one, and the remaining
// candidates compressed side by side on one pool of compressors, each
// giving up once it passes the smallest total already had. On 15 cores
// that takes about 1.5 times the default's time on large executables;
// memory adds the candidates' triples (12 bytes each) and streams, as many
// at once as fit beside the best so far in two patches of the new file's
// size, to the default's.
#include "best_patch.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "bzip2_blocks.h"
#include "delta_scan.h"
#include "best_scan.h"
#include "thread_start.h"
#include "triple_streams.h"

namespace kovrel {

// Margins from 8 (as the plain scan) to 48 (what minified code wants), and
// the plain margin with extensions through 40 % agreement (binaries). Equal
// margins stand together: their scans share the searches.
const std::vector<ScanProfile> kBestProfiles = {
    {8, 2, 1}, {8, 5, 2}, {12, 2, 1}, {24, 2, 1}, {48, 2, 1}};

namespace {

using WorkersOwner = std::unique_ptr<BzWorkers, void (*)(BzWorkers*)>;

// Compressor threads of the plain candidate, which is compressed beside its
// scan as the default patch is: each may hold about 10 MB.
constexpr unsigned kMaxCompressors = 3;
// New bytes between two looks at whether a candidate has lost already.
constexpr std::int64_t kCheckBytes = 1 << 20;

// The plain scan's share of the threads while the profiles' scans run
// beside it: one in kPlainShare.
constexpr unsigned kPlainShare = 3;

// After the scans the candidates are compressed one after another, each on
// more compressor threads than the default patch's: the scans' memory
// (their search memos and measuring compressors) is theirs then.
unsigned candidate_compressors(unsigned threads) {
  return threads > 1 ? std::min(threads, kMaxCompressors + threads / 2) : 0;
}

std::size_t total_size(const std::vector<std::uint8_t> streams[3]) {
  return streams[0].size() + streams[1].size() + streams[2].size();
}

kovrel_status compress_control(const std::vector<ControlTriple>& triples, unsigned compressors,
                               std::vector<std::uint8_t>* control) {
  auto workers = start_bz_workers(compressors);
  if (!workers) return KOVREL_ERROR_NO_MEMORY;
  auto stream = open_bz_stream(workers.get(), kBzBlockSize);
  if (!stream) return KOVREL_ERROR_NO_MEMORY;
  BzStatus rc = BzStatus::kOk;
  for (std::size_t i = 0; i < triples.size() && rc == BzStatus::kOk; ++i) {
    std::uint8_t fields[kTripleSize];
    encode_triple(triples[i], fields);
    rc = bz_stream_write(stream.get(), fields, kTripleSize);
  }
  if (rc != BzStatus::kOk) return status_of(rc);
  return status_of(bz_stream_finish(stream.get(), control));
}

// One candidate's three streams, compressed triple by triple as they come
// by `workers` (not null), which may serve other candidates at once, until
// they pass `limit`.
class CandidateStreams {
 public:
  CandidateStreams(const ScanInputs& in, BzWorkers* workers, std::size_t limit)
      : parts_(in.old_data, in.old_size, in.new_data, in.new_size, workers), limit_(limit) {}

  // Takes the next triple; false once it failed (see finish) or the
  // compressed bytes passed the limit.
  bool add(const ControlTriple& t) {
    if (over_ || parts_.add_head(t) != KOVREL_OK) return false;
    // Extra runs go in pieces, so that a candidate of one long run (the
    // whole new file) can lose early too. After a look, next_check_ lies
    // beyond the new position.
    for (std::int64_t done = 0;;) {
      if (parts_.new_pos() >= next_check_) {
        next_check_ = parts_.new_pos() + kCheckBytes;
        // The output so far only grows, so passing the limit is final.
        if (parts_.output_size() > limit_) {
          over_ = true;
          return false;
        }
      }
      if (done == t.extra_len) return true;
      const std::int64_t n = std::min(t.extra_len - done, next_check_ - parts_.new_pos());
      if (parts_.add_extra(n) != KOVREL_OK) return false;
      done += n;
    }
  }

  // KOVREL_OK until a triple is refused or memory runs short.
  kovrel_status status() const { return parts_.status(); }

  // The streams once every triple is in: KOVREL_OK with *over = false and
  // the streams, or *over = true (streams unspecified) when they pass the
  // limit; KOVREL_ERROR_INTERNAL when the triples did not tile the new file
  // or left the old one, KOVREL_ERROR_NO_MEMORY.
  kovrel_status finish(std::vector<std::uint8_t> streams[3], bool* over) {
    *over = over_;
    if (parts_.status() != KOVREL_OK || over_) return parts_.status();
    const kovrel_status st = parts_.finish(streams);
    if (st != KOVREL_OK) return st;
    *over = total_size(streams) > limit_;
    return KOVREL_OK;
  }

 private:
  TripleStreams parts_;
  const std::size_t limit_;
  bool over_ = false;
  std::int64_t next_check_ = kCheckBytes;
};

// compress_triples on the compressors of `workers`.
kovrel_status compress_on(const ScanInputs& in, const std::vector<ControlTriple>& triples,
                          BzWorkers* workers, std::vector<std::uint8_t> streams[3],
                          std::size_t limit, bool* over) {
  CandidateStreams candidate(in, workers, limit);
  for (const ControlTriple& t : triples) {
    if (!candidate.add(t)) break;
  }
  return candidate.finish(streams, over);
}

// Candidates compressed at once. Each holds up to the best total so far in
// output (twice that while its buffers grow), so no more than fit with the
// best itself into the room of two patches of the new file's size; and at
// most one per two threads, which the compressors keep busy.
std::size_t candidates_at_once(std::int64_t new_size, std::size_t best_total, unsigned threads,
                               std::size_t count) {
  const auto size = static_cast<std::uint64_t>(new_size);
  const std::uint64_t room = 2 * (size + size / 32 + (std::uint64_t{1} << 20));
  const std::uint64_t fit = room / std::max<std::uint64_t>(best_total, 1);
  const std::uint64_t most = std::max(threads / 2, 1u);
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(std::min<std::uint64_t>(fit > 1 ? fit - 1 : 1, most), 1,
                                std::max<std::size_t>(count, 1)));
}

// The choice among the candidates compressed side by side: the smallest
// total, the earlier candidate on a tie (the plain one, rank 0, first), so
// that it never depends on which finishes first. A candidate gives up only
// past a total already had, so one that gave up never wins.
struct Choice {
  std::mutex mutex;
  std::size_t total;
  std::size_t rank = 0;
  std::vector<std::uint8_t>* streams;  // the winner's so far
  kovrel_status status = KOVREL_OK;
};

// Compresses candidate `rank` - 1 of `triples` and offers it to *choice.
void offer_candidate(const ScanInputs& in, std::vector<ControlTriple>* triples,
                     std::size_t rank, BzWorkers* workers, Choice* choice) {
  std::size_t limit;
  {
    const std::lock_guard lock(choice->mutex);
    if (choice->status != KOVREL_OK) return;
    limit = choice->total;
  }
  std::vector<std::uint8_t> streams[3];
  bool over = false;
  kovrel_status st = KOVREL_OK;
  try {
    st = compress_on(in, *triples, workers, streams, limit, &over);
  } catch (const std::bad_alloc&) {
    st = KOVREL_ERROR_NO_MEMORY;
  }
  *triples = {};
  const std::lock_guard lock(choice->mutex);
  if (st != KOVREL_OK) {
    if (choice->status == KOVREL_OK) choice->status = st;
    return;
  }
  const std::size_t total = total_size(streams);
  if (!over && (total < choice->total || (total == choice->total && rank < choice->rank))) {
    choice->total = total;
    choice->rank = rank;
    for (int i = 0; i < 3; ++i) choice->streams[i] = std::move(streams[i]);
  }
}

bool same_triples(const std::vector<ControlTriple>& a, const std::vector<ControlTriple>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const ControlTriple& x, const ControlTriple& y) {
                      return x.diff_len == y.diff_len && x.extra_len == y.extra_len &&
                             x.old_seek == y.old_seek;
                    });
}

// Replaces streams[] (the plain candidate's) with the smallest of the
// candidates', compressed side by side on one pool of compressors.
kovrel_status compress_candidates(const ScanInputs& in, unsigned threads,
                                  std::vector<std::vector<ControlTriple>>* candidates,
                                  std::vector<std::uint8_t> streams[3]) {
  const WorkersOwner workers = start_bz_workers(candidate_compressors(threads));
  if (!workers) return KOVREL_ERROR_NO_MEMORY;
  // A candidate equal to an earlier one (the mixture where one profile wins
  // every segment, profiles that agree where the files share nothing) would
  // tie with it and lose.
  for (std::size_t i = 1; i < candidates->size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (same_triples((*candidates)[j], (*candidates)[i])) {
        (*candidates)[i] = {};
        break;
      }
    }
  }
  Choice choice;
  choice.total = total_size(streams);
  choice.streams = streams;
  std::atomic<std::size_t> next{0};
  const std::size_t at_once =
      candidates_at_once(in.new_size, choice.total, threads, candidates->size());
  run_shared(static_cast<unsigned>(at_once), [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < candidates->size();) {
      if (!(*candidates)[i].empty()) {
        offer_candidate(in, &(*candidates)[i], i + 1, workers.get(), &choice);
      }
    }
  });
  return choice.status;
}

// The plain scan's triples, kept and compressed as the scan delivers them.
struct PlainSink {
  std::vector<ControlTriple>* triples;
  CandidateStreams* streams;
};

bool take_plain_triples(void* context, const ControlTriple* triples, std::size_t count) {
  auto* sink = static_cast<PlainSink*>(context);
  try {
    sink->triples->insert(sink->triples->end(), triples, triples + count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!sink->streams->add(triples[i])) return false;
  }
  return true;
}

// The plain candidate: the default patch's triples and streams, and the
// control stream again with the last old_seek 0 where that is smaller (the
// plain scan's last seek moves past the end of the new file and changes
// nothing; zero compresses better, most of all in a patch of a few
// triples).
kovrel_status make_plain_candidate(const ScanInputs& in, unsigned threads,
                                   std::vector<std::uint8_t> streams[3]) {
  const unsigned compressors = threads > 1 ? std::min(threads, kMaxCompressors) : 0;
  std::vector<ControlTriple> plain;
  const WorkersOwner workers = start_bz_workers(compressors);
  if (!workers) return KOVREL_ERROR_NO_MEMORY;
  CandidateStreams candidate(in, workers.get(), SIZE_MAX);
  PlainSink sink{&plain, &candidate};
  const ScanStatus scanned = delta_scan(in.old_data, in.old_size, in.sa, in.new_data,
                                        in.new_size, threads,
                                        TripleSink{take_plain_triples, &sink});
  if (scanned != ScanStatus::kDone) {
    // A triple the streams refused, or memory for the scan or the list.
    return candidate.status() != KOVREL_OK ? candidate.status() : KOVREL_ERROR_NO_MEMORY;
  }
  bool over = false;
  const kovrel_status st = candidate.finish(streams, &over);
  if (st != KOVREL_OK) return st;
  if (!plain.empty() && plain.back().old_seek != 0) {
    plain.back().old_seek = 0;
    std::vector<std::uint8_t> control;
    const kovrel_status control_st = compress_control(plain, compressors, &control);
    if (control_st != KOVREL_OK) return control_st;
    if (control.size() < streams[0].size()) streams[0] = std::move(control);
  }
  return KOVREL_OK;
}

// The candidates that the profiles' scans make, in the chooser's order: a
// profile's own scan is worth compressing whole only when its measured
// cost comes near the mixture's (per segment the mixture is never worse),
// then the mixture.
void take_profile_candidates(ProfileScans* scans,
                             std::vector<std::vector<ControlTriple>>* candidates) {
  for (std::size_t m = 0; m < kBestProfiles.size(); ++m) {
    if (scans->estimate[m] - scans->estimate[m] / 64 <= scans->mixed_estimate) {
      candidates->push_back(std::move(scans->triples[m]));
    }
  }
  scans->triples = {};
  candidates->push_back(std::move(scans->mixed));
}

// The profiles' scans with the search aids of the old file, built for them
// alone: they search every position the plain scan may skip.
bool scan_profiles_aided(const ScanInputs& in, unsigned threads, ProfileScans* scans) {
  SearchAids aids;
  build_search_aids(in.old_data, in.old_size, threads, &aids);
  ScanInputs aided = in;
  aided.buckets = aids.buckets.get();
  if (aids.filtered) aided.filter = &aids.filter;
  return scan_with_profiles(aided, kBestProfiles, threads, scans);
}

}  // namespace

kovrel_status compress_triples(const ScanInputs& in, const std::vector<ControlTriple>& triples,
                               unsigned compressors, std::vector<std::uint8_t> streams[3],
                               std::size_t limit, bool* over) {
  try {
    const WorkersOwner workers = start_bz_workers(compressors);
    if (!workers) return KOVREL_ERROR_NO_MEMORY;
    bool passed = false;
    const kovrel_status st = compress_on(in, triples, workers.get(), streams, limit, &passed);
    if (over != nullptr) *over = passed;
    return st;
  } catch (const std::bad_alloc&) {
    return KOVREL_ERROR_NO_MEMORY;
  }
}

kovrel_status best_candidate_triples(const ScanInputs& in, unsigned threads,
                                     std::vector<std::vector<ControlTriple>>* candidates) {
  try {
    ProfileScans scans;
    if (!scan_profiles_aided(in, threads, &scans)) return KOVREL_ERROR_NO_MEMORY;
    take_profile_candidates(&scans, candidates);
    return KOVREL_OK;
  } catch (const std::bad_alloc&) {
    return KOVREL_ERROR_NO_MEMORY;
  }
}

kovrel_status make_smallest_streams(const ScanInputs& in, unsigned threads,
                                    ProgressReporter* progress,
                                    std::vector<std::uint8_t> streams[3]) {
  try {
    const auto unit = static_cast<std::uint64_t>(in.new_size);
    // The scans and the profiles' measurement, then at most every profile,
    // the mixture and the whole file compressed.
    const std::uint64_t steps = 2 * kBestProfiles.size() + 4;
    if (!progress_begin(progress, KOVREL_STAGE_SCAN, unit * steps)) {
      return KOVREL_ERROR_CANCELLED;
    }
    std::uint64_t done = 0;
    const auto step = [&](std::uint64_t count) {
      done += unit * count;
      return progress_update(progress, done);
    };

    // The plain scan spreads over fewer cores than it is given, so the
    // profiles' scans run beside it, on the threads it leaves; one thread
    // does both in turn.
    kovrel_status plain_st = KOVREL_OK;
    bool profiles_ok = true;
    ProfileScans scans;
    const bool any_profiles = in.new_size > 0;
    const unsigned plain_threads =
        threads > 1 && any_profiles ? std::max(threads / kPlainShare, 1u) : threads;
    const auto both = [&](unsigned k) {
      try {
        if (k == 0) {
          plain_st = make_plain_candidate(in, plain_threads, streams);
        } else {
          profiles_ok = scan_profiles_aided(in, threads > 1 ? threads - plain_threads : 1, &scans);
        }
      } catch (const std::bad_alloc&) {
        if (k == 0) {
          plain_st = KOVREL_ERROR_NO_MEMORY;
        } else {
          profiles_ok = false;
        }
      }
    };
    if (threads > 1) {
      run_slices(any_profiles ? 2 : 1, both);
    } else {
      both(0);
      if (any_profiles) both(1);
    }
    if (plain_st != KOVREL_OK) return plain_st;
    if (!profiles_ok) return KOVREL_ERROR_NO_MEMORY;
    if (!step(kBestProfiles.size() + 2)) return KOVREL_ERROR_CANCELLED;
    if (!any_profiles) return KOVREL_OK;

    std::vector<std::vector<ControlTriple>> candidates;
    take_profile_candidates(&scans, &candidates);
    candidates.push_back({ControlTriple{0, in.new_size, 0}});
    const kovrel_status st = compress_candidates(in, threads, &candidates, streams);
    if (st != KOVREL_OK) return st;
    if (!step(candidates.size())) return KOVREL_ERROR_CANCELLED;
    return KOVREL_OK;
  } catch (const std::bad_alloc&) {
    return KOVREL_ERROR_NO_MEMORY;
  }
}

}  // namespace kovrel
