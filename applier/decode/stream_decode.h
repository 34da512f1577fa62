// SPDX-License-Identifier: MIT
// The three compressed streams of a patch, decoded for the reconstruction
// loop: in order, on demand (one thread), or ahead of the loop on threads of
// their own, with the refusals of the one-thread decoding in every case.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kovrel.h"
#include "patch_format.h"

namespace kovrel {

// How the streams are decoded. kInline is the oracle: every read decodes
// exactly the bytes asked for on the calling thread. kAhead decodes each
// stream on a thread of its own; kBlocks also decodes the blocks of a stream
// on several threads. Results and refusals are the same in every mode.
// kAuto, for apply_patch only, picks one of them by the size of the work.
enum class DecodeMode { kInline, kAhead, kBlocks, kAuto };

// Outcome of one read or check of a stream.
enum class StreamStatus {
  kOk,
  kCorrupt,  // the bytes are not there: damaged or cut short, or the end
  kReadError,  // the patch's read-at callback failed
  kNoMemory,
};

struct StreamSet;
// Stops every thread of a set and releases it.
struct StreamSetCloser {
  void operator()(StreamSet* set) const;
};
using StreamSetPtr = std::unique_ptr<StreamSet, StreamSetCloser>;

// Opens the decoders of the three streams that start at `starts` (control,
// diff, extra) in `patch`. Returns null with *bz2err set when a decoder cannot
// be initialised (the library's code), or with *bz2err = BZ_MEM_ERROR when
// memory runs out. Threads started here are all joined by close_streams.
StreamSetPtr open_streams(const kovrel_source* patch, const std::int64_t starts[kPatchStreamCount],
                                        DecodeMode mode, unsigned threads, int* bz2err);

// Copies exactly `len` decoded bytes of stream `which` (a PatchStream) to
// dst. A zero length always passes. kCorrupt when the stream
// cannot give them, for whatever reason.
StreamStatus read_stream(StreamSet* set, int which, std::uint8_t* dst, std::size_t len);

// Takes the next decoded bytes of stream `which`, at most `max` (> 0) and at
// least one: *data points at them, *got is their count. They stay valid
// until the next call for the same stream. kCorrupt when the stream cannot
// give a byte, as read_stream would report for the same read.
StreamStatus take_stream_bytes(StreamSet* set, int which, std::size_t max,
                               const std::uint8_t** data, std::size_t* got);

// Work for the calling thread while a read waits for bytes the stream
// threads are still decoding: `run` is called with nothing held, again
// while it returns true and the bytes are not there yet, and not again in
// that wait once it returns false. It must not touch the set. The one-thread
// mode never waits and never calls it.
struct IdleWork {
  bool (*run)(void* opaque) = nullptr;
  void* opaque = nullptr;
};
void set_idle_work(StreamSet* set, IdleWork work);

// The check that follows the last run: the block that held the last byte
// taken from stream `which` is decoded to its end (and at most a block's
// worth beyond it) so that its CRC is verified. A stream that gave no byte is
// not looked at.
StreamStatus finish_stream(StreamSet* set, int which);

// Test seam: bytes held ahead of the reader (decoded and compressed) at the
// most so far, over all three streams.
std::size_t peak_bytes_ahead(const StreamSet* set);

}  // namespace kovrel
