// SPDX-License-Identifier: MIT
// The kovrel command: the command line, file access, checks, the progress
// line and diagnostics around the creation engine, which does the sorting,
// scanning and compressing.
#include "kovrel_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "create_patch.h"
#include "command_line.h"
#include "diagnostics.h"
#include "file_access.h"
#include "library_options.h"
#include "output_file.h"
#include "progress_line.h"

namespace {

struct PatchWriter {
  int fd;
  int error = 0;  // errno of the failed write
};

int write_patch_bytes(void* opaque, const void* buf, std::size_t len) {
  auto* w = static_cast<PatchWriter*>(opaque);
  if (write_fully(w->fd, static_cast<const std::uint8_t*>(buf), len)) return 0;
  w->error = errno;
  return 1;
}

// A patch written over one of its own inputs would destroy that input, so an
// existing regular file at the patch path that is the old or the new file
// (links followed) is refused. Other kinds of file (a terminal, /dev/null) are
// written through, never replaced, and may well be shared.
void refuse_patch_over_input(const char* patch_path, const char* old_path,
                             const char* new_path) {
  struct stat patch {};
  if (stat(patch_path, &patch) != 0 || !S_ISREG(patch.st_mode)) return;
  for (const char* input : {old_path, new_path}) {
    struct stat st {};
    if (stat(input, &st) == 0 && st.st_dev == patch.st_dev && st.st_ino == patch.st_ino) {
      fatal("%s: is the same file as %s", patch_path, input);
    }
  }
}

}  // namespace

int kovrel_main(int argc, char** argv) {
  // --best as the first of four arguments asks for the smallest patch; the
  // rest of the command line is read as without it.
  const bool best = argc == 5 && std::strcmp(argv[1], "--best") == 0;
  if (best) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  CommandPaths paths{};
  const char* summary =
      "Writes to patchfile a patch from which kovmira rebuilds newfile out of oldfile.";
  if (!read_command_line(argc, argv, "kovrel", summary, &paths)) return 0;
  const auto [old_path, new_path, patch_path] = paths;

  // The clock of the progress line starts with the run, loading included.
  ProgressLine progress;
  progress_line_start(&progress);
  kovrel_options options;
  kovrel_options_set_progress(&options, progress_line_report, &progress);
  if (best) kovrel_options_set_effort(&options, KOVREL_EFFORT_BEST);

  // Everything that can fail without the sort is tried before it, in this
  // order: the old file, the suffix array's memory, the new file, the patch
  // path.
  LoadedFile old_file = load_file(old_path);
  LargeArray<std::int32_t> sa = allocate_suffix_array(old_file.size);
  if (!sa) fatal_errno();
  LoadedFile new_file = load_file(new_path);
  refuse_patch_over_input(patch_path, old_path, new_path);

  // A regular destination is replaced by a temporary file only when the
  // patch is complete; every diagnostic still names the path the user gave.
  // The engine writes the patch once, front to back, and only after every
  // stream is complete, so a descriptor destination is written directly.
  OutputFile out;
  if (!open_output(patch_path, &out, OutputUse::kForwardOnly)) fatal_errno("%s", patch_path);
  // A patch written to the terminal of the line would be cut up by it.
  if (isatty(out.fd) == 1) progress_line_stop(&progress);
  Descriptor patch_fd(out.fd);
  PatchWriter writer{out.fd};
  const kovrel_status status =
      create_patch(old_file.data.get(), old_file.size, sa.get(), new_file.data.get(),
                   new_file.size, write_patch_bytes, &writer, &options);
  switch (status) {
    case KOVREL_OK:
      break;
    case KOVREL_ERROR_WRITE:
      errno = writer.error;
      fatal_errno("fwrite(%s)", patch_path);
    case KOVREL_ERROR_NO_MEMORY:
      errno = ENOMEM;
      fatal_errno();
    case KOVREL_ERROR_TOO_LARGE:
      fatal("%s: patch too large: a stream ends beyond byte %d", patch_path, INT32_MAX);
    default:
      fatal("%s: %s", patch_path, kovrel_status_name(status));
  }
  // The line shows the engine's work; it is gone before the patch is put in
  // place.
  progress_line_stop(&progress);
  // Syncing belongs to closing: its failure is the close's.
  if (!sync_output(out)) fatal_errno("fclose");
  if (close(patch_fd.release()) != 0) fatal_errno("fclose");
  if (!commit_output(&out)) fatal_commit_failure(out, patch_path);
  return 0;
}
