// SPDX-License-Identifier: MIT
// Whole-file loading that ends the tool on failure, the scratch file's
// diagnostic, and buffered streams.
#include "file_access.h"

#include <cstring>

#include "diagnostics.h"

// The file layer's names this file uses unqualified.
using kovrel::LoadedFile;
using kovrel::try_load_file;
using kovrel::InputFile;
using kovrel::open_input_file;
using kovrel::scratch_directory;

LoadedFile load_file(const char* path, const char* shown, unsigned threads) {
  LoadedFile file{nullptr, 0};
  const char* operation = "";
  if (!try_load_file(path, &file, &operation, threads)) {
    const char* name = shown != nullptr ? shown : path;
    if (std::strcmp(operation, "stage") == 0) fatal_scratch_failure(name, scratch_directory());
    fatal_errno("%s", name);
  }
  return file;
}

void fatal_scratch_failure(const char* shown, const std::string& dir) {
  fatal_errno("%s: temporary file in %s", shown, dir.c_str());
}

void open_input_or_exit(const char* open_path, const char* shown, std::uint64_t limit,
                        InputFile* in) {
  const char* operation = "";
  if (!open_input_file(open_path, in, limit, &operation)) {
    if (in->staging_failed) fatal_scratch_failure(shown, scratch_directory());
    fatal_errno("%s", shown);
  }
}

std::FILE* open_stream(const char* path, const char* mode) {
  return std::fopen(path, mode);
}
