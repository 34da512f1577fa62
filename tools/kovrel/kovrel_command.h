// SPDX-License-Identifier: MIT
// The kovrel command: writes a patch that turns an old file into a new one.
#pragma once

// Runs the whole command on argv = {program, [options], old, new, patch}.
// Returns 0 after the patch is complete and in place, or after printing the
// help or version text; every failure, a lack of memory included, ends the
// process through fatal/fatal_errno with status 1 (a fuzz build throws
// instead).
int kovrel_main(int argc, char** argv);
