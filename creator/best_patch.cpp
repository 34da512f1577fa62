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
// Compressing a candidate costs about as much as the plain patch's own
// streams, and the scans run on all threads, so the mode takes a few times
// the default's time; memory adds the candidates' triples (12 bytes each)
// and the best streams so far to the default's.
#include "best_patch.h"

#include <algorithm>
#include <memory>
#include <new>

#include "bzip2_blocks.h"
#include "delta_scan.h"
#include "best_scan.h"

namespace kovrel {

// Margins from 8 (as the plain scan) to 48 (what minified code wants), and
// the plain margin with extensions through 40 % agreement (binaries). Equal
// margins stand together: their scans share the searches.
const std::vector<ScanProfile> kBestProfiles = {
    {8, 2, 1}, {8, 5, 2}, {12, 2, 1}, {24, 2, 1}, {48, 2, 1}};

namespace {

// Compressor threads per candidate, as many as the default patch uses: each
// may hold about 10 MB.
constexpr unsigned kMaxCompressors = 3;
constexpr std::size_t kChunkBytes = 1 << 16;
// New bytes between two looks at whether a candidate has lost already.
constexpr std::int64_t kCheckBytes = 1 << 20;

bool collect_triples(void* context, const ControlTriple* triples, std::size_t count) {
  auto* out = static_cast<std::vector<ControlTriple>*>(context);
  try {
    out->insert(out->end(), triples, triples + count);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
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

// The differences of a diff run of `len` bytes, new minus old, to the diff
// stream, formed kChunkBytes at a time in `chunk`.
BzStatus write_diff_run(BzStream* diff, const std::uint8_t* np, const std::uint8_t* op,
                        std::int64_t len, std::uint8_t* chunk) {
  BzStatus rc = BzStatus::kOk;
  for (std::int64_t done = 0; done < len && rc == BzStatus::kOk;) {
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(len - done, static_cast<std::int64_t>(kChunkBytes)));
    for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>(np[i] - op[i]);
    rc = bz_stream_write(diff, chunk, n);
    np += n;
    op += n;
    done += static_cast<std::int64_t>(n);
  }
  return rc;
}

}  // namespace

kovrel_status compress_triples(const ScanInputs& in, const std::vector<ControlTriple>& triples,
                               unsigned compressors, std::vector<std::uint8_t> streams[3],
                               std::size_t limit, bool* over) {
  if (over != nullptr) *over = false;
  auto workers = start_bz_workers(compressors);
  if (!workers) return KOVREL_ERROR_NO_MEMORY;
  std::unique_ptr<BzStream, void (*)(BzStream*)> parts[3] = {
      open_bz_stream(workers.get(), kBzBlockSize), open_bz_stream(workers.get(), kBzBlockSize),
      open_bz_stream(workers.get(), kBzBlockSize)};
  std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kChunkBytes]);
  if (!parts[0] || !parts[1] || !parts[2] || !chunk) return KOVREL_ERROR_NO_MEMORY;
  // The output so far only grows, so passing the limit is final.
  const auto past_limit = [&] {
    return bz_stream_output_size(parts[0].get()) + bz_stream_output_size(parts[1].get()) +
               bz_stream_output_size(parts[2].get()) >
           limit;
  };

  std::int64_t new_pos = 0;
  std::int64_t old_pos = 0;
  std::int64_t next_check = kCheckBytes;
  const std::int64_t new_size = in.new_size;
  const std::int64_t old_size = in.old_size;
  BzStatus rc = BzStatus::kOk;
  for (const ControlTriple& t : triples) {
    const std::int64_t diff_len = t.diff_len;
    const std::int64_t extra_len = t.extra_len;
    if (diff_len < 0 || extra_len < 0 || diff_len > new_size - new_pos ||
        extra_len > new_size - new_pos - diff_len || old_pos < 0 ||
        diff_len > old_size - old_pos) {
      return KOVREL_ERROR_INTERNAL;
    }
    std::uint8_t fields[kTripleSize];
    encode_triple(t, fields);
    rc = bz_stream_write(parts[0].get(), fields, kTripleSize);
    const std::uint8_t* np = in.new_data + new_pos + diff_len;
    if (rc == BzStatus::kOk) {
      rc = write_diff_run(parts[1].get(), in.new_data + new_pos, in.old_data + old_pos, diff_len,
                          chunk.get());
    }
    if (rc != BzStatus::kOk) return status_of(rc);
    new_pos += diff_len;
    old_pos += diff_len + t.old_seek;
    // Extra runs go in pieces, so that a candidate of one long run (the
    // whole new file) can lose early too. After a look, next_check lies
    // beyond new_pos.
    for (std::int64_t done = 0;;) {
      if (new_pos >= next_check) {
        next_check = new_pos + kCheckBytes;
        if (past_limit()) {
          if (over != nullptr) *over = true;
          return KOVREL_OK;
        }
      }
      if (done == extra_len) break;
      const std::int64_t n = std::min(extra_len - done, next_check - new_pos);
      rc = bz_stream_write(parts[2].get(), np + done, static_cast<std::size_t>(n));
      if (rc != BzStatus::kOk) return status_of(rc);
      done += n;
      new_pos += n;
    }
  }
  if (new_pos != new_size) return KOVREL_ERROR_INTERNAL;
  for (int i = 0; i < 3; ++i) {
    const kovrel_status st = status_of(bz_stream_finish(parts[i].get(), &streams[i]));
    if (st != KOVREL_OK) return st;
  }
  if (total_size(streams) > limit && over != nullptr) *over = true;
  return KOVREL_OK;
}

kovrel_status best_candidate_triples(const ScanInputs& in, unsigned threads,
                                     std::vector<std::vector<ControlTriple>>* candidates) {
  try {
    ProfileScans scans;
    if (!scan_with_profiles(in, kBestProfiles, threads, &scans)) return KOVREL_ERROR_NO_MEMORY;
    for (std::size_t m = 0; m < kBestProfiles.size(); ++m) {
      if (scans.estimate[m] - scans.estimate[m] / 64 <= scans.mixed_estimate) {
        candidates->push_back(std::move(scans.triples[m]));
      }
    }
    candidates->push_back(std::move(scans.mixed));
    return KOVREL_OK;
  } catch (const std::bad_alloc&) {
    return KOVREL_ERROR_NO_MEMORY;
  }
}

kovrel_status make_smallest_streams(const ScanInputs& in, unsigned threads,
                                    ProgressReporter* progress,
                                    std::vector<std::uint8_t> streams[3]) {
  try {
    const unsigned compressors = threads > 1 ? std::min(threads, kMaxCompressors) : 0;
    const auto unit = static_cast<std::uint64_t>(in.new_size);
    // The plain scan, the profiles' scans and their measurement, and at most
    // every profile, the mixture and the whole file compressed.
    const std::uint64_t steps = 2 * kBestProfiles.size() + 4;
    if (!progress_begin(progress, KOVREL_STAGE_SCAN, unit * steps)) {
      return KOVREL_ERROR_CANCELLED;
    }
    std::uint64_t done = 0;
    const auto step = [&](std::uint64_t count) {
      done += unit * count;
      return progress_update(progress, done);
    };

    std::vector<ControlTriple> plain;
    const ScanStatus scanned = delta_scan(in.old_data, in.old_size, in.sa, in.new_data,
                                          in.new_size, threads,
                                          TripleSink{collect_triples, &plain});
    if (scanned != ScanStatus::kDone) return KOVREL_ERROR_NO_MEMORY;
    kovrel_status st = compress_triples(in, plain, compressors, streams);
    if (st != KOVREL_OK) return st;
    // The plain scan's last old_seek moves past the end of the new file and
    // changes nothing: zero compresses better, most of all in a patch of a
    // few triples.
    if (!plain.empty() && plain.back().old_seek != 0) {
      plain.back().old_seek = 0;
      std::vector<std::uint8_t> control;
      st = compress_control(plain, compressors, &control);
      if (st != KOVREL_OK) return st;
      if (control.size() < streams[0].size()) streams[0] = std::move(control);
    }
    plain = {};
    if (!step(1)) return KOVREL_ERROR_CANCELLED;
    if (in.new_size == 0) return KOVREL_OK;

    ProfileScans scans;
    if (!scan_with_profiles(in, kBestProfiles, threads, &scans)) return KOVREL_ERROR_NO_MEMORY;
    if (!step(kBestProfiles.size() + 1)) return KOVREL_ERROR_CANCELLED;

    // A profile's own scan is worth compressing whole only when its measured
    // cost comes near the mixture's: per segment the mixture is never worse.
    std::vector<std::vector<ControlTriple>> candidates;
    for (std::size_t m = 0; m < kBestProfiles.size(); ++m) {
      if (scans.estimate[m] - scans.estimate[m] / 64 <= scans.mixed_estimate) {
        candidates.push_back(std::move(scans.triples[m]));
      }
    }
    scans.triples = {};
    candidates.push_back(std::move(scans.mixed));
    candidates.push_back({ControlTriple{0, in.new_size, 0}});
    for (std::vector<ControlTriple>& triples : candidates) {
      std::vector<std::uint8_t> candidate[3];
      bool over = false;
      st = compress_triples(in, triples, compressors, candidate, total_size(streams), &over);
      if (st != KOVREL_OK) return st;
      triples = {};
      if (!over && total_size(candidate) < total_size(streams)) {
        for (int i = 0; i < 3; ++i) streams[i] = std::move(candidate[i]);
      }
      if (!step(1)) return KOVREL_ERROR_CANCELLED;
    }
    return KOVREL_OK;
  } catch (const std::bad_alloc&) {
    return KOVREL_ERROR_NO_MEMORY;
  }
}

}  // namespace kovrel
