// SPDX-License-Identifier: MIT
// The in-line decoder, the oracle of the other two: one decoder per stream
// asked, read by read, for exactly the bytes a run needs; and the memory
// every decoder takes, mapped one buffer at a time.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "stream_set.h"

namespace kovrel {

namespace {

// Buffers of the decoding (chunks, compressed blocks, the decoders' own
// tables) are mapped one by one rather than taken from the C library's heap.
// They are made and released on many threads, and the heap keeps released
// memory resident in an arena per thread, so its peak would grow with the
// core count; a mapping goes back to the system when it is released.
void* map_memory(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

void Unmap::operator()(std::uint8_t* p) const {
  if (mapped) {
    ::munmap(p, length);
  } else {
    delete[] p;
  }
}

MappedBytes new_bytes(std::size_t size) {
  MappedBytes b;
  const std::size_t length = size == 0 ? 1 : size;
  auto* p = static_cast<std::uint8_t*>(map_memory(length));
  if (p != nullptr) {
    b.data = std::unique_ptr<std::uint8_t[], Unmap>(p, Unmap{length, true});
  } else {
    // An address-space limit may leave no room for a new mapping while the
    // heap still has free space of its own.
    b.data = std::unique_ptr<std::uint8_t[], Unmap>(new (std::nothrow) std::uint8_t[length],
                                                    Unmap{length, false});
  }
  if (b.data) b.size = size;
  return b;
}

namespace {

// The decoders' allocator: the large tables are mapped (see map_memory),
// the small state comes from the heap (and so do the tables when no mapping
// can be made). The length, and whether it was mapped, are kept in front.
constexpr std::size_t kMappedFrom = std::size_t{256} << 10;
constexpr std::size_t kAllocHeader = 16;

void* decoder_alloc(void*, int n, int m) {
  if (n < 0 || m < 0) return nullptr;
  const std::size_t size = static_cast<std::size_t>(n) * static_cast<std::size_t>(m) + kAllocHeader;
  std::size_t mapped = 0;
  void* p = nullptr;
  if (size >= kMappedFrom) {
    p = map_memory(size);
    mapped = p != nullptr;
  }
  if (p == nullptr) p = std::malloc(size);
  if (p == nullptr) return nullptr;
  std::memcpy(p, &size, sizeof size);
  std::memcpy(static_cast<std::uint8_t*>(p) + sizeof size, &mapped, sizeof mapped);
  return static_cast<std::uint8_t*>(p) + kAllocHeader;
}

void decoder_free(void*, void* q) {
  if (q == nullptr) return;
  void* p = static_cast<std::uint8_t*>(q) - kAllocHeader;
  std::size_t size = 0;
  std::size_t mapped = 0;
  std::memcpy(&size, p, sizeof size);
  std::memcpy(&mapped, static_cast<std::uint8_t*>(p) + sizeof size, sizeof mapped);
  if (mapped != 0) {
    ::munmap(p, size);
  } else {
    std::free(p);
  }
}

}  // namespace

int init_decoder(bz_stream* strm) {
  *strm = bz_stream{};
  strm->bzalloc = decoder_alloc;
  strm->bzfree = decoder_free;
  return BZ2_bzDecompressInit(strm, 0, 0);
}

StreamStatus status_of(Decoded d) {
  return d == Decoded::kReadError ? StreamStatus::kReadError : StreamStatus::kCorrupt;
}

int init_inline(InlineStream* s, const kovrel_source* patch, std::int64_t start) {
  const int rc = init_decoder(&s->strm);
  if (rc != BZ_OK) return rc;
  s->initialised = true;
  s->feed.source = patch;
  s->feed.pos = start < 0 ? patch->size : static_cast<std::uint64_t>(start);
  if (s->feed.pos > patch->size) s->feed.pos = patch->size;
  return BZ_OK;
}

StreamStatus inline_read(InlineStream* s, std::uint8_t* dst, std::size_t len) {
  if (len == 0) return StreamStatus::kOk;
  // avail_out is an unsigned int: ask in pieces, which decode exactly as one
  // read would (a piece fails only where the whole read would fail).
  while (len > 0) {
    const std::size_t piece = std::min<std::size_t>(len, std::size_t{1} << 30);
    if (s->ended) return StreamStatus::kCorrupt;
    std::size_t produced = 0;
    const Decoded d = decode_into(&s->strm, &s->feed, dst, piece, &produced);
    if (d == Decoded::kEnded) s->ended = true;
    if (d != Decoded::kFilled && !(d == Decoded::kEnded && produced == piece)) {
      return status_of(d);
    }
    s->taken = true;
    dst += piece;
    len -= piece;
  }
  return StreamStatus::kOk;
}

// Skips `count` bytes of an inline stream, decoding them.
StreamStatus inline_skip(InlineStream* s, std::uint64_t count, std::uint8_t* sink) {
  while (count > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, kDrainRead));
    const StreamStatus st = inline_read(s, sink, piece);
    if (st != StreamStatus::kOk) return st;
    count -= piece;
  }
  return StreamStatus::kOk;
}

StreamStatus inline_finish(InlineStream* s) {
  if (!s->taken || s->ended) return StreamStatus::kOk;
  std::vector<std::uint8_t> sink(kDrainRead);
  std::uint64_t drained = 0;
  while (drained <= kMaxBlockOutput) {
    std::size_t produced = 0;
    const Decoded d = decode_into(&s->strm, &s->feed, sink.data(), sink.size(), &produced);
    if (d == Decoded::kEnded) return StreamStatus::kOk;
    if (d != Decoded::kFilled) return status_of(d);
    drained += produced;
  }
  return StreamStatus::kOk;
}

}  // namespace kovrel
