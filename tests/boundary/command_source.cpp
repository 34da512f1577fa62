// SPDX-License-Identifier: MIT
// A command source that reaches past kovrel.h into the engine. It must not
// compile: the commands see kovrel.h, the file layer and their own headers,
// so that the tools the tests drive use the library as it ships.
#include "kovrel.h"
#include "output_file.h"
#include "diagnostics.h"
#include "create_patch.h"

void command_reaches_the_engine() {}
