// SPDX-License-Identifier: MIT
// The command line both tools take.
#include "command_line.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "diagnostics.h"
#include "file_access.h"
#include "kovrel.h"

namespace {

// Writes straight to the descriptor, with no stdio buffer, so a failed write is known before
// read_command_line returns false and the run ends with status 0.
void print_to_stdout(const std::string& text) {
  if (!write_fully(STDOUT_FILENO, reinterpret_cast<const std::uint8_t*>(text.data()),
                   text.size())) {
    fatal_errno("stdout");
  }
}

}  // namespace

bool read_command_line(int argc, char** argv, const char* tool_name, const char* summary,
                       CommandPaths* paths) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : tool_name;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    const std::string name = program;
    print_to_stdout("usage: " + name + " oldfile newfile patchfile\n" + "       " + name +
                    " --help | --version\n" + summary + "\n");
    return false;
  }
  // Like --help, recognised only as the sole argument: with two more arguments it is taken as the
  // old file's path.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    print_to_stdout(std::string(tool_name) + " " KOVREL_VERSION_STRING "\n");
    return false;
  }
  // The program name plus three paths makes argc 4; fatal ends the run, so argv[1] to argv[3]
  // exist below.
  if (argc != 4) fatal("usage: %s oldfile newfile patchfile\n", program);
  *paths = CommandPaths{argv[1], argv[2], argv[3]};
  return true;
}
