// smfinfo: the summary of a file in text and JSON, long lists shortened to
// fit a terminal, every key signature, names with any bytes made valid JSON,
// long pauses read through, several files as JSON Lines, and damaged files.
#ifdef SMFINFO_PATH

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/corpus.h"
#include "support/smfbuild.h"
#include "support/testutil.h"

namespace {

using Result = testutil::Run;
using testutil::Bytes;
using testutil::shellquote;

const std::string kSource = VARNIX_SOURCE_DIR;

// Runs smfinfo with `options` on a file holding `bytes`; "FILE" in the
// expected texts stands for the file's name.
struct Ran {
  Result result;
  std::string path;
};

Ran smfinfo(const Bytes& bytes, const std::string& options = "") {
  Ran r;
  r.path = testutil::tmppath("info") + ".mid";
  testutil::writefile(r.path, bytes);
  r.result = testutil::run(shellquote(SMFINFO_PATH) + " " + options + " " + shellquote(r.path));
  std::remove(r.path.c_str());
  return r;
}

std::string withfile(std::string text, const std::string& path) {
  for (std::size_t at; (at = text.find("FILE")) != std::string::npos;) text.replace(at, 4, path);
  return text;
}

// A conductor track (name, 3/4, G minor, 120 then 60 bpm at tick 384) and a
// track with a piano on channel 1 and drum kit 16 on channel 10: notes 60
// and 36 from 0 to 96, note 72 from 96 to 864.
Bytes song() {
  return smfbuild::smf(
      1, 96,
      {"00 FF 03 04 'Song'  00 FF 58 04 03 02 18 08  00 FF 59 02 FE 01  00 FF 51 03 07 A1 20"
       "83 00 FF 51 03 0F 42 40  00 FF 2F 00",
       "00 FF 03 05 'Piano'  00 C0 00  00 C9 10  00 90 3C 64  00 99 24 64  60 80 3C 40"
       "00 89 24 40  00 90 48 64  86 00 48 00  00 FF 2F 00"});
}

TEST(Smfinfo, SummarisesFile) {
  const Ran r = smfinfo(song());
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.result.err, "");
  EXPECT_EQ(r.result.out, withfile("file:       FILE\n"
                                   "format:     1, 2 tracks, 96 ticks per quarter note\n"
                                   "length:     864 ticks, 0:07.000\n"
                                   "tempo:      120.00 bpm (500000) at 0:00.000 (tick 0)\n"
                                   "            60.00 bpm (1000000) at 0:02.000 (tick 384)\n"
                                   "time:       3/4 at 0:00.000 (tick 0)\n"
                                   "key:        G minor at 0:00.000 (tick 0)\n"
                                   "track 1:    \"Song\"\n"
                                   "            no notes\n"
                                   "track 2:    \"Piano\", channels 1, 10\n"
                                   "            channel 1: Piano\n"
                                   "            channel 10: Dr2 kit\n"
                                   "            3 notes, c2 to c5\n",
                                   r.path));
}

TEST(Smfinfo, JsonHoldsTheSame) {
  const Ran r = smfinfo(song(), "--json");
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.result.out,
            withfile("{\"file\": \"FILE\", \"format\": 1, \"track_count\": 2, \"division\": 96, "
                     "\"ticks_per_quarter_note\": 96, \"frames_per_second\": null, \"ticks_per_frame\": null, "
                     "\"length_ticks\": 864, \"length_ms\": 7000, \"length\": \"0:07.000\", "
                     "\"tempos\": [{\"ticks\": 0, \"milliseconds\": 0, \"tempo\": 500000, \"bpm\": 120.00}, "
                     "{\"ticks\": 384, \"milliseconds\": 2000, \"tempo\": 1000000, \"bpm\": 60.00}], "
                     "\"time_signatures\": [{\"ticks\": 0, \"milliseconds\": 0, \"numerator\": 3, "
                     "\"denominator\": 4, \"clocks_per_click\": 24, \"notated_32nds_per_quarter\": 8}], "
                     "\"key_signatures\": [{\"ticks\": 0, \"milliseconds\": 0, \"sharps\": -2, "
                     "\"mode\": 1, \"valid\": true, \"name\": \"G minor\"}], "
                     "\"tracks\": [{\"track\": 1, \"name\": \"Song\", \"channels\": [], "
                     "\"instruments\": [], \"notes\": 0, \"unended\": 0, \"lowest\": null, \"highest\": null}, "
                     "{\"track\": 2, \"name\": \"Piano\", \"channels\": [1,10], \"instruments\": "
                     "[{\"channel\": 1, \"program\": 0, \"name\": \"Piano\"}, "
                     "{\"channel\": 10, \"program\": 16, \"name\": \"Dr2 kit\"}], \"notes\": 3, "
                     "\"unended\": 0, \"lowest\": {\"key\": 36, \"name\": \"c2\"}, "
                     "\"highest\": {\"key\": 72, \"name\": \"c5\"}}], \"complete\": true, \"error\": null}\n",
                     r.path));
}

struct NameCase {
  const char* name;
  const char* bytes;  // hex of the track name
  const char* json;   // as the JSON string shows it
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class SmfinfoNames : public testing::TestWithParam<NameCase> {};

TEST_P(SmfinfoNames, AreValidJson) {
  const NameCase& c = GetParam();
  const Bytes name = testutil::hex(c.bytes);
  char length[4];
  std::snprintf(length, sizeof length, "%02X", static_cast<unsigned>(name.size()));
  const Ran r = smfinfo(smfbuild::smf(0, 96, {std::string("00 FF 03 ") + length + " " + c.bytes +
                                              " 00 FF 2F 00"}),
                        "--json");
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_NE(r.result.out.find(std::string("\"name\": ") + c.json + ","), std::string::npos)
      << r.result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Smfinfo, SmfinfoNames,
    testing::Values(NameCase{"quote_and_backslash", "22 5C", R"("\"\\")"},
                    NameCase{"control_characters", "01 0A 09 7F", R"("\u0001\n\t\u007f")"},
                    NameCase{"valid_utf8_kept", "'caf' C3 A9", "\"caf\xC3\xA9\""},
                    NameCase{"latin1_byte_escaped", "'caf' E9", R"("caf\u00e9")"},
                    NameCase{"truncated_utf8_escaped", "E2 82", R"("\u00e2\u0082")"},
                    NameCase{"overlong_utf8_escaped", "C0 AF", R"("\u00c0\u00af")"}),
    [](const auto& info) { return std::string(info.param.name); });

// On the drum channel a program names its kit, or, selecting none, itself.
TEST(Smfinfo, DrumProgramsNameTheirKit) {
  const Ran r = smfinfo(smfbuild::smf(0, 96, {"00 C9 19  00 C9 09  00 FF 2F 00"}));
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_NE(r.result.out.find("            channel 10: Dr3 kit, drum program 9\n"), std::string::npos)
      << r.result.out;
}

// Every line of the text within 100 columns: 128 programs on one channel, a
// track name of 200 letters and a long path are cut, saying how much was
// left out; the JSON keeps every program and the whole name.
TEST(Smfinfo, TextFitsTheScreen) {
  std::string events = "00 FF 03 7F";
  for (int i = 0; i < 127; ++i) events += " 'n'";
  for (int program = 0; program < 128; ++program) {
    char event[16];
    std::snprintf(event, sizeof event, " 00 C0 %02X", program);
    events += event;
  }
  const Bytes file = smfbuild::smf(0, 96, {events + " 00 FF 2F 00"});
  const std::string dir = testutil::tmppath("info") + std::string(90, 'd');
  ASSERT_EQ(testutil::run("mkdir " + shellquote(dir)).status, 0);
  const std::string path = dir + "/song.mid";
  testutil::writefile(path, file);
  const Result text = testutil::run(shellquote(SMFINFO_PATH) + " " + shellquote(path));
  const Result json = testutil::run(shellquote(SMFINFO_PATH) + " --json " + shellquote(path));
  testutil::run("rm -r " + shellquote(dir));
  EXPECT_EQ(text.status, 0) << text.err;
  std::size_t lines = 0;
  for (std::size_t at = 0, end; (end = text.out.find('\n', at)) != std::string::npos; at = end + 1, ++lines)
    EXPECT_LE(end - at, 100u) << text.out.substr(at, end - at);
  EXPECT_EQ(lines, 7u) << text.out;
  EXPECT_NE(text.out.find("song.mid\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("track 1:    \"nnnn"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("nnn...\", channel 1\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("            channel 1: Piano, BritePiano, HammerPiano,"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(" more\n"), std::string::npos) << text.out;
  EXPECT_NE(json.out.find("{\"channel\": 1, \"program\": 127, \"name\": \"GunShot\"}"),
            std::string::npos);
  EXPECT_NE(json.out.find("\"name\": \"" + std::string(127, 'n') + "\""), std::string::npos);
}

// A run of empty tracks takes one line; a lone one keeps its own.
TEST(Smfinfo, EmptyTracksTakeOneLine) {
  const Ran r = smfinfo(smfbuild::smf(1, 96, {"00 FF 2F 00", "00 FF 03 01 'x'  00 FF 2F 00", "00 FF 2F 00",
                                              "00 FF 2F 00", "00 FF 2F 00"}));
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  const std::string tracks = r.result.out.substr(r.result.out.find("track 1:"));
  EXPECT_EQ(tracks, "track 1:    (no name)\n            no notes\n"
                    "track 2:    \"x\"\n            no notes\n"
                    "tracks 3 to 5: no name, no notes\n");
}

// The number left out of the programs' line is the number of programs not
// shown: the names on the line and the count add up to all of them.
TEST(Smfinfo, CutListCountsWhatItLeavesOut) {
  std::string events;
  for (int program = 0; program < 40; ++program) {
    char event[16];
    std::snprintf(event, sizeof event, " 00 C3 %02X", program);
    events += event;
  }
  const Ran r = smfinfo(smfbuild::smf(0, 96, {events + " 00 FF 2F 00"}));
  const std::string head = "            channel 4: ";
  const std::size_t at = r.result.out.find(head);
  ASSERT_NE(at, std::string::npos) << r.result.out;
  const std::string line = r.result.out.substr(at + head.size(), r.result.out.find('\n', at) - at - head.size());
  std::size_t names = 1;
  for (char c : line.substr(0, line.rfind(", and "))) names += c == ',';
  const std::size_t more = std::stoul(line.substr(line.rfind(", and ") + 6));
  EXPECT_EQ(names + more, 40u) << line;
}

struct KeyCase {
  const char* name;
  const char* event;  // the meta event's length and data
  const char* text;
  const char* json;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class SmfinfoKeys : public testing::TestWithParam<KeyCase> {};

// Every key signature is listed, an invalid one as what it holds.
TEST_P(SmfinfoKeys, ShowsEveryKeySignature) {
  const KeyCase& c = GetParam();
  const Bytes file = smfbuild::smf(0, 96, {std::string("00 FF 59 02 00 00  60 FF 59 ") + c.event + " 00 FF 2F 00"});
  const Ran text = smfinfo(file);
  EXPECT_EQ(text.result.status, 0) << text.result.err;
  EXPECT_NE(text.result.out.find(std::string("key:        C major at 0:00.000 (tick 0)\n            ") +
                                 c.text + " at 0:00.500 (tick 96)\n"),
            std::string::npos)
      << text.result.out;
  const Ran json = smfinfo(file, "--json");
  EXPECT_NE(json.result.out.find(std::string("{\"ticks\": 96, \"milliseconds\": 500, ") + c.json + "}"),
            std::string::npos)
      << json.result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Smfinfo, SmfinfoKeys,
    testing::Values(
        KeyCase{"seven_sharps_major", "02 07 00", "C# major",
                R"("sharps": 7, "mode": 0, "valid": true, "name": "C# major")"},
        KeyCase{"seven_flats_minor", "02 F9 01", "Ab minor",
                R"("sharps": -7, "mode": 1, "valid": true, "name": "Ab minor")"},
        KeyCase{"mode_ff", "02 00 FF", "no sharps or flats, invalid mode 255",
                R"("sharps": 0, "mode": 255, "valid": false, "name": "no sharps or flats, invalid mode 255")"},
        KeyCase{"flats_with_mode_2", "02 FE 02", "2 flats, invalid mode 2",
                R"("sharps": -2, "mode": 2, "valid": false, "name": "2 flats, invalid mode 2")"},
        KeyCase{"eight_sharps", "02 08 01", "invalid key of 8 sharps, minor",
                R"("sharps": 8, "mode": 1, "valid": false, "name": "invalid key of 8 sharps, minor")"},
        KeyCase{"one_flat_too_many", "02 F8 00", "invalid key of 8 flats, major",
                R"("sharps": -8, "mode": 0, "valid": false, "name": "invalid key of 8 flats, major")"},
        KeyCase{"three_bytes", "03 01 00 00", "invalid key signature of 3 bytes",
                R"("sharps": null, "mode": null, "valid": false, "name": "invalid key signature of 3 bytes")"},
        KeyCase{"no_bytes", "00", "invalid key signature of 0 bytes",
                R"("sharps": null, "mode": null, "valid": false, "name": "invalid key signature of 0 bytes")"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DivisionCase {
  const char* name;
  uint16_t division;
  const char* text;
  const char* json;
};

void PrintTo(const DivisionCase& c, std::ostream* out) { *out << c.name; }

class SmfinfoDivision : public testing::TestWithParam<DivisionCase> {};

// A time-code division is decoded: frames per second and ticks per frame.
TEST_P(SmfinfoDivision, IsDecoded) {
  const DivisionCase& c = GetParam();
  const Bytes file = smfbuild::smf(0, c.division, {"00 90 3C 40  50 80 3C 40  00 FF 2F 00"});
  const Ran text = smfinfo(file);
  EXPECT_NE(text.result.out.find(std::string("format:     0, 1 track, ") + c.text + "\n"), std::string::npos)
      << text.result.out;
  const Ran json = smfinfo(file, "--json");
  EXPECT_NE(json.result.out.find(c.json), std::string::npos) << json.result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Smfinfo, SmfinfoDivision,
    testing::Values(
        DivisionCase{"quarter_notes", 480, "480 ticks per quarter note",
                     R"("division": 480, "ticks_per_quarter_note": 480, "frames_per_second": null, "ticks_per_frame": null)"},
        DivisionCase{"frames_25_by_40", 0xE728, "25 frames per second, 40 ticks per frame",
                     R"("division": -6360, "ticks_per_quarter_note": null, "frames_per_second": 25, "ticks_per_frame": 40)"},
        DivisionCase{"drop_frame_by_1", 0xE301, "29.97 frames per second, 1 tick per frame",
                     R"("division": -7423, "ticks_per_quarter_note": null, "frames_per_second": 29.97, "ticks_per_frame": 1)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two notes with a pause of 2^24 ticks between them: the track is read on
// through the pause, both notes counted and ended, the whole length shown.
TEST(Smfinfo, ReadsThroughLongPauses) {
  const Bytes file = testutil::hex(
      "4d546864000000060000000100604d54726b0000001700903c4060803c0088808000903e4060803e0000ff2f00");
  const Ran text = smfinfo(file);
  EXPECT_EQ(text.result.status, 0) << text.result.err;
  EXPECT_NE(text.result.out.find("length:     16777408 ticks, 1456:22.333\n"), std::string::npos)
      << text.result.out;
  EXPECT_NE(text.result.out.find("            2 notes, c4 to d4\n"), std::string::npos) << text.result.out;
  EXPECT_NE(text.result.err.find("warning: Unrealistic large pause found"), std::string::npos);
  const Ran json = smfinfo(file, "--json");
  EXPECT_NE(json.result.out.find("\"notes\": 2, \"unended\": 0,"), std::string::npos) << json.result.out;
  EXPECT_NE(json.result.out.find("\"complete\": true"), std::string::npos) << json.result.out;
}

// 1,300 notes 59 minutes apart (tempo 500000, 96 ticks a quarter) last past
// what a 32-bit millisecond clock counts: the length is the exact one.
TEST(Smfinfo, LengthDoesNotWrapAt32BitMilliseconds) {
  std::string events = "00 90 3C 40 00 80 3C 00";
  for (int i = 1; i < 1300; ++i) events += " A9 BE 00 90 3C 40 00 80 3C 00";  // 679,680 ticks
  const Bytes file = smfbuild::smf(0, 96, {events + " 00 FF 2F 00"});
  const Ran text = smfinfo(file);
  EXPECT_EQ(text.result.status, 0) << text.result.err;
  EXPECT_NE(text.result.out.find("length:     882904320 ticks, 76641:00.000\n"), std::string::npos)
      << text.result.out;
  const Ran json = smfinfo(file, "--json");
  EXPECT_NE(json.result.out.find("\"length_ms\": 4598460000,"), std::string::npos) << json.result.out;
}

// Twenty notes each after a pause of 0x0FFFFFFF ticks, and a tempo change
// after the seventeenth: the song runs past 2^32 ticks, which the reader's
// own tick count wraps; the length and the tempo change's tick are the
// whole ones (division 0x7FFF: 1/32767 of half a second a tick).
TEST(Smfinfo, LengthDoesNotWrapAt32BitTicks) {
  std::string events;
  for (int i = 0; i < 20; ++i) {
    events += " FF FF FF 7F 90 3C 64";
    if (i == 16) events += " 00 FF 51 03 07 A1 20";
  }
  const Bytes file = smfbuild::smf(0, 0x7FFF, {events + " 00 FF 2F 00"});
  const Ran text = smfinfo(file);
  EXPECT_EQ(text.result.status, 0) << text.result.err;
  // The tempo change sets the default tempo again (500000 us a quarter):
  // every pause lasts 4096124.9 ms.
  EXPECT_NE(text.result.out.find("length:     5368709100 ticks, 1365:22.499\n"), std::string::npos)
      << text.result.out;
  const Ran json = smfinfo(file, "--json");
  EXPECT_NE(json.result.out.find("\"length_ticks\": 5368709100, \"length_ms\": 81922499,"), std::string::npos)
      << json.result.out;
  EXPECT_NE(json.result.out.find("{\"ticks\": 4563402735, \"milliseconds\": 69634124,"), std::string::npos)
      << json.result.out;
}

// Several files with --json: one object a line in the order given, an
// error object for a file that cannot be read, the summary of what was
// read for a damaged one; every failure named on standard error; status 1.
TEST(Smfinfo, SeveralFilesGiveJsonLines) {
  const std::string good = testutil::tmppath("info") + ".mid";
  const std::string cut = testutil::tmppath("info") + ".mid";
  const std::string missing = testutil::tmppath("info") + "-missing.mid";
  testutil::writefile(good, song());
  testutil::writefile(cut, smfbuild::cut(song(), 6));
  const Result r = testutil::run(shellquote(SMFINFO_PATH) + " --json " + shellquote(good) + " " +
                                 shellquote(missing) + " " + shellquote(cut) + " " + shellquote(good));
  const Result text = testutil::run(shellquote(SMFINFO_PATH) + " " + shellquote(good) + " " + shellquote(good));
  std::remove(good.c_str());
  std::remove(cut.c_str());
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.out.substr(at, end - at));
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0].rfind("{\"file\": \"" + good + "\", \"format\": 1,", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "{\"file\": \"" + missing + "\", \"complete\": false, \"error\": \"No such file or directory\"}");
  EXPECT_EQ(lines[2].rfind("{\"file\": \"" + cut + "\", \"format\": 1,", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("\"complete\": false, \"error\": \"unexpected end of file\"}"), std::string::npos);
  EXPECT_EQ(lines[3], lines[0]);
  EXPECT_EQ(r.err, "smfinfo: " + missing + ": No such file or directory\nsmfinfo: " + cut +
                       ": unexpected end of file\n");
  // In text, the summaries apart by an empty line.
  EXPECT_EQ(text.status, 0) << text.err;
  const std::size_t half = text.out.size() / 2;
  EXPECT_EQ(text.out.substr(half, 1), "\n");
  EXPECT_EQ(text.out.substr(0, half), text.out.substr(half + 1));
}

// Twelve tempo changes: the first eight are listed, then the count.
TEST(Smfinfo, LongTempoMapIsShortened) {
  std::string events;
  for (int i = 0; i < 12; ++i) events += "10 FF 51 03 07 A1 20  ";
  const Ran r = smfinfo(smfbuild::smf(0, 96, {events + "00 FF 2F 00"}));
  EXPECT_EQ(r.result.status, 0);
  EXPECT_NE(r.result.out.find("(tick 128)\n            ... and 4 more (12 in all)\n"), std::string::npos)
      << r.result.out;
  EXPECT_EQ(r.result.out.find("(tick 144)"), std::string::npos) << r.result.out;
}

// A file cut short: what was read, then the reader's message, status 1.
TEST(Smfinfo, DamagedFilePrintsWhatWasRead) {
  const Ran r = smfinfo(smfbuild::cut(smfbuild::smf(0, 96, {"00 FF 03 01 'x'  00 90 3C 40  60 90 3E 40  00 FF 2F 00"}), 6));
  EXPECT_EQ(r.result.status, 1);
  EXPECT_NE(r.result.out.find("track 1:    \"x\", channel 1\n            1 note, c4 to c4 (1 without note-off)\n"),
            std::string::npos)
      << r.result.out;
  EXPECT_EQ(r.result.err, "smfinfo: " + r.path + ": unexpected end of file\n");
  const Ran j = smfinfo(smfbuild::cut(smfbuild::smf(0, 96, {"00 90 3C 40  60 90 3E 40  00 FF 2F 00"}), 6), "--json");
  EXPECT_EQ(j.result.status, 1);
  EXPECT_NE(j.result.out.find("\"complete\": false, \"error\": \"unexpected end of file\"}"),
            std::string::npos)
      << j.result.out;
}

TEST(Smfinfo, ReadsStandardInput) {
  const std::string path = testutil::tmppath("info") + ".mid";
  testutil::writefile(path, song());
  // Through a pipe, which cannot seek: the bytes are read into memory.
  const Result r = testutil::run("cat " + shellquote(path) + " | " + shellquote(SMFINFO_PATH) + " -");
  std::remove(path.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  // The same summary as from the file, under the name of the input.
  const Ran fromfile = smfinfo(song());
  std::string expected = fromfile.result.out;
  expected.replace(expected.find(fromfile.path), fromfile.path.size(), "standard input");
  EXPECT_EQ(r.out, expected);
}

// A folder tree among names on threads: the summaries in the order typed,
// the tree's where -r stands (a folder's files by name, then its
// subfolders), the same on one thread as on four, every failure named and the others read; status 1.
TEST(Smfinfo, BatchKeepsTheOrderOnThreads) {
  const std::string dir = testutil::tmppath("infotree");
  ASSERT_EQ(testutil::run("mkdir -p " + shellquote(dir + "/sub")).status, 0);
  testutil::writefile(dir + "/b.mid", song());
  testutil::writefile(dir + "/a.MID", smfbuild::cut(song(), 6));
  testutil::writefile(dir + "/sub/c.midi", song());
  testutil::writetext(dir + "/notes.txt", "not a MIDI file");
  const std::string command = shellquote(SMFINFO_PATH) + " --json " + shellquote(dir + "/b.mid") +
                              " -r " + shellquote(dir) + " " + shellquote(dir + "/sub/c.midi");
  const Result one = testutil::run(command + " -j 1");
  const Result four = testutil::run(command + " --jobs=4");
  testutil::run("rm -r " + shellquote(dir));
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(four.status, 1);
  EXPECT_EQ(four.out, one.out);
  EXPECT_EQ(four.err, one.err);
  std::vector<std::string> files;
  for (std::size_t at = 0; (at = one.out.find("{\"file\": \"", at)) != std::string::npos; at += 10)
    files.push_back(one.out.substr(at + 10, one.out.find('"', at + 10) - at - 10));
  EXPECT_EQ(files, (std::vector<std::string>{dir + "/b.mid", dir + "/a.MID", dir + "/b.mid",
                                             dir + "/sub/c.midi", dir + "/sub/c.midi"}))
      << one.out;
  EXPECT_EQ(one.err, "smfinfo: " + dir + "/a.MID: unexpected end of file\n");
}

struct MessageCase {
  const char* name;
  const char* hex;  // the whole file
  int status;
  const char* out;  // a part of the text
  const char* err;
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class SmfinfoMessages : public testing::TestWithParam<MessageCase> {};

// What smfinfo says of files that are doubtful or wrong, as the other tools
// say it.
TEST_P(SmfinfoMessages, SayWhatIsWrong) {
  const MessageCase& c = GetParam();
  const Ran r = smfinfo(testutil::hex(c.hex));
  EXPECT_EQ(r.result.status, c.status);
  EXPECT_NE(r.result.out.find(c.out), std::string::npos) << r.result.out;
  EXPECT_EQ(r.result.err, withfile(c.err, r.path));
}

INSTANTIATE_TEST_SUITE_P(
    Smfinfo, SmfinfoMessages,
    testing::Values(
        // Two note-ons whose velocity byte is a status byte: one warning line,
        // with the place of the first and the count of the others.
        MessageCase{"repeated_warning_said_once",
                    "4d546864000000060000000100604d54726b00000014"
                    "00903ca810803c0000903ca810803c0000ff2f00",
                    0, "            2 notes, c4 to c4\n",
                    "smfinfo: FILE: warning: invalid note velocity used, track 1 tick 0, and 1 more\n"},
        // A header of no track: an empty song, as smfdump reads it.
        MessageCase{"no_track", "4d546864000000060001000000604d54726b00000000", 0,
                    "format:     1, 0 tracks, 96 ticks per quarter note\n",
                    "smfinfo: FILE: warning: the header announces no track: an empty song\n"},
        MessageCase{"too_many_tracks",
                    "4d546864000000060001800000604d54726b0000000800903c4000ff2f00", 1, "",
                    "smfinfo: FILE: the header announces 32768 tracks, more than the 32767 that "
                    "can be read; no track was read\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every corpus file, damaged or not, gives one line that the documented
// schema accepts, in one run over all of them.
TEST(Smfinfo, CorpusJsonMatchesTheSchema) {
  VARNIX_REQUIRE_CORPUS();
  VARNIX_SKIP_UNLESS(testutil::run("python3 -c 'import jsonschema'").status == 0,
                     "python3's jsonschema is not installed (apt-get install python3-jsonschema)");
  std::string command = shellquote(SMFINFO_PATH) + " --json";
  std::size_t files = 0;
  for (const std::string& file : corpus::midifiles()) {
    command += " " + shellquote(file);
    ++files;
  }
  ASSERT_GT(files, 0u);
  // And files the corpus lacks: a long pause, a header of too many tracks,
  // status bytes read as data, events beyond the last track, a time-code
  // division of an unknown rate, no track; and a file that is not there.
  std::vector<std::string> made;
  for (const char* hex :
       {"4d546864000000060000000100604d54726b0000001700903c4060803c0088808000903e4060803e0000ff2f00",
        "4d546864000000060001800000604d54726b0000000800903c4000ff2f00",
        "4d546864000000060000000100604d54726b0000000c00903ca800e07fff00ff2f00",
        "4d546864000000060000000100604d54726b0000000000903c4060803c0000ff2f00",
        "4d546864000000060000000186604d54726b0000000800903c4000ff2f00",
        "4d546864000000060001000000604d54726b00000000"}) {
    made.push_back(testutil::tmppath("info") + ".mid");
    testutil::writefile(made.back(), testutil::hex(hex));
    command += " " + shellquote(made.back());
    ++files;
  }
  command += " " + shellquote(testutil::tmppath("info") + "-missing.mid");
  ++files;
  const Result r = testutil::run(command + " 2>/dev/null | python3 " +
                                 shellquote(kSource + "/tests/support/infoschema.py") + " " +
                                 shellquote(kSource + "/docs/smfinfo.schema.json"));
  for (const std::string& path : made) std::remove(path.c_str());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, std::to_string(files) + "\n");
}

}  // namespace

#endif
