// Anonymous mappings with a huge-page hint for the creator's large arrays.
#include "large_array.h"

#include <sys/mman.h>

#include <cerrno>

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

void LargeArrayDeleter::operator()(void* p) const {
  if (p != nullptr) ::munmap(p, bytes == 0 ? 1 : bytes);
}
