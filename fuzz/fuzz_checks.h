// SPDX-License-Identifier: MIT
// What every fuzz target checks around a library call, and how a finding
// ends the process.
#pragma once

#include <cstddef>

#include "sanitizer.h"  // running_threads()

// Lowest descriptor number that is free right now. A call that leaves a
// descriptor open changes it.
int lowest_free_fd();

// True once no more than `count` threads remain, waiting up to a second: a
// thread that the library has joined can still be listed for a moment while
// the kernel finishes its exit. The library leaves no thread running when a
// call returns, so a count that stays higher is a finding.
bool threads_return_to(std::size_t count);

// Prints the message to standard error and aborts: a finding.
[[noreturn]] void fuzz_fail(const char* what);
