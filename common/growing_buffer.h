// SPDX-License-Identifier: MIT
// The output buffer of the library's *_to_buffer calls: bytes appended by a
// kovrel_write_fn into memory from malloc, so that the caller releases it
// with kovrel_free.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kovrel {

struct GrowingBuffer {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
};

// A kovrel_write_fn over a GrowingBuffer: doubles the capacity (from 64 KiB)
// until `len` more bytes fit. Returns 1 with errno ENOMEM when the memory
// cannot be had or the capacity would pass SIZE_MAX.
inline int append_to_buffer(void* opaque, const void* buf, std::size_t len) {
  auto* b = static_cast<GrowingBuffer*>(opaque);
  if (len > b->capacity - b->size) {
    std::size_t capacity = b->capacity < 65536 ? 65536 : b->capacity;
    while (capacity - b->size < len) {
      if (capacity > SIZE_MAX / 2) {
        errno = ENOMEM;
        return 1;
      }
      capacity *= 2;
    }
    void* grown = std::realloc(b->data, capacity);
    if (grown == nullptr) {
      errno = ENOMEM;
      return 1;
    }
    b->data = static_cast<std::uint8_t*>(grown);
    b->capacity = capacity;
  }
  if (len > 0) std::memcpy(b->data + b->size, buf, len);
  b->size += len;
  return 0;
}

}  // namespace kovrel
