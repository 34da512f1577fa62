// SPDX-License-Identifier: MIT
// A SHA-256 taken beside the rebuild: the bytes of one file are handed over
// in order, in buffers of the lane's own or in memory that outlives the
// lane's use of it, and hashed on a thread of the lane's (or at once, on the
// calling thread, when the call runs on one thread or no thread can start).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "checksum_trailer.h"
#include "kovrel.h"
#include "thread_start.h"

namespace kovrel {

// Bytes of one lane buffer.
inline constexpr std::size_t kLaneBuffer = std::size_t{1} << 20;

struct DigestLane {
  struct Piece {
    const std::uint8_t* data;
    std::size_t len;
    int buffer;  // index of the lane buffer it lies in, or -1
  };
  Sha256 digest;
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
  std::mutex mu;
  std::condition_variable cv;    // the thread waits for pieces, the caller for buffers
  std::deque<Piece> pieces;      // handed over, not hashed yet
  std::vector<int> free_buffers; // buffers neither handed over nor held by the caller
  bool stop = false;
  bool threaded = false;
  std::uint64_t handed = 0;  // pieces handed over (the caller's count)
  std::uint64_t hashed = 0;  // pieces hashed, under mu
  ThreadGroup thread;  // empty, or the lane's one thread
  // A lane that reads its file itself (lane_start_reading).
  const kovrel_source* source = nullptr;
  std::atomic<bool> abandon{false};  // the call failed: stop reading
  bool read_failed = false;          // set by the thread before it ends
  int read_errno = 0;

  DigestLane() = default;
  DigestLane(const DigestLane&) = delete;
  DigestLane& operator=(const DigestLane&) = delete;
  ~DigestLane();  // stops the thread, dropping what is not hashed yet
};

// Sets up `lane` with `count` buffers (at least 1) and, when `threaded`, its
// thread, which blocks every signal. Without a thread one buffer suffices.
// False when memory runs out or the digest could not be set up.
bool lane_start(DigestLane* lane, std::size_t count, bool threaded);

// Sets up `lane` to read all of `source` itself, front to back, on a thread
// of its own, and hash it: for a callback that may be called from another
// thread while the calling thread calls it too (the library's own file
// reading). False when memory runs out, the digest could not be set up or
// no thread could start (then read through lane_buffer instead).
bool lane_start_reading(DigestLane* lane, const kovrel_source* source);

// A free buffer of kLaneBuffer bytes, waiting for one when `wait` (else null
// when none is free at once). The caller fills it and hands it over with
// lane_hand_over, and holds at most one at a time.
std::uint8_t* lane_buffer(DigestLane* lane, bool wait);

// Hands over the first `len` bytes of `buffer` (from lane_buffer) or of any
// memory that stays valid and unchanged until lane_finish.
void lane_hand_over(DigestLane* lane, const std::uint8_t* data, std::size_t len);

// Waits until the first `pieces` pieces handed over are hashed, so that the
// memory they lie in may change. The count to wait for is `lane->handed`
// after the last piece of that memory was handed over.
void lane_wait_hashed(DigestLane* lane, std::uint64_t pieces);

// Waits until every byte handed over (or read) is hashed, stops the thread
// and writes the digest to out[0..32). False when the digest failed or, for
// a reading lane, a read failed (read_failed and read_errno say so).
bool lane_finish(DigestLane* lane, std::uint8_t* out);

}  // namespace kovrel
