// SPDX-License-Identifier: MIT
// The commands' progress line: drawn and erased bytes on a pseudo-terminal,
// silence on files and pipes, and erasure before a diagnostic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "diagnostics.h"
#include "progress_line.h"
#include "run_tool.h"

namespace {

using namespace std::chrono_literals;

// A pseudo-terminal in raw mode: the line is drawn on `terminal`, and what
// reached the screen is read back from `screen`.
struct Pty {
  int screen = -1;
  int terminal = -1;
  Pty() {
    EXPECT_EQ(::openpty(&screen, &terminal, nullptr, nullptr, nullptr), 0);
    termios mode;
    ::tcgetattr(terminal, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(terminal, TCSANOW, &mode);
  }
  ~Pty() {
    ::close(terminal);
    ::close(screen);
  }
  // Everything written so far.
  std::string take() const {
    std::string out;
    char buf[256];
    pollfd ready{screen, POLLIN, 0};
    while (::poll(&ready, 1, 50) == 1 && (ready.revents & POLLIN) != 0) {
      const ssize_t n = ::read(screen, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

const std::string kErase = "\r\x1b[K";

std::string drawn(const char* text) { return "\rkovrel: " + std::string(text) + "\x1b[K"; }

TEST(ProgressLine, DrawsOnATerminalAfterTheDelayAndErases) {
  KOVREL_SKIP_WITHOUT_PTY();
  Pty pty;
  ProgressLine line;
  line.fd = pty.terminal;
  progress_line_start(&line);
  line.delay = 100ms;
  line.interval = 1h;

  // A short run draws nothing at all, and has nothing to erase.
  progress_line_report(&line, 10, 100, KOVREL_STAGE_SORT);
  EXPECT_EQ(pty.take(), "");

  std::this_thread::sleep_for(110ms);
  progress_line_report(&line, 10, 100, KOVREL_STAGE_SORT);
  EXPECT_EQ(pty.take(), drawn("sorting 10%"));
  // Within the interval nothing is redrawn; afterwards only changed text is.
  progress_line_report(&line, 20, 100, KOVREL_STAGE_SORT);
  EXPECT_EQ(pty.take(), "");
  line.interval = 0ms;
  progress_line_report(&line, 10, 100, KOVREL_STAGE_SORT);
  EXPECT_EQ(pty.take(), "");
  progress_line_report(&line, 3, 4, KOVREL_STAGE_SCAN);
  EXPECT_EQ(pty.take(), drawn("scanning 75%"));

  progress_line_stop(&line);
  EXPECT_EQ(pty.take(), kErase);
  progress_line_stop(&line);  // nothing left to erase
  progress_line_erase_current();
  EXPECT_EQ(pty.take(), "");
  // A stopped line draws nothing more.
  progress_line_report(&line, 1, 4, KOVREL_STAGE_WRITE);
  EXPECT_EQ(pty.take(), "");
}

// The command tests' seam sets the delay and the interval at the start; a
// value that is not a plain number is ignored.
TEST(ProgressLine, TestSeamSetsDelayAndInterval) {
  struct Case {
    const char* value;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {{"0", 0ms}, {"25", 25ms}, {"", 1000ms}, {"-1", 1000ms}, {"5x", 1000ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv(kProgressTestSeamVariable, c.value, 1);
    ProgressLine line;
    progress_line_start(&line);
    ::unsetenv(kProgressTestSeamVariable);
    EXPECT_EQ(line.delay, c.expected);
    EXPECT_EQ(line.interval, c.expected == 1000ms ? 250ms : c.expected);
    progress_line_stop(&line);
  }
}

TEST(ProgressLine, StageNamesAndPercentages) {
  KOVREL_SKIP_WITHOUT_PTY();
  struct Case {
    std::uint64_t done, total;
    kovrel_stage stage;
    const char* text;
  };
  const Case cases[] = {
      {0, 100, KOVREL_STAGE_SORT, "sorting 0%"},
      {999, 1000, KOVREL_STAGE_SCAN, "scanning 99%"},
      {5, 5, KOVREL_STAGE_WRITE, "writing 100%"},
      {0, 0, KOVREL_STAGE_APPLY, "applying 100%"},
      // Totals near 2^64 must not overflow done * 100.
      {UINT64_MAX / 2, UINT64_MAX, KOVREL_STAGE_APPLY, "applying 50%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Pty pty;
    ProgressLine line;
    line.fd = pty.terminal;
    progress_line_start(&line);
    line.delay = 0ms;
    progress_line_report(&line, c.done, c.total, c.stage);
    EXPECT_EQ(pty.take(), drawn(c.text));
    progress_line_stop(&line);
  }
}

// Standard error redirected to a file or a pipe gets no byte, however long
// the run and however many reports.
TEST(ProgressLine, SilentOnFilesAndPipes) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  for (int fd : {pipe_ends[1], ::fileno(file)}) {
    ProgressLine line;
    line.fd = fd;
    progress_line_start(&line);
    line.delay = 0ms;
    line.interval = 0ms;
    for (std::uint64_t done = 0; done <= 100; done += 10) {
      progress_line_report(&line, done, 100, KOVREL_STAGE_APPLY);
    }
    progress_line_erase_current();
    progress_line_stop(&line);
  }
  ::close(pipe_ends[1]);
  char byte;
  EXPECT_EQ(::read(pipe_ends[0], &byte, 1), 0);
  EXPECT_EQ(std::ftell(file), 0);
  ::close(pipe_ends[0]);
  std::fclose(file);
}

// A diagnostic erases the line before it prints: the terminal's last bytes
// are the erase sequence.
TEST(ProgressLine, DiagnosticErasesTheLineFirst) {
  KOVREL_SKIP_WITHOUT_PTY();
  Pty pty;
  EXPECT_EXIT(
      {
        ProgressLine line;
        line.fd = pty.terminal;
        progress_line_start(&line);
        line.delay = 0ms;
        progress_line_report(&line, 1, 2, KOVREL_STAGE_APPLY);
        fatal("Corrupt patch\n");
      },
      testing::ExitedWithCode(1), "^kovrel: Corrupt patch\n\n$");
  EXPECT_EQ(pty.take(), drawn("applying 50%") + kErase);
}

}  // namespace
