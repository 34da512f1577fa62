// SPDX-License-Identifier: MIT
// The reader's side of format 2's executable transform: the old file read
// as its transformed form, a segment at a time, and the rebuilt file's
// transform undone piece by piece before it is written and hashed.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "format2.h"
#include "kovrel.h"

namespace kovrel {

// The old file as the patch's transform turns it: a kovrel_source whose
// bytes are those of `old_file` (or `memory`, when not null) with the
// transform applied to the header's old range, each 64 KiB segment
// transformed on its own. A read that covers whole segments transforms
// them where they land; a read of part of one (a diff run, mostly) starts
// the x86-64 scan at the last of the segment's resume points before it,
// about one per kPointStride bytes, found by a pass over the segment (or
// when a read transformed all of it) and kept in a table of kPointSlots
// segments. Reads may come from several
// threads when the underlying reads may: the table is shared under a lock.
// Memory: the table, about 0.6 MB. Where the old file is too large to be
// held whole, transformed segments are kept in a cache of kCacheSlots
// (16 MiB, a slot for each segment index modulo their count), so that the
// segments that nearby blocks read are transformed once while they are
// in use; a short read that misses, or one whose slot is held by another
// segment at that moment, transforms its bytes on its own, as without it.
class TransformedOld {
 public:
  static constexpr std::size_t kPointStride = 1024;
  static constexpr std::size_t kPointsPerSegment = 66;  // 65536 / (1024 - 7), and one
  static constexpr std::size_t kPointSlots = 4096;
  static constexpr std::uint64_t kSegmentsPerSlice = 16;
  static constexpr std::size_t kCacheSlots = 256;
  static constexpr std::size_t kCacheFillFrom = 4096;  // bytes of a read that fill a slot

  // False without memory. `old_file` and `memory` must outlive this.
  // Large reads are transformed on up to `threads` threads (the bytes never
  // depend on the count). An old file of at most `whole_limit` bytes gets
  // room for all of its transformed form (see ensure) where memory allows;
  // the table of resume points is made only without it.
  bool open(const Format2Header& header, const kovrel_source& old_file,
            const std::uint8_t* memory, unsigned threads, std::uint64_t whole_limit);
  const kovrel_source& source() const { return source_; }

  // Makes bytes [pos, pos + len) of whole() final: each segment that they
  // touch is read and transformed once, by the first thread that needs it,
  // while the others that need it wait; so each byte is transformed once
  // rather than by every block that reads it, and no thread waits for
  // segments it does not read. 0, or -1 when the old file could not be read
  // (errno set, and every later call for that segment fails the same way).
  // Any thread may call it where the old file's reads may run on any.
  int ensure(std::uint64_t pos, std::uint64_t len);
  // The room for the transformed old file, or null (reads then transform
  // as they go); its bytes may be read once ensure() has made them final.
  const std::uint8_t* whole() const { return whole_.get(); }
  // Whether reads go through the cache of transformed segments.
  bool cached() const { return cache_ != nullptr; }

 private:
  // Resume points of one segment, as offsets from its start.
  struct Points {
    std::uint64_t segment = 0;  // index + 1; 0 for none
    std::uint16_t count = 0;
    std::uint16_t at[kPointsPerSegment] = {};
  };

  static int read_at(void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                     std::size_t* got);
  int read_real(std::uint64_t offset, std::uint8_t* dst, std::size_t len) const;
  void transform_segment(std::uint8_t* seg, std::uint64_t start, std::size_t len);
  void scan_with_points(std::uint8_t* span, std::uint64_t start, std::uint64_t lo,
                        std::uint64_t hi, Points* points) const;
  int read_whole(std::uint64_t start, std::uint8_t* out, std::uint64_t len);
  int read_part(std::uint64_t start, std::size_t seg_len, std::uint64_t pos, std::uint8_t* dst,
                std::size_t len);
  int resume_point(std::uint64_t start, std::uint64_t lo, std::uint64_t hi, std::uint64_t pos,
                   std::uint64_t* point);
  int read_segment_piece(std::uint64_t pos, std::uint8_t* dst, std::size_t len);
  int read_cached(std::uint64_t pos, std::uint8_t* dst, std::size_t len);

  // A slot of the cache: the segment it holds (index + 1; 0 for none),
  // whether a thread is filling it, and the readers copying from it.
  struct Slot {
    std::mutex mu;
    std::condition_variable filled;
    std::uint64_t segment = 0;
    bool filling = false;
    unsigned readers = 0;
  };

  Format2Header header_;
  const kovrel_source* old_ = nullptr;
  const std::uint8_t* memory_ = nullptr;
  kovrel_source source_{};
  unsigned threads_ = 1;
  std::mutex mu_;
  std::unique_ptr<Points[]> points_;
  std::unique_ptr<std::uint8_t[]> whole_;
  // Each segment of whole_: kToDo, kInHand (being read), kDone, kFailed.
  enum : std::uint32_t { kToDo, kInHand, kDone, kFailed };
  std::unique_ptr<std::atomic<std::uint32_t>[]> state_;
  std::atomic<int> failed_errno_{0};
  std::unique_ptr<std::uint8_t[]> cache_;  // kCacheSlots segments, or null
  std::unique_ptr<Slot[]> slots_;
};

// Bytes [lo, hi) of the new file that a piece's undo settled on its own.
struct UndoneShare {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
};

// The part of the undo that a piece of the new file, data[0..len) at new
// offset `at`, can do without its neighbours, done in place: from the
// first segment start of the new range within the piece (a decoder
// thread's share of its block) to the piece's end, less the bytes that an
// instruction crossing into the next piece holds back. What it returns is
// final; NewUndo::put does the rest, in order. Empty when the piece holds
// no segment start (or no transform applies).
UndoneShare undo_share(const Format2Header& header, std::uint8_t* data, std::uint64_t at,
                       std::size_t len);

// Test seams, defined only by the tests: the largest old file that the
// reader transforms whole (0: none, so that the reads transform as they go),
// and whether a larger one gets the cache of transformed segments.
[[gnu::weak]] std::uint64_t format2_whole_old_limit();
[[gnu::weak]] bool format2_old_cache();

// The undo on the rebuilt file, in the order it is rebuilt: each piece is
// undone in place where it lies in the new range, and the bytes finished
// so far handed on; the few that an instruction crossing into the next
// piece holds back wait for it (at most kExecTransformTail, copied), and
// the rest at the range's end or at finish(). With no transform, pieces
// pass through as they are.
class NewUndo {
 public:
  explicit NewUndo(const Format2Header& header) : h_(header) {}

  // Undoes data[0..len) (the next bytes of the new file) in place and calls
  // emit(bytes, count) with the bytes now final, in file order. `done`, the
  // undo_share of this very piece, is taken as undone already: only the
  // bytes before it (the end of a segment begun in earlier pieces) are
  // undone here, so that pieces whose segments start within them cost the
  // calling thread next to nothing.
  template <typename Emit>
  void put(std::uint8_t* data, std::size_t len, Emit&& emit, UndoneShare done = {}) {
    const std::uint64_t at = pos_;
    pos_ += len;
    if (h_.transform == kTransformNone) {
      emit(static_cast<const std::uint8_t*>(data), len);
      return;
    }
    const std::uint64_t lo = std::clamp(h_.new_begin, at, pos_);
    const std::uint64_t hi = std::clamp(h_.new_end, at, pos_);
    const bool shared = done.lo < done.hi;
    const std::uint64_t mid = shared ? done.lo : hi;  // end of the part undone here
    emit(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(lo - at));
    if (lo < mid) {
      undo_range(data + (lo - at), static_cast<std::size_t>(mid - lo), lo, emit);
    }
    if (shared) {
      // mid starts a segment: nothing is held back before it.
      emit(static_cast<const std::uint8_t*>(data + (done.lo - at)),
           static_cast<std::size_t>(done.hi - done.lo));
      keep(data + (done.hi - at), static_cast<std::size_t>(hi - done.hi));
    }
    if (hi == h_.new_end) finish(emit);
    emit(static_cast<const std::uint8_t*>(data + (hi - at)), static_cast<std::size_t>(pos_ - hi));
  }

  // Hands on the bytes held back (unchanged, as at the range's end).
  template <typename Emit>
  void finish(Emit&& emit) {
    emit(static_cast<const std::uint8_t*>(carry_), carry_len_);
    carry_len_ = 0;
  }

 private:
  // The piece's share of the range: p[0..n) at file offset `off`.
  template <typename Emit>
  void undo_range(std::uint8_t* p, std::size_t n, std::uint64_t off, Emit&& emit) {
    std::size_t done = 0;  // bytes of p already undone
    if (carry_len_ > 0) {
      done = join(p, n, off);
      emit(static_cast<const std::uint8_t*>(joint_), joint_out_);
      if (done == n) return;
    }
    const std::size_t f = done + undo(p + done, n - done, off + done);
    emit(static_cast<const std::uint8_t*>(p), f);
    keep(p + f, n - f);
  }

  // The held-back bytes and the piece's first ones undone together; returns
  // how many of the piece's bytes that settles (copied back to it).
  std::size_t join(std::uint8_t* p, std::size_t n, std::uint64_t off);
  std::size_t undo(std::uint8_t* p, std::size_t n, std::uint64_t off) const;
  void keep(const std::uint8_t* p, std::size_t n);

  static constexpr std::size_t kJoin = 16;
  const Format2Header& h_;
  std::uint64_t pos_ = 0;
  std::uint8_t carry_[kJoin] = {};
  std::size_t carry_len_ = 0;
  std::uint8_t joint_[2 * kJoin] = {};
  std::size_t joint_out_ = 0;
};

}  // namespace kovrel
