// tonquil end to end: the built program on ring-tone texts, with its trace,
// its messages, its exit status, every byte of the file it writes, and the
// files it leaves: a failed run leaves an existing output as it was and no
// file of its own.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

using testutil::Bytes;
using testutil::hex;

enum class Output {
  kBytes,      // the file holds exactly `midi`
  kNone,       // nothing was written: no new file, an existing one unchanged
  kUnchecked,  // not a regular file (a device)
};

struct Case {
  std::string name;
  std::string input;  // the text of $IN
  std::string args;   // command line; $IN, $OUT and $DIR stand for paths
  int status;
  std::string out;  // exactly what stdout receives
  std::string err;  // exactly what stderr receives; $IN, $OUT, $DIR as in args
  Output output;
  Bytes midi;
};

// Channel 0 set-up that follows title and tempo in every file: program 11,
// volume 127, reverb 64, chorus 64, pan 64.
const char kSetup[] = "00 C0 0B  00 B0 07 7F  00 B0 5B 40  00 B0 5D 40  00 B0 0A 40";

// A whole file: header of format 0 with one track at 96 ticks per quarter,
// then the track: title, tempo, set-up, and `notes`, which end with the end of
// track.
Bytes song(const std::string& title, uint32_t tempo, const std::string& notes) {
  Bytes events = hex("00 FF 03");
  events.push_back(static_cast<unsigned char>(title.size()));
  events.insert(events.end(), title.begin(), title.end());
  Bytes rest = hex("00 FF 51 03");
  rest.push_back(static_cast<unsigned char>(tempo >> 16));
  rest.push_back(static_cast<unsigned char>(tempo >> 8));
  rest.push_back(static_cast<unsigned char>(tempo));
  for (const Bytes& part : {rest, hex(kSetup), hex(notes)}) events.insert(events.end(), part.begin(), part.end());

  Bytes file = hex("4D 54 68 64 00 00 00 06  00 00 00 01 00 60  4D 54 72 6B");
  const auto size = static_cast<uint32_t>(events.size());
  for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<unsigned char>(size >> shift));
  file.insert(file.end(), events.begin(), events.end());
  return file;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Case converts(std::string name, std::string input, std::string trace, Bytes midi, std::string err = "") {
  return {std::move(name), std::move(input), "$IN $OUT", 0, std::move(trace), std::move(err),
          Output::kBytes, std::move(midi)};
}

// A conversion that stops with an error once the writer exists: no output
// file is left.
Case fails(std::string name, std::string input, std::string trace, std::string err) {
  return {std::move(name), std::move(input), "$IN $OUT", 1, std::move(trace), std::move(err),
          Output::kNone, {}};
}

Case command(std::string name, std::string args, int status, std::string out, std::string err,
             Output output) {
  return {std::move(name), "x:d=4,o=5,b=120:c,p", std::move(args), status, std::move(out),
          std::move(err), output, {}};
}

const char kUsage[] =
    "tonquil converts a RTTI text file to a midi file\n"
    "usage: tonquil filename.txt filename.mid\n";
const char kBanner[] = "tonquil v1.0 (Oct 07 1999)\n";
const char kSameFile[] = "cannot convert .txt to same file\n";
const char kCxP[] = "00 90 3C 7F 60 3C 00  60 FF 2F 00";  // c then p at d=4, o=5

std::string syserror(const std::string& name, int code) { return name + ": " + std::strerror(code) + "\n"; }

std::vector<Case> cases() {
  const std::string longtitle = "a\tb\n" + std::string(116, 'z');
  std::vector<Case> rows = {
      // Conversions.
      converts("c_and_pause_make_the_smallest_file", "x:d=4,o=5,b=120:c,p", "C-------........",
               hex("4D 54 68 64 00 00 00 06 00 00 00 01 00 60  4D 54 72 6B 00 00 00 2A"
                   "00 FF 03 01 78  00 FF 51 03 07 A1 20  00 C0 0B  00 B0 07 7F  00 B0 5B 40"
                   "00 B0 5D 40  00 B0 0A 40  00 90 3C 7F  60 3C 00  60 FF 2F 00")),
      converts("final_line_end_changes_nothing", "x:d=4,o=5,b=120:c,p\n", "C-------........",
               song("x", 500000, kCxP)),
      converts("second_note_under_running_status", "x:d=4,o=5,b=120:c,d", "C-------D-------",
               song("x", 500000, "00 90 3C 7F 60 3C 00  00 3E 7F 60 3E 00  00 FF 2F 00")),
      converts("sharp_dotted_short_notes", "x:d=4,o=6,b=120:4c#6.,32a5,16e.", "C#----------AE--",
               song("x", 500000, "00 90 49 7F 81 10 49 00  00 45 7F 0C 45 00  00 4C 7F 24 4C 00  00 FF 2F 00")),
      converts("letters_any_case_h_is_b_dot_before_or_after_octave", "x:d=4,o=5,b=120:8C,8h,8B,8c.5,8c5.,8c.5.",
               "C---H---B---C-----C-----C-----",
               song("x", 500000,
                    "00 90 3C 7F 30 3C 00  00 47 7F 30 47 00  00 47 7F 30 47 00"
                    "00 3C 7F 48 3C 00  00 3C 7F 48 3C 00  00 3C 7F 48 3C 00  00 FF 2F 00")),
      converts("sharp_shown_from_two_trace_characters", "x:d=4,o=5,b=120:32c#,16c#", "CC#",
               song("x", 500000, "00 90 3D 7F 0C 3D 00  00 3D 7F 18 3D 00  00 FF 2F 00")),
      converts("empty_melody", "x:d=4,o=5,b=120:", "", song("x", 500000, "00 FF 2F 00")),
      converts("empty_settings_use_defaults", "x::c", "C-------",
               song("x", 952380, "00 90 48 7F 60 48 00  00 FF 2F 00")),
      converts("duration_zero_note_is_its_letter_pause_is_nothing", "x:d=0,o=5,b=120:c,p,0d", "CD",
               song("x", 500000, "00 90 3C 7F 00 3C 00  00 3E 7F 00 3E 00  00 FF 2F 00")),
      converts("key_without_digits_sets_zero", "x:d=:c", "C",
               song("x", 952380, "00 90 48 7F 00 48 00  00 FF 2F 00")),
      converts("pause_marks_add_ticks_only", "x:d=4,o=5,b=120:p#,p.,p5,8p#.6.,c",
               std::string(34, '.') + "C-------",
               song("x", 500000, "83 18 90 3C 7F 60 3C 00  00 FF 2F 00")),
      converts("settings_spacing_case_repeats_trailing_comma", "x : D= 8 ,O=4,b=240,d=2,:c",
               "C---------------", song("x ", 250000, "00 90 30 7F 81 40 30 00  00 FF 2F 00")),
      converts("numbers_wrap_at_16_bits_slowest_tempo", "x:d=4,o=5,b=65540:65537c",
               "C" + std::string(31, '-'), song("x", 15000000, "00 90 3C 7F 83 00 3C 00  00 FF 2F 00")),
      converts("title_keeps_white_space_cut_to_99", longtitle + ":d=4,o=5,b=120:c,p", "C-------........",
               song(longtitle.substr(0, 99), 500000, kCxP)),
      converts("missing_comma_between_notes_is_reported", "x:d=4:c d", "C-------D-------",
               song("x", 952380, "00 90 48 7F 60 48 00  00 4A 7F 60 4A 00  00 FF 2F 00"),
               "$IN: , expected at pos 0009\n"),

      // Errors in the text: reported at the offset just past the look-ahead.
      fails("no_colon_at_all", "xyz", "",
            "$IN: : expected at pos 0003\n$IN: : expected at pos 0003\n"),
      fails("unknown_key", "x:q=4:c", "", "invalid character Q\n"),
      fails("blank_after_settings_comma", "x:d=4, o=5:c", "", "invalid character  \n"),
      fails("blank_before_equals", "x:d =4:c", "", "$IN: = expected at pos 0004\n"),
      fails("missing_comma_between_settings", "x:d=4 o=5:c", "", "$IN: , expected at pos 0007\n"),
      fails("input_ends_in_settings", "x:d=4", "", "$IN: , expected at pos 0005\n"),
      fails("missing_colon_after_settings", "x:d=4,", "", "$IN: : expected at pos 0006\n"),
      fails("blank_after_note_comma", "x:d=4:c, d", "C-------", "$IN: P expected at pos 0009\n"),
      fails("input_ends_before_note_letter", "x:d=4:8", "", "$IN: P expected at pos 0007\n"),
      fails("tempo_zero", "x:b=0:c", "", "invalid tempo 0\n"),
      fails("tempo_too_slow_for_tempo_event", "x:b=3:c", "", "invalid tempo 3\n"),
      fails("tempo_negative_after_wrap", "x:b=40000:c", "", "invalid tempo -25536\n"),
      fails("note_above_127", "x:o=10:p,g,g#", "........G-------", "invalid note 128\n"),
      fails("note_below_0", "x:o=65535:c", "", "invalid note -12\n"),

      // Files.
      {"write_error_fails_the_run", "x:d=4,o=5,b=120:c,p", "$IN /dev/full", 1, "C-------........",
       "error: write error (maybe disk full)\n", Output::kUnchecked, {}},
      {"trace_into_full_output_fails_the_run", "x:d=4,o=5,b=120:c,p", "$IN $OUT >/dev/full", 1, "",
       "standard output: No space left on device\n", Output::kNone, {}},
      command("read_error_on_input", "$DIR $OUT", 1, "", syserror("$DIR", EISDIR), Output::kNone),
      command("missing_input", "$DIR/missing.txt $OUT", 1, "", syserror("$DIR/missing.txt", ENOENT),
              Output::kNone),
      command("output_cannot_be_created", "$IN $DIR/no/out.mid", 1, "", syserror("$DIR/no/out.mid", ENOENT),
              Output::kNone),
      command("same_name", "$IN $IN", 1, "", kSameFile, Output::kNone),
      command("same_file_under_another_name", "$IN $DIR/./in.txt", 1, "", kSameFile, Output::kNone),

      // Command line.
      command("no_arguments", "", 1, kUsage, "", Output::kNone),
      command("one_file_name", "$IN", 1, kUsage, "", Output::kNone),
      command("version_alone", "-version", 0, "", kBanner, Output::kNone),
      command("every_ver_option_prints_banner", "-ver -verbose", 0, "", std::string(kBanner) + kBanner,
              Output::kNone),
      command("version_then_one_file_name", "-version $IN", 1, kUsage, kBanner, Output::kNone),
      command("invalid_option", "-v $IN $OUT", 1, kUsage, "invalid option -v\n", Output::kNone),
      command("dash_alone_is_an_option", "- $IN $OUT", 1, kUsage, "invalid option -\n", Output::kNone),
  };
  // Under a file size limit of one block the second window of the writer
  // (bytes 1024 to 2047) cannot be written: the failure is said once, and the
  // conversion stops at the next note, the 334th of 400.
  std::string many = "x:d=32,o=5,b=120:a";
  for (int i = 1; i < 400; ++i) many += ",a";
  rows.push_back({"file_size_limit_fails_the_run", many, "$IN $OUT", 1, std::string(333, 'A'),
                  "error: write error (maybe disk full)\n",
                  Output::kNone, {}});
  Case late = converts("version_then_files_later_arguments_ignored", "x:d=4,o=5,b=120:c,p", "C-------........",
                       song("x", 500000, kCxP), kBanner);
  late.args = "-version $IN $OUT -v extra";
  rows.push_back(late);
  return rows;
}

std::string replaceall(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::vector<std::string> listdir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A long tone into a full disk: the first failed write is said once and the
// conversion stops there, long before the end of the melody.
TEST(TonquilFullDisk, StopsAtTheFirstFailedWriteAndSaysItOnce) {
  if (!testutil::fileexists("/dev/full")) GTEST_SKIP() << "skipped: no /dev/full";
  std::string tone = "x:d=4,o=5,b=120:c";
  for (int i = 0; i < 50000; ++i) tone += ",d";
  const std::string in = testutil::tmppath("fulldisk") + ".txt";
  testutil::writetext(in, tone);
  const testutil::Run r =
      testutil::run(testutil::shellquote(TONQUIL_PATH) + " " + testutil::shellquote(in) + " /dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: write error (maybe disk full)\n");
  // 8 trace characters a note: the whole melody would print 400,008.
  EXPECT_LT(r.out.size(), 40000u);
  EXPECT_EQ(r.out.substr(0, 16), "C-------D-------");
  std::remove(in.c_str());
}

// Each case runs twice: into a folder holding only the input, and with an
// output file already there, which a failed run must leave exactly as it was.
class Tonquil : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(Tonquil, Run) {
  const Case& c = std::get<0>(GetParam());
  const bool existing = std::get<1>(GetParam());
  const std::string dir = testutil::tmppath("tonquil");
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  const std::string in = dir + "/in.txt";
  const std::string out = dir + "/out.mid";
  testutil::writetext(in, c.input);
  const Bytes old = hex("'an older out.mid'");
  if (existing) testutil::writefile(out, old);

  auto paths = [&](std::string text, bool quote) {
    auto q = [&](const std::string& p) { return quote ? testutil::shellquote(p) : p; };
    text = replaceall(text, "$IN", q(in));
    text = replaceall(text, "$OUT", q(out));
    return replaceall(text, "$DIR", q(dir));
  };
  const std::string limit = c.name == "file_size_limit_fails_the_run" ? "ulimit -f 1; " : "";
  const testutil::Run r = testutil::run(limit + testutil::shellquote(TONQUIL_PATH) + " " +
                                        paths(c.args, true) + " </dev/null");

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, paths(c.err, false));
  std::vector<std::string> left = {"in.txt"};
  switch (c.output) {
    case Output::kBytes:
      EXPECT_EQ(testutil::tohex(testutil::readfile(out)), testutil::tohex(c.midi));
      left.push_back("out.mid");
      break;
    case Output::kNone:
      if (existing) {
        EXPECT_EQ(testutil::tohex(testutil::readfile(out)), testutil::tohex(old));
        left.push_back("out.mid");
      }
      break;
    case Output::kUnchecked:
      if (existing) left.push_back("out.mid");
      break;
  }
  // No temporary file stays behind.
  EXPECT_EQ(listdir(dir), left);
  // Whatever the names, the input is only ever read.
  EXPECT_EQ(testutil::readtext(in), c.input);
}

INSTANTIATE_TEST_SUITE_P(Cases, Tonquil, ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) ? "_over_existing_output" : "");
                         });

}  // namespace
