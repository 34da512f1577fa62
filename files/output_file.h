// SPDX-License-Identifier: MIT
// Output files that are replaced whole or not at all, written through the
// descriptor they name, or updated in place where replacing would cut links.
#pragma once

#include <string>

namespace kovrel {

// How a destination is written; set by open_output.
enum class OutputKind {
  kDirect,      // a device, FIFO or descriptor written as it stands
  kStaged,      // an open descriptor, fed from a staging file at commit
  kReplace,     // a temporary file renamed over the target at commit
  kInPlace,     // a temporary file copied into the existing target at commit
};

// What the caller does with the descriptor it is given.
enum class OutputUse {
  kMaySeek,      // may seek back and rewrite (a header written last)
  kForwardOnly,  // writes once from start to end and never seeks
};

struct OutputFile {
  int fd = -1;              // descriptor to write to; the caller closes it
  std::string target_path;  // what a commit replaces (symbolic links followed)
  std::string temp_path;    // named temporary file, or empty
  OutputKind kind = OutputKind::kDirect;
  int keep_fd = -1;         // open_output's own descriptor of the temporary
  int dest_fd = -1;         // the existing file or descriptor written at commit
  // The scratch directory that holds the unnamed staging file of a staged
  // output (a descriptor destination, or an in-place update from a directory
  // that refuses new files); empty when there is none. Set as soon as the
  // staging file is tried, so a failed open_output with it set, or a failed
  // write to `fd`, is that directory's failure (no space, no permission).
  std::string staging_dir;
  // Set when commit_output failed after it had begun to change the
  // destination (an in-place update or a descriptor copy cut short); the
  // destination then holds neither the old nor the new content, and
  // `fatal_commit_failure` says so.
  bool written_in_part = false;
  // Set by the caller before open_output: a named temporary file is recorded
  // for `discard_pending_output` and for signal handlers that remove it. The
  // library's file calls clear it (a library installs no handler, and its
  // calls may run on several threads at once); their named temporary is
  // removed on every failure, though not when the process is killed.
  bool cleanup_handlers = true;

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // An output never committed (a fuzz build's unwinding, a library caller's
  // early return) is dropped: open_output's descriptors are closed and a named
  // temporary file is removed. The caller's `fd` stays the caller's.
  ~OutputFile();
};

// Opens the destination `path` for writing; every later step names the same
// destination. What stands at the path decides how it is written:
// - A name of one of this process's open descriptors (/dev/stdout,
//   /dev/stderr, /dev/fd/N, /proc/self/fd/N, /proc/<pid>/fd/N, or a link that
//   resolves to one) is written through that descriptor as it stands: its
//   offset and its append flag are kept, nothing is truncated and nothing is
//   renamed. With kMaySeek the bytes go to an unnamed staging file in
//   scratch_directory() first and are copied through the descriptor at
//   commit; with kForwardOnly the caller
//   writes through a duplicate directly. A closed descriptor fails with
//   ENOENT, one not open for writing with EBADF.
// - Any other existing file that is not regular (a terminal, /dev/null, a
//   FIFO) is opened write-only and truncated, and written directly.
// - A regular file or nothing: the bytes go to a temporary file in the target's
//   directory, unnamed (O_TMPFILE) where the file system allows it, else named
//   ".kovrel-tmp-XXXXXX". An existing target is first opened for writing, so
//   that whatever that open refuses (no write permission, a read-only file
//   system, an immutable file) is refused here with its errno, before any
//   work. The temporary takes the target's owner and group where the process
//   may set them, and its permission bits (or 0666 less the umask). A target
//   with more than one link is updated in place at commit instead, and so is
//   a writable target in a directory that refuses new files (EACCES), whose
//   bytes are staged in an unnamed file in scratch_directory().
// Returns false with errno set; nothing is created then. A named temporary
// file is removed by `discard_pending_output`, by `fatal` and by every signal
// whose default action ends the process, unless that signal is ignored or
// handled by someone else.
bool open_output(const char* path, OutputFile* out,
                 OutputUse use = OutputUse::kMaySeek);

// Forces the written bytes of a file that will replace the target to disk; a
// no-op for the other kinds. Returns false with errno set.
bool sync_output(const OutputFile& out);

// Call after the caller's descriptor is closed: puts the finished bytes at the
// destination. A temporary file is given a name and renamed over the target;
// for a target with several links the bytes are copied into the existing file,
// which is then cut to their length and synced, so every link sees them; a
// staged descriptor destination receives the bytes through the descriptor.
// Returns false with errno set; any temporary file is gone then, and the target
// is unchanged unless `written_in_part` is set.
bool commit_output(OutputFile* out);

// Removes the pending named temporary file (of an output with
// cleanup_handlers), if there is one. Safe to call at any time, also when
// nothing is pending.
void discard_pending_output();

}  // namespace kovrel
