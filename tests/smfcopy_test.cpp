// smfcopy on the command line: options, messages, exit status, and the
// refusal to overwrite its input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/smfbuild.h"
#include "support/testutil.h"

#ifdef SMFCOPY_PATH

namespace {

using smfbuild::smf;
using testutil::Bytes;

// Notes on channels 1, 2 and 10 (0, 1 and 9 in the file).
const Bytes kSource =
    smf(0, 96, {"00 90 3C 40  00 91 3E 40  00 99 24 40  60 80 3C 40  00 FF 2F 00"});

// One command line and what it must lead to. A new case needs only a new row in the table below,
// since the test body holds no knowledge of single options.
struct Row {
  const char* name;
  std::vector<std::string> args;  // IN and OUT stand for the two files
  // In the rows, 0 is a finished copy or a printed help or version text, 2 a refused command line,
  // and 1 an input that cannot be opened.
  int status;
  // An empty string is found at position 0 of any text, so a row with "" here does not check that
  // stdout is silent.
  const char* out;     // expected in stdout
  const char* err;     // expected in stderr ("" for none at all)
  // Because empty means absent, a row cannot ask for an output file that exists with zero bytes.
  Bytes expected;      // the output file; empty: none is left
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Row.
// Failure reports then show the row's name instead of a dump of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class SmfcopyRuns : public testing::TestWithParam<Row> {};

TEST_P(SmfcopyRuns, ExitsWithStatusAndMessage) {
  const Row& row = GetParam();
  const std::string in = testutil::tmppath("smfcopy-in") + ".mid";
  const std::string out = testutil::tmppath("smfcopy-out") + ".mid";
  // The input is written even for rows that never name it, because the comparison with kSource at
  // the end runs for each row.
  testutil::writefile(in, kSource);
  std::string command = testutil::shellquote(SMFCOPY_PATH);
  // Only a whole argument equal to IN or OUT is replaced. Others, such as "-m1:3" or lower-case
  // "in", reach the program as they stand, quoted against the shell.
  for (const std::string& arg : row.args)
    command += " " + testutil::shellquote(arg == "IN" ? in : arg == "OUT" ? out : arg);

  const testutil::Run run = testutil::run(command);
  EXPECT_EQ(run.status, row.status) << run.err;
  EXPECT_NE(run.out.find(row.out), std::string::npos) << run.out;
  // Unlike stdout, an empty expectation is strict here: a successful copy that prints a warning
  // fails the row.
  if (*row.err) {
    EXPECT_NE(run.err.find(row.err), std::string::npos) << run.err;
  } else {
    EXPECT_EQ(run.err, "");
  }
  if (row.expected.empty()) {
    EXPECT_FALSE(testutil::fileexists(out));
  } else {
    // Comparing hex text rather than raw bytes makes a mismatch readable in the failure report.
    EXPECT_EQ(testutil::tohex(testutil::readfile(out)), testutil::tohex(row.expected));
  }
  // Checked on success and failure alike. It matters above all for same_file_by_name, where the
  // input is also the named output.
  EXPECT_EQ(testutil::tohex(testutil::readfile(in)), testutil::tohex(kSource));
  std::remove(in.c_str());
  // In rows that leave no output this call fails, and its result is ignored.
  std::remove(out.c_str());
}

// The expected bytes are worked out from kSource. Swapping 1 and 2 turns 90 into 91 and 91 into
// 90, so each map applies to the original channel, not to the result of the other map. Dropping
// channels 1 and 2 removes the note-off at delta 60, and that delta passes to the end of track (60
// FF 2F 00), keeping the track's length. The lambda makes the row names into test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Smfcopy, SmfcopyRuns,
    testing::Values(
        Row{"identity_copy", {"IN", "OUT"}, 0, "", "", kSource},
        Row{"map_channel_counted_from_one", {"-m", "1:3", "IN", "OUT"}, 0, "", "",
            smf(0, 96, {"00 92 3C 40  00 91 3E 40  00 99 24 40  60 82 3C 40  00 FF 2F 00"})},
        Row{"swap_two_channels", {"--map", "1:2", "-m", "2:1", "IN", "OUT"}, 0, "", "",
            smf(0, 96, {"00 91 3C 40  00 90 3E 40  00 99 24 40  60 81 3C 40  00 FF 2F 00"})},
        Row{"drop_drums", {"-d", "10", "IN", "OUT"}, 0, "", "",
            smf(0, 96, {"00 90 3C 40  00 91 3E 40  60 80 3C 40  00 FF 2F 00"})},
        Row{"drop_two_channels", {"-d", "1", "--drop", "2", "IN", "OUT"}, 0, "", "",
            smf(0, 96, {"00 99 24 40  60 FF 2F 00"})},
        Row{"later_option_wins", {"-d", "1", "-m", "1:16", "IN", "OUT"}, 0, "", "",
            smf(0, 96, {"00 9F 3C 40  00 91 3E 40  00 99 24 40  60 8F 3C 40  00 FF 2F 00"})},
        Row{"short_help", {"-h"}, 0, "Usage: smfcopy [options] [input.mid [output.mid]]", "", {}},
        Row{"long_help_counts_channels_from_one", {"--help"}, 0, "Channels are counted 1 to 16", "", {}},
        Row{"version", {"--version"}, 0, "smfcopy varnix v1.15 (Oct 05 1999)", "", {}},
        Row{"three_files", {"in", "OUT", "more.mid"}, 2, "",
            "smfcopy: one file at a time; extra argument 'more.mid'", {}},
        Row{"output_option_and_two_files", {"-o", "OUT", "IN", "more.mid"}, 2, "",
            "smfcopy: one file at a time; extra argument 'more.mid'", {}},
        Row{"output_option", {"--output", "OUT", "IN"}, 0, "", "", kSource},
        Row{"attached_values", {"-m1:3", "--drop=2", "IN", "-o", "OUT"}, 0, "", "",
            smf(0, 96, {"00 92 3C 40  00 99 24 40  60 82 3C 40  00 FF 2F 00"})},
        Row{"unknown_option", {"-x", "IN", "OUT"}, 2, "", "smfcopy: unknown option '-x'", {}},
        Row{"missing_option_argument", {"in", "OUT", "-m"}, 2, "",
            "smfcopy: option '-m' needs an argument", {}},
        Row{"drop_channel_zero", {"-d", "0", "IN", "OUT"}, 2, "",
            "smfcopy: channel out of range in '0': channels are counted 1 to 16 here (smfdump and midicsv print them as 0 to 15)", {}},
        Row{"drop_channel_seventeen", {"-d", "17", "IN", "OUT"}, 2, "",
            "smfcopy: channel out of range in '17': channels are counted 1 to 16 here (smfdump and midicsv print them as 0 to 15)", {}},
        Row{"map_from_channel_zero", {"-m", "0:1", "IN", "OUT"}, 2, "",
            "smfcopy: channel out of range in '0:1': channels are counted 1 to 16 here (smfdump and midicsv print them as 0 to 15)", {}},
        Row{"map_to_channel_seventeen", {"-m", "1:17", "IN", "OUT"}, 2, "",
            "smfcopy: channel out of range in '1:17': channels are counted 1 to 16 here (smfdump and midicsv print them as 0 to 15)", {}},
        Row{"map_without_target", {"-m", "3", "IN", "OUT"}, 2, "",
            "smfcopy: not a map FROM:TO of channels 1 to 16: '3'", {}},
        Row{"same_file_by_name", {"IN", "IN"}, 2, "", "are the same file", {}},
        Row{"missing_input", {"no-such-file.mid", "OUT"}, 1, "",
            "smfcopy: no-such-file.mid: No such file or directory", {}}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Another name for the input (a link) is the same file: refused, and the
// input is left as it was.
TEST(Smfcopy, RefusesOutputThatIsTheInputUnderAnotherName) {
  const std::string in = testutil::tmppath("smfcopy-same") + ".mid";
  const std::string hard = in + ".hard", soft = in + ".soft";
  testutil::writefile(in, kSource);
  // Fatal assertions, because without the links the runs below would name a fresh output file and
  // prove nothing about aliases.
  ASSERT_EQ(::link(in.c_str(), hard.c_str()), 0);
  ASSERT_EQ(::symlink(in.c_str(), soft.c_str()), 0);
  for (const std::string& other : {hard, soft}) {
    const testutil::Run run = testutil::run(testutil::shellquote(SMFCOPY_PATH) + " " +
                                            testutil::shellquote(in) + " " + testutil::shellquote(other));
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("are the same file"), std::string::npos) << run.err;
    // Read after each run, so damage done through the hard link is not blamed on the symbolic one.
    EXPECT_EQ(testutil::tohex(testutil::readfile(in)), testutil::tohex(kSource));
  }
  std::remove(soft.c_str());
  std::remove(hard.c_str());
  std::remove(in.c_str());
}

TEST(Smfcopy, FailedReadExitsOneAndLeavesNoOutput) {
  const std::string in = testutil::tmppath("smfcopy-bad") + ".mid";
  const std::string out = testutil::tmppath("smfcopy-bad-out") + ".mid";
  // A valid note comes before the F1 byte, so the error is met inside the track, after good events
  // have been read.
  testutil::writefile(in, smf(0, 96, {"00 90 3C 40  00 F1 00  00 FF 2F 00"}));
  const testutil::Run run = testutil::run(testutil::shellquote(SMFCOPY_PATH) + " " +
                                          testutil::shellquote(in) + " " + testutil::shellquote(out));
  // Status 1 marks a failure while working on the files, as opposed to 2 for a refused command
  // line.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("smfcopy: " + in + ": unexpected command byte F1"), std::string::npos)
      << run.err;
  EXPECT_FALSE(testutil::fileexists(out));
  std::remove(in.c_str());
}

TEST(Smfcopy, FailedWriteExitsOne) {
  // On Linux, writes to /dev/full fail with "no space left on device", which gives a full disk
  // without filling one.
  VARNIX_SKIP_UNLESS(testutil::fileexists("/dev/full"), "no /dev/full to fail writes");
  // Several windows' worth of events, so that several flushes fail.
  std::string events;
  // Each round adds 8 bytes, a note-on and a note-off with their deltas, so the track holds 8000
  // bytes before its end-of-track event.
  for (int i = 0; i < 1000; ++i) events += "00 90 3C 40  10 80 3C 00 ";
  const std::string in = testutil::tmppath("smfcopy-full") + ".mid";
  testutil::writefile(in, smf(0, 96, {events + "00 FF 2F 00"}));
  const testutil::Run run = testutil::run(testutil::shellquote(SMFCOPY_PATH) + " " +
                                          testutil::shellquote(in) + " /dev/full");
  EXPECT_EQ(run.status, 1);
  // The whole of stderr is compared, so the message must appear exactly once however many flushes
  // fail.
  EXPECT_EQ(run.err, "smfcopy: /dev/full: write error (maybe disk full)\n");
  // A failed read leaves no output file, but here the output is a device, and cleaning up after
  // the error must not delete it.
  EXPECT_TRUE(testutil::fileexists("/dev/full"));
  std::remove(in.c_str());
}

}  // namespace

#endif
