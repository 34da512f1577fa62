// SPDX-License-Identifier: MIT
// The command line both tools take, read against one table of options.
#include "command_line.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "diagnostics.h"
#include "progress_line.h"
#include "file_io.h"
#include "kovrel.h"

// The file layer's names this file uses unqualified.
using kovrel::write_fully;

namespace {

enum class OptionId {
  kHelp, kVersion, kCheck, kBest, kMemory, kFormat, kTest, kInfo, kInPlace, kThreads, kQuiet,
  kProgress
};

// Which tool takes an option.
constexpr unsigned kKovrel = 1;
// The values are separate bits, so an entry in the table can belong to both tools.
constexpr unsigned kKovmira = 2;

// One row drives both the parsing in match_option and the text of help_text, so the two agree on
// names and on which tool takes what.
struct OptionEntry {
  OptionId id;
  char short_name;        // 0: none
  const char* long_name;  // without the dashes
  bool takes_value;
  unsigned tools;
  const char* help;       // the --help line after the names
};

// Every option of both tools, in the order --help lists them.
constexpr OptionEntry kOptions[] = {
    {OptionId::kCheck, 0, "check", false, kKovrel,
     "append the old and new files' sizes and SHA-256 digests, checked by kovmira"},
    {OptionId::kBest, 0, "best", false, kKovrel,
     "write the smallest patch found, in the same format, taking a few times as long"},
    {OptionId::kMemory, 0, "memory", true, kKovrel,
     "work within SIZE bytes of memory (K, M, G: binary units), on files of any size"},
    {OptionId::kFormat, 0, "format", true, kKovrel,
     "1 (the default): the classic format; 2: smaller, faster to apply, kovmira only"},
    {OptionId::kTest, 0, "test", false, kKovmira,
     "check that patchfile applies to oldfile (both digests with --check patches); write nothing"},
    {OptionId::kInfo, 0, "info", false, kKovmira,
     "print the sizes and digests patchfile holds as name: value lines (a tree patch: what it adds, removes, renames and changes)"},
    {OptionId::kInPlace, 0, "in-place", false, kKovmira,
     "update the tree at dir to the new tree of the tree patch patchfile, all or nothing"},
    {OptionId::kThreads, 'T', "threads", true, kKovrel | kKovmira,
     "use at most N threads (0, the default: every core); the output is the same"},
    {OptionId::kQuiet, 'q', "quiet", false, kKovrel | kKovmira, "draw no progress line"},
    {OptionId::kProgress, 0, "progress", false, kKovrel | kKovmira,
     "draw the progress line also when standard error is not a terminal"},
    {OptionId::kHelp, 'h', "help", false, kKovrel | kKovmira, "print this help and exit"},
    {OptionId::kVersion, 'V', "version", false, kKovrel | kKovmira,
     "print the version and exit"},
};

void print_to_stdout(const std::string& text) {
  if (!write_fully(STDOUT_FILENO, reinterpret_cast<const std::uint8_t*>(text.data()),
                   text.size())) {
    fatal_errno("stdout");
  }
}

[[noreturn]] void usage(const char* program) {
  fatal("usage: %s oldfile newfile patchfile\n", program);
}

std::string help_text(const std::string& program, unsigned tool, const char* summary) {
  std::string text = "usage: " + program + " oldfile newfile patchfile\n";
  text += "       " + program + " [options] ";
  text += tool == kKovrel ? "oldfile newfile patchfile\n"
                          : "oldfile newfile patchfile\n       " + program +
                                " --test [options] oldfile patchfile\n       " + program +
                                " --info patchfile\n       " + program +
                                " --in-place [options] dir patchfile\n";
  text += "       " + program + " --help | --version\n";
  text += std::string(summary) + "\n";
  text += "A path of - is standard input (for one input) or standard output.\n";
  text += tool == kKovrel
              ? "With two directories, patchfile is a tree patch from one tree to the other.\n"
              : "With an old directory, patchfile is a tree patch and newfile a directory that\n"
                "must not exist yet.\n";
  text += "Options:\n";
  for (const OptionEntry& option : kOptions) {
    if ((option.tools & tool) == 0) continue;
    std::string names = "  ";
    names += option.short_name != 0 ? std::string("-") + option.short_name + ", " : "    ";
    const char* value = option.id == OptionId::kMemory ? "=SIZE" : "=N";
    names += std::string("--") + option.long_name + (option.takes_value ? value : "");
    if (names.size() < 18) names.resize(18, ' ');
    text += names + " " + option.help + "\n";
  }
  return text;
}

// The thread count of -T VALUE: a plain decimal number up to 65536.
unsigned thread_count(const char* value) {
  char* end = nullptr;
  errno = 0;
  // strtoul would accept leading spaces and a sign, and turn "-1" into a huge number. Asking for a
  // digit first leaves end null for such input and for an empty value, and the test below rejects
  // both.
  const unsigned long n = value[0] >= '0' && value[0] <= '9' ? std::strtoul(value, &end, 10) : 0;
  if (end == nullptr || *end != '\0' || errno != 0 || n > 65536) {
    fatal("-T %s: not a thread count", value);
  }
  return static_cast<unsigned>(n);
}

// The bytes of --memory=VALUE: a decimal number with an optional K, M, G or
// T (binary units, either case); 0 means no limit.
unsigned long long memory_size(const char* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n =
      value[0] >= '0' && value[0] <= '9' ? std::strtoull(value, &end, 10) : 0;
  unsigned shift = 0;
  // A unit counts only as the last character. For "10KB" end stays on the K and the value is
  // refused below; an unknown letter gets the same result by clearing end.
  if (end != nullptr && *end != '\0' && end[1] == '\0') {
    switch (*end) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      case 'T': case 't': shift = 40; break;
      default: end = nullptr;
    }
    if (end != nullptr) ++end;
  }
  // Comparing with the shifted maximum catches overflow before the shift is made. "2G" gives 2 <<
  // 30 = 2147483648, while 16777216T would need 2 to the power of 64 and is refused.
  if (end == nullptr || *end != '\0' || errno != 0 || n > (ULLONG_MAX >> shift)) {
    fatal("--memory=%s: not a size", value);
  }
  const unsigned long long bytes = n << shift;
  // Zero skips the lower bound because it stands for no limit.
  if (bytes != 0 && bytes < KOVREL_MIN_MEMORY_LIMIT) {
    fatal("--memory=%s: below the least limit of %lluM", value,
          static_cast<unsigned long long>(KOVREL_MIN_MEMORY_LIMIT >> 20));
  }
  return bytes;
}

// Why an argument that starts with "-" is not an option this tool takes.
enum class OptionProblem { kNone, kUnknown, kOtherTool, kValueNotTaken, kValueMissing };

// The format of --format=VALUE: 1 or 2.
int patch_format(const char* value) {
  if (std::strcmp(value, "1") == 0) return 1;
  if (std::strcmp(value, "2") == 0) return 2;
  fatal("--format=%s: not a patch format (1 or 2)", value);
}

// The option that `arg` (which starts with "-" and is not "-" or "--")
// names, with its value when it takes one (from the same argument, or the
// next one, which is then used up). Null with `*problem` set otherwise.
const OptionEntry* match_option(int argc, char** argv, int* index, unsigned tool,
                               const char** value, OptionProblem* problem) {
  const char* arg = argv[*index];
  *value = nullptr;
  const OptionEntry* found = nullptr;
  const char* inline_value = nullptr;
  if (arg[1] == '-') {
    const char* name = arg + 2;
    const char* eq = std::strchr(name, '=');
    const std::size_t len = eq != nullptr ? static_cast<std::size_t>(eq - name) : std::strlen(name);
    for (const OptionEntry& option : kOptions) {
      if (std::strlen(option.long_name) == len && std::strncmp(option.long_name, name, len) == 0) {
        found = &option;
      }
    }
    if (found != nullptr && eq != nullptr) inline_value = eq + 1;
  } else {
    for (const OptionEntry& option : kOptions) {
      if (option.short_name != 0 && option.short_name == arg[1]) found = &option;
    }
    if (found != nullptr && arg[2] != '\0') inline_value = arg + 2;
  }
  *problem = found == nullptr                      ? OptionProblem::kUnknown
             : (found->tools & tool) == 0          ? OptionProblem::kOtherTool
             : !found->takes_value && inline_value ? OptionProblem::kValueNotTaken
                                                   : OptionProblem::kNone;
  if (*problem != OptionProblem::kNone) return nullptr;
  if (found->takes_value) {
    if (inline_value == nullptr) {
      if (*index + 1 >= argc) {
        *problem = OptionProblem::kValueMissing;
        return nullptr;
      }
      inline_value = argv[++*index];
    }
    *value = inline_value;
  }
  return found;
}

// One line that names the argument and what is wrong with it.
[[noreturn]] void refuse_option(const char* arg, OptionProblem problem, unsigned tool) {
  switch (problem) {
    case OptionProblem::kOtherTool:
      fatal("%s: an option of %s, not of %s", arg, tool == kKovrel ? "kovmira" : "kovrel",
            tool == kKovrel ? "kovrel" : "kovmira");
    case OptionProblem::kValueNotTaken:
      fatal("%s: this option takes no value", arg);
    case OptionProblem::kValueMissing:
      fatal("%s: this option needs a value", arg);
    case OptionProblem::kUnknown:
    case OptionProblem::kNone:
      break;
  }
  fatal("%s: unknown option", arg);
}

// Options that ask for contradictory runs: each pair is refused together.
constexpr OptionId kExclusive[][2] = {
    {OptionId::kTest, OptionId::kInfo},
    {OptionId::kQuiet, OptionId::kProgress},
    {OptionId::kInPlace, OptionId::kTest},
    {OptionId::kInPlace, OptionId::kInfo},
};

// Ends the tool when both options of a pair of kExclusive were given, naming
// them as spelt, in their order. `given`: for each option of kOptions, by its
// place there, the argv index where it first stood, or 0.
void refuse_exclusive_options(char** argv, const int* given) {
  auto where = [given](OptionId id) {
    for (std::size_t k = 0; k < std::size(kOptions); ++k) {
      if (kOptions[k].id == id) return given[k];
    }
    return 0;
  };
  for (const auto& pair : kExclusive) {
    const int a = where(pair[0]);
    const int b = where(pair[1]);
    if (a != 0 && b != 0) {
      fatal("%s and %s cannot be used together", argv[a < b ? a : b], argv[a < b ? b : a]);
    }
  }
}

// A command line with the wrong number of paths whose paths hold an
// argument that looks like an option (not after "--") was most likely
// meant to hold that option: it is named rather than the paths counted.
void refuse_option_after_paths(int argc, char** argv, int first_path, bool after_dashes) {
  if (after_dashes) return;
  for (int k = first_path + 1; k < argc; ++k) {
    const char* arg = argv[k];
    if (arg[0] == '-' && arg[1] != '\0') fatal("%s: options come before the paths", arg);
  }
}

}  // namespace

bool read_command_line(int argc, char** argv, const char* tool_name, const char* summary,
                       CommandLine* line) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : tool_name;
  const unsigned tool = std::strcmp(tool_name, "kovrel") == 0 ? kKovrel : kKovmira;
  *line = CommandLine{};
  bool help = false;
  bool version = false;
  bool after_dashes = false;
  // Where each option first stood, for the line that refuses a pair.
  int given[std::size(kOptions)] = {};
  int i = 1;
  for (; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-' || arg[1] == '\0') break;  // a path, "-" included
    if (std::strcmp(arg, "--") == 0) {
      ++i;
      after_dashes = true;
      break;
    }
    const char* value = nullptr;
    OptionProblem problem = OptionProblem::kNone;
    const int at = i;
    const OptionEntry* option = match_option(argc, argv, &i, tool, &value, &problem);
    if (option == nullptr) refuse_option(arg, problem, tool);
    const auto slot = static_cast<std::size_t>(option - kOptions);
    if (given[slot] == 0) given[slot] = at;
    switch (option->id) {
      case OptionId::kHelp: help = true; break;
      case OptionId::kVersion: version = true; break;
      case OptionId::kCheck: line->check = true; break;
      case OptionId::kBest: line->best = true; break;
      case OptionId::kMemory: line->memory = memory_size(value); break;
      case OptionId::kFormat: line->format = patch_format(value); break;
      case OptionId::kTest: line->mode = CommandMode::kTest; break;
      case OptionId::kInfo: line->mode = CommandMode::kInfo; break;
      case OptionId::kInPlace: line->mode = CommandMode::kInPlace; break;
      case OptionId::kThreads: line->threads = thread_count(value); break;
      case OptionId::kQuiet: line->quiet = true; break;
      case OptionId::kProgress: line->progress = true; break;
    }
  }
  if (help) {
    print_to_stdout(help_text(program, tool, summary));
    return false;
  }
  if (version) {
    print_to_stdout(std::string(tool_name) + " " KOVREL_VERSION_STRING "\n");
    return false;
  }
  refuse_exclusive_options(argv, given);
  const std::size_t wanted =
      line->mode == CommandMode::kRun                                             ? 3
      : line->mode == CommandMode::kTest || line->mode == CommandMode::kInPlace ? 2
                                                                                  : 1;
  const int left = argc - i;
  if (left < 0 || static_cast<std::size_t>(left) != wanted) {
    refuse_option_after_paths(argc, argv, i, after_dashes);
    if (line->mode == CommandMode::kTest) fatal("usage: %s --test oldfile patchfile", program);
    if (line->mode == CommandMode::kInfo) fatal("usage: %s --info patchfile", program);
    if (line->mode == CommandMode::kInPlace) fatal("usage: %s --in-place dir patchfile", program);
    usage(program);
  }
  for (std::size_t k = 0; k < wanted; ++k) line->paths[k] = argv[i + static_cast<int>(k)];
  line->path_count = wanted;
  // The inputs: kovrel's old and new files, kovmira's old file and patch.
  const char* first_input = line->paths[0];
  const char* second_input = nullptr;
  if (line->mode == CommandMode::kRun) {
    second_input = tool == kKovrel ? line->paths[1] : line->paths[2];
  } else if (line->mode == CommandMode::kTest) {
    second_input = line->paths[1];
  }
  if (second_input != nullptr && std::strcmp(first_input, "-") == 0 &&
      std::strcmp(second_input, "-") == 0) {
    fatal("-: standard input can be read only once");
  }
  return true;
}

// Turns - into a device path that can be opened like any other file; output selects which of the
// two.
const char* open_name(const char* path, bool output) {
  if (std::strcmp(path, "-") != 0) return path;
  return output ? "/dev/stdout" : "/dev/stdin";
}

// Passes the thread count and the progress callback to the library's options; check, best and
// memory are not applied here. The callback gets the progress pointer, so that object must outlive
// any use of the options.
OptionsOwner command_options(const CommandLine& line, ProgressLine* progress) {
  progress->forced = line.progress;
  OptionsOwner owner(kovrel_options_create());
  if (!owner) {
    // A null result is reported as lack of memory, whatever errno held before.
    errno = ENOMEM;
    fatal_errno();
  }
  // --quiet wins over --progress: without the callback no progress is reported, even if forced is
  // set.
  if (!line.quiet) {
    progress_line_start(progress);
    kovrel_options_set_progress(owner.get(), progress_line_report, progress);
  }
  kovrel_options_set_threads(owner.get(), line.threads);
  return owner;
}
