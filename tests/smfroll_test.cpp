// smfroll: the piano roll of a file as SVG or PNG: one bar per note in the
// time range, bar and beat lines from the time signatures, the drum lane,
// every program in the legend, channel and track filters, channels apart
// where they overlap, long pauses read through, a damaged file keeping an
// existing picture; valid XML, and a rendered PNG shows every bar.
#ifdef SMFROLL_PATH

#include <gtest/gtest.h>

#include <cstring>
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

// 120 bpm, then 60 bpm at 1 s: a piano on channel 1 (notes 60, 64, 67 a
// half second each, then 72 for one second), drum kit 16 on channel 10 with
// a hit at 0 and at 0.5 s.
Bytes song() {
  return smfbuild::smf(0, 96,
                       {"00 FF 03 04 'Song'  00 C0 00  00 C9 10  00 90 3C 64  00 99 24 64"
                        "60 80 3C 40  00 89 24 40  00 90 40 64  00 99 24 64  60 80 40 40  00 89 24 40"
                        "00 FF 51 03 0F 42 40  00 90 43 64  60 80 43 40  00 90 48 64  60 80 48 40"
                        "00 FF 2F 00"});
}

struct Drawn {
  Result result;
  std::string svg;  // path of the picture
};

Drawn smfroll(const Bytes& bytes, const std::string& options = "") {
  Drawn d;
  const std::string in = testutil::tmppath("roll") + ".mid";
  d.svg = testutil::tmppath("roll") + ".svg";
  testutil::writefile(in, bytes);
  d.result = testutil::run(shellquote(SMFROLL_PATH) + " " + options + " " + shellquote(in) + " " +
                           shellquote(d.svg));
  std::remove(in.c_str());
  return d;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The part of the picture inside <g id="NAME">.
std::string group(const std::string& svg, const std::string& name) {
  const std::size_t begin = svg.find("<g id=\"" + name + "\"");
  if (begin == std::string::npos) return "";
  return svg.substr(begin, svg.find("</g>", begin) - begin);
}

struct RangeCase {
  const char* name;
  std::string options;
  std::size_t pianobars;  // channel 1
  std::size_t drumhits;   // channel 10
};

void PrintTo(const RangeCase& c, std::ostream* out) { *out << c.name; }

class SmfrollDraws : public testing::TestWithParam<RangeCase> {};

TEST_P(SmfrollDraws, OneBarPerNoteInRange) {
  const RangeCase& c = GetParam();
  const Drawn d = smfroll(song(), c.options);
  ASSERT_EQ(d.result.status, 0) << d.result.err;
  const std::string svg = testutil::readtext(d.svg);
  std::remove(d.svg.c_str());
  const std::string notes = group(svg, "notes");
  EXPECT_EQ(count(notes, "fill=\"#1f77b4\""), c.pianobars) << notes;
  EXPECT_EQ(count(notes, "fill=\"#333333\""), c.drumhits) << notes;
}

INSTANTIATE_TEST_SUITE_P(
    Smfroll, SmfrollDraws,
    testing::Values(RangeCase{"whole_file", "", 4, 2},
                    // 0.6 s to 1.6 s: the second piano note ends within, the
                    // third begins within; no drum hit.
                    RangeCase{"time_range", "--from 0.6 --to 1.6", 2, 0},
                    RangeCase{"range_after_notes", "-f 10 -t 20", 0, 0},
                    RangeCase{"small_picture", "-W 300 -H 150", 4, 2},
                    // The GNU forms of the same options.
                    RangeCase{"time_range_joined", "--from=0.6 --to=1.6", 2, 0},
                    RangeCase{"small_picture_joined", "-W300 -H150", 4, 2},
                    RangeCase{"long_names_shortened", "--fr 0.6 --to 1.6", 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Smfroll, LabelsLegendOctavesAxisAndTempo) {
  const Drawn d = smfroll(song(), "--width 800 --height 400");
  ASSERT_EQ(d.result.status, 0) << d.result.err;
  const std::string svg = testutil::readtext(d.svg);
  std::remove(d.svg.c_str());
  EXPECT_NE(svg.find("width=\"800\" height=\"400\""), std::string::npos);
  const std::string legend = group(svg, "legend");
  EXPECT_NE(legend.find(">channel 1: Piano at 0:00.0<"), std::string::npos) << legend;
  EXPECT_NE(legend.find(">channel 10: Dr2 kit at 0:00.0<"), std::string::npos) << legend;
  // The keys by the library's note names; the drums in their own lane.
  const std::string keys = group(svg, "keys");
  for (const char* octave : {">c4<", ">c5<"}) EXPECT_NE(keys.find(octave), std::string::npos) << octave;
  EXPECT_EQ(count(keys, "<text"), 2u) << keys;
  const std::string drums = group(svg, "drums");
  EXPECT_EQ(count(drums, "<text"), 1u) << drums;
  EXPECT_NE(drums.find(">Bass Drum 1<"), std::string::npos) << drums;
  const std::string time = group(svg, "time");
  for (const char* label : {">0s<", ">1s<", ">2s<", ">time (seconds)<"})
    EXPECT_NE(time.find(label), std::string::npos) << label << "\n" << time;
  const std::string tempo = group(svg, "tempo");
  EXPECT_NE(tempo.find(">120 bpm<"), std::string::npos) << tempo;
  EXPECT_NE(tempo.find(">60 bpm<"), std::string::npos) << tempo;
}

// Two minutes: the axis counts minutes:seconds; a drum program that selects
// no kit is named by its number.
TEST(Smfroll, LongPictureCountsMinutes) {
  const Drawn d = smfroll(smfbuild::smf(0, 96, {"00 C9 09  00 99 24 40  00 90 3C 40  81 B4 00 80 3C 40"
                                                "00 89 24 00  00 FF 2F 00"}));
  ASSERT_EQ(d.result.status, 0) << d.result.err;
  const std::string svg = testutil::readtext(d.svg);
  std::remove(d.svg.c_str());
  const std::string time = group(svg, "time");
  for (const char* label : {">0:00<", ">1:00<", ">2:00<", ">time (minutes:seconds)<"})
    EXPECT_NE(time.find(label), std::string::npos) << label << "\n" << time;
  EXPECT_NE(group(svg, "legend").find(">channel 10: drum program 9 at 0:00.0<"), std::string::npos) << svg;
}

struct BadCase {
  const char* name;
  std::string args;
  int status;
  std::string message;
};

void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

class SmfrollRejects : public testing::TestWithParam<BadCase> {};

TEST_P(SmfrollRejects, WithMessage) {
  const BadCase& c = GetParam();
  const Result r = testutil::run(shellquote(SMFROLL_PATH) + " " + c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Smfroll, SmfrollRejects,
    testing::Values(BadCase{"width_not_a_number", "--width wide -", 2,
                            "smfroll: option '--width': 'wide' is not a whole number of pixels from 100 to 100000\n"},
                    BadCase{"width_in_hexadecimal", "--width 0x400 -", 2,
                            "smfroll: option '--width': '0x400' is not a whole number of pixels from 100 to 100000\n"},
                    BadCase{"seconds_with_exponent", "--from 1e2 -", 2,
                            "smfroll: option '--from': '1e2' is not a number of seconds, 0 or more\n"},
                    BadCase{"channel_with_blank", "-c '1, 2' -", 2,
                            "smfroll: option '-c': '1, 2' is not a list of channels from 1 to 16, such as 1,10\n"},
                    BadCase{"empty_time_range", "--from 5 --to 2 -", 2,
                            "smfroll: the time range is empty: --to must be after --from\n"},
                    BadCase{"missing_value", "- --to", 2, "smfroll: option '--to' needs an argument\n"},
                    BadCase{"channel_17", "--channel 17 -", 2,
                            "smfroll: option '--channel': '17' is not a list of channels from 1 to 16, such as 1,10\n"},
                    BadCase{"channel_list_ends_in_comma", "-c 1, -", 2,
                            "smfroll: option '-c': '1,' is not a list of channels from 1 to 16, such as 1,10\n"},
                    BadCase{"track_0", "--track 0 -", 2,
                            "smfroll: option '--track': '0' is not a list of track numbers from 1, such as 2,3\n"},
                    BadCase{"picture_named_as_midi", "-o b.MID a.mid", 2,
                            "smfroll: the picture 'b.MID' has the name of a MIDI file\n"},
                    BadCase{"output_in_a_batch", "a.mid b.mid -o x.svg", 2,
                            "smfroll: --output names one picture; several files get theirs beside them\n"},
                    BadCase{"format_of_one_file", "--format=png a.mid", 2,
                            "smfroll: --format is for several files, whose pictures are named after them\n"},
                    BadCase{"unknown_format", "--format=gif a.mid b.mid", 2,
                            "smfroll: option '--format': 'gif' is not svg or png\n"},
                    BadCase{"ambiguous_prefix", "--t 1 -", 2, "smfroll: ambiguous option '--t'\n"},
                    BadCase{"two_pictures", "-o a.svg - b.svg", 2,
                            "smfroll: two pictures named: 'b.svg' and --output\n"},
                    BadCase{"not_midi", "- < /dev/null", 1,
                            "smfroll: standard input: missing midi header MThd\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// From a pipe (read into memory) the picture is the one of the file; only
// the title names the input.
TEST(Smfroll, PipeGivesTheSamePicture) {
  const std::string in = testutil::tmppath("roll") + ".mid";
  testutil::writefile(in, song());
  const Result piped = testutil::run("cat " + shellquote(in) + " | " + shellquote(SMFROLL_PATH) + " - -");
  // With no name at all, a filter from standard input to standard output.
  const Result filter = testutil::run("cat " + shellquote(in) + " | " + shellquote(SMFROLL_PATH));
  EXPECT_EQ(filter.status, 0) << filter.err;
  EXPECT_EQ(filter.out, piped.out);
  const Result direct = testutil::run(shellquote(SMFROLL_PATH) + " " + shellquote(in));
  std::remove(in.c_str());
  ASSERT_EQ(piped.status, 0) << piped.err;
  ASSERT_EQ(direct.status, 0) << direct.err;
  const auto untitled = [](std::string svg) {
    const std::size_t begin = svg.find("<title>");
    return begin == std::string::npos ? svg : svg.erase(begin, svg.find("</title>") - begin);
  };
  EXPECT_NE(piped.out.find("<title>standard input</title>"), std::string::npos);
  EXPECT_EQ(untitled(piped.out), untitled(direct.out));
  EXPECT_NE(group(piped.out, "notes").find("<rect"), std::string::npos);
}

// A damaged file: an existing picture is kept as it was; on standard output
// the notes read before the damage are drawn.  Status 1 either way.
TEST(Smfroll, DamagedFileKeepsThePicture) {
  const Bytes damaged =
      smfbuild::cut(smfbuild::smf(0, 96, {"00 90 3C 40  60 80 3C 40  00 90 3E 40  00 FF 2F 00"}), 6);
  const std::string in = testutil::tmppath("roll") + ".mid";
  const std::string picture = testutil::tmppath("roll") + ".svg";
  testutil::writefile(in, damaged);
  testutil::writetext(picture, "an older picture");
  const Result named = testutil::run(shellquote(SMFROLL_PATH) + " " + shellquote(in) + " " + shellquote(picture));
  const Result piped = testutil::run(shellquote(SMFROLL_PATH) + " " + shellquote(in));
  std::remove(in.c_str());
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err, "smfroll: " + in + ": unexpected end of file\n");
  EXPECT_EQ(testutil::readtext(picture), "an older picture");
  std::remove(picture.c_str());
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err, "smfroll: " + in + ": unexpected end of file\n");
  EXPECT_EQ(count(group(piped.out, "notes"), "<rect"), 1u) << piped.out;
}

Bytes tracks();

// Several files, named and from a tree: each picture beside its file, the
// same as one run draws; a damaged file named, an existing picture of it
// kept, the others drawn; status 1.
TEST(Smfroll, BatchDrawsEachBesideItsFile) {
  const std::string dir = testutil::tmppath("rolltree");
  ASSERT_EQ(testutil::run("mkdir -p " + shellquote(dir + "/sub")).status, 0);
  testutil::writefile(dir + "/a.mid", song());
  testutil::writefile(dir + "/sub/b.midi", tracks());
  testutil::writefile(dir + "/cut.mid", smfbuild::cut(song(), 6));
  testutil::writetext(dir + "/cut.svg", "an older picture");
  const Result all = testutil::run(shellquote(SMFROLL_PATH) + " -W 500 -r " + shellquote(dir));
  const Result one = testutil::run(shellquote(SMFROLL_PATH) + " -W 500 " + shellquote(dir + "/sub/b.midi") + " -");
  const std::string a = testutil::readtext(dir + "/a.svg");
  const std::string b = testutil::readtext(dir + "/sub/b.svg");
  const std::string cut = testutil::readtext(dir + "/cut.svg");
  testutil::run("rm -r " + shellquote(dir));
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.out, "");
  EXPECT_EQ(all.err, "smfroll: " + dir + "/cut.mid: unexpected end of file\n");
  EXPECT_EQ(cut, "an older picture");
  EXPECT_EQ(count(group(a, "notes"), "<rect"), 6u) << a;
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(b, one.out);
}

#ifdef SMFROLL_PNG
constexpr bool kBuiltWithPng = true;
#else
constexpr bool kBuiltWithPng = false;
#endif

// A batch on four threads writes every picture exactly as one thread does,
// SVG and (when built with librsvg) PNG; a damaged file among them keeps its
// older picture and is named once, in its place.
TEST(Smfroll, BatchOnThreadsEqualsOneThread) {
  std::vector<std::string> formats = {"svg"};
  if (kBuiltWithPng) formats.push_back("png");
  for (const std::string& format : formats) {
    const std::string dir = testutil::tmppath("rolljobs");
    ASSERT_EQ(testutil::run("mkdir -p " + shellquote(dir)).status, 0);
    std::vector<std::string> stems;
    for (int i = 0; i < 12; ++i) {
      stems.push_back("f" + std::to_string(10 + i));
      testutil::writefile(dir + "/" + stems.back() + ".mid", i % 2 ? song() : tracks());
    }
    testutil::writefile(dir + "/f15.mid", smfbuild::cut(song(), 6));
    testutil::writetext(dir + "/f15." + format, "an older picture");
    // (Under LeakSanitizer fontconfig's configuration is no leak, and the
    // count of what was suppressed stays out of the messages compared.)
    const std::string command = "LSAN_OPTIONS=print_suppressions=0:suppressions=" +
                                shellquote(kSource + "/tests/support/lsan-fontconfig.supp") + " " +
                                shellquote(SMFROLL_PATH) + " -W 400 --format=" + format + " -r " + shellquote(dir);
    const Result one = testutil::run(command + " -j 1");
    std::vector<Bytes> first;
    for (const std::string& stem : stems) first.push_back(testutil::readfile(dir + "/" + stem + "." + format));
    for (std::size_t i = 0; i < stems.size(); ++i)
      if (stems[i] != "f15") std::remove((dir + "/" + stems[i] + "." + format).c_str());
    const Result four = testutil::run(command + " --jobs=4");
    std::vector<Bytes> second;
    for (const std::string& stem : stems) second.push_back(testutil::readfile(dir + "/" + stem + "." + format));
    const Result left = testutil::run("ls -A " + shellquote(dir) + " | grep -c '^\\.'");
    testutil::run("rm -r " + shellquote(dir));
    const std::string said = "smfroll: " + dir + "/f15.mid: unexpected end of file\n";
    EXPECT_EQ(one.status, 1) << format;
    EXPECT_EQ(four.status, 1) << format;
    EXPECT_EQ(one.err, said) << format;
    EXPECT_EQ(four.err, said) << format;
    EXPECT_EQ(left.out, "0\n") << format << ": a temporary file was left";
    for (std::size_t i = 0; i < stems.size(); ++i) {
      if (stems[i] == "f15") {
        EXPECT_EQ(std::string(first[i].begin(), first[i].end()), "an older picture");
      } else {
        EXPECT_GT(first[i].size(), 100u) << format << " " << stems[i];
      }
    }
    EXPECT_EQ(second, first) << format;
  }
}

// The x of every line of the grid group drawn with `stroke`.
std::vector<double> linesof(const std::string& svg, const std::string& stroke) {
  std::vector<double> xs;
  const std::string grid = group(svg, "grid");
  for (std::size_t at = grid.find("<line"); at != std::string::npos; at = grid.find("<line", at + 1)) {
    const std::string line = grid.substr(at, grid.find('>', at) - at);
    if (line.find("stroke=\"" + stroke + "\"") == std::string::npos) continue;
    xs.push_back(std::stod(line.substr(line.find("x1=\"") + 4)));
  }
  return xs;
}

struct GridCase {
  const char* name;
  std::string conductor;           // the first track's events
  double seconds;                  // the file's length
  std::vector<double> barseconds;  // where the bar lines are
  std::size_t beats;               // beat lines between them
};

void PrintTo(const GridCase& c, std::ostream* out) { *out << c.name; }

class SmfrollGrid : public testing::TestWithParam<GridCase> {};

// Bar and beat lines where the time signatures and tempos put them: the
// picture's width known, each bar line's x is checked against its time.
TEST_P(SmfrollGrid, BarsAndBeatsFollowTheSignatures) {
  const GridCase& c = GetParam();
  // A conductor track, and one note of 8 quarter notes (96 ticks each).
  const Drawn d = smfroll(smfbuild::smf(1, 96, {c.conductor + " 00 FF 2F 00", "00 90 3C 40  86 00 80 3C 40  00 FF 2F 00"}),
                          "--width 1000");
  ASSERT_EQ(d.result.status, 0) << d.result.err;
  const std::string svg = testutil::readtext(d.svg);
  std::remove(d.svg.c_str());
  // The plot: 48 pixels of key names at the left, 230 of legend and 10 of
  // margin at the right.
  const double left = 48, width = 1000 - 48 - 230 - 10;
  const std::vector<double> bars = linesof(svg, "#999999");
  ASSERT_EQ(bars.size(), c.barseconds.size()) << group(svg, "grid");
  for (std::size_t i = 0; i < bars.size(); ++i)
    EXPECT_NEAR(bars[i], left + c.barseconds[i] / c.seconds * width, 0.02) << "bar " << i + 1;
  EXPECT_EQ(linesof(svg, "#dddddd").size(), c.beats) << group(svg, "grid");
}

INSTANTIATE_TEST_SUITE_P(
    Smfroll, SmfrollGrid,
    testing::Values(
        // No signature: 4/4 at 120 bpm, a bar every 2 s, three beats within.
        GridCase{"default_four_four", "", 4, {0, 2, 4}, 6},
        GridCase{"three_four", "00 FF 58 04 03 02 18 08", 4, {0, 1.5, 3}, 6},
        // 6/8: eighths of 0.25 s, 17 lines of which 3 are bars.
        GridCase{"six_eight", "00 FF 58 04 06 03 18 08", 4, {0, 1.5, 3}, 14},
        // 2/4, then 3/4 from tick 192 (1 s): bars at 0, 1, 2.5 and 4; beats at
        // 0.5, 1.5, 2, 3 and 3.5.
        GridCase{"signature_change", "00 FF 58 04 02 02 18 08  81 40 FF 58 04 03 02 18 08", 4, {0, 1, 2.5, 4}, 5},
        // 60 bpm from tick 192 (1 s): the file lasts 7 s, the second bar
        // begins at 3 s.
        GridCase{"tempo_change", "81 40 FF 51 03 0F 42 40", 7, {0, 3, 7}, 6}),
    [](const auto& info) { return std::string(info.param.name); });

// Two channels on one key at one time: each keeps a stripe of the row, so
// neither colour covers the other.
TEST(Smfroll, OverlappingChannelsStayApart) {
  const Drawn d = smfroll(smfbuild::smf(0, 96, {"00 90 3C 40  00 91 3C 40  00 92 3E 40  60 80 3C 40  00 81 3C 40"
                                                "00 82 3E 40  00 FF 2F 00"}));
  ASSERT_EQ(d.result.status, 0) << d.result.err;
  const std::string notes = group(testutil::readtext(d.svg), "notes");
  std::remove(d.svg.c_str());
  const auto field = [&](const char* colour, const char* name) {
    const std::size_t at = notes.find(std::string("fill=\"") + colour);
    const std::size_t rect = notes.rfind("<rect", at);
    return std::stod(notes.substr(notes.find(std::string(name) + "=\"", rect) + std::strlen(name) + 2));
  };
  // Channel 1 above channel 2 in key 60's row, each half of it; channel 3
  // alone on key 62 has the whole row.
  EXPECT_NEAR(field("#1f77b4", "y") + field("#1f77b4", "height"), field("#d62728", "y"), 0.01) << notes;
  EXPECT_NEAR(field("#1f77b4", "height"), field("#d62728", "height"), 0.01);
  EXPECT_NEAR(field("#2ca02c", "height"), 2 * field("#1f77b4", "height"), 0.02) << notes;
}

struct FilterCase {
  const char* name;
  std::string options;
  std::size_t piano, drums, organ;  // bars of channels 1, 10 and 2 (track 3)
  std::vector<std::string> legend;
};

void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class SmfrollFilters : public testing::TestWithParam<FilterCase> {};

// A format 1 song: the conductor; track 2 with the piano (two notes, then
// the vibes from 0.5 s) and drums; track 3 with an organ on channel 2.
Bytes tracks() {
  return smfbuild::smf(
      1, 96,
      {"00 FF 51 03 07 A1 20  00 FF 2F 00",
       "00 C0 00  00 90 3C 40  60 80 3C 40  00 C0 0B  00 90 3E 40  60 80 3E 40  00 99 24 40  00 89 24 40"
       "00 FF 2F 00",
       "00 C1 10  00 91 48 40  83 00 81 48 40  00 FF 2F 00"});
}

TEST_P(SmfrollFilters, DrawOnlyWhatIsChosen) {
  const FilterCase& c = GetParam();
  const Drawn d = smfroll(tracks(), c.options);
  ASSERT_EQ(d.result.status, 0) << d.result.err;
  const std::string svg = testutil::readtext(d.svg);
  std::remove(d.svg.c_str());
  const std::string notes = group(svg, "notes");
  EXPECT_EQ(count(notes, "#1f77b4"), c.piano) << notes;
  EXPECT_EQ(count(notes, "#333333"), c.drums) << notes;
  EXPECT_EQ(count(notes, "#d62728"), c.organ) << notes;
  const std::string legend = group(svg, "legend");
  std::size_t at = 0;
  for (const std::string& entry : c.legend) {
    at = legend.find(">" + entry + "<", at);
    EXPECT_NE(at, std::string::npos) << entry << " (in order)\n" << legend;
  }
  EXPECT_EQ(count(legend, "<text"), c.legend.size()) << legend;
  EXPECT_EQ(group(svg, "drums").empty(), c.drums == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Smfroll, SmfrollFilters,
    testing::Values(
        FilterCase{"everything", "", 2, 1, 1,
                   {"channel 1: Piano at 0:00.0", "Vibes at 0:00.5", "channel 2: FullOrgan at 0:00.0",
                    "channel 10: Dr1 kit at 0:00.0"}},
        FilterCase{"drums_alone", "--channel 10", 0, 1, 0, {"channel 10: Dr1 kit at 0:00.0"}},
        FilterCase{"two_channels", "-c 2,10", 0, 1, 1,
                   {"channel 2: FullOrgan at 0:00.0", "channel 10: Dr1 kit at 0:00.0"}},
        FilterCase{"repeated_option", "-c 2 --channel 1", 2, 0, 1,
                   {"channel 1: Piano at 0:00.0", "Vibes at 0:00.5", "channel 2: FullOrgan at 0:00.0"}},
        FilterCase{"track_3", "--track 3", 0, 0, 1, {"channel 2: FullOrgan at 0:00.0"}},
        FilterCase{"track_and_channel", "--track 2 --channel 1", 2, 0, 0,
                   {"channel 1: Piano at 0:00.0", "Vibes at 0:00.5"}},
        FilterCase{"conductor_track", "--track 1", 0, 0, 0, {"no notes"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Notes before a channel's first program change play the default piano,
// which the legend names first.
TEST(Smfroll, LegendNamesTheDefaultProgram) {
  const Drawn d = smfroll(smfbuild::smf(0, 96, {"00 92 3C 40  60 82 3C 40  00 C2 28  00 92 3C 40  60 82 3C 40"
                                                "00 FF 2F 00"}));
  ASSERT_EQ(d.result.status, 0) << d.result.err;
  const std::string legend = group(testutil::readtext(d.svg), "legend");
  std::remove(d.svg.c_str());
  EXPECT_NE(legend.find(">channel 3: Piano at 0:00.0<"), std::string::npos) << legend;
  EXPECT_NE(legend.find(">Violin at 0:00.5<"), std::string::npos) << legend;
}

// A key sounds until as many note-offs ended the notes begun on it, in any
// track: two overlapping notes of key 60 in two tracks and one note-off
// leave it sounding to the end of the file, one bar across the picture;
// note 62 has no note-off at all.
TEST(Smfroll, KeysSoundUntilSilenced) {
  const Drawn d = smfroll(smfbuild::smf(1, 96, {"00 90 3C 40  60 80 3C 40  81 40 FF 2F 00",
                                                "30 90 3C 40  00 90 3E 40  81 10 FF 2F 00"}),
                          "--width 1000");
  ASSERT_EQ(d.result.status, 0) << d.result.err;
  const std::string notes = group(testutil::readtext(d.svg), "notes");
  std::remove(d.svg.c_str());
  EXPECT_EQ(count(notes, "<rect"), 2u) << notes;
  // The plot is 712 pixels wide from x 48: both bars end at its right edge.
  EXPECT_EQ(count(notes, "x=\"48.00\""), 1u) << notes;
  EXPECT_EQ(count(notes, "width=\"712.00\""), 1u) << notes;
  EXPECT_EQ(count(notes, "x=\"166.67\" y=\"434.00\" width=\"593.33\""), 1u) << notes;
}

// Two notes with a pause of 2^24 ticks between them: both are drawn, at the
// two ends of a picture a day long.
TEST(Smfroll, ReadsThroughLongPauses) {
  const Drawn d = smfroll(testutil::hex(
      "4d546864000000060000000100604d54726b0000001700903c4060803c0088808000903e4060803e0000ff2f00"));
  EXPECT_EQ(d.result.status, 0) << d.result.err;
  EXPECT_EQ(d.result.err, "smfroll: " + d.result.err.substr(9, d.result.err.find(": warning") - 9) +
                              ": warning: Unrealistic large pause found, track 1 tick 96\n");
  const std::string notes = group(testutil::readtext(d.svg), "notes");
  std::remove(d.svg.c_str());
  EXPECT_EQ(count(notes, "<rect"), 2u) << notes;
}

// Well-formed XML for the song and every corpus file, in one xmllint run.
TEST(Smfroll, PicturesAreValidXml) {
  VARNIX_SKIP_UNLESS(testutil::haveprogram("xmllint"), "xmllint is not installed (apt-get install libxml2-utils)");
  std::vector<std::string> pictures;
  const Drawn d = smfroll(song());
  pictures.push_back(d.svg);
  if (testutil::fileexists(testutil::shareddir() + "/corpus")) {
    for (const std::string& file : corpus::midifiles()) {
      const std::string svg = testutil::tmppath("corpusroll") + ".svg";
      testutil::run(shellquote(SMFROLL_PATH) + " " + shellquote(file) + " " + shellquote(svg) +
                    " 2>/dev/null");
      if (testutil::fileexists(svg)) pictures.push_back(svg);
    }
  } else {
    std::cerr << "note: shared corpus not found; only the song is checked\n";
  }
  std::string command = "xmllint --noout";
  for (const std::string& p : pictures) command += " " + shellquote(p);
  const Result r = testutil::run(command);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const std::string& p : pictures) std::remove(p.c_str());
}

// The picture rendered by rsvg-convert from the SVG: every note, bar line
// and lane shows at its place.
TEST(Smfroll, RendersToPngShowingEveryBar) {
  VARNIX_SKIP_UNLESS(testutil::haveprogram("rsvg-convert"), "rsvg-convert is not installed (apt-get install librsvg2-bin)");
  VARNIX_SKIP_UNLESS(testutil::haveprogram("python3"), "python3 is not installed (apt-get install python3)");
  const Drawn d = smfroll(song());
  ASSERT_EQ(d.result.status, 0) << d.result.err;
  const std::string png = testutil::tmppath("roll") + ".png";
  const Result render = testutil::run("rsvg-convert " + shellquote(d.svg) + " -o " + shellquote(png));
  ASSERT_EQ(render.status, 0) << render.err;
  const std::string check = "python3 " + shellquote(kSource + "/tests/support/rollpixels.py") + " " + shellquote(d.svg) + " ";
  const Result pixels = testutil::run(check + shellquote(png));
  EXPECT_EQ(pixels.status, 0) << pixels.out << pixels.err;
  EXPECT_EQ(pixels.out, "6 notes, 2 bar lines, 2 lanes\n");
  std::remove(d.svg.c_str());
  std::remove(png.c_str());
}

// smfroll -o picture.png renders the picture itself, through librsvg: a PNG
// in which every note, bar line and lane shows where the SVG puts it.
TEST(Smfroll, WritesPngThroughLibrsvg) {
  VARNIX_SKIP_UNLESS(kBuiltWithPng, "smfroll was built without librsvg (apt-get install librsvg2-dev, then cmake again)");
  VARNIX_SKIP_UNLESS(testutil::haveprogram("python3"), "python3 is not installed (apt-get install python3)");
  const Drawn d = smfroll(song());
  ASSERT_EQ(d.result.status, 0) << d.result.err;
  const std::string check = "python3 " + shellquote(kSource + "/tests/support/rollpixels.py") + " " + shellquote(d.svg) + " ";
  const std::string in = testutil::tmppath("roll") + ".mid";
  const std::string own = testutil::tmppath("roll") + ".PNG";
  testutil::writefile(in, song());
  // Under LeakSanitizer the font configuration that fontconfig keeps for the
  // process is not counted as a leak.
  const Result drawn = testutil::run("LSAN_OPTIONS=suppressions=" +
                                     shellquote(kSource + "/tests/support/lsan-fontconfig.supp") + " " +
                                     shellquote(SMFROLL_PATH) + " " + shellquote(in) + " -o " + shellquote(own));
  std::remove(in.c_str());
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  const Bytes bytes = testutil::readfile(own);
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), testutil::hex("89 50 4E 47 0D 0A 1A 0A"));
  const Result ownpixels = testutil::run(check + shellquote(own));
  EXPECT_EQ(ownpixels.out, "6 notes, 2 bar lines, 2 lanes\n") << ownpixels.err;
  std::remove(own.c_str());
  std::remove(d.svg.c_str());
}

#ifndef SMFROLL_PNG
// Built without librsvg: a PNG picture is refused, saying why.
TEST(Smfroll, WithoutLibrsvgRefusesPng) {
  const Result r = testutil::run(shellquote(SMFROLL_PATH) + " - picture.png < /dev/null");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("smfroll: this smfroll was built without PNG output (librsvg)", 0), 0u) << r.err;
}
#endif

}  // namespace

#endif
