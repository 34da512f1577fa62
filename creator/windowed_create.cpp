// SPDX-License-Identifier: MIT
// Creation within a memory limit.
//
// The whole-file creator holds the old file, its suffix array (four bytes per
// old byte) and the new file at once. Here the new file is cut into regions
// and the old file into windows, both small enough that one window, its
// suffix array and one region fit the limit. Each region is scanned by the
// ordinary delta scan against one window; which window serves a region best
// is told by fingerprints of the old file taken in one pass before: a gear
// hash picks places by their content (so that both files pick the same
// places wherever the content moved), and each place of the region whose
// fingerprint is also the old file's votes for the old position it was
// found at. Two thirds of the window cover the densest cluster of
// votes, leaving most of their spare room ahead, where the next region's
// votes likely fall, so that consecutive regions share one sorted window;
// the last third gathers the chunks of the old file that the votes
// outside it point at (data that moved far), laid after it in one buffer
// (window_pieces.h). Format 2's windows are one stretch of the old file.
//
// The scan's triples are relative to the window: a region's first triple
// starts at the window's first byte. A diff run that passes from one piece
// of the window to the next is cut there, the cut seeking to the next
// piece's place in the old file. The seek of the last triple of each
// region is held back and set, in 64-bit arithmetic, to reach the next
// region's window. The three streams are compressed as they grow and
// moved out to unlinked temporary files past a few MiB; the patch is
// assembled at the end, header first.
#include "windowed_create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bzip2_blocks.h"
#include "checksum_trailer.h"
#include "delta_scan.h"
#include "error_record.h"
#include "file_io.h"
#include "large_array.h"
#include "library_options.h"
#include "patch_format.h"
#include "suffix_array.h"
#include "window_pieces.h"
#include "windowed_format2.h"

namespace kovrel {

namespace {

// Memory outside the window, its suffix array, the region and the index: the
// process itself, the sink's buffers, the streams' bytes held in memory and
// their blocks being cut.
// Besides a fixed part, a share of the limit for what the allocator keeps of
// the threads' freed memory and the parallel scan's records beyond the
// estimate below (measured: up to 6 % of the limit at 2 GiB on 15 threads).
constexpr std::int64_t kBaseBytes = std::int64_t{20} << 20;
constexpr std::int64_t kBaseShare = 16;  // 1/16 of the limit
// And a share for the window sort's threads (their buckets and allocator
// arenas: the peak rose by about 60 MiB at 2 GiB on 15 threads, 13 MiB at
// 256 MiB).
constexpr std::int64_t kSortShare = 64;  // 1/64 of the limit
// The parallel scan records the triples of the segments it has claimed
// ahead, two per thread and two more: at most about this much each (with
// its threads' stacks and allocator arenas; measured on the 1 GiB image
// pair on 15 threads).
constexpr std::int64_t kScanSegmentBytes = std::int64_t{2} << 20;
// Per compressor at work (libbz2's or ours, about 10 MB at block size 9,
// with its queued block).
constexpr std::int64_t kCompressorBytes = std::int64_t{12} << 20;
// From this limit on, compressors run on threads of their own.
constexpr std::uint64_t kThreadedCompressFrom = std::uint64_t{256} << 20;
constexpr unsigned kMaxCompressors = 3;
// Scan threads at most: beyond them a region's scan gains little.
constexpr std::int64_t kMostScanThreads = 16;
// Format 2's coder threads at most (kWindowedCoderBytes each).
constexpr std::int64_t kMostCoders = 8;
// A window of format 2 at the least, however small the limit: below it the
// region's blocks cost more in their table than they save.
constexpr std::int64_t kLeastFormat2Window = std::int64_t{256} << 10;
// As in suffix_array.cpp: windows up to this size would be sorted by the
// doubling sort on four threads or more (with a margin).
constexpr std::int64_t kDoublingSortMost = std::int64_t{24} << 20;
// A stream's compressed bytes kept in memory before they go to its file.
constexpr std::size_t kHeldStreamBytes = std::size_t{1} << 20;
// Input is read and diff bytes formed this many at a time.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// Regions from this size on are scanned on several threads.
constexpr std::int64_t kThreadedScanFrom = std::int64_t{1} << 20;
// A fingerprint found more often than this in the old file says nothing
// about where a region belongs (zero blocks, padding) and is not counted.
constexpr std::size_t kMaxFingerprintCopies = 8;
// Bytes of context before a place that its fingerprint covers.
constexpr std::int64_t kFingerprintSpan = 128;
// Diff runs from this length on whose bytes agree less than this share are
// stored as extra bytes.
constexpr std::int64_t kLeastRecheckedRun = 64;
constexpr std::int64_t kAgreeingShareNumerator = 3;
constexpr std::int64_t kAgreeingShareDenominator = 4;
// A kept window must score at least this share (in 1/64) of the best one.
constexpr std::int64_t kKeepWindowShare = 63;

// ---------------------------------------------------------------- plan

// A window or region holds at most what one suffix array indexes: the sort
// and the scan take their lengths as 32-bit counts.
std::int64_t clamp_piece(std::int64_t n) { return std::clamp<std::int64_t>(n, 1, kMaxSegmentSize); }

// ---------------------------------------------------------------- reading

// Reads exactly len bytes at `offset`; a source that ends early failed.
// Records the failure (the callback's errno, EIO for an early end) for `role`.
kovrel_status read_exact(const kovrel_source& src, kovrel_role role, std::uint64_t offset,
                         std::uint8_t* buf, std::size_t len) {
  while (len > 0) {
    std::size_t got = 0;
    errno = 0;
    if (src.read_at(src.opaque, offset, buf, len, &got) != 0) {
      return static_cast<kovrel_status>(record_failure(KOVREL_ERROR_READ, role, errno, "read"));
    }
    if (got == 0 || got > len) {
      return static_cast<kovrel_status>(record_failure(KOVREL_ERROR_READ, role, EIO, "read"));
    }
    offset += got;
    buf += got;
    len -= got;
  }
  return KOVREL_OK;
}

// ---------------------------------------------------------------- fingerprints

// The gear table: 256 fixed pseudo-random words (splitmix64 from a constant).
struct GearTable {
  std::uint64_t t[256];
  constexpr GearTable() : t{} {
    std::uint64_t x = 0x6b6f7672656c3031ULL;
    for (auto& v : t) {
      x += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      v = z ^ (z >> 31);
    }
  }
};
constexpr GearTable kGear;

// One fingerprint of the old file: the place (the byte after its context)
// and its level (leading zero bits of the gear hash there, at most 63).
struct Fingerprint {
  std::uint64_t key;
  std::uint64_t place_level;  // place << 8 | level
  std::uint64_t place() const { return place_level >> 8; }
  unsigned level() const { return static_cast<unsigned>(place_level & 0xff); }
};

// Walks bytes through the gear hash and reports the places whose hash has at
// least `min_level` leading zero bits: the gear hash there depends on the 64
// bytes before, the key on the 128 before. A key equal to one of the last
// few reported is skipped (runs and short periods repeat theirs).
struct FingerprintWalker {
  std::uint64_t hash = 0;
  std::uint64_t ring[64] = {};  // hash after each of the last 64 bytes
  std::uint64_t recent[16] = {};
  unsigned recent_next = 0;
  std::uint64_t count = 0;  // bytes walked

  template <typename Report>
  void walk(const std::uint8_t* data, std::size_t len, unsigned min_level, Report&& report) {
    for (std::size_t i = 0; i < len; ++i) {
      hash = (hash << 1) + kGear.t[data[i]];
      std::uint64_t& slot = ring[count & 63];
      const std::uint64_t before = slot;  // the hash 64 bytes earlier
      slot = hash;
      ++count;
      const auto level = static_cast<unsigned>(std::countl_zero(hash));
      if (level < min_level || count < static_cast<std::uint64_t>(kFingerprintSpan)) continue;
      std::uint64_t key = hash ^ (before * 0x9e3779b97f4a7c15ULL);
      key ^= key >> 29;
      bool seen = false;
      for (const std::uint64_t r : recent) seen = seen || r == key;
      if (seen) continue;
      recent[recent_next++ & 15] = key;
      report(count, key, std::min(level, 63u));
    }
  }
};

// The fingerprints of the old file, sorted by key.
struct OldIndex {
  std::vector<Fingerprint> prints;
  unsigned level = 0;  // the level every kept print has
};

unsigned level_of_gap(std::int64_t gap) {
  return static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(gap)) - 1);
}

// Reads the old file once, front to back: its fingerprints, at most
// `capacity` of them (the spacing grows until they fit), and its digest when
// `digest` is given.
kovrel_status build_index(const kovrel_source& old_file, std::size_t capacity,
                          unsigned first_level, Sha256* digest, std::uint8_t* chunk,
                          ProgressReporter* progress, OldIndex* index) {
  index->level = first_level;
  index->prints.clear();
  index->prints.reserve(capacity);
  FingerprintWalker walker;
  for (std::uint64_t at = 0; at < old_file.size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, old_file.size - at));
    const kovrel_status st = read_exact(old_file, KOVREL_ROLE_OLD, at, chunk, n);
    if (st != KOVREL_OK) return st;
    if (digest != nullptr) digest->update(chunk, n);
    walker.walk(chunk, n, index->level, [&](std::uint64_t place, std::uint64_t key, unsigned level) {
      if (level < index->level) return;
      if (index->prints.size() == capacity) {
        // Full: keep every other level's worth, the places of a wider spacing.
        ++index->level;
        std::erase_if(index->prints,
                      [index](const Fingerprint& f) { return f.level() < index->level; });
        if (level < index->level) return;
      }
      index->prints.push_back(Fingerprint{key, place << 8 | level});
    });
    at += n;
    if (!progress_update(progress, at)) return KOVREL_ERROR_CANCELLED;
  }
  // By key, then by place: equal keys stay in file order.
  std::sort(index->prints.begin(), index->prints.end(),
            [](const Fingerprint& a, const Fingerprint& b) {
              return a.key != b.key ? a.key < b.key : a.place_level < b.place_level;
            });
  return KOVREL_OK;
}

// One vote: an old place and the new bytes it stands for.
struct Vote {
  std::int64_t place;   // in the old file
  std::int64_t weight;
  std::int64_t at;      // the voting place in the region
};

// The votes of region[0..len): each place of the region whose fingerprint the
// old file has (at most kMaxFingerprintCopies times) votes for each of those
// old places, weighed by the new bytes up to the region's next place.
void collect_votes(const OldIndex& index, const std::uint8_t* region, std::size_t len,
                   std::vector<Vote>* votes, std::vector<std::int64_t>* places,
                   std::vector<std::uint64_t>* keys) {
  votes->clear();
  places->clear();
  keys->clear();
  if (index.prints.empty()) return;
  FingerprintWalker walker;
  walker.walk(region, len, index.level, [&](std::uint64_t place, std::uint64_t key, unsigned) {
    places->push_back(static_cast<std::int64_t>(place));
    keys->push_back(key);
  });
  const std::int64_t cap = std::int64_t{64} << index.level;
  for (std::size_t i = 0; i < places->size(); ++i) {
    const std::int64_t next =
        i + 1 < places->size() ? (*places)[i + 1] : static_cast<std::int64_t>(len);
    const std::int64_t weight = std::min(next - (*places)[i], cap);
    const std::uint64_t key = (*keys)[i];
    const auto lo = std::lower_bound(index.prints.begin(), index.prints.end(), key,
                                     [](const Fingerprint& f, std::uint64_t k) { return f.key < k; });
    auto hi = lo;
    while (hi != index.prints.end() && hi->key == key &&
           static_cast<std::size_t>(hi - lo) <= kMaxFingerprintCopies) {
      ++hi;
    }
    if (hi == lo || static_cast<std::size_t>(hi - lo) > kMaxFingerprintCopies) continue;
    for (auto f = lo; f != hi; ++f) {
      votes->push_back(Vote{static_cast<std::int64_t>(f->place()), weight, (*places)[i]});
    }
  }
}

// Where the region should end so that one window serves it: at the first
// voting place outside its pieces from which on the votes
// outside outweigh those inside, when that lies past `least`; `len`
// otherwise. `votes` are in region order.
std::int64_t region_cut(const std::vector<Vote>& votes, const std::vector<WindowPiece>& pieces,
                        std::int64_t least, std::int64_t len) {
  std::int64_t balance = 0;  // weight outside minus inside, from here to the end
  std::int64_t cut = len;
  for (std::size_t k = votes.size(); k-- > 0;) {
    const Vote& v = votes[k];
    const bool inside = in_pieces(pieces, v.place);
    balance += inside ? -v.weight : v.weight;
    if (!inside && balance > 0 && v.at - kFingerprintSpan >= least) cut = v.at - kFingerprintSpan;
  }
  return cut;
}

// The weight of the votes in [start, start + length).
std::int64_t votes_within(const std::vector<Vote>& votes, std::int64_t start, std::int64_t length) {
  std::int64_t sum = 0;
  for (const Vote& v : votes) {
    if (v.place >= start && v.place - start < length) sum += v.weight;
  }
  return sum;
}

// The window start for a region with `votes` (sorted by place): the current
// one (`current`, -1 for none) unless another serves clearly better; the
// densest cluster of votes otherwise, with most of the spare room after it.
// `fallback` is taken when nothing speaks for any window.
std::int64_t choose_window(const std::vector<Vote>& votes, std::int64_t current,
                           std::int64_t fallback, std::int64_t window, std::int64_t old_size,
                           std::int64_t* in_window) {
  const std::int64_t last_start = old_size - window;
  std::int64_t best = 0;
  std::size_t best_i = 0;
  std::size_t best_j = 0;  // votes [best_i, best_j)
  // Votes whose places lie this close together fit one window with room
  // for the bytes around them.
  const std::int64_t span = window - window / 8;
  std::int64_t sum = 0;
  for (std::size_t i = 0, j = 0; i < votes.size(); ++i) {
    while (j < votes.size() && votes[j].place - votes[i].place <= span) sum += votes[j++].weight;
    if (sum > best) {
      best = sum;
      best_i = i;
      best_j = j;
    }
    sum -= votes[i].weight;
  }
  if (current >= 0) {
    const std::int64_t kept = votes_within(votes, current, window);
    if (kept * 64 >= best * kKeepWindowShare) {
      *in_window = kept;
      return current;
    }
  }
  if (best == 0) {
    *in_window = 0;
    return std::clamp<std::int64_t>(fallback, 0, last_start);
  }
  const std::int64_t lo = votes[best_i].place - kFingerprintSpan;
  const std::int64_t hi = votes[best_j - 1].place;
  const std::int64_t spare = std::max<std::int64_t>(window - (hi - lo), 0);
  const std::int64_t start = std::clamp<std::int64_t>(lo - spare / 8, 0, last_start);
  *in_window = votes_within(votes, start, window);
  return start;
}

// ---------------------------------------------------------------- streams

// Opens an unnamed temporary file in $TMPDIR or /tmp (a named one unlinked at
// once where the file system has no unnamed ones). -1 with errno on failure.
int open_temporary() {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env != nullptr && env[0] != '\0' ? env : "/tmp";
#ifdef O_TMPFILE
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = dir + "/.kovrel-stream-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return -1;
  ::unlink(name.c_str());
  return named;
}

// A compressed stream on its way: what the compressor made so far, the first
// bytes in a file once they outgrow kHeldStreamBytes, the rest in memory.
struct SpillStream {
  std::unique_ptr<BzStream, void (*)(BzStream*)> bz{nullptr, nullptr};
  Descriptor file;
  std::uint64_t file_size = 0;
  std::vector<std::uint8_t> held;
  std::vector<std::uint8_t> scratch;

  std::uint64_t size() const { return file_size + held.size(); }
};

// Moves what the compressor finished into the stream's memory, and that to
// its file when it grew too large (or `all` of it and the end with `finish`).
kovrel_status spill(SpillStream* s, bool finish) {
  if (finish) {
    const BzStatus rc = bz_stream_finish(s->bz.get(), &s->scratch);
    if (rc != BzStatus::kOk) return status_of(rc);
  } else {
    bz_stream_drain(s->bz.get(), &s->scratch);
  }
  s->held.insert(s->held.end(), s->scratch.begin(), s->scratch.end());
  s->scratch.clear();
  if (s->held.size() < kHeldStreamBytes) return KOVREL_OK;
  if (s->file.fd < 0) {
    s->file.fd = open_temporary();
    if (s->file.fd < 0) return static_cast<kovrel_status>(record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NONE, errno, "open"));
  }
  if (!write_fully(s->file.fd, s->held.data(), s->held.size())) {
    return static_cast<kovrel_status>(record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NONE, errno, "write"));
  }
  s->file_size += s->held.size();
  s->held.clear();
  return KOVREL_OK;
}

// ---------------------------------------------------------------- sink

struct HeldTriple {
  bool present = false;
  std::int64_t diff_len = 0;
  std::int64_t extra_len = 0;
  std::int64_t old_seek = 0;
};

struct Sink {
  const std::uint8_t* window = nullptr;  // the pieces' old bytes, window_size in all
  const std::vector<WindowPiece>* pieces = nullptr;
  std::int64_t window_size = 0;
  std::int64_t window_pos = 0;  // in the window: where the next triple starts
  const std::uint8_t* region = nullptr;  // new bytes [region_start, region_start + region_size)
  std::int64_t region_start = 0;
  std::int64_t region_size = 0;
  std::int64_t new_pos = 0;  // in the whole new file
  std::int64_t old_pos = 0;  // in the whole old file
  HeldTriple held;           // the last triple, its seek not yet final
  SpillStream* streams = nullptr;
  // Format 2: the region's coding in place of the streams, and the
  // triples on their way to it.
  WindowedFormat2* format2 = nullptr;
  std::vector<ControlTriple> coded;
  bool coder_refused = false;
  std::uint8_t* chunk = nullptr;  // kChunkBytes
  ProgressReporter* progress = nullptr;
  WindowedStats* stats = nullptr;
  kovrel_status status = KOVREL_OK;
};

kovrel_status put_control(Sink* s, const HeldTriple& t) {
  std::uint8_t fields[kTripleSize];
  encode_triple(ControlTriple{t.diff_len, t.extra_len, t.old_seek}, fields);
  return status_of(bz_stream_write(s->streams[kControlStream].bz.get(), fields, kTripleSize));
}

// Feeds one triple of the region's scan (positions relative to the window and
// the region) to the streams; its control fields wait until the next one
// shows that its seek is final.
// The control fields of a triple whose diff run starts at the window's
// window_pos: the one held before goes out, and the run is cut where it
// passes from one piece of the window to the next (the cut triples seek
// from one piece's end to the next one's start), the last part held with
// the extra bytes and the seek to where the window's next triple starts.
kovrel_status hold_control(Sink* s, std::int64_t diff_len, std::int64_t extra_len,
                           std::int64_t old_seek) {
  const std::vector<WindowPiece>& pieces = *s->pieces;
  std::int64_t at = s->window_pos;
  std::int64_t left = diff_len;
  std::size_t k = piece_at(pieces, at);
  for (;;) {
    if (s->held.present) {
      const kovrel_status st = put_control(s, s->held);
      if (st != KOVREL_OK) return st;
    }
    const WindowPiece& p = pieces[k];
    const std::int64_t room = p.at + p.len - at;
    if (left <= room || k + 1 == pieces.size()) break;
    s->held = HeldTriple{true, room, 0, pieces[k + 1].old_start - (p.old_start + p.len)};
    if (s->stats != nullptr) ++s->stats->cut_runs;
    at += room;
    left -= room;
    ++k;
  }
  const std::int64_t run_end = old_position(pieces, at) + left;
  // Where the window's next triple starts; the scan's last seek may point
  // outside the window (the region's end sets it), beyond its ends then.
  s->window_pos += diff_len + old_seek;
  const std::int64_t inside = std::clamp<std::int64_t>(s->window_pos, 0, s->window_size);
  const std::int64_t next_old = old_position(pieces, inside) + (s->window_pos - inside);
  s->held = HeldTriple{true, left, extra_len, next_old - run_end};
  s->old_pos = next_old;
  return KOVREL_OK;
}

// Format 2: the triple, relative to the window and the region as it is, to
// the region's coding (in put_triples' batch).
bool code_triple(Sink* s, const std::uint8_t* np, const std::uint8_t* op, std::int64_t diff_len,
                 std::int64_t extra_len, std::int64_t old_seek) {
  s->coded.push_back(ControlTriple{diff_len, extra_len, old_seek});
  s->new_pos += diff_len + extra_len;
  s->old_pos += diff_len + old_seek;
  s->window_pos += diff_len + old_seek;
  if (s->stats != nullptr) {
    std::int64_t equal = 0;
    for (std::int64_t i = 0; i < diff_len; ++i) equal += np[i] == op[i];
    s->stats->diff_bytes += diff_len;
    s->stats->equal_bytes += equal;
  }
  return true;
}

bool take_triple(Sink* s, std::int64_t diff_len, std::int64_t extra_len, std::int64_t old_seek) {
  const std::int64_t in_region = s->new_pos - s->region_start;
  const std::int64_t in_window = s->window_pos;
  if (diff_len < 0 || extra_len < 0 || diff_len > s->region_size - in_region ||
      extra_len > s->region_size - in_region - diff_len || in_window < 0 ||
      diff_len > s->window_size - in_window) {
    s->status = KOVREL_ERROR_INTERNAL;
    return false;
  }
  const std::uint8_t* np = s->region + in_region;
  const std::uint8_t* op = s->window + in_window;
  // A diff run whose bytes mostly differ pairs the new bytes with unrelated
  // old ones (their source lay outside the window): its differences are
  // noise, while the bytes themselves, as extra bytes, compress as what
  // they are. Such a run becomes extra bytes; the old position ends where
  // it would have.
  if (diff_len >= kLeastRecheckedRun) {
    std::int64_t agree = 0;
    for (std::int64_t i = 0; i < diff_len; ++i) agree += np[i] == op[i];
    if (agree * kAgreeingShareDenominator < diff_len * kAgreeingShareNumerator) {
      extra_len += diff_len;
      old_seek += diff_len;
      diff_len = 0;
    }
  }
  if (s->format2 != nullptr) return code_triple(s, np, op, diff_len, extra_len, old_seek);
  BzStatus rc = BzStatus::kOk;
  std::int64_t equal = 0;
  for (std::int64_t done = 0; done < diff_len && rc == BzStatus::kOk;) {
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(diff_len - done, static_cast<std::int64_t>(kChunkBytes)));
    for (std::size_t i = 0; i < n; ++i) {
      s->chunk[i] = static_cast<std::uint8_t>(np[i] - op[i]);
      equal += s->chunk[i] == 0;
    }
    rc = bz_stream_write(s->streams[kDiffStream].bz.get(), s->chunk, n);
    np += n;
    op += n;
    done += static_cast<std::int64_t>(n);
  }
  if (rc == BzStatus::kOk && extra_len > 0) {
    rc = bz_stream_write(s->streams[kExtraStream].bz.get(), np, static_cast<std::size_t>(extra_len));
  }
  if (rc != BzStatus::kOk) {
    s->status = status_of(rc);
    return false;
  }
  const kovrel_status st = hold_control(s, diff_len, extra_len, old_seek);
  if (st != KOVREL_OK) {
    s->status = st;
    return false;
  }
  s->new_pos += diff_len + extra_len;
  if (s->stats != nullptr) {
    s->stats->diff_bytes += diff_len;
    s->stats->equal_bytes += equal;
  }
  return true;
}

bool put_triples(void* context, const ControlTriple* triples, std::size_t count) {
  auto* s = static_cast<Sink*>(context);
  for (std::size_t i = 0; i < count; ++i) {
    if (!take_triple(s, triples[i].diff_len, triples[i].extra_len, triples[i].old_seek)) {
      return false;
    }
  }
  if (s->format2 != nullptr) {
    s->coder_refused = !s->format2->take(s->coded.data(), s->coded.size());
    s->coded.clear();
    if (s->coder_refused) return false;
  }
  for (SpillStream* st = s->streams; s->format2 == nullptr && st != s->streams + kPatchStreamCount;
       ++st) {
    const kovrel_status rc = spill(st, false);
    if (rc != KOVREL_OK) {
      s->status = rc;
      return false;
    }
  }
  if (!progress_update(s->progress, static_cast<std::uint64_t>(s->new_pos))) {
    s->status = KOVREL_ERROR_CANCELLED;
    return false;
  }
  return true;
}

// Points the held triple's seek at `start`, where the next region's first
// triple begins.
void move_old_position(Sink* s, std::int64_t start) {
  if (s->held.present) {
    s->held.old_seek += start - s->old_pos;
  } else if (start != s->old_pos) {
    // Before the first triple: one that only moves the old position.
    s->held = HeldTriple{true, 0, 0, start - s->old_pos};
  }
  s->old_pos = start;
}

// ---------------------------------------------------------------- output

kovrel_status write_out(const std::uint8_t* buf, std::size_t len, std::uint64_t* written,
                        kovrel_write_fn write, void* opaque, ProgressReporter* progress) {
  for (std::size_t at = 0; at < len;) {
    const std::size_t n = std::min(kChunkBytes, len - at);
    if (write(opaque, buf + at, n) != 0) return KOVREL_ERROR_WRITE;
    at += n;
    *written += n;
    if (!progress_update(progress, *written)) return KOVREL_ERROR_CANCELLED;
  }
  return KOVREL_OK;
}

// The header, then each stream from its file and its memory.
kovrel_status assemble(SpillStream* streams, std::int64_t new_size, std::uint8_t* chunk,
                       kovrel_write_fn write, void* opaque, ProgressReporter* progress) {
  std::uint8_t header[kHeaderSize];
  encode_header(PatchHeader{static_cast<std::int64_t>(streams[kControlStream].size()),
                            static_cast<std::int64_t>(streams[kDiffStream].size()), new_size},
                header);
  std::uint64_t total = kHeaderSize;
  for (int i = 0; i < kPatchStreamCount; ++i) total += streams[i].size();
  if (!progress_begin(progress, KOVREL_STAGE_WRITE, total)) return KOVREL_ERROR_CANCELLED;
  std::uint64_t written = 0;
  kovrel_status st = write_out(header, kHeaderSize, &written, write, opaque, progress);
  for (int i = 0; i < kPatchStreamCount && st == KOVREL_OK; ++i) {
    SpillStream& s = streams[i];
    for (std::uint64_t at = 0; at < s.file_size && st == KOVREL_OK;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, s.file_size - at));
      const ssize_t got = ::pread(s.file.fd, chunk, n, static_cast<off_t>(at));
      if (got <= 0) {
        if (got == 0) errno = EIO;
        if (errno == EINTR) continue;
        return static_cast<kovrel_status>(record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NONE, errno, "read"));
      }
      st = write_out(chunk, static_cast<std::size_t>(got), &written, write, opaque, progress);
      at += static_cast<std::uint64_t>(got);
    }
    if (st == KOVREL_OK) st = write_out(s.held.data(), s.held.size(), &written, write, opaque, progress);
  }
  return st;
}

// One windowed creation: its inputs, its plan and everything it holds while
// it runs. The streams come after the compressors they use, so that they are
// closed first.
struct Creation {
  const kovrel_source& old_file;
  const kovrel_source& new_file;
  const kovrel_options* options;
  WindowedStats* stats;
  WindowPlan plan;
  std::int64_t old_size = 0;
  std::int64_t new_size = 0;
  std::int64_t window = 0;      // old bytes sorted at once
  std::int64_t region_cap = 0;  // new bytes scanned at once
  bool checksums = false;       // the classic trailer
  bool format2 = false;
  bool digests = false;         // both files' digests: the trailer's, or format 2's
  bool indexed = false;         // the old file is larger than one window
  ProgressReporter progress;
  std::unique_ptr<std::uint8_t[]> chunk;
  Sha256 old_digest;
  Sha256 new_digest;
  OldIndex index;
  LargeArray<std::uint8_t> window_data;
  LargeArray<std::int32_t> sa;
  LargeArray<std::uint8_t> region_data;
  std::unique_ptr<BzWorkers, void (*)(BzWorkers*)> workers{nullptr, nullptr};
  SpillStream streams[kPatchStreamCount];
  std::unique_ptr<WindowedFormat2> coding;  // format 2's in place of the streams
  Sink sink;
  // The votes of the current region, in region order and by place.
  std::vector<Vote> votes;
  std::vector<Vote> by_place;
  std::vector<std::int64_t> places;
  std::vector<std::uint64_t> keys;
  // The pieces of the sorted window (none before the first), and those
  // chosen for the region at hand.
  std::vector<WindowPiece> current;
  std::vector<WindowPiece> chosen;
  std::vector<PieceVote> piece_votes;
  std::int64_t grain = 0;  // the pieces' chunks

  Creation(const kovrel_source& old_source, const kovrel_source& new_source,
           const kovrel_options* opts, WindowedStats* st)
      : old_file(old_source), new_file(new_source), options(opts), stats(st), progress{opts} {}
};

// The old file's fingerprints, unless one window holds it all (the digest of
// the old file is taken on the same pass).
kovrel_status index_old_file(Creation* c) {
  if (!progress_begin(&c->progress, KOVREL_STAGE_SORT, c->old_file.size)) {
    return KOVREL_ERROR_CANCELLED;
  }
  c->indexed = c->window < c->old_size;
  if (!c->indexed) return KOVREL_OK;
  const std::int64_t first_gap = std::clamp<std::int64_t>(
      std::bit_floor(static_cast<std::uint64_t>(c->window / 256)), 64, 2048);
  const auto capacity = static_cast<std::size_t>(std::max<std::int64_t>(
      c->plan.index_bytes / static_cast<std::int64_t>(sizeof(Fingerprint)), 1));
  const kovrel_status st =
      build_index(c->old_file, capacity, level_of_gap(first_gap),
                  c->digests ? &c->old_digest : nullptr, c->chunk.get(), &c->progress, &c->index);
  if (st != KOVREL_OK) return st;
  c->stats->index_entries = static_cast<std::int64_t>(c->index.prints.size());
  c->stats->index_gap = std::int64_t{1} << c->index.level;
  return KOVREL_OK;
}

// Window and region buffers, the window's suffix array, the compressors and
// the streams, and the sink that feeds them.
kovrel_status open_buffers(Creation* c) {
  c->region_cap = std::min(c->plan.region, std::max<std::int64_t>(c->new_size, 1));
  c->window_data = allocate_large_array<std::uint8_t>(static_cast<std::size_t>(c->window) + 1);
  c->sa = allocate_large_array<std::int32_t>(static_cast<std::size_t>(c->window) + 1);
  c->region_data = allocate_large_array<std::uint8_t>(static_cast<std::size_t>(c->region_cap) + 1);
  if (!c->window_data || !c->sa || !c->region_data) return KOVREL_ERROR_NO_MEMORY;
  Sink& sink = c->sink;
  if (c->format2) {
    c->coding.reset(new (std::nothrow) WindowedFormat2(c->plan.coders));
    if (!c->coding) return KOVREL_ERROR_NO_MEMORY;
    sink.format2 = c->coding.get();
  } else {
    c->workers = start_bz_workers(c->plan.compressors);
    if (!c->workers) return KOVREL_ERROR_NO_MEMORY;
    for (SpillStream& s : c->streams) {
      s.bz = open_bz_stream(c->workers.get(), kBzBlockSize);
      if (!s.bz) return KOVREL_ERROR_NO_MEMORY;
    }
  }
  sink.window = c->window_data.get();
  // A 256th of the window, from 4 KiB: small enough to gather the scattered
  // stretches of an image, large enough to keep their neighbourhood.
  c->grain = std::max<std::int64_t>(
      std::int64_t{4} << 10, static_cast<std::int64_t>(std::bit_floor(
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(c->window / 256, 1)))));
  sink.streams = c->streams;
  sink.chunk = c->chunk.get();
  sink.progress = &c->progress;
  sink.stats = c->stats;
  return KOVREL_OK;
}

// The weight of the votes that fall in `pieces`.
std::int64_t votes_in(const std::vector<Vote>& votes, const std::vector<WindowPiece>& pieces) {
  std::int64_t sum = 0;
  for (const Vote& v : votes) sum += in_pieces(pieces, v.place) ? v.weight : 0;
  return sum;
}

// The window of one piece from `start`.
std::vector<WindowPiece> one_piece(std::int64_t start, std::int64_t len) {
  return {WindowPiece{start, len, 0}};
}

// Merges the pieces into file order, overlaps and neighbours joined, and
// lays them end to end.
std::vector<WindowPiece> merge_pieces(std::vector<WindowPiece> pieces) {
  std::sort(pieces.begin(), pieces.end(),
            [](const WindowPiece& a, const WindowPiece& b) { return a.old_start < b.old_start; });
  std::vector<WindowPiece> merged;
  for (const WindowPiece& p : pieces) {
    if (!merged.empty() && merged.back().old_start + merged.back().len >= p.old_start) {
      WindowPiece& m = merged.back();
      m.len = std::max(m.len, p.old_start + p.len - m.old_start);
    } else {
      merged.push_back(p);
    }
  }
  std::int64_t at = 0;
  for (WindowPiece& p : merged) {
    p.at = at;
    at += p.len;
  }
  return merged;
}

// The classic patch's window: the densest cluster of votes in one piece of
// two thirds of the window, and in the rest the chunks that the votes
// outside it point at (see window_pieces.h), unless the window sorted now
// holds nearly as much of them. Format 2 codes each region's extra bytes
// against one stretch of the old file: its window is one piece.
void choose_region_window(Creation* c, std::int64_t fallback) {
  std::int64_t in_window = 0;
  const bool composite = !c->coding;
  const std::int64_t main_len = composite ? c->window - c->window / 3 : c->window;
  const std::int64_t current_start = c->current.empty() ? -1 : c->current.front().old_start;
  const std::int64_t start =
      choose_window(c->by_place, composite ? -1 : current_start, fallback, main_len,
                    c->old_size, &in_window);
  if (!composite) {
    c->chosen = start == current_start ? c->current : one_piece(start, main_len);
    return;
  }
  c->piece_votes.clear();
  for (const Vote& v : c->votes) {
    if (v.place < start || v.place - start >= main_len) {
      c->piece_votes.push_back(PieceVote{v.place, v.weight});
    }
  }
  std::vector<WindowPiece> pieces =
      choose_pieces(c->piece_votes, c->grain, c->window - main_len, c->old_size);
  pieces.push_back(WindowPiece{start, main_len, 0});
  c->chosen = merge_pieces(std::move(pieces));
  if (!c->current.empty() &&
      votes_in(c->votes, c->current) * 64 >= votes_in(c->votes, c->chosen) * kKeepWindowShare) {
    c->chosen = c->current;
  }
}

// The window for the region of *len new bytes at `start` (in region_data),
// into c->chosen: where its votes point, the region cut short where its
// later part lies elsewhere in the old file (that part gets a window of its
// own).
void place_region(Creation* c, std::int64_t start, std::int64_t* len) {
  if (!c->indexed) {
    c->chosen = one_piece(0, c->window);
    return;
  }
  collect_votes(c->index, c->region_data.get(), static_cast<std::size_t>(*len), &c->votes,
                &c->places, &c->keys);
  // Without votes, the place that corresponds in proportion.
  const std::int64_t fallback = static_cast<std::int64_t>(
      static_cast<double>(start) / static_cast<double>(c->new_size) *
      static_cast<double>(c->old_size));
  c->by_place = c->votes;
  std::sort(c->by_place.begin(), c->by_place.end(),
            [](const Vote& a, const Vote& b) { return a.place < b.place; });
  choose_region_window(c, fallback);
  *len = region_cut(c->votes, c->chosen, c->region_cap / 8, *len);
  for (const Vote& v : c->votes) {
    if (v.at >= *len) continue;
    c->stats->vote_bytes += v.weight;
    if (in_pieces(c->chosen, v.place)) c->stats->voted_in_window += v.weight;
  }
}

bool same_pieces(const std::vector<WindowPiece>& a, const std::vector<WindowPiece>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const WindowPiece& x, const WindowPiece& y) {
                      return x.old_start == y.old_start && x.len == y.len;
                    });
}

// Reads and sorts the window of c->chosen unless it is the one sorted now.
kovrel_status sort_window(Creation* c) {
  if (!c->current.empty() && same_pieces(c->chosen, c->current)) return KOVREL_OK;
  for (const WindowPiece& p : c->chosen) {
    const kovrel_status st =
        read_exact(c->old_file, KOVREL_ROLE_OLD, static_cast<std::uint64_t>(p.old_start),
                   c->window_data.get() + p.at, static_cast<std::size_t>(p.len));
    if (st != KOVREL_OK) return st;
  }
  const std::int64_t length = pieces_length(c->chosen);
  if (!c->indexed && c->digests) {
    c->old_digest.update(c->window_data.get(), static_cast<std::size_t>(length));
  }
  // The scan's progress stands while a window is sorted; a cancel is heard.
  const SortMonitor monitor{
      [](void* reporter, std::uint64_t) {
        return progress_poll(static_cast<ProgressReporter*>(reporter));
      },
      &c->progress,
      [](void* reporter) { return progress_poll(static_cast<ProgressReporter*>(reporter)); }};
  const SortResult sorted = build_suffix_array(
      c->window_data.get(), static_cast<std::int32_t>(length), c->sa.get(),
      c->plan.sort_threads, &monitor);
  if (!sorted) {
    return sorted.outcome() == SortResult::kCancelled ? KOVREL_ERROR_CANCELLED
                                                      : KOVREL_ERROR_NO_MEMORY;
  }
  c->current = c->chosen;
  ++c->stats->windows_sorted;
  c->stats->pieces += static_cast<std::int64_t>(c->current.size());
  return KOVREL_OK;
}

// Scans the region of `len` bytes at `start` against the current window.
kovrel_status scan_region(Creation* c, std::int64_t start, std::int64_t len) {
  Sink& sink = c->sink;
  WindowedStats* stats = c->stats;
  const std::int64_t window_start = c->current.front().old_start;
  const std::int64_t window_len = pieces_length(c->current);
  if (c->coding) {
    // Each region's blocks start from their own old position.
    sink.old_pos = window_start;
    c->coding->begin_region(c->window_data.get(), window_len, window_start,
                            c->region_data.get(), len);
  } else {
    move_old_position(&sink, window_start);
  }
  sink.pieces = &c->current;
  sink.window_size = window_len;
  sink.window_pos = 0;
  sink.region = c->region_data.get();
  sink.region_start = start;
  sink.region_size = len;
  const unsigned scan_threads = len < kThreadedScanFrom ? 1 : c->plan.scan_threads;
  const std::int64_t unequal_before = stats->diff_bytes - stats->equal_bytes;
  const ScanStatus scanned = delta_scan(
      c->window_data.get(), static_cast<std::int32_t>(window_len), c->sa.get(),
      c->region_data.get(), static_cast<std::int32_t>(len), scan_threads,
      TripleSink{put_triples, &sink});
  if (scanned == ScanStatus::kNoMemory) return KOVREL_ERROR_NO_MEMORY;
  // A triple the coding refused: the coding says why.
  if (sink.coder_refused) return c->coding->end_region(&c->progress);
  if (sink.status != KOVREL_OK) return sink.status;
  if (scanned != ScanStatus::kDone || sink.new_pos != start + len) return KOVREL_ERROR_INTERNAL;
  if (c->coding) {
    const kovrel_status st = c->coding->end_region(&c->progress);
    if (st != KOVREL_OK) return st;
  }
  ++stats->regions;
  const std::int64_t unequal = stats->diff_bytes - stats->equal_bytes - unequal_before;
  if (unequal > stats->worst_unequal) {
    stats->worst_unequal = unequal;
    stats->worst_region = start;
    stats->worst_length = len;
    stats->worst_window = window_start;
  }
  return KOVREL_OK;
}

// Every region of the new file, front to back, each against its window.
kovrel_status scan_new_file(Creation* c) {
  if (!progress_begin(&c->progress, KOVREL_STAGE_SCAN, c->new_file.size)) {
    return KOVREL_ERROR_CANCELLED;
  }
  for (std::int64_t start = 0; start < c->new_size;) {
    std::int64_t len = std::min(c->region_cap, c->new_size - start);
    kovrel_status st = read_exact(c->new_file, KOVREL_ROLE_NEW, static_cast<std::uint64_t>(start),
                                  c->region_data.get(), static_cast<std::size_t>(len));
    if (st != KOVREL_OK) return st;
    place_region(c, start, &len);
    if (c->digests) c->new_digest.update(c->region_data.get(), static_cast<std::size_t>(len));
    st = sort_window(c);
    if (st == KOVREL_OK) st = scan_region(c, start, len);
    if (st != KOVREL_OK) return st;
    start += len;
  }
  return KOVREL_OK;
}

// The old file's digest needs every byte, also those no window held: read
// here when no region was scanned.
kovrel_status digest_unread_old_file(Creation* c) {
  if (!c->digests || c->indexed || !c->current.empty() || c->old_size <= 0) return KOVREL_OK;
  const auto window = static_cast<std::size_t>(c->window);
  const kovrel_status st = read_exact(c->old_file, KOVREL_ROLE_OLD, 0, c->window_data.get(), window);
  if (st == KOVREL_OK) c->old_digest.update(c->window_data.get(), window);
  return st;
}

// The last control fields, the streams' ends, the patch assembled from them
// and, when asked for, the checksum trailer.
// Format 2's patch: both files' sizes and digests, then the regions' blocks.
kovrel_status finish_format2(Creation* c, kovrel_write_fn write, void* write_opaque) {
  c->sa.reset();
  c->region_data.reset();
  c->window_data.reset();
  Format2Header header;
  header.old_size = c->old_file.size;
  header.new_size = c->new_file.size;
  if (!c->old_digest.finish(header.old_sha256) || !c->new_digest.finish(header.new_sha256)) {
    return KOVREL_ERROR_NO_MEMORY;
  }
  return c->coding->write_patch(header, write, write_opaque, &c->progress);
}

kovrel_status finish_patch(Creation* c, kovrel_write_fn write, void* write_opaque) {
  if (c->coding) return finish_format2(c, write, write_opaque);
  if (c->sink.held.present) {
    const kovrel_status st = put_control(&c->sink, c->sink.held);
    if (st != KOVREL_OK) return st;
  }
  for (SpillStream& s : c->streams) {
    const kovrel_status st = spill(&s, true);
    if (st != KOVREL_OK) return st;
  }
  // The working memory goes before the streams are copied out.
  c->workers.reset();
  c->sa.reset();
  c->region_data.reset();
  c->window_data.reset();
  const kovrel_status st =
      assemble(c->streams, c->new_size, c->chunk.get(), write, write_opaque, &c->progress);
  if (st != KOVREL_OK || !c->checksums) return st;
  ChecksumTrailer trailer;
  trailer.old_size = c->old_file.size;
  trailer.new_size = c->new_file.size;
  if (!c->old_digest.finish(trailer.old_sha256) || !c->new_digest.finish(trailer.new_sha256)) {
    return KOVREL_ERROR_NO_MEMORY;
  }
  std::uint8_t bytes[kTrailerSize];
  encode_trailer(trailer, bytes);
  return write(write_opaque, bytes, sizeof bytes) == 0 ? KOVREL_OK : KOVREL_ERROR_WRITE;
}

kovrel_status run(const kovrel_source& old_file, const kovrel_source& new_file,
                  kovrel_write_fn write, void* write_opaque, const kovrel_options* options,
                  WindowedStats* stats) {
  Creation c(old_file, new_file, options, stats);
  c.format2 = options->format == KOVREL_FORMAT_2;
  c.plan = plan_windows(options->memory_limit, old_file.size, resolve_threads(options), c.format2);
  stats->plan = c.plan;
  c.old_size = static_cast<std::int64_t>(old_file.size);
  c.new_size = static_cast<std::int64_t>(new_file.size);
  c.window = std::min(c.plan.window, c.old_size);
  c.chunk.reset(new (std::nothrow) std::uint8_t[kChunkBytes]);
  if (!c.chunk) return KOVREL_ERROR_NO_MEMORY;
  // Format 2 always holds both digests: no trailer follows it.
  c.checksums = options->checksums && !c.format2;
  c.digests = c.checksums || c.format2;
  if (c.digests && (!c.old_digest.ok() || !c.new_digest.ok())) return KOVREL_ERROR_NO_MEMORY;
  kovrel_status st = index_old_file(&c);
  if (st == KOVREL_OK) st = open_buffers(&c);
  if (st == KOVREL_OK) st = scan_new_file(&c);
  if (st == KOVREL_OK) st = digest_unread_old_file(&c);
  if (st == KOVREL_OK) st = finish_patch(&c, write, write_opaque);
  return st;
}

}  // namespace

namespace {

// One fingerprint per 2 KiB of old file at most, and a sixteenth of what
// the pieces have.
std::int64_t index_bytes(std::int64_t avail, std::int64_t old_n) {
  return std::min<std::int64_t>(avail / 16, old_n / 128 + (1 << 16));
}

// Format 2's pieces out of `avail` bytes: the coders beside the scan, as
// many as a third of it pays for, each region's patch held twice while it
// is taken apart (the region's size again at the most, and its triples'
// copies), so 4 bytes per region byte; the window and its suffix array.
void plan_format2_pieces(std::int64_t avail, std::int64_t old_n, unsigned threads,
                         WindowPlan* plan) {
  const std::int64_t coders =
      std::clamp<std::int64_t>(avail / 3 / kWindowedCoderBytes, 1, kMostCoders);
  plan->coders = static_cast<unsigned>(std::min<std::int64_t>(coders, threads));
  const std::int64_t whole = coders * windowed_coder_bytes(old_n);
  if (old_n <= kMaxSegmentSize && 5 * old_n + 4 * 64 + whole <= avail) {
    plan->window = old_n;
    plan->region = clamp_piece((avail - 5 * old_n - whole) / 4);
    return;
  }
  plan->index_bytes = index_bytes(avail, old_n);
  const std::int64_t left = avail - plan->index_bytes;
  // 7 bytes per window byte, and the coders at their largest; a window too
  // small for that has a smaller prefix, so one coder costs
  // kWindowedCoderPerByte bytes per window byte beside its fixed part.
  std::int64_t window = (left - coders * kWindowedCoderBytes) / 7;
  if (windowed_coder_bytes(window) < kWindowedCoderBytes || window <= 0) {
    window = (left - kWindowedCoderFixed) / (7 + kWindowedCoderPerByte);
  }
  plan->window = clamp_piece(std::max(window, kLeastFormat2Window));
  plan->region = clamp_piece(plan->window / 2);
}

}  // namespace

WindowPlan plan_windows(std::uint64_t limit, std::uint64_t old_size, unsigned threads,
                        bool format2) {
  // The window and the region are sized by the limit alone, so that the
  // patch does not depend on the thread count: the memory of the most
  // compressors and scan threads the limit admits is set aside whatever
  // number of them runs.
  WindowPlan plan;
  threads = std::max(threads, 1u);
  const bool threaded_compress = limit >= kThreadedCompressFrom;
  plan.compressors = threaded_compress && threads > 1 ? std::min(threads, kMaxCompressors) : 0;
  const std::int64_t capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX / 2));
  const std::int64_t compressors = threaded_compress ? kMaxCompressors : 1;
  std::int64_t avail = std::max<std::int64_t>(
      capped - kBaseBytes - capped / kBaseShare - capped / kSortShare -
          kCompressorBytes * compressors,
      1 << 20);
  // Scan threads while their records take at most an eighth of what is left.
  const std::int64_t segments = avail / 8 / kScanSegmentBytes;
  const auto scan_most = static_cast<unsigned>(
      std::clamp<std::int64_t>((segments - 2) / 2, 1, kMostScanThreads));
  plan.scan_threads = std::min(scan_most, threads);
  if (scan_most > 1) avail -= (2 * std::int64_t{scan_most} + 2) * kScanSegmentBytes;
  const auto old_n = static_cast<std::int64_t>(std::min<std::uint64_t>(old_size, INT64_MAX / 2));
  if (format2) {
    plan_format2_pieces(avail, old_n, threads, &plan);
  } else if (old_n * 11 / 2 + 11 <= avail && old_n <= kMaxSegmentSize) {
    // Window, suffix array and half a window of region: 5.5 bytes per
    // window byte.
    plan.window = old_n;
    plan.region = clamp_piece(avail - 5 * old_n - 5);
  } else {
    plan.index_bytes = index_bytes(avail, old_n);
    plan.window = clamp_piece((avail - plan.index_bytes) * 2 / 11);
    plan.region = clamp_piece(plan.window / 2);
  }
  if (kovrel::windowed_window_size != nullptr) {
    const std::int64_t hook = std::max<std::int64_t>(kovrel::windowed_window_size(), 1);
    plan.region = std::clamp<std::int64_t>(hook / 2, 1, plan.region);
    if (hook < plan.window) {
      plan.window = hook;
      plan.index_bytes = std::max<std::int64_t>(plan.index_bytes, old_n / 16 + 4096);
    }
  }
  // The library sort's threads take a few hundred KiB; the doubling sort,
  // which small windows would get from four threads on, takes a rank array
  // beside the window that the plan does not hold.
  plan.sort_threads =
      std::min(threads, std::min(plan.window, old_n) > kDoublingSortMost ? threads : 3u);
  return plan;
}

kovrel_status create_windowed(const kovrel_source& old_file, const kovrel_source& new_file,
                              kovrel_write_fn write, void* write_opaque,
                              const kovrel_options* options, WindowedStats* stats) {
  WindowedStats own;
  if (stats == nullptr) stats = &own;
  *stats = WindowedStats{};
  return run(old_file, new_file, write, write_opaque, options, stats);
}

}  // namespace kovrel

namespace kovrel {

namespace {

struct MemoryInput {
  const std::uint8_t* data;
  std::size_t size;
};

int read_memory(void* opaque, std::uint64_t offset, void* buf, std::size_t len, std::size_t* got) {
  const auto* m = static_cast<const MemoryInput*>(opaque);
  const std::size_t left = offset < m->size ? m->size - static_cast<std::size_t>(offset) : 0;
  *got = std::min(len, left);
  if (*got > 0) std::memcpy(buf, m->data + offset, *got);
  return 0;
}

// The statuses whose detail the windowed creation recorded itself.
bool recorded_inside(int status) {
  return status == KOVREL_ERROR_READ || status == KOVREL_ERROR_IO;
}

int create_sources(const kovrel_source& old_file, const kovrel_source& new_file,
                   kovrel_write_fn write, void* write_opaque, const kovrel_options* options) {
  // Format 2's coding alone takes some tens of MiB.
  if (options->format == KOVREL_FORMAT_2 && options->memory_limit < kLeastFormat2Limit) {
    return record_failure(KOVREL_ERROR_UNSUPPORTED);
  }
  int write_errno = 0;
  const int status = guard_entry([&]() -> int {
    const int st = create_windowed(old_file, new_file, write, write_opaque, options);
    if (st == KOVREL_ERROR_WRITE) write_errno = errno;
    return st;
  });
  if (status == KOVREL_ERROR_WRITE) {
    return record_failure(status, KOVREL_ROLE_PATCH, write_errno, "write");
  }
  return recorded_inside(status) ? status : record_failure(status);
}

// Reads a whole source into memory for the whole-file creator.
int load_source(const kovrel_source& src, kovrel_role role, std::unique_ptr<std::uint8_t[]>* out) {
  if (src.size > static_cast<std::uint64_t>(kMaxFileSize)) {
    return record_failure(KOVREL_ERROR_TOO_LARGE, role);
  }
  out->reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(src.size) + 1]);
  if (!*out) return record_failure(KOVREL_ERROR_NO_MEMORY, role, ENOMEM);
  return read_exact(src, role, 0, out->get(), static_cast<std::size_t>(src.size));
}

}  // namespace

int create_windowed_from_memory(const std::uint8_t* old_data, std::size_t old_size,
                                const std::uint8_t* new_data, std::size_t new_size,
                                kovrel_write_fn write, void* write_opaque,
                                const kovrel_options* options) {
  MemoryInput old_input{old_data, old_size};
  MemoryInput new_input{new_data, new_size};
  return create_sources(kovrel_source{read_memory, &old_input, old_size},
                        kovrel_source{read_memory, &new_input, new_size}, write, write_opaque,
                        options);
}

}  // namespace kovrel

using namespace kovrel;

extern "C" {

int kovrel_create_sources(const kovrel_source* old_file, const kovrel_source* new_file,
                          kovrel_write_fn write, void* write_opaque,
                          const kovrel_options* options) {
  if (old_file == nullptr || new_file == nullptr || write == nullptr ||
      old_file->read_at == nullptr || new_file->read_at == nullptr) {
    return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  if (options != nullptr && options->memory_limit != 0) {
    return create_sources(*old_file, *new_file, write, write_opaque, options);
  }
  // No limit: both files whole in memory, the whole-file patch.
  std::unique_ptr<std::uint8_t[]> old_data;
  std::unique_ptr<std::uint8_t[]> new_data;
  int st = load_source(*old_file, KOVREL_ROLE_OLD, &old_data);
  if (st == KOVREL_OK) st = load_source(*new_file, KOVREL_ROLE_NEW, &new_data);
  if (st != KOVREL_OK) return st;
  return kovrel_create(old_data.get(), static_cast<std::size_t>(old_file->size), new_data.get(),
                       static_cast<std::size_t>(new_file->size), write, write_opaque, options);
}

}  // extern "C"
