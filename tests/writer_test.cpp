// SmfWriter: file structure, delta times, running status and the core
// channel and meta events, compared byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/bytewriter.h"
#include "support/testutil.h"
#include "varnix/smfwriter.h"

namespace {

using bytewriter::Ops;
using bytewriter::TestWriter;
using testutil::Bytes;
using testutil::hex;
using testutil::tohex;

const unsigned char kHello[] = {'H', 'e', 'l', 'l', 'o'};

// One row: operations after header(0, 1, 96) and track(), the event bytes of
// the track that result (the end of track included), and the warnings.
struct EventCase {
  const char* name;
  Ops ops;
  const char* events;
  // Compared as a whole list, so a row without warnings also asserts that none were given, and the
  // order matters where there are two.
  std::vector<std::string> warnings = {};

// Failures name the row.
void PrintTo(const EventCase& c, std::ostream* out) { *out << c.name; }
  bool validmidi = true;  // data bytes with bit 7 set are not
};

class WriterEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(WriterEvents, WritesTheseBytes) {
  const EventCase& c = GetParam();
  // The fixture has already written the header and started the track when the row's operations
  // run, and it ends the track afterwards. That is why the rows end with an end of track they did
  // not ask for.
  bytewriter::Events e = bytewriter::trackevents(c.ops, c.validmidi);
  EXPECT_EQ(tohex(e.events), tohex(hex(c.events)));
  EXPECT_EQ(e.warnings, c.warnings);
  EXPECT_TRUE(e.errors.empty());
}

const char* const kLargePause = "generating unrealistic large pause";
const char* const kClipped = "delta time too large, clipped to 0x0FFFFFFF";

INSTANTIATE_TEST_SUITE_P(
    Table, WriterEvents,
    ::testing::Values(
        // End of track and the pending delta time.
        EventCase{"empty_track_gets_end_of_track", [](TestWriter&) {}, "00 FF 2F 00"},
        EventCase{"end_of_track_carries_pending_delta_and_later_ticks_are_dropped",
                  [](TestWriter& w) {
                    // The 10 ticks belong to the end-of-track event as 0A. The 5 ticks come after
                    // it and have no event left to carry them.
                    w.time(10);
                    w.endoftrack();
                    w.time(5);
                  },
                  "0A FF 2F 00"},
        EventCase{"end_of_track_written_once",
                  [](TestWriter& w) {
                    // The second call finds the end already written and adds nothing, not even a
                    // delta time.
                    w.endoftrack();
                    w.endoftrack();
                  },
                  "00 FF 2F 00"},
        EventCase{"raw_meta_end_of_track_does_not_count_as_the_end",
                  [](TestWriter& w) { w.meta(0x2F, 0, nullptr); },
                  "00 FF 2F 00  00 FF 2F 00", {}, false},
        EventCase{"time_accumulates_until_the_next_event",
                  [](TestWriter& w) {
                    w.time(3);
                    w.time(4);
                    w.noteon(0, 60, 100);
                    w.noteon(0, 62, 100);
                  },
                  "07 90 3C 64  00 3E 64  00 FF 2F 00"},
        EventCase{"cancel_delta_drops_the_pending_ticks",
                  [](TestWriter& w) {
                    // Only the 50 ticks before the cancel are lost. Counting starts again from
                    // zero, so the note is written with 2.
                    w.time(50);
                    w.canceldelta();
                    w.time(2);
                    w.noteon(0, 60, 100);
                  },
                  "02 90 3C 64  00 FF 2F 00"},
        // Delta times as variable-length quantities at each byte-count
        // boundary; a single argument above 0xFFFFFF warns and still counts.
        EventCase{"delta_varlen_boundaries",
                  [](TestWriter& w) {
                    // The values are the last one of each byte count and the first of the next.
                    // Each byte holds 7 bits and all but the last have bit 7 set: 7F fits in one
                    // byte, while 80 is 1 * 128 + 0 and becomes 81 00. The notes share one status,
                    // so only the first shows 90.
                    for (uint32_t ticks : {0x7Fu, 0x80u, 0x3FFFu, 0x4000u, 0x1FFFFFu, 0x200000u}) {
                      w.time(ticks);
                      w.noteon(0, 60, 1);
                    }
                  },
                  "7F 90 3C 01  81 00 3C 01  FF 7F 3C 01  81 80 00 3C 01"
                  "  FF FF 7F 3C 01  81 80 80 00 3C 01  00 FF 2F 00"},
        EventCase{"largest_pause_without_warning",
                  [](TestWriter& w) {
                    // This is the last value that passes without a warning. Its 24 bits split into
                    // 7, 7F, 7F and 7F, giving 87 FF FF 7F.
                    w.time(0xFFFFFF);
                    w.noteon(0, 60, 1);
                  },
                  "87 FF FF 7F 90 3C 01  00 FF 2F 00"},
        EventCase{"unrealistic_pause_warns_and_is_added",
                  [](TestWriter& w) {
                    w.time(0x1000000);
                    w.noteon(0, 60, 1);
                  },
                  "88 80 80 00 90 3C 01  00 FF 2F 00", {kLargePause}},
        EventCase{"warning_looks_at_each_argument_not_the_sum",
                  [](TestWriter& w) {
                    // Neither argument exceeds the limit, so nothing is reported, although the sum
                    // 0x1FFFFFE is well above it. The sum is still written in full as 8F FF FF 7E.
                    w.time(0xFFFFFF);
                    w.time(0xFFFFFF);
                    w.noteon(0, 60, 1);
                  },
                  "8F FF FF 7E 90 3C 01  00 FF 2F 00"},
        EventCase{"largest_varlen_delta",
                  [](TestWriter& w) {
                    // Four bytes of 7 bits hold 28 bits, so this is the largest delta the format
                    // can express. It triggers the pause warning but is not clipped.
                    w.time(0x0FFFFFFF);
                    w.noteon(0, 60, 1);
                  },
                  "FF FF FF 7F 90 3C 01  00 FF 2F 00", {kLargePause}},
        EventCase{"delta_beyond_varlen_is_clipped",
                  [](TestWriter& w) {
                    // The second call takes the sum one past the largest value. The extra tick is
                    // discarded and not carried over: the next note has delta 00. Only the first
                    // call gives the pause warning, as 1 is an ordinary argument.
                    w.time(0x0FFFFFFF);
                    w.time(1);
                    w.noteon(0, 60, 1);
                    w.noteon(0, 62, 1);
                  },
                  "FF FF FF 7F 90 3C 01  00 3E 01  00 FF 2F 00", {kLargePause, kClipped}},
        EventCase{"clipped_delta_on_end_of_track",
                  [](TestWriter& w) {
                    // A single argument can cause both warnings. The clipping applies to the end
                    // of track just as it does to a note.
                    w.time(0x20000000);
                    w.endoftrack();
                  },
                  "FF FF FF 7F FF 2F 00", {kLargePause, kClipped}},
        // Running status: note statuses only, and only the same byte.
        EventCase{"note_on_status_written_once_per_run",
                  [](TestWriter& w) {
                    w.noteon(0, 60, 100);
                    // A note-on with velocity 0 continues the run like any other. The following
                    // note has the same kind of status but another channel, so its byte 91 differs
                    // and must be written.
                    w.noteon(0, 62, 0);
                    w.noteon(1, 62, 100);
                  },
                  "00 90 3C 64  00 3E 00  00 91 3E 64  00 FF 2F 00"},
        EventCase{"note_off_after_note_on_becomes_note_on_without_status",
                  [](TestWriter& w) {
                    w.noteon(5, 60, 100);
                    w.time(96);
                    // The velocity 0 note-off is turned into a note-on with velocity 0, so that it
                    // can share status 95 and save a byte. The 96 ticks are 60 in hex.
                    w.noteoff(5, 60, 0);
                  },
                  "00 95 3C 64  60 3C 00  00 FF 2F 00"},
        EventCase{"note_off_after_note_on_of_other_channel_takes_its_own_note_on_status",
                  [](TestWriter& w) {
                    w.noteon(3, 60, 100);
                    // It is enough that the last status was a note-on, whatever its channel. The
                    // note-off still becomes a note-on, but with its own status 95, because 93
                    // cannot be reused.
                    w.noteoff(5, 60, 0);
                  },
                  "00 93 3C 64  00 95 3C 00  00 FF 2F 00"},
        EventCase{"note_off_with_velocity_is_a_real_note_off",
                  [](TestWriter& w) {
                    w.noteon(5, 60, 100);
                    // Velocity 64 would be lost in a note-on with velocity 0, so the 85 status is
                    // written. After that the run is one of note-offs, and the next note-off
                    // continues it with 3E 00 and does not go back to 95.
                    w.noteoff(5, 60, 64);
                    w.noteoff(5, 62, 0);
                  },
                  "00 95 3C 64  00 85 3C 40  00 3E 00  00 FF 2F 00"},
        EventCase{"note_off_first_in_track",
                  [](TestWriter& w) { w.noteoff(2, 60, 0); }, "00 82 3C 00  00 FF 2F 00"},
        EventCase{"note_off_after_control_or_meta_is_a_real_note_off",
                  [](TestWriter& w) {
                    // First a control change and then an empty meta event stand between note-on
                    // and note-off. Both leave no note-on status to build on, so the note-off is
                    // written as 80 each time.
                    w.noteon(0, 60, 100);
                    w.volume(0, 100);
                    w.noteoff(0, 60, 0);
                    w.noteon(0, 60, 100);
                    w.text(1, 0, nullptr);
                    w.noteoff(0, 60, 0);
                  },
                  "00 90 3C 64  00 B0 07 64  00 80 3C 00  00 90 3C 64  00 FF 01 00"
                  "  00 80 3C 00  00 FF 2F 00"},
        EventCase{"meta_between_notes_repeats_the_status",
                  [](TestWriter& w) {
                    w.noteon(0, 60, 100);
                    // Meta events cancel running status, so the second note repeats 90 although
                    // the status has not changed since the first.
                    w.tempo(500000);
                    w.noteon(0, 62, 100);
                  },
                  "00 90 3C 64  00 FF 51 03 07 A1 20  00 90 3E 64  00 FF 2F 00"},
        EventCase{"sysex_between_notes_repeats_the_status",
                  [](TestWriter& w) {
                    w.noteon(0, 60, 100);
                    w.gmreset();
                    w.noteon(0, 62, 100);
                  },
                  "00 90 3C 64  00 F0 05 7E 7F 09 01 F7  00 90 3E 64  00 FF 2F 00"},
        EventCase{"control_and_program_always_carry_their_status",
                  [](TestWriter& w) {
                    // Without options, only note statuses are left out when they repeat. Two
                    // controls and two programs on one channel still need four status bytes.
                    w.control(4, 7, 100);
                    w.control(4, 7, 90);
                    w.program(4, 11);
                    w.program(4, 12);
                  },
                  "00 B4 07 64  00 B4 07 5A  00 C4 0B  00 C4 0C  00 FF 2F 00"},
        EventCase{"running_status_switched_off",
                  [](TestWriter& w) {
                    // With the switch off, each event carries its status, yet the velocity 0
                    // note-off is still turned into 90 3C 00: that choice looks at the last status
                    // and not at the switch. The value is set back inside the operations because
                    // the member is shared by all writers.
                    SmfWriter::userunningstatus = 0;
                    w.noteon(0, 60, 100);
                    w.noteon(0, 62, 100);
                    w.noteoff(0, 60, 0);
                    SmfWriter::userunningstatus = 1;
                  },
                  "00 90 3C 64  00 90 3E 64  00 90 3C 00  00 FF 2F 00"},
        EventCase{"note_on_velocity_zero_stays_note_on",
                  [](TestWriter& w) { w.noteon(0, 60, 0); }, "00 90 3C 00  00 FF 2F 00"},
        // Data bytes: the low 8 bits, unmasked.
        EventCase{"data_bytes_keep_bit_seven",
                  [](TestWriter& w) {
                    // Each argument is cut to its low 8 bits and bit 7 is not cleared: 200 becomes
                    // C8, 0x1C8 also becomes C8, and -1 becomes FF. The result is not valid MIDI
                    // data, hence the false at the end of the row.
                    w.program(0, 200);
                    w.volume(0, 127);
                    w.noteon(15, 0x1C8, -1);
                  },
                  "00 C0 C8  00 B0 07 7F  00 9F C8 FF  00 FF 2F 00", {}, false},
        EventCase{"controller_shortcuts",
                  [](TestWriter& w) {
                    // Each call passes a different value, so a shortcut tied to the wrong
                    // controller number shows up in its own triple: bankselectlsb with 10, for
                    // example, has to give 20 0A.
                    w.bankselect(1, 1);
                    w.modulation(1, 2);
                    w.breath(1, 3);
                    w.foot(1, 4);
                    w.portamentotime(1, 5);
                    w.dataentry(1, 6);
                    w.volume(1, 7);
                    w.pan(1, 8);
                    w.expression(1, 9);
                    w.bankselectlsb(1, 10);
                    w.sustain(1, 11);
                    w.reverb(1, 12);
                    w.chorus(1, 13);
                    w.dataincrement(1, 14);
                    w.datadecrement(1, 15);
                    w.rpnlsb(1, 16);
                    w.rpnmsb(1, 17);
                  },
                  "00 B1 00 01  00 B1 01 02  00 B1 02 03  00 B1 04 04  00 B1 05 05"
                  "  00 B1 06 06  00 B1 07 07  00 B1 0A 08  00 B1 0B 09  00 B1 20 0A"
                  "  00 B1 40 0B  00 B1 5B 0C  00 B1 5D 0D  00 B1 60 0E  00 B1 61 0F"
                  "  00 B1 64 10  00 B1 65 11  00 FF 2F 00"},
        // Meta events.
        EventCase{"meta_without_data",
                  [](TestWriter& w) { w.meta(1, 0, kHello); }, "00 FF 01 00  00 FF 2F 00"},
        EventCase{"text_is_meta",
                  [](TestWriter& w) {
                    // The two calls have the same arguments and must give the same bytes.
                    w.text(3, 5, kHello);
                    w.meta(3, 5, kHello);
                  },
                  "00 FF 03 05 48 65 6C 6C 6F  00 FF 03 05 48 65 6C 6C 6F  00 FF 2F 00"},
        EventCase{"tempo_keeps_the_low_24_bits",
                  [](TestWriter& w) {
                    w.tempo(500000);
                    // 16777216 is 2 to the 24th, which has no bit in the three bytes written. What
                    // remains is 500000, or 07 A1 20, as in the first event.
                    w.tempo(16777216 + 500000);
                  },
                  "00 FF 51 03 07 A1 20  00 FF 51 03 07 A1 20  00 FF 2F 00"}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

// Long events cross many window placements, with either buffer; the
// trackevents fixture compares both files.
TEST(WriterLongEvents, MetaDataCrossesWindows) {
  Bytes text(3000);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<unsigned char>('a' + i % 26);
  bytewriter::Events e = bytewriter::trackevents([&](TestWriter& w) {
    // A note on either side of the long event shows that it ends running status: the note-off is
    // written as 80 3C 00 and not as a note-on in the old run.
    w.noteon(0, 60, 100);
    w.meta(1, static_cast<uint16_t>(text.size()), text.data());
    w.noteoff(0, 60, 0);
  });
  Bytes expected = hex("00 90 3C 64  00 FF 01 97 38");  // 3000 = varlen 97 38
  expected.insert(expected.end(), text.begin(), text.end());
  Bytes tail = hex("00 80 3C 00  00 FF 2F 00");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(tohex(e.events), tohex(expected));
}

// One row: operations on a new writer and the whole file they leave.
struct FileCase {
  const char* name;
  Ops ops;
  // Compared from the first byte on, so the chunk names, the chunk lengths and the track count are
  // all part of the expectation.
  const char* file;
  bool validmidi = true;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class WriterFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(WriterFiles, WritesThisFile) {
  const FileCase& c = GetParam();
  // The same operations run twice, once with the normal buffer and once with a 16-byte one. Equal
  // files mean that the bytes do not depend on where a buffer happens to fill up, even when
  // lengths are patched later.
  bytewriter::Written normal = bytewriter::write(c.ops, false);
  bytewriter::Written small = bytewriter::write(c.ops, true);
  EXPECT_EQ(tohex(normal.bytes), tohex(hex(c.file)));
  EXPECT_EQ(tohex(small.bytes), tohex(normal.bytes)) << "with the 16-byte buffer";
  EXPECT_TRUE(normal.errors.empty());
  // Reads the file back from disk, so it has to come before the removal below.
  if (c.validmidi) bytewriter::expectmidicsvreads(normal.path);
  std::remove(normal.path.c_str());
  std::remove(small.path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriterFiles,
    ::testing::Values(
        FileCase{"header_alone",
                 [](TestWriter& w) { w.header(1, 2, 480); },
                 "'MThd' 00 00 00 06  00 01  00 02  01 E0", false},
        FileCase{"header_and_one_track_counts_the_track",
                 [](TestWriter& w) {
                   // The header is given 0 tracks, but the file ends up with 00 01: the count is
                   // replaced by the number of tracks actually started.
                   w.header(0, 0, 96);
                   w.track();
                 },
                 "'MThd' 00 00 00 06  00 00  00 01  00 60"
                 "'MTrk' 00 00 00 04  00 FF 2F 00"},
        FileCase{"second_track_ends_the_first",
                 [](TestWriter& w) {
                   w.header(1, 0, 480);
                   w.track();
                   w.noteon(0, 60, 100);
                   // Starting a track completes the one before it: the end of track is written and
                   // the length patched to 08, four bytes of note and four of end. The count in
                   // the header becomes 2, though 0 was passed.
                   w.track();
                   // 480 is 3 * 128 + 96, which gives 83 60. The two-byte delta is why this track
                   // is 9 bytes long and the first one 8.
                   w.time(480);
                   w.noteon(1, 62, 100);
                 },
                 "'MThd' 00 00 00 06  00 01  00 02  01 E0"
                 "'MTrk' 00 00 00 08  00 90 3C 64  00 FF 2F 00"
                 "'MTrk' 00 00 00 09  83 60 91 3E 64  00 FF 2F 00"},
        FileCase{"each_track_starts_without_running_status_or_delta",
                 [](TestWriter& w) {
                   w.header(1, 3, 96);
                   w.track();
                   w.noteon(0, 60, 100);
                   // The 7 ticks are still pending when the next track starts. They go to the end
                   // of the first track, and the second begins with delta 00.
                   w.time(7);
                   w.track();
                   w.noteon(0, 60, 100);
                   w.noteoff(0, 60, 0);
                   w.endtrack();
                   w.track();
                   // The previous track ended in a run of 90. Had that status survived, this
                   // note-off would have become a note-on; a new track starts without one, so it
                   // is written as 80.
                   w.noteoff(0, 60, 0);
                 },
                 "'MThd' 00 00 00 06  00 01  00 03  00 60"
                 "'MTrk' 00 00 00 08  00 90 3C 64  07 FF 2F 00"
                 "'MTrk' 00 00 00 0B  00 90 3C 64  00 3C 00  00 FF 2F 00"
                 "'MTrk' 00 00 00 08  00 80 3C 00  00 FF 2F 00"},
        FileCase{"end_track_then_destruction_adds_nothing",
                 [](TestWriter& w) {
                   w.header(0, 1, 96);
                   w.track();
                   w.program(0, 11);
                   // The end is written explicitly first, then the track is closed, then the
                   // writer is destroyed. Each later step finds the earlier one done, so the file
                   // has one end of track and the length 07.
                   w.endoftrack();
                   w.endtrack();
                 },
                 "'MThd' 00 00 00 06  00 00  00 01  00 60"
                 "'MTrk' 00 00 00 07  00 C0 0B  00 FF 2F 00"},
        FileCase{"header_rewritten_in_place",
                 [](TestWriter& w) {
                   w.header(1, 0, 96);
                   // The second header goes over the first, so there is one MThd chunk with the
                   // later format and division (120 is 78 hex). Its track count 5 gives way to the
                   // 1 track started.
                   w.header(0, 5, 120);
                   w.track();
                 },
                 "'MThd' 00 00 00 06  00 00  00 01  00 78"
                 "'MTrk' 00 00 00 04  00 FF 2F 00"}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST(WriterState, TracksAndPositions) {
  std::string path = testutil::tmppath("state") + ".mid";
  // Allocated on the heap so that the test can destroy the writer at a chosen point and then read
  // the finished file.
  auto* w = new TestWriter(path.c_str(), false);
  // Before a header there is no track and no status, both shown as -1. After header() or
  // endtrack() the track start is 0, which is never a real one, since the header fills the first
  // 14 bytes.
  EXPECT_EQ(w->trackstart(), -1);
  EXPECT_EQ(w->runningstatus(), -1);
  EXPECT_EQ(w->unitsperbeat(), 0);
  w->header(0, 1, 384);
  EXPECT_EQ(w->tell(), 14);
  EXPECT_EQ(w->unitsperbeat(), 384);
  EXPECT_EQ(w->trackstart(), 0);
  w->track();
  EXPECT_EQ(w->trackstart(), 14);
  EXPECT_EQ(w->trackcount(), 1);
  // The track chunk begins at 14 and has 8 bytes of name and length, so its events start at 22.
  EXPECT_EQ(w->tell(), 22);
  w->noteon(0, 60, 100);
  EXPECT_EQ(w->runningstatus(), 0x90);
  w->time(9);
  EXPECT_EQ(w->pendingdelta(), 9u);
  w->endtrack();
  EXPECT_EQ(w->trackstart(), 0);
  EXPECT_EQ(w->tell(), 22) << "left behind the patched length";
  // 22 plus the 8 bytes of events: four for the note, four for the end of track with its 9 ticks.
  // The write position is not at the end of the file here, so the length has to be asked for
  // separately.
  EXPECT_EQ(w->midilength(), 30);
  EXPECT_NE(w->endoftrackwritten(), 0);
  // Overwriting inside what was written keeps the file's length.
  w->seek(23);
  // Offset 22 holds the note's delta and 23 its status, so this turns 90 into 91 in the finished
  // track.
  w->putbyte(0x91);
  EXPECT_EQ(w->midilength(), 30);
  // Destruction writes out what is still buffered. The track is already ended, so it adds no
  // second end.
  delete w;
  EXPECT_EQ(tohex(testutil::readfile(path)),
            tohex(hex("'MThd' 00 00 00 06 00 00 00 01 01 80"
                      "'MTrk' 00 00 00 08  00 91 3C 64  09 FF 2F 00")));
  bytewriter::expectmidicsvreads(path);
}

TEST(WriterEmitters, WriteBigEndianAndVarlen) {
  struct Row {
    Ops ops;
    const char* bytes;
  };
  const Row rows[] = {
      {[](TestWriter& w) { w.putbyte(0x1AB); }, "AB"},
      {[](TestWriter& w) { w.putword(-2); }, "FF FE"},
      {[](TestWriter& w) { w.puttriple(0x12345678); }, "34 56 78"},
      {[](TestWriter& w) { w.putlong(0x4D546864); }, "4D 54 68 64"},
      {[](TestWriter& w) { w.putvarlen(0); }, "00"},
      {[](TestWriter& w) { w.putvarlen(0x80); }, "81 00"},
      {[](TestWriter& w) { w.putvarlen(0x200000); }, "81 80 80 00"},
      {[](TestWriter& w) { w.putvarlen(0x0FFFFFFF); }, "FF FF FF 7F"},
      {[](TestWriter& w) { w.putstatus(0x90); w.putstatus(0x90); w.putstatus(0xB0); w.putstatus(0xB0); },
       "90 B0 B0"},
      {[](TestWriter& w) { w.putdata(3, kHello); w.putdata(0, kHello); w.putdata(2, nullptr); },
       "48 65 6C"},
  };
  // The operations run here without header or track, so the file holds just the bytes the emitters
  // put out. The putstatus row shows the rule at its lowest level: a second 90 is left out, a
  // second B0 is not.
  for (const Row& row : rows) {
    bytewriter::Written written = bytewriter::write(row.ops);
    EXPECT_EQ(tohex(written.bytes), tohex(hex(row.bytes)));
  }
}

// Without a file the writer still takes every operation and counts the
// bytes, and reports nothing.
TEST(WriterWithoutFile, AcceptsEverythingAndDiscardsIt) {
  // The folder does not exist, so the file cannot be created and the writer has to work without
  // one.
  const std::string path = testutil::tmpdir() + "/no-such-folder/out.mid";
  auto* w = new TestWriter(path.c_str(), false);
  EXPECT_EQ(w->file(), nullptr);
  EXPECT_EQ(w->bufsize(), 16);
  w->header(0, 1, 96);
  w->track();
  Bytes text(100, 'x');
  w->meta(1, 100, text.data());
  w->noteon(0, 60, 100);
  // The sum follows the file's layout: 14 for the header, 8 for the chunk's name and length, 4 for
  // delta, FF, type and length, 100 for the text, and 4 for the note with its status.
  EXPECT_EQ(w->midilength(), 14 + 8 + 4 + 100 + 4);
  EXPECT_EQ(w->tell(), w->midilength());
  EXPECT_TRUE(w->errors.empty());
  delete w;
  EXPECT_FALSE(testutil::fileexists(path));
}

// finish() completes the file while the derived writer still exists, so a
// failure of the last write reaches its error(); afterwards nothing is
// written, and destruction adds nothing.
TEST(WriterFinish, CompletesNowAndReportsToTheDerivedClass) {
  const std::string path = testutil::tmppath("finish") + ".mid";
  auto* w = new TestWriter(path.c_str(), false);
  w->header(0, 0, 96);
  w->track();
  w->noteon(0, 60, 100);
  w->finish();
  // Both calls come after the file is complete and must leave it alone: the expected bytes contain
  // note 3C but no 3E, and one end of track.
  w->noteon(0, 62, 100);
  w->endtrack();
  delete w;
  EXPECT_EQ(tohex(testutil::readfile(path)),
            tohex(hex("'MThd' 00 00 00 06 00 00 00 01 00 60 'MTrk' 00 00 00 08 00 90 3C 64 00 FF 2F 00")));

  // On Linux this device opens normally but fails on writing, as if the disk were full. The few
  // bytes written here are held in the buffer, so the failure appears only when finish() writes
  // them out.
  auto* full = new TestWriter("/dev/full", false);
  ASSERT_NE(full->file(), nullptr);
  full->header(0, 0, 96);
  full->track();
  full->finish();
  // Checked before the writer is deleted, since the list belongs to it. A single entry is
  // expected, although several pieces were written.
  EXPECT_EQ(full->errors, std::vector<std::string>{"write error (maybe disk full)"});
  delete full;
}

// open() resets the writer and always writes, whatever mode it is given; a
// file it adopts stays open for its owner.
TEST(WriterOpen, AdoptedFileIsWrittenAndLeftOpen) {
  std::string first = testutil::tmppath("first") + ".mid";
  auto* w = new TestWriter(first.c_str(), false);
  w->header(0, 1, 96);
  w->track();
  w->noteon(0, 60, 100);
  // Closed in the middle of a track, without endtrack(), so no end of track is added to the first
  // file.
  w->close();
  FILE* adopted = std::tmpfile();
  ASSERT_NE(adopted, nullptr);
  // A file handle is passed in place of a name, with mode 0. The writer is the same object as
  // before, so the three checks that follow make sure nothing of the first file's state is left.
  EXPECT_NE(w->open(nullptr, adopted, 0), 0);
  EXPECT_EQ(w->trackcount(), 0);
  EXPECT_EQ(w->tell(), 0);
  EXPECT_EQ(w->midilength(), 0);
  w->header(0, 1, 96);
  w->track();
  w->noteon(0, 61, 100);
  // Destruction ends the open track and writes out the buffer, but must not close the handle,
  // which the test goes on to use.
  delete w;
  const Bytes expected = hex("'MThd' 00 00 00 06 00 00 00 01 00 60 'MTrk' 00 00 00 08 00 90 3D 64 00 FF 2F 00");
  ASSERT_EQ(std::fseek(adopted, 0, SEEK_SET), 0) << "the adopted file was closed";
  // The buffer is larger than the 30 bytes expected, so stray bytes after the track would be read
  // too and make the comparison fail.
  Bytes got(64);
  got.resize(std::fread(got.data(), 1, got.size(), adopted));
  EXPECT_EQ(tohex(got), tohex(expected));
  std::fclose(adopted);
  // close() wrote out what the first file had; its track stays unended.
  EXPECT_EQ(testutil::readfile(first).size(), 26u);
}

TEST(WriterVersion, SameBannerAsTheFileObject) {
  EXPECT_STREQ(SmfWriter::version(), SmfFile::version());
}

// Programming errors end the program with the library's assertion message.
struct DeathCase {
  const char* name;
  Ops ops;
  // The source text of the failed condition. The test matches it against the message, so rewording
  // a condition in the library means changing it here.
  const char* expression;
};

void PrintTo(const DeathCase& c, std::ostream* out) { *out << c.name; }

class WriterPreconditions : public ::testing::TestWithParam<DeathCase> {};

TEST_P(WriterPreconditions, EndTheProgram) {
  const DeathCase& c = GetParam();
  const std::string path = testutil::tmppath("death") + ".mid";
  // The statement runs in a child process, which is expected to end there. The writer is built
  // inside it, so the test's own process never holds one with a broken state.
  EXPECT_DEATH(
      {
        TestWriter w(path.c_str(), false);
        w.header(0, 1, 96);
        w.track();
        c.ops(w);
      },
      bytewriter::assertion(c.expression));
}

// Shared by all channel rows, since the shortcuts and the note calls fail with the same condition
// as control() itself. The rows try values on both sides of the range 0 to 15.
const char* const kChannel = "channel >= 0 && channel < 16";

INSTANTIATE_TEST_SUITE_P(
    Table, WriterPreconditions,
    ::testing::Values(
        DeathCase{"control_channel_16", [](TestWriter& w) { w.control(16, 7, 100); }, kChannel},
        DeathCase{"note_on_channel_minus_1", [](TestWriter& w) { w.noteon(-1, 60, 100); }, kChannel},
        DeathCase{"note_off", [](TestWriter& w) { w.noteoff(16, 60, 0); }, kChannel},
        DeathCase{"program", [](TestWriter& w) { w.program(99, 1); }, kChannel},
        DeathCase{"shortcut", [](TestWriter& w) { w.volume(-5, 100); }, kChannel},
        DeathCase{"poly_aftertouch", [](TestWriter& w) { w.polyaftertouch(16, 60, 10); }, kChannel},
        DeathCase{"channel_pressure", [](TestWriter& w) { w.channelpressure(16, 1); }, kChannel},
        DeathCase{"pitch_bend", [](TestWriter& w) { w.pitchbend(16, 8192); }, kChannel},
        DeathCase{"pitch_bend_range", [](TestWriter& w) { w.pitchbendrange(16, 2); }, kChannel},
        DeathCase{"status_below_80", [](TestWriter& w) { w.putstatus(0x7F); }, "code >= 0x80"},
        DeathCase{"raw_event_with_data_byte_as_status",
                  [](TestWriter& w) { w.event(0x3C, 1, kHello); }, "code >= 0x80"},
        DeathCase{"seek_before_the_file", [](TestWriter& w) { w.seek(-1); },
                  "pos >= 0 && pos <= midilength()"},
        DeathCase{"seek_past_the_end", [](TestWriter& w) { w.seek(w.midilength() + 1); },
                  "pos >= 0 && pos <= midilength()"}),
    [](const ::testing::TestParamInfo<DeathCase>& info) { return std::string(info.param.name); });

}  // namespace
