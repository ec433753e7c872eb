// SmfWriter's options: running status across every channel message, and
// note-offs written as 8n whatever came before.  Off, the bytes are those
// written without options.
#include <gtest/gtest.h>

#include <string>

#include "support/bytewriter.h"
#include "support/testutil.h"
#include "varnix/smfwriter.h"

namespace {

using bytewriter::Ops;
using bytewriter::TestWriter;
using testutil::hex;
using testutil::tohex;

struct OptionCase {
  const char* name;
  uint16_t options;
  Ops ops;
  const char* events;
};

void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.name; }

class WriterOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(WriterOptions, WritesTheseBytes) {
  const OptionCase& c = GetParam();
  // The options are set inside the track but before its first event, so every event byte compared
  // below is written under them.
  bytewriter::Events e = bytewriter::trackevents([&](TestWriter& w) {
    w.setoptions(c.options);
    c.ops(w);
  });
  EXPECT_EQ(tohex(e.events), tohex(hex(c.events)));
  EXPECT_TRUE(e.warnings.empty());
}

// Each status comes twice in a row (B0, C1, E1), so control, program and pitch bend all have a
// repeat that can be left out. The bend value goes out as two 7-bit halves, low half first: 8192
// is 64 * 128 + 0 and gives 00 40.
void controls(TestWriter& w) {
  w.volume(0, 100);
  w.pan(0, 64);
  w.program(1, 5);
  w.program(1, 6);
  w.pitchbend(1, 8192);
  w.pitchbend(1, 0);
}

// The second note-off follows the first directly and so shows which status the first one left
// behind. By default that is 90, and both become note-ons with velocity 0. With plainnoteoff it is
// 80, written once and then left out even without allrunningstatus.
void noteoffafternoteon(TestWriter& w) {
  w.noteon(0, 60, 100);
  w.time(10);
  w.noteoff(0, 60, 0);
  w.noteoff(0, 61, 0);
}

constexpr uint16_t kBoth = SmfWriter::allrunningstatus | SmfWriter::plainnoteoff;

INSTANTIATE_TEST_SUITE_P(
    Options, WriterOptions,
    testing::Values(
        OptionCase{"default_repeats_control_status", 0, controls,
                   "00 B0 07 64  00 B0 0A 40  00 C1 05  00 C1 06  00 E1 00 40  00 E1 00 00  00 FF 2F 00"},
        OptionCase{"all_running_status_leaves_out_repeats", SmfWriter::allrunningstatus, controls,
                   "00 B0 07 64  00 0A 40  00 C1 05  00 06  00 E1 00 40  00 00 00  00 FF 2F 00"},
        // Meta events and system exclusive end a run: the status after them
        // is written again.
        OptionCase{"meta_and_sysex_end_the_run", SmfWriter::allrunningstatus,
                   [](TestWriter& w) {
                     w.volume(0, 1);
                     w.tempo(500000);
                     w.volume(0, 2);
                     w.gmreset();
                     w.volume(0, 3);
                   },
                   "00 B0 07 01  00 FF 51 03 07 A1 20  00 B0 07 02  00 F0 05 7E 7F 09 01 F7"
                   "  00 B0 07 03  00 FF 2F 00"},
        OptionCase{"default_noteoff_as_noteon_velocity_zero", 0, noteoffafternoteon,
                   "00 90 3C 64  0A 3C 00  00 3D 00  00 FF 2F 00"},
        OptionCase{"plain_noteoff_keeps_status_8n", SmfWriter::plainnoteoff, noteoffafternoteon,
                   "00 90 3C 64  0A 80 3C 00  00 3D 00  00 FF 2F 00"},
        OptionCase{"both_options_run_note_offs", kBoth,
                   [](TestWriter& w) {
                     // The velocity plays no part in the run: 5 and 0 both go out under one 82.
                     // The note-on after them needs 92 because the status byte changes, and its
                     // velocity 0 does not turn it into a note-off.
                     w.noteoff(2, 60, 5);
                     w.noteoff(2, 61, 0);
                     w.noteon(2, 61, 0);
                     w.noteon(2, 62, 9);
                   },
                   "00 82 3C 05  00 3D 00  00 92 3D 00  00 3E 09  00 FF 2F 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// The library-wide switch still turns running status off for a writer with
// the option.
TEST(WriterOptions, LibrarySwitchOffWritesEveryStatus) {
  // The switch is a static member shared by all writers in the process, so it has to be back at 1
  // before another test runs. It is restored ahead of the comparison.
  SmfWriter::userunningstatus = 0;
  bytewriter::Events e = bytewriter::trackevents([](TestWriter& w) {
    w.setoptions(SmfWriter::allrunningstatus);
    w.volume(0, 1);
    w.volume(0, 2);
  });
  SmfWriter::userunningstatus = 1;
  EXPECT_EQ(tohex(e.events), tohex(hex("00 B0 07 01  00 B0 07 02  00 FF 2F 00")));
}

}  // namespace
