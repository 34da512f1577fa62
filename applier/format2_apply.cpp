// SPDX-License-Identifier: MIT
// Format 2's reader.
//
// Algorithm.
//
// The header and the block table are read and checked first (their check
// value, the sizes adding up to the new file and the stored streams to the
// patch's end), so a cut or damaged patch is mostly refused before any
// output. The blocks are then decoded as a pipeline: the calling thread
// reads each block's stored bytes into a free decoder (the patch's callback
// runs on it alone) and queues it, decoder threads unpack the queued blocks'
// streams, rebuild their new bytes from the old file and undo the
// executable transform on all of each block but the end of a segment begun
// in the block before, and the calling thread finishes that undo and writes
// the decoded blocks in order, each as soon as it is done, while the later
// ones decode. The old bytes come from memory: the caller's, or a copy of
// the reader's own (up to 32 MiB) whose 64 KiB segments are read and
// transformed once each, by the first decoder that needs them; a larger old
// file is read a region a block. The new file is hashed on a digest lane's
// thread straight from the decoders' buffers, the old file on another,
// beside the rest. Every decoder keeps buffers sized by the largest block
// of the table (bounded by the format's limits), and the decoders are as
// many as the budget takes, so memory depends on neither the files nor the
// patch's claims. Both digests decide at the end.
#include "format2_apply.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "checksum_trailer.h"
#include "digest_lane.h"
#include "format2.h"
#include "format2_transform.h"
#include "library_options.h"
#include "thread_start.h"
#include "zstd_frame.h"

namespace kovrel {

namespace {

// Anonymous memory the decoders may take together (the digests' lane
// buffers, about 5 MiB, come beside it).
constexpr std::size_t kDecoderBudget = std::size_t{48} << 20;
// The largest old file whose transformed form is held whole (see
// TransformedOld::ensure), and the decoders' budget beside it.
constexpr std::uint64_t kWholeOldLimit = std::uint64_t{32} << 20;
constexpr std::size_t kDecoderBudgetBesideWhole = std::size_t{20} << 20;
// The decoders' budget beside the transformed segments' cache (16 MiB).
constexpr std::size_t kDecoderBudgetBesideCache = std::size_t{32} << 20;
// Old bytes around a block's old start that its batch reads ahead, each way.
constexpr std::uint64_t kNearOld = std::uint64_t{1} << 20;
// Table bytes read at a time, and the longest table entry.
constexpr std::size_t kTableChunk = std::size_t{64} << 10;
constexpr std::size_t kMaxEntry = 4 + 8 * kMaxVarint;

using Bytes = std::unique_ptr<std::uint8_t[]>;

Bytes bytes_or_null(std::size_t n) { return Bytes(new (std::nothrow) std::uint8_t[n]); }

// Reads exactly `len` bytes at `offset`; KOVREL_ERROR_CORRUPT_PATCH when the
// patch ends before them.
int read_exact(const kovrel_source& src, std::uint64_t offset, std::uint8_t* dst,
               std::size_t len, int* err) {
  while (len > 0) {
    std::size_t got = 0;
    errno = 0;
    if (src.read_at(src.opaque, offset, dst, len, &got) != 0 || got > len) {
      *err = errno;
      return KOVREL_ERROR_READ;
    }
    if (got == 0) return KOVREL_ERROR_CORRUPT_PATCH;
    offset += got;
    dst += got;
    len -= got;
  }
  return KOVREL_OK;
}

// The header, the table and where each block's stored bytes start.
struct Layout {
  Format2Header header;
  std::vector<Format2Block> blocks;
  std::vector<std::uint64_t> offsets;  // of each block's stored bytes in the patch
  std::vector<std::uint64_t> starts;   // of each block's bytes in the new file
  std::uint8_t blocks_check[kFormat2CheckSize] = {};
};

// Reads and checks the header and the table (see the file comment).
int read_layout(const kovrel_source& patch, Layout* layout, int* err) {
  std::uint8_t head[kMaxFormat2Fixed];
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(patch.size, sizeof head));
  int st = read_exact(patch, 0, head, want, err);
  if (st != KOVREL_OK) return st;
  std::size_t fixed = 0;
  if (!decode_format2_header(head, want, &layout->header, &fixed)) {
    return KOVREL_ERROR_CORRUPT_PATCH;
  }
  const Format2Header& h = layout->header;
  Sha256 check;
  if (!check.ok()) return KOVREL_ERROR_NO_MEMORY;
  check.update(head, fixed);
  std::vector<std::uint8_t> chunk(kTableChunk + kMaxEntry);
  std::size_t have = 0;  // bytes in chunk
  std::uint64_t next_read = fixed;
  VarintReader in{chunk.data(), 0, 0};
  std::uint64_t new_total = 0;
  std::uint64_t prefix_left = format2_prefix_budget(h.old_size, h.new_size);
  for (std::uint64_t k = 0; k < h.block_count; ++k) {
    if (have - in.pos < kMaxEntry && next_read < patch.size) {
      std::memmove(chunk.data(), chunk.data() + in.pos, have - in.pos);
      have -= in.pos;
      in.pos = 0;
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>(kTableChunk, patch.size - next_read));
      st = read_exact(patch, next_read, chunk.data() + have, n, err);
      if (st != KOVREL_OK) return st;
      next_read += n;
      have += n;
    }
    in.size = have;
    const std::size_t entry_start = in.pos;
    Format2Block b;
    if (!decode_format2_block(&in, h, &b) || b.new_len > h.new_size - new_total ||
        b.prefix_len > prefix_left) {
      return KOVREL_ERROR_CORRUPT_PATCH;
    }
    prefix_left -= b.prefix_len;
    check.update(chunk.data() + entry_start, in.pos - entry_start);
    layout->starts.push_back(new_total);
    new_total += b.new_len;
    layout->blocks.push_back(b);
  }
  if (new_total != h.new_size) return KOVREL_ERROR_CORRUPT_PATCH;
  std::uint8_t digest[kDigestSize];
  std::uint8_t stored[kFormat2CheckSize];
  const std::uint64_t table_end = next_read - (have - in.pos);
  st = read_exact(patch, table_end, stored, sizeof stored, err);
  if (st != KOVREL_OK) return st;
  if (!check.finish(digest)) return KOVREL_ERROR_NO_MEMORY;
  if (std::memcmp(digest, stored, sizeof stored) != 0) return KOVREL_ERROR_CORRUPT_PATCH;
  st = read_exact(patch, table_end + kFormat2CheckSize, layout->blocks_check,
                  kFormat2CheckSize, err);
  if (st != KOVREL_OK) return st;
  // The stored streams fill the rest of the patch exactly.
  std::uint64_t at = table_end + 2 * kFormat2CheckSize;
  layout->offsets.reserve(layout->blocks.size());
  for (const Format2Block& b : layout->blocks) {
    layout->offsets.push_back(at);
    for (const std::uint64_t n : b.packed) {
      if (n > patch.size - at) return KOVREL_ERROR_CORRUPT_PATCH;
      at += n;
    }
  }
  return at == patch.size ? KOVREL_OK : KOVREL_ERROR_CORRUPT_PATCH;
}

// Where a decoder gets the old bytes: memory, or the callback (on the
// decoder's own thread only where the caller allows).
struct OldBytes {
  const kovrel_source* source;
  const std::uint8_t* memory;
  // Old bytes read ahead for a batch of blocks: [region_start, + region_len).
  const std::uint8_t* region = nullptr;
  std::uint64_t region_start = 0;
  std::uint64_t region_len = 0;
  // The source is the reader's own (the transformed old file), whose
  // failures with ENOMEM are a lack of memory, not a failed read.
  bool own_source = false;
  // The reader's own copy of the old file (`memory`), whose segments are
  // made final as they are first read; or null.
  TransformedOld* lazy = nullptr;
  bool cached = false;  // the source keeps its transformed segments
};

// Codec 4's runs are decoded this many bytes at a time.
constexpr std::size_t kRunsPiece = std::size_t{64} << 10;

// Frees an lzma_stream and its decoder.
struct LzmaEnd {
  void operator()(lzma_stream* strm) const {
    lzma_end(strm);
    delete strm;
  }
};

// Where a decoder stands: free, its block read and queued, taken by a
// thread, decoded.
enum class Stage { kFree, kQueued, kBusy, kDone };

// One decoder: the buffers of one block, from the format's limits.
struct Decoder {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx{nullptr, ZSTD_freeDCtx};
  // The buffers of the block at hand, each of the size its entry says.
  Bytes packed;   // its stored bytes
  Bytes control;
  Bytes data;     // diff bytes, then extra bytes
  Bytes out;
  std::size_t packed_have = 0, control_have = 0, data_have = 0, out_have = 0, region_have = 0;
  // LZMA2's decoder, kept so that its dictionary is allocated once.
  std::unique_ptr<lzma_stream, LzmaEnd> lzma;
  Bytes runs;  // codec 4: the runs, a piece at a time, as LZMA2 gives them
  std::size_t runs_have = 0;
  Bytes region;  // old bytes read ahead, when the old file is not in memory
  OldBytes old{nullptr, nullptr};  // where the block finds its old bytes
  const std::uint8_t* prefix = nullptr;  // the extra stream's old region
  std::size_t block = 0;                 // index of the block at hand
  Stage stage = Stage::kFree;            // under Pipeline::mu
  std::size_t out_len = 0;
  UndoneShare undone;  // of the block's bytes, undone on the decoder's thread
  std::uint64_t hashed_fence = 0;  // the new file's lane's pieces of d->out
  int status = KOVREL_OK;
  int old_errno = 0;
};

std::size_t stored_bytes(const Format2Block& b) {
  return static_cast<std::size_t>(b.packed[0] + b.packed[1] + b.packed[2]);
}

// The memory that decoding `b` takes, its old region aside: its buffers and
// an LZMA2 decoder's dictionary.
std::size_t block_memory(const Format2Block& b) {
  std::size_t dict = 0;
  const std::uint64_t raw[3] = {b.control_raw, b.diff_raw, b.new_len - b.diff_raw};
  for (int k = 0; k < 3; ++k) {
    if (b.codec[k] == kCodecLzma || b.codec[k] == kCodecZeroRuns) {
      dict = std::max<std::size_t>(dict, format2_lzma_dictionary(raw[k]));
    }
  }
  return stored_bytes(b) + static_cast<std::size_t>(b.control_raw + 2 * b.new_len) + dict +
         (dict > 0 ? std::size_t{64} << 10 : 0) + (b.codec[1] == kCodecZeroRuns ? kRunsPiece : 0);
}

// Grows *buffer to `n` bytes (at least 1) where it holds fewer: a decoder
// keeps its buffers from block to block, since fresh pages for every block
// cost more than their decoding.
bool reserve(Bytes* buffer, std::size_t* have, std::size_t n) {
  n = std::max<std::size_t>(n, 1);
  if (*have >= n) return true;
  buffer->reset();
  *have = 0;
  *buffer = bytes_or_null(n);
  if (!*buffer) return false;
  *have = n;
  return true;
}

bool allocate_block(Decoder* d, const Format2Block& b) {
  return reserve(&d->packed, &d->packed_have, stored_bytes(b)) &&
         reserve(&d->control, &d->control_have, static_cast<std::size_t>(b.control_raw)) &&
         reserve(&d->data, &d->data_have, static_cast<std::size_t>(b.new_len)) &&
         reserve(&d->out, &d->out_have, static_cast<std::size_t>(b.new_len));
}

// Sets up the decoder's own lzma_stream for a raw LZMA2 stream whose
// dictionary is that of `raw` bytes (set up again for each stream: liblzma
// keeps the dictionary while its size stays), its input src[0..packed).
int start_lzma(Decoder* d, const std::uint8_t* src, std::size_t packed, std::size_t raw) {
  lzma_options_lzma opts{};
  opts.dict_size = format2_lzma_dictionary(raw);
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (!d->lzma) {
    d->lzma.reset(new (std::nothrow) lzma_stream);
    if (!d->lzma) return KOVREL_ERROR_NO_MEMORY;
    *d->lzma = LZMA_STREAM_INIT;
  }
  lzma_stream* strm = d->lzma.get();
  const lzma_ret rc = lzma_raw_decoder(strm, filters);
  if (rc != LZMA_OK) return rc == LZMA_MEM_ERROR ? KOVREL_ERROR_NO_MEMORY : KOVREL_ERROR_INTERNAL;
  strm->next_in = src;
  strm->avail_in = packed;
  return KOVREL_OK;
}

// Unpacks one raw LZMA2 stream of `raw` bytes into dst.
int unpack_lzma(Decoder* d, const std::uint8_t* src, std::size_t packed, std::uint8_t* dst,
                std::size_t raw) {
  const int st = start_lzma(d, src, packed, raw);
  if (st != KOVREL_OK) return st;
  lzma_stream* strm = d->lzma.get();
  strm->next_out = dst;
  strm->avail_out = raw;
  const lzma_ret rc = lzma_code(strm, LZMA_FINISH);
  if (rc == LZMA_MEM_ERROR) return KOVREL_ERROR_NO_MEMORY;
  // The stream must end exactly at its stored length with exactly the
  // decoded length.
  return rc == LZMA_STREAM_END && strm->avail_in == 0 && strm->avail_out == 0
             ? KOVREL_OK
             : KOVREL_ERROR_CORRUPT_PATCH;
}

// Unpacks codec 4: the LZMA2 stream decoded kRunsPiece bytes at a time,
// each piece's runs written into dst[0..raw) (zeros by memset). The runs'
// length is never trusted: decoding stops at the first piece that breaks a
// rule, which a stream longer than its runs allow always does.
int unpack_zero_runs(Decoder* d, const std::uint8_t* src, std::size_t packed, std::uint8_t* dst,
                     std::size_t raw) {
  if (!reserve(&d->runs, &d->runs_have, kRunsPiece)) return KOVREL_ERROR_NO_MEMORY;
  const int st = start_lzma(d, src, packed, raw);
  if (st != KOVREL_OK) return st;
  lzma_stream* strm = d->lzma.get();
  ZeroRunParser runs(dst, raw);
  for (;;) {
    strm->next_out = d->runs.get();
    strm->avail_out = kRunsPiece;
    const lzma_ret rc = lzma_code(strm, LZMA_FINISH);
    if (rc == LZMA_MEM_ERROR) return KOVREL_ERROR_NO_MEMORY;
    if (rc != LZMA_OK && rc != LZMA_STREAM_END) return KOVREL_ERROR_CORRUPT_PATCH;
    if (!runs.feed(d->runs.get(), kRunsPiece - strm->avail_out)) return KOVREL_ERROR_CORRUPT_PATCH;
    if (rc == LZMA_STREAM_END) {
      // The stream ends exactly at its stored length, with runs that end
      // exactly at the diff stream's length.
      return strm->avail_in == 0 && runs.done() ? KOVREL_OK : KOVREL_ERROR_CORRUPT_PATCH;
    }
    // LZMA_OK with room left in the piece: the input ran out mid-stream.
    if (strm->avail_out != 0) return KOVREL_ERROR_CORRUPT_PATCH;
  }
}

// Unpacks one stream of `raw` bytes into dst; false for damage.
int unpack(Decoder* d, std::uint8_t codec, const std::uint8_t* src, std::size_t packed,
           std::uint8_t* dst, std::size_t raw, const std::uint8_t* prefix,
           std::size_t prefix_len) {
  switch (codec) {
    case kCodecStored:
      if (raw > 0) std::memcpy(dst, src, raw);
      return KOVREL_OK;
    case kCodecZeros:
      std::memset(dst, 0, raw);
      return KOVREL_OK;
    case kCodecZstd: {
      // One frame of the allowed shape: the one-shot decoder would also take
      // frames back to back, skippable frames and larger windows.
      if (!is_format2_zstd_frame(src, packed)) return KOVREL_ERROR_CORRUPT_PATCH;
      ZSTD_DCtx* z = d->dctx.get();
      ZSTD_DCtx_reset(z, ZSTD_reset_session_only);
      if (prefix_len > 0 && ZSTD_isError(ZSTD_DCtx_refPrefix(z, prefix, prefix_len))) {
        return KOVREL_ERROR_NO_MEMORY;
      }
      const std::size_t n = ZSTD_decompressDCtx(z, dst, raw, src, packed);
      return !ZSTD_isError(n) && n == raw ? KOVREL_OK : KOVREL_ERROR_CORRUPT_PATCH;
    }
    case kCodecLzma:
      return unpack_lzma(d, src, packed, dst, raw);
    case kCodecZeroRuns:
      return unpack_zero_runs(d, src, packed, dst, raw);
    default:
      return KOVREL_ERROR_CORRUPT_PATCH;
  }
}

// Makes old bytes [pos, pos + len) of the reader's own copy final where
// there is one; KOVREL_ERROR_READ (errno in *err) when they cannot be read.
int ensure_old(const OldBytes& old, std::uint64_t pos, std::uint64_t len, int* err) {
  if (old.lazy == nullptr || old.lazy->ensure(pos, len) == 0) return KOVREL_OK;
  *err = errno != 0 ? errno : EIO;
  return KOVREL_ERROR_READ;
}

// Copies old[pos, pos + len) to dst, zeros where it lies outside the old
// file (pos wraps modulo 2^64, as a damaged patch may have it).
int old_bytes(const OldBytes& old, std::uint64_t pos, std::uint8_t* dst, std::size_t len,
              int* err) {
  const std::uint64_t size = old.source->size;
  const auto n = pos >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(len, size - pos));
  if (n < len) std::memset(dst + n, 0, len - n);
  if (n == 0) return KOVREL_OK;
  if (old.memory != nullptr) {
    const int st = ensure_old(old, pos, n, err);
    if (st == KOVREL_OK) std::memcpy(dst, old.memory + pos, n);
    return st;
  }
  if (pos >= old.region_start && n <= old.region_len &&
      pos - old.region_start <= old.region_len - n) {
    std::memcpy(dst, old.region + (pos - old.region_start), n);
    return KOVREL_OK;
  }
  std::size_t done = 0;
  while (done < n) {
    std::size_t got = 0;
    errno = 0;
    if (old.source->read_at(old.source->opaque, pos + done, dst + done, n - done, &got) != 0 ||
        got > n - done || got == 0) {
      if (old.own_source && errno == ENOMEM) return KOVREL_ERROR_NO_MEMORY;
      *err = errno != 0 ? errno : EIO;
      return KOVREL_ERROR_READ;
    }
    done += got;
  }
  return KOVREL_OK;
}

// dst[i] += src[i] for i < n: in runs of a fixed length, which the compiler
// turns into vector adds at any optimisation level that vectorises at all.
void add_bytes(std::uint8_t* __restrict dst, const std::uint8_t* __restrict src, std::size_t n) {
  constexpr std::size_t kRun = 32;
  std::size_t i = 0;
  for (; n - i >= kRun; i += kRun) {
    for (std::size_t j = 0; j < kRun; ++j) dst[i + j] = static_cast<std::uint8_t>(dst[i + j] + src[i + j]);
  }
  for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>(dst[i] + src[i]);
}

// Runs a block's triples over its unpacked streams into d->out.
int rebuild_block(Decoder* d, const Format2Block& b, const OldBytes& old) {
  VarintReader control{d->control.get(), static_cast<std::size_t>(b.control_raw), 0};
  const std::uint8_t* diff = d->data.get();
  const std::uint8_t* extra = diff + b.diff_raw;
  const std::uint64_t extra_raw = b.new_len - b.diff_raw;
  std::uint64_t pos = 0, diff_used = 0, extra_used = 0, old_pos = b.old_start;
  std::uint8_t* out = d->out.get();
  std::int64_t last_seek = 0;
  while (control.pos < control.size) {
    std::uint64_t dl = 0, el = 0;
    std::int64_t seek = 0;
    if (!control.get(&dl) || !control.get(&el) || !control.get_signed(&seek) ||
        dl > b.diff_raw - diff_used || el > extra_raw - extra_used) {
      return KOVREL_ERROR_CORRUPT_PATCH;
    }
    const int st = old_bytes(old, old_pos, out + pos, static_cast<std::size_t>(dl),
                             &d->old_errno);
    if (st != KOVREL_OK) return st;
    add_bytes(out + pos, diff + diff_used, static_cast<std::size_t>(dl));
    pos += dl;
    diff_used += dl;
    old_pos += dl;
    if (el > 0) std::memcpy(out + pos, extra + extra_used, static_cast<std::size_t>(el));
    pos += el;
    extra_used += el;
    old_pos += static_cast<std::uint64_t>(seek);
    last_seek = seek;
  }
  // diff_used + extra_used == pos, and each is bounded by its stream. The
  // last move reads nothing and is written 0, so that no bit of the block
  // goes unchecked.
  return diff_used == b.diff_raw && extra_used == extra_raw && last_seek == 0
             ? KOVREL_OK
             : KOVREL_ERROR_CORRUPT_PATCH;
}

// The old bytes that block `b`'s diff runs read, [*lo, *hi) within the old
// file (empty when they read none), as its control stream says; damage
// stops the walk and is refused by the rebuild.
void diff_span(const Decoder& d, const Format2Block& b, std::uint64_t size, std::uint64_t* lo,
               std::uint64_t* hi) {
  VarintReader control{d.control.get(), static_cast<std::size_t>(b.control_raw), 0};
  std::uint64_t l = UINT64_MAX, h = 0, old_pos = b.old_start, left = b.diff_raw;
  while (control.pos < control.size) {
    std::uint64_t dl = 0, el = 0;
    std::int64_t seek = 0;
    if (!control.get(&dl) || !control.get(&el) || !control.get_signed(&seek)) break;
    dl = std::min(dl, left);
    left -= dl;
    if (dl > 0 && old_pos < size) {
      l = std::min(l, old_pos);
      h = std::max(h, old_pos + std::min(dl, size - old_pos));
    }
    old_pos += dl + static_cast<std::uint64_t>(seek);
  }
  *lo = l < h ? l : 0;
  *hi = l < h ? h : 0;
}

// Chooses the old region of a block whose old bytes are read ahead: the
// bytes its diff runs and its prefix read, where they fit the region that
// load_block made room for, else that region (see near_region); but never
// more than the prefix and four times the block's new bytes, else the
// prefix alone, the diff runs read as they go. Reading only what is read
// spares the copies and, with a transform, its passes; the bound keeps a
// patch of many tiny blocks from reading a large region for each, so that
// what the blocks read adds up to at most their prefixes (see
// format2_prefix_budget) and four times the new size.
void choose_region(Decoder* d, const Format2Block& b) {
  const std::uint64_t room = d->old.region_len;
  const std::uint64_t most = b.prefix_len + 4 * b.new_len;
  std::uint64_t lo = 0, hi = 0;
  diff_span(*d, b, d->old.source->size, &lo, &hi);
  if (b.prefix_len > 0) {
    lo = lo < hi ? std::min(lo, b.prefix_start) : b.prefix_start;
    hi = std::max(hi, b.prefix_start + b.prefix_len);
  }
  if (hi - lo > std::min(room, most)) {
    if (room <= most) return;
    lo = b.prefix_start;
    hi = b.prefix_start + b.prefix_len;
  }
  d->old.region_start = lo;
  d->old.region_len = hi - lo;
  if (b.prefix_len > 0) d->prefix = d->region.get() + (b.prefix_start - lo);
}

// Decodes block `k` of the layout from d->packed into d->out, and undoes
// the transform on its share of the block's bytes.
void decode_block(Decoder* d, const Layout& layout) {
  const Format2Block& b = layout.blocks[d->block];
  d->out_len = 0;
  d->undone = {};
  const std::uint8_t* src = d->packed.get();
  int st = unpack(d, b.codec[0], src, b.packed[0], d->control.get(), b.control_raw, nullptr, 0);
  if (st == KOVREL_OK && d->old.region_len > 0) {
    // The old region is read here, on the decoder's thread, beside the
    // other blocks (the callback allows it where there are threads).
    choose_region(d, b);
    OldBytes direct = d->old;
    direct.region_len = 0;
    st = old_bytes(direct, d->old.region_start, d->region.get(),
                   static_cast<std::size_t>(d->old.region_len), &d->old_errno);
  }
  src += b.packed[0];
  if (st == KOVREL_OK) {
    st = unpack(d, b.codec[1], src, b.packed[1], d->data.get(), b.diff_raw, nullptr, 0);
  }
  src += b.packed[1];
  if (st == KOVREL_OK && b.prefix_len > 0) st = ensure_old(d->old, b.prefix_start, b.prefix_len, &d->old_errno);
  if (st == KOVREL_OK) {
    st = unpack(d, b.codec[2], src, b.packed[2], d->data.get() + b.diff_raw,
                b.new_len - b.diff_raw, d->prefix, static_cast<std::size_t>(b.prefix_len));
  }
  if (st == KOVREL_OK) st = rebuild_block(d, b, d->old);
  d->status = st;
  if (st != KOVREL_OK) return;
  d->out_len = static_cast<std::size_t>(b.new_len);
  d->undone = undo_share(layout.header, d->out.get(), layout.starts[d->block], d->out_len);
}

// The old bytes that block `b` reads ahead when the old file is not in
// memory: the region its extra stream is coded against and the bytes near
// its old start that its diff runs mostly read, or the region alone where
// both together would pass the budget or the old file is read through the
// cache of transformed segments. Empty (lo == hi) when nothing is.
void near_region(const Format2Block& b, const OldBytes& old, std::uint64_t* lo,
                 std::uint64_t* hi) {
  *lo = *hi = 0;
  if (old.memory != nullptr) return;
  const std::uint64_t size = old.source->size;
  std::uint64_t l = b.old_start - std::min(b.old_start, kNearOld);
  std::uint64_t h = std::min(size, b.old_start + std::min(size - b.old_start, b.new_len + kNearOld));
  if (b.prefix_len > 0) {
    l = std::min(l, b.prefix_start);
    h = std::max(h, b.prefix_start + b.prefix_len);
  }
  // Through the cache of transformed segments the diff runs' reads cost a
  // copy each: only the prefix needs a region of its own.
  if (old.cached || (h > l && block_memory(b) + (h - l) > kDecoderBudget)) {
    l = b.prefix_len > 0 ? b.prefix_start : 0;
    h = b.prefix_len > 0 ? b.prefix_start + b.prefix_len : 0;
  }
  *lo = l;
  *hi = std::max(l, h);
}

// The old region of block `b` (see near_region), in bytes.
std::size_t region_of(const Format2Block& b, const OldBytes& old) {
  std::uint64_t lo = 0, hi = 0;
  near_region(b, old, &lo, &hi);
  return static_cast<std::size_t>(hi - lo);
}

// Decoders for `threads` threads: twice as many, so that blocks are read
// and written while the others decode, as far as the budget takes them
// with the buffers of the largest block each (a decoder keeps its buffers)
// beside the largest old region. *region_budget: what the regions that the
// decoders hold may take together (see run_pipeline), at least that one.
std::size_t decoder_count(const Layout& layout, const OldBytes& old, unsigned threads,
                          std::size_t budget, std::size_t* region_budget) {
  std::size_t most = 1, region_most = 0;
  for (const Format2Block& b : layout.blocks) {
    most = std::max(most, block_memory(b));
    region_most = std::max(region_most, region_of(b, old));
  }
  std::size_t count = 1;
  if (threads > 1 && layout.blocks.size() > 1) {
    const std::size_t fit = budget > region_most + most ? (budget - region_most) / most : 1;
    count = std::min({std::size_t{2} * threads, layout.blocks.size(), fit});
  }
  *region_budget = std::max(region_most, budget > count * most ? budget - count * most : 0);
  return count;
}

// Sets up decoder `d` for block `b`: its buffers, its stored bytes (read on
// the calling thread, which alone may call the patch's callback) and, when
// the old file is not in memory, its old region.
int load_block(Decoder* d, const Layout& layout, std::size_t k, const kovrel_source& patch,
               const OldBytes& old, int* patch_errno) {
  const Format2Block& b = layout.blocks[k];
  if (!allocate_block(d, b)) return KOVREL_ERROR_NO_MEMORY;
  d->old = old;
  std::uint64_t lo = 0, hi = 0;
  near_region(b, old, &lo, &hi);
  const auto len = static_cast<std::size_t>(hi - lo);
  if (len > 0 && !reserve(&d->region, &d->region_have, len)) return KOVREL_ERROR_NO_MEMORY;
  d->old.region = len > 0 ? d->region.get() : nullptr;
  d->old.region_start = lo;
  d->old.region_len = len;
  d->prefix = nullptr;
  if (b.prefix_len > 0) {
    d->prefix = old.memory != nullptr ? old.memory + b.prefix_start
                                      : d->region.get() + (b.prefix_start - lo);
  }
  return read_exact(patch, layout.offsets[k], d->packed.get(), stored_bytes(b), patch_errno);
}

// Whether free decoder `d` may take a block whose old region has `need`
// bytes: when the regions held stay within `budget` with d's grown to it,
// else once the free decoders' regions are let go, or when no other block
// is in flight (the budget holds the largest region). *held
// follows what the decoders hold. Many blocks with a small region or one
// with a large one, never many large ones.
bool admit_region(std::vector<Decoder>* decoders, Decoder* d, std::size_t need,
                  std::size_t next_write, std::size_t next_read, std::size_t budget,
                  std::size_t* held) {
  const auto after = [&] { return *held - d->region_have + std::max(d->region_have, need); };
  const std::size_t slots = decoders->size();
  if (after() > budget) {
    // The decoders of blocks next_write to next_read - 1 are in flight (block
    // k in decoder k modulo their count); no other thread touches the rest.
    for (std::size_t i = 0; i < slots; ++i) {
      Decoder& other = (*decoders)[i];
      if ((i + slots - next_write % slots) % slots < next_read - next_write) continue;
      if (other.region_have == 0) continue;
      *held -= other.region_have;
      other.region.reset();
      other.region_have = 0;
    }
  }
  if (after() > budget && next_read != next_write) return false;
  *held = after();
  return true;
}

// The decoders' shared state: blocks read and waiting for a decoder thread,
// and each decoder's stage, all under `mu`.

struct Pipeline {
  std::mutex mu;
  std::condition_variable work;  // decoder threads wait for blocks
  std::condition_variable done;  // the calling thread waits for its next block
  std::deque<Decoder*> queue;
  bool stop = false;
  const Layout* layout = nullptr;
  std::size_t region_budget = 0;  // the old regions' bytes that decoders may hold
};

// A decoder thread: takes queued blocks until stopped.
void decode_loop(Pipeline* pl) {
  for (;;) {
    Decoder* d = nullptr;
    {
      std::unique_lock<std::mutex> lock(pl->mu);
      pl->work.wait(lock, [&] { return pl->stop || !pl->queue.empty(); });
      if (pl->stop) return;
      d = pl->queue.front();
      pl->queue.pop_front();
      d->stage = Stage::kBusy;
    }
    decode_block(d, *pl->layout);
    {
      std::lock_guard<std::mutex> lock(pl->mu);
      d->stage = Stage::kDone;
    }
    pl->done.notify_all();
  }
}

// Waits until decoder `d` is done, decoding its block on the calling thread
// when no decoder thread has taken it yet (so that the call goes on when
// no thread could start).
void await_block(Pipeline* pl, Decoder* d) {
  std::unique_lock<std::mutex> lock(pl->mu);
  if (d->stage == Stage::kQueued) {
    pl->queue.erase(std::find(pl->queue.begin(), pl->queue.end(), d));
    d->stage = Stage::kBusy;
    lock.unlock();
    decode_block(d, *pl->layout);
    lock.lock();
    d->stage = Stage::kDone;
    return;
  }
  pl->done.wait(lock, [&] { return d->stage == Stage::kDone; });
}

// The old file's digest: read beside the rebuild by a thread of the lane's
// where the callback allows, taken from memory, or read on the calling
// thread before the rebuild.
int start_old_digest(DigestLane* lane, const kovrel_source& old_file, OldFileHints hints,
                     bool threaded, int* err) {
  if (hints.memory == nullptr && hints.shared_callback && threaded &&
      lane_start_reading(lane, &old_file)) {
    return KOVREL_OK;
  }
  if (!lane_start(lane, 1, threaded && hints.memory != nullptr)) return KOVREL_ERROR_NO_MEMORY;
  if (hints.memory != nullptr) {
    lane_hand_over(lane, hints.memory, static_cast<std::size_t>(old_file.size));
    return KOVREL_OK;
  }
  for (std::uint64_t at = 0; at < old_file.size;) {
    std::uint8_t* buffer = lane_buffer(lane, true);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kLaneBuffer, old_file.size - at));
    const int st = old_bytes(OldBytes{&old_file, nullptr}, at, buffer, n, err);
    lane_hand_over(lane, buffer, st == KOVREL_OK ? n : 0);
    if (st != KOVREL_OK) return st;
    at += n;
  }
  return KOVREL_OK;
}

// The output side: written in order, hashed, and stopped (not the checking)
// at the first failed write.
struct Sink {
  kovrel_write_fn write = nullptr;
  void* opaque = nullptr;
  DigestLane digest;  // the new file's, copied to its lane and hashed there
  bool failed = false;
  int error = 0;
  // `stable`: data stays as it is until the lane has hashed it (see
  // lane_wait_hashed), and is handed over as it lies; else it is copied.
  void put(const std::uint8_t* data, std::size_t len, bool stable) {
    if (stable && len > 0) lane_hand_over(&digest, data, len);
    for (std::size_t at = 0; !stable && at < len;) {
      std::uint8_t* buffer = lane_buffer(&digest, true);
      const std::size_t n = std::min(kLaneBuffer, len - at);
      std::memcpy(buffer, data + at, n);
      lane_hand_over(&digest, buffer, n);
      at += n;
    }
    if (failed || len == 0) return;
    errno = 0;
    if (write(opaque, data, len) != 0) {
      failed = true;
      error = errno;
    }
  }
};

// The call's status once the blocks are done (`st` how they ended): the
// old file's digest read to its end, then the blocks check, the wrong old
// file, the new digest, and a failed write last.
int verdict(int st, const Layout& layout, DigestLane* old_lane, int old_errno, Sink* sink,
            Sha256* blocks_digest, ApplyOutcome* outcome) {
  std::uint8_t old_sha[kDigestSize];
  std::uint8_t new_sha[kDigestSize];
  const bool old_hashed = lane_finish(old_lane, old_sha);
  if (st == KOVREL_OK && !old_hashed) {
    st = KOVREL_ERROR_NO_MEMORY;
    if (old_lane->read_failed) {
      st = KOVREL_ERROR_READ;
      old_errno = old_lane->read_errno;
    }
  }
  if (st == KOVREL_ERROR_READ && old_errno != 0) {
    outcome->old_read_failed = true;
    outcome->callback_errno = old_errno;
  }
  std::uint8_t blocks_sha[kDigestSize];
  const bool new_hashed = lane_finish(&sink->digest, new_sha);
  if (st == KOVREL_OK && (!new_hashed || !blocks_digest->finish(blocks_sha))) {
    st = KOVREL_ERROR_NO_MEMORY;
  }
  if (st == KOVREL_OK && std::memcmp(blocks_sha, layout.blocks_check, kFormat2CheckSize) != 0) {
    st = KOVREL_ERROR_CORRUPT_PATCH;
  }
  if (st == KOVREL_OK && std::memcmp(old_sha, layout.header.old_sha256, kDigestSize) != 0) {
    st = KOVREL_ERROR_WRONG_OLD_FILE;
  }
  if (st == KOVREL_OK && std::memcmp(new_sha, layout.header.new_sha256, kDigestSize) != 0) {
    st = KOVREL_ERROR_CORRUPT_PATCH;
  }
  if (st == KOVREL_OK && sink->failed) {
    st = KOVREL_ERROR_WRITE;
    outcome->callback_errno = sink->error;
  }
  return st;
}

// A decoder per thread, each with its zstd context and the buffers of the
// largest block (in use sooner or later: made here at once, before other
// threads fault pages in, which would hold up every allocation); false
// without memory.
bool make_decoders(std::size_t count, const Layout& layout, std::vector<Decoder>* decoders) {
  Format2Block most;
  for (const Format2Block& b : layout.blocks) {
    most.new_len = std::max(most.new_len, b.new_len);
    most.control_raw = std::max(most.control_raw, b.control_raw);
    most.packed[0] = std::max<std::uint64_t>(most.packed[0], stored_bytes(b));
  }
  decoders->resize(count);
  for (Decoder& d : *decoders) {
    d.dctx.reset(ZSTD_createDCtx());
    if (!d.dctx ||
        ZSTD_isError(ZSTD_DCtx_setParameter(d.dctx.get(), ZSTD_d_windowLogMax, 25)) ||
        !allocate_block(&d, most)) {
      return false;
    }
  }
  return true;
}

// Starts a decoder thread a core (the calling thread mostly reads and
// writes, and decodes only what no thread has taken), no more than
// decoders, and none for a single decoder.
void start_decoders(Pipeline* pl, std::size_t decoders, unsigned threads, ThreadGroup* group) {
  const std::size_t wanted = std::min<std::size_t>(threads, decoders);
  for (std::size_t k = 0; k < wanted && decoders > 1; ++k) {
    if (!group->start([pl] { decode_loop(pl); })) break;
  }
}

// Reports a failed read of the old file.
void note_old_read(int st, int old_errno, ApplyOutcome* outcome) {
  if (st == KOVREL_ERROR_READ && old_errno != 0) {
    outcome->old_read_failed = true;
    outcome->callback_errno = old_errno;
  }
}

// Decodes every block: the calling thread reads blocks into free decoders
// while the budget allows (block k in decoder k modulo their count), else
// writes the next block in order once it is decoded; `threads` decoder
// threads take the read blocks meanwhile. One decoder and no thread decode
// each block on the calling thread in turn: the oracle of the others, whose
// output is the same. Returns how the blocks ended (`st` going in).
int run_pipeline(Pipeline* pl, const Layout& layout, const kovrel_source& patch,
                 const OldBytes& old, std::vector<Decoder>* decoders, ThreadGroup* group,
                 Sink* sink, NewUndo* undo, Sha256* blocks_digest, ProgressReporter* progress,
                 int st, ApplyOutcome* outcome) {
  // The rebuilt bytes reach the sink with the transform undone, in order;
  // those that lie in the block's own buffer are hashed there, and the
  // decoder waits for the new file's lane before it takes the next block.
  std::uintptr_t stable_lo = 0, stable_hi = 0;
  const auto emit = [sink, &stable_lo, &stable_hi](const std::uint8_t* p, std::size_t n) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    sink->put(p, n, at >= stable_lo && at + n <= stable_hi);
  };
  const std::size_t slots = decoders->size();
  const std::size_t blocks = layout.blocks.size();
  std::size_t next_read = 0, next_write = 0;
  std::uint64_t done = 0;
  std::size_t regions_held = 0;  // the decoders' old regions, in bytes
  while (st == KOVREL_OK && next_write < blocks) {
    Decoder* d = &(*decoders)[next_read % slots];
    if (next_read < blocks && next_read - next_write < slots &&
        admit_region(decoders, d, region_of(layout.blocks[next_read], old), next_write,
                     next_read, pl->region_budget, &regions_held)) {
      lane_wait_hashed(&sink->digest, d->hashed_fence);
      st = load_block(d, layout, next_read, patch, old, &outcome->callback_errno);
      if (st != KOVREL_OK) break;
      blocks_digest->update(d->packed.get(), stored_bytes(layout.blocks[next_read]));
      d->block = next_read++;
      {
        std::lock_guard<std::mutex> lock(pl->mu);
        d->stage = Stage::kQueued;
        pl->queue.push_back(d);
      }
      pl->work.notify_one();
      continue;
    }
    d = &(*decoders)[next_write % slots];
    await_block(pl, d);
    st = d->status;
    note_old_read(st, d->old_errno, outcome);
    if (st == KOVREL_OK) {
      stable_lo = reinterpret_cast<std::uintptr_t>(d->out.get());
      stable_hi = stable_lo + d->out_len;
      undo->put(d->out.get(), d->out_len, emit, d->undone);
      stable_lo = stable_hi = 0;
      d->hashed_fence = sink->digest.handed;
    }
    done += d->out_len;
    d->stage = Stage::kFree;  // seen done under the lock: no thread holds it now
    ++next_write;
    if (st == KOVREL_OK && !progress_update(progress, done)) st = KOVREL_ERROR_CANCELLED;
  }
  {
    std::lock_guard<std::mutex> lock(pl->mu);
    pl->stop = true;
  }
  pl->work.notify_all();
  group->join();
  if (st == KOVREL_OK) undo->finish(emit);
  return st;
}

}  // namespace

int format2_info(const kovrel_source& patch, kovrel_patch_details* info, int* read_errno) {
  Layout layout;
  const int st = read_layout(patch, &layout, read_errno);
  if (st != KOVREL_OK) return st;
  const Format2Header& h = layout.header;
  *info = kovrel_patch_details{};
  info->format = KOVREL_FORMAT_2;
  info->transform = h.transform;
  info->patch_size = patch.size;
  info->new_size = h.new_size;
  info->old_size = h.old_size;
  info->has_checksums = 1;
  std::memcpy(info->old_sha256, h.old_sha256, kDigestSize);
  std::memcpy(info->new_sha256, h.new_sha256, kDigestSize);
  info->blocks = layout.blocks.size();
  for (const Format2Block& b : layout.blocks) {
    info->control_size += b.packed[0];
    info->diff_size += b.packed[1];
    info->extra_size += b.packed[2];
    for (const std::uint8_t c : b.codec) info->codecs |= 1u << c;
  }
  return KOVREL_OK;
}

ApplyOutcome apply_format2(const kovrel_source& old_file, const kovrel_source& patch,
                           kovrel_write_fn write, void* write_opaque,
                           const kovrel_options* options, bool single, OldFileHints hints) {
  ApplyOutcome outcome;
  Layout layout;
  int st = read_layout(patch, &layout, &outcome.callback_errno);
  if (st == KOVREL_OK && old_file.size != layout.header.old_size) {
    st = KOVREL_ERROR_WRONG_OLD_FILE;
  }
  if (st != KOVREL_OK) {
    outcome.status = st;
    return outcome;
  }
  const bool off_thread = hints.memory != nullptr || hints.shared_callback;
  const unsigned threads = single || !off_thread ? 1 : resolve_threads(options);
  // With a transform, the old bytes come through it (held whole when small
  // enough, else regions read ahead as for a callback) and the rebuilt ones
  // are undone before the sink.
  TransformedOld transformed;
  // An old file had only through the callback is read whole as well, where
  // it is small enough: once, rather than a region for every block.
  const bool xf = layout.header.transform != kTransformNone;
  const bool own_copy = xf || hints.memory == nullptr;
  const std::uint64_t whole_limit =
      format2_whole_old_limit != nullptr ? format2_whole_old_limit() : kWholeOldLimit;
  if (own_copy && !transformed.open(layout.header, old_file, hints.memory, threads, whole_limit)) {
    outcome.status = KOVREL_ERROR_NO_MEMORY;
    return outcome;
  }
  OldBytes old{&old_file, hints.memory};
  if (xf || transformed.whole() != nullptr) {
    old = OldBytes{&transformed.source(), transformed.whole()};
    old.own_source = true;
    if (transformed.whole() != nullptr) old.lazy = &transformed;
    old.cached = transformed.cached();
  }
  std::vector<Decoder> decoders;
  std::size_t region_budget = 0;
  const std::size_t budget =
      transformed.whole() != nullptr ? kDecoderBudgetBesideWhole
      : transformed.cached()         ? kDecoderBudgetBesideCache
                                     : kDecoderBudget;
  if (!make_decoders(decoder_count(layout, old, threads, budget, &region_budget), layout,
                     &decoders)) {
    outcome.status = KOVREL_ERROR_NO_MEMORY;
    return outcome;
  }
  const std::size_t count = threads > 1 ? decoders.size() : 1;
  DigestLane old_lane;
  int old_errno = 0;
  st = start_old_digest(&old_lane, old_file, hints, count > 1, &old_errno);
  Sink sink;
  sink.write = write;
  sink.opaque = write_opaque;
  if (st == KOVREL_OK && !lane_start(&sink.digest, count > 1 ? 4 : 1, count > 1)) {
    st = KOVREL_ERROR_NO_MEMORY;
  }
  ProgressReporter progress;
  progress.options = options;
  if (st == KOVREL_OK && !progress_begin(&progress, KOVREL_STAGE_APPLY, layout.header.new_size)) {
    st = KOVREL_ERROR_CANCELLED;
  }
  NewUndo undo(layout.header);
  Sha256 blocks_digest;
  if (st == KOVREL_OK && !blocks_digest.ok()) st = KOVREL_ERROR_NO_MEMORY;
  Pipeline pipeline;
  pipeline.layout = &layout;
  pipeline.region_budget = region_budget;
  ThreadGroup group;  // the decoder threads, joined by run_pipeline
  if (st == KOVREL_OK) start_decoders(&pipeline, decoders.size(), threads, &group);
  st = run_pipeline(&pipeline, layout, patch, old, &decoders, &group, &sink, &undo,
                    &blocks_digest, &progress, st, &outcome);
  st = verdict(st, layout, &old_lane, old_errno, &sink, &blocks_digest, &outcome);
  outcome.status = st;
  return outcome;
}

}  // namespace kovrel
