// SPDX-License-Identifier: MIT
// Process entry of kovrel.
#include "kovrel_command.h"

int main(int argc, char** argv) { return kovrel_main(argc, argv); }
