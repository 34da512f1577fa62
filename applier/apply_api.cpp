// SPDX-License-Identifier: MIT
// The library's application calls: kovrel_apply, kovrel_apply_buffers,
// kovrel_apply_to_buffer, kovrel_patch_info and kovrel_apply_file. Every failure is recorded
// for kovrel_last_error, with the input it concerns.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apply_patch.h"
#include "checksum_trailer.h"
#include "error_record.h"
#include "growing_buffer.h"
#include "file_io.h"
#include "format2.h"
#include "format2_apply.h"
#include "kovrel.h"
#include "library_options.h"
#include "output_file.h"
#include "patch_format.h"

namespace kovrel {

namespace {

// Callers bring callbacks, memory buffers or paths, and all of them reach apply_patch as a
// kovrel_source to read from and a write callback to fill. Callback and buffer calls go through
// apply_guarded, which turns exceptions into statuses, and finish, which files the outcome under
// the input at fault. The path call opens its own descriptors, names failed reads and writes
// itself, and moves the result to its destination only once the rebuild, sync and close went
// through. The header check and the patch description rebuild nothing, though the path call needs
// the description to size a block device before applying.
struct MemorySource {
  const std::uint8_t* data;
  std::size_t size;
};

// Follows the read callback's contract: success with *got below len means the end of the data, and
// success with *got 0 means the offset is at or past it. With 10 bytes, an offset of 8 and a len
// of 5, left is 2 and two bytes are copied.
int read_memory(void* opaque, std::uint64_t offset, void* buf, std::size_t len,
                std::size_t* got) {
  const auto* m = static_cast<const MemorySource*>(opaque);
  *got = 0;
  // This test must come before the subtraction, which would wrap for an offset past the end. It
  // also makes the cast of the offset to size_t lossless.
  if (offset >= m->size) return 0;
  const std::size_t left = m->size - static_cast<std::size_t>(offset);
  *got = len < left ? len : left;
  // An empty source may have a null data pointer, so memcpy is not called for zero bytes.
  if (*got > 0) std::memcpy(buf, m->data + offset, *got);
  return 0;
}

// The outcome of an application as the caller's status, recorded.
int finish(const ApplyOutcome& outcome) {
  switch (outcome.status) {
    case KOVREL_OK:
      return KOVREL_OK;
    // Both inputs are read through callbacks, so the status alone does not tell which one failed;
    // old_read_failed does.
    case KOVREL_ERROR_READ:
      return record_failure(outcome.status,
                            outcome.old_read_failed ? KOVREL_ROLE_OLD : KOVREL_ROLE_PATCH,
                            outcome.callback_errno, "read");
    case KOVREL_ERROR_WRITE:
      return record_failure(outcome.status, KOVREL_ROLE_NEW, outcome.callback_errno, "write");
    // Both statuses are verdicts on the old file: it does not match the patch's record, or it is
    // larger than kMaxFileSize.
    case KOVREL_ERROR_WRONG_OLD_FILE:
    case KOVREL_ERROR_TOO_LARGE:
      return record_failure(outcome.status, KOVREL_ROLE_OLD);
    // The bzip2 code is the only detail an internal failure brings, so it is recorded in place of
    // an errno.
    case KOVREL_ERROR_INTERNAL:
      return record_failure(outcome.status, KOVREL_ROLE_PATCH, 0, "", outcome.bz2err);
    case KOVREL_ERROR_CORRUPT_PATCH:
      return record_failure(outcome.status, KOVREL_ROLE_PATCH);
    // What remains, such as a cancelled call or a lack of memory, concerns no particular input and
    // gets no role.
    default:
      return record_failure(outcome.status);
  }
}

// The entry points have C linkage, so no exception may leave them; this is where those of the
// callback and buffer calls stop. kAuto lets apply_patch drop to one thread when a classic patch's
// new file is smaller than kThreadedApplyFrom.
int apply_guarded(const kovrel_source& old_file, const kovrel_source& patch,
                  kovrel_write_fn write, void* write_opaque, const kovrel_options* options,
                  OldFileHints hints) {
  try {
    return finish(apply_patch(old_file, patch, write, write_opaque, options,
                              DecodeMode::kAuto, hints));
  } catch (const std::bad_alloc&) {
    return record_failure(KOVREL_ERROR_NO_MEMORY);
  } catch (...) {
    return record_failure(KOVREL_ERROR_INTERNAL);
  }
}

// Opens an input of kovrel_apply_file: regular files and block devices are
// read by pread, anything else is staged (prepare_input), at most `limit`
// bytes. Records and returns KOVREL_ERROR_IO on failure.
int open_input(const char* path, kovrel_role role, std::uint64_t limit, InputFile* in) {
  const char* operation = "";
  // errno is read directly after the failed open, before another call can change it, and operation
  // then names the step that failed.
  if (!open_input_file(path, in, limit, &operation)) {
    return record_failure(KOVREL_ERROR_IO, role, errno, operation);
  }
  return KOVREL_OK;
}

// The old file of a file call: its bytes when they are in memory, else a
// pread callback that any thread may call.
OldFileHints old_hints(const InputFile* old_file) {
  // The second field says that the digest lane may read the old file itself while the rebuild
  // reads it too.
  return old_file->in_memory ? OldFileHints{old_file->memory.data(), true}
                             : OldFileHints{nullptr, true};
}

// A block device as old file holds the image a checked patch was made from
// at its start: the old file is the trailer's recorded size of it. A patch
// without a trailer reads only what it addresses, whatever the length.
void fit_old_device(const kovrel_source& patch, InputFile* old_file) {
  // For a classic patch with a trailer, apply_patch demands that the old size equal the recorded
  // one exactly. A 1 GiB device holding a 300 MiB image would be refused as the wrong old file
  // without this cut. A patch that cannot be described leaves the size alone, and apply_patch then
  // gives its own verdict on it.
  if (!old_file->block_device) return;
  kovrel_patch_details info{};
  if (kovrel_patch_info(&patch, &info, sizeof info) == KOVREL_OK && info.has_checksums) {
    fit_device_to_recorded_size(old_file, info.old_size);
  }
}

// The new file's bytes, to its descriptor; a destination staged in a
// scratch file keeps that file system's reserve free, as a staged input does.
struct StagedWriter {
  DescriptorWriter out;
  bool staged;
  ScratchBudget budget;
};

int write_staged(void* opaque, const void* buf, std::size_t len) {
  auto* w = static_cast<StagedWriter*>(opaque);
  // The budget is asked before the bytes are written. A refusal leaves its errno in the same field
  // as a failed write, so apply_file reports both alike.
  if (w->staged && !w->budget.allow(w->out.fd, len)) {
    w->out.error = errno;
    return 1;
  }
  return write_to_descriptor(&w->out, buf, len);
}

int apply_file(const char* old_path, const char* new_path, const char* patch_path,
               const kovrel_options* options) {
  InputFile patch;
  // The patch is opened before the old file because its trailer may decide how much of an old
  // block device counts.
  int st = open_input(patch_path, KOVREL_ROLE_PATCH, UINT64_MAX, &patch);
  if (st != KOVREL_OK) return st;
  InputFile old_file;
  // The limit is one byte above the largest size, the least that apply_patch's test for a size
  // greater than kMaxFileSize needs to answer KOVREL_ERROR_TOO_LARGE.
  st = open_input(old_path, KOVREL_ROLE_OLD, static_cast<std::uint64_t>(kMaxFileSize) + 1,
                  &old_file);
  if (st != KOVREL_OK) return st;
  fit_old_device(source_of(&patch), &old_file);
  // Rebuilding over the old file is an update in place; over the patch it
  // would destroy the patch.
  if (output_is_input(new_path, patch_path)) {
    return record_failure(KOVREL_ERROR_INVALID_ARGUMENT, KOVREL_ROLE_NEW);
  }
  OutputFile out;
  out.cleanup_handlers = false;
  if (!open_output(new_path, &out)) return record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, errno, "open");
  Descriptor new_fd(out.fd);
  StagedWriter writer{{new_fd.fd, 0}, !out.staging_dir.empty(), {}};
  // kBlocks is asked for outright, so the rule that gives small classic outputs one thread under
  // kAuto does not apply here, and the thread count of the options stands.
  const ApplyOutcome outcome =
      apply_patch(source_of(&old_file), source_of(&patch), write_staged, &writer, options,
                  DecodeMode::kBlocks, old_hints(&old_file));
  // The caller of a file call supplied no callbacks, so read and write failures become
  // KOVREL_ERROR_IO with the errno kept by the descriptor's side. EIO fills in where a failed read
  // left none, since 0 would look like no error.
  switch (outcome.status) {
    case KOVREL_OK:
      break;
    case KOVREL_ERROR_READ:
      if (outcome.old_read_failed) {
        return record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_OLD,
                              old_file.error != 0 ? old_file.error : EIO, "read");
      }
      return record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_PATCH,
                            patch.error != 0 ? patch.error : EIO, "read");
    case KOVREL_ERROR_WRITE:
      return record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, writer.out.error, "write");
    default:
      return finish(outcome);
  }
  // The order matters: data is synced and the descriptor closed before the commit, because a write
  // error may show only at either step, and the destination must not be given a file that failed
  // there.
  if (!sync_output(out)) return record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, errno, "sync");
  // release() gives up ownership first, so that new_fd does not close the same number again, which
  // might by then belong to another file.
  if (::close(new_fd.release()) != 0) {
    return record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, errno, "close");
  }
  // The kind is noted before commit_output is given the object to work on, so a failure is named
  // after what was attempted.
  const bool replace = out.kind == OutputKind::kReplace;
  if (!commit_output(&out)) {
    return record_failure(KOVREL_ERROR_IO, KOVREL_ROLE_NEW, errno, replace ? "rename" : "write");
  }
  return KOVREL_OK;
}

// A null pointer with size 0 is an empty file; a null pointer with any other size is a caller's
// mistake.
bool valid_buffer(const std::uint8_t* data, std::size_t size) {
  return data != nullptr || size == 0;
}

}  // namespace
}  // namespace kovrel

using namespace kovrel;

extern "C" {

// The writer receives bytes as buffers fill, while a trailer's digests are compared only at the
// end. A caller must therefore discard what it was given whenever the status is not KOVREL_OK. A
// null options is accepted.
int kovrel_apply(const kovrel_source* old_file, const kovrel_source* patch,
                 kovrel_write_fn write, void* write_opaque, const kovrel_options* options) {
  if (old_file == nullptr || patch == nullptr || write == nullptr ||
      old_file->read_at == nullptr || patch->read_at == nullptr) {
    return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  // The old file's digest may read beside the rebuild where the caller says
  // its callback allows it.
  const bool shared = options != nullptr && options->shared_reads;
  return apply_guarded(*old_file, *patch, write, write_opaque, options,
                       OldFileHints{nullptr, shared});
}

int kovrel_apply_buffers(const uint8_t* old_data, size_t old_size, const uint8_t* patch,
                         size_t patch_size, kovrel_write_fn write, void* write_opaque,
                         const kovrel_options* options) {
  if (!valid_buffer(old_data, old_size) || !valid_buffer(patch, patch_size) || write == nullptr) {
    return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  // The sources hold the addresses of these two locals, which must therefore live until
  // apply_guarded returns.
  MemorySource old_memory{old_data, old_size};
  MemorySource patch_memory{patch, patch_size};
  const kovrel_source old_source{read_memory, &old_memory, old_size};
  const kovrel_source patch_source{read_memory, &patch_memory, patch_size};
  // An empty old file may come with a null old_data, which reads as no memory hint; its digest
  // then goes through read_memory, which yields no bytes.
  return apply_guarded(old_source, patch_source, write, write_opaque, options,
                       OldFileHints{old_data, true});
}

// Both results are cleared before any work, so after a later failure the caller holds null and 0.
// On success the buffer passes to the caller.
int kovrel_apply_to_buffer(const uint8_t* old_data, size_t old_size, const uint8_t* patch,
                           size_t patch_size, uint8_t** new_data, size_t* new_size,
                           const kovrel_options* options) {
  if (new_data == nullptr || new_size == nullptr) {
    return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  *new_data = nullptr;
  *new_size = 0;
  GrowingBuffer out;
  int st = kovrel_apply_buffers(old_data, old_size, patch, patch_size, append_to_buffer, &out,
                                options);
  // The only way the buffer's callback fails is a failed allocation.
  if (st == KOVREL_ERROR_WRITE) st = record_failure(KOVREL_ERROR_NO_MEMORY);
  if (st != KOVREL_OK) {
    // A failed call may have rebuilt part of the file already; that part is dropped and not handed
    // out.
    std::free(out.data);
    return st;
  }
  *new_data = out.data;
  *new_size = out.size;
  return KOVREL_OK;
}

int kovrel_check_header(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr && size != 0) return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  // Format 2's first bytes: its magic, version and transform; the rest of
  // its header may lie past the classic header's size.
  if (has_format2_magic(bytes, size)) {
    // The size is tested first, so bytes 8 and 9 are looked at only when they exist.
    if (size < kHeaderSize || bytes[8] != kFormat2Version || bytes[9] > kTransformArm64) {
      return record_failure(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_PATCH);
    }
    return KOVREL_OK;
  }
  PatchHeader header;
  if (!read_patch_header(bytes, size, &header)) {
    return record_failure(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_PATCH);
  }
  return KOVREL_OK;
}

// Everything is gathered in a local result and copied out only on success, so a failing call
// leaves the caller's struct as it was.
int kovrel_patch_info(const kovrel_source* patch, kovrel_patch_details* info, size_t info_size) {
  if (patch == nullptr || patch->read_at == nullptr || info == nullptr) {
    return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  kovrel_patch_details result{};
  result.patch_size = patch->size;
  std::uint8_t bytes[kHeaderSize];
  std::size_t got = 0;
  if (patch->size > 0) {
    // A patch shorter than a header is asked only for the bytes it has. One of 10 bytes thus fails
    // the later size test as corrupt, not as a failed read.
    const std::size_t want = patch->size < kHeaderSize ? static_cast<std::size_t>(patch->size)
                                                       : kHeaderSize;
    // A callback may fail without setting errno; clearing it keeps an older value from being
    // recorded as the cause.
    errno = 0;
    if (patch->read_at(patch->opaque, 0, bytes, want, &got) != 0 || got > want) {
      return record_failure(KOVREL_ERROR_READ, KOVREL_ROLE_PATCH, errno, "read");
    }
  }
  if (got >= kHeaderSize && has_format2_magic(bytes, got)) {
    int read_errno = 0;
    try {
      const int st = format2_info(*patch, &result, &read_errno);
      if (st == KOVREL_ERROR_READ) return record_failure(st, KOVREL_ROLE_PATCH, read_errno, "read");
      if (st == KOVREL_ERROR_CORRUPT_PATCH) return record_failure(st, KOVREL_ROLE_PATCH);
      if (st != KOVREL_OK) return record_failure(st);
    } catch (...) {
      return record_failure(KOVREL_ERROR_NO_MEMORY);
    }
    // info_size is the caller's idea of the struct's size. A smaller one gets just the leading
    // fields that fit, and with a larger one the bytes past the result stay untouched.
    std::memcpy(info, &result, info_size < sizeof result ? info_size : sizeof result);
    return KOVREL_OK;
  }
  if (got < kHeaderSize || !has_patch_magic(bytes)) {
    return record_failure(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_PATCH);
  }
  result.format = KOVREL_FORMAT_CLASSIC;
  const PatchHeader header = decode_header(bytes);
  const std::uint64_t extra_start = std::uint64_t{kHeaderSize} +
                                    static_cast<std::uint64_t>(header.control_stream_size) +
                                    static_cast<std::uint64_t>(header.diff_stream_size);
  if (header.control_stream_size < 0 || header.diff_stream_size < 0 ||
      header.new_file_size < 0 || extra_start > patch->size) {
    return record_failure(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_PATCH);
  }
  TrailerFound found = TrailerFound::kNone;
  ChecksumTrailer trailer;
  std::uint64_t trailer_start = patch->size;
  int read_errno = 0;
  try {
    const int st = find_trailer(*patch, extra_start, &found, &trailer, &trailer_start,
                                &read_errno);
    if (st == KOVREL_ERROR_READ) return record_failure(st, KOVREL_ROLE_PATCH, read_errno, "read");
    if (st != KOVREL_OK) return record_failure(st);
  } catch (...) {
    return record_failure(KOVREL_ERROR_NO_MEMORY);
  }
  if (found == TrailerFound::kDamaged) {
    return record_failure(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_PATCH);
  }
  // start_verification refuses the same disagreement between header and trailer, so a patch is not
  // described here and then refused for it when applied.
  if (found == TrailerFound::kValid &&
      trailer.new_size != static_cast<std::uint64_t>(header.new_file_size)) {
    return record_failure(KOVREL_ERROR_CORRUPT_PATCH, KOVREL_ROLE_PATCH);
  }
  result.new_size = static_cast<std::uint64_t>(header.new_file_size);
  result.control_size = static_cast<std::uint64_t>(header.control_stream_size);
  result.diff_size = static_cast<std::uint64_t>(header.diff_stream_size);
  // Without a trailer, has_checksums, the old size and both digests keep their zeros. A reader
  // must test has_checksums before using them, as fit_old_device does.
  if (found == TrailerFound::kValid) {
    result.has_checksums = 1;
    result.old_size = trailer.old_size;
    std::memcpy(result.old_sha256, trailer.old_sha256, kDigestSize);
    std::memcpy(result.new_sha256, trailer.new_sha256, kDigestSize);
  }
  // The extra stream fills what lies between the diff stream and the trailer, or the patch's end.
  // With a 32-byte header, 100 control bytes, 200 diff bytes and a trailer at 900, it starts at
  // 332 and is 568 bytes long.
  result.extra_size = trailer_start - extra_start;
  std::memcpy(info, &result, info_size < sizeof result ? info_size : sizeof result);
  return KOVREL_OK;
}

int kovrel_apply_file(const char* old_path, const char* new_path, const char* patch_path,
                      const kovrel_options* options) {
  if (old_path == nullptr || new_path == nullptr || patch_path == nullptr) {
    return record_failure(KOVREL_ERROR_INVALID_ARGUMENT);
  }
  // apply_file does not go through apply_guarded, so its exceptions have to be turned into
  // statuses here.
  try {
    return apply_file(old_path, new_path, patch_path, options);
  } catch (const std::bad_alloc&) {
    return record_failure(KOVREL_ERROR_NO_MEMORY);
  } catch (...) {
    return record_failure(KOVREL_ERROR_INTERNAL);
  }
}

}  // extern "C"
