// Behaviour shared by the whole library: its banner and its precondition
// report.
#include <gtest/gtest.h>

#include <cstring>

#include "varnix/smffile.h"
#include "varnix/smfwriter.h"

TEST(Library, BannerNamesLibraryVersionAndDate) {
  EXPECT_STREQ(SmfFile::version(), "varnix v1.15 (Oct 05 1999)");
  EXPECT_EQ(SmfWriter::version(), SmfFile::version());
}

TEST(LibraryDeathTest, FailedPreconditionReportsExpressionAndEndsProgram) {
  // The check stays in release builds: it is behaviour, not a debug aid.
  EXPECT_DEATH(
      {
        SmfWriter writer(nullptr);
        writer.header(0, 1, 96);
        writer.track();
        writer.noteon(16, 60, 100);
      },
      "^Assertion failed: channel >= 0 && channel < 16, file VARNIX, line [0-9]+\n$");
}
