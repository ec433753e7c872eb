// The tools read through unrealistic pauses: the reader's warning comes,
// and every event after the pause is printed or copied, as midicsv does.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/smfbuild.h"
#include "support/testutil.h"

#if defined(SMFDUMP_PATH) && defined(SMFCOPY_PATH)

namespace {

using testutil::Bytes;
using testutil::hex;

// A note held for 2^24 ticks, and one held for 3600000 ticks at 480 a
// quarter and 120 quarters a minute: 3750 seconds.
const Bytes kDelta2To24 = smfbuild::smf(0, 96, {"00 90 3C 40 88 80 80 00 80 3C 00 00 FF 2F 00"});
// The delta 81 DB DD 00 holds 7 bits a byte: 1 * 2^21 + 91 * 2^14 + 93 * 2^7 + 0 = 3600000. That
// is below 2^24, so this file draws the reader's warning without a delta as large as the one
// above.
const Bytes kOverAnHour = smfbuild::smf(0, 480, {"00 90 3C 40 81 DB DD 00 80 3C 00 00 FF 2F 00"});

struct PauseRun {
  // Becomes the end of the test's name, so it must be unique among the rows and hold only letters,
  // digits and underscores.
  const char* name;
  // Not owned: points at one of the constants above, which live as long as the program.
  const Bytes* file;
  const char* tool;  // "smfdump", "smfdump -m" or "smfcopy"
  // The copy's hex goes through hex(), so its spacing is free. The copy is one byte shorter than
  // its source (track length 0E): the note off 80 3C 00 comes back as 3C 00 under the running
  // status 90, a note on of velocity 0.
  const char* out;   // smfdump's records; for smfcopy the copy as hex
  const char* err;
};

class LongPauses : public testing::TestWithParam<PauseRun> {};

TEST_P(LongPauses, ToolsReadEveryEventAfterThePause) {
  const PauseRun& run = GetParam();
  const std::string in = testutil::tmppath("pause") + ".mid";
  const std::string out = testutil::tmppath("pause-copy") + ".mid";
  testutil::writefile(in, *run.file);
  const std::string tool = run.tool;
  testutil::Run r;
  if (tool == "smfcopy") {
    r = testutil::run(std::string(SMFCOPY_PATH) + " " + testutil::shellquote(in) + " " + testutil::shellquote(out));
    // Both sides are turned into hex text, so a mismatch prints readable bytes.
    EXPECT_EQ(testutil::tohex(testutil::readfile(out)), testutil::tohex(hex(run.out)));
  } else {
    const std::string options = tool == "smfdump -m" ? "-m " : "";
    r = testutil::run(std::string(SMFDUMP_PATH) + " " + options + testutil::shellquote(in));
    EXPECT_EQ(r.out, run.out);
  }
  // The pause is a warning only, so the tools must still exit with 0.
  EXPECT_EQ(r.status, 0);
  // The file names in the messages, as IN and OUT.
  std::string err = r.err;
  for (const auto& [path, word] : {std::pair{in, "IN"}, std::pair{out, "OUT"}}) {
    // Each search starts again from the front; it ends because neither word contains a path.
    for (std::size_t at; (at = err.find(path)) != std::string::npos;) err.replace(at, path.size(), word);
  }
  // The whole text must match, so a surplus warning fails as much as a missing one.
  EXPECT_EQ(err, run.err);
  // Failed EXPECTs do not return, so this is reached after them too. A dump names no output file,
  // and a failing remove is ignored.
  std::remove(in.c_str());
  std::remove(out.c_str());
}

// The merged rows add milliseconds after the tick: 16777216 / 96 * 500 = 87381333.3, cut to
// 87381333, and 3600000 / 480 * 500 = 3750000. Their warning names tick 0, where the plain dump
// names the tick after the pause.
INSTANTIATE_TEST_SUITE_P(
    Tools, LongPauses,
    testing::Values(
        PauseRun{"smfdump_delta_of_2_to_24", &kDelta2To24, "smfdump",
                 "0, 0, Header, 0, 1, 96\n1, 0, Start_track\n1, 0, Note_on_c, 0, 60, 64\n"
                 "1, 16777216, Note_off_c, 0, 60, 0\n1, 16777216, End_track\n0, 0, End_of_file\n",
                 "smfdump: IN: warning: Unrealistic large pause found, track 1 tick 16777216\n"},
        PauseRun{"smfdump_over_an_hour", &kOverAnHour, "smfdump",
                 "0, 0, Header, 0, 1, 480\n1, 0, Start_track\n1, 0, Note_on_c, 0, 60, 64\n"
                 "1, 3600000, Note_off_c, 0, 60, 0\n1, 3600000, End_track\n0, 0, End_of_file\n",
                 "smfdump: IN: warning: Unrealistic large pause found, track 1 tick 3600000\n"},
        PauseRun{"smfdump_merged_delta_of_2_to_24", &kDelta2To24, "smfdump -m",
                 "0, 0, 0, Header, 0, 1, 96\n1, 0, 0, Note_on_c, 0, 60, 64\n"
                 "1, 16777216, 87381333, Note_off_c, 0, 60, 0\n1, 16777216, 87381333, End_track\n"
                 "0, 0, 0, End_of_file\n",
                 "smfdump: IN: warning: Unrealistic large pause found, track 1 tick 0\n"},
        PauseRun{"smfdump_merged_over_an_hour", &kOverAnHour, "smfdump -m",
                 "0, 0, 0, Header, 0, 1, 480\n1, 0, 0, Note_on_c, 0, 60, 64\n"
                 "1, 3600000, 3750000, Note_off_c, 0, 60, 0\n1, 3600000, 3750000, End_track\n"
                 "0, 0, 0, End_of_file\n",
                 "smfdump: IN: warning: Unrealistic large pause found, track 1 tick 0\n"},
        // The writer warns of the pause it is given, too.
        PauseRun{"smfcopy_delta_of_2_to_24", &kDelta2To24, "smfcopy",
                 "'MThd' 00000006 0000 0001 0060 'MTrk' 0000000E 00 90 3C 40 88 80 80 00 3C 00 00 FF 2F 00",
                 "smfcopy: IN: warning: Unrealistic large pause found, track 1 tick 16777216\n"
                 "smfcopy: OUT: warning: generating unrealistic large pause\n"},
        PauseRun{"smfcopy_over_an_hour", &kOverAnHour, "smfcopy",
                 "'MThd' 00000006 0000 0001 01E0 'MTrk' 0000000E 00 90 3C 40 81 DB DD 00 3C 00 00 FF 2F 00",
                 "smfcopy: IN: warning: Unrealistic large pause found, track 1 tick 3600000\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#endif
