// smfdump: its CSV against midicsv on the shared corpus and on files written
// by tonquil, its records for crafted events, and its command line.
#ifdef SMFDUMP_PATH

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

using testutil::Bytes;
using Result = testutil::Run;

Result smfdump(const std::string& args) { return testutil::run(std::string(SMFDUMP_PATH) + " " + args); }
Result smfdumpfile(const std::string& path) { return smfdump(testutil::shellquote(path)); }
Result midicsv(const std::string& path) { return testutil::run("midicsv " + testutil::shellquote(path)); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool complained(const Result& r) {
  return r.status != 0 || !r.err.empty();
}

std::vector<std::string> listdir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

uint32_t be32(const Bytes& b, std::size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

// A file that begins with a header chunk and whose chunks claim more bytes
// than the file holds.  midicsv reads such a file without a word (it takes
// the missing bytes as zeros or as whatever follows); smfdump's reader finds
// the end of the file and fails.
bool chunksrunpastend(const Bytes& file) {
  if (file.size() < 8 || file[0] != 'M' || file[1] != 'T' || file[2] != 'h' || file[3] != 'd')
    return false;
  std::size_t at = 0;
  while (at + 8 <= file.size()) {
    const uint64_t end = uint64_t{at} + 8 + be32(file, at + 4);
    if (end > file.size()) return true;
    at = static_cast<std::size_t>(end);
  }
  return false;
}

// smfdump and midicsv agree on `path`:
// - where midicsv reads the file cleanly (exit 0, nothing on standard error,
//   no Unknown_event record), smfdump prints the same text, unless the file's
//   chunks run past its end, which smfdump reports;
// - where midicsv rejects the file or meets a status byte it cannot decode
//   (its Unknown_event record, after which it reads data bytes as delta
//   times), smfdump reports an error or a warning, or decodes the message:
//   then both agree up to midicsv's first Unknown_event record, which smfdump
//   prints for the same status at the same time, with the message's data
//   bytes.
// Whenever smfdump fails, what it printed before is what midicsv printed.
void expectagreement(const std::string& path) {
  SCOPED_TRACE(path);
  const Result m = midicsv(path);
  const Result s = smfdumpfile(path);
  const std::vector<std::string> ml = lines(m.out), sl = lines(s.out);
  const auto unknown = std::find_if(ml.begin(), ml.end(), [](const std::string& line) {
    return contains(line, ", Unknown_event, ");
  });
  const bool clean = m.status == 0 && m.err.empty() && unknown == ml.end();
  if (s.status != 0) {
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(contains(s.err, "smfdump: " + path + ": ")) << s.err;
    ASSERT_LE(sl.size(), ml.size());
    EXPECT_TRUE(std::equal(sl.begin(), sl.end(), ml.begin())) << s.out;
  }
  if (clean) {
    if (s.status != 0 && chunksrunpastend(testutil::readfile(path))) {
      EXPECT_TRUE(contains(s.err, "smfdump: " + path + ": unexpected end of file")) << s.err;
      return;
    }
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, m.out);
    return;
  }
  if (complained(s)) return;
  const std::size_t first = static_cast<std::size_t>(unknown - ml.begin());
  ASSERT_LT(first, ml.size()) << "midicsv rejected the file, smfdump read it silently:\n" << m.err;
  ASSERT_LT(first, sl.size());
  EXPECT_TRUE(std::equal(ml.begin(), unknown, sl.begin()));
  EXPECT_EQ(sl[first].compare(0, ml[first].size(), ml[first]), 0) << sl[first];
}

TEST(SmfdumpCorpus, AgreesWithMidicsvOnEveryCorpusFile) {
  VARNIX_REQUIRE_CORPUS();
  VARNIX_REQUIRE_MIDICSV();
  const std::string dir = testutil::shareddir() + "/corpus/midi";
  const std::vector<std::string> names = listdir(dir);
  ASSERT_FALSE(names.empty()) << dir;
  for (const std::string& name : names) expectagreement(dir + "/" + name);
}

// tonquil converts one ring tone a file; each line of the corpus files is one.
TEST(SmfdumpCorpus, AgreesWithMidicsvOnFilesWrittenByTonquil) {
  VARNIX_REQUIRE_CORPUS();
  VARNIX_REQUIRE_MIDICSV();
  const std::string probe = testutil::tmppath("probe") + ".mid";
  testutil::run(std::string(TONQUIL_PATH) + " " +
                testutil::shellquote(std::string(VARNIX_SOURCE_DIR) + "/examples/scale.txt") + " " +
                testutil::shellquote(probe));
  const Bytes made = testutil::readfile(probe);
  if (made.size() < 4 || made[0] != 'M' || made[1] != 'T' || made[2] != 'h' || made[3] != 'd')
    GTEST_SKIP() << "skipped: tonquil does not convert ring tones yet";
  const std::string dir = testutil::shareddir() + "/corpus/ringtones";
  int converted = 0;
  for (const std::string& name : listdir(dir)) {
    std::stringstream in(testutil::readtext(dir + "/" + name));
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      SCOPED_TRACE(name + " line " + std::to_string(number));
      const std::string txt = testutil::tmppath("tone") + ".txt", mid = txt + ".mid";
      testutil::writetext(txt, line + "\n");
      const Result t = testutil::run(std::string(TONQUIL_PATH) + " " + testutil::shellquote(txt) + " " +
                                  testutil::shellquote(mid));
      if (t.status == 0) ++converted;
      // A line tonquil rejects leaves an incomplete file, or none: smfdump
      // must then fail where midicsv does.
      if (testutil::fileexists(mid)) expectagreement(mid);
      std::remove(txt.c_str());
      std::remove(mid.c_str());
    }
  }
  EXPECT_GT(converted, 0);
}

// ------------------------------------------------------------ crafted files

// A file with one track holding `events` (hex) followed by an end of track.
Bytes onetrack(const std::string& events, const std::string& header = "00 00 00 01 00 60") {
  Bytes body = testutil::hex(events + " 00 FF 2F 00");
  Bytes file = testutil::hex("'MThd' 00 00 00 06 " + header + " 'MTrk'");
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<unsigned char>(n >> shift));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// The records of track 1 between Start_track and End_track.
std::string trackrecords(const std::string& csv) {
  std::string out;
  for (const std::string& line : lines(csv)) {
    if (line.compare(0, 3, "1, ") != 0 || contains(line, "Start_track") || contains(line, "End_track"))
      continue;
    out += line.substr(3) + "\n";
  }
  return out;
}

struct RecordRow {
  const char* what;
  const char* events;    // hex, inside track 1
  const char* expected;  // its records, without the leading "1, "
  bool likemidicsv;      // midicsv prints the same
};

// Meta events of a length other than their type's read bytes beyond the event
// in midicsv; smfdump keeps to the event and prints it as Unknown_meta_event.
const RecordRow kRecordRows[] = {
    {"text with every kind of byte",
     "00 FF 01 10 00 09 0A 1F 20 22 5C 7E 7F 80 9F A0 A1 E9 FF 61",
     "0, Text_t, \"\\000\\011\\012\\037 \"\"\\\\~\\177\\200\\237\\240\xA1\xE9\xFF" "a\"\n", true},
    {"empty text", "00 FF 01 00", "0, Text_t, \"\"\n", true},
    {"the seven text types",
     "00 FF 01 01 'a' 00 FF 02 01 'b' 00 FF 03 01 'c' 00 FF 04 01 'd' 00 FF 05 01 'e'"
     " 00 FF 06 01 'f' 00 FF 07 01 'g'",
     "0, Text_t, \"a\"\n0, Copyright_t, \"b\"\n0, Title_t, \"c\"\n0, Instrument_name_t, \"d\"\n"
     "0, Lyric_t, \"e\"\n0, Marker_t, \"f\"\n0, Cue_point_t, \"g\"\n",
     true},
    {"text types 8 to 15 are unknown meta events", "00 FF 08 01 'x' 00 FF 0F 02 01 02",
     "0, Unknown_meta_event, 8, 1, 120\n0, Unknown_meta_event, 15, 2, 1, 2\n", true},
    {"sequence number, channel prefix, port", "00 FF 00 02 01 02 00 FF 20 01 05 00 FF 21 01 03",
     "0, Sequence_number, 258\n0, Channel_prefix, 5\n0, MIDI_port, 3\n", true},
    {"tempo and time signatures",
     "00 FF 51 03 07 A1 20 00 FF 58 04 06 03 18 08 00 FF 58 04 04 10 18 08",
     "0, Tempo, 500000\n0, Time_signature, 6, 3, 24, 8\n0, Time_signature, 4, 16, 24, 8\n", true},
    {"key signatures, valid or not", "00 FF 59 02 FD 01 00 FF 59 02 08 00 00 FF 59 02 00 02",
     "0, Key_signature, -3, \"minor\"\n0, Key_signature, 8, \"major\"\n"
     "0, Key_signature, 0, \"minor\"\n",
     true},
    {"SMPTE offset with its rate bits", "00 FF 54 05 61 02 03 04 05",
     "0, SMPTE_offset, 97, 2, 3, 4, 5\n", true},
    {"sequencer-specific and unknown meta events", "05 FF 7F 03 00 01 02 00 FF 60 02 09 08 00 FF 60 00",
     "5, Sequencer_specific, 3, 0, 1, 2\n5, Unknown_meta_event, 96, 2, 9, 8\n"
     "5, Unknown_meta_event, 96, 0\n",
     true},
    {"known meta types of another length", "00 FF 51 02 07 A1 00 FF 00 00 00 FF 20 02 05 06 00 FF 54 02 61 02",
     "0, Unknown_meta_event, 81, 2, 7, 161\n0, Unknown_meta_event, 0, 0\n"
     "0, Unknown_meta_event, 32, 2, 5, 6\n0, Unknown_meta_event, 84, 2, 97, 2\n",
     false},
    {"channel messages, note-on with velocity 0 kept",
     "00 80 3C 40 01 91 3C 00 01 A2 3C 10 01 B3 07 64 01 C4 05 01 D5 22 01 E6 00 40 01 10 20",
     "0, Note_off_c, 0, 60, 64\n1, Note_on_c, 1, 60, 0\n2, Poly_aftertouch_c, 2, 60, 16\n"
     "3, Control_c, 3, 7, 100\n4, Program_c, 4, 5\n5, Channel_aftertouch_c, 5, 34\n"
     "6, Pitch_bend_c, 6, 8192\n7, Pitch_bend_c, 6, 4112\n",
     true},
    {"running status of notes", "00 90 3C 64 60 3C 00 00 3E 64",
     "0, Note_on_c, 0, 60, 100\n96, Note_on_c, 0, 60, 0\n96, Note_on_c, 0, 62, 100\n", true},
    {"pitch-bend range as its three control changes", "00 B0 65 00 00 B0 64 00 00 B0 06 0C",
     "0, Control_c, 0, 101, 0\n0, Control_c, 0, 100, 0\n0, Control_c, 0, 6, 12\n", true},
    {"reset messages as plain system exclusive, F7 as a packet",
     "00 F0 05 7E 7F 09 01 F7 00 F0 0A 41 10 42 12 40 00 7F 00 41 F7 00 F7 03 01 02 F7",
     "0, System_exclusive, 5, 126, 127, 9, 1, 247\n"
     "0, System_exclusive, 10, 65, 16, 66, 18, 64, 0, 127, 0, 65, 247\n"
     "0, System_exclusive_packet, 3, 1, 2, 247\n",
     true},
    {"system real-time bytes under midicsv's name", "00 F8 00 FE",
     "0, Unknown_event, F8x\n0, Unknown_event, FEx\n", true},
    {"song position and song select with their data", "00 F2 2C 02 00 F3 07",
     "0, Unknown_event, F2x, 44, 2\n0, Unknown_event, F3x, 7\n", false},
};

class SmfdumpRecords : public ::testing::TestWithParam<RecordRow> {};

TEST_P(SmfdumpRecords, PrintsTheRecordsOfMidicsv) {
  const RecordRow& row = GetParam();
  const std::string path = testutil::tmppath("records") + ".mid";
  testutil::writefile(path, onetrack(row.events));
  const Result s = smfdumpfile(path);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(trackrecords(s.out), row.expected);
  if (row.likemidicsv && testutil::haveprogram("midicsv")) {
    EXPECT_EQ(s.out, midicsv(path).out);
  }
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Events, SmfdumpRecords, ::testing::ValuesIn(kRecordRows),
                         [](const ::testing::TestParamInfo<RecordRow>& info) {
                           // The row's description in snake_case.
                           std::string name;
                           for (const char* c = info.param.what; *c; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) {
                               name += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
                             } else if (!name.empty() && name.back() != '_') {
                               name += '_';
                             }
                           }
                           while (!name.empty() && name.back() == '_') name.pop_back();
                           return name;
                         });

TEST(SmfdumpFile, FramesTracksWithHeaderStartEndAndEndOfFile) {
  const std::string path = testutil::tmppath("frame") + ".mid";
  // Time-code division (25 frames of 40 units), and a track ending at 288.
  testutil::writefile(path, onetrack("00 90 3C 40 82 20 80 3C 00", "00 01 00 01 E7 28"));
  const Result s = smfdumpfile(path);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out,
            "0, 0, Header, 1, 1, -6360\n1, 0, Start_track\n1, 0, Note_on_c, 0, 60, 64\n"
            "1, 288, Note_off_c, 0, 60, 0\n1, 288, End_track\n0, 0, End_of_file\n");
  if (testutil::haveprogram("midicsv")) {
    EXPECT_EQ(s.out, midicsv(path).out);
  }
  std::remove(path.c_str());
}

// Meta data and system exclusive larger than the reader's window reach
// smfdump as a region of the file: a file of more than 32767 bytes is read
// through a 1024-byte window.
TEST(SmfdumpFile, PrintsDataLargerThanTheWindowFromTheFile) {
  std::string events = "00 FF 01 97 60";  // text of 3040 bytes
  for (int i = 0; i < 3040; ++i) events += i % 2 ? " 22" : " 0A";
  events += " 00 F0 97 61";  // sysex of 3041 bytes
  for (int i = 0; i < 3040; ++i) events += " 05";
  events += " F7 00 F7 83 74";  // packet of 500 bytes
  for (int i = 0; i < 499; ++i) events += " 7F";
  events += " F7 00 FF 7F 82 C3 60";  // sequencer-specific data of 41440 bytes
  for (int i = 0; i < 41440; ++i) events += " 01";
  const std::string path = testutil::tmppath("large") + ".mid";
  testutil::writefile(path, onetrack(events));
  const Result s = smfdumpfile(path);
  EXPECT_EQ(s.status, 0) << s.err;
  std::string text = "0, Text_t, \"";
  for (int i = 0; i < 1520; ++i) text += "\\012\"\"";
  std::string sysex = "0, System_exclusive, 3041", packet = "0, System_exclusive_packet, 500";
  for (int i = 0; i < 3040; ++i) sysex += ", 5";
  for (int i = 0; i < 499; ++i) packet += ", 127";
  std::string specific = "0, Sequencer_specific, 41440";
  for (int i = 0; i < 41440; ++i) specific += ", 1";
  EXPECT_EQ(trackrecords(s.out), text + "\"\n" + sysex + ", 247\n" + packet + ", 247\n" + specific + "\n");
  if (testutil::haveprogram("midicsv")) {
    EXPECT_EQ(s.out, midicsv(path).out);
  }
  std::remove(path.c_str());
}

// Tick times count on past 2^32: 260 notes 16777215 ticks apart (the
// largest delta short of an unrealistic pause, at 32767 ticks per quarter
// note and a tempo of 1 microsecond per quarter note, so that no pause lasts
// an hour) end after 4362075900 ticks.
TEST(SmfdumpFile, TickTimesDoNotWrapAt32Bits) {
  std::string events = "00 FF 51 03 00 00 01  00 90 3C 40";
  for (int i = 1; i < 260; ++i) events += i % 2 ? " 87 FF FF 7F 3C 00" : " 87 FF FF 7F 3C 40";
  const std::string path = testutil::tmppath("longtime") + ".mid";
  testutil::writefile(path, onetrack(events, "00 00 00 01 7F FF"));
  const uint64_t last = uint64_t{259} * 0xFFFFFF;
  static_assert(uint64_t{259} * 0xFFFFFF > 0xFFFFFFFFu);

  const Result plain = smfdumpfile(path);
  EXPECT_EQ(plain.status, 0) << plain.err;
  const std::vector<std::string> pl = lines(plain.out);
  ASSERT_EQ(pl.size(), 265u);  // header, track start, tempo, notes, track end, file end
  EXPECT_EQ(pl[pl.size() - 3], "1, " + std::to_string(last) + ", Note_on_c, 0, 60, 0");
  EXPECT_EQ(pl[pl.size() - 2], "1, " + std::to_string(last) + ", End_track");

  const Result merged = smfdump("-m " + testutil::shellquote(path));
  EXPECT_EQ(merged.status, 0) << merged.err;
  const std::vector<std::string> ml = lines(merged.out);
  ASSERT_GE(ml.size(), 3u);
  EXPECT_EQ(ml[ml.size() - 2].compare(0, 3 + std::to_string(last).size() + 2,
                                      "1, " + std::to_string(last) + ", "),
            0)
      << ml[ml.size() - 2];
  if (testutil::haveprogram("midicsv")) {
    EXPECT_EQ(plain.out, midicsv(path).out);
  }
  std::remove(path.c_str());
}

// 1,300 notes 59 minutes apart (tempo 500000, 96 ticks a quarter) last
// longer than a 32-bit millisecond clock counts: the merged dump's column
// runs on past 2^32 and never goes back.
TEST(SmfdumpMerged, MillisecondsDoNotWrapAt32Bits) {
  std::string events = "00 90 3C 40 00 80 3C 00";
  for (int i = 1; i < 1300; ++i) events += " A9 BE 00 90 3C 40 00 80 3C 00";  // 679,680 ticks
  const std::string path = testutil::tmppath("longms") + ".mid";
  testutil::writefile(path, onetrack(events, "00 00 00 01 00 60"));
  const Result merged = smfdump("-m " + testutil::shellquote(path));
  EXPECT_EQ(merged.status, 0) << merged.err;
  const std::vector<std::string> ml = lines(merged.out);
  ASSERT_EQ(ml.size(), 2u + 2600u + 1u);  // header, notes, track end, file end
  uint64_t previous = 0;
  for (std::size_t i = 1; i + 1 < ml.size(); ++i) {
    std::stringstream fields(ml[i]);
    std::string track, tick, ms;
    std::getline(fields, track, ',');
    std::getline(fields, tick, ',');
    std::getline(fields, ms, ',');
    const uint64_t now = std::stoull(ms);
    ASSERT_GE(now, previous) << ml[i];
    previous = now;
  }
  EXPECT_EQ(ml[ml.size() - 2], "1, 882904320, 4598460000, End_track");
  std::remove(path.c_str());
}

#ifdef SMFCOPY_PATH
// A warning that comes again is said once, in the library's words, with the
// track and tick of its first place and the count of the others: alike in
// the plain and the merged dump and in the copy.
TEST(SmfdumpFile, RepeatedWarningsSaidOnceWithTheirCount) {
  const std::string path = testutil::tmppath("repeated") + ".mid";
  testutil::writefile(path, testutil::hex("'MThd' 00 00 00 06 00 00 00 01 00 60"
                                          "'MTrk' 00 00 00 11  00 90 3C A8  0A 3C A8  0A 3E A8"
                                          "00 3E 00  00 FF 2F 00"));
  const std::string said = ": warning: invalid note velocity used, track 1 tick 0, and 2 more\n";
  for (const std::string& program : {std::string(SMFDUMP_PATH), std::string(SMFDUMP_PATH) + " -m",
                                    std::string(SMFCOPY_PATH) + " -o /dev/null"}) {
    SCOPED_TRACE(program);
    const Result r = testutil::run(program + " " + testutil::shellquote(path));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string name = program.find("smfcopy") != std::string::npos ? "smfcopy" : "smfdump";
    EXPECT_EQ(r.err, name + ": " + path + said);
  }
  std::remove(path.c_str());
}
#endif

// The reader's warnings go to standard error and the dump goes on; the
// bytes after an end of track inside the chunk are read as events.
TEST(SmfdumpFile, ReportsWarningsAndGoesOn) {
  const std::string path = testutil::tmppath("warn") + ".mid";
  Bytes file = testutil::hex(
      "'MThd' 00 00 00 06 00 00 00 02 00 60"
      " 'MTrk' 00 00 00 0B 00 90 3C 40 0A FF 2F 00 00 3E 40"
      " 'MTrk' 00 00 00 04 00 FF 2F 00");
  testutil::writefile(path, file);
  const Result s = smfdumpfile(path);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.err, "smfdump: " + path + ": warning: wrong midi type\nsmfdump: " + path +
                       ": warning: 3 bytes garbage at end of track 1, track 1 tick 10\n");
  EXPECT_EQ(s.out,
            "0, 0, Header, 0, 2, 96\n1, 0, Start_track\n1, 0, Note_on_c, 0, 60, 64\n"
            "1, 10, Note_on_c, 0, 62, 64\n1, 10, End_track\n2, 0, Start_track\n2, 0, End_track\n"
            "0, 0, End_of_file\n");
  std::remove(path.c_str());
}

// ------------------------------------------------------------ merged

// Track 2's tempo change at tick 48 sets the pace of both tracks from there
// on; events due together come in track order, then in file order.
TEST(SmfdumpMerged, PrintsAllTracksInTimeOrderWithMilliseconds) {
  const std::string path = testutil::tmppath("merged") + ".mid";
  testutil::writefile(path, testutil::hex(
                                "'MThd' 00 00 00 06 00 01 00 02 00 60"
                                " 'MTrk' 00 00 00 10 00 90 3C 40 60 80 3C 00 60 90 3E 40 00 FF 2F 00"
                                " 'MTrk' 00 00 00 14 01 FF 01 01 'x' 2F FF 51 03 0F 42 40"
                                " 30 90 40 40 00 FF 2F 00"));
  const Result s = smfdump("-m " + testutil::shellquote(path));
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.out,
            "0, 0, 0, Header, 1, 2, 96\n"
            "1, 0, 0, Note_on_c, 0, 60, 64\n"
            "2, 1, 5, Text_t, \"x\"\n"  // 1 tick of 5.2 ms
            "2, 48, 250, Tempo, 1000000\n"
            "1, 96, 750, Note_off_c, 0, 60, 0\n"
            "2, 96, 750, Note_on_c, 0, 64, 64\n"
            "2, 96, 750, End_track\n"
            "1, 192, 1750, Note_on_c, 0, 62, 64\n"
            "1, 192, 1750, End_track\n"
            "0, 0, 0, End_of_file\n");
  std::remove(path.c_str());
}

// "track, ticks, ms, type[, fields]" -> its first three fields and the rest.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t comma = line.find(", ", at);
    if (comma == std::string::npos) break;
    out.push_back(line.substr(at, comma - at));
    at = comma + 2;
  }
  out.push_back(line.substr(at));
  return out;
}

// On every corpus file that smfdump reads track by track, the merged dump
// holds the same records (End_track at each track's end-of-track event, no
// Start_track), in order of time, and each record's milliseconds are its
// ticks converted through the tempo events met so far, exactly, rounded
// down.
TEST(SmfdumpMerged, HoldsTheRecordsOfTheTrackDumpInTimeOrder) {
  VARNIX_REQUIRE_CORPUS();
  const std::string dir = testutil::shareddir() + "/corpus/midi";
  int compared = 0;
  for (const std::string& name : listdir(dir)) {
    const std::string path = dir + "/" + name;
    const Result plain = smfdumpfile(path);
    if (plain.status != 0 || !plain.err.empty()) continue;
    SCOPED_TRACE(name);
    const Result merged = smfdump("--merged " + testutil::shellquote(path));
    ASSERT_EQ(merged.status, 0) << merged.err;
    std::vector<std::string> expected, got;
    for (const std::string& line : lines(plain.out))
      if (!contains(line, ", Start_track") && line.compare(0, 3, "0, ") != 0) expected.push_back(line);
    const std::vector<std::string> ml = lines(merged.out);
    ASSERT_GE(ml.size(), 2u);
    const std::vector<std::string> head = fields(ml.front());
    ASSERT_EQ(head.size(), 4u);
    const uint64_t division = std::stoul(head[3].substr(head[3].rfind(", ") + 2));
    uint64_t tempo = 500000, previous = 0, micros = 0;  // micros * 1000 / division
    for (std::size_t i = 1; i + 1 < ml.size(); ++i) {
      const std::vector<std::string> f = fields(ml[i]);
      ASSERT_EQ(f.size(), 4u) << ml[i];
      const uint64_t ticks = std::stoul(f[1]);
      ASSERT_GE(ticks, previous) << ml[i];
      micros += (ticks - previous) * tempo;
      previous = ticks;
      EXPECT_EQ(std::stoul(f[2]), micros / (division * 1000)) << ml[i];
      if (f[3].compare(0, 7, "Tempo, ") == 0) tempo = std::stoul(f[3].substr(7));
      got.push_back(f[0] + ", " + f[1] + ", " + f[3]);
    }
    EXPECT_EQ(ml.back(), "0, 0, 0, End_of_file");
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    ++compared;
  }
  EXPECT_GT(compared, 50);
}

}  // namespace

#endif  // SMFDUMP_PATH
