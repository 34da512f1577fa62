// SPDX-License-Identifier: MIT
// Whole-file loading that ends the tool on failure, the scratch file's
// diagnostic, and buffered streams.
#include "file_access.h"

#include <cstring>

#include "diagnostics.h"
#include "memory_limits.h"

// The file layer's names this file uses unqualified.
using kovrel::LoadedFile;
using kovrel::try_load_file;
using kovrel::InputFile;
using kovrel::open_input_file;
using kovrel::scratch_directory;
using kovrel::output_is_input;
using kovrel::fit_device_to_recorded_size;
using kovrel::ScratchBudget;
using kovrel::read_input;
using kovrel::prepare_input;
using kovrel::source_of;
using kovrel::Descriptor;
using kovrel::write_fully;

// Control comes back to the caller only after a successful load. On failure try_load_file leaves
// the name of the failing step in operation, and that alone decides which diagnostic ends the
// tool.
LoadedFile load_file(const char* path, const char* shown, unsigned threads) {
  LoadedFile file{nullptr, 0};
  const char* operation = "";
  std::uint64_t reserve_kept = 0;
  if (!try_load_file(path, &file, &operation, threads, &reserve_kept)) {
    const char* name = shown != nullptr ? shown : path;
    // A failed scratch file gets its own message because the remedy lies in its directory, not in
    // the file the user named.
    if (std::strcmp(operation, "stage") == 0) fatal_staging_failure(name, reserve_kept);
    fatal_errno("%s", name);
  }
  return file;
}

void fatal_scratch_failure(const char* shown, const std::string& dir) {
  fatal_errno("%s: temporary file in %s", shown, dir.c_str());
}

void fatal_staging_failure(const char* shown, std::uint64_t reserve_kept) {
  const std::string dir = scratch_directory();
  // Zero means a system call failed, so errno holds the cause. Otherwise the stop was deliberate
  // and errno has nothing to tell.
  if (reserve_kept == 0) fatal_scratch_failure(shown, dir);
  // False rounds down: 1600000000 bytes are shown as 1.4 GiB.
  fatal("%s: temporary file in %s: stopped to keep %s of its file system free", shown,
        dir.c_str(), format_memory_size(reserve_kept, false).c_str());
}

void open_input_or_exit(const char* open_path, const char* shown, std::uint64_t limit,
                        InputFile* in) {
  const char* operation = "";
  if (!open_input_file(open_path, in, limit, &operation)) {
    // The failure details are read from in, which open_input_file fills even when it fails.
    if (in->staging_failed) fatal_staging_failure(shown, in->reserve_kept);
    fatal_errno("%s", shown);
  }
}

void refuse_output_over_inputs(PathNames output, const PathNames* inputs, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    // Compares the opened names but reports the shown ones; the first match ends the tool.
    if (output_is_input(output.opened, inputs[k].opened)) {
      fatal("%s: is the same file as %s", output.shown, inputs[k].shown);
    }
  }
}

std::FILE* open_stream(const char* path, const char* mode) {
  return std::fopen(path, mode);
}
