// SPDX-License-Identifier: MIT
// Format 2's back end: the scan's triples cut into blocks of the new file,
// each block's control, diff and extra streams coded with zstd on the
// creator's threads beside the scan, and the patch written front to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kovrel.h"
#include "library_options.h"
#include "patch_format.h"

namespace kovrel {

// The executable transform a patch records (format2.h's ids; 0 none) and
// the files themselves, when old_data and new_data of Format2Inputs are
// their transformed forms: the digests are of the real files.
struct Format2Transform {
  std::uint8_t id = 0;
  std::uint8_t reach_bits = 0;
  std::uint64_t old_begin = 0, old_end = 0;
  std::uint64_t new_begin = 0, new_end = 0;
  const std::uint8_t* real_old = nullptr;
  const std::uint8_t* real_new = nullptr;
};

// The files a format-2 patch is made from, both whole in memory.
struct Format2Inputs {
  const std::uint8_t* old_data;
  std::int64_t old_size;
  const std::uint8_t* new_data;
  std::int64_t new_size;
  // Null: no transform.
  const Format2Transform* transform = nullptr;
  // Only a quick coding (zstd at a low level, no literal tries), whose size
  // ranks triples against others: --best codes only the best so ranked.
  bool estimate = false;
};

// New bytes per block that the writer makes: blocks are the units that
// application decodes side by side.
inline constexpr std::uint64_t kFormat2BlockSize = std::uint64_t{1} << 20;

// The block size of creation in place of kFormat2BlockSize, when a test
// defines it to cut small files into many blocks. Shipped programs leave the
// weak reference unresolved.
[[gnu::weak]] std::uint64_t format2_block_size();

// Codes blocks while the scan still produces triples: each block is coded
// on one of `threads` - 1 coder threads as soon as the triples that end it
// have been taken, the rest on the calling thread in finish. The patch
// never depends on the thread count or the timing.
class Format2Coder {
 public:
  // `in` must outlive the coder; block_size at most kMaxBlockSize.
  Format2Coder(const Format2Inputs& in, std::uint64_t block_size, unsigned threads);
  ~Format2Coder();  // stops the coder threads, dropping what is not coded
  Format2Coder(const Format2Coder&) = delete;
  Format2Coder& operator=(const Format2Coder&) = delete;

  // Takes the next `count` triples in new-file order; false once a triple
  // leaves either file (finish then returns KOVREL_ERROR_INTERNAL), memory
  // ran out, or the coding stopped.
  bool take(const ControlTriple* triples, std::size_t count);

  // Codes what is left and writes the patch to *patch, as make_format2.
  kovrel_status finish(ProgressReporter* progress, std::vector<std::uint8_t>* patch);

 private:
  struct State;
  void queue_closed();
  bool wait_all(ProgressReporter* progress);
  std::unique_ptr<State> state_;
};

// The format-2 patch of `triples`, which must tile new[0..new_size) with
// every diff run inside the old file (KOVREL_ERROR_INTERNAL otherwise; the
// scan's last old_seek may point anywhere), in blocks of `block_size` new
// bytes (at most kMaxBlockSize), made on `threads` threads (the bytes never
// depend on that number), into *patch. KOVREL_ERROR_NO_MEMORY,
// KOVREL_ERROR_CANCELLED (progress polled between blocks) or
// KOVREL_ERROR_INTERNAL when zstd fails.
kovrel_status make_format2(const Format2Inputs& in, const std::vector<ControlTriple>& triples,
                           std::uint64_t block_size, unsigned threads,
                           ProgressReporter* progress, std::vector<std::uint8_t>* patch);

// Hands `patch` to `write` in pieces, reporting the WRITE stage.
kovrel_status write_format2(const std::vector<std::uint8_t>& patch, kovrel_write_fn write,
                            void* write_opaque, ProgressReporter* progress);

}  // namespace kovrel
