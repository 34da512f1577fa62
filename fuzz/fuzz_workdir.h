// Scratch files of a fuzzing process: one private directory per process on a
// memory file system, removed when the process exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The directory, created on first use under /dev/shm (or $TMPDIR, or /tmp).
const std::string& fuzz_workdir();

// A path inside the directory.
std::string fuzz_path(const char* name);

// Writes bytes to `path`, replacing it; aborts on failure.
void fuzz_write_file(const std::string& path, const std::uint8_t* data,
                     std::size_t size);

// Reads the whole file; aborts on failure.
std::vector<std::uint8_t> fuzz_read_file(const std::string& path);

// Names of the entries of the directory other than `keep`, for spotting
// leftover temporary files.
std::vector<std::string> fuzz_stray_entries(const std::vector<std::string>& keep);

// Lowest descriptor number that is free right now. A call of a tool that
// leaves a descriptor open changes it.
int lowest_free_fd();

// Prints the message to standard error and aborts: a finding.
[[noreturn]] void fuzz_fail(const char* what);
