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

namespace kovrel {

bool TransformedOld::open(const Format2Header& header, const kovrel_source& old_file,
                          const std::uint8_t* memory) {
  header_ = header;
  old_ = &old_file;
  memory_ = memory;
  cache_.reset(new (std::nothrow) std::uint8_t[kCachedSegments * kExecSegmentSize]);
  source_ = kovrel_source{read_at, this, old_file.size};
  return cache_ != nullptr;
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
                                       std::size_t len) const {
  const std::uint64_t lo = std::max(start, header_.old_begin);
  const std::uint64_t hi = std::min(start + len, header_.old_end);
  if (lo >= hi) return;
  apply_exec_transform(static_cast<ExecTransform>(header_.transform), header_.reach_bits,
                       std::span<std::uint8_t>(seg + (lo - start), static_cast<std::size_t>(hi - lo)),
                       lo);
}

// Copies bytes [from, from + len) of the transformed segment at `start`
// (seg_len bytes) to dst, transforming it into the cache first if needed.
int TransformedOld::cached_copy(std::uint64_t start, std::size_t seg_len, std::size_t from,
                                std::uint8_t* dst, std::size_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t slot = kCachedSegments;
  for (std::size_t k = 0; k < kCachedSegments; ++k) {
    if (cached_[k] && cached_start_[k] == start) slot = k;
  }
  if (slot == kCachedSegments) {
    slot = next_slot_;
    next_slot_ = (next_slot_ + 1) % kCachedSegments;
    cached_[slot] = false;
    std::uint8_t* seg = cache_.get() + slot * kExecSegmentSize;
    if (read_real(start, seg, seg_len) != 0) return -1;
    transform_segment(seg, start, seg_len);
    cached_start_[slot] = start;
    cached_[slot] = true;
  }
  std::memcpy(dst, cache_.get() + slot * kExecSegmentSize + from, len);
  return 0;
}

// Whole segments within the read are transformed where they land; the
// partial ones at its ends come through the cache.
int TransformedOld::read_at(void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                            std::size_t* got) {
  auto* self = static_cast<TransformedOld*>(opaque);
  const std::uint64_t size = self->source_.size;
  *got = 0;
  if (offset >= size) return 0;
  len = static_cast<std::size_t>(std::min<std::uint64_t>(len, size - offset));
  auto* dst = static_cast<std::uint8_t*>(buf);
  std::uint64_t pos = offset;
  while (pos < offset + len) {
    const std::uint64_t start = pos - pos % kExecSegmentSize;
    const auto seg_len = static_cast<std::size_t>(std::min(kExecSegmentSize, size - start));
    const std::size_t from = static_cast<std::size_t>(pos - start);
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(seg_len - from, offset + len - pos));
    std::uint8_t* out = dst + (pos - offset);
    if (from == 0 && n == seg_len) {
      if (self->read_real(start, out, n) != 0) return -1;
      self->transform_segment(out, start, n);
    } else if (self->cached_copy(start, seg_len, from, out, n) != 0) {
      return -1;
    }
    pos += n;
  }
  *got = len;
  return 0;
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
