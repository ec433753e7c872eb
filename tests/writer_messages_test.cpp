// SmfWriter: pitch bend, pressure, the pitch-bend-range sequence and the
// system common and real-time messages, compared byte for byte.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/bytewriter.h"
#include "support/testutil.h"
#include "varnix/smfwriter.h"

namespace {

using bytewriter::Ops;
using bytewriter::TestWriter;
using testutil::hex;
using testutil::tohex;

// Checks the exact bytes the writer produces for pitch bend, pressure, control sequences and
// system messages. Each row's operations go through bytewriter::trackevents, and the events that
// come back are compared with the row's hex text, delta times included. The rows do not end the
// track themselves, yet each expects the closing 00 FF 2F 00.
struct MessageCase {
  const char* name;
  Ops ops;
  const char* events;  // the track's events, end of track included
  bool validmidi = true;  // system messages are no events midicsv knows
};

// Failures name the row.
void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class WriterMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(WriterMessages, WritesTheseBytes) {
  const MessageCase& c = GetParam();
  bytewriter::Events e = bytewriter::trackevents(c.ops, c.validmidi);
  // The expected text goes through hex() and back, so the spacing that groups events in the rows
  // does not matter and a failure shows both sides in the same form.
  EXPECT_EQ(tohex(e.events), tohex(hex(c.events)));
  // Holds for the out-of-range rows too: a value that loses its upper bits must do so without a
  // warning.
  EXPECT_TRUE(e.warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriterMessages,
    ::testing::Values(
        // A raw 14-bit value, low 7 bits first; bits 14 and 15 are dropped.
        MessageCase{"pitch_bend_splits_fourteen_bits",
                    [](TestWriter& w) {
                      // 8192 is 64 * 128 + 0, so the data bytes are 00 40.
                      w.pitchbend(0, 8192);
                      w.pitchbend(0, 16383);
                      // Only bit 14 is set, which leaves 00 00; the -1 below has every bit set and
                      // leaves 7F 7F, the same as 16383.
                      w.pitchbend(0, 16384);
                      w.pitchbend(0, -1);
                      w.pitchbend(7, 0);
                    },
                    "00 E0 00 40  00 E0 7F 7F  00 E0 00 00  00 E0 7F 7F  00 E7 00 00"
                    "  00 FF 2F 00"},
        MessageCase{"pitch_bend_range_is_three_control_changes",
                    [](TestWriter& w) {
                      w.time(7);
                      // Controls 101 and 100 (65 and 64 in hex) select parameter 0, then control 6
                      // carries the 12 semitones as 0C. The waiting time of 7 goes to the first of
                      // the three, and the others follow at 0.
                      w.pitchbendrange(2, 12);
                    },
                    "07 B2 65 00  00 B2 64 00  00 B2 06 0C  00 FF 2F 00"},
        MessageCase{"pitch_bend_range_after_control_of_same_channel",
                    [](TestWriter& w) {
                      // Leaves the channel's control status current, yet the sequence must still
                      // write B2 before each of its three changes.
                      w.control(2, 101, 0);
                      w.pitchbendrange(2, 2);
                    },
                    "00 B2 65 00  00 B2 65 00  00 B2 64 00  00 B2 06 02  00 FF 2F 00"},
        MessageCase{"pressures_carry_their_status_every_time",
                    [](TestWriter& w) {
                      w.channelpressure(1, 10);
                      w.channelpressure(1, 10);
                      w.polyaftertouch(1, 60, 10);
                      w.polyaftertouch(1, 61, 11);
                    },
                    "00 D1 0A  00 D1 0A  00 A1 3C 0A  00 A1 3D 0B  00 FF 2F 00"},
        MessageCase{"song_position",
                    [](TestWriter& w) {
                      // 300 is 2 * 128 + 44, written low part first as 2C 02; 16384 does not fit
                      // in 14 bits and becomes 00 00.
                      w.songposition(300);
                      w.songposition(16384);
                      w.songselect(3);
                    },
                    "00 F2 2C 02  00 F2 00 00  00 F3 03  00 FF 2F 00", false},
        MessageCase{"system_messages_are_track_events",
                    [](TestWriter& w) {
                      w.time(1);
                      w.tunerequest();
                      // Each time() is used up by the next message, so F8 gets 02 and the messages
                      // after it get 00.
                      w.time(2);
                      w.timingclock();
                      w.start();
                      w.continueplay();
                      w.stop();
                      w.activesensing();
                    },
                    "01 F6  02 F8  00 FA  00 FB  00 FC  00 FE  00 FF 2F 00", false},
        MessageCase{"system_message_breaks_running_status",
                    [](TestWriter& w) {
                      w.noteon(0, 60, 100);
                      // The clock ends running status: the next note must write 90 again, and only
                      // the one after it may leave the status out, as 00 40 64.
                      w.timingclock();
                      w.noteon(0, 62, 100);
                      w.noteon(0, 64, 100);
                    },
                    "00 90 3C 64  00 F8  00 90 3E 64  00 40 64  00 FF 2F 00", false}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

}  // namespace
