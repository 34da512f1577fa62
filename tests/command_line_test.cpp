// SPDX-License-Identifier: MIT
// The commands' own conventions: --help and --version as the only argument,
// the usage line for every other wrong command line, and the progress line on
// a terminal's standard error (and nowhere else).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kovrel.h"
#include "pair_generator.h"
#include "progress_line.h"
#include "run_tool.h"
#include "scratch_dir.h"

namespace {

struct Tool {
  const char* name;
  std::string path;
};

std::vector<Tool> both_tools() { return {{"kovrel", kovrel_path()}, {"kovmira", kovmira_path()}}; }

std::string usage_line(const std::string& program) {
  return "kovrel: usage: " + program + " oldfile newfile patchfile\n\n";
}

// ---------------------------------------------------------------------------
// --help and --version.

TEST(CommandLine, HelpAndVersionAloneGoToStandardOutput) {
  for (const Tool& tool : both_tools()) {
    SCOPED_TRACE(tool.name);
    ToolLimits capture;
    capture.stdout_mode = StdoutMode::kCapture;

    ToolRun run = run_tool(tool.path, {"--help"}, capture, "bin/tool-here");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    // The usage line, on standard output this time, naming the program as
    // invoked; a short description follows.
    const std::string first_line = "usage: bin/tool-here oldfile newfile patchfile\n";
    EXPECT_EQ(run.out.substr(0, first_line.size()), first_line);
    EXPECT_GT(run.out.size(), first_line.size());
    EXPECT_EQ(run.out.back(), '\n');

    run = run_tool(tool.path, {"--version"}, capture, "bin/tool-here");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, std::string(tool.name) + " " KOVREL_VERSION_STRING "\n");
  }
}

// Options come before the paths: a wrong count of paths is the usage
// diagnostic; an unknown option, another tool's option, a value where none
// is taken or none where one is, and an option after the paths are each named
// on a line of their own; -h and -V are --help and --version wherever they
// stand among the options; after "--" or the first path, everything is a
// path.
TEST(CommandLine, OptionsComeBeforeThePaths) {
  const std::vector<std::vector<std::string>> usage_errors = {
      {"--"}, {""}, {"a", "b"}, {"a", "b", "c", "d"}, {"--", "a", "b"}, {"-q", "a", "b"},
      {"--", "a", "-b"}, {"-", "b"},
  };
  const std::vector<std::pair<std::vector<std::string>, std::string>> named_errors = {
      {{"--frobnicate", "a", "b", "c"}, "--frobnicate: unknown option"},
      {{"--HELP"}, "--HELP: unknown option"},
      {{"--vers"}, "--vers: unknown option"},
      {{"-x", "a", "b", "c"}, "-x: unknown option"},
      {{"--help="}, "--help=: this option takes no value"},
      {{"--quiet=1", "a", "b", "c"}, "--quiet=1: this option takes no value"},
      {{"-qq", "a", "b", "c"}, "-qq: this option takes no value"},
      {{"-T"}, "-T: this option needs a value"},
      {{"a", "b", "c", "--check"}, "--check: options come before the paths"},
      {{"x", "--version"}, "--version: options come before the paths"},
      {{"-q", "a", "-T", "2", "c", "d"}, "-T: options come before the paths"},
  };
  for (const Tool& tool : both_tools()) {
    for (const auto& [args, line] : named_errors) {
      SCOPED_TRACE(std::string(tool.name) + " " + args[0]);
      ToolLimits capture;
      capture.stdout_mode = StdoutMode::kCapture;
      const ToolRun run = run_tool(tool.path, args, capture, "bin/tool-here");
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.err, "kovrel: " + line + "\n");
      EXPECT_EQ(run.out, "");
    }
    for (const auto& args : usage_errors) {
      SCOPED_TRACE(std::string(tool.name) + " " + (args.empty() ? "" : args[0]) + " ... (" +
                   std::to_string(args.size()) + ")");
      ToolLimits capture;
      capture.stdout_mode = StdoutMode::kCapture;
      const ToolRun run = run_tool(tool.path, args, capture, "bin/tool-here");
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.err, usage_line("bin/tool-here"));
      EXPECT_EQ(run.out, "");
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"--help", "x"}, {"-q", "--help"}, {"-V"},
          {"--version", "a", "b", "c"}}) {
      ToolLimits capture;
      capture.stdout_mode = StdoutMode::kCapture;
      const ToolRun run = run_tool(tool.path, args, capture, "bin/tool-here");
      EXPECT_EQ(run.exit_status, 0) << args[0];
      EXPECT_EQ(run.err, "");
      EXPECT_FALSE(run.out.empty());
    }
  }
  // Each tool's own options are refused by the other as such.
  EXPECT_EQ(run_tool(kovmira_path(), {"--check", "a", "b", "c"}).err,
            "kovrel: --check: an option of kovrel, not of kovmira\n");
  EXPECT_EQ(run_tool(kovmira_path(), {"--best", "a", "b", "c"}).err,
            "kovrel: --best: an option of kovrel, not of kovmira\n");
  EXPECT_EQ(run_tool(kovrel_path(), {"--test", "a", "b"}).err,
            "kovrel: --test: an option of kovmira, not of kovrel\n");
  EXPECT_EQ(run_tool(kovmira_path(), {"--test", "a"}).err,
            "kovrel: usage: " + kovmira_path() + " --test oldfile patchfile\n");
  EXPECT_EQ(run_tool(kovmira_path(), {"--info"}).err,
            "kovrel: usage: " + kovmira_path() + " --info patchfile\n");
  EXPECT_EQ(run_tool(kovrel_path(), {"-T", "x", "a", "b", "c"}).err,
            "kovrel: -T x: not a thread count\n");
  EXPECT_EQ(run_tool(kovrel_path(), {"--threads=-1", "a", "b", "c"}).err,
            "kovrel: -T -1: not a thread count\n");
  // Paths that look like options (the tests run in the build tree, where
  // none of these files exists).
  ToolRun run = run_tool(kovrel_path(), {"--", "--help", "--version", "--out"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "kovrel: --help: No such file or directory\n");
  run = run_tool(kovmira_path(), {"x", "--out", "--version"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "kovrel: fopen(--version): No such file or directory\n");
}

// Options that ask for contradictory runs are refused with one line that
// names both as given, in their order, rather than one chosen by its place.
TEST(CommandLine, ContradictoryOptionsAreRefusedTogether) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {kovmira_path(), {"--info", "--test", "a", "b"}, "--info and --test"},
      {kovmira_path(), {"--test", "-T", "2", "--info", "a"}, "--test and --info"},
      {kovrel_path(), {"-q", "--progress", "a", "b", "c"}, "-q and --progress"},
      {kovmira_path(), {"--progress", "--quiet", "a", "b", "c"}, "--progress and --quiet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ToolRun run = run_tool(c.program, c.args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "kovrel: " + c.line + " cannot be used together\n");
  }
}

// A standard output that cannot take the text is a failure, not a silent
// success.
TEST(CommandLine, UnwritableStandardOutputFails) {
  for (const Tool& tool : both_tools()) {
    for (const char* option : {"--help", "--version"}) {
      SCOPED_TRACE(std::string(tool.name) + " " + option);
      ToolLimits full;
      full.stdout_mode = StdoutMode::kOverwrite;
      full.stdout_path = "/dev/full";
      const ToolRun run = run_tool(tool.path, {option}, full);
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.err, "kovrel: stdout: " + std::string(std::strerror(ENOSPC)) + "\n");
    }
  }
}

// ---------------------------------------------------------------------------
// The progress line.

enum class ErrorStream { kTerminal, kFile, kPipe };

struct ErrRun {
  int exit_status = -1;
  std::string err;  // the bytes that reached standard error
};

// Reads `fd` to its end; on a pseudo-terminal's controller side the end is
// EIO once every holder of the terminal side has closed it.
std::string read_to_end(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs `program` with standard error on a raw-mode pseudo-terminal, a file
// or a pipe; standard input and output are /dev/null. With `draw_at_once`
// the progress test seam removes the delay and the interval, so that every
// change of the line is drawn however short the run.
ErrRun run_with_stderr(ErrorStream where, const std::string& program,
                    const std::vector<std::string>& args, bool draw_at_once,
                    const std::string& scratch) {
  int reader = -1;
  int writer = -1;
  std::string err_file;
  if (where == ErrorStream::kTerminal) {
    EXPECT_EQ(::openpty(&reader, &writer, nullptr, nullptr, nullptr), 0);
    termios mode;
    ::tcgetattr(writer, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(writer, TCSANOW, &mode);
  } else if (where == ErrorStream::kPipe) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    reader = ends[0];
    writer = ends[1];
  } else {
    err_file = scratch + "/stderr";
    writer = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(writer, 0);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(writer, 2);
    if (draw_at_once) {
      ::setenv(kProgressTestSeamVariable, "0", 1);
    } else {
      ::unsetenv(kProgressTestSeamVariable);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(writer);
  ErrRun run;
  if (reader >= 0) {
    run.err = read_to_end(reader);
    ::close(reader);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (!err_file.empty()) {
    const Bytes bytes = read_file_bytes(err_file);
    run.err.assign(bytes.begin(), bytes.end());
  }
  return run;
}

const std::string kErase = "\r\x1b[K";

struct Frame {
  std::string stage;
  int percent;
};

// Splits what a run drew into its frames "\rkovrel: STAGE N%\x1b[K" and what
// follows the last erase (a diagnostic, or nothing). Fails the test on any
// other byte before that erase.
std::vector<Frame> frames_of(const std::string& err, std::string* after) {
  std::vector<Frame> frames;
  const std::size_t end = err.rfind(kErase);
  EXPECT_NE(end, std::string::npos) << "the line is never erased";
  if (end == std::string::npos) return frames;
  *after = err.substr(end + kErase.size());
  const std::string prefix = "\rkovrel: ";
  const std::string suffix = "%\x1b[K";
  std::size_t at = 0;
  while (at < end) {
    EXPECT_EQ(err.compare(at, prefix.size(), prefix), 0) << "at byte " << at;
    const std::size_t stop = err.find(suffix, at);
    EXPECT_NE(stop, std::string::npos);
    if (err.compare(at, prefix.size(), prefix) != 0 || stop == std::string::npos) break;
    const std::string text = err.substr(at + prefix.size(), stop - at - prefix.size());
    const std::size_t space = text.rfind(' ');
    EXPECT_NE(space, std::string::npos) << text;
    if (space == std::string::npos) break;
    frames.push_back({text.substr(0, space), std::atoi(text.c_str() + space + 1)});
    at = stop + suffix.size();
  }
  EXPECT_EQ(at, end) << "stray bytes before the final erase";
  return frames;
}

// The stages in the order they were drawn, each with its percentages
// rising, and each ending at 100%.
void expect_stages(const std::vector<Frame>& frames, const std::vector<std::string>& stages) {
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool new_stage = i == 0 || frames[i].stage != frames[i - 1].stage;
    if (new_stage) {
      if (i > 0) {
        EXPECT_EQ(frames[i - 1].percent, 100) << frames[i - 1].stage;
      }
      seen.push_back(frames[i].stage);
    } else {
      EXPECT_GT(frames[i].percent, frames[i - 1].percent) << frames[i].stage;
    }
    EXPECT_GE(frames[i].percent, 0);
    EXPECT_LE(frames[i].percent, 100);
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().percent, 100);
  EXPECT_EQ(seen, stages);
}

class ToolsOnAPair : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_dir("cmdline");
    // Large enough for several percent steps in every stage and more than
    // one output piece of the applier.
    const FilePair pair = generate_pair(PairKind::kSmallEdits, 3 << 20, 7);
    write_file_bytes(path("old"), pair.old_data);
    write_file_bytes(path("new"), pair.new_data);
    new_data_ = pair.new_data;
    const ToolRun made = run_kovrel(path("old"), path("new"), path("patch"));
    ASSERT_EQ(made.exit_status, 0) << made.err;
    patch_ = read_file_bytes(path("patch"));
  }
  void TearDown() override { remove_tree(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The patch with its new-size field one larger: every byte is rebuilt and
  // written before the missing last one shows the patch to be corrupt.
  std::string damaged_patch() {
    Bytes damaged = patch_;
    EXPECT_LT(damaged[24], 0xff);
    ++damaged[24];
    write_file_bytes(path("damaged"), damaged);
    return path("damaged");
  }

  ErrRun run(ErrorStream where, bool creator, const std::string& out, bool draw_at_once = true,
          const std::string& patch = "") {
    if (creator) {
      return run_with_stderr(where, kovrel_path(), {path("old"), path("new"), out}, draw_at_once,
                             dir_);
    }
    return run_with_stderr(where, kovmira_path(),
                           {path("old"), out, patch.empty() ? path("patch") : patch},
                           draw_at_once, dir_);
  }

  std::string dir_;
  Bytes new_data_;
  Bytes patch_;
};

TEST_F(ToolsOnAPair, DrawnOnATerminalStageByStageAndErasedAtTheEnd) {
  KOVREL_SKIP_WITHOUT_PTY();
  ErrRun r = run(ErrorStream::kTerminal, true, path("patch-on-tty"));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::string after;
  expect_stages(frames_of(r.err, &after), {"sorting", "scanning", "writing"});
  EXPECT_EQ(after, "");
  // Drawing never changes the bytes.
  EXPECT_EQ(read_file_bytes(path("patch-on-tty")), patch_);

  r = run(ErrorStream::kTerminal, false, path("new-on-tty"));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  expect_stages(frames_of(r.err, &after), {"applying"});
  EXPECT_EQ(after, "");
  EXPECT_EQ(read_file_bytes(path("new-on-tty")), new_data_);
}

// Without the seam a run as short as this one draws nothing: the line waits
// for about a second of run.
TEST_F(ToolsOnAPair, ShortRunDrawsNothing) {
  KOVREL_SKIP_WITHOUT_PTY();
  write_file_bytes(path("old"), Bytes{'o', 'l', 'd'});
  write_file_bytes(path("new"), Bytes{'n', 'e', 'w'});
  ErrRun r = run(ErrorStream::kTerminal, true, path("small-patch"), false);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  r = run(ErrorStream::kTerminal, false, path("small-new"), false, path("small-patch"));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file_bytes(path("small-new")), read_file_bytes(path("new")));
}

TEST_F(ToolsOnAPair, NothingOnAFileOrAPipe) {
  for (const ErrorStream where : {ErrorStream::kFile, ErrorStream::kPipe}) {
    for (const bool creator : {true, false}) {
      SCOPED_TRACE(std::string(creator ? "kovrel" : "kovmira") +
                   (where == ErrorStream::kFile ? " to a file" : " to a pipe"));
      const ErrRun r = run(where, creator, path("out"));
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.err, "");
    }
  }
}

// A diagnostic comes after the erase, on a clean line.
TEST_F(ToolsOnAPair, ErasedBeforeADiagnostic) {
  KOVREL_SKIP_WITHOUT_PTY();
  struct Case {
    bool creator;
    std::string out, patch, diagnostic;
  };
  const Case cases[] = {
      {false, path("out"), damaged_patch(), "kovrel: Corrupt patch\n\n"},
      {true, "/dev/full", "",
       "kovrel: fwrite(/dev/full): " + std::string(std::strerror(ENOSPC)) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    const ErrRun r = run(ErrorStream::kTerminal, c.creator, c.out, true, c.patch);
    EXPECT_EQ(r.exit_status, 1);
    std::string after;
    EXPECT_FALSE(frames_of(r.err, &after).empty());
    EXPECT_EQ(after, c.diagnostic);
  }
}

// Output to the line's own terminal is not cut up by the line: written as it
// is made (kovrel's patch), there is no line at all; staged (kovmira to a
// descriptor), the line is erased before the bytes come.
TEST_F(ToolsOnAPair, OutputToTheSameTerminalIsLeftWhole) {
  KOVREL_SKIP_WITHOUT_PTY();
  ErrRun r = run(ErrorStream::kTerminal, true, "/dev/stderr");
  ASSERT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.err == std::string(patch_.begin(), patch_.end()));

  r = run(ErrorStream::kTerminal, false, "/dev/stderr");
  ASSERT_EQ(r.exit_status, 0);
  const std::string new_text(new_data_.begin(), new_data_.end());
  ASSERT_GT(r.err.size(), new_text.size());
  const std::size_t lines_end = r.err.size() - new_text.size();
  EXPECT_TRUE(r.err.compare(lines_end, new_text.size(), new_text) == 0);
  std::string after;
  expect_stages(frames_of(r.err.substr(0, lines_end), &after), {"applying"});
  EXPECT_EQ(after, "");
}

// kovmira writes as it rebuilds, but a patch found damaged after part of the
// output is written must leave a descriptor destination without a byte: it
// is staged, not written through.
TEST_F(ToolsOnAPair, DamagedPatchWritesNothingThroughADescriptor) {
  ToolLimits capture;
  capture.stdout_mode = StdoutMode::kCapture;
  const ToolRun r =
      run_tool(kovmira_path(), {path("old"), "/dev/stdout", damaged_patch()}, capture);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "kovrel: Corrupt patch\n\n");
  EXPECT_EQ(r.out.size(), 0u);
}

}  // namespace
