// SPDX-License-Identifier: MIT
// The digests of the old and the new file during an application. SHA-256
// runs at about 1.5 GB/s here, as fast as the rebuild hands out bytes, so
// on the calling thread it would add some 70 ms per 100 MB and file; on a
// thread of its own, fed by buffers the rebuild hands over, it adds
// nearly nothing.
#include "digest_lane.h"

#include <algorithm>
#include <cerrno>
#include <new>

namespace kovrel {

namespace {

void run_lane(DigestLane* lane) {
  std::unique_lock lock(lane->mu);
  while (true) {
    lane->cv.wait(lock, [lane] { return lane->stop || !lane->pieces.empty(); });
    if (lane->pieces.empty()) return;
    const DigestLane::Piece piece = lane->pieces.front();
    lane->pieces.pop_front();
    lock.unlock();
    lane->digest.update(piece.data, piece.len);
    lock.lock();
    if (piece.buffer >= 0) lane->free_buffers.push_back(piece.buffer);
    ++lane->hashed;
    lane->cv.notify_all();
  }
}

void run_reading_lane(DigestLane* lane) {
  const kovrel_source* src = lane->source;
  std::uint8_t* buffer = lane->buffers[0].get();
  for (std::uint64_t at = 0; at < src->size && !lane->abandon.load();) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kLaneBuffer, src->size - at));
    std::size_t got = 0;
    errno = 0;
    if (src->read_at(src->opaque, at, buffer, want, &got) != 0 || got != want) {
      lane->read_errno = errno;
      lane->read_failed = true;
      return;
    }
    lane->digest.update(buffer, got);
    at += got;
  }
}

void stop_lane(DigestLane* lane) {
  if (lane->thread.empty()) return;
  {
    std::lock_guard lock(lane->mu);
    lane->stop = true;
  }
  lane->cv.notify_all();
  lane->thread.join();
}

int buffer_index(const DigestLane* lane, const std::uint8_t* data) {
  for (std::size_t i = 0; i < lane->buffers.size(); ++i) {
    if (lane->buffers[i].get() == data) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

DigestLane::~DigestLane() {
  // Pieces not hashed yet are dropped, and a reading lane stops: the call
  // failed.
  abandon = true;
  {
    std::lock_guard lock(mu);
    pieces.clear();
  }
  stop_lane(this);
}

bool lane_start(DigestLane* lane, std::size_t count, bool threaded) {
  if (!lane->digest.ok()) return false;
  if (!threaded) count = 1;
  for (std::size_t i = 0; i < count; ++i) {
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kLaneBuffer]);
    if (!buffer) return false;
    lane->buffers.push_back(std::move(buffer));
    lane->free_buffers.push_back(static_cast<int>(i));
  }
  if (!threaded) return true;
  // No thread: every piece is hashed as it is handed over.
  lane->threaded = lane->thread.start([lane] { run_lane(lane); });
  return true;
}

bool lane_start_reading(DigestLane* lane, const kovrel_source* source) {
  if (!lane->digest.ok()) return false;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kLaneBuffer]);
  if (!buffer) return false;
  lane->buffers.push_back(std::move(buffer));
  lane->source = source;
  lane->threaded = lane->thread.start([lane] { run_reading_lane(lane); });
  if (!lane->threaded) {
    lane->source = nullptr;
    lane->buffers.clear();
  }
  return lane->threaded;
}

std::uint8_t* lane_buffer(DigestLane* lane, bool wait) {
  std::unique_lock lock(lane->mu);
  if (wait) lane->cv.wait(lock, [lane] { return !lane->free_buffers.empty(); });
  if (lane->free_buffers.empty()) return nullptr;
  const int index = lane->free_buffers.back();
  lane->free_buffers.pop_back();
  return lane->buffers[static_cast<std::size_t>(index)].get();
}

void lane_hand_over(DigestLane* lane, const std::uint8_t* data, std::size_t len) {
  const int buffer = buffer_index(lane, data);
  ++lane->handed;
  if (!lane->threaded) {
    ++lane->hashed;
    lane->digest.update(data, len);
    if (buffer >= 0) lane->free_buffers.push_back(buffer);
    return;
  }
  {
    std::lock_guard lock(lane->mu);
    lane->pieces.push_back({data, len, buffer});
  }
  lane->cv.notify_all();
}

void lane_wait_hashed(DigestLane* lane, std::uint64_t pieces) {
  if (!lane->threaded) return;
  std::unique_lock lock(lane->mu);
  lane->cv.wait(lock, [lane, pieces] { return lane->hashed >= pieces; });
}

bool lane_finish(DigestLane* lane, std::uint8_t* out) {
  if (lane->source != nullptr) {
    lane->thread.join();
    if (lane->read_failed) return false;
  } else {
    stop_lane(lane);  // the thread hashes every piece before it stops
  }
  return lane->digest.finish(out);
}

}  // namespace kovrel
