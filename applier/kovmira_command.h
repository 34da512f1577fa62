// SPDX-License-Identifier: MIT
// The kovmira command: rebuilds a new file from an old file and a patch.
#pragma once

// Runs the whole command on argv = {program, old, new, patch}. Returns 0 after
// the new file is complete and in place, or after printing the help or
// version text for argv = {program, "--help" or "--version"}; every failure
// ends the process through fatal/fatal_errno with status 1 (a fuzz build
// throws instead).
int kovmira_main(int argc, char** argv);
