// SPDX-License-Identifier: MIT
// Format 2's transform on the reader's side: the old file's segments
// transformed as they are read, the rebuilt bytes undone as they come.
#include "format2_transform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>

#include "exec_transform.h"
#include "thread_start.h"

namespace kovrel {

bool TransformedOld::open(const Format2Header& header, const kovrel_source& old_file,
                          const std::uint8_t* memory, unsigned threads,
                          std::uint64_t whole_limit) {
  header_ = header;
  threads_ = std::max(threads, 1u);
  old_ = &old_file;
  memory_ = memory;
  source_ = kovrel_source{read_at, this, old_file.size};
  if (old_file.size > 0 && old_file.size <= whole_limit) {
    const std::uint64_t segments = (old_file.size + kExecSegmentSize - 1) / kExecSegmentSize;
    whole_.reset(new (std::nothrow) std::uint8_t[old_file.size]);
    state_.reset(new (std::nothrow) std::atomic<std::uint32_t>[segments]);
    if (whole_ != nullptr && state_ != nullptr) {
      for (std::uint64_t k = 0; k < segments; ++k) state_[k].store(kToDo, std::memory_order_relaxed);
      return true;
    }
    whole_.reset();
    state_.reset();
  }
  if (header.transform == kTransformNone) return true;
  // Without the cache (no memory for it) reads transform as they go.
  if (format2_old_cache == nullptr || format2_old_cache()) {
    cache_.reset(new (std::nothrow) std::uint8_t[kCacheSlots * kExecSegmentSize]);
    slots_.reset(new (std::nothrow) Slot[kCacheSlots]);
  }
  if (cache_ == nullptr || slots_ == nullptr) {
    cache_.reset();
    slots_.reset();
  }
  if (header.transform != kTransformX86_64) return true;
  points_.reset(new (std::nothrow) Points[kPointSlots]);
  return points_ != nullptr;
}

// dst[0..len): transformed bytes from `pos`, all in one segment, read and
// transformed here (the whole segment where they cover it, else scanned
// from a resume point). 0, -1 for a failed read, -2 without memory.
int TransformedOld::read_segment_piece(std::uint64_t pos, std::uint8_t* dst, std::size_t len) {
  const std::uint64_t start = pos - pos % kExecSegmentSize;
  const auto seg_len = static_cast<std::size_t>(std::min(kExecSegmentSize, source_.size - start));
  if (pos == start && len == seg_len) {
    if (read_real(start, dst, len) != 0) return -1;
    transform_segment(dst, start, len);
    return 0;
  }
  return read_part(start, seg_len, pos, dst, len);
}

// As read_segment_piece, through the segment's cache slot: a copy when the
// slot holds the segment, else the segment read and transformed into the
// slot when no other is in it or being copied from it; otherwise on its own.
int TransformedOld::read_cached(std::uint64_t pos, std::uint8_t* dst, std::size_t len) {
  const std::uint64_t index = pos / kExecSegmentSize;
  const std::size_t k = static_cast<std::size_t>(index % kCacheSlots);
  Slot& slot = slots_[k];
  std::uint8_t* const bytes = cache_.get() + k * kExecSegmentSize;
  std::unique_lock<std::mutex> lock(slot.mu);
  slot.filled.wait(lock, [&] { return !slot.filling || slot.segment != index + 1; });
  if (slot.segment != index + 1) {
    // A short read (a diff run far from the rest) scans less on its own
    // than a whole segment, and leaves the slot to the segment in it.
    if (slot.filling || slot.readers > 0 || len < kCacheFillFrom) {
      lock.unlock();
      return read_segment_piece(pos, dst, len);
    }
    slot.segment = index + 1;
    slot.filling = true;
    lock.unlock();
    const std::uint64_t start = index * kExecSegmentSize;
    const int st = read_segment_piece(start, bytes,
                                      static_cast<std::size_t>(std::min(kExecSegmentSize, source_.size - start)));
    lock.lock();
    slot.filling = false;
    if (st != 0) slot.segment = 0;
    slot.filled.notify_all();
    if (st != 0) return st;
  }
  ++slot.readers;
  lock.unlock();
  std::memcpy(dst, bytes + pos % kExecSegmentSize, len);
  lock.lock();
  --slot.readers;
  return 0;
}

int TransformedOld::ensure(std::uint64_t pos, std::uint64_t len) {
  const std::uint64_t size = source_.size;
  if (len == 0 || pos >= size) return 0;
  const std::uint64_t end = pos + std::min(len, size - pos);
  const std::uint64_t first = pos / kExecSegmentSize;
  const std::uint64_t last = (end - 1) / kExecSegmentSize;
  // First every segment that no thread has taken, then the wait for those
  // that others are doing: a thread waits only once there is nothing left
  // for it to do.
  bool waits = false;
  for (std::uint64_t s = first; s <= last; ++s) {
    std::atomic<std::uint32_t>& state = state_[s];
    std::uint32_t v = state.load(std::memory_order_acquire);
    if (v == kToDo && state.compare_exchange_strong(v, kInHand, std::memory_order_acq_rel)) {
      const std::uint64_t at = s * kExecSegmentSize;
      const auto n = static_cast<std::size_t>(std::min(kExecSegmentSize, size - at));
      const bool ok = read_real(at, whole_.get() + at, n) == 0;
      if (ok) {
        transform_segment(whole_.get() + at, at, n);
      } else {
        failed_errno_.store(errno != 0 ? errno : EIO);
      }
      state.store(ok ? kDone : kFailed, std::memory_order_release);
      state.notify_all();
      if (!ok) return -1;
      continue;
    }
    waits = waits || v != kDone;
  }
  for (std::uint64_t s = first; waits && s <= last; ++s) {
    std::atomic<std::uint32_t>& state = state_[s];
    std::uint32_t v = state.load(std::memory_order_acquire);
    while (v == kInHand) {
      state.wait(kInHand, std::memory_order_acquire);
      v = state.load(std::memory_order_acquire);
    }
    if (v == kFailed) {
      errno = failed_errno_.load();
      return -1;
    }
  }
  return 0;
}

int TransformedOld::read_real(std::uint64_t offset, std::uint8_t* dst, std::size_t len) const {
  if (memory_ != nullptr) {
    std::memcpy(dst, memory_ + offset, len);
    return 0;
  }
  for (std::size_t done = 0; done < len;) {
    std::size_t got = 0;
    errno = 0;
    if (old_->read_at(old_->opaque, offset + done, dst + done, len - done, &got) != 0 ||
        got > len - done || got == 0) {
      if (errno == 0) errno = EIO;
      return -1;
    }
    done += got;
  }
  return 0;
}

// seg[0..len) is the old file's segment from `start` (a multiple of the
// segment size); its share of the old range is transformed on its own.
void TransformedOld::transform_segment(std::uint8_t* seg, std::uint64_t start,
                                       std::size_t len) {
  const std::uint64_t lo = std::max(start, header_.old_begin);
  const std::uint64_t hi = std::min(start + len, header_.old_end);
  if (lo >= hi) return;
  if (header_.transform != kTransformX86_64) {
    apply_exec_transform(static_cast<ExecTransform>(header_.transform), header_.reach_bits,
                         std::span<std::uint8_t>(seg + (lo - start), static_cast<std::size_t>(hi - lo)),
                         lo);
    return;
  }
  // The same pass records the segment's resume points for later reads of
  // parts of it.
  Points found;
  scan_with_points(seg + (lo - start), start, lo, hi, &found);
  if (points_ == nullptr) return;  // whole_ holds the transformed segments
  std::lock_guard<std::mutex> lock(mu_);
  points_[(start / kExecSegmentSize) % kPointSlots] = found;
}

// Transforms span[0..hi - lo), the bytes [lo, hi) of the segment at
// `start`, in one pass of chunks: each chunk starts where the one before
// left its unfinished bytes, a point where the scan decides afresh, which
// *points records.
void TransformedOld::scan_with_points(std::uint8_t* span, std::uint64_t start, std::uint64_t lo,
                                      std::uint64_t hi, Points* points) const {
  points->segment = start / kExecSegmentSize + 1;
  points->count = 0;
  for (std::uint64_t p = lo;;) {
    points->at[points->count++] = static_cast<std::uint16_t>(p - start);
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(kPointStride, hi - p));
    if (take == hi - p) {
      apply_exec_transform(ExecTransform::kX86_64, header_.reach_bits,
                           std::span<std::uint8_t>(span + (p - lo), take), p);
      break;
    }
    p += apply_exec_transform(ExecTransform::kX86_64, header_.reach_bits,
                              std::span<std::uint8_t>(span + (p - lo), take), p);
  }
}

// *point: the last resume point at or before `pos` of the segment at
// `start`, whose transformed span is [lo, hi) (file offsets, lo <= pos <
// hi). The x86-64 scan decides afresh at each resume point, so a scan
// started there gives the bytes of the segment's whole pass; ARM64 words
// stand alone.
int TransformedOld::resume_point(std::uint64_t start, std::uint64_t lo, std::uint64_t hi,
                                 std::uint64_t pos, std::uint64_t* point) {
  if (header_.transform != kTransformX86_64) {
    *point = std::max(lo, pos - pos % 4);
    return 0;
  }
  const std::uint64_t index = start / kExecSegmentSize;
  Points* slot = &points_[index % kPointSlots];
  Points found;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (slot->segment == index + 1) found = *slot;
  }
  if (found.segment == 0) {
    std::unique_ptr<std::uint8_t[]> span(new (std::nothrow) std::uint8_t[hi - lo]);
    if (!span) return -2;
    if (read_real(lo, span.get(), static_cast<std::size_t>(hi - lo)) != 0) return -1;
    scan_with_points(span.get(), start, lo, hi, &found);
    std::lock_guard<std::mutex> lock(mu_);
    *slot = found;
  }
  std::size_t k = 0;
  while (k + 1 < found.count && start + found.at[k + 1] <= pos) ++k;
  *point = start + found.at[k];
  return 0;
}

// dst[0..len): bytes [pos, pos + len) of the transformed segment at `start`
// (seg_len bytes), the transformed part scanned from its resume point.
int TransformedOld::read_part(std::uint64_t start, std::size_t seg_len, std::uint64_t pos,
                              std::uint8_t* dst, std::size_t len) {
  const std::uint64_t lo = std::max({start, header_.old_begin, pos});
  const std::uint64_t hi = std::min(start + seg_len, header_.old_end);
  // Bytes outside the range are read as they are; a read wholly inside it
  // takes all its bytes from the scan's (one read of the old file, not two).
  const bool inside = lo == pos && pos + len <= hi;
  if (!inside && read_real(pos, dst, len) != 0) return -1;
  if (lo >= hi || lo >= pos + len) return 0;
  std::uint64_t point = 0;
  int st = resume_point(start, std::max(start, header_.old_begin), hi, lo, &point);
  if (st != 0) return st;
  // The scan ends a few bytes past the read, or at the span's end, where
  // the unfinished bytes are final.
  const std::uint64_t end = std::min(hi, pos + len + kExecTransformTail + 1);
  const auto n = static_cast<std::size_t>(end - point);
  std::uint8_t small[4096];
  std::unique_ptr<std::uint8_t[]> big;
  std::uint8_t* buf = small;
  if (n > sizeof small) {
    big.reset(new (std::nothrow) std::uint8_t[n]);
    if (!big) return -2;
    buf = big.get();
  }
  if (read_real(point, buf, n) != 0) return -1;
  apply_exec_transform(static_cast<ExecTransform>(header_.transform), header_.reach_bits,
                       std::span<std::uint8_t>(buf, n), point);
  const std::uint64_t copy_end = std::min(hi, pos + len);
  std::memcpy(dst + (lo - pos), buf + (lo - point), static_cast<std::size_t>(copy_end - lo));
  return 0;
}

// Whole segments within the read are transformed where they land; the
// partial ones at its ends are scanned from their resume points.
int TransformedOld::read_at(void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                            std::size_t* got) {
  auto* self = static_cast<TransformedOld*>(opaque);
  const std::uint64_t size = self->source_.size;
  *got = 0;
  if (offset >= size) return 0;
  len = static_cast<std::size_t>(std::min<std::uint64_t>(len, size - offset));
  auto* dst = static_cast<std::uint8_t*>(buf);
  if (self->whole_ != nullptr) {
    if (self->ensure(offset, len) != 0) return -1;
    std::memcpy(dst, self->whole_.get() + offset, len);
    *got = len;
    return 0;
  }
  if (self->cache_ != nullptr) {
    for (std::uint64_t pos = offset; pos < offset + len;) {
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>(offset + len, pos - pos % kExecSegmentSize + kExecSegmentSize) - pos);
      if (const int st = self->read_cached(pos, dst + (pos - offset), n); st != 0) {
        if (st == -2) errno = ENOMEM;
        return -1;
      }
      pos += n;
    }
    *got = len;
    return 0;
  }
  // The whole segments form one run [whole_lo, whole_hi) between the parts
  // of segments at the read's ends.
  const std::uint64_t end = offset + len;
  const std::uint64_t whole_lo = std::min(end, offset + (kExecSegmentSize - offset % kExecSegmentSize) % kExecSegmentSize);
  const std::uint64_t whole_hi = std::max(whole_lo, end == size ? end : end - end % kExecSegmentSize);
  for (std::uint64_t pos = offset; pos < end;) {
    if (pos == whole_lo && whole_hi > whole_lo) {
      if (self->read_whole(whole_lo, dst + (whole_lo - offset), whole_hi - whole_lo) != 0) {
        return -1;
      }
      pos = whole_hi;
      continue;
    }
    const std::uint64_t start = pos - pos % kExecSegmentSize;
    const auto seg_len = static_cast<std::size_t>(std::min(kExecSegmentSize, size - start));
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(start + seg_len, end) - pos);
    if (const int st = self->read_part(start, seg_len, pos, dst + (pos - offset), n); st != 0) {
      if (st == -2) errno = ENOMEM;
      return -1;
    }
    pos += n;
  }
  *got = len;
  return 0;
}

// out[0..len): whole segments from `start`, read at once, transformed on
// up to the reader's threads (a batch's old region is the most of what the
// reader reads).
int TransformedOld::read_whole(std::uint64_t start, std::uint8_t* out, std::uint64_t len) {
  if (read_real(start, out, static_cast<std::size_t>(len)) != 0) return -1;
  const std::uint64_t segments = (len + kExecSegmentSize - 1) / kExecSegmentSize;
  const auto slices = static_cast<unsigned>(
      std::clamp<std::uint64_t>(segments / kSegmentsPerSlice, 1, threads_));
  run_slices(slices, [&](unsigned k) {
    for (std::uint64_t s = k; s < segments; s += slices) {
      const std::uint64_t at = s * kExecSegmentSize;
      transform_segment(out + at, start + at,
                        static_cast<std::size_t>(std::min(kExecSegmentSize, len - at)));
    }
  });
  return 0;
}

UndoneShare undo_share(const Format2Header& header, std::uint8_t* data, std::uint64_t at,
                       std::size_t len) {
  if (header.transform == kTransformNone) return {};
  const std::uint64_t end = at + len;
  const std::uint64_t lo = std::clamp(header.new_begin, at, end);
  const std::uint64_t hi = std::clamp(header.new_end, at, end);
  // The undo starts afresh at the range's start and at every segment start.
  std::uint64_t from = lo;
  if (from != header.new_begin && from % kExecSegmentSize != 0) {
    from += kExecSegmentSize - from % kExecSegmentSize;
  }
  if (from >= hi) return {};
  const std::size_t finished =
      undo_exec_transform(static_cast<ExecTransform>(header.transform), header.reach_bits,
                          std::span<std::uint8_t>(data + (from - at), static_cast<std::size_t>(hi - from)),
                          from);
  // At the range's end the unfinished bytes stay as they are: final.
  return UndoneShare{from, hi == header.new_end ? hi : from + finished};
}

std::size_t NewUndo::undo(std::uint8_t* p, std::size_t n, std::uint64_t off) const {
  return undo_exec_transform(static_cast<ExecTransform>(h_.transform), h_.reach_bits,
                             std::span<std::uint8_t>(p, n), off);
}

void NewUndo::keep(const std::uint8_t* p, std::size_t n) {
  std::memcpy(carry_, p, n);
  carry_len_ = n;
}

std::size_t NewUndo::join(std::uint8_t* p, std::size_t n, std::uint64_t off) {
  const std::size_t c = carry_len_;
  const std::size_t m = std::min(n, kJoin);
  std::memcpy(joint_, carry_, c);
  std::memcpy(joint_ + c, p, m);
  const std::size_t g = undo(joint_, c + m, off - c);
  carry_len_ = 0;
  if (m == n) {
    // The piece is short: all of it stays in the joint.
    joint_out_ = g;
    keep(joint_ + g, c + m - g);
    return n;
  }
  // At most kExecTransformTail bytes stay unfinished, fewer than the
  // piece's share: the held-back bytes are final.
  joint_out_ = c;
  std::memcpy(p, joint_ + c, m);
  return g - c;
}

}  // namespace kovrel
