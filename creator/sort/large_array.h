// SPDX-License-Identifier: MIT
// Large arrays of the creator (the suffix array, copies of the inputs) in
// memory that the kernel may back with huge pages: the match search reads
// them at random, so most of its time goes to TLB misses on 4 KiB pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kovrel {

struct LargeArrayDeleter {
  std::size_t bytes = 0;
  void operator()(void* p) const;
};

template <typename T>
using LargeArray = std::unique_ptr<T[], LargeArrayDeleter>;

// Maps `bytes` bytes (at least 1) of zero-filled, page-aligned memory and asks
// for huge pages on it. Returns null with errno = ENOMEM when the mapping
// fails. The memory is untouched, so it costs nothing until written.
void* map_large(std::size_t bytes);

// `count` elements of T in memory from map_large; null when it fails.
template <typename T>
LargeArray<T> allocate_large_array(std::size_t count) {
  const std::size_t bytes = count * sizeof(T);
  return LargeArray<T>(static_cast<T*>(map_large(bytes)), LargeArrayDeleter{bytes});
}

// Asks the kernel to back the whole 2 MiB pages inside data[0..bytes) with
// huge pages now (a hint; the contents stay as they are). For inputs that
// were read into ordinary memory and are then read at random. Copying a
// gigabyte of small pages takes the kernel seconds, so it goes in pieces,
// and `keep_going(context)` (when not null) is asked between them: false
// stops it there and is returned. Memory already huge costs next to nothing.
bool collapse_to_huge_pages(const void* data, std::size_t bytes,
                            bool (*keep_going)(void*) = nullptr, void* context = nullptr);

}  // namespace kovrel
