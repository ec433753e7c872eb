// smfroll: the piano roll of a file as SVG: one bar per note in the time
// range, the legend, octaves, axis and tempo marks; valid XML, and a PNG
// rendered from it shows every bar.
#ifdef SMFROLL_PATH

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
                    RangeCase{"small_picture", "-W 300 -H 150", 4, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Smfroll, LabelsLegendOctavesAxisAndTempo) {
  const Drawn d = smfroll(song(), "--width 800 --height 400");
  ASSERT_EQ(d.result.status, 0) << d.result.err;
  const std::string svg = testutil::readtext(d.svg);
  std::remove(d.svg.c_str());
  EXPECT_NE(svg.find("width=\"800\" height=\"400\""), std::string::npos);
  const std::string legend = group(svg, "legend");
  EXPECT_NE(legend.find(">channel 1: Piano<"), std::string::npos) << legend;
  EXPECT_NE(legend.find(">channel 10: drums, kit Dr2<"), std::string::npos) << legend;
  const std::string keys = group(svg, "keys");
  for (const char* octave : {">C2<", ">C3<", ">C4<", ">C5<"}) EXPECT_NE(keys.find(octave), std::string::npos) << octave;
  const std::string time = group(svg, "time");
  for (const char* label : {">0s<", ">1s<", ">2s<", ">time (seconds)<"})
    EXPECT_NE(time.find(label), std::string::npos) << label << "\n" << time;
  const std::string tempo = group(svg, "tempo");
  EXPECT_NE(tempo.find(">120 bpm<"), std::string::npos) << tempo;
  EXPECT_NE(tempo.find(">60 bpm<"), std::string::npos) << tempo;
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
                            "smfroll: invalid value 'wide' for --width (whole pixels, 100 to 100000)\n"},
                    BadCase{"empty_time_range", "--from 5 --to 2 -", 2,
                            "smfroll: the time range is empty: --to must be after --from\n"},
                    BadCase{"missing_value", "- --to", 2, "smfroll: option '--to' needs an argument\n"},
                    BadCase{"not_midi", "- < /dev/null", 1,
                            "smfroll: (standard input): missing midi header MThd\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A damaged file: the notes read before the damage are drawn, status 1.
TEST(Smfroll, DamagedFileDrawsWhatWasRead) {
  const Drawn d = smfroll(smfbuild::cut(smfbuild::smf(0, 96, {"00 90 3C 40  60 80 3C 40  00 90 3E 40  00 FF 2F 00"}), 6));
  EXPECT_EQ(d.result.status, 1);
  EXPECT_NE(d.result.err.find(": unexpected end of file"), std::string::npos) << d.result.err;
  const std::string svg = testutil::readtext(d.svg);
  std::remove(d.svg.c_str());
  EXPECT_EQ(count(group(svg, "notes"), "<rect"), 1u) << svg;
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

// rsvg-convert renders the picture, and every bar shows at its place.
TEST(Smfroll, RendersToPngShowingEveryBar) {
  VARNIX_SKIP_UNLESS(testutil::haveprogram("rsvg-convert"), "rsvg-convert is not installed (apt-get install librsvg2-bin)");
  VARNIX_SKIP_UNLESS(testutil::haveprogram("python3"), "python3 is not installed (apt-get install python3)");
  const Drawn d = smfroll(song());
  ASSERT_EQ(d.result.status, 0) << d.result.err;
  const std::string png = testutil::tmppath("roll") + ".png";
  const Result render = testutil::run("rsvg-convert " + shellquote(d.svg) + " -o " + shellquote(png));
  ASSERT_EQ(render.status, 0) << render.err;
  const Result pixels = testutil::run("python3 " + shellquote(kSource + "/tests/support/rollpixels.py") +
                                      " " + shellquote(d.svg) + " " + shellquote(png));
  EXPECT_EQ(pixels.status, 0) << pixels.out << pixels.err;
  EXPECT_EQ(pixels.out, "6\n");
  std::remove(d.svg.c_str());
  std::remove(png.c_str());
}

}  // namespace

#endif
