// SPDX-License-Identifier: MIT
// Decoding of the patch's three bzip2 streams for the reconstruction loop.
//
// Algorithm.
//
// The reference behaviour is one decoder per stream asked, read by read,
// for exactly the bytes a run needs (mode kInline, the oracle): a read
// passes when all its bytes arrive without an error. After the last run,
// finish_stream decodes on past the last byte taken, 64 KiB at a time and at
// most a block's worth, so that the block holding that byte has its CRC
// checked; damage further on is never seen.
//
// In kAhead mode each stream is decoded on its own thread into a bounded
// queue of chunks, and the calling thread feeds each decoder its compressed
// input (read-at callbacks run on the calling thread only). A decoder that
// meets damage stops; the bytes it produced until then, F in all, are
// served, so a read needing byte F or beyond is refused, as the oracle
// refuses it (a damaged block fails before any byte past it). Whether the
// final check meets the damage depends only on T, the bytes taken, and F:
// damage well inside the check's reach is refused, damage well beyond it is
// never seen, and for the narrow band in between (where the exact read
// boundaries of the oracle matter) the oracle itself is run over the stream,
// skipping T bytes, and decides.
//
// The calling thread never holds the lock while it calls back the caller.
//
// This file opens a set and sends each call to its mode; the oracle is in
// inline_decode.cpp, the threads that read ahead in ahead_decode.cpp and the
// block pipeline in block_pipeline.cpp, over the state in stream_set.h.
#include "stream_decode.h"

#include <sys/resource.h>

#include <algorithm>
#include <new>

#include "stream_set.h"

namespace kovrel {

namespace {

constexpr std::size_t kInlineStage = std::size_t{64} << 10;  // bytes per take, one thread
constexpr rlim_t kThreadedAddressSpace = rlim_t{4} << 30;

}  // namespace

StreamSetPtr open_streams(const kovrel_source* patch, const std::int64_t starts[kPatchStreamCount],
                                        DecodeMode mode, unsigned threads, int* bz2err) {
  *bz2err = BZ_OK;
  StreamSetPtr set;
  try {
    set.reset(new StreamSet);  // its queues allocate as they are made
  } catch (const std::bad_alloc&) {
    *bz2err = BZ_MEM_ERROR;
    return nullptr;
  }
  set->patch = patch;
  for (int k = 0; k < kPatchStreamCount; ++k) {
    set->starts[k] = starts[k];
    const int rc = init_inline(&set->inline_streams[k], patch, starts[k]);
    if (rc != BZ_OK) {
      *bz2err = rc;
      return nullptr;
    }
  }
  // Each thread reserves a stack and, in the C library, an arena of address
  // space of its own: a process confined to a small address space decodes on
  // the calling thread alone rather than run out of it part-way.
  struct rlimit space;
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY &&
      space.rlim_cur < kThreadedAddressSpace) {
    threads = 1;
  }
  if (threads < 2) mode = DecodeMode::kInline;
  set->mode = mode;
  if (mode == DecodeMode::kInline) return set;
  for (int k = 0; k < kPatchStreamCount; ++k) {
    AheadPipe& pipe = set->pipes[k];
    pipe.start = starts[k];
    pipe.input_pos = set->inline_streams[k].feed.pos;
    pipe.input_end = pipe.input_pos >= patch->size;
  }
  if (start_stream_threads(set.get(), threads)) return set;
  // A stream without its thread (or, splitting blocks, without a worker)
  // would never move: decode them all on the calling thread instead.
  stop_threads(set.get());
  set->stop = false;
  set->mode = DecodeMode::kInline;
  for (int k = 0; k < kPatchStreamCount; ++k) {
    InlineStream& s = set->inline_streams[k];
    BZ2_bzDecompressEnd(&s.strm);
    if (init_decoder(&s.strm) != BZ_OK) {
      s.initialised = false;
      *bz2err = BZ_MEM_ERROR;
      return nullptr;
    }
  }
  return set;
}

StreamStatus take_stream_bytes(StreamSet* set, int which, std::size_t max,
                               const std::uint8_t** data, std::size_t* got) {
  if (set->mode != DecodeMode::kInline) return ahead_take(set, which, max, data, got);
  // The one-thread decoder writes into a staging buffer of its own, exactly
  // the bytes asked for, as read_stream would.
  MappedBytes& stage = set->inline_stage[which];
  if (!stage.data) {
    stage = new_bytes(kInlineStage);
    if (!stage.data) return StreamStatus::kNoMemory;
  }
  const std::size_t n = std::min(max, kInlineStage);
  const StreamStatus st = inline_read(&set->inline_streams[which], stage.data.get(), n);
  if (st != StreamStatus::kOk) return st;
  *data = stage.data.get();
  *got = n;
  return StreamStatus::kOk;
}

void set_idle_work(StreamSet* set, IdleWork work) { set->idle = work; }

StreamStatus read_stream(StreamSet* set, int which, std::uint8_t* dst, std::size_t len) {
  if (set->mode == DecodeMode::kInline) return inline_read(&set->inline_streams[which], dst, len);
  return ahead_read(set, which, dst, len);
}

StreamStatus finish_stream(StreamSet* set, int which) {
  if (set->mode == DecodeMode::kInline) return inline_finish(&set->inline_streams[which]);
  return ahead_finish(set, which);
}

void StreamSetCloser::operator()(StreamSet* set) const {
  stop_threads(set);
  delete set;
}

std::size_t peak_bytes_ahead(const StreamSet* set) { return set->peak_held; }

}  // namespace kovrel
