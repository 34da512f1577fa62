// SPDX-License-Identifier: MIT
// The creation calls of the apply-only library (libkovrel-apply): the same
// header as the full library, so a program built for both links either, and
// learns from the status rather than from a missing symbol that this build
// cannot create patches. The outputs are cleared as the full calls clear them
// on failure.
#include <cstdlib>

#include "error_record.h"
#include "kovrel.h"

extern "C" {

int kovrel_create(const uint8_t*, size_t, const uint8_t*, size_t, kovrel_write_fn, void*,
                  const kovrel_options*) {
  return kovrel::record_failure(KOVREL_ERROR_UNSUPPORTED);
}

int kovrel_create_to_buffer(const uint8_t*, size_t, const uint8_t*, size_t, uint8_t** patch,
                            size_t* patch_size, const kovrel_options*) {
  if (patch != nullptr) *patch = nullptr;
  if (patch_size != nullptr) *patch_size = 0;
  return kovrel::record_failure(KOVREL_ERROR_UNSUPPORTED);
}

int kovrel_create_file(const char*, const char*, const char*, const kovrel_options*) {
  return kovrel::record_failure(KOVREL_ERROR_UNSUPPORTED);
}

int kovrel_create_sources(const kovrel_source*, const kovrel_source*, kovrel_write_fn, void*,
                          const kovrel_options*) {
  return kovrel::record_failure(KOVREL_ERROR_UNSUPPORTED);
}

int kovrel_index_create(const uint8_t*, size_t, const kovrel_options*, kovrel_index** index) {
  if (index != nullptr) *index = nullptr;
  return kovrel::record_failure(KOVREL_ERROR_UNSUPPORTED);
}

int kovrel_index_create_patch(const kovrel_index*, const uint8_t*, size_t, kovrel_write_fn,
                              void*, const kovrel_options*) {
  return kovrel::record_failure(KOVREL_ERROR_UNSUPPORTED);
}

// No index is ever made here, so there is none to free.
void kovrel_index_free(kovrel_index*) {}

int kovrel_tree_create(const char*, const char*, const char*, const kovrel_options*) {
  return kovrel::record_failure(KOVREL_ERROR_UNSUPPORTED);
}

void kovrel_free(void* buffer) { std::free(buffer); }

int kovrel_options_reserve_memory(kovrel_options*, size_t) { return KOVREL_ERROR_UNSUPPORTED; }

int kovrel_estimate_create_memory(uint64_t, uint64_t, const kovrel_options*, uint64_t* resident,
                                  uint64_t* address_space) {
  if (resident != nullptr) *resident = 0;
  if (address_space != nullptr) *address_space = 0;
  return kovrel::record_failure(KOVREL_ERROR_UNSUPPORTED);
}

}  // extern "C"
