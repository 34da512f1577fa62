// SPDX-License-Identifier: MIT
// Format 2 within a memory limit: each region of the new file, scanned
// against its window of the old file, is coded by format 2's writer as a
// patch of its own from the window to the region; its blocks, whose old
// positions are the window's, move into the whole patch shifted by the
// window's start. Format 2's blocks rebuild from the old file alone, so
// that nothing joins one region's blocks to the next's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "format2.h"
#include "format2_writer.h"
#include "kovrel.h"
#include "library_options.h"
#include "patch_format.h"

namespace kovrel {

// The memory one thread coding a region's blocks may take against a window
// of `window` bytes: the writer's contexts for one block (an LZMA2 encoder
// and zstd's tables over the block, about 36 MB together), and for a block
// coded as extra bytes alone zstd's tables at level 19 over a prefix of at
// most 8 MiB of the window, about 12 bytes a byte of prefix. At most
// kWindowedCoderBytes.
inline constexpr std::int64_t kWindowedCoderBytes = std::int64_t{128} << 20;
inline constexpr std::int64_t kWindowedCoderFixed = std::int64_t{36} << 20;
inline constexpr std::int64_t kWindowedCoderPerByte = 12;
constexpr std::int64_t windowed_coder_bytes(std::int64_t window) {
  const std::int64_t bytes = kWindowedCoderFixed + kWindowedCoderPerByte * window;
  return bytes < kWindowedCoderBytes ? bytes : kWindowedCoderBytes;
}

// The blocks of the regions, in new-file order, and the patch made of them.
class WindowedFormat2 {
 public:
  // `coders`: the threads that code each region (1: the calling thread
  // alone). The bytes never depend on `coders`.
  explicit WindowedFormat2(unsigned coders);
  ~WindowedFormat2();
  WindowedFormat2(const WindowedFormat2&) = delete;
  WindowedFormat2& operator=(const WindowedFormat2&) = delete;

  // Starts the region region[0..region_size), scanned against
  // window[0..window_size), which is the old file's from window_start. Both
  // stay as they are until end_region.
  void begin_region(const std::uint8_t* window, std::int64_t window_size,
                    std::int64_t window_start, const std::uint8_t* region,
                    std::int64_t region_size);
  // The region's next triples, relative to the window and the region (the
  // first starts at both their first bytes); false once one leaves them or
  // memory ran out (end_region tells which).
  bool take(const ControlTriple* triples, std::size_t count);
  // Codes the region's blocks and moves them into the patch. `progress` is
  // asked between blocks whether to go on. KOVREL_ERROR_NO_MEMORY,
  // KOVREL_ERROR_CANCELLED, KOVREL_ERROR_IO (a scratch file; recorded),
  // KOVREL_ERROR_INTERNAL.
  kovrel_status end_region(ProgressReporter* progress);

  // Writes the patch: the header with `header`'s sizes and digests, the
  // table and checks, then every block. Reports the WRITE stage.
  kovrel_status write_patch(const Format2Header& header, kovrel_write_fn write,
                            void* write_opaque, ProgressReporter* progress);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kovrel
