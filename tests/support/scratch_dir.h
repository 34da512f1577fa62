// SPDX-License-Identifier: MIT
// Scratch directories for tests that run the tools on real files.
#pragma once

#include <string>
#include <vector>

// Creates a new private directory under $TMPDIR (or /tmp) whose name starts
// with "kovrel-<tag>-". Throws std::runtime_error when it cannot.
std::string make_scratch_dir(const std::string& tag);

// Removes `path` and everything below it; symbolic links are removed, not
// followed. A missing path is not an error.
void remove_tree(const std::string& path);

// The names in `dir` without "." and "..", sorted; empty when it cannot be
// read. A leftover temporary file shows up here.
std::vector<std::string> dir_entries(const std::string& dir);
