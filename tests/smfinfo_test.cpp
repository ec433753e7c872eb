// smfinfo: the summary of a file in text and JSON, long lists shortened,
// names with any bytes made valid JSON, and damaged files.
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
                                   "            Piano (channel 1), Dr2 kit (channel 10)\n"
                                   "            3 notes, c2 to c5\n",
                                   r.path));
}

TEST(Smfinfo, JsonHoldsTheSame) {
  const Ran r = smfinfo(song(), "--json");
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.result.out,
            withfile("{\"file\": \"FILE\", \"format\": 1, \"tracks\": 2, \"division\": 96, "
                     "\"ticks\": 864, \"milliseconds\": 7000, \"length\": \"0:07.000\", "
                     "\"tempos\": [{\"ticks\": 0, \"milliseconds\": 0, \"tempo\": 500000, \"bpm\": 120.00}, "
                     "{\"ticks\": 384, \"milliseconds\": 2000, \"tempo\": 1000000, \"bpm\": 60.00}], "
                     "\"temposcount\": 2, "
                     "\"timesignatures\": [{\"ticks\": 0, \"milliseconds\": 0, \"numerator\": 3, "
                     "\"denominator\": 4}], \"timesignaturescount\": 1, "
                     "\"keysignatures\": [{\"ticks\": 0, \"milliseconds\": 0, \"sharps\": -2, "
                     "\"minor\": true, \"key\": \"G minor\"}], \"keysignaturescount\": 1, "
                     "\"tracklist\": [{\"track\": 1, \"name\": \"Song\", \"channels\": [], "
                     "\"instruments\": [], \"notes\": 0, \"unended\": 0}, "
                     "{\"track\": 2, \"name\": \"Piano\", \"channels\": [1,10], \"instruments\": "
                     "[{\"channel\": 1, \"program\": 0, \"name\": \"Piano\"}, "
                     "{\"channel\": 10, \"program\": 16, \"name\": \"Dr2 kit\"}], \"notes\": 3, "
                     "\"unended\": 0, \"lowest\": \"c2\", \"highest\": \"c5\"}], \"complete\": true}\n",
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
  const Result r = testutil::run(shellquote(SMFINFO_PATH) + " - < " + shellquote(path));
  std::remove(path.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("file:       (standard input)\nformat:     1, 2 tracks", 0), 0u) << r.out;
}

// Every corpus file gives one valid JSON object on one line, damaged or not.
TEST(Smfinfo, CorpusJsonIsValid) {
  VARNIX_REQUIRE_CORPUS();
  VARNIX_SKIP_UNLESS(testutil::haveprogram("python3"), "python3 is not installed (apt-get install python3)");
  const std::string all = testutil::tmppath("infojson");
  std::size_t files = 0;
  for (const std::string& file : corpus::midifiles()) {
    testutil::run(shellquote(SMFINFO_PATH) + " --json " + shellquote(file) + " 2>/dev/null >> " +
                  shellquote(all));
    ++files;
  }
  ASSERT_GT(files, 0u);
  const Result r = testutil::run(
      "python3 -c 'import json,sys\nn=0\nfor line in open(sys.argv[1]): json.loads(line); n+=1\n"
      "print(n)' " + shellquote(all));
  std::remove(all.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(files) + "\n");
}

}  // namespace

#endif
