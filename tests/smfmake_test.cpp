// smfmake: CSV records back to a Standard MIDI File.  Against csvmidi on the
// dump of every corpus file, back through smfdump unchanged, and every kind
// of bad CSV named by line and field with no output file left.
#if defined(SMFMAKE_PATH) && defined(SMFDUMP_PATH)

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/corpus.h"
#include "support/testutil.h"

namespace {

using testutil::Bytes;
using testutil::hex;
using Result = testutil::Run;
using testutil::run;
using testutil::shellquote;
using testutil::tohex;

// The caller quotes the paths in args itself, since args goes to the shell as it stands and may
// hold options and several names. smfdump below takes one bare path and quotes it here.
Result smfmake(const std::string& args) { return run(shellquote(SMFMAKE_PATH) + " " + args); }
Result smfdump(const std::string& path) { return run(shellquote(SMFDUMP_PATH) + " " + shellquote(path)); }

// smfdump prints, smfmake writes, csvmidi writes the same bytes from the same
// CSV (where csvmidi takes it without a word), and smfdump prints the CSV
// again.
TEST(Smfmake, CorpusDumpsMakeWhatCsvmidiMakesAndDumpBack) {
  VARNIX_REQUIRE_CORPUS();
  // csvmidi is optional on a developer's machine but required in CI. FAIL() returns from the test,
  // so the note and the round trip alone are reached only outside CI.
  const bool csvmidi = testutil::haveprogram("csvmidi");
  if (!csvmidi) {
    if (testutil::inci()) FAIL() << "required in CI: csvmidi is not installed (apt-get install midicsv)";
    std::cerr << "note: csvmidi is not installed; only the round trip is checked\n";
  }
  // compared can grow by two for each file, once without -x and once with it; roundtrips grows by
  // one.
  int compared = 0, roundtrips = 0;
  for (const std::string& file : corpus::midifiles()) {
    // One test walks many files, so the trace puts the file's name into any failure below.
    SCOPED_TRACE(file);
    const Result dump = smfdump(file);
    if (dump.status != 0) continue;  // a file smfdump rejects has no CSV to make
    const std::string csv = testutil::tmppath("make") + ".csv";
    const std::string ours = testutil::tmppath("make") + ".mid";
    testutil::writetext(csv, dump.out);
    const Result made = smfmake(shellquote(csv) + " " + shellquote(ours));
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    if (csvmidi) {
      // With -x as without: a status byte for every event.
      for (const std::string x : {"", "-x "}) {
        // The plain pass checks the file already made above; the -x pass needs a file of its own,
        // because ours is still read by smfdump after this loop.
        const std::string mine = x.empty() ? ours : testutil::tmppath("make-x") + ".mid";
        if (!x.empty()) {
          const Result expanded = smfmake(x + shellquote(csv) + " " + shellquote(mine));
          ASSERT_EQ(expanded.status, 0) << expanded.err;
        }
        const std::string theirs = testutil::tmppath("csvmidi") + ".mid";
        const Result ref = run("csvmidi " + x + shellquote(csv) + " " + shellquote(theirs));
        // A refusal or any message from csvmidi means its output is no reference for this file, so
        // the comparison is left out and not counted.
        if (ref.status == 0 && ref.err.empty()) {
          EXPECT_EQ(tohex(testutil::readfile(mine)), tohex(testutil::readfile(theirs))) << x;
          ++compared;
        }
        std::remove(theirs.c_str());
        // In the plain pass mine is ours, which the round trip still needs, so only the -x file
        // goes here.
        if (!x.empty()) std::remove(mine.c_str());
      }
    }
    const Result back = smfdump(ours);
    EXPECT_EQ(back.status, 0) << back.err;
    // The two dumps are compared as text, so any change of order, time, quoting or header count
    // between them fails.
    EXPECT_EQ(back.out, dump.out);
    ++roundtrips;
    std::remove(csv.c_str());
    std::remove(ours.c_str());
  }
  // Without these lower bounds the test would pass when smfdump rejected every file or csvmidi
  // complained about each of them.
  EXPECT_GT(roundtrips, 50);
  if (csvmidi) {
    EXPECT_GT(compared, 80);
  }
}

// The encodings csvmidi uses: running status for every channel message (a
// status byte for each with -x), a Note_off_c kept as 8n, sysex and packets
// as given, the Header's track count as given, each End_track at its own
// time.
TEST(Smfmake, WritesTheseBytes) {
  const std::string csv = testutil::tmppath("bytes") + ".csv";
  const std::string out = testutil::tmppath("bytes") + ".mid";
  const std::string expanded = testutil::tmppath("bytes-x") + ".mid";
  // Past the C++ escapes the title reads "a""\\\001" in the CSV: a doubled quote is one quote, a
  // doubled backslash is one backslash, and three octal digits are one byte, which gives 61 22 5C
  // 01 with length 4. The Header claims 3 tracks while one follows, and the claimed number is what
  // must come out.
  testutil::writetext(csv,
                      "0, 0, Header, 1, 3, 96\n"
                      "1, 0, Start_track\n"
                      "1, 0, Title_t, \"a\"\"\\\\\\001\"\n"
                      "1, 0, Control_c, 0, 7, 100\n"
                      "1, 0, Control_c, 0, 10, 64\n"
                      "1, 0, Note_on_c, 0, 60, 100\n"
                      "1, 10, Note_off_c, 0, 60, 0\n"
                      "1, 10, Note_on_c, 0, 61, 0\n"
                      "1, 20, System_exclusive, 3, 1, 2, 247\n"
                      "1, 20, System_exclusive_packet, 1, 5\n"
                      "1, 20, Time_signature, 6, 3, 24, 8\n"
                      "1, 30, End_track\n"
                      "0, 0, End_of_file\n");
  const Result made = smfmake(shellquote(csv) + " " + shellquote(out));
  ASSERT_EQ(made.status, 0) << made.err;
  // Times in the CSV are absolute and the file holds differences: End_track at 30 after an event
  // at 20 gives 0A. The second Control_c leaves out its B0 because the status is unchanged,
  // whereas the notes go 90, 80, 90 and write each status. The Note_on_c with velocity 0 stays a
  // 90. The track's events add up to 49 bytes, the 31 in its length.
  EXPECT_EQ(tohex(testutil::readfile(out)),
            tohex(hex("'MThd' 00 00 00 06  00 01  00 03  00 60"
                      "'MTrk' 00 00 00 31"
                      "00 FF 03 04 61 22 5C 01"
                      "00 B0 07 64  00 0A 40"
                      "00 90 3C 64  0A 80 3C 00  00 90 3D 00"
                      "0A F0 03 01 02 F7  00 F7 01 05"
                      "00 FF 58 04 06 03 18 08"
                      "0A FF 2F 00")));
  // The output is named by --output= here and by position above, so both ways of naming it are
  // exercised.
  const Result x = smfmake("-x " + shellquote(csv) + " --output=" + shellquote(expanded));
  ASSERT_EQ(x.status, 0) << x.err;
  // The one difference from the plain file is the B0 before 0A 40, which makes the track 50 bytes
  // long, 32 in hexadecimal.
  EXPECT_EQ(tohex(testutil::readfile(expanded)),
            tohex(hex("'MThd' 00 00 00 06  00 01  00 03  00 60"
                      "'MTrk' 00 00 00 32"
                      "00 FF 03 04 61 22 5C 01"
                      "00 B0 07 64  00 B0 0A 40"
                      "00 90 3C 64  0A 80 3C 00  00 90 3D 00"
                      "0A F0 03 01 02 F7  00 F7 01 05"
                      "00 FF 58 04 06 03 18 08"
                      "0A FF 2F 00")));
  std::remove(csv.c_str());
  std::remove(out.c_str());
  std::remove(expanded.c_str());
}

// "-", or no name at all, is standard input and standard output.
TEST(Smfmake, StandardInputToStandardOutput) {
  for (const std::string names : {" - -", "", " -"}) {
    // od turns the binary output into text that can be compared: -An drops the offsets and -v
    // keeps repeated lines from being folded into a star.
    const Result made = run("printf '0, 0, Header, 0, 1, 96\\n1, 0, Start_track\\n1, 5, End_track\\n"
                            "0, 0, End_of_file\\n' | " +
                            shellquote(SMFMAKE_PATH) + names + " | od -An -tx1 -v");
    EXPECT_EQ(made.status, 0) << made.err;
    std::string bytes;
    // od starts a new line after 16 bytes and puts a blank before each byte, so dropping the
    // newlines leaves one even string whatever the length.
    for (char c : made.out)
      if (c != '\n') bytes += c;
    EXPECT_EQ(bytes, " 4d 54 68 64 00 00 00 06 00 00 00 01 00 60 4d 54 72 6b 00 00 00 04 05 ff 2f 00")
        << names;
  }
}

struct BadCase {
  // It becomes part of the test's name, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* name;
  std::string csv;      // "HEAD" stands for a header and a track start
  std::string message;  // after "smfmake: <file>:"
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadCase; without it a failing case would be printed as raw bytes.
void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

// The fixture has no state; it only ties the parameter type to the TEST_P and to the list of
// cases.
class SmfmakeRejects : public testing::TestWithParam<BadCase> {};

TEST_P(SmfmakeRejects, NamesLineAndFieldAndLeavesNoFile) {
  const BadCase& c = GetParam();
  std::string text = c.csv;
  const std::string head = "0, 0, Header, 1, 1, 96\n1, 0, Start_track\n";
  // rfind with position 0 matches only at the start of the text. A case without HEAD is the whole
  // CSV as given, which the header cases and the empty input need.
  if (text.rfind("HEAD", 0) == 0) text = head + text.substr(4);
  const std::string csv = testutil::tmppath("bad") + ".csv";
  const std::string out = testutil::tmppath("bad") + ".mid";
  testutil::writetext(csv, text);
  // With -z the first bad record ends the run, so exactly one message is expected and the rest of
  // the CSV does not matter.
  const Result made = smfmake("-z " + shellquote(csv) + " " + shellquote(out));
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(made.err, "smfmake: " + csv + ":" + c.message + "\n");
  // Since no file may be there, only the CSV is removed below.
  EXPECT_FALSE(testutil::fileexists(out));
  std::remove(csv.c_str());
}

// This is a plain pointer, so a case must make one side a std::string before adding it; two
// literals cannot be joined with +.
const char* const kEnd = "1, 9, End_track\n0, 0, End_of_file\n";

// The field counts in the messages leave out track, time and type: "Note_off_c, 0, 60" has 2 of
// its 3. The sysex case declares 3 bytes and gives two, 1 and 247. The merged dump is known by its
// type standing in the fourth column instead of the third.
INSTANTIATE_TEST_SUITE_P(
    Smfmake, SmfmakeRejects,
    testing::Values(
        BadCase{"velocity_out_of_range", std::string("HEAD1, 0, Note_on_c, 0, 60, 300\n") + kEnd,
                "3: Note_on_c: velocity 300 out of range 0-127"},
        BadCase{"channel_out_of_range", std::string("HEAD1, 0, Program_c, 16, 1\n") + kEnd,
                "3: Program_c: channel 16 out of range 0-15"},
        BadCase{"not_a_number", std::string("HEAD1, 0, Control_c, 0, seven, 1\n") + kEnd,
                "3: Control_c: controller 'seven' is not a number"},
        BadCase{"missing_field", std::string("HEAD1, 0, Note_off_c, 0, 60\n") + kEnd,
                "3: Note_off_c: 3 fields expected, 2 found"},
        BadCase{"extra_field", std::string("HEAD1, 0, Tempo, 500000, 7\n") + kEnd,
                "3: Tempo: 1 field expected, 2 found"},
        BadCase{"time_goes_back",
                std::string("HEAD1, 10, Note_on_c, 0, 60, 1\n1, 5, Note_on_c, 0, 60, 0\n") + kEnd,
                "4: Note_on_c: time 5 before the previous event's 10"},
        BadCase{"sysex_length_disagrees", std::string("HEAD1, 0, System_exclusive, 3, 1, 247\n") + kEnd,
                "3: System_exclusive: length 3 but 2 bytes given"},
        BadCase{"unknown_record", std::string("HEAD1, 0, Note_c, 0, 1\n") + kEnd,
                "3: Note_c: unknown record type"},
        BadCase{"unclosed_text", std::string("HEAD1, 0, Text_t, \"abc\n") + kEnd,
                "3: Text_t: text without its closing quote"},
        BadCase{"wrong_track_number", std::string("HEAD2, 0, Note_on_c, 0, 60, 1\n") + kEnd,
                "3: Note_on_c: track 2 inside track 1"},
        BadCase{"event_outside_track", "0, 0, Header, 1, 1, 96\n1, 0, Tempo, 1\n",
                "2: Tempo: record outside a track (no Start_track before it)"},
        BadCase{"header_not_first", "1, 0, Start_track\n",
                "1: Start_track: the first record must be the Header"},
        BadCase{"track_without_end", "HEAD0, 0, End_of_file\n",
                "3: End_of_file: track 1 has no End_track"},
        BadCase{"merged_dump", "0, 0, 0, Header, 1, 1, 96\n1, 0, 0, Tempo, 500000\n",
                "1: a merged dump (smfdump -m, with milliseconds before the type); smfmake "
                "reads the dump of smfdump without -m"},
        BadCase{"format_3", "0, 0, Header, 3, 1, 96\n1, 0, Start_track\n" + std::string(kEnd),
                "1: Header: format 3: invalid midi version (a reader takes formats 0, 1 and 2)"},
        // Messages about the whole file carry no line.
        BadCase{"no_end_of_file", "HEAD1, 0, End_track\n", " no End_of_file record"},
        BadCase{"empty_input", "", " no Header record"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without -z, as csvmidi: a bad event record is named and skipped, the file
// is made of the others, and the status says that records were lost; a bad
// record of the structure still leaves no file.
struct SkipCase {
  const char* name;
  // It is put directly before the quoted path, so an option must end in a blank, as "--clip "
  // does.
  std::string options;
  std::string events;   // between the track's start and its end
  int status;
  // Every line must end in a newline, since the loop that builds the expected text steps from one
  // newline to the next.
  std::string err;      // after "smfmake: <file>", each line
  std::string dumped;   // the events as smfdump prints the file made; "-": no file
};

void PrintTo(const SkipCase& c, std::ostream* out) { *out << c.name; }

class SmfmakeSkips : public testing::TestWithParam<SkipCase> {};

TEST_P(SmfmakeSkips, BadRecordsAndMakesTheRest) {
  const SkipCase& c = GetParam();
  const std::string csv = testutil::tmppath("skip") + ".csv";
  const std::string out = testutil::tmppath("skip") + ".mid";
  // The frame around the events is the same in every case, so only the events decide the outcome.
  testutil::writetext(csv, "0, 0, Header, 0, 1, 96\n1, 0, Start_track\n" + c.events +
                               "1, 50, End_track\n0, 0, End_of_file\n");
  const Result made = smfmake(c.options + shellquote(csv) + " " + shellquote(out));
  EXPECT_EQ(made.status, c.status);
  std::string expected;
  for (std::size_t at = 0; at < c.err.size();) {
    const std::size_t end = c.err.find('\n', at);
    expected += "smfmake: " + csv + c.err.substr(at, end + 1 - at);
    at = end + 1;
  }
  EXPECT_EQ(made.err, expected);
  // "-" is kept apart from the empty string, which stands for a file that was made but has no
  // events left between its track's start and end.
  if (c.dumped == "-") {
    EXPECT_FALSE(testutil::fileexists(out));
  } else {
    // The file is judged by its dump, so a case lists the surviving records as CSV instead of
    // bytes.
    const Result back = smfdump(out);
    EXPECT_EQ(back.out, "0, 0, Header, 0, 1, 96\n1, 0, Start_track\n" + c.dumped +
                            "1, 50, End_track\n0, 0, End_of_file\n");
  }
  std::remove(csv.c_str());
  std::remove(out.c_str());
}

// Four of the five records have a value out of range, and the second has two, note 200 and
// velocity 300. Skipping names only the first bad field of a record, the note here; clipping
// brings both to 127.
const std::string kOutOfRange =
    "1, 0, Note_on_c, 0, 60, 255\n1, 10, Note_on_c, 0, 200, 300\n1, 20, Note_on_c, 0, 60, 168\n"
    "1, 30, Pitch_bend_c, 0, 32767\n1, 40, Control_c, 1, 7, 100\n";

// A run that stops early prints no count of skipped records. Clip warnings are gathered by record
// type and field: velocities at ticks 0, 10 and 20 make one line, "tick 0, and 2 more". Clipping
// leaves the status 0, but a channel is never clipped, so channel 16 still loses its record, and
// the 300 beside it is not mentioned.
INSTANTIATE_TEST_SUITE_P(
    Smfmake, SmfmakeSkips,
    testing::Values(
        SkipCase{"bad_records_skipped", "",
                 "1, 0, Note_on_c, 0, 60, 300\n1, 5, Note_on_c, 0, 61, 1\n1, 6, Bogus_c, 1\n"
                 "1, 7, Tempo, x\n1, 8, Note_on_c, 0, 61, 0\n",
                 1,
                 ":3: Note_on_c: velocity 300 out of range 0-127\n:5: Bogus_c: unknown record type\n"
                 ":6: Tempo: tempo 'x' is not a number\n: 3 records skipped\n",
                 "1, 5, Note_on_c, 0, 61, 1\n1, 8, Note_on_c, 0, 61, 0\n"},
        SkipCase{"stop_at_first", "--stop-on-error ",
                 "1, 0, Note_on_c, 0, 60, 300\n1, 6, Bogus_c, 1\n", 1,
                 ":3: Note_on_c: velocity 300 out of range 0-127\n", "-"},
        SkipCase{"bad_start_track_ends_the_run", "", "1, 0, Start_track\n", 1,
                 ":3: Start_track: track 1 has no End_track\n", "-"},
        SkipCase{"out_of_range_skipped", "", kOutOfRange, 1,
                 ":3: Note_on_c: velocity 255 out of range 0-127\n"
                 ":4: Note_on_c: note 200 out of range 0-127\n"
                 ":5: Note_on_c: velocity 168 out of range 0-127\n"
                 ":6: Pitch_bend_c: value 32767 out of range 0-16383\n: 4 records skipped\n",
                 "1, 40, Control_c, 1, 7, 100\n"},
        SkipCase{"out_of_range_clipped", "--clip ", kOutOfRange, 0,
                 ": warning: Note_on_c velocity out of range 0-127, brought into it, track 1 tick "
                 "0, and 2 more\n"
                 ": warning: Note_on_c note out of range 0-127, brought into it, track 1 tick 10\n"
                 ": warning: Pitch_bend_c value out of range 0-16383, brought into it, track 1 "
                 "tick 30\n",
                 "1, 0, Note_on_c, 0, 60, 127\n1, 10, Note_on_c, 0, 127, 127\n"
                 "1, 20, Note_on_c, 0, 60, 127\n1, 30, Pitch_bend_c, 0, 16383\n"
                 "1, 40, Control_c, 1, 7, 100\n"},
        SkipCase{"clip_keeps_channels_checked", "--clip ", "1, 0, Program_c, 16, 300\n", 1,
                 ":3: Program_c: channel 16 out of range 0-15\n: 1 record skipped\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The output is never the input, under any name.
TEST(Smfmake, RefusesToOverwriteItsInput) {
  const std::string csv = testutil::tmppath("same") + ".csv";
  // The symbolic link gives the same file a second name, so comparing the two names as text would
  // not be enough to pass.
  const std::string link = csv + ".mid";
  testutil::writetext(csv, "0, 0, Header, 0, 0, 96\n0, 0, End_of_file\n");
  // Without the link the output would be an ordinary new file and the run would have nothing to
  // refuse.
  ASSERT_EQ(::symlink(csv.c_str(), link.c_str()), 0);
  const Result made = smfmake(shellquote(csv) + " " + shellquote(link));
  // The refusal has status 2, unlike the 1 of a CSV with bad records.
  EXPECT_EQ(made.status, 2);
  EXPECT_EQ(made.err, "smfmake: " + csv + " and " + link +
                          " are the same file; the input is never overwritten\n");
  // The CSV is valid, so only the refusal keeps it from being replaced; reading it back shows that
  // it was not emptied either.
  EXPECT_EQ(testutil::readtext(csv), "0, 0, Header, 0, 0, 96\n0, 0, End_of_file\n");
  std::remove(link.c_str());
  std::remove(csv.c_str());
}

// A failed run keeps an existing output as it was.
TEST(Smfmake, FailureLeavesExistingOutputAlone) {
  const std::string csv = testutil::tmppath("bad") + ".csv";
  const std::string out = testutil::tmppath("kept") + ".mid";
  // There is no -z here, so a bad Tempo alone would be skipped and the output replaced. The
  // missing End_track and End_of_file are what make the whole run fail; keep them out.
  testutil::writetext(csv, "0, 0, Header, 1, 1, 96\n1, 0, Start_track\n1, 0, Tempo, -1\n");
  testutil::writetext(out, "old");
  const Result made = smfmake(shellquote(csv) + " " + shellquote(out));
  EXPECT_EQ(made.status, 1);
  // The old text shows that the output was neither emptied nor removed on the way to the failure.
  EXPECT_EQ(testutil::readtext(out), "old");
  std::remove(csv.c_str());
  std::remove(out.c_str());
}

// Standard output goes through a temporary file (the writer seeks): a
// folder that cannot hold it is named, and nothing is written.
TEST(Smfmake, StandardOutputWithoutATemporaryFolderNamesTheFolder) {
  // TMPDIR is set for smfmake alone, and the CSV is complete though it has no tracks, so the
  // folder is the only thing that can go wrong.
  const Result made = run("printf '0, 0, Header, 0, 0, 96\\n0, 0, End_of_file\\n' | TMPDIR=/nonexistent/tmp " +
                          shellquote(SMFMAKE_PATH) + " - -");
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(made.err,
            "smfmake: standard output: no temporary file in /nonexistent/tmp: No such file or directory\n");
  EXPECT_EQ(made.out, "");
}

}  // namespace

#endif
