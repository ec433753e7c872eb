// Decoding of single events: channel messages with running status, their
// warnings and raw delivery, controller shortcuts and the pitch-bend-range
// unit, system messages, meta events and system exclusive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recorder.h"

using recorder::Recorder;
using testutil::Bytes;
using testutil::hex;

namespace {

struct EventCase {
  const char* name;
  uint16_t options;
  const char* events;    // the whole track's bytes, delta times included
  const char* expected;  // callbacks between track and endtrack, "; "-separated
  int result;            // what read() returns
};

// Reads a one-track file of `events` and returns the callbacks between
// `track` and `endtrack` (or up to the end of the log when the read failed).
std::string play(const Bytes& file, uint16_t options, int* result) {
  Recorder reader(file);
  reader.options_ = options;
  *result = reader.read();
  std::vector<std::string> lines = reader.log;
  // The spare chunk some cases put after the track is no part of the event.
  if (lines.size() >= 2 && lines[lines.size() - 2].find("bytes after the last track") != std::string::npos)
    lines.erase(lines.end() - 2);
  EXPECT_EQ(lines.at(0), "header 0 1 96");
  lines.erase(lines.begin());
  for (auto line = lines.begin(); line != lines.end(); ++line) {
    if (line->rfind("track ", 0) == 0) {
      lines.erase(line);
      break;
    }
  }
  if (*result) {
    EXPECT_EQ(lines.back(), "endoffile");
    lines.pop_back();
    EXPECT_EQ(lines.back(), "endtrack 1");
    lines.pop_back();
  }
  std::string joined;
  for (const std::string& line : lines) joined += (joined.empty() ? "" : "; ") + line;
  return joined;
}

class EventTable : public testing::TestWithParam<EventCase> {};

TEST_P(EventTable, DeliversCallbacks) {
  const EventCase& c = GetParam();
  int result = -1;
  EXPECT_EQ(play(recorder::smf(c.events), c.options, &result), c.expected) << c.events;
  EXPECT_EQ(result, c.result);
}

constexpr uint16_t kNone = 0;
constexpr uint16_t plaincontrol = SmfReader::plaincontrol;
constexpr uint16_t rawmeta = SmfReader::rawmeta;
constexpr uint16_t plainsysex = SmfReader::plainsysex;
constexpr uint16_t rawnote = SmfReader::rawnote;
constexpr uint16_t rawpolyaftertouch = SmfReader::rawpolyaftertouch;
constexpr uint16_t rawcontrol = SmfReader::rawcontrol;
constexpr uint16_t rawprogram = SmfReader::rawprogram;
constexpr uint16_t rawchannelpressure = SmfReader::rawchannelpressure;
constexpr uint16_t rawpitchbend = SmfReader::rawpitchbend;
constexpr uint16_t rawsystem = SmfReader::rawsystem;

const EventCase kChannelCases[] = {
    {"noteon", kNone, "00 90 3C 64", "time 0; noteon 0 60 100", 1},
    {"running_status", kNone, "00 90 3C 64 00 3E 64", "time 0; noteon 0 60 100; time 0; noteon 0 62 100", 1},
    {"running_status_across_realtime", kNone, "00 90 3C 64 00 F8 00 3E 64",
     "time 0; noteon 0 60 100; time 0; timingclock; time 0; noteon 0 62 100", 1},
    {"running_status_across_meta_and_sysex", kNone, "00 92 3C 64 00 FF 01 00 00 F0 01 F7 00 3E 64",
     "time 0; noteon 2 60 100; time 0; text 1 0 text; time 0; sysex 1 F7; time 0; noteon 2 62 100", 1},
    {"running_status_across_system_common", kNone, "00 90 3C 64 00 F3 01 00 3E 64",
     "time 0; noteon 0 60 100; time 0; songselect 1; time 0; noteon 0 62 100", 1},
    {"noteon_velocity_0_is_noteoff", kNone, "00 99 40 00", "time 0; noteoff 9 64 0", 1},
    {"noteoff", kNone, "00 89 40 40", "time 0; noteoff 9 64 64", 1},
    {"delta_times", kNone, "81 00 90 3C 64 60 80 3C 00", "time 128; noteon 0 60 100; time 96; noteoff 0 60 0", 1},
    {"invalid_note", kNone, "00 90 80 40", "time 0; warning invalid note value used; noteon 0 128 64", 1},
    {"invalid_note_and_velocity", kNone, "00 80 FF 90",
     "time 0; warning invalid note value used; warning invalid note velocity used; noteoff 0 255 144", 1},
    {"invalid_velocity_raw", rawnote, "00 90 01 80", "time 0; warning invalid note velocity used; event 90 2 01 80", 1},
    {"rawnote_velocity_0", rawnote, "00 91 3C 00", "time 0; event 91 2 3C 00", 1},
    {"rawnote_running_status", rawnote, "00 81 3C 00 00 3D 00", "time 0; event 81 2 3C 00; time 0; event 81 2 3D 00",
     1},
    {"polyaftertouch", kNone, "00 A3 3C 10", "time 0; polyaftertouch 3 60 16", 1},
    // A data byte of 128 or more is kept as read and said once per track.
    {"rawpolyaftertouch", rawpolyaftertouch, "00 A3 3C 90",
     "time 0; warning data byte 90 above 127; event A3 2 3C 90", 1},
    {"volume", kNone, "00 B0 07 64", "time 0; volume 0 100", 1},
    {"control_without_shortcut", kNone, "00 B0 14 05", "time 0; control 0 20 5", 1},
    {"plaincontrol", plaincontrol, "00 B0 07 64", "time 0; control 0 7 100", 1},
    {"invalid_control_value", kNone, "00 BF 0A 80", "time 0; warning invalid control value used; pan 15 128", 1},
    {"controller_number_not_tested", kNone, "00 B0 90 01",
     "time 0; warning data byte 90 above 127; control 0 144 1", 1},
    {"rawcontrol", rawcontrol, "00 B1 07 64", "time 0; event B1 2 07 64", 1},
    {"rawcontrol_before_plaincontrol", rawcontrol | plaincontrol, "00 B1 07 64", "time 0; event B1 2 07 64", 1},
    {"program", kNone, "00 C5 0B", "time 0; program 5 11", 1},
    {"invalid_program", kNone, "00 C5 80", "time 0; warning invalid program used; program 5 128", 1},
    {"rawprogram", rawprogram, "00 C5 0B 00 0C", "time 0; event C5 1 0B; time 0; event C5 1 0C", 1},
    {"channelpressure", kNone, "00 D2 40", "time 0; channelpressure 2 64", 1},
    {"rawchannelpressure", rawchannelpressure, "00 D2 C0",
     "time 0; warning data byte C0 above 127; event D2 1 C0", 1},
    {"data_above_127_said_once_per_track", kNone, "00 E0 7F FF 10 E0 FF 7F 00 A0 3C 80",
     "time 0; warning data byte FF above 127; pitchbend 0 32767; time 16; "
     "pitchbend 0 16511; time 0; polyaftertouch 0 60 128", 1},
    {"pitchbend", kNone, "00 E0 00 40", "time 0; pitchbend 0 8192", 1},
    {"pitchbend_extremes", kNone, "00 E1 00 00 00 7F 7F", "time 0; pitchbend 1 0; time 0; pitchbend 1 16383", 1},
    {"rawpitchbend", rawpitchbend, "00 E1 00 40", "time 0; event E1 2 00 40", 1},
    {"raw_bits_are_separate", rawnote | rawcontrol, "00 C0 01 00 90 3C 64 00 B0 07 01",
     "time 0; program 0 1; time 0; event 90 2 3C 64; time 0; event B0 2 07 01", 1},
};
INSTANTIATE_TEST_SUITE_P(Channel, EventTable, testing::ValuesIn(kChannelCases),
                         [](const auto& info) { return std::string(info.param.name); });

const EventCase kRangeUnitCases[] = {
    {"unit", kNone, "00 B2 65 00 00 B2 64 00 00 B2 06 0C", "time 0; pitchbendrange 2 12", 1},
    {"unit_then_more", kNone, "00 B0 65 00 00 B0 64 00 00 B0 06 02 05 B0 07 01",
     "time 0; pitchbendrange 0 2; time 5; volume 0 1", 1},
    {"semitones_not_tested", kNone, "00 B0 65 00 00 B0 64 00 00 B0 06 90", "time 0; pitchbendrange 0 144", 1},
    {"running_status_inside", kNone, "00 B2 65 00 00 64 00 00 06 0C",
     "time 0; rpnmsb 2 0; time 0; rpnlsb 2 0; time 0; dataentry 2 12", 1},
    {"other_parameter", kNone, "00 B2 65 01 00 B2 64 00 00 B2 06 0C",
     "time 0; rpnmsb 2 1; time 0; rpnlsb 2 0; time 0; dataentry 2 12", 1},
    {"lsb_not_zero", kNone, "00 B2 65 00 00 B2 64 01 00 B2 06 0C",
     "time 0; rpnmsb 2 0; time 0; rpnlsb 2 1; time 0; dataentry 2 12", 1},
    {"inner_delta_time", kNone, "00 B2 65 00 01 B2 64 00 00 B2 06 0C",
     "time 0; rpnmsb 2 0; time 1; rpnlsb 2 0; time 0; dataentry 2 12", 1},
    {"other_channel_inside", kNone, "00 B2 65 00 00 B3 64 00 00 B3 06 0C",
     "time 0; rpnmsb 2 0; time 0; rpnlsb 3 0; time 0; dataentry 3 12", 1},
    {"not_data_entry", kNone, "00 B2 65 00 00 B2 64 00 00 B2 26 0C",
     "time 0; rpnmsb 2 0; time 0; rpnlsb 2 0; time 0; control 2 38 12", 1},
    // Fewer than 8 bytes follow in the file: no unit, and no failed read.
    {"fewer_than_8_bytes_left", kNone, "00 B2 65 00 00 B2 64 00 00 C2 05",
     "time 0; rpnmsb 2 0; time 0; rpnlsb 2 0; time 0; program 2 5", 1},
    {"plaincontrol", plaincontrol, "00 B2 65 00 00 B2 64 00 00 B2 06 0C",
     "time 0; control 2 101 0; time 0; control 2 100 0; time 0; control 2 6 12", 1},
    {"rawcontrol", rawcontrol, "00 B2 65 00 00 B2 64 00 00 B2 06 0C",
     "time 0; event B2 2 65 00; time 0; event B2 2 64 00; time 0; event B2 2 06 0C", 1},
};
INSTANTIATE_TEST_SUITE_P(PitchBendRange, EventTable, testing::ValuesIn(kRangeUnitCases),
                         [](const auto& info) { return std::string(info.param.name); });

const EventCase kSystemCases[] = {
    {"songposition", kNone, "00 F2 2C 02", "time 0; songposition 300", 1},
    {"songselect", kNone, "00 F3 05", "time 0; songselect 5", 1},
    {"realtime", kNone, "00 F6 00 F8 00 FA 00 FB 00 FC 00 FE",
     "time 0; tunerequest; time 0; timingclock; time 0; start; time 0; continueplay; time 0; stop; time 0; "
     "activesensing",
     1},
    {"raw", rawsystem, "00 F2 2C 02 00 F3 05 00 F8",
     "time 0; event F2 2 2C 02; time 0; event F3 1 05; time 0; event F8 0 null", 1},
    {"unexpected_f1", kNone, "00 F1 00", "time 0; error unexpected command byte F1", 0},
    {"unexpected_f4", kNone, "00 F4", "time 0; error unexpected command byte F4", 0},
    {"unexpected_f5", rawsystem, "00 F5", "time 0; error unexpected command byte F5", 0},
    {"unexpected_f9", kNone, "00 F9", "time 0; error unexpected command byte F9", 0},
    {"unexpected_fd", kNone, "00 FD", "time 0; error unexpected command byte FD", 0},
    {"data_byte_without_running_status", kNone, "00 3C 64", "time 0; error illegal midi command 3C", 0},
    {"data_byte_after_system_message", kNone, "00 F8 00 3C", "time 0; timingclock; time 0; error illegal midi command 3C",
     0},
};
INSTANTIATE_TEST_SUITE_P(System, EventTable, testing::ValuesIn(kSystemCases),
                         [](const auto& info) { return std::string(info.param.name); });

const EventCase kMetaCases[] = {
    {"tempo", kNone, "00 FF 51 03 07 A1 20", "time 0; tempo 500000", 1},
    {"tempo_wrong_length", kNone, "00 FF 51 02 07 A1", "time 0; meta 51 2 07 A1", 1},
    {"timesignature", kNone, "00 FF 58 04 06 03 18 08", "time 0; timesignature 6 8 24 8", 1},
    {"timesignature_denominator_16_bits", kNone, "00 FF 58 04 04 10 18 08 00 FF 58 04 04 0F 18 08",
     "time 0; timesignature 4 0 24 8; time 0; timesignature 4 -32768 24 8", 1},
    {"timesignature_wrong_length", kNone, "00 FF 58 03 04 02 18", "time 0; meta 58 3 04 02 18", 1},
    {"keysignature", kNone, "00 FF 59 02 FD 01 00 FF 59 02 07 00 00 FF 59 02 F9 00",
     "time 0; keysignature -3 1; time 0; keysignature 7 0; time 0; keysignature -7 0", 1},
    {"keysignature_invalid", kNone, "00 FF 59 02 08 00 00 FF 59 02 F8 01 00 FF 59 02 00 02 00 FF 59 02 00 FF",
     "time 0; meta 59 2 08 00; time 0; meta 59 2 F8 01; time 0; meta 59 2 00 02; time 0; meta 59 2 00 FF", 1},
    {"keysignature_wrong_length", kNone, "00 FF 59 01 00", "time 0; meta 59 1 00", 1},
    {"smpteoffset", kNone, "00 FF 54 05 61 02 03 04 05", "time 0; smpteoffset 3 1 2 3 4 5", 1},
    {"smpteoffset_wrong_length", kNone, "00 FF 54 04 61 02 03 04", "time 0; meta 54 4 61 02 03 04", 1},
    {"trackname", kNone, "00 FF 03 05 'Hello'", "time 0; text 3 5 trackname Hello", 1},
    {"text_names", kNone,
     "00 FF 01 01 'a' 00 FF 02 01 'b' 00 FF 03 01 'c' 00 FF 04 01 'd' 00 FF 05 01 'e' 00 FF 06 01 'f' "
     "00 FF 07 01 'g' 00 FF 08 01 'h' 00 FF 0F 01 'i' 00 FF 10 01 'j'",
     "time 0; text 1 1 text a; time 0; text 2 1 copyright b; time 0; text 3 1 trackname c; "
     "time 0; text 4 1 instrument d; time 0; text 5 1 lyric e; time 0; text 6 1 marker f; "
     "time 0; text 7 1 cuepoint g; time 0; text 8 1 - h; time 0; text 15 1 - i; time 0; meta 10 1 6A",
     1},
    {"text_empty_unnamed", kNone, "00 FF 0A 00", "time 0; text 10 0 -", 1},
    {"sequencenumber", kNone, "00 FF 00 02 01 02", "time 0; sequencenumber 258", 1},
    {"sequencenumber_empty", kNone, "00 FF 00 00", "time 0; meta 00 0", 1},
    {"channelprefix", kNone, "00 FF 20 01 05 00 FF 20 02 05 06", "time 0; channelprefix 5; time 0; meta 20 2 05 06", 1},
    {"port", kNone, "00 FF 21 01 02 00 FF 21 00", "time 0; port 2; time 0; meta 21 0", 1},
    {"unknown_type", kNone, "00 FF 7F 03 01 02 03", "time 0; meta 7F 3 01 02 03", 1},
    {"long_length_prefix", kNone, "00 FF 01 80 80 03 'abc'", "time 0; text 1 3 text abc", 1},
    {"endoftrack", kNone, "00 FF 2F 00", "time 0; endoftrack", 1},
    {"endoftrack_with_trailing_bytes", kNone, "00 FF 2F 00 00 C0 05",
     "time 0; warning 3 bytes garbage at end of track 1; endoftrack; time 0; program 0 5", 1},
    // The data of the end-of-track event count as trailing bytes, but the
    // decoding goes on after them.
    {"endoftrack_with_data", kNone, "00 FF 2F 01 AA 00 F8",
     "time 0; warning 3 bytes garbage at end of track 1; endoftrack; time 0; timingclock", 1},
    {"rawmeta", rawmeta, "00 FF 51 03 07 A1 20 00 FF 03 01 'x' 00 FF 2F 00",
     "time 0; meta 51 3 07 A1 20; time 0; meta 03 1 78; time 0; endoftrack", 1},
    {"rawsystem_meta", rawsystem, "00 FF 51 03 07 A1 20", "time 0; event FF 5 51 03 07 A1 20", 1},
    {"rawsystem_endoftrack", rawsystem | rawmeta, "00 FF 2F 00 00 F8",
     "time 0; event FF 2 2F 00; time 0; event F8 0 null", 1},
    // Data running past the end of the file cannot be handed over, neither in
    // memory nor as a region of the file: the event is cut off.
    {"data_beyond_track", kNone, "00 FF 01 05 'ab'", "time 0; warning 5 bytes garbage at end of track 1", 1},
    {"rawsystem_data_beyond_track", rawsystem, "00 FF 01 81 00", "time 0; warning 4 bytes garbage at end of track 1", 1},
};
INSTANTIATE_TEST_SUITE_P(Meta, EventTable, testing::ValuesIn(kMetaCases),
                         [](const auto& info) { return std::string(info.param.name); });

const EventCase kSysexCases[] = {
    {"gmreset", kNone, "00 F0 05 7E 7F 09 01 F7", "time 0; gmreset", 1},
    {"f7_like_f0", kNone, "00 F7 05 7E 7F 09 01 F7", "time 0; gmreset", 1},
    {"gm_other_device_is_plain", kNone, "00 F0 05 7E 10 09 01 F7", "time 0; sysex 5 7E 10 09 01 F7", 1},
    {"gsreset", kNone, "00 F0 0A 41 10 42 12 40 00 7F 00 41 F7", "time 0; gsreset", 1},
    {"gsreset_device_12", kNone, "00 F0 0A 41 12 42 12 40 00 7F 00 41 F7", "time 0; gsreset", 1},
    {"gsexit_device_1f", kNone, "00 F0 0A 41 1F 42 12 40 00 7F 7F 42 F7", "time 0; gsexit", 1},
    {"gs_device_20_is_plain", kNone, "00 F0 0A 41 20 42 12 40 00 7F 00 41 F7",
     "time 0; sysex 10 41 20 42 12 40 00 7F 00 41 F7", 1},
    {"gs_device_0f_is_plain", kNone, "00 F0 0A 41 0F 42 12 40 00 7F 00 41 F7",
     "time 0; sysex 10 41 0F 42 12 40 00 7F 00 41 F7", 1},
    {"xgreset", kNone, "00 F0 08 43 10 4C 00 00 7E 00 F7", "time 0; xgreset", 1},
    {"xgreset_device_15", kNone, "00 F0 08 43 15 4C 00 00 7E 00 F7", "time 0; xgreset", 1},
    {"reset_with_other_length_is_plain", kNone, "00 F0 06 7E 7F 09 01 00 F7", "time 0; sysex 6 7E 7F 09 01 00 F7", 1},
    {"plainsysex", plainsysex, "00 F0 05 7E 7F 09 01 F7", "time 0; sysex 5 7E 7F 09 01 F7", 1},
    {"plainsysex_rawsystem", plainsysex | rawsystem, "00 F0 05 7E 7F 09 01 F7", "time 0; event F0 5 7E 7F 09 01 F7",
     1},
    {"plainsysex_rawsystem_f7", plainsysex | rawsystem, "00 F7 02 01 F7", "time 0; event F0 2 01 F7", 1},
    {"rawsystem_alone_compares", rawsystem, "00 F0 05 7E 7F 09 01 F7 00 F0 02 01 F7", "time 0; gmreset; time 0; sysex 2 01 F7",
     1},
    {"without_prefix", kNone, "00 F0 43 10 4C 00 00 7E 00 F7 00 FF 2F 00", "time 0; xgreset; time 0; endoftrack", 1},
    {"without_prefix_plain", kNone, "00 F0 43 12 F7 00 F8", "time 0; sysex 3 43 12 F7; time 0; timingclock", 1},
    // A prefix of three bytes is confirmed by a look at the body's last byte.
    {"three_byte_prefix", kNone, "00 F0 80 80 05 7E 7F 09 01 F7", "time 0; gmreset", 1},
    // An F7 inside a body whose prefix is right belongs to the body.
    {"inner_f7_with_prefix", kNone, "00 F0 04 01 F7 02 F7", "time 0; sysex 4 01 F7 02 F7", 1},
    // A prefix that does not end on an F7 is taken for body bytes.
    {"wrong_prefix_falls_back_to_scan", kNone, "00 F0 04 01 F7 00 F8",
     "time 0; sysex 3 04 01 F7; time 0; timingclock", 1},
    // Four bytes that do not end a number, and a length of 0, are no prefix.
    {"unended_prefix_falls_back_to_scan", kNone, "00 F0 80 80 80 82 F7 F7 00 F8",
     "time 0; sysex 5 80 80 80 82 F7; time 15232; timingclock", 1},
    {"empty_prefix_falls_back_to_scan", kNone, "00 F0 00 01 F7 00 F8", "time 0; sysex 3 00 01 F7; time 0; timingclock", 1},
    {"no_f7_in_track", kNone, "00 F0 03 01 02 03", "time 0; warning end of sysex not found", 1},
    {"f7_beyond_track_end", kNone, "00 F0 03 01 02", "time 0; warning end of sysex not found", 1},
    {"status_at_track_end", kNone, "00 F0", "time 0; warning end of sysex not found", 1},
};
// A body is handed over in memory only when the window holds more than the
// body; so that it does here, the file goes on after the track.
class SysexTable : public testing::TestWithParam<EventCase> {};

TEST_P(SysexTable, DeliversCallbacks) {
  const EventCase& c = GetParam();
  Bytes file = recorder::smf(c.events);
  recorder::append(file, hex("'MTrk' 00 00 00 00"));
  int result = -1;
  EXPECT_EQ(play(file, c.options, &result), c.expected) << c.events;
  EXPECT_EQ(result, c.result);
}

TEST(SysexAtEndOfFile, BodyEndingAtTheEndOfTheFileIsAFileRegion) {
  int result = -1;
  EXPECT_EQ(play(recorder::smf("00 F0 05 7E 7F 09 01 F7"), 0, &result), "time 0; filesysex file 25 5");
  EXPECT_EQ(result, 1);
}

INSTANTIATE_TEST_SUITE_P(Sysex, SysexTable, testing::ValuesIn(kSysexCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every controller with a shortcut reaches it; every other one reaches control.
TEST(ControllerShortcuts, EachControllerNumberReachesItsOperation) {
  const std::vector<std::pair<int, std::string>> shortcuts = {
      {0, "bankselect"},     {1, "modulation"},     {2, "breath"},         {4, "foot"},
      {5, "portamentotime"}, {6, "dataentry"},      {7, "volume"},         {10, "pan"},
      {11, "expression"},    {32, "bankselectlsb"}, {64, "sustain"},       {91, "reverb"},
      {93, "chorus"},        {96, "dataincrement"}, {97, "datadecrement"}, {100, "rpnlsb"},
      {101, "rpnmsb"}};
  Bytes events = hex("00 B3");
  std::string expected;
  for (int controller = 0; controller < 128; ++controller) {
    if (controller > 0) events.push_back(0);  // delta time; running status
    events.push_back(static_cast<unsigned char>(controller));
    events.push_back(static_cast<unsigned char>(controller == 101 ? 1 : 2));
    std::string line = "control 3 " + std::to_string(controller) + " 2";
    for (const auto& [number, name] : shortcuts)
      if (number == controller) line = name + (controller == 101 ? " 3 1" : " 3 2");
    expected += (expected.empty() ? "time 0; " : "; time 0; ") + line;
  }
  int result = -1;
  EXPECT_EQ(play(recorder::smf({events}), 0, &result), expected);
  EXPECT_EQ(result, 1);
}

TEST(EventSize, ReadeventReturnsTheBytesTheEventOccupied) {
  std::string text;
  for (int i = 0; i < 128; ++i) text += " 20";
  Recorder reader(recorder::smf("00 90 3C 64 00 3E 64 00 FF 01 81 00" + text +
                                " 00 F0 03 01 02 F7 00 F8 00 B0 65 00 00 B0 64 00 00 B0 06 02"));
  reader.logsizes = true;
  ASSERT_EQ(reader.read(), 1);
  std::vector<std::string> sizes;
  for (const std::string& line : reader.log)
    if (line.rfind("size", 0) == 0) sizes.push_back(line);
  // Running status: the second note takes only its 2 data bytes.  The
  // pitch-bend-range unit counts as one event of 11 bytes.
  EXPECT_EQ(sizes, (std::vector<std::string>{"size 3", "size 2", "size 132", "size 5", "size 1", "size 11"}));
}

TEST(MetaState, TempoEventSetsTheTempoOnlyWhenDecoded) {
  const Bytes file = recorder::smf("00 FF 51 03 0F 42 40 00 FF 51 02 07 A1");
  Recorder decoded(file);
  ASSERT_EQ(decoded.read(), 1);
  EXPECT_EQ(decoded.msperbeat_, 1000000u);

  Recorder raw(file);
  raw.options_ = SmfReader::rawmeta;
  ASSERT_EQ(raw.read(), 1);
  EXPECT_EQ(raw.msperbeat_, 500000u);  // the header's default
}

// Bodies and data that do not fit the 1024-byte window are handed over as a
// region of the reader's file; with the whole file in memory they are not.
class LargeData : public testing::Test {
protected:
  static Bytes sysexfile(uint16_t length) {
    Bytes events = hex("00 F0");
    events.push_back(static_cast<unsigned char>(0x80 | (length >> 7)));
    events.push_back(static_cast<unsigned char>(length & 0x7F));
    for (uint16_t i = 1; i < length; ++i) events.push_back(static_cast<unsigned char>(i % 0x70));
    events.push_back(0xF7);
    append(events, hex("00 F8"));
    return recorder::smf({events});
  }
  static Bytes textfile(uint16_t length) {
    Bytes events = hex("00 FF 01");
    events.push_back(static_cast<unsigned char>(0x80 | (length >> 7)));
    events.push_back(static_cast<unsigned char>(length & 0x7F));
    events.insert(events.end(), length, 'x');
    append(events, hex("00 F8"));
    return recorder::smf({events});
  }
  static void append(Bytes& out, const Bytes& more) { recorder::append(out, more); }
  // Offset of the sysex body: header 14, track head 8, delta 1, status 1,
  // prefix 2; the text's data follow a type byte more.
  static constexpr int32_t kBody = 14 + 8 + 4;
  static constexpr int32_t kText = kBody + 1;
};

TEST_F(LargeData, SysexOf3000BytesArrivesAsFileRegion) {
  Recorder reader(sysexfile(3000));
  reader.logsizes = true;
  ASSERT_EQ(reader.read(), 1);
  EXPECT_EQ(reader.log[3], "filesysex file " + std::to_string(kBody) + " 3000");
  EXPECT_EQ(reader.log[4], "size 3003");  // the position lies right after the body
  EXPECT_EQ(reader.log[6], "timingclock");
}

TEST_F(LargeData, SysexOf3000BytesUnderRawsystemArrivesAsFileevent) {
  Recorder reader(sysexfile(3000));
  reader.options_ = SmfReader::rawsystem;
  ASSERT_EQ(reader.read(), 1);
  EXPECT_EQ(reader.log[3], "fileevent F0 file " + std::to_string(kBody) + " 3000");
}

TEST_F(LargeData, SysexOf3000BytesInWholeFileBufferArrivesInMemory) {
  Recorder reader(sysexfile(3000), 1);
  ASSERT_EQ(reader.read(), 1);
  EXPECT_EQ(reader.log[3].substr(0, 20), "sysex 3000 01 02 03 ");
  EXPECT_EQ(reader.log[3].size(), std::string("sysex 3000").size() + 3000 * 3);
}

TEST_F(LargeData, SysexFillingTheWholeWindowIsAFileRegion) {
  // A body must be smaller than the window to be handed over in memory.
  Recorder fits(sysexfile(1023));
  ASSERT_EQ(fits.read(), 1);
  EXPECT_EQ(fits.log[3].substr(0, 11), "sysex 1023 ");
  Recorder full(sysexfile(1024));
  ASSERT_EQ(full.read(), 1);
  EXPECT_EQ(full.log[3], "filesysex file " + std::to_string(kBody) + " 1024");
}

// Without a usable prefix (the stated count does not end on an F7) the body
// runs to the first F7, whether the reader's window holds it or not.
TEST_F(LargeData, SysexWithoutAUsablePrefixRunsToItsFirstF7) {
  for (const uint16_t first : {uint16_t{500}, uint16_t{1500}, uint16_t{3000}}) {
    Bytes events = hex("00 F0 81 00");  // states 128 bytes, which end on no F7
    for (uint16_t i = 3; i < first; ++i) events.push_back(static_cast<unsigned char>(i % 0x70));
    append(events, hex("F7 00 F8"));
    Recorder reader(recorder::smf({events}));
    ASSERT_EQ(reader.read(), 1) << first;
    const std::string region = "filesysex file " + std::to_string(kBody - 2) + " " + std::to_string(first);
    EXPECT_EQ(reader.log[3], first < 1024 ? "sysex " + std::to_string(first) + reader.log[3].substr(reader.log[3].find(' ', 6))
                                          : region)
        << first;
    ASSERT_GE(reader.log.size(), 6u);
    EXPECT_EQ(reader.log[5], "timingclock") << first;  // after the time of 0
  }
}

TEST_F(LargeData, LongMetaArrivesAsFileRegion) {
  Recorder decoded(textfile(2000));
  ASSERT_EQ(decoded.read(), 1);
  EXPECT_EQ(decoded.log[3], "filemeta 01 file " + std::to_string(kText) + " 2000");
  EXPECT_EQ(decoded.log[5], "timingclock");

  Recorder raw(textfile(2000));
  raw.options_ = SmfReader::rawmeta;
  ASSERT_EQ(raw.read(), 1);
  EXPECT_EQ(raw.log[3], "filemeta 01 file " + std::to_string(kText) + " 2000");

  // Under rawsystem the region starts at the type byte.
  Recorder system(textfile(2000));
  system.options_ = SmfReader::rawsystem;
  ASSERT_EQ(system.read(), 1);
  EXPECT_EQ(system.log[3], "fileevent FF file " + std::to_string(kText - 3) + " 2003");
}

TEST_F(LargeData, MetaLengthBeyondTheFileEndsTheRead) {
  // 0x0FFFFFFF bytes of text are announced, far more than the file holds,
  // in a track that claims more than the file holds too: no region of the
  // file can carry them, and the event is cut off.
  Bytes file = recorder::mthd(0, 1);
  recorder::append(file, hex("'MTrk' 00 10 00 00 00 FF 01 FF FF FF 7F 00 F8"));
  Recorder reader(file);
  EXPECT_EQ(reader.read(), 0);
  EXPECT_EQ(reader.text(), "header 0 1 96\ntrack 1 1048576 -1\ntime 0\nerror unexpected end of file\n");
}

// Data exactly as long as the window holds from their start, and one byte
// either side of that.  A whole event under rawsystem and decoded meta data
// are handed over in memory when they fill the window; meta data under
// rawmeta and sysex bodies only when the window holds a byte more.  The
// file goes on after the event, so the window (1024 bytes) is the limit.
struct FitCase {
  const char* name;
  uint16_t options;
  bool sysex;         // a sysex body, else the data of a text event
  uint16_t length;    // of the sysex body or the meta data
  const char* first;  // how the callback's line begins
};

constexpr FitCase kFitCases[] = {
    {"decoded_text_filling_the_window", 0, false, 1024, "text 1 1024 text xxx"},
    {"decoded_text_one_byte_over", 0, false, 1025, "filemeta 01 file 27 1025"},
    {"raw_meta_one_byte_short", SmfReader::rawmeta, false, 1023, "meta 01 1023 78 78"},
    {"raw_meta_filling_the_window", SmfReader::rawmeta, false, 1024, "filemeta 01 file 27 1024"},
    // The whole event starts at the type byte, three bytes before the data.
    {"raw_event_filling_the_window", SmfReader::rawsystem, false, 1021, "event FF 1024 01 87 7D 78"},
    {"raw_event_one_byte_over", SmfReader::rawsystem, false, 1022, "fileevent FF file 24 1025"},
    {"sysex_one_byte_short", 0, true, 1023, "sysex 1023 01 02"},
    {"sysex_filling_the_window", 0, true, 1024, "filesysex file 26 1024"},
};

class WindowFit : public testing::TestWithParam<FitCase> {};

TEST_P(WindowFit, DataThatFitGoInMemoryTheRestAsARegion) {
  const FitCase& c = GetParam();
  Bytes events = hex(c.sysex ? "00 F0" : "00 FF 01");
  events.push_back(static_cast<unsigned char>(0x80 | (c.length >> 7)));
  events.push_back(static_cast<unsigned char>(c.length & 0x7F));
  for (uint16_t i = 1; i <= c.length; ++i) {
    if (!c.sysex) {
      events.push_back('x');
    } else {
      events.push_back(i == c.length ? 0xF7 : static_cast<unsigned char>(i % 0x70));
    }
  }
  recorder::append(events, hex("00 F8"));
  Recorder reader(recorder::smf({events}));
  reader.options_ = c.options;
  ASSERT_EQ(reader.read(), 1);
  ASSERT_EQ(reader.log.size(), 8u) << reader.text();
  EXPECT_EQ(reader.log[3].substr(0, std::string(c.first).size()), c.first);
  // Wherever the data went, the next event is read right after them.
  EXPECT_EQ(reader.log[5], (c.options & SmfReader::rawsystem) ? "event F8 0 null" : "timingclock");
  EXPECT_EQ(reader.log[6], "endtrack 1");
}

INSTANTIATE_TEST_SUITE_P(Reader, WindowFit, testing::ValuesIn(kFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
