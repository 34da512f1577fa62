// SPDX-License-Identifier: MIT
// The diagnostic line and exit status of both entry points.
#include <gtest/gtest.h>

#include <cerrno>

#include "diagnostics.h"
#include "file_access.h"

namespace {

// Each failing call ends its process, so EXPECT_EXIT runs it in a child and matches the exit
// status and, through the ^ and $ anchors, the whole stderr text.
TEST(Diagnostics, FatalEndsWithNewline) {
  // The newline is added even when the message already ends in one, hence two here.
  EXPECT_EXIT(fatal("Corrupt patch\n"), testing::ExitedWithCode(1),
              "^kovrel: Corrupt patch\n\n$");
  EXPECT_EXIT(fatal("BZ2_bzWriteOpen, bz2err = %d", -3),
              testing::ExitedWithCode(1), "^kovrel: BZ2_bzWriteOpen, bz2err = -3\n$");
}

TEST(Diagnostics, FatalErrnoAppendsSavedErrorText) {
  EXPECT_EXIT(
      {
        errno = ENOENT;
        fatal_errno("%s", "old.bin");
      },
      testing::ExitedWithCode(1), "^kovrel: old.bin: No such file or directory\n$");
  // Without a format the message part is empty, but its separator stays.
  EXPECT_EXIT(
      {
        errno = ENOMEM;
        fatal_errno();
      },
      testing::ExitedWithCode(1), "^kovrel: : Cannot allocate memory\n$");
  // 4294967296 is 2^32, so an argument cut to 32 bits would print 0.
  EXPECT_EXIT(
      {
        errno = ESPIPE;
        fatal_errno("fseeko(%s, %lld)", "p", 4294967296LL);
      },
      testing::ExitedWithCode(1), "^kovrel: fseeko\\(p, 4294967296\\): Illegal seek\n$");
}

TEST(Diagnostics, LoadFileFailuresNameThePath) {
  EXPECT_EXIT(load_file("/nonexistent/old"), testing::ExitedWithCode(1),
              "^kovrel: /nonexistent/old: No such file or directory\n$");
  EXPECT_EXIT(load_file("/"), testing::ExitedWithCode(1),
              "^kovrel: /: Is a directory\n$");
}

}  // namespace
