// SPDX-License-Identifier: MIT
// The kovmira command: the command line, the file access, the progress line
// and the diagnostics around the application engine. The patch and the old
// file are read with pread where they are regular files or block devices,
// and read once where they are not (a pipe, a FIFO, /dev/stdin): into memory
// when small, else into a scratch file served by pread, so that no input's
// size costs memory. The new file is written as it is rebuilt into a
// temporary file that replaces the new path only once the patch has been
// checked to its end; a descriptor destination (standard output, a pipe) is
// staged in a scratch file on disk and receives the bytes only then.
#include "kovmira_command.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "command_line.h"
#include "diagnostics.h"
#include "file_access.h"
#include "kovrel.h"
#include "options_owner.h"
#include "output_file.h"
#include "progress_line.h"
#include "tree_command.h"

// The file layer's names this file uses unqualified.
using kovrel::Descriptor;
using kovrel::InputFile;
using kovrel::read_input;
using kovrel::prepare_input;
using kovrel::scratch_directory;
using kovrel::source_of;
using kovrel::write_fully;
using kovrel::OutputKind;
using kovrel::OutputUse;
using kovrel::open_output;
using kovrel::sync_output;
using kovrel::commit_output;
using kovrel::OutputFile;
using kovrel::ScratchBudget;
using kovrel::output_is_input;
using kovrel::fit_device_to_recorded_size;
using kovrel::LoadedFile;
using kovrel::try_load_file;
using kovrel::open_input_file;

namespace {

// A patch read once (a pipe, a FIFO): its header and its last bytes, which
// are all --info reads, so that an input of any length takes neither memory
// nor disk. The tail is longer than any trailer the format allows.
constexpr std::size_t kInfoTail = std::size_t{64} << 10;

struct PatchEnds {
  std::uint8_t head[KOVREL_HEADER_SIZE] = {};
  std::vector<std::uint8_t> tail;  // the last bytes, up to kInfoTail
  std::uint64_t size = 0;
};

int read_patch_ends(void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                    std::size_t* got) {
  const auto* ends = static_cast<const PatchEnds*>(opaque);
  *got = 0;
  if (offset >= ends->size) return 0;
  len = static_cast<std::size_t>(std::min<std::uint64_t>(len, ends->size - offset));
  auto* out = static_cast<std::uint8_t*>(buf);
  if (offset < KOVREL_HEADER_SIZE) {
    const std::size_t from_head =
        std::min(len, KOVREL_HEADER_SIZE - static_cast<std::size_t>(offset));
    std::memcpy(out, ends->head + offset, from_head);
    out += from_head;
    offset += from_head;
    len -= from_head;
    *got = from_head;
  }
  const std::uint64_t tail_start = ends->size - ends->tail.size();
  if (len == 0) return 0;
  if (offset < tail_start) {
    errno = EIO;  // between the two ends: never asked for by the info call
    return 1;
  }
  std::memcpy(out, ends->tail.data() + (offset - tail_start), len);
  *got += len;
  return 0;
}

// Reads the rest of a patch read once into `ends`, keeping only its tail.
bool read_patch_tail(int fd, PatchEnds* ends) {
  std::vector<std::uint8_t> block(std::size_t{256} << 10);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    const auto count = static_cast<std::size_t>(n);
    ends->size += count;
    ends->tail.insert(ends->tail.end(), block.begin(), block.begin() + n);
    if (ends->tail.size() > kInfoTail) {
      ends->tail.erase(ends->tail.begin(),
                       ends->tail.end() - static_cast<std::ptrdiff_t>(kInfoTail));
    }
  }
}

// Opens the patch and checks its header, with the lines of the original
// stream-based reader: "fopen" when it cannot be opened, "fread" when it
// cannot be read, "Corrupt patch" for a short or malformed header.
// `patch_path` is the name shown, `open_path` the one opened. A patch read
// once (a pipe) is judged on its first bytes before any more is read:
// with `ends` (--info) only its ends are kept, otherwise the rest is staged.
void open_patch(const char* open_path, const char* patch_path, InputFile* patch,
                PatchEnds* ends) {
  patch->fd.fd = ::open(open_path, O_RDONLY | O_CLOEXEC);
  if (patch->fd.fd < 0) fatal_errno("fopen(%s)", patch_path);
  struct stat st {};
  if (::fstat(patch->fd.fd, &st) != 0) fatal_errno("fread(%s)", patch_path);
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISDIR(st.st_mode)) {
    std::uint8_t head[KOVREL_HEADER_SIZE];
    std::size_t got = 0;
    while (got < sizeof head) {
      const ssize_t n = ::read(patch->fd.fd, head + got, sizeof head - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fatal_errno("fread(%s)", patch_path);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (kovrel_check_header(head, got) != KOVREL_OK) fatal("Corrupt patch\n");
    if (ends != nullptr) {
      std::memcpy(ends->head, head, sizeof head);
      ends->size = sizeof head;
      if (!read_patch_tail(patch->fd.fd, ends)) fatal_errno("fread(%s)", patch_path);
      return;
    }
    patch->memory.assign(head, head + got);
  }
  const char* operation = "";
  if (!prepare_input(patch, UINT64_MAX, &operation)) {
    if (patch->staging_failed) fatal_staging_failure(patch_path, patch->reserve_kept);
    fatal_errno("fread(%s)", patch_path);
  }
  std::uint8_t bytes[KOVREL_HEADER_SIZE];
  std::size_t got = 0;
  if (read_input(patch, 0, bytes, sizeof bytes, &got) != 0) {
    errno = patch->error;
    fatal_errno("fread(%s)", patch_path);
  }
  if (kovrel_check_header(bytes, got) != KOVREL_OK) fatal("Corrupt patch\n");
}

// Opens the old file and checks that it can be read, where the original
// loaded it whole; every failure names the old path. A partition holds the
// image a checked patch was made from at its start and is most often
// larger: the old file is then the recorded size of it.
void open_old(const char* open_path, const char* old_path, InputFile* patch,
              InputFile* old_file) {
  open_input_or_exit(open_path, old_path, KOVREL_MAX_INPUT_SIZE, old_file);
  if (old_file->block_device) {
    const kovrel_source patch_source = source_of(patch);
    kovrel_patch_details info{};
    if (kovrel_patch_info(&patch_source, &info, sizeof info) == KOVREL_OK && info.has_checksums) {
      fit_device_to_recorded_size(old_file, info.old_size);
    }
  }
  if (old_file->size > static_cast<std::uint64_t>(KOVREL_MAX_INPUT_SIZE)) {
    errno = EFBIG;
    fatal_errno("%s", old_path);
  }
  std::uint8_t probe;
  std::size_t got = 0;
  if (old_file->size > 0 && !old_file->in_memory &&
      (read_input(old_file, 0, &probe, 1, &got) != 0 || got != 1)) {
    errno = old_file->error != 0 ? old_file->error : EIO;
    fatal_errno("%s", old_path);
  }
}

// Makes a replacing output durable while it is written: a thread of its own
// flushes the bytes written so far whenever kSyncStep more have come, so the
// sync before the rename waits only for the tail. Measured where the disk
// sits behind a virtual machine's cache: the final sync of a 29 MB output
// took 28 ms, as long as a fifth of the whole rebuild, and 1-3 ms with the
// flushes made along the way. (Starting write-back alone, with
// sync_file_range, saved nothing there: the flush of the disk's cache is
// the cost.) A failed flush is kept and reported by finish_sync_behind, as
// the final sync would have reported it: the kernel tells each error once.
constexpr std::uint64_t kSyncStep = std::uint64_t{2} << 20;

struct SyncBehind {
  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;  // not joinable, or the one flushing thread
  int fd = -1;
  std::uint64_t asked = 0;  // bytes written when a flush was last asked for
  std::uint64_t done = 0;   // bytes covered by the last finished flush
  bool stop = false;
  bool unavailable = false;  // no thread could be made: the final sync does it all
  int error = 0;             // errno of the first failed flush

  SyncBehind() = default;
  SyncBehind(const SyncBehind&) = delete;
  SyncBehind& operator=(const SyncBehind&) = delete;
  ~SyncBehind();
};

// Lets the thread finish the flush asked for last and joins it.
void stop_sync_behind(SyncBehind* s) {
  if (!s->thread.joinable()) return;
  {
    std::lock_guard lock(s->mu);
    s->stop = true;
  }
  s->cv.notify_one();
  s->thread.join();
}

SyncBehind::~SyncBehind() { stop_sync_behind(this); }

void run_sync_behind(SyncBehind* s) {
  std::unique_lock lock(s->mu);
  while (true) {
    s->cv.wait(lock, [s] { return s->stop || s->asked > s->done; });
    if (s->asked <= s->done) return;
    const std::uint64_t asked = s->asked;
    lock.unlock();
    const int rc = ::fdatasync(s->fd);
    const int err = errno;
    lock.lock();
    if (rc != 0 && s->error == 0) s->error = err;
    s->done = asked;
  }
}

// Starts the flushing thread with every signal blocked, so that a signal
// that ends the process (and removes a named temporary file) is handled by
// the main thread. False when no thread can be had.
bool start_sync_thread(SyncBehind* s) {
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  bool started = true;
  try {
    s->thread = std::thread([s] { run_sync_behind(s); });
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return started;
}

// Asks for a flush of the first `written` bytes of `fd`, starting the thread
// on the first call. Without a thread nothing happens.
void ask_sync_behind(SyncBehind* s, int fd, std::uint64_t written) {
  if (s->unavailable) return;
  if (!s->thread.joinable()) {
    s->fd = fd;
    s->unavailable = !start_sync_thread(s);
    if (s->unavailable) return;
  }
  {
    std::lock_guard lock(s->mu);
    s->asked = written;
  }
  s->cv.notify_one();
}

// Waits for the flush asked for last and stops the thread. False with errno
// set when a flush failed.
bool finish_sync_behind(SyncBehind* s) {
  stop_sync_behind(s);
  if (s->error == 0) return true;
  errno = s->error;
  return false;
}

// Where the rebuilt bytes go. Once opening or a write has failed, nothing
// more is written and `error` keeps the errno for the diagnostic.
struct NewFile {
  OutputFile out;
  Descriptor fd;
  bool failed = false;
  int error = 0;
  std::uint64_t written = 0;  // bytes written so far
  std::uint64_t flushed = 0;  // bytes whose flush has been asked for
  // A destination staged in a scratch file keeps its file system's reserve
  // free, as a staged input does: a patch that claims an endless new file
  // fills no disk.
  ScratchBudget staging;
  SyncBehind sync;            // destroyed first: its thread uses fd
};

int write_new(void* opaque, const void* buf, std::size_t len) {
  auto* f = static_cast<NewFile*>(opaque);
  if (f->failed) return 1;
  if ((!f->out.staging_dir.empty() && !f->staging.allow(f->fd.fd, len)) ||
      !write_fully(f->fd.fd, static_cast<const std::uint8_t*>(buf), len)) {
    f->failed = true;
    f->error = errno;
    return 1;
  }
  f->written += len;
  if (f->out.kind == OutputKind::kReplace && f->written - f->flushed >= kSyncStep) {
    const int saved = errno;
    ask_sync_behind(&f->sync, f->fd.fd, f->written);
    errno = saved;
    f->flushed = f->written;
  }
  return 0;
}

// kovmira --info: the patch's header and trailer as "name: value" lines;
// a patch read once is read to its end, its ends kept. Returns 0.
int print_patch_info(const char* patch_path) {
  InputFile patch;
  PatchEnds ends;
  open_patch(open_name(patch_path, false), patch_path, &patch, &ends);
  const kovrel_source source =
      ends.size != 0 ? kovrel_source{read_patch_ends, &ends, ends.size} : source_of(&patch);
  kovrel_patch_details info{};
  const int st = kovrel_patch_info(&source, &info, sizeof info);
  if (st == KOVREL_ERROR_READ) {
    errno = patch.error != 0 ? patch.error : EIO;
    fatal_errno("fread(%s)", patch_path);
  }
  if (st == KOVREL_ERROR_NO_MEMORY) {
    errno = ENOMEM;
    fatal_errno();
  }
  if (st != KOVREL_OK) fatal("Corrupt patch\n");
  auto hex = [](const std::uint8_t* digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 32; ++i) {
      text += kDigits[digest[i] >> 4];
      text += kDigits[digest[i] & 15];
    }
    return text;
  };
  std::string text;
  // A format-2 patch says so first, with its transform and codecs.
  if (info.format == KOVREL_FORMAT_2) {
    text += "format: 2\n";
    static constexpr const char* kTransformNames[] = {"none", "x86-64", "arm64"};
    text += std::string("transform: ") +
            (info.transform >= 0 && info.transform <= 2 ? kTransformNames[info.transform]
                                                        : std::to_string(info.transform)) +
            "\n";
    static constexpr const char* kCodecNames[] = {"stored", "zstd", "zeros", "lzma2", "zero runs"};
    std::string codecs;
    for (unsigned k = 0; k < 5; ++k) {
      if ((info.codecs >> k & 1u) != 0) codecs += (codecs.empty() ? "" : ", ") + std::string(kCodecNames[k]);
    }
    text += "codecs: " + codecs + "\n";
    text += "blocks: " + std::to_string(info.blocks) + "\n";
  }
  text += "patch size: " + std::to_string(info.patch_size) + "\n";
  text += "new size: " + std::to_string(info.new_size) + "\n";
  text += "control stream: " + std::to_string(info.control_size) + "\n";
  text += "diff stream: " + std::to_string(info.diff_size) + "\n";
  text += "extra stream: " + std::to_string(info.extra_size) + "\n";
  text += std::string("checksums: ") + (info.has_checksums ? "yes" : "no") + "\n";
  if (info.has_checksums) {
    text += "old size: " + std::to_string(info.old_size) + "\n";
    text += "old sha256: " + hex(info.old_sha256) + "\n";
    text += "new sha256: " + hex(info.new_sha256) + "\n";
  }
  if (!write_fully(STDOUT_FILENO, reinterpret_cast<const std::uint8_t*>(text.data()),
                   text.size())) {
    fatal_errno("stdout");
  }
  return 0;
}

int discard_bytes(void*, const void*, std::size_t) { return 0; }

// Opens the destination before the rebuild, which writes it as it goes;
// should that fail, the patch is still checked to its end, and a damaged
// patch is reported as such rather than the output's failure.
void open_new_file(const char* new_path, const char* patch_path, ProgressLine* progress,
                   NewFile* new_file) {
  // Rebuilding over the old file is an update in place, which the staging
  // of the output allows; over the patch, it would destroy the patch.
  const PathNames patch_names{open_name(patch_path, false), patch_path};
  refuse_output_over_inputs({open_name(new_path, true), new_path}, &patch_names, 1);
  // A signal that lands while the temporary file is being created, before
  // its name is recorded for removal, would leave it behind: such signals
  // wait until the name is known.
  sigset_t cleanup_signals;
  sigset_t saved_mask;
  sigemptyset(&cleanup_signals);
  for (const int sig : {SIGHUP, SIGINT, SIGTERM, SIGXFSZ}) sigaddset(&cleanup_signals, sig);
  pthread_sigmask(SIG_BLOCK, &cleanup_signals, &saved_mask);
  // Written front to back, yet not OutputUse::kForwardOnly: a patch may
  // turn out to be damaged, or made from another old file, after part of
  // the output is written, so a descriptor destination is staged and
  // receives nothing from a refused patch.
  if (open_output(open_name(new_path, true), &new_file->out)) {
    new_file->fd.fd = new_file->out.fd;
    // Output written to the terminal of the line would be cut up by it.
    if (::isatty(new_file->fd.fd) == 1) progress_line_stop(progress);
  } else {
    new_file->failed = true;
    new_file->error = errno;
  }
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
}

// The diagnostic of a rebuild the engine refused (any status but
// KOVREL_OK and KOVREL_ERROR_WRITE, which is the destination's to tell).
[[noreturn]] void fatal_apply_failure(int status, const InputFile& old_file,
                                      const InputFile& patch, const char* old_path,
                                      const char* patch_path) {
  kovrel_error_info detail{};
  kovrel_last_error(&detail, sizeof detail);
  switch (status) {
    case KOVREL_ERROR_WRONG_OLD_FILE:
      fatal("%s: not the file this patch was made from", old_path);
    case KOVREL_ERROR_READ:
      if (detail.role == KOVREL_ROLE_OLD) {
        errno = old_file.error != 0 ? old_file.error : EIO;
        fatal_errno("%s", old_path);
      }
      errno = patch.error != 0 ? patch.error : EIO;
      fatal_errno("fread(%s)", patch_path);
    case KOVREL_ERROR_NO_MEMORY:
      errno = ENOMEM;
      fatal_errno();
    case KOVREL_ERROR_INTERNAL:
      fatal("BZ2_bzReadOpen, bz2err = %d", detail.library_code);
    case KOVREL_ERROR_TOO_LARGE:
      errno = EFBIG;
      fatal_errno("%s", old_path);
    default:
      fatal("Corrupt patch\n");
  }
}

// Puts the rebuilt file in place once the patch checked out, or names why
// its destination failed.
void finish_new_file(NewFile* new_file, const char* new_path, ProgressLine* progress) {
  if (new_file->failed) {
    errno = new_file->error;
    // A staged destination fails for its scratch file's sake (no space, no
    // permission in $TMPDIR), which is worth saying: the path is not at fault.
    if (new_file->staging.reserve_kept != 0) {
      fatal_staging_failure(new_path, new_file->staging.reserve_kept);
    }
    if (!new_file->out.staging_dir.empty()) {
      fatal_scratch_failure(new_path, new_file->out.staging_dir);
    }
    fatal_errno("%s", new_path);
  }
  // Before the bytes reach a staged destination, which may be the terminal.
  progress_line_stop(progress);
  if (!finish_sync_behind(&new_file->sync) || !sync_output(new_file->out)) {
    fatal_errno("%s", new_path);
  }
  if (::close(new_file->fd.release()) != 0) fatal_errno("%s", new_path);
  if (!commit_output(&new_file->out)) fatal_commit_failure(new_file->out, new_path);
}

}  // namespace

namespace {

int run_kovmira(int argc, char** argv) {
  CommandLine line;
  const char* summary = "Rebuilds newfile from oldfile and patchfile, a patch written by kovrel.";
  if (!read_command_line(argc, argv, "kovmira", summary, &line)) return 0;
  // A tree patch: to be listed, applied in place, or with an old directory
  // (a patch of one file refuses a directory as ever).
  if (line.mode == CommandMode::kInfo && is_tree_patch(line.paths[0])) {
    return run_tree_info(line.paths[0]);
  }
  if (line.mode == CommandMode::kInPlace ||
      (line.mode != CommandMode::kInfo && is_directory(line.paths[0]) &&
       is_tree_patch(line.paths[line.path_count - 1]))) {
    return run_tree_apply(line);
  }
  // Paths as the user gave them name every diagnostic; "-" opens the
  // standard streams.
  const bool testing = line.mode == CommandMode::kTest;
  const char* old_path = line.paths[0];
  const char* new_path = line.mode == CommandMode::kRun ? line.paths[1] : nullptr;
  const char* patch_path = line.mode == CommandMode::kRun    ? line.paths[2]
                           : line.mode == CommandMode::kTest ? line.paths[1]
                                                             : line.paths[0];

  InputFile patch;
  if (line.mode == CommandMode::kInfo) return print_patch_info(patch_path);
  open_patch(open_name(patch_path, false), patch_path, &patch, nullptr);

  ProgressLine progress;
  const OptionsOwner owner = command_options(line, &progress);
  kovrel_options* options = owner.get();
  // pread may run on the digest's thread too.
  kovrel_options_set_shared_reads(options, 1);

  InputFile old_file;
  open_old(open_name(old_path, false), old_path, &patch, &old_file);

  // A test run opens nothing and writes nothing.
  NewFile new_file;
  if (!testing) open_new_file(new_path, patch_path, &progress, &new_file);

  const kovrel_source old_source = source_of(&old_file);
  const kovrel_source patch_source = source_of(&patch);
  const int status = kovrel_apply(&old_source, &patch_source,
                                  testing ? discard_bytes : write_new, &new_file, options);
  if (status != KOVREL_OK && status != KOVREL_ERROR_WRITE) {
    fatal_apply_failure(status, old_file, patch, old_path, patch_path);
  }
  if (testing) return 0;
  finish_new_file(&new_file, new_path, &progress);
  return 0;
}

}  // namespace

int kovmira_main(int argc, char** argv) { return run_command(run_kovmira, argc, argv); }
