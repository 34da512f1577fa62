// SPDX-License-Identifier: MIT
// Reconstruction of the new file, run by run, in bounded memory.
//
// Algorithm.
//
// The new file is produced front to back by control triples (diff_len,
// extra_len, old_seek), read 24 bytes at a time from the control stream. Two
// cursors move through it: new_pos, the next byte of the new file to produce,
// always in [0, new_size], and old_pos, the old byte that pairs with the next
// diff byte. Per triple:
//
//   1. diff_len bytes of the diff stream are decoded into the output buffer
//      and the old bytes from old_pos on are added to them (bytewise, modulo
//      256). Where the old position lies outside the old file nothing is
//      added: the diff byte stands as is.
//   2. new_pos and old_pos advance by diff_len.
//   3. extra_len bytes of the extra stream are decoded into the output
//      buffer; new_pos advances by extra_len.
//   4. old_pos moves by old_seek, which may be negative.
//
// Every length comes from the patch and is untrusted: before its run is read
// it must be non-negative and fit in the space left, len <= new_size -
// new_pos. A run is handled in pieces of at most the output buffer, so no
// size the patch claims is ever allocated; the buffer goes to the writer
// whenever it is full. The old bytes a piece needs are read through a
// window of the old file, so memory grows with neither file.
//
// old_pos is only a pairing hint: a malformed patch can push it anywhere, so
// it is kept in uint64_t and wraps modulo 2^64; add_old_bytes clips every
// piece to the old file. Triples and run bytes beyond what the new file
// needs are never used; finish_stream only checks the CRC of the last block
// each stream gave bytes from.
//
// When the writer fails, the output stops but the decoding and checking go
// on, so that a damaged patch is still reported as such.
#include "apply_patch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "checksum_trailer.h"
#include "digest_lane.h"
#include "format2.h"
#include "format2_apply.h"
#include "library_options.h"
#include "patch_format.h"

namespace kovrel {

namespace {

constexpr std::size_t kOutputBuffer = std::size_t{1} << 20;
constexpr std::size_t kOldPage = std::size_t{8} << 10;
constexpr std::size_t kOldSlotsMax = 2560;  // 20 MiB of old bytes at the most
constexpr std::size_t kOldReadRun = 32;     // pages one read brings in, in the whole-file mode

// The old file seen through a cache of aligned pages, read through its
// callback. The runs of a patch between executables jump back and forth
// between many places of the old file, so the cache is fully associative
// (a page index maps to its slot through a small open-addressed table) and
// evicts by the clock rule. An old file that fits in the cache is held
// whole instead, each page in its own place, read in runs of pages.
struct OldReader {
  const kovrel_source* source = nullptr;
  std::size_t slots = 0;                  // pages the cache holds
  std::size_t table_mask = 0;             // the table has table_mask + 1 entries
  std::unique_ptr<std::uint8_t[]> pages;  // `slots` pages of kOldPage bytes
  std::vector<std::uint64_t> page_of;     // page index held by each slot, plus 1
  std::vector<bool> used;                 // clock bits
  std::vector<std::int32_t> table;        // page -> slot, -1 empty
  std::size_t hand = 0;
  bool whole = false;                     // the whole file fits: page p in slot p
  std::uint64_t file_pages = 0;
  bool failed = false;
  std::size_t filled = 0;          // slots that have held a page (cache mode)
  std::uint64_t ahead_page = 0;    // where read_ahead looks next
  bool ahead_over = false;         // read_ahead has nothing (more) to do

  // A cache no larger than the old file: a small one is read once, whole.
  bool init() {
    file_pages = (source->size + kOldPage - 1) / kOldPage;
    slots = static_cast<std::size_t>(std::clamp<std::uint64_t>(file_pages, 1, kOldSlotsMax));
    whole = file_pages <= kOldSlotsMax;
    std::size_t entries = 4;
    while (entries < 4 * slots) entries *= 2;
    table_mask = entries - 1;
    pages.reset(new (std::nothrow) std::uint8_t[kOldPage * slots]);
    if (!pages) return false;
    page_of.assign(slots, 0);
    used.assign(slots, false);
    table.assign(entries, -1);
    return true;
  }

  static std::size_t hash(std::uint64_t page) {
    return static_cast<std::size_t>((page * 0x9E3779B97F4A7C15ULL) >> 32);
  }
  std::size_t find(std::uint64_t page) const {  // table index of page or of an empty entry
    std::size_t i = hash(page) & table_mask;
    while (table[i] >= 0 && page_of[static_cast<std::size_t>(table[i])] != page + 1) {
      i = (i + 1) & table_mask;
    }
    return i;
  }
  void erase(std::uint64_t page) {  // removes page from the table, keeping probe chains
    std::size_t i = find(page);
    if (table[i] < 0) return;
    table[i] = -1;
    for (std::size_t j = (i + 1) & table_mask; table[j] >= 0; j = (j + 1) & table_mask) {
      const std::int32_t slot = table[j];
      table[j] = -1;
      table[find(page_of[static_cast<std::size_t>(slot)] - 1)] = slot;
    }
  }

  // Reads `count` pages from `page` on into the cache from slot `slot` on.
  bool read_pages(std::uint64_t page, std::uint64_t count, std::size_t slot) {
    const std::uint64_t from = page * kOldPage;
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(count * kOldPage, source->size - from));
    std::size_t got = 0;
    return source->read_at(source->opaque, from, pages.get() + slot * kOldPage, want, &got) == 0 &&
           got == want;
  }

  // Whole-file mode: the pages not read yet from `page` on, at most
  // kOldReadRun.
  std::uint64_t unread_run(std::uint64_t page) const {
    std::uint64_t count = 1;
    while (count < kOldReadRun && page + count < file_pages && page_of[page + count] == 0) ++count;
    return count;
  }

  // Whole-file mode: reads `page` and the pages after it not read yet, up
  // to kOldReadRun of them, at once. Should that read fail, the page alone
  // is read, so a failure is met exactly where a page-by-page read meets it.
  bool load_run(std::uint64_t page) {
    std::uint64_t count = unread_run(page);
    while (!read_pages(page, count, static_cast<std::size_t>(page))) {
      if (count == 1) {
        failed = true;
        return false;
      }
      count = 1;
    }
    for (std::uint64_t k = 0; k < count; ++k) page_of[page + k] = page + k + 1;
    return true;
  }

  // Reads a run of pages that will likely be needed, front to back, while
  // the rebuild waits for decoded bytes: every page in whole-file mode, and
  // as many as there are empty slots otherwise (runs between executables
  // take the old file roughly in order), so nothing read is evicted for it.
  // A read that fails ends the reading ahead and is not reported: the page
  // is read again, and the failure met, where the rebuild needs it. False
  // when there is nothing (more) to do.
  bool read_ahead() {
    if (ahead_over) return false;
    if (whole) {
      while (ahead_page < file_pages && page_of[ahead_page] != 0) ++ahead_page;
    } else {
      while (ahead_page < file_pages && table[find(ahead_page)] >= 0) ++ahead_page;
    }
    if (ahead_page >= file_pages || (!whole && filled == slots)) {
      ahead_over = true;
      return false;
    }
    const std::uint64_t page = ahead_page;
    std::uint64_t count = 1;
    std::size_t slot = static_cast<std::size_t>(page);
    if (whole) {
      count = unread_run(page);
    } else {
      // Until every slot has held a page, the clock hand points at the
      // first empty one and all after it are empty too.
      slot = hand;
      while (count < kOldReadRun && page + count < file_pages && slot + count < slots &&
             table[find(page + count)] < 0) {
        ++count;
      }
    }
    if (!read_pages(page, count, slot)) {
      ahead_over = true;
      return false;
    }
    for (std::uint64_t k = 0; k < count; ++k) {
      if (whole) {
        page_of[page + k] = page + k + 1;
      } else {
        page_of[slot + k] = page + k + 1;
        table[find(page + k)] = static_cast<std::int32_t>(slot + k);
      }
    }
    if (!whole) {
      hand = (slot + count) % slots;
      filled += count;
    }
    ahead_page = page + count;
    return true;
  }

  // The old bytes [pos, pos + *len) inside one page; *len is cut to the
  // page's end. Null when the read fails.
  const std::uint8_t* bytes(std::uint64_t pos, std::size_t* len) {
    const std::uint64_t page = pos / kOldPage;
    const auto in_page = static_cast<std::size_t>(pos - page * kOldPage);
    if (whole) {
      if (page_of[page] == 0 && !load_run(page)) return nullptr;
      *len = std::min(*len, kOldPage - in_page);
      return pages.get() + pos;
    }
    std::size_t at = find(page);
    std::size_t slot;
    if (table[at] >= 0) {
      slot = static_cast<std::size_t>(table[at]);
    } else {
      while (used[hand]) {
        used[hand] = false;
        hand = (hand + 1) % slots;
      }
      slot = hand;
      hand = (hand + 1) % slots;
      if (page_of[slot] != 0) {
        erase(page_of[slot] - 1);
        page_of[slot] = 0;
      } else {
        ++filled;
      }
      if (!read_pages(page, 1, slot)) {
        failed = true;
        return nullptr;
      }
      page_of[slot] = page + 1;
      table[find(page)] = static_cast<std::int32_t>(slot);
    }
    used[slot] = true;
    *len = std::min(*len, kOldPage - in_page);
    return pages.get() + slot * kOldPage + in_page;
  }
};

// dst[i] = a[i] + b[i] modulo 256 for i < n, eight bytes at a time: the low
// seven bits of each byte are added apart from the top bit, so that no carry
// crosses into the next byte, and the top bits are added without carry.
void add_bytes(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    const std::uint64_t sum = ((x & kLow) + (y & kLow)) ^ ((x ^ y) & ~kLow);
    std::memcpy(dst + k, &sum, 8);
  }
  for (; k < n; ++k) dst[k] = static_cast<std::uint8_t>(a[k] + b[k]);
}

// Writes diff[i] plus old[old_pos + i], modulo 256, to dst[i] for every
// i < len whose old position (taken modulo 2^64) lies in [0, old_size), and
// diff[i] as it is for the others. len and old_size are at most 2^62, so the
// positions of one piece form a single interval modulo 2^64 that meets
// [0, old_size) at most once. False when reading the old file fails.
bool add_old_bytes(std::uint8_t* dst, const std::uint8_t* diff, std::size_t len,
                   OldReader* old_file, std::uint64_t old_pos) {
  const auto run = static_cast<std::uint64_t>(len);
  const std::uint64_t old_len = old_file->source->size;
  std::uint64_t first;  // first index of the piece that meets the old file
  std::uint64_t end;    // one past the last such index
  std::uint64_t src_at;
  if (old_pos < old_len) {
    first = 0;
    end = std::min<std::uint64_t>(run, old_len - old_pos);
    src_at = old_pos;
  } else {
    first = std::min<std::uint64_t>(run, 0u - old_pos);  // steps until the position wraps to 0
    end = std::min<std::uint64_t>(run, first + old_len);
    src_at = 0;
  }
  std::memcpy(dst, diff, static_cast<std::size_t>(first));
  std::memcpy(dst + end, diff + end, static_cast<std::size_t>(run - end));
  while (first < end) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - first, kOldPage));
    const std::uint8_t* src = old_file->bytes(src_at, &n);
    if (src == nullptr) return false;
    add_bytes(dst + first, diff + first, src, n);
    first += n;
    src_at += n;
  }
  return true;
}

// The output side: a buffer handed to the writer when full. After the first
// failure nothing more is written.
// With checksums the buffer is one of the new file's digest lane, handed
// over to it once written and replaced by a free one; the lane takes every
// byte, also after a failed write.
struct Output {
  kovrel_write_fn write = nullptr;
  void* opaque = nullptr;
  std::unique_ptr<std::uint8_t[]> own_buffer;
  std::uint8_t* buffer = nullptr;  // kOutputBuffer bytes
  std::size_t used = 0;
  bool failed = false;
  int error = 0;                // errno left by the failed write
  DigestLane* lane = nullptr;

  void flush() {
    if (used > 0 && !failed && write(opaque, buffer, used) != 0) {
      failed = true;
      error = errno;
    }
    if (used > 0 && lane != nullptr) {
      lane_hand_over(lane, buffer, used);
      buffer = lane_buffer(lane, true);
    }
    used = 0;
  }
};

// a + b for a, b >= 0, or INT64_MAX when that is larger.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

int to_status(StreamStatus st) {
  switch (st) {
    case StreamStatus::kOk: return KOVREL_OK;
    case StreamStatus::kCorrupt: return KOVREL_ERROR_CORRUPT_PATCH;
    case StreamStatus::kReadError: return KOVREL_ERROR_READ;
    case StreamStatus::kNoMemory: return KOVREL_ERROR_NO_MEMORY;
  }
  return KOVREL_ERROR_INTERNAL;
}

struct Rebuild {
  StreamSet* streams;
  OldReader* old_file;
  Output* out;
  ProgressReporter* progress;
  std::int64_t new_size;
  ApplyOutcome* outcome;
};

// Reads one run of `len` bytes from `which` into the output, adding old
// bytes when `old_pos` is given. Returns a status.
int take_run(Rebuild* r, int which, std::int64_t len, const std::uint64_t* old_pos) {
  auto left = static_cast<std::size_t>(len);
  std::uint64_t pos = old_pos != nullptr ? *old_pos : 0;
  while (left > 0) {
    if (r->out->used == kOutputBuffer) r->out->flush();
    const std::uint8_t* src = nullptr;
    std::size_t n = 0;
    const StreamStatus st =
        take_stream_bytes(r->streams, which, std::min(left, kOutputBuffer - r->out->used), &src, &n);
    if (st != StreamStatus::kOk) return to_status(st);
    std::uint8_t* dst = r->out->buffer + r->out->used;
    if (old_pos != nullptr) {
      if (!add_old_bytes(dst, src, n, r->old_file, pos)) {
        r->outcome->old_read_failed = true;
        r->outcome->callback_errno = errno;
        return KOVREL_ERROR_READ;
      }
      pos += n;
    } else {
      std::memcpy(dst, src, n);
    }
    r->out->used += n;
    left -= n;
  }
  return KOVREL_OK;
}

int rebuild_new_file(Rebuild* r) {
  std::int64_t new_pos = 0;
  std::uint64_t old_pos = 0;
  std::uint8_t fields[kTripleSize];
  while (new_pos < r->new_size) {
    const StreamStatus st = read_stream(r->streams, kControlStream, fields, kTripleSize);
    if (st != StreamStatus::kOk) return to_status(st);
    const ControlTriple triple = decode_triple(fields);

    if (triple.diff_len < 0 || triple.diff_len > r->new_size - new_pos) {
      return KOVREL_ERROR_CORRUPT_PATCH;
    }
    int status = take_run(r, kDiffStream, triple.diff_len, &old_pos);
    if (status != KOVREL_OK) return status;
    new_pos += triple.diff_len;
    old_pos += static_cast<std::uint64_t>(triple.diff_len);

    if (triple.extra_len < 0 || triple.extra_len > r->new_size - new_pos) {
      return KOVREL_ERROR_CORRUPT_PATCH;
    }
    status = take_run(r, kExtraStream, triple.extra_len, nullptr);
    if (status != KOVREL_OK) return status;
    new_pos += triple.extra_len;
    old_pos += static_cast<std::uint64_t>(triple.old_seek);
    if (!progress_update(r->progress, static_cast<std::uint64_t>(new_pos))) {
      return KOVREL_ERROR_CANCELLED;
    }
  }
  return KOVREL_OK;
}

// Reads and checks the 32-byte header.
int read_header(const kovrel_source& patch, PatchHeader* header) {
  std::uint8_t bytes[kHeaderSize];
  std::size_t got = 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(patch.size, kHeaderSize));
  if (want > 0 && (patch.read_at(patch.opaque, 0, bytes, want, &got) != 0 || got > want)) {
    return KOVREL_ERROR_READ;
  }
  return read_patch_header(bytes, got, header) ? KOVREL_OK : KOVREL_ERROR_CORRUPT_PATCH;
}

// The checks of a patch's trailer around one call: the old file is hashed
// while the patch is decoded (read through its callback by the calling
// thread while it waits for decoded bytes, or taken from memory), the new
// bytes as they are handed out; both digests are taken on threads of their
// own when the call may use more than one.
struct Verification {
  bool active = false;
  ChecksumTrailer trailer;
  DigestLane old_lane;
  DigestLane new_lane;
  const kovrel_source* old_file = nullptr;
  std::uint64_t old_hashed = 0;  // old bytes handed to the lane so far
  bool old_failed = false;       // reading the old file for its digest failed
  int old_errno = 0;
  OldReader* old_reader = nullptr;
};

// Reads the next piece of the old file into a lane buffer and hands it
// over, waiting for a free buffer when `wait`. False when there is nothing
// (more) to do now.
bool hash_old_piece(Verification* v, bool wait) {
  if (v->old_failed || v->old_hashed >= v->old_file->size) return false;
  std::uint8_t* buffer = lane_buffer(&v->old_lane, wait);
  if (buffer == nullptr) return false;
  const auto want = static_cast<std::size_t>(
      std::min<std::uint64_t>(kLaneBuffer, v->old_file->size - v->old_hashed));
  std::size_t got = 0;
  errno = 0;
  if (v->old_file->read_at(v->old_file->opaque, v->old_hashed, buffer, want, &got) != 0 ||
      got != want) {
    v->old_failed = true;
    v->old_errno = errno;
    lane_hand_over(&v->old_lane, buffer, 0);  // gives the buffer back
    return false;
  }
  lane_hand_over(&v->old_lane, buffer, got);
  v->old_hashed += got;
  return true;
}

// Idle work of a verified call: the old file's digest first, then the
// reading ahead of the rebuild.
bool verified_idle_work(void* opaque) {
  auto* v = static_cast<Verification*>(opaque);
  return hash_old_piece(v, false) || v->old_reader->read_ahead();
}

// The verdict of the trailer once the rebuild went through: a wrong old file
// first (the rebuilt bytes then differ as well), then the rebuilt bytes.
int check_digests(Verification* v, std::uint64_t new_size, ApplyOutcome* outcome) {
  while (hash_old_piece(v, true)) {
  }
  if (v->old_failed) {
    outcome->old_read_failed = true;
    outcome->callback_errno = v->old_errno;
    return KOVREL_ERROR_READ;
  }
  std::uint8_t old_sha[kDigestSize];
  std::uint8_t new_sha[kDigestSize];
  if (!lane_finish(&v->old_lane, old_sha)) {
    if (!v->old_lane.read_failed) return KOVREL_ERROR_NO_MEMORY;
    outcome->old_read_failed = true;
    outcome->callback_errno = v->old_lane.read_errno;
    return KOVREL_ERROR_READ;
  }
  if (!lane_finish(&v->new_lane, new_sha)) return KOVREL_ERROR_NO_MEMORY;
  if (std::memcmp(old_sha, v->trailer.old_sha256, kDigestSize) != 0) {
    return KOVREL_ERROR_WRONG_OLD_FILE;
  }
  if (new_size != v->trailer.new_size ||
      std::memcmp(new_sha, v->trailer.new_sha256, kDigestSize) != 0) {
    return KOVREL_ERROR_CORRUPT_PATCH;
  }
  return KOVREL_OK;
}

// Starts the digests of the old file on its lane: read by the lane itself
// where the callback may be shared, handed over where the old file is in
// memory, fed by the calling thread otherwise. Lane buffers: enough for the
// old file's reading to run a few pieces ahead, and for the output to be
// written while earlier pieces are still being hashed. False when memory
// runs short.
bool start_lanes(const kovrel_source& old_file, unsigned threads, OldFileHints hints,
                 Verification* verify) {
  // An old file in memory, or one the lane may read itself, costs the
  // calling thread nothing.
  const bool threaded = threads > 1;
  verify->old_file = &old_file;
  bool old_ready = false;
  if (hints.memory == nullptr && hints.shared_callback && threaded) {
    old_ready = lane_start_reading(&verify->old_lane, &old_file);
    if (old_ready) verify->old_hashed = old_file.size;
  }
  if (!old_ready) {
    old_ready = lane_start(&verify->old_lane, hints.memory != nullptr ? 1 : 8, threaded);
    if (old_ready && hints.memory != nullptr) {
      lane_hand_over(&verify->old_lane, hints.memory, static_cast<std::size_t>(old_file.size));
      verify->old_hashed = old_file.size;
    }
  }
  return old_ready && lane_start(&verify->new_lane, 4, threaded);
}

// A trailer bounds the extra stream (the body ends before it) and decides
// about the old file by its size before anything else is done; its digests
// are then taken beside the rebuild. Without one, nothing changes.
int start_verification(const kovrel_source& old_file, const kovrel_source& patch,
                       const PatchHeader& header, std::uint64_t extra_start, unsigned threads,
                       OldFileHints hints, Verification* verify, kovrel_source* body,
                       int* callback_errno) {
  TrailerFound found = TrailerFound::kNone;
  std::uint64_t trailer_start = 0;
  const int st = find_trailer(patch, extra_start, &found, &verify->trailer, &trailer_start,
                              callback_errno);
  if (st != KOVREL_OK) return st;
  if (found == TrailerFound::kDamaged) return KOVREL_ERROR_CORRUPT_PATCH;
  if (found != TrailerFound::kValid) return KOVREL_OK;
  if (old_file.size != verify->trailer.old_size) return KOVREL_ERROR_WRONG_OLD_FILE;
  if (static_cast<std::uint64_t>(header.new_file_size) != verify->trailer.new_size) {
    return KOVREL_ERROR_CORRUPT_PATCH;
  }
  if (!start_lanes(old_file, threads, hints, verify)) return KOVREL_ERROR_NO_MEMORY;
  verify->active = true;
  body->size = trailer_start;
  return KOVREL_OK;
}

// The output's buffer: a lane's when the new file is hashed, its own
// otherwise. False when memory runs short.
bool prepare_output(kovrel_write_fn write, void* write_opaque, Verification* verify,
                    Output* out) {
  out->write = write;
  out->opaque = write_opaque;
  if (verify->active) {
    out->lane = &verify->new_lane;
    out->buffer = lane_buffer(out->lane, true);
  } else {
    out->own_buffer.reset(new (std::nothrow) std::uint8_t[kOutputBuffer]);
    out->buffer = out->own_buffer.get();
  }
  return out->buffer != nullptr;
}

// Rebuilds the new file, checks every stream to the end of its last block,
// then the digests when there is a trailer, and the writes.
int rebuild_and_check(StreamSet* streams, OldReader* old_reader, Output* out,
                      Verification* verify, const kovrel_options* options,
                      std::int64_t new_size, ApplyOutcome* outcome) {
  ProgressReporter progress;
  progress.options = options;
  int status = KOVREL_OK;
  if (!progress_begin(&progress, KOVREL_STAGE_APPLY, static_cast<std::uint64_t>(new_size))) {
    status = KOVREL_ERROR_CANCELLED;
  }
  Rebuild r{streams, old_reader, out, &progress, new_size, outcome};
  if (verify->active) {
    verify->old_reader = old_reader;
    set_idle_work(streams, {verified_idle_work, verify});
  } else {
    set_idle_work(streams,
                  {[](void* reader) { return static_cast<OldReader*>(reader)->read_ahead(); },
                   old_reader});
  }
  if (status == KOVREL_OK) status = rebuild_new_file(&r);
  for (int k = 0; k < kPatchStreamCount && status == KOVREL_OK; ++k) {
    status = to_status(finish_stream(streams, k));
  }
  if (status != KOVREL_OK) return status;
  out->flush();
  if (verify->active) {
    status = check_digests(verify, static_cast<std::uint64_t>(new_size), outcome);
  }
  if (status == KOVREL_OK && out->failed) {
    status = KOVREL_ERROR_WRITE;
    outcome->callback_errno = out->error;
  }
  return status;
}

}  // namespace

ApplyOutcome apply_patch(const kovrel_source& old_file, const kovrel_source& patch,
                         kovrel_write_fn write, void* write_opaque,
                         const kovrel_options* options, DecodeMode mode,
                         OldFileHints hints) {
  ApplyOutcome outcome;
  // Format 2 says so by its magic.
  std::uint8_t magic[kFormat2Magic.size()];
  std::size_t got = 0;
  if (patch.size >= sizeof magic &&
      patch.read_at(patch.opaque, 0, magic, sizeof magic, &got) == 0 && got == sizeof magic &&
      has_format2_magic(magic, got)) {
    return apply_format2(old_file, patch, write, write_opaque, options,
                         mode == DecodeMode::kInline, hints);
  }
  PatchHeader header{};
  outcome.status = read_header(patch, &header);
  if (outcome.status != KOVREL_OK) return outcome;
  if (old_file.size > static_cast<std::uint64_t>(kMaxFileSize)) {
    outcome.status = KOVREL_ERROR_TOO_LARGE;
    return outcome;
  }

  // The sum of two header fields can pass 2^63: a start that does is past
  // any patch, and INT64_MAX stands for it.
  const std::int64_t starts[kPatchStreamCount] = {
      std::int64_t{kHeaderSize}, saturating_add(kHeaderSize, header.control_stream_size),
      saturating_add(saturating_add(kHeaderSize, header.control_stream_size),
                     header.diff_stream_size)};
  unsigned threads = resolve_threads(options);
  if (mode == DecodeMode::kAuto) {
    mode = DecodeMode::kBlocks;
    if (header.new_file_size < kThreadedApplyFrom) threads = 1;
  }

  Verification verify;
  kovrel_source body = patch;
  outcome.status = start_verification(old_file, patch, header,
                                      static_cast<std::uint64_t>(starts[2]), threads, hints,
                                      &verify, &body, &outcome.callback_errno);
  if (outcome.status != KOVREL_OK) return outcome;

  StreamSetPtr streams =
      open_streams(&body, starts, mode, threads, &outcome.bz2err);
  if (!streams) {
    outcome.status = outcome.bz2err == BZ_MEM_ERROR ? KOVREL_ERROR_NO_MEMORY
                                                    : KOVREL_ERROR_INTERNAL;
    return outcome;
  }
  OldReader old_reader;
  old_reader.source = &old_file;
  Output out;
  if (!prepare_output(write, write_opaque, &verify, &out) || !old_reader.init()) {
    outcome.status = KOVREL_ERROR_NO_MEMORY;
    return outcome;
  }
  const int status = rebuild_and_check(streams.get(), &old_reader, &out, &verify, options,
                                       header.new_file_size, &outcome);
  streams.reset();
  outcome.status = status;
  return outcome;
}

}  // namespace kovrel
