// SPDX-License-Identifier: MIT
// Format 2's writer: triples to blocks, blocks to zstd frames.
//
// Algorithm.
//
// The triples are walked once and cut into blocks of at most
// kFormat2BlockSize new bytes (kMaxBlockSize for equal files, whose blocks
// cost their table entries alone): a triple that crosses a block's end is split
// there (its diff part, then its extra part), and the next block starts with
// the old position the split left, recorded in its table entry, so that each
// block rebuilds from the old file alone. A block also ends once it holds
// kMaxPieces triples, which bounds its control bytes by the block size.
// Triples that only move the old position are folded into the one before.
//
// Each block then becomes three streams: the control varints (diff_len,
// extra_len, old_seek zigzagged; the block's last old_seek is written 0, as
// nothing reads it), the diff bytes (new - old, mostly zeros) and the extra
// bytes, the last coded with a region of the old file around the block's
// start as zstd's prefix, so that the short repeats that no triple carries
// are still found. Every stream that zstd does not shrink is stored; a diff
// stream of zeros is stored as nothing. Blocks are coded on the threads in
// any order into their own slots, so the bytes never depend on the count.
// They are coded beside the scan: each block is queued for the coder
// threads as soon as the triple that ends it has been taken, with its own
// copy of its triples, so that the scan's later output touches nothing a
// coder reads. A block is two jobs, its diff stream (the slow LZMA2 pass)
// and its other streams, so that the blocks that the scan closes last wait
// for one pass, not three; the later job to end joins them and, where the
// control stream is large (text), tries the block as extra bytes alone
// against a digest of its old region that neighbouring blocks share.
#include "format2_writer.h"

// The digested prefixes of the literal tries (ZSTD_createCDict_advanced2)
// are in zstd's advanced API, in libzstd since 1.4.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>
#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <new>

#include "checksum_trailer.h"
#include "format2.h"
#include "thread_start.h"

namespace kovrel {

namespace {

// Literal tries at once, and digested old regions kept for them (each
// context and each digest about 85 MB at level 19 over 8 MiB).
constexpr unsigned kLiteralCoders = 2;
constexpr std::size_t kLiteralDicts = 2;
// The literal tries' prefixes start on multiples of this, so that the
// blocks of a region share one digest of it (typescript-js: 2 digests for 9
// blocks, 0.03 % more bytes than a prefix centred on each block).
constexpr std::uint64_t kLiteralPrefixGrid = std::uint64_t{4} << 20;
// Triples per block at the most (block_size / 32): 30 varint bytes each
// stay within the block.
// zstd's level for every stream: decoding speed hardly depends on it.
// zstd's levels: for the extra stream of triples, which is small, and for a
// block described as extra bytes alone, where the level decides (on
// typescript-js 38551 bytes at 19 against 50986 at 12). Decoding speed
// hardly depends on it.
constexpr int kZstdLevel = 19;
constexpr int kTripleLevel = 12;
// The level of an estimate's every stream (Format2Inputs::estimate).
constexpr int kEstimateLevel = 3;
// LZMA2 codes a control stream where it saves more than 1/2^5 of zstd's.
constexpr int kControlMargin = 5;
// LZMA2's settings; the dictionary is set by the stream's size, which makes
// presets 6 to 9 alike. Extreme: libc-deb 47418 bytes against 54778.
constexpr std::uint32_t kLzmaPreset = 9 | LZMA_PRESET_EXTREME;
// The old bytes a block's extra stream is coded against, at most.
// The old bytes a block's extra stream is coded against: the most the
// format allows (beside triples 1 MiB gave biome-bin 0.2 % more bytes, but
// react-dom-tar 3.5 %).
constexpr std::uint64_t kTriplePrefix = kMaxPrefixSize;
constexpr std::uint64_t kLiteralPrefix = kMaxPrefixSize;

struct BlockPlan {
  std::vector<ControlTriple> pieces;  // the block's triples, split at its ends
  std::size_t count = 0;
  std::int64_t new_start = 0;
  std::int64_t new_len = 0;
  std::int64_t old_start = 0;
};

struct BlockOut {
  Format2Block entry;
  std::vector<std::uint8_t> bytes;
  kovrel_status status = KOVREL_OK;
  // The packed streams before they are joined into bytes, and the outcomes
  // of the block's two coding jobs (its diff stream, its other streams),
  // which run side by side; parts_done under Jobs::mu.
  std::vector<std::uint8_t> part[3];
  kovrel_status part_status[2] = {KOVREL_OK, KOVREL_OK};
  int parts_done = 0;
};

// Cuts `triples` into blocks of at most the block size (see the file
// comment). False when a triple
// leaves either file or the triples do not tile the new file.
class BlockCutter {
 public:
  BlockCutter(const Format2Inputs& in, std::uint64_t block_size, std::deque<BlockPlan>* plans)
      : in_(in),
        block_(static_cast<std::int64_t>(block_size)),
        max_pieces_(block_size / 32),
        plans_(plans) {}

  bool take(const ControlTriple& t) {
    std::int64_t d = t.diff_len;
    std::int64_t e = t.extra_len;
    if (d < 0 || e < 0 || d > in_.new_size - new_pos_ || e > in_.new_size - new_pos_ - d ||
        old_pos_ < 0 || old_pos_ > in_.old_size || d > in_.old_size - old_pos_) {
      return false;
    }
    if (d == 0 && e == 0) {
      fold_seek(t.old_seek);
      return true;
    }
    while (d + e > 0) {
      if (!open_) open_block();
      const std::int64_t room = block_ - used();
      if (d + e <= room) {
        put(d, e, t.old_seek);
        d = e = 0;
      } else if (d >= room) {
        put(room, 0, 0);
        d -= room;
      } else {
        put(d, room - d, 0);
        e -= room - d;
        d = 0;
      }
      if (used() == block_ || plans_->back().count == max_pieces_) {
        open_ = false;
      }
    }
    return true;
  }

  // Closes the last block; false when the triples do not tile the new file.
  bool finish() {
    open_ = false;
    return new_pos_ == in_.new_size;
  }

  // Blocks that no later triple changes: all but an open last one.
  std::size_t closed() const { return plans_->size() - (open_ ? 1 : 0); }

 private:
  std::int64_t used() const { return new_pos_ - plans_->back().new_start; }

  void open_block() {
    BlockPlan p;
    p.new_start = new_pos_;
    p.old_start = old_pos_;
    plans_->push_back(p);
    open_ = true;
  }

  void put(std::int64_t d, std::int64_t e, std::int64_t seek) {
    plans_->back().pieces.push_back(ControlTriple{d, e, seek});
    plans_->back().count += 1;
    plans_->back().new_len += d + e;
    new_pos_ += d + e;
    old_pos_ += d + seek;
  }

  // A triple of no bytes: its move joins the one before in this block, or
  // moves the next block's start.
  void fold_seek(std::int64_t seek) {
    if (open_ && plans_->back().count > 0) plans_->back().pieces.back().old_seek += seek;
    old_pos_ += seek;
  }

  const Format2Inputs& in_;
  std::int64_t block_;
  std::size_t max_pieces_;
  std::deque<BlockPlan>* plans_;
  std::int64_t new_pos_ = 0;
  std::int64_t old_pos_ = 0;
  bool open_ = false;
};

std::uint32_t window_log_for(std::uint64_t bytes) {
  std::uint32_t log = 10;
  while (log < 24 && (std::uint64_t{1} << log) < bytes) ++log;
  return log;
}

// One zstd frame of src[0..len) (with `prefix` when not empty) appended to
// *out; its size in *n.
kovrel_status zstd_frame(ZSTD_CCtx* cctx, const std::uint8_t* src, std::size_t len,
                         const std::uint8_t* prefix, std::size_t prefix_len,
                         std::vector<std::uint8_t>* out, std::size_t* n,
                         int level = kZstdLevel, const ZSTD_CDict* dict = nullptr) {
  const std::size_t at = out->size();
  const std::size_t bound = ZSTD_compressBound(len);
  out->resize(at + bound);
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog,
                         static_cast<int>(window_log_for(prefix_len + len)));
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0);
  if (level == kTripleLevel) {
    // The extra bytes of triples are few: small search tables over the
    // prefix (about 12 MB a thread, not 48) lose next to nothing.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_hashLog, 20);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_chainLog, 21);
  }
  if (dict != nullptr) {
    // The prefix digested once, its tables searched beside the context's
    // own; the frame decodes against the same prefix. (Copying the tables
    // into the context made frames of very different sizes from one run to
    // the next.)
    if (ZSTD_isError(ZSTD_CCtx_refCDict(cctx, dict))) return KOVREL_ERROR_INTERNAL;
  } else if (prefix_len > 0 &&
             ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, prefix, prefix_len))) {
    return KOVREL_ERROR_INTERNAL;
  }
  *n = ZSTD_compress2(cctx, out->data() + at, bound, src, len);
  if (ZSTD_isError(*n)) {
    out->resize(at);
    return ZSTD_getErrorCode(*n) == ZSTD_error_memory_allocation ? KOVREL_ERROR_NO_MEMORY
                                                                  : KOVREL_ERROR_INTERNAL;
  }
  out->resize(at + *n);
  return KOVREL_OK;
}

// LZMA2's literal contexts: the preset's for text, none for diff bytes
// (lc = 0, pb = 0), and for codec 4's runs the top bit of the byte before
// (lc = 1, pb = 0; 0.3 to 2 % smaller than lc = 0 on the corpus).
enum class LzmaLiterals { kText, kDiff, kZeroRuns };

// One raw LZMA2 stream of src[0..len) appended to *out (the dictionary as
// format2.h defines it for `dict_len` bytes, where not 0, else for `len`;
// `numeric` the literal settings of diff bytes, else `literals`); its size
// in *n.
kovrel_status lzma_stream(const std::uint8_t* src, std::size_t len, bool numeric,
                          std::vector<std::uint8_t>* out, std::size_t* n,
                          LzmaLiterals literals = LzmaLiterals::kText,
                          std::size_t dict_len = 0) {
  lzma_options_lzma opts;
  if (lzma_lzma_preset(&opts, kLzmaPreset)) return KOVREL_ERROR_INTERNAL;
  opts.dict_size = format2_lzma_dictionary(dict_len > 0 ? dict_len : len);
  if (numeric) literals = LzmaLiterals::kDiff;
  if (literals != LzmaLiterals::kText) {
    opts.lc = literals == LzmaLiterals::kZeroRuns ? 1 : 0;
    opts.pb = 0;
  }
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
  const std::size_t at = out->size();
  const std::size_t bound = len + len / 16 + 256;
  out->resize(at + bound);
  std::size_t pos = 0;
  const lzma_ret rc =
      lzma_raw_buffer_encode(filters, nullptr, src, len, out->data() + at, &pos, bound);
  out->resize(at + (rc == LZMA_OK ? pos : 0));
  *n = pos;
  if (rc == LZMA_MEM_ERROR) return KOVREL_ERROR_NO_MEMORY;
  return rc == LZMA_OK ? KOVREL_OK : KOVREL_ERROR_INTERNAL;
}

// Codes src[0..len) into *out by the smallest of LZMA2, zstd at `level`
// (when `with_zstd`, with `prefix` when not empty) and storing it; sets the
// codec and stored size. LZMA2 must win by more than 1 / 2^lzma_margin of
// zstd's size where that is not 0, since zstd decodes several times faster.
// On the diff streams of the corpus zstd never won.
kovrel_status pack_stream(ZSTD_CCtx* cctx, const std::uint8_t* src, std::size_t len,
                          const std::uint8_t* prefix, std::size_t prefix_len, bool numeric,
                          std::vector<std::uint8_t>* out, std::uint8_t* codec,
                          std::uint64_t* packed, bool with_zstd, int level,
                          int lzma_margin = 0, const ZSTD_CDict* dict = nullptr,
                          bool with_lzma = true) {
  const std::size_t at = out->size();
  *codec = kCodecStored;
  *packed = len;
  if (len == 0) return KOVREL_OK;
  std::size_t zn = SIZE_MAX;
  kovrel_status st = KOVREL_OK;
  if (with_zstd) st = zstd_frame(cctx, src, len, prefix, prefix_len, out, &zn, level, dict);
  if (st != KOVREL_OK) return st;
  std::vector<std::uint8_t> lz;
  std::size_t ln = SIZE_MAX;
  // Bytes that zstd hardly shrinks (compressed data) are not worth LZMA2's
  // slow search.
  if (with_lzma && (!with_zstd || zn < len - len / 64)) {
    st = lzma_stream(src, len, numeric, &lz, &ln);
  }
  if (st != KOVREL_OK) return st;
  const std::size_t bar = lzma_margin > 0 && zn != SIZE_MAX ? zn - (zn >> lzma_margin) : zn;
  if (ln < bar && ln < len) {
    out->resize(at);
    out->insert(out->end(), lz.begin(), lz.end());
    *codec = kCodecLzma;
    *packed = ln;
  } else if (zn < len) {
    *codec = kCodecZstd;
    *packed = zn;
  } else {
    out->resize(at);
    out->insert(out->end(), src, src + len);
  }
  return KOVREL_OK;
}

// Blocks whose diff bytes are under 1/kZeroRunsAlone not zero are coded
// as runs (codec 4) alone, those under 1/kZeroRunsTried both as runs and
// as they are (codec 3), keeping the smaller; the others as they are. The
// runs take 3 to 10 % of LZMA2's time on the raw bytes, whose zeros are
// most of its work, but where the bytes are denser the raw stream's
// matches across zeros are worth 3 to 10 % of its size (biome-bin,
// postgres-deb, libcrypto-deb). Measured on the corpus executables' 1 MiB
// blocks: under 1/64 the runs were at most 1.6 % larger and up to half
// smaller (esbuild-bin: 2.9 % of its patch less); between 1/64 and 1/16
// they won on 10 of 60 blocks, by up to 8 % (bun-bin: 0.13 % of its patch,
// postgres-deb 0.04 %), and above 1/16 on none.
constexpr std::size_t kZeroRunsAlone = 64;
constexpr std::size_t kZeroRunsTried = 16;

// Codes a diff stream that is not all zeros by the rule above: into *out,
// with its codec and stored size.
kovrel_status pack_diff(ZSTD_CCtx* cctx, const std::vector<std::uint8_t>& diff,
                        std::vector<std::uint8_t>* out, std::uint8_t* codec,
                        std::uint64_t* packed) {
  const std::size_t len = diff.size();
  const std::size_t nonzero =
      len - static_cast<std::size_t>(std::count(diff.begin(), diff.end(), std::uint8_t{0}));
  const bool runs_alone = nonzero * kZeroRunsAlone < len;
  const std::size_t at = out->size();
  kovrel_status st = KOVREL_OK;
  if (!runs_alone) {
    st = pack_stream(cctx, diff.data(), len, nullptr, 0, true, out, codec, packed, false, 0);
    if (st != KOVREL_OK || nonzero * kZeroRunsTried >= len) return st;
  } else {
    *codec = kCodecStored;
    *packed = len;
  }
  std::vector<std::uint8_t> runs, coded;
  put_zero_runs(diff.data(), len, &runs);
  std::size_t n = SIZE_MAX;
  // The dictionary is that of the diff bytes, which the reader knows.
  st = lzma_stream(runs.data(), runs.size(), false, &coded, &n, LzmaLiterals::kZeroRuns, len);
  if (st != KOVREL_OK) return st;
  if (n < *packed) {
    out->resize(at);
    out->insert(out->end(), coded.begin(), coded.end());
    *codec = kCodecZeroRuns;
    *packed = n;
  } else if (runs_alone) {
    out->resize(at);
    out->insert(out->end(), diff.begin(), diff.end());
  }
  return KOVREL_OK;
}

// The old region a block's extra bytes are coded against: `target` bytes
// (or the whole old file) centred on where the block starts in it, the
// start rounded to a multiple of `grid` (1: not rounded). At most 32 bytes
// for each of the block's new bytes, so that the prefixes always add up to
// less than format2_prefix_budget (only blocks under 256 KiB are cut).
void choose_prefix(const Format2Inputs& in, const BlockPlan& p, std::uint64_t target,
                   std::uint64_t grid, Format2Block* entry) {
  const auto old_size = static_cast<std::uint64_t>(in.old_size);
  const std::uint64_t len =
      std::min({old_size, target, 32 * static_cast<std::uint64_t>(p.new_len)});
  const std::uint64_t centre =
      static_cast<std::uint64_t>(p.old_start) + static_cast<std::uint64_t>(p.new_len) / 2;
  std::uint64_t start = centre < len / 2 ? 0 : centre - len / 2;
  start = (start + grid / 2) / grid * grid;
  start = std::min(start, old_size - len);
  entry->prefix_start = start;
  entry->prefix_len = len;
}

// A block's three streams before they are packed.
struct BlockStreams {
  std::vector<std::uint8_t> control, diff, extra;
  bool zeros = true;  // every diff byte is 0
};

// The streams of the block's triples.
void build_streams(const Format2Inputs& in, const BlockPlan& p, BlockStreams* s) {
  s->control.clear();
  s->diff.clear();
  s->extra.clear();
  s->zeros = true;
  std::int64_t new_pos = p.new_start;
  std::int64_t old_pos = p.old_start;
  for (std::size_t k = 0; k < p.count; ++k) {
    const ControlTriple& t = p.pieces[k];
    const bool last = k + 1 == p.count;
    put_varint(&s->control, static_cast<std::uint64_t>(t.diff_len));
    put_varint(&s->control, static_cast<std::uint64_t>(t.extra_len));
    put_signed_varint(&s->control, last ? 0 : t.old_seek);
    const std::uint8_t* np = in.new_data + new_pos;
    const std::uint8_t* op = in.old_data + old_pos;
    std::uint8_t any = 0;
    for (std::int64_t i = 0; i < t.diff_len; ++i) {
      const auto b = static_cast<std::uint8_t>(np[i] - op[i]);
      any |= b;
      s->diff.push_back(b);
    }
    s->zeros = s->zeros && any == 0;
    s->extra.insert(s->extra.end(), np + t.diff_len, np + t.diff_len + t.extra_len);
    new_pos += t.diff_len + t.extra_len;
    old_pos += t.diff_len + t.old_seek;
  }
}

// Which of a block's streams pack_block packs.
enum class Streams { kAll, kDiff, kControlExtra };

// The packed streams in their order, into out->bytes.
void join_parts(BlockOut* out) {
  out->bytes.clear();
  for (std::vector<std::uint8_t>& part : out->part) {
    out->bytes.insert(out->bytes.end(), part.begin(), part.end());
    part = {};
  }
}

// Packs the streams `which` into out->part and the entry (whose new_len
// and old_start are set); all of them also joined into out->bytes. The
// extra stream is coded against the prefix of choose_prefix(target, grid),
// digested in `dict` when that is not null.
kovrel_status pack_block(ZSTD_CCtx* cctx, const Format2Inputs& in, const BlockPlan& p,
                         const BlockStreams& s, int level, std::uint64_t prefix_target,
                         std::uint64_t grid, const ZSTD_CDict* dict, Streams which,
                         BlockOut* out) {
  Format2Block& e = out->entry;
  kovrel_status st = KOVREL_OK;
  const bool full = !in.estimate;
  if (!full) level = kEstimateLevel;
  if (which != Streams::kDiff) {
    e.control_raw = s.control.size();
    // The control stream: zstd where LZMA2 saves less than 1/32 (on the
    // corpus 0.03 to 0.5 % more bytes in all, about a tenth less decoding).
    st = pack_stream(cctx, s.control.data(), s.control.size(), nullptr, 0, false, &out->part[0],
                     &e.codec[0], &e.packed[0], true, full ? kZstdLevel : level, kControlMargin,
                     nullptr, full);
    if (st == KOVREL_OK && !s.extra.empty()) choose_prefix(in, p, prefix_target, grid, &e);
    if (st == KOVREL_OK) {
      st = pack_stream(cctx, s.extra.data(), s.extra.size(), in.old_data + e.prefix_start,
                       static_cast<std::size_t>(e.prefix_len), false, &out->part[2],
                       &e.codec[2], &e.packed[2], true, level, 0, dict, full);
    }
    if (e.codec[2] != kCodecZstd) e.prefix_start = e.prefix_len = 0;
  }
  if (st == KOVREL_OK && which != Streams::kControlExtra) {
    e.diff_raw = s.diff.size();
    if (s.zeros && !s.diff.empty()) {
      e.codec[1] = kCodecZeros;
      e.packed[1] = 0;
    } else if (full) {
      st = pack_diff(cctx, s.diff, &out->part[1], &e.codec[1], &e.packed[1]);
    } else {
      st = pack_stream(cctx, s.diff.data(), s.diff.size(), nullptr, 0, true, &out->part[1],
                       &e.codec[1], &e.packed[1], !full, level, 0, nullptr, full);
    }
  }
  if (st == KOVREL_OK && which == Streams::kAll) join_parts(out);
  return st;
}

// Whether the block may be smaller as one triple of extra bytes coded
// against the old region: where the control bytes are at least a third of
// the packed block and a quarter of the diff bytes more, the diff bytes
// under a half of it, as in text, where the triples are many and short, and
// in data that the old file hardly shares. On the corpus the blocks that
// the literal coded smaller by a fifth or more had these shares of control
// and diff bytes: 0.36-0.48 and 0.01 (unrelated), 0.68-0.86 and under 0.1
// (typescript-js), 0.49-0.67 and 0.20-0.42 (react-dom-tar), 0.52 and 0.23
// (bun-bin's first blocks); those of biome-bin that it coded 5 to 20 %
// smaller (0.31-0.38 and 0.29-0.47) are not tried: 2.5 % of that patch
// for 1.4 times the time. Where extra bytes fill the block (edits) it saved
// at most 0.1 % of the patch. --best tries the same blocks: trying every
// block whose diff bytes are under a half took biome-bin's --best three
// times as long for 1 % of its patch.
bool literal_may_pay(const BlockOut& triples) {
  const std::uint64_t diff = triples.entry.packed[1];
  const std::uint64_t control = triples.entry.packed[0];
  const std::uint64_t total = triples.bytes.size();
  return diff < total / 2 && 12 * control >= 4 * total + 3 * diff;
}

// At most kLiteralCoders blocks are coded as extra bytes alone at once:
// each such context takes zstd's tables for a block at level 19, and is
// freed when done.
class LiteralGate {
 public:
  void enter() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return busy_ < kLiteralCoders; });
    ++busy_;
  }
  void leave() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --busy_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned busy_ = 0;
};

// Holds the gate while in scope.
class GateHold {
 public:
  explicit GateHold(LiteralGate* gate) : gate_(gate) { gate_->enter(); }
  ~GateHold() { gate_->leave(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  LiteralGate* gate_;
};

// zstd's digest of old[start, start + len) at kZstdLevel for blocks of
// `block_size`, as the frames of zstd_frame are coded against it; null
// when memory ran out.
ZSTD_CDict* make_literal_dict(const std::uint8_t* old, std::uint64_t start, std::uint64_t len,
                              std::uint64_t block_size) {
  std::unique_ptr<ZSTD_CCtx_params, decltype(&ZSTD_freeCCtxParams)> params(
      ZSTD_createCCtxParams(), ZSTD_freeCCtxParams);
  if (!params) return nullptr;
  ZSTD_CCtxParams_init(params.get(), kZstdLevel);
  ZSTD_CCtxParams_setParameter(params.get(), ZSTD_c_windowLog,
                               static_cast<int>(window_log_for(len + block_size)));
  return ZSTD_createCDict_advanced2(old + start, static_cast<std::size_t>(len), ZSTD_dlm_byRef,
                                    ZSTD_dct_rawContent, params.get(), ZSTD_defaultCMem);
}

// The digests of old regions that the literal tries code against, each
// made once and shared by the blocks whose prefixes start at the same
// place (digesting 8 MiB takes several times as long as coding a block
// against it). At most kLiteralDicts are held; a try that needs another
// waits until one is out of use. Which thread makes a digest, and when,
// never changes what is coded with it.
class LiteralDicts {
 public:
  using Dict = std::shared_ptr<ZSTD_CDict>;

  LiteralDicts(const std::uint8_t* old, std::uint64_t block_size)
      : old_(old), block_size_(block_size) {}

  // The digest of old[start, start + len), made here when nobody has; null
  // when memory ran out. Hand it back with release.
  Dict get(std::uint64_t start, std::uint64_t len) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      Slot* slot = find(start, len);
      if (slot != nullptr && slot->dict) {
        slot->used = ++clock_;
        return slot->dict;
      }
      if (slot == nullptr && make_room()) break;
      cv_.wait(lock);  // being made by another try, or every digest in use
    }
    slots_.push_back(Slot{start, len, nullptr, ++clock_});
    lock.unlock();
    Dict dict(make_literal_dict(old_, start, len, block_size_), ZSTD_freeCDict);
    lock.lock();
    // A slot being made is never dropped, so it is still there.
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->start != start || it->len != len) continue;
      if (dict) {
        it->dict = dict;
      } else {
        slots_.erase(it);
      }
      break;
    }
    cv_.notify_all();
    return dict;
  }

  // Drops the caller's reference, under the lock that make_room reads
  // the references with.
  void release(Dict* dict) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      dict->reset();
    }
    cv_.notify_all();
  }

 private:
  struct Slot {
    std::uint64_t start, len;
    Dict dict;  // null while being made
    std::uint64_t used;
  };

  Slot* find(std::uint64_t start, std::uint64_t len) {
    for (Slot& slot : slots_) {
      if (slot.start == start && slot.len == len) return &slot;
    }
    return nullptr;
  }

  // True when there is room for one more digest, dropping the least
  // recently used that only this holds if need be.
  bool make_room() {
    if (slots_.size() < kLiteralDicts) return true;
    auto victim = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->dict && it->dict.use_count() == 1 &&
          (victim == slots_.end() || it->used < victim->used)) {
        victim = it;
      }
    }
    if (victim == slots_.end()) return false;
    slots_.erase(victim);
    return true;
  }

  const std::uint8_t* old_;
  std::uint64_t block_size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  std::uint64_t clock_ = 0;
};

// Hands a digest back to its LiteralDicts when it goes out of scope.
class DictHold {
 public:
  DictHold(LiteralDicts* dicts, LiteralDicts::Dict dict) : dicts_(dicts), dict_(std::move(dict)) {}
  ~DictHold() { dicts_->release(&dict_); }
  DictHold(const DictHold&) = delete;
  DictHold& operator=(const DictHold&) = delete;
  const ZSTD_CDict* get() const { return dict_.get(); }

 private:
  LiteralDicts* dicts_;
  LiteralDicts::Dict dict_;
};

// The other way of describing the block: all of it as extra bytes, coded at
// kZstdLevel against the digest of its region; replaces *out when smaller.
void try_literal(LiteralGate* gate, LiteralDicts* dicts, const Format2Inputs& in,
                 const BlockPlan& p, BlockStreams* s, BlockOut* out) {
  BlockOut literal;
  literal.entry.new_len = out->entry.new_len;
  literal.entry.old_start = out->entry.old_start;
  s->control.clear();
  put_varint(&s->control, 0);
  put_varint(&s->control, static_cast<std::uint64_t>(p.new_len));
  put_signed_varint(&s->control, 0);
  s->diff.clear();
  s->zeros = true;
  s->extra.assign(in.new_data + p.new_start, in.new_data + p.new_start + p.new_len);
  Format2Block region;
  choose_prefix(in, p, kLiteralPrefix, kLiteralPrefixGrid, &region);
  LiteralDicts::Dict dict;
  if (region.prefix_len > 0) {
    dict = dicts->get(region.prefix_start, region.prefix_len);
    if (!dict) {
      out->status = KOVREL_ERROR_NO_MEMORY;
      return;
    }
  }
  DictHold held(dicts, std::move(dict));
  {
    GateHold entered(gate);
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> big(ZSTD_createCCtx(), ZSTD_freeCCtx);
    literal.status = big ? pack_block(big.get(), in, p, *s, kZstdLevel, kLiteralPrefix,
                                      kLiteralPrefixGrid, held.get(), Streams::kAll, &literal)
                         : KOVREL_ERROR_NO_MEMORY;
  }
  if (literal.status != KOVREL_OK) {
    out->status = literal.status;
  } else if (literal.bytes.size() < out->bytes.size()) {
    *out = std::move(literal);
  }
}

// One of the block's two coding jobs: part 0 packs the diff stream, part 1
// the control and extra streams, each from the block's triples.
void encode_part(ZSTD_CCtx* cctx, const Format2Inputs& in, const BlockPlan& p, int part,
                 BlockStreams* s, BlockOut* out) {
  build_streams(in, p, s);
  out->part_status[part] =
      pack_block(cctx, in, p, *s, kTripleLevel, kTriplePrefix, 1, nullptr,
                 part == 0 ? Streams::kDiff : Streams::kControlExtra, out);
}

// After both parts: the block joined, and tried as extra bytes alone where
// that may pay.
void finish_block(LiteralGate* gate, LiteralDicts* dicts, const Format2Inputs& in,
                  const BlockPlan& p, BlockStreams* s, BlockOut* out) {
  out->status = out->part_status[0] != KOVREL_OK ? out->part_status[0] : out->part_status[1];
  if (out->status != KOVREL_OK) return;
  join_parts(out);
  // A block that packs to a few bytes (equal files) has nothing to gain.
  if (out->bytes.size() < 64 || in.estimate) return;
  if (literal_may_pay(*out)) try_literal(gate, dicts, in, p, s, out);
}

// The patch of the coded blocks: the header and table, both checks, the
// stored blocks (freed as they are copied).
kovrel_status assemble(const Format2Header& header, std::deque<BlockOut>* outs,
                       std::vector<std::uint8_t>* patch) {
  std::vector<Format2Block> entries;
  entries.reserve(outs->size());
  std::size_t total = 0;
  for (const BlockOut& b : *outs) {
    if (b.status != KOVREL_OK) return b.status;
    entries.push_back(b.entry);
    total += b.bytes.size();
  }
  // The blocks' check: every stored byte, so that no bit of a patch goes
  // unchecked, not even one that the codecs would not notice.
  Sha256 blocks_digest;
  for (const BlockOut& b : *outs) blocks_digest.update(b.bytes.data(), b.bytes.size());
  std::uint8_t digest[kDigestSize];
  if (!blocks_digest.ok() || !blocks_digest.finish(digest)) return KOVREL_ERROR_NO_MEMORY;
  *patch = encode_format2_head(header, entries);
  patch->insert(patch->end(), digest, digest + kFormat2CheckSize);
  patch->reserve(patch->size() + total);
  for (BlockOut& b : *outs) {
    patch->insert(patch->end(), b.bytes.begin(), b.bytes.end());
    b.bytes = {};
  }
  return KOVREL_OK;
}

// The coders' shared state: the jobs (both digests, then each block as the
// cutter closes it) and their outputs, under `mu`. Plans and outputs live
// in deques, whose elements stay where they are while later ones are added.
struct Jobs {
  const Format2Inputs* in = nullptr;
  Format2Header* header = nullptr;
  std::mutex mu;
  std::condition_variable work;  // coder threads wait for jobs
  std::condition_variable done;  // the calling thread waits for them to end
  std::deque<BlockPlan> plans;   // written by the cutter, on the calling thread
  std::deque<BlockOut> outs;
  // Jobs not taken yet: 0 and 1 the digests, 2k + 2 and 2k + 3 block k's
  // two parts (encode_part).
  std::deque<std::size_t> queue;
  std::vector<BlockPlan*> plan_of;  // of each block job, set when queued
  std::vector<BlockOut*> out_of;
  std::size_t finished = 0;  // jobs done
  bool closing = false;      // no more jobs will come
  std::atomic<bool> stop{false};
  std::atomic<bool> digest_failed{false};
  LiteralGate gate;
  std::unique_ptr<LiteralDicts> dicts;
};

void run_job(Jobs* jobs, std::size_t job, BlockPlan* plan, BlockOut* out, ZSTD_CCtx* cctx,
             BlockStreams* scratch) {
  const Format2Inputs& in = *jobs->in;
  if (job == 0 || job == 1) {
    const Format2Transform* xf = in.transform;
    const std::uint8_t* old_data = xf != nullptr ? xf->real_old : in.old_data;
    const std::uint8_t* new_data = xf != nullptr ? xf->real_new : in.new_data;
    const bool ok = job == 0 ? sha256(old_data, static_cast<std::size_t>(in.old_size),
                                      jobs->header->old_sha256)
                             : sha256(new_data, static_cast<std::size_t>(in.new_size),
                                      jobs->header->new_sha256);
    if (!ok) jobs->digest_failed = true;
    return;
  }
  const int part = static_cast<int>((job - 2) % 2);
  try {
    if (cctx == nullptr) {
      out->part_status[part] = KOVREL_ERROR_NO_MEMORY;
    } else {
      encode_part(cctx, in, *plan, part, scratch, out);
    }
  } catch (const std::bad_alloc&) {
    out->part_status[part] = KOVREL_ERROR_NO_MEMORY;
  }
  // The later of the two parts finishes the block.
  {
    std::lock_guard<std::mutex> lock(jobs->mu);
    if (++out->parts_done < 2) return;
  }
  try {
    finish_block(&jobs->gate, jobs->dicts.get(), in, *plan, scratch, out);
  } catch (const std::bad_alloc&) {
    out->status = KOVREL_ERROR_NO_MEMORY;
  }
  plan->pieces = {};  // coded: its triples are not needed any more
}

// Takes the next job, waiting for one while more may come when `wait`;
// false when there is none (left).
bool next_job(Jobs* jobs, bool wait, std::size_t* job, BlockPlan** plan, BlockOut** out) {
  std::unique_lock<std::mutex> lock(jobs->mu);
  if (wait) {
    jobs->work.wait(lock, [&] { return jobs->stop || jobs->closing || !jobs->queue.empty(); });
  }
  if (jobs->stop || jobs->queue.empty()) return false;
  *job = jobs->queue.front();
  jobs->queue.pop_front();
  *plan = *job >= 2 ? jobs->plan_of[(*job - 2) / 2] : nullptr;
  *out = *job >= 2 ? jobs->out_of[(*job - 2) / 2] : nullptr;
  return true;
}

// Runs jobs until none is left: on a coder thread, waiting for more until
// the cutter is done (`wait`), or on the calling thread, what is queued.
void run_jobs(Jobs* jobs, bool wait) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  BlockStreams scratch;
  std::size_t job = 0;
  BlockPlan* plan = nullptr;
  BlockOut* out = nullptr;
  while (next_job(jobs, wait, &job, &plan, &out)) {
    run_job(jobs, job, plan, out, cctx.get(), &scratch);
    {
      std::lock_guard<std::mutex> lock(jobs->mu);
      ++jobs->finished;
    }
    jobs->done.notify_all();
  }
}

}  // namespace

// The coder's state: the jobs, the cutter and the coder threads.
struct Format2Coder::State {
  Jobs jobs;
  Format2Header header;
  std::unique_ptr<BlockCutter> cutter;
  std::size_t queued = 0;  // blocks queued
  bool failed = false;     // a triple was refused, or memory ran out
  bool no_memory = false;
  ThreadGroup threads;
};

Format2Coder::Format2Coder(const Format2Inputs& in, std::uint64_t block_size, unsigned threads)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.jobs.in = &in;
  s.jobs.dicts = std::make_unique<LiteralDicts>(in.old_data, block_size);
  s.jobs.header = &s.header;
  s.header.old_size = static_cast<std::uint64_t>(in.old_size);
  s.header.new_size = static_cast<std::uint64_t>(in.new_size);
  s.header.block_size = block_size;
  if (in.transform != nullptr) {
    s.header.transform = in.transform->id;
    s.header.reach_bits = in.transform->reach_bits;
    s.header.old_begin = in.transform->old_begin;
    s.header.old_end = in.transform->old_end;
    s.header.new_begin = in.transform->new_begin;
    s.header.new_end = in.transform->new_end;
  }
  s.cutter = std::make_unique<BlockCutter>(in, block_size, &s.jobs.plans);
  s.jobs.queue = {0, 1};
  Jobs* jobs = &s.jobs;
  for (unsigned k = 1; k < threads; ++k) {
    if (!s.threads.start([jobs] { run_jobs(jobs, true); })) break;
  }
}

Format2Coder::~Format2Coder() {
  {
    std::lock_guard<std::mutex> lock(state_->jobs.mu);
    state_->jobs.stop = true;
  }
  state_->jobs.work.notify_all();
  state_->threads.join();
}

void Format2Coder::queue_closed() {
  State& s = *state_;
  const std::size_t closed = s.cutter->closed();
  if (closed == s.queued) return;
  {
    std::lock_guard<std::mutex> lock(s.jobs.mu);
    for (; s.queued < closed; ++s.queued) {
      s.jobs.outs.emplace_back();
      const BlockPlan& plan = s.jobs.plans[s.queued];
      s.jobs.outs.back().entry.new_len = static_cast<std::uint64_t>(plan.new_len);
      s.jobs.outs.back().entry.old_start = static_cast<std::uint64_t>(plan.old_start);
      s.jobs.plan_of.push_back(&s.jobs.plans[s.queued]);
      s.jobs.out_of.push_back(&s.jobs.outs.back());
      s.jobs.queue.push_back(2 * s.queued + 2);
      s.jobs.queue.push_back(2 * s.queued + 3);
    }
  }
  s.jobs.work.notify_all();
}

bool Format2Coder::take(const ControlTriple* triples, std::size_t count) {
  State& s = *state_;
  try {
    for (std::size_t k = 0; k < count && !s.failed; ++k) s.failed = !s.cutter->take(triples[k]);
    if (!s.failed) queue_closed();
  } catch (const std::bad_alloc&) {
    s.failed = s.no_memory = true;
  }
  return !s.failed && !s.jobs.stop;
}

// Waits for every job, running what is queued on the calling thread too
// and reporting the progress; true unless cancelled.
bool Format2Coder::wait_all(ProgressReporter* progress) {
  Jobs& jobs = state_->jobs;
  const std::size_t total = 2 * state_->queued + 2;
  if (!progress_begin(progress, KOVREL_STAGE_WRITE, total)) return false;
  run_jobs(&jobs, false);
  std::unique_lock<std::mutex> lock(jobs.mu);
  for (;;) {
    const std::size_t finished = jobs.finished;
    if (finished == total) return true;
    lock.unlock();
    if (!progress_update(progress, finished)) return false;
    lock.lock();
    jobs.done.wait(lock, [&] { return jobs.finished != finished; });
  }
}

kovrel_status Format2Coder::finish(ProgressReporter* progress, std::vector<std::uint8_t>* patch) {
  State& s = *state_;
  try {
    if (s.no_memory) return KOVREL_ERROR_NO_MEMORY;
    if (s.failed || !s.cutter->finish()) return KOVREL_ERROR_INTERNAL;
    queue_closed();
    {
      std::lock_guard<std::mutex> lock(s.jobs.mu);
      s.jobs.closing = true;
    }
    s.jobs.work.notify_all();
    if (!wait_all(progress)) return KOVREL_ERROR_CANCELLED;
    if (s.jobs.digest_failed) return KOVREL_ERROR_NO_MEMORY;
    s.header.block_count = s.jobs.outs.size();
    return assemble(s.header, &s.jobs.outs, patch);
  } catch (const std::bad_alloc&) {
    return KOVREL_ERROR_NO_MEMORY;
  }
}

kovrel_status make_format2(const Format2Inputs& in, const std::vector<ControlTriple>& triples,
                           std::uint64_t block_size, unsigned threads,
                           ProgressReporter* progress, std::vector<std::uint8_t>* patch) {
  Format2Coder coder(in, block_size, threads);
  if (!coder.take(triples.data(), triples.size())) return KOVREL_ERROR_INTERNAL;
  return coder.finish(progress, patch);
}

kovrel_status write_format2(const std::vector<std::uint8_t>& patch, kovrel_write_fn write,
                            void* write_opaque, ProgressReporter* progress) {
  constexpr std::size_t kPiece = 1 << 20;
  if (!progress_begin(progress, KOVREL_STAGE_WRITE, patch.size())) return KOVREL_ERROR_CANCELLED;
  for (std::size_t at = 0; at < patch.size();) {
    const std::size_t n = std::min(kPiece, patch.size() - at);
    if (write(write_opaque, patch.data() + at, n) != 0) return KOVREL_ERROR_WRITE;
    at += n;
    if (!progress_update(progress, at)) return KOVREL_ERROR_CANCELLED;
  }
  return KOVREL_OK;
}

}  // namespace kovrel
