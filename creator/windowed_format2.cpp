// SPDX-License-Identifier: MIT
// Format 2 within a memory limit: regions coded as patches of their own,
// their blocks gathered into one.
//
// A region's patch comes from the writer's public entry (Format2Coder), fed
// while the scan runs, so that its blocks are coded beside the scan as in
// the whole-file creation. Its table is read back with the reader's checks,
// each entry's old start and prefix start shifted by the window's start,
// and its stored blocks appended to a scratch file (in memory up to a few
// MiB), whose digest the blocks check is taken from on the way. The
// region's own digests, of the window and the region, are dropped: the
// header carries the files'.
#include "windowed_format2.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "checksum_trailer.h"
#include "error_record.h"
#include "file_io.h"

namespace kovrel {

namespace {

// Stored block bytes kept in memory before they go to the scratch file.
constexpr std::size_t kHeldBytes = std::size_t{4} << 20;
// The patch is handed to the write callback this many bytes at a time.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

kovrel_status scratch_failure(const char* operation) {
  return static_cast<kovrel_status>(
      record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NONE, errno, operation));
}

}  // namespace

struct WindowedFormat2::State {
  unsigned coders = 1;
  std::uint64_t block_size = kFormat2BlockSize;
  // The region being scanned.
  Format2Inputs inputs{};
  std::int64_t window_start = 0;
  std::unique_ptr<Format2Coder> coder;
  // The patch so far: the table, the stored blocks (the first in the file,
  // the rest held) and their digest.
  std::vector<Format2Block> entries;
  Descriptor file;
  std::uint64_t file_size = 0;
  std::vector<std::uint8_t> held;
  Sha256 blocks_digest;
};

WindowedFormat2::WindowedFormat2(unsigned coders)
    : state_(std::make_unique<State>()) {
  state_->coders = std::max(coders, 1u);
  if (kovrel::format2_block_size != nullptr) {
    state_->block_size = std::clamp<std::uint64_t>(kovrel::format2_block_size(), 32, kMaxBlockSize);
  }
}

WindowedFormat2::~WindowedFormat2() = default;

void WindowedFormat2::begin_region(const std::uint8_t* window, std::int64_t window_size,
                                   std::int64_t window_start, const std::uint8_t* region,
                                   std::int64_t region_size) {
  State& s = *state_;
  s.inputs = Format2Inputs{window, window_size, region, region_size, nullptr, false};
  s.window_start = window_start;
  s.coder = std::make_unique<Format2Coder>(s.inputs, s.block_size, s.coders);
}

bool WindowedFormat2::take(const ControlTriple* triples, std::size_t count) {
  return state_->coder->take(triples, count);
}

namespace {

// Appends a region's stored blocks to the patch's, moving what is held to
// the scratch file once it outgrows kHeldBytes.
kovrel_status keep_blocks(const std::uint8_t* bytes, std::size_t len, Descriptor* file,
                          std::uint64_t* file_size, std::vector<std::uint8_t>* held) {
  held->insert(held->end(), bytes, bytes + len);
  if (held->size() < kHeldBytes) return KOVREL_OK;
  if (file->fd < 0) {
    file->fd = open_scratch_file(scratch_directory());
    if (file->fd < 0) return scratch_failure("open");
  }
  if (!write_fully(file->fd, held->data(), held->size())) return scratch_failure("write");
  *file_size += held->size();
  held->clear();
  return KOVREL_OK;
}

// The region's patch, read back: its entries shifted by `window_start`
// into *entries, and where its stored blocks begin.
kovrel_status read_region_patch(const std::vector<std::uint8_t>& patch,
                                std::int64_t window_start, std::vector<Format2Block>* entries,
                                std::size_t* blocks_at) {
  Format2Header header;
  std::size_t fixed = 0;
  if (!decode_format2_header(patch.data(), patch.size(), &header, &fixed)) {
    return KOVREL_ERROR_INTERNAL;
  }
  VarintReader in{patch.data(), patch.size(), fixed};
  std::uint64_t stored = 0;
  const auto shift = static_cast<std::uint64_t>(window_start);
  for (std::uint64_t k = 0; k < header.block_count; ++k) {
    Format2Block b;
    if (!decode_format2_block(&in, header, &b)) return KOVREL_ERROR_INTERNAL;
    b.old_start += shift;
    if (b.codec[2] == kCodecZstd) b.prefix_start += shift;
    stored += b.packed[0] + b.packed[1] + b.packed[2];
    entries->push_back(b);
  }
  // The table check and the blocks check, then the blocks.
  *blocks_at = in.pos + 2 * kFormat2CheckSize;
  if (*blocks_at > patch.size() || patch.size() - *blocks_at != stored) {
    return KOVREL_ERROR_INTERNAL;
  }
  return KOVREL_OK;
}

}  // namespace

kovrel_status WindowedFormat2::end_region(ProgressReporter* progress) {
  State& s = *state_;
  std::vector<std::uint8_t> patch;
  kovrel_status st = KOVREL_OK;
  {
    // The region's coding reports nothing of its own: the scan's stage
    // goes on around it.
    ProgressReporter silent{nullptr};
    st = s.coder->finish(&silent, &patch);
    s.coder.reset();
  }
  if (st != KOVREL_OK) return st;
  if (!progress_poll(progress)) return KOVREL_ERROR_CANCELLED;
  try {
    std::size_t blocks_at = 0;
    st = read_region_patch(patch, s.window_start, &s.entries, &blocks_at);
    if (st != KOVREL_OK) return st;
    const std::uint8_t* blocks = patch.data() + blocks_at;
    const std::size_t len = patch.size() - blocks_at;
    if (!s.blocks_digest.ok()) return KOVREL_ERROR_NO_MEMORY;
    s.blocks_digest.update(blocks, len);
    return keep_blocks(blocks, len, &s.file, &s.file_size, &s.held);
  } catch (const std::bad_alloc&) {
    return KOVREL_ERROR_NO_MEMORY;
  }
}

namespace {

kovrel_status write_out(const std::uint8_t* buf, std::size_t len, std::uint64_t* written,
                        kovrel_write_fn write, void* opaque, ProgressReporter* progress) {
  for (std::size_t at = 0; at < len;) {
    const std::size_t n = std::min(kPieceBytes, len - at);
    if (write(opaque, buf + at, n) != 0) return KOVREL_ERROR_WRITE;
    at += n;
    *written += n;
    if (!progress_update(progress, *written)) return KOVREL_ERROR_CANCELLED;
  }
  return KOVREL_OK;
}

// The first `size` stored bytes, from the scratch file.
kovrel_status copy_file(int fd, std::uint64_t size, std::uint64_t* written,
                        kovrel_write_fn write, void* opaque, ProgressReporter* progress) {
  std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kPieceBytes]);
  if (!chunk) return KOVREL_ERROR_NO_MEMORY;
  kovrel_status st = KOVREL_OK;
  for (std::uint64_t at = 0; at < size && st == KOVREL_OK;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, size - at));
    const ssize_t got = ::pread(fd, chunk.get(), n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return scratch_failure("read");
    }
    st = write_out(chunk.get(), static_cast<std::size_t>(got), written, write, opaque, progress);
    at += static_cast<std::uint64_t>(got);
  }
  return st;
}

}  // namespace

kovrel_status WindowedFormat2::write_patch(const Format2Header& header, kovrel_write_fn write,
                                           void* write_opaque, ProgressReporter* progress) {
  State& s = *state_;
  try {
    Format2Header h = header;
    h.block_size = s.block_size;
    h.block_count = s.entries.size();
    std::vector<std::uint8_t> head = encode_format2_head(h, s.entries);
    std::uint8_t digest[kDigestSize];
    if (!s.blocks_digest.ok() || !s.blocks_digest.finish(digest)) return KOVREL_ERROR_NO_MEMORY;
    head.insert(head.end(), digest, digest + kFormat2CheckSize);
    s.entries = {};
    const std::uint64_t total = head.size() + s.file_size + s.held.size();
    if (!progress_begin(progress, KOVREL_STAGE_WRITE, total)) return KOVREL_ERROR_CANCELLED;
    std::uint64_t written = 0;
    kovrel_status st = write_out(head.data(), head.size(), &written, write, write_opaque, progress);
    if (st == KOVREL_OK && s.file_size > 0) {
      st = copy_file(s.file.fd, s.file_size, &written, write, write_opaque, progress);
    }
    if (st == KOVREL_OK) {
      st = write_out(s.held.data(), s.held.size(), &written, write, write_opaque, progress);
    }
    return st;
  } catch (const std::bad_alloc&) {
    return KOVREL_ERROR_NO_MEMORY;
  }
}

}  // namespace kovrel
