// SPDX-License-Identifier: MIT
// Raw file input for the library's file calls and the commands alike: whole
// files loaded into memory, inputs served by pread, from memory or from a
// scratch file on disk, complete descriptor transfers. Nothing here prints or
// exits: failures return false with errno set.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kovrel.h"

namespace kovrel {

// A file held whole in memory: `size` bytes followed by one spare byte whose
// value is undefined.
struct LoadedFile {
  std::unique_ptr<std::uint8_t[]> data;
  std::int64_t size;
};

// A descriptor that is closed when its owner goes out of scope unless
// released; the normal path releases it and checks close() itself.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int owned) : fd(owned) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int release();
};

// Holds every catchable signal for the life of the object when `hold`; those
// that arrive meanwhile are delivered when it ends.
struct SignalHold {
  bool held;
  sigset_t previous;
  explicit SignalHold(bool hold);
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
};

// Where scratch files go: $TMPDIR when it is set and not empty, else /tmp.
std::string scratch_directory();

// Creates an empty read-write file in `dir` that has no name, so that no
// failure and no kill leaves it behind: unnamed (O_TMPFILE) where the file
// system allows, else made with a unique name that is removed at once, with
// every signal held in between. Returns its descriptor (close-on-exec), or
// -1 with errno set.
int open_scratch_file(const std::string& dir);

// An input that cannot be positioned (a pipe, a FIFO, a terminal, a character
// device) is held in memory up to this many bytes; a longer one is staged in
// a scratch file and served from there by pread, so that its size never
// costs memory. A few MiB keep small pipes (a patch through ssh, a
// process substitution of a small file) off the disk.
inline constexpr std::size_t kInMemoryInputLimit = std::size_t{4} << 20;

// A scratch file never takes its file system below a reserve of free space,
// so that an endless input (/dev/zero, a pipe that never ends) stops there
// rather than filling the disk for every other program: 5% of the file
// system, at most 1 GiB.
inline constexpr std::uint64_t kScratchReserveMost = std::uint64_t{1} << 30;
std::uint64_t scratch_reserve(std::uint64_t file_system_size);

// Test seam, set only by the tests: "FREE,TOTAL" in bytes stands for the
// scratch directory's file system (FREE less what the scratch file took),
// so that the reserve is met without filling a disk. Not a user setting.
inline constexpr const char* kScratchSpaceTestSeamVariable = "KOVREL_TEST_SEAM_SCRATCH_SPACE";

// The bytes one scratch file may still take: allow(fd, count) is true when
// `count` more bytes keep the reserve free on fd's file system (looked at
// again every few MiB); false with errno = ENOSPC and `reserve_kept` set
// otherwise. Where the free space cannot be read, everything is allowed.
struct ScratchBudget {
  std::uint64_t allowed = 0;       // bytes before the next look
  std::uint64_t written = 0;       // bytes allowed so far
  std::uint64_t reserve_kept = 0;  // the reserve that refused, once refused
  bool allow(int fd, std::uint64_t count);
};

// Reads the whole file at `path`. A regular file or block device is measured
// and read in one pass; anything else that is not a directory (a pipe, a FIFO,
// /dev/stdin, a process substitution) is read once to its end, past
// kInMemoryInputLimit bytes through a scratch file in scratch_directory(), so
// that an input beyond the size limit is refused without being held. Returns
// false with errno set when a step fails (open, a directory: EISDIR, size above
// KOVREL_MAX_INPUT_SIZE: EFBIG, allocation: ENOMEM, a short or failing read, close);
// `*operation` then names the step ("open", "read", "close", or "stage" when
// the scratch file could not be made or written, and then `*reserve_kept`,
// when not null, is stage_input's `reserve_kept`). A large buffer's pages are
// faulted in on up to `threads` threads (0: every core) before it is read.
bool try_load_file(const char* path, LoadedFile* file, const char** operation,
                   unsigned threads = 1, std::uint64_t* reserve_kept = nullptr);

// An input served to the engine: by pread from `fd` (the file itself, or the
// scratch file it was staged in), or from `memory`. `error` keeps the errno
// of a failed read.
struct InputFile {
  Descriptor fd;
  bool in_memory = false;
  std::vector<std::uint8_t> memory;
  std::uint64_t size = 0;
  int error = 0;
  // Set when staging failed for the scratch file's sake (it could not be
  // made or written) rather than the input's.
  bool staging_failed = false;
  // Set with staging_failed (errno ENOSPC) when the scratch file stopped at
  // its file system's reserve of free space: that reserve, in bytes.
  std::uint64_t reserve_kept = 0;
  bool block_device = false;  // served from a block device (prepare_input)
};

// The kovrel_read_at_fn of an InputFile (opaque: the InputFile).
int read_input(void* opaque, std::uint64_t offset, void* buf, std::size_t len, std::size_t* got);

// Makes the open input `in->fd` ready to be served by read_input. A regular
// file is served as it stands, its length from fstat; a block device (a
// firmware partition, a loop device) likewise, its length from lseek; a
// directory is refused (EISDIR); anything else is read to its end by
// stage_input. False with errno set, `*operation` naming the step ("stat",
// "open" for a directory, "read", "stage").
bool prepare_input(InputFile* in, std::uint64_t limit, const char** operation);

// Opens `path` read-only into `in` and prepares it as prepare_input does.
// False with errno set and `*operation` naming the step ("open" first).
bool open_input_file(const char* path, InputFile* in, std::uint64_t limit,
                     const char** operation);

// Reads an input that cannot be positioned once, to its end: into memory up
// to kInMemoryInputLimit bytes, past that into a scratch file in
// scratch_directory(), which then replaces `in->fd` (the input's own
// descriptor is closed). Bytes already read from it and left in `in->memory`
// (a header looked at first) come first. False with errno set when a read
// fails (the input's errno), the file exceeds `limit` bytes (EFBIG, found as
// the bytes come, so an endless input stops there), or the scratch file
// cannot be made or written (its errno: ENOSPC for a full disk, and also
// with `reserve_kept` set where it would take its file system below the
// reserve; `staging_failed` set).
bool stage_input(InputFile* in, std::uint64_t limit);

// True when the existing file at `output` (a regular file or a block
// device, links followed) is the file at `input` too, so that writing it
// would destroy that input. Other kinds of file (a terminal, /dev/null) are
// written through, never replaced, and may well be shared.
bool output_is_input(const char* output, const char* input);

// A block device (a partition, a loop device) is most often larger than
// the image it holds, which starts at its first byte. When a patch records
// the old file's size and the block device `in` holds at least that many
// bytes, only those are served from then on, so that its length, its digest
// and every read are the image's. Any other input is left as it is: a file
// of another length is another file.
void fit_device_to_recorded_size(InputFile* in, std::uint64_t recorded_size);

// The input as a source for the library's calls.
inline kovrel_source source_of(InputFile* in) { return kovrel_source{read_input, in, in->size}; }

// Allocates `count` bytes, not cleared. Returns null with errno = ENOMEM on
// failure.
std::unique_ptr<std::uint8_t[]> allocate_bytes(std::size_t count);

// Reads exactly `len` bytes from `fd`, looping over short reads and EINTR.
// Returns false on an error (errno set) or an early end of file (errno = EIO).
bool read_fully(int fd, std::uint8_t* buf, std::size_t len);

// Writes exactly `len` bytes to `fd`, looping over short writes and EINTR.
// Returns false with errno set when a write fails.
bool write_fully(int fd, const std::uint8_t* buf, std::size_t len);

// A kovrel_write_fn target: every byte goes to `fd`; a failed write keeps
// its errno in `error`.
struct DescriptorWriter {
  int fd = -1;
  int error = 0;
};
int write_to_descriptor(void* opaque, const void* buf, std::size_t len);

}  // namespace kovrel
