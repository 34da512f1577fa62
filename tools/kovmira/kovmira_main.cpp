// SPDX-License-Identifier: MIT
// Process entry of kovmira.
#include "kovmira_command.h"

int main(int argc, char** argv) { return kovmira_main(argc, argv); }
