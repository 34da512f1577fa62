// SPDX-License-Identifier: MIT
// An engine source that reaches for the commands' code. It must not compile:
// the engine's include directories hold the format, creator and applier
// headers, never tools/common, so that the engine cannot print or exit.
#include "patch_format.h"
#include "diagnostics.h"

void engine_reaches_the_commands() { fatal("unreachable"); }
