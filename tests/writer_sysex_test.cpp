// SmfWriter: raw events, the fixed-layout meta events and system exclusive,
// from memory and copied out of another open file, compared byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <utility>

#include "support/bytewriter.h"
#include "support/testutil.h"
#include "varnix/smfwriter.h"

namespace {

using bytewriter::Ops;
using bytewriter::TestWriter;
using testutil::Bytes;
using testutil::hex;
using testutil::tohex;

// The file that the file-copying operations read from, with the offsets of
// its pieces.
struct Source {
  // Opened once by source() and shared by all rows, so it stays open between them. It is null if
  // the open failed, which the fixture's SetUp() turns into a failure.
  FILE* file = nullptr;
  // The copied region is the four bytes before the F7. The F7 lies just outside it, so a reader
  // that looked one byte too far would find it.
  int32_t beforef7 = 0;  // 41 10 42 12 | F7
  int32_t endsf7 = 0;    // 43 10 4C F7
  int32_t withf0 = 0;    // F0 7E 7F 09 01 F7
  int32_t midf7 = 0;     // 41 F7 42 43
  int32_t note = 0;      // 3C 64
  int32_t eot = 0;       // 2F 00
  int32_t text = 0;      // 'abc'
  int32_t tail = 0;      // 7E 7F, the last bytes of the file
  // One past the last byte, 28 with the pieces below. It serves as an offset at which nothing is
  // left to read.
  int32_t size = 0;
};

// Builds the file on the first call and returns the same object from then on. The static is
// initialised from a lambda, so the offsets and the open handle are complete before anyone sees
// them.
const Source& source() {
  static const Source s = [] {
    Source src;
    Bytes bytes;
    // Notes the current length as the piece's offset and then appends the piece, so the order of
    // the calls below fixes the layout: beforef7 is at 0, endsf7 at 5, withf0 at 9 and so on. The
    // tail piece has to come last, because its rows depend on the file ending there.
    auto piece = [&](int32_t& offset, const char* text) {
      offset = static_cast<int32_t>(bytes.size());
      Bytes b = hex(text);
      bytes.insert(bytes.end(), b.begin(), b.end());
    };
    piece(src.beforef7, "41 10 42 12 F7");
    piece(src.endsf7, "43 10 4C F7");
    piece(src.withf0, "F0 7E 7F 09 01 F7");
    piece(src.midf7, "41 F7 42 43");
    piece(src.note, "3C 64");
    piece(src.eot, "2F 00");
    piece(src.text, "'abc'");
    piece(src.tail, "7E 7F");
    src.size = static_cast<int32_t>(bytes.size());
    const std::string path = testutil::tmppath("source") + ".bin";
    testutil::writefile(path, bytes);
    src.file = std::fopen(path.c_str(), "rb");
    return src;
  }();
  return s;
}

FILE* src() { return source().file; }

const unsigned char kEndOfTrack[] = {0x2F, 0x00};
const unsigned char kNote[] = {0x3C, 0x64};
const unsigned char kProgram[] = {0x05};
// Holds the whole meta event after its FF: type 01, length 03 and the text. A raw event adds
// nothing of its own to these bytes.
const unsigned char kRawText[] = {0x01, 0x03, 'a', 'b', 'c'};
const unsigned char kGm[] = {0x7E, 0x7F, 0x09, 0x01, 0xF7};
const unsigned char kGmWithF0[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
const unsigned char kYamaha[] = {0x43, 0x10, 0x4C, 0x00};
// The F7 is the third of eight bytes. With the full length passed in, the five bytes behind it
// must not reach the output.
const unsigned char kEarlyF7[] = {0x41, 0x10, 0xF7, 0x01, 0x02, 0x03, 0x04, 0x05};
const unsigned char kF0[] = {0xF0};

struct RawCase {
  const char* name;
  Ops ops;
  const char* events;  // the track's events, end of track included
  // Passed on to trackevents(). Rows set it to false when the expected bytes are deliberately not
  // a well-formed track, such as a second end of track or an F8 between events.
  bool validmidi = true;
};

// Failures name the row.
void PrintTo(const RawCase& c, std::ostream* out) { *out << c.name; }

class WriterRaw : public ::testing::TestWithParam<RawCase> {
protected:
  // A fatal failure in SetUp() keeps the test body from running, so the rows never seek on a null
  // file.
  void SetUp() override { ASSERT_NE(src(), nullptr); }
};

// Every row also checks that the operations leave the source file's
// position where it was.
TEST_P(WriterRaw, WritesTheseBytes) {
  const RawCase& c = GetParam();
  bytewriter::Events e = bytewriter::trackevents(
      [&](TestWriter& w) {
        // No piece starts or ends at 7, so a copy that left the position where its reading stopped
        // would be noticed. An ASSERT returns only from this lambda, which works because the
        // lambda returns void.
        ASSERT_EQ(std::fseek(src(), 7, SEEK_SET), 0);
        c.ops(w);
        EXPECT_EQ(std::ftell(src()), 7) << "file position not restored";
      },
      c.validmidi);
  // The expected text is parsed and printed again, so its spacing does not matter and a failure
  // shows both sides in the same form.
  EXPECT_EQ(tohex(e.events), tohex(hex(c.events)));
  EXPECT_TRUE(e.warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriterRaw,
    ::testing::Values(
        // Raw events from memory.
        RawCase{"raw_end_of_track_writes_nothing_and_keeps_the_delta",
                [](TestWriter& w) {
                  // The raw end of track is swallowed, and the 10 ticks stay pending until the
                  // writer's own end of track takes them as 0A.
                  w.time(10);
                  w.event(0xFF, 2, kEndOfTrack);
                },
                "0A FF 2F 00"},
        RawCase{"raw_note_on_uses_running_status",
                [](TestWriter& w) {
                  w.event(0x90, 2, kNote);
                  w.event(0x90, 2, kNote);
                },
                "00 90 3C 64  00 3C 64  00 FF 2F 00"},
        RawCase{"raw_program_repeats_its_status",
                [](TestWriter& w) {
                  w.event(0xC0, 1, kProgram);
                  w.event(0xC0, 1, kProgram);
                },
                "00 C0 05  00 C0 05  00 FF 2F 00"},
        RawCase{"raw_meta_is_written_unchanged",
                [](TestWriter& w) {
                  // The note is there to set up running status 90. The raw meta event ends the
                  // run, so the same status has to be written again after it.
                  w.noteon(0, 60, 100);
                  w.event(0xFF, 5, kRawText);
                  w.event(0x90, 2, kNote);
                },
                "00 90 3C 64  00 FF 01 03 61 62 63  00 90 3C 64  00 FF 2F 00"},
        RawCase{"raw_sysex_is_sysex",
                [](TestWriter& w) { w.event(0xF0, 0, kGm); },
                "00 F0 05 7E 7F 09 01 F7  00 FF 2F 00"},
        RawCase{"raw_event_without_data_keeps_the_delta",
                [](TestWriter& w) {
                  // A length of 2 with null data drops the event as a whole, status included. The
                  // 5 ticks are not used up and go to the next note.
                  w.time(5);
                  w.event(0x90, 2, nullptr);
                  w.noteon(0, 60, 100);
                },
                "05 90 3C 64  00 FF 2F 00"},
        RawCase{"raw_event_of_length_zero_is_the_status_alone",
                [](TestWriter& w) {
                  // Length 0 is a valid event here, unlike missing data: the status is written and
                  // takes the 3 ticks. The second call passes data as well, which is ignored
                  // because the length is 0.
                  w.time(3);
                  w.event(0xF8, 0, nullptr);
                  w.event(0xFE, 0, kNote);
                },
                "03 F8  00 FE  00 FF 2F 00", false},
        // Raw events and meta events copied from a file.
        RawCase{"file_event_uses_running_status",
                [](TestWriter& w) {
                  w.fileevent(0x90, src(), source().note, 2);
                  w.fileevent(0x90, src(), source().note, 2);
                },
                "00 90 3C 64  00 3C 64  00 FF 2F 00"},
        RawCase{"file_event_sysex_is_file_sysex",
                [](TestWriter& w) { w.fileevent(0xF0, src(), source().beforef7, 4); },
                "00 F0 05 41 10 42 12 F7  00 FF 2F 00"},
        // No end-of-track filter on this road: the writer's own end of track
        // follows.
        RawCase{"file_event_end_of_track_is_copied",
                [](TestWriter& w) { w.fileevent(0xFF, src(), source().eot, 2); },
                "00 FF 2F 00  00 FF 2F 00", false},
        RawCase{"file_event_without_file_writes_nothing",
                [](TestWriter& w) {
                  // A null file drops the event before the delta time is written, so the 2 ticks
                  // move on to the note-on.
                  w.time(2);
                  w.fileevent(0x90, nullptr, 0, 2);
                  w.noteon(0, 60, 100);
                },
                "02 90 3C 64  00 FF 2F 00"},
        RawCase{"file_meta",
                [](TestWriter& w) { w.filemeta(1, src(), source().text, 3); },
                "00 FF 01 03 61 62 63  00 FF 2F 00"},
        // The length field counts the bytes that exist, never more.
        RawCase{"file_meta_past_the_end_of_the_file_holds_what_exists",
                [](TestWriter& w) { w.filemeta(0x7F, src(), source().tail, 10); },
                "00 FF 7F 02 7E 7F  00 FF 2F 00"},
        RawCase{"file_meta_without_file_writes_nothing",
                [](TestWriter& w) {
                  w.time(2);
                  w.filemeta(1, nullptr, 0, 3);
                },
                "02 FF 2F 00"},
        // Fixed-layout meta events.
        RawCase{"sequence_number_big_endian",
                [](TestWriter& w) {
                  // The value is cut to 16 bits, high byte first: 258 is 1 * 256 + 2 and gives 01
                  // 02, while -1 gives FF FF.
                  w.sequencenumber(258);
                  w.sequencenumber(-1);
                },
                "00 FF 00 02 01 02  00 FF 00 02 FF FF  00 FF 2F 00"},
        RawCase{"channel_prefix_and_port",
                [](TestWriter& w) {
                  SmfWriter& base = w;  // the copier calls them through the table
                  base.channelprefix(3);
                  base.port(1);
                },
                "00 FF 20 01 03  00 FF 21 01 01  00 FF 2F 00"},
        RawCase{"smpte_offset_packs_rate_and_hours",
                [](TestWriter& w) {
                  // The first data byte is the rate shifted left by 5 plus the low 5 bits of the
                  // hours: 1 and 13 give 20 + 0D = 2D, and 3 and 23 give 60 + 17 = 77. In the last
                  // call the hours 33 are cut to 1 but the rate 4 is kept whole, which gives 80 +
                  // 01 = 81.
                  w.smpteoffset(1, 13, 2, 3, 4, 5);
                  w.smpteoffset(3, 23, 59, 59, 29, 99);
                  w.smpteoffset(4, 33, 0, 0, 0, 0);
                },
                "00 FF 54 05 2D 02 03 04 05  00 FF 54 05 77 3B 3B 1D 63"
                "  00 FF 54 05 81 00 00 00 00  00 FF 2F 00"},
        RawCase{"key_signature",
                [](TestWriter& w) {
                  // The number of sharps or flats is a signed byte, so three flats (-3) become FD.
                  w.keysignature(-3, 1);
                  w.keysignature(7, 0);
                },
                "00 FF 59 02 FD 01  00 FF 59 02 07 00  00 FF 2F 00"},
        // System exclusive from memory: the length field counts the body up
        // to and with its F7, and the message always ends with F7.
        RawCase{"sysex_leading_f0_is_skipped",
                [](TestWriter& w) {
                  // The given length 6 counts the F0, but the written length does not: 05 covers
                  // the four body bytes and the F7. With length 0 the data is taken up to its F7,
                  // so for such a call the F7 is what marks the end.
                  w.sysex(6, kGmWithF0);
                  w.sysex(0, kGm);
                  w.sysex(0, kGmWithF0);
                },
                "00 F0 05 7E 7F 09 01 F7  00 F0 05 7E 7F 09 01 F7  00 F0 05 7E 7F 09 01 F7"
                "  00 FF 2F 00"},
        RawCase{"sysex_without_f7_gets_one",
                [](TestWriter& w) { w.sysex(4, kYamaha); },
                "00 F0 05 43 10 4C 00 F7  00 FF 2F 00"},
        RawCase{"sysex_ends_at_the_first_f7",
                [](TestWriter& w) { w.sysex(8, kEarlyF7); },
                "00 F0 03 41 10 F7  00 FF 2F 00"},
        RawCase{"sysex_of_just_f0",
                [](TestWriter& w) { w.sysex(1, kF0); },
                "00 F0 01 F7  00 FF 2F 00"},
        RawCase{"sysex_without_data_or_with_negative_length_writes_nothing",
                [](TestWriter& w) {
                  // All three calls are dropped without taking the delta: null data with a length,
                  // null data without one, and a negative length with good data. The note-on still
                  // gets the 4 ticks.
                  w.time(4);
                  w.sysex(3, nullptr);
                  w.sysex(0, nullptr);
                  w.sysex(-1, kGm);
                  w.noteon(0, 60, 100);
                },
                "04 90 3C 64  00 FF 2F 00"},
        RawCase{"reset_messages",
                [](TestWriter& w) {
                  // In the two GS messages the byte before F7 is a checksum that brings the
                  // address and data bytes to a multiple of 128: 40 + 00 + 7F + 00 + 41 is 100
                  // hex, or 256. Changing a data byte means changing the checksum with it.
                  w.gmreset();
                  w.gsreset();
                  w.gsexit();
                  w.xgreset();
                },
                "00 F0 05 7E 7F 09 01 F7"
                "  00 F0 0A 41 10 42 12 40 00 7F 00 41 F7"
                "  00 F0 0A 41 10 42 12 40 00 7F 7F 42 F7"
                "  00 F0 08 43 10 4C 00 00 7E 00 F7  00 FF 2F 00"},
        // System exclusive copied from a file: length 0 is an empty body, and
        // only F7 inside the region counts.
        RawCase{"file_sysex_region_ends_before_f7",
                [](TestWriter& w) { w.filesysex(src(), source().beforef7, 4); },
                "00 F0 05 41 10 42 12 F7  00 FF 2F 00"},
        RawCase{"file_sysex_region_ends_with_f7",
                [](TestWriter& w) { w.filesysex(src(), source().endsf7, 4); },
                "00 F0 04 43 10 4C F7  00 FF 2F 00"},
        RawCase{"file_sysex_leading_f0_is_skipped",
                [](TestWriter& w) { w.filesysex(src(), source().withf0, 6); },
                "00 F0 05 7E 7F 09 01 F7  00 FF 2F 00"},
        RawCase{"file_sysex_ends_at_the_first_f7",
                [](TestWriter& w) { w.filesysex(src(), source().midf7, 4); },
                "00 F0 02 41 F7  00 FF 2F 00"},
        RawCase{"file_sysex_of_length_zero",
                [](TestWriter& w) {
                  // Unlike sysex(), length 0 does not mean reading up to an F7. Nothing is taken
                  // from the file, not even the F0 at withf0, and the body is just the appended
                  // F7.
                  w.filesysex(src(), source().beforef7, 0);
                  w.filesysex(src(), source().withf0, 0);
                },
                "00 F0 01 F7  00 F0 01 F7  00 FF 2F 00"},
        RawCase{"file_sysex_up_to_the_last_byte_of_the_file",
                [](TestWriter& w) { w.filesysex(src(), source().tail, 2); },
                "00 F0 03 7E 7F F7  00 FF 2F 00"},
        RawCase{"file_sysex_without_file_or_at_the_end_writes_nothing",
                [](TestWriter& w) {
                  // Two ways of having nothing to copy: no file, and an offset equal to the file's
                  // size. Neither writes an empty message, so the 6 ticks remain for the note-on.
                  w.time(6);
                  w.filesysex(nullptr, 0, 4);
                  w.filesysex(src(), source().size, 4);
                  w.noteon(0, 60, 100);
                },
                "06 90 3C 64  00 FF 2F 00"}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

// The denominator is written as its base-2 logarithm; anything that is not a
// power of two from 1 to 256 counts as a quarter note.
TEST(WriterTimeSignature, DenominatorAsLog2) {
  // The second row of pairs holds the fallbacks: zero, a negative value, values that are not
  // powers of two, and 512, a power of two beyond the limit. All expect 2, the logarithm of 4.
  const std::pair<int16_t, int> rows[] = {
      {1, 0}, {2, 1}, {4, 2}, {8, 3}, {16, 4}, {32, 5}, {64, 6}, {128, 7}, {256, 8},
      {3, 2}, {0, 2}, {-4, 2}, {512, 2}, {6, 2},
  };
  for (const auto& row : rows) {
    const int16_t denom = row.first;
    const int log2denom = row.second;
    bytewriter::Events e = bytewriter::trackevents([&](TestWriter& w) { w.timesignature(6, denom, 24, 8); });
    Bytes expected = hex("00 FF 58 04 06 00 18 08  00 FF 2F 00");
    // Byte 5 follows the delta, FF, 58, the length 04 and the numerator 06, so it is the
    // denominator's place in the template.
    expected[5] = static_cast<unsigned char>(log2denom);
    EXPECT_EQ(tohex(e.events), tohex(expected)) << "denominator " << denom;
  }
}

// Copies longer than the copy buffer and the window arrive whole.
TEST(WriterFileCopy, LongRegionsArriveWhole) {
  Bytes data(3000);
  // Values stay below 128, so no F7 can end the system exclusive copy early. Since 7 and 128 have
  // no common factor, the pattern repeats only after 128 bytes, and a block that is lost or copied
  // twice would show unless its size is a multiple of 128.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 % 128);
  const std::string path = testutil::tmppath("long") + ".bin";
  testutil::writefile(path, data);
  FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);

  bytewriter::Events e = bytewriter::trackevents([&](TestWriter& w) {
    w.filemeta(0x7F, file, 0, 3000);
    // Starting at 1 with 2999 bytes leaves room for the appended F7: the body is again 3000 bytes
    // long and has the same length field as the meta event.
    w.filesysex(file, 1, 2999);
  });
  Bytes expected = hex("00 FF 7F 97 38");  // 3000 = varlen 97 38
  expected.insert(expected.end(), data.begin(), data.end());
  Bytes sysex = hex("00 F0 97 38");  // 2999 bytes and the appended F7
  expected.insert(expected.end(), sysex.begin(), sysex.end());
  expected.insert(expected.end(), data.begin() + 1, data.end());
  Bytes tail = hex("F7  00 FF 2F 00");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(tohex(e.events), tohex(expected));
  std::fclose(file);
}

}  // namespace
