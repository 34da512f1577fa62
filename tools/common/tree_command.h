// SPDX-License-Identifier: MIT
// The tree forms of both commands: kovrel OLD_DIR NEW_DIR PATCH, kovmira
// OLD_DIR NEW_DIR PATCH, kovmira --in-place DIR PATCH, --test OLD_DIR PATCH
// and --info PATCH of a tree patch. Each ends the tool with a diagnostic on
// failure and returns the exit status otherwise.
#pragma once

#include "command_line.h"

// True when `path` names a directory (symbolic links followed).
bool is_directory(const char* path);

// True when `path` is a tree patch (its magic).
bool is_tree_patch(const char* path);

// kovrel with two directories.
int run_tree_create(const CommandLine& line);

// kovmira with an old directory (and --in-place, --test).
int run_tree_apply(const CommandLine& line);

// kovmira --info of a tree patch: what it adds, removes, renames and
// changes, one "change: path" line each.
int run_tree_info(const char* patch_path);
