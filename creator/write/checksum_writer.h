// SPDX-License-Identifier: MIT
// The checksum trailer of a patch being created: both inputs are hashed
// while the patch is made, and the trailer follows the patch's last byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "checksum_trailer.h"
#include "kovrel.h"
#include "thread_start.h"

namespace kovrel {

// The digests of one creation's inputs, taken on a thread of their own when
// the call may use more than one (else when the trailer is written).
struct ChecksumJob {
  const std::uint8_t* old_data = nullptr;
  std::size_t old_size = 0;
  const std::uint8_t* new_data = nullptr;
  std::size_t new_size = 0;
  ChecksumTrailer trailer;
  bool ok = false;  // the digests were taken
  ThreadGroup thread;  // empty, or the one taking the digests

  ChecksumJob() = default;
  ChecksumJob(const ChecksumJob&) = delete;
  ChecksumJob& operator=(const ChecksumJob&) = delete;
  ~ChecksumJob();  // joins the thread
};

// Starts hashing old_data[0..old_size) and new_data[0..new_size) when
// `options` asks for checksums; a no-op otherwise. The inputs must stay
// unchanged until finish_checksums or the job's end.
void start_checksums(ChecksumJob* job, const std::uint8_t* old_data, std::size_t old_size,
                     const std::uint8_t* new_data, std::size_t new_size,
                     const kovrel_options* options);

// When `options` asks for checksums: waits for the digests and hands the
// trailer to `write`. KOVREL_OK (also without checksums),
// KOVREL_ERROR_NO_MEMORY when a digest could not be taken, or
// KOVREL_ERROR_WRITE.
int finish_checksums(ChecksumJob* job, kovrel_write_fn write, void* write_opaque,
                     const kovrel_options* options);

}  // namespace kovrel
