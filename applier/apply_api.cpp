// SPDX-License-Identifier: MIT
// The library's application calls: kovrel_apply and kovrel_apply_buffers.
#include <cstring>

#include "apply_patch.h"
#include "kovrel.h"
#include "library_options.h"

namespace {

struct MemorySource {
  const std::uint8_t* data;
  std::size_t size;
};

int read_memory(void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                std::size_t* got) {
  const auto* m = static_cast<const MemorySource*>(opaque);
  *got = 0;
  if (offset >= m->size) return 0;
  const std::size_t left = m->size - static_cast<std::size_t>(offset);
  *got = len < left ? len : left;
  if (*got > 0) std::memcpy(buf, m->data + offset, *got);
  return 0;
}

}  // namespace

extern "C" {

int kovrel_apply(const kovrel_source* old_file, const kovrel_source* patch,
                 kovrel_write_fn write, void* write_opaque, const kovrel_options* options) {
  if (old_file == nullptr || patch == nullptr || write == nullptr ||
      old_file->read_at == nullptr || patch->read_at == nullptr) {
    return KOVREL_ERROR_INVALID_ARGUMENT;
  }
  return guard_entry(
      [&] { return apply_patch(*old_file, *patch, write, write_opaque, options).status; });
}

int kovrel_apply_buffers(const uint8_t* old_data, size_t old_size, const uint8_t* patch,
                         size_t patch_size, kovrel_write_fn write, void* write_opaque,
                         const kovrel_options* options) {
  if ((old_data == nullptr && old_size > 0) || (patch == nullptr && patch_size > 0) ||
      write == nullptr) {
    return KOVREL_ERROR_INVALID_ARGUMENT;
  }
  MemorySource old_memory{old_data, old_size};
  MemorySource patch_memory{patch, patch_size};
  const kovrel_source old_source{read_memory, &old_memory, old_size};
  const kovrel_source patch_source{read_memory, &patch_memory, patch_size};
  return guard_entry(
      [&] { return apply_patch(old_source, patch_source, write, write_opaque, options).status; });
}

}  // extern "C"
