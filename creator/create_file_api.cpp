// SPDX-License-Identifier: MIT
// kovrel_create_file: kovrel_create between files, with the output safety
// of the kovrel command (a temporary file renamed into place when complete).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "error_record.h"
#include "file_io.h"
#include "kovrel.h"
#include "library_options.h"
#include "output_file.h"
#include "patch_format.h"

namespace kovrel {

namespace {

// With a memory limit the inputs are only opened and then read through kovrel_create_sources;
// without one both are loaded whole and go to kovrel_create. Both ways write through the same
// descriptor writer, and commit_output comes last, so a failure at an earlier step returns before
// the patch is committed. Failures met here are recorded with the file's role and, for system
// errors, the errno and the step that failed.
int create_file(const char* old_path, const char* new_path, const char* patch_path,
                const kovrel_options* options) {
  // Null options and a memory_limit of 0 both mean no limit. Every later branch on this flag must
  // agree, since only one pair, the InputFiles or the LoadedFiles, gets filled.
  const bool limited = options != nullptr && options->memory_limit != 0;
  LoadedFile old_file{nullptr, 0};
  LoadedFile new_file{nullptr, 0};
  InputFile old_input;
  InputFile new_input;
  const char* operation = "";
  constexpr auto kLimit = static_cast<std::uint64_t>(kMaxFileSize);
  if (limited ? !open_input_file(old_path, &old_input, kLimit, &operation)
              : !try_load_file(old_path, &old_file, &operation, resolve_threads(options))) {
    return record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_OLD, errno, operation);
  }
  if (limited ? !open_input_file(new_path, &new_input, kLimit, &operation)
              : !try_load_file(new_path, &new_file, &operation, resolve_threads(options))) {
    return record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, errno, operation);
  }
  // A patch written over one of its inputs would destroy that input.
  if (output_is_input(patch_path, old_path) || output_is_input(patch_path, new_path)) {
    return record_failure(KOVREL_ERROR_INVALID_ARGUMENT, KOVREL_ROLE_PATCH);
  }
  OutputFile out;
  out.cleanup_handlers = false;
  // The engine writes the patch once, front to back, after every stream is
  // complete: a descriptor destination is written directly.
  if (!open_output(patch_path, &out, OutputUse::kForwardOnly)) {
    return record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, errno, "open");
  }
  Descriptor patch_fd(out.fd);
  DescriptorWriter writer{patch_fd.fd, 0};
  int st = KOVREL_OK;
  if (limited) {
    const kovrel_source old_source = source_of(&old_input);
    const kovrel_source new_source = source_of(&new_input);
    st = kovrel_create_sources(&old_source, &new_source, write_to_descriptor, &writer, options);
    // The engine's read error becomes an I/O error on one input. The role in the error record
    // picks the file, and the errno kept by that input is preferred, with the record's own as the
    // fallback when it is 0.
    if (st == KOVREL_ERROR_READ) {
      // A read that failed is the file's: the detail names it.
      kovrel_error_info info{};
      kovrel_last_error(&info, sizeof info);
      const InputFile& in = info.role == KOVREL_ROLE_OLD ? old_input : new_input;
      return record_failure(KOVREL_ERROR_IO, static_cast<kovrel_role>(info.role),
                            in.error != 0 ? in.error : info.sys_errno, "read");
    }
  } else {
    st = kovrel_create(old_file.data.get(), static_cast<std::size_t>(old_file.size),
                       new_file.data.get(), static_cast<std::size_t>(new_file.size),
                       write_to_descriptor, &writer, options);
  }
  // The engine learns only that the callback returned nonzero; the cause is in the writer.
  if (st == KOVREL_ERROR_WRITE) {
    return record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, writer.error, "write");
  }
  if (st != KOVREL_OK) return st;  // recorded by kovrel_create
  // Sync, close and commit go in this order so that a temporary file's bytes are flushed before it
  // takes the final name.
  if (!sync_output(out)) return record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, errno, "sync");
  // release() gives up ownership first, so the descriptor is closed just once, and the result is
  // checked because close can report a late write error.
  if (::close(patch_fd.release()) != 0) {
    return record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, errno, "close");
  }
  // Read before commit_output, which gets a mutable pointer to out.
  const bool replace = out.kind == OutputKind::kReplace;
  if (!commit_output(&out)) {
    return record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH, errno, replace ? "rename" : "write");
  }
  return KOVREL_OK;
}

}  // namespace
}  // namespace kovrel

using namespace kovrel;

extern "C" {

// Exceptions must not cross the C boundary, so each one ends as a recorded status. Options may be
// null, the paths may not.
int kovrel_create_file(const char* old_path, const char* new_path, const char* patch_path,
                       const kovrel_options* options) {
  if (old_path == nullptr || new_path == nullptr || patch_path == nullptr) {
    return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  try {
    return create_file(old_path, new_path, patch_path, options);
  } catch (const std::bad_alloc&) {
    return record_failure(KOVREL_ERROR_NO_MEMORY);
  } catch (...) {
    return record_failure(KOVREL_ERROR_INTERNAL);
  }
}

}  // extern "C"
