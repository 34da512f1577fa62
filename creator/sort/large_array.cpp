// SPDX-License-Identifier: MIT
// Anonymous mappings with a huge-page hint for the creator's large arrays.
#include "large_array.h"

#include "memory_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace kovrel {

void* map_large(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    errno = ENOMEM;
    return nullptr;
  }
#ifdef MADV_HUGEPAGE
  // Only a hint: a kernel without transparent huge pages still gives memory.
  ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return p;
}

bool collapse_to_huge_pages(const void* data, std::size_t bytes, bool (*keep_going)(void*),
                            void* context) {
#ifdef __linux__
  // MADV_COLLAPSE (Linux 6.1), which older C library headers lack; an older
  // kernel refuses it, and so does one without a huge page to give, or for
  // pages never touched: either way the small pages stay.
  constexpr int kMadvCollapse = 25;
  constexpr std::uintptr_t kPiece = std::uintptr_t{64} << 20;
  std::uintptr_t first = 0;
  std::uintptr_t last = 0;
  if (!huge_page_interior(data, bytes, &first, &last)) return true;
  for (std::uintptr_t at = first; at < last;) {
    const std::uintptr_t len = std::min(kPiece, last - at);
    ::madvise(reinterpret_cast<void*>(at), len, kMadvCollapse);
    at += len;
    if (at < last && keep_going != nullptr && !keep_going(context)) return false;
  }
  return true;
#else
  (void)data;
  (void)bytes;
  (void)keep_going;
  (void)context;
  return true;
#endif
}

void LargeArrayDeleter::operator()(void* p) const {
  if (p != nullptr) ::munmap(p, bytes == 0 ? 1 : bytes);
}

}  // namespace kovrel
