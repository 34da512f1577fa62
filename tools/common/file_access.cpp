// SPDX-License-Identifier: MIT
// Whole-file loading that ends the tool on failure, the scratch file's
// diagnostic, and buffered streams.
#include "file_access.h"

#include <cstring>

#include "diagnostics.h"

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

void refuse_output_over_inputs(PathNames output, const PathNames* inputs, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    if (output_is_input(output.opened, inputs[k].opened)) {
      fatal("%s: is the same file as %s", output.shown, inputs[k].shown);
    }
  }
}

std::FILE* open_stream(const char* path, const char* mode) {
  return std::fopen(path, mode);
}
