// SPDX-License-Identifier: MIT
// The kovrel command: the command line, file access, checks, the progress
// line and diagnostics around the creation engine, which does the sorting,
// scanning and compressing.
#include "kovrel_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "command_line.h"
#include "diagnostics.h"
#include "file_access.h"
#include "kovrel.h"
#include "memory_limits.h"
#include "options_owner.h"
#include "output_file.h"
#include "progress_line.h"
#include "tree_command.h"

// The file layer's names this file uses unqualified.
using kovrel::LoadedFile;
using kovrel::Descriptor;
using kovrel::InputFile;
using kovrel::scratch_directory;
using kovrel::source_of;
using kovrel::write_fully;
using kovrel::OutputUse;
using kovrel::open_output;
using kovrel::sync_output;
using kovrel::commit_output;
using kovrel::OutputFile;
using kovrel::ScratchBudget;
using kovrel::output_is_input;
using kovrel::try_load_file;
using kovrel::open_input_file;
using kovrel::read_input;
using kovrel::prepare_input;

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

// A run that cannot have the memory its sort and scan take would fail only
// after them, possibly minutes later; it is refused before, naming its need
// and the limit it passes. Each thread maps a stack and a malloc arena and
// holds a little memory of its own, so the run takes as many threads as fit
// (the patch never depends on their number) and is refused only when one
// thread does not fit either, with the figure of that one thread.
void refuse_beyond_memory_limits(std::uint64_t old_size, std::uint64_t new_size,
                                 kovrel_options* options, unsigned threads) {
  const MemoryRoom room = read_memory_room();
  auto shortfall = [&](MemoryShortfall* found) {
    std::uint64_t resident = 0;
    std::uint64_t address_space = 0;
    if (kovrel_estimate_create_memory(old_size, new_size, options, &resident, &address_space) !=
        KOVREL_OK) {
      return false;
    }
    *found = find_memory_shortfall(resident, address_space, room);
    return found->refused;
  };
  MemoryShortfall short_of;
  if (!shortfall(&short_of)) return;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  unsigned most = threads != 0 ? threads : static_cast<unsigned>(std::max(online, 1L));
  most = std::min(most, 4096u);
  for (unsigned fewer = most - 1; fewer >= 1; --fewer) {
    kovrel_options_set_threads(options, fewer);
    if (!shortfall(&short_of)) return;
  }
  fatal("creating this patch needs about %s of memory but %s is available (%s); use "
        "--memory=SIZE to work within less",
        format_memory_size(short_of.need, true).c_str(),
        format_memory_size(short_of.available, false).c_str(), short_of.limit);
}

// The size of the input at `path` where its inode tells it (a regular file),
// else 0: enough to tell a need that already exceeds a limit.
std::uint64_t known_size(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size)
                                                      : 0;
}

// The stage the engine is in, so that a lack of memory inside it can be
// named: every stage begins with a report, so the last one seen is current.
// Reports go on to the progress line unless the run is quiet.
struct StageTracker {
  ProgressLine* line = nullptr;  // null: no progress line
  int stage = 0;                 // a kovrel_stage; 0 before the first report
};

int track_stage(void* opaque, std::uint64_t done, std::uint64_t total, kovrel_stage stage) {
  auto* tracker = static_cast<StageTracker*>(opaque);
  tracker->stage = stage;
  return tracker->line != nullptr ? progress_line_report(tracker->line, done, total, stage) : 0;
}

// "kovrel: scanning: Cannot allocate memory": the stage that ran out, in
// the progress line's words; before the first report, the line of every
// other lack of memory.
[[noreturn]] void fatal_engine_out_of_memory(int stage) {
  errno = ENOMEM;
  if (stage == 0) fatal_errno();
  fatal_errno("%s", progress_stage_name(static_cast<kovrel_stage>(stage)));
}

// The line of a failed windowed creation that the whole-file one cannot
// have: an input that failed while it was read, or a temporary file.
[[noreturn]] void fatal_windowed_failure(int status, const InputFile& old_input,
                                        const InputFile& new_input, const char* old_path,
                                        const char* new_path, const char* patch_path) {
  kovrel_error_info error{};
  kovrel_last_error(&error, sizeof error);
  if (status == KOVREL_ERROR_READ) {
    const bool old_role = error.role == KOVREL_ROLE_OLD;
    const int input_errno = old_role ? old_input.error : new_input.error;
    errno = input_errno != 0 ? input_errno : (error.sys_errno != 0 ? error.sys_errno : EIO);
    fatal_errno("%s", old_role ? old_path : new_path);
  }
  // The streams of the patch being made wait in scratch files.
  errno = error.sys_errno != 0 ? error.sys_errno : EIO;
  fatal_scratch_failure(patch_path, scratch_directory());
}

// The inputs of one run: read by position under a memory limit (pipes
// through a scratch file past a few MiB), loaded whole otherwise.
struct Inputs {
  InputFile old_input;
  InputFile new_input;
  LoadedFile old_file{nullptr, 0};
  LoadedFile new_file{nullptr, 0};
};

// Everything that can fail without the sort is tried before it, in this
// order: the old file, the suffix array's memory, the new file, the patch
// path, the memory the whole run needs. With a memory limit the inputs are
// read by position, never whole.
void open_inputs(const CommandLine& line, const PathNames& old_name, const PathNames& new_name,
                 const PathNames& patch_name, kovrel_options* options, Inputs* in) {
  if (line.memory != 0) {
    open_input_or_exit(old_name.opened, old_name.shown, KOVREL_MAX_INPUT_SIZE, &in->old_input);
    open_input_or_exit(new_name.opened, new_name.shown, KOVREL_MAX_INPUT_SIZE, &in->new_input);
  } else {
    in->old_file = load_file(old_name.opened, old_name.shown, line.threads);
    if (kovrel_options_reserve_memory(options, static_cast<std::size_t>(in->old_file.size)) !=
        KOVREL_OK) {
      // Most often a limit the whole run would pass too: that refusal
      // names the need and the limit.
      refuse_beyond_memory_limits(static_cast<std::uint64_t>(in->old_file.size),
                                  known_size(new_name.opened), options, line.threads);
      errno = ENOMEM;
      fatal_errno();
    }
    in->new_file = load_file(new_name.opened, new_name.shown, line.threads);
  }
  const PathNames inputs[] = {old_name, new_name};
  refuse_output_over_inputs(patch_name, inputs, 2);
  refuse_beyond_memory_limits(
      line.memory != 0 ? in->old_input.size : static_cast<std::uint64_t>(in->old_file.size),
      line.memory != 0 ? in->new_input.size : static_cast<std::uint64_t>(in->new_file.size),
      options, line.threads);
}

// The engine's patch of the inputs to `writer`: from the sources under a
// memory limit, from the loaded files otherwise.
int make_patch(const CommandLine& line, Inputs* in, PatchWriter* writer,
                 const kovrel_options* options) {
  if (line.memory != 0) {
    const kovrel_source old_source = source_of(&in->old_input);
    const kovrel_source new_source = source_of(&in->new_input);
    return kovrel_create_sources(&old_source, &new_source, write_patch_bytes, writer, options);
  }
  return kovrel_create(in->old_file.data.get(), static_cast<std::size_t>(in->old_file.size),
                       in->new_file.data.get(), static_cast<std::size_t>(in->new_file.size),
                       write_patch_bytes, writer, options);
}

// The diagnostic of a creation that did not succeed (status != KOVREL_OK).
[[noreturn]] void fatal_create_failure(int status, const Inputs& in, const PatchWriter& writer,
                                       int stage, const char* old_path, const char* new_path,
                                       const char* patch_path) {
  switch (status) {
    case KOVREL_ERROR_WRITE:
      errno = writer.error;
      fatal_errno("fwrite(%s)", patch_path);
    case KOVREL_ERROR_NO_MEMORY:
      fatal_engine_out_of_memory(stage);
    case KOVREL_ERROR_READ:
    case KOVREL_ERROR_IO:
      fatal_windowed_failure(status, in.old_input, in.new_input, old_path, new_path, patch_path);
    case KOVREL_ERROR_TOO_LARGE:
      fatal("%s: patch too large: a stream ends beyond byte %d", patch_path, INT32_MAX);
    default:
      fatal("%s: %s", patch_path, kovrel_status_name(status));
  }
}

}  // namespace

namespace {

int run_kovrel(int argc, char** argv) {
  CommandLine line;
  const char* summary =
      "Writes to patchfile a patch from which kovmira rebuilds newfile out of oldfile.";
  if (!read_command_line(argc, argv, "kovrel", summary, &line)) return 0;
  if (is_directory(line.paths[0]) && is_directory(line.paths[1])) return run_tree_create(line);
  // Paths as the user gave them name every diagnostic; "-" opens the
  // standard streams.
  const char* old_path = line.paths[0];
  const char* new_path = line.paths[1];
  const char* patch_path = line.paths[2];
  const PathNames patch_name{open_name(patch_path, true), patch_path};

  // The clock of the progress line starts with the run, loading included.
  ProgressLine progress;
  const OptionsOwner owner = command_options(line, &progress);
  kovrel_options* options = owner.get();
  kovrel_options_set_checksums(options, line.check ? 1 : 0);
  if (line.best) kovrel_options_set_effort(options, KOVREL_EFFORT_BEST);
  kovrel_options_set_memory_limit(options, line.memory);
  kovrel_options_set_format(options, line.format);
  StageTracker tracker{line.quiet ? nullptr : &progress};
  kovrel_options_set_progress(options, track_stage, &tracker);

  Inputs inputs;
  open_inputs(line, {open_name(old_path, false), old_path},
              {open_name(new_path, false), new_path}, patch_name, options, &inputs);

  // A regular destination is replaced by a temporary file only when the
  // patch is complete; every diagnostic still names the path the user gave.
  // The engine writes the patch once, front to back, and only after every
  // stream is complete, so a descriptor destination is written directly.
  OutputFile out;
  if (!open_output(patch_name.opened, &out, OutputUse::kForwardOnly)) {
    fatal_errno("%s", patch_path);
  }
  // A patch written to the terminal of the line would be cut up by it.
  if (isatty(out.fd) == 1) progress_line_stop(&progress);
  Descriptor patch_fd(out.fd);
  PatchWriter writer{out.fd};
  const int status = make_patch(line, &inputs, &writer, options);
  if (status != KOVREL_OK) {
    fatal_create_failure(status, inputs, writer, tracker.stage, old_path, new_path, patch_path);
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

}  // namespace

int kovrel_main(int argc, char** argv) { return run_command(run_kovrel, argc, argv); }
