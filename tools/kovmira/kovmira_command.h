// SPDX-License-Identifier: MIT
// The kovmira command: rebuilds a new file from an old file and a patch.
#pragma once

// Runs the whole command on argv = {program, [options], old, new, patch}
// (or --test old patch, --info patch). Returns 0 after the new file is
// complete and in place, the test passed, the information or the help or
// version text is printed; every failure, a lack of memory included, ends
// the process through fatal/fatal_errno with status 1 (a fuzz build throws
// instead).
int kovmira_main(int argc, char** argv);
