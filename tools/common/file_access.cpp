// SPDX-License-Identifier: MIT
// Whole-file loading that ends the tool on failure, and buffered streams.
#include "file_access.h"

#include "diagnostics.h"

LoadedFile load_file(const char* path, const char* shown) {
  LoadedFile file{nullptr, 0};
  const char* operation = "";
  if (!try_load_file(path, &file, &operation)) fatal_errno("%s", shown != nullptr ? shown : path);
  return file;
}

std::FILE* open_stream(const char* path, const char* mode) {
  return std::fopen(path, mode);
}
