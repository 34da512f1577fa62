// Output files that are replaced whole or not at all: both tools write into a
// temporary file beside the destination and rename it into place when it is
// complete, so a failure never leaves a partial file under the user's name.
#pragma once

#include <string>

struct OutputFile {
  int fd = -1;              // descriptor to write to; the caller closes it
  std::string target_path;  // what a commit replaces (symbolic links followed)
  std::string temp_path;    // empty when the destination is written directly
};

// Opens the destination `path`. When it names a regular file or nothing, the
// bytes go to a new temporary file in the same directory, which takes the
// permission bits of the file it will replace (or 0666 less the umask). Any
// other existing file (a terminal, /dev/null, a FIFO) is opened write-only
// and truncated, and written directly. Returns false with errno set; nothing
// is created then. Until commit or discard, a pending temporary file is removed
// by `discard_pending_output`, by `fatal` and by SIGHUP, SIGINT, SIGTERM and
// SIGXFSZ.
bool open_output(const char* path, OutputFile* out);

// Forces the written bytes of a temporary file to disk; a no-op for a direct
// destination. Returns false with errno set.
bool sync_output(const OutputFile& out);

// Call after the descriptor is closed: renames the temporary file over the
// target. Returns false with errno set; the temporary file is removed then and
// the target is unchanged.
bool commit_output(OutputFile* out);

// Removes the pending temporary file, if there is one. Safe to call at any
// time, also when nothing is pending.
void discard_pending_output();
