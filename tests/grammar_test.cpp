// The event grammar's decoder: one event from a span of bytes, with every
// way the span, the track or the file can end inside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/testutil.h"
#include "varnix/smfgrammar.h"

namespace {

using testutil::Bytes;
using testutil::hex;
using varnix::Decoded;

struct DecodeCase {
  const char* name;
  const char* bytes;   // the span
  uint64_t trackleft;  // 0: the track ends with the span
  bool more;
  uint8_t running;
  Decoded result;
  // For an event: status, data bytes, meta type, payload length (and its
  // first byte's offset from the span's start), size.
  uint8_t status, data1, data2, metatype;
  uint32_t length, dataoffset, size;
};

class DecodeEvent : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeEvent, FindsTheEventOrWhyThereIsNone) {
  const DecodeCase& c = GetParam();
  const Bytes span = hex(c.bytes);
  varnix::DecodedEvent out;
  const uint64_t trackleft = c.trackleft == 0 ? span.size() : c.trackleft;
  ASSERT_EQ(varnix::decodeevent(span.data(), span.size(), trackleft, c.more, c.running, out), c.result);
  if (c.result != Decoded::event) return;
  EXPECT_EQ(out.status, c.status);
  EXPECT_EQ(out.data1, c.data1);
  EXPECT_EQ(out.data2, c.data2);
  EXPECT_EQ(out.metatype, c.metatype);
  EXPECT_EQ(out.length, c.length);
  EXPECT_EQ(out.size, c.size);
  if (c.length > 0) {
    EXPECT_EQ(out.data, span.data() + c.dataoffset);
  }
}

constexpr Decoded kEvent = Decoded::event;

INSTANTIATE_TEST_SUITE_P(
    Grammar, DecodeEvent,
    testing::Values(
        // Channel messages, with their status byte and under running status.
        DecodeCase{"note_on", "90 3C 40", 0, false, 0, kEvent, 0x90, 0x3C, 0x40, 0, 0, 0, 3},
        DecodeCase{"running_note", "3C 00 91", 0, false, 0x91, kEvent, 0x91, 0x3C, 0x00, 0, 0, 0, 2},
        DecodeCase{"program_of_one_byte", "C5 07", 0, false, 0, kEvent, 0xC5, 0x07, 0, 0, 0, 0, 2},
        DecodeCase{"running_pressure", "20", 0, false, 0xD2, kEvent, 0xD2, 0x20, 0, 0, 0, 0, 1},
        DecodeCase{"status_beats_running", "E1 00 40", 0, false, 0x92, kEvent, 0xE1, 0x00, 0x40, 0, 0, 0, 3},
        // A data byte the running status does not cover.
        DecodeCase{"no_running_status", "3C 40", 0, false, 0, Decoded::nostatus, 0, 0, 0, 0, 0, 0, 0},
        // A message cut off: by the track, by the span with more to come,
        // by the file.
        DecodeCase{"note_past_the_track", "90 3C", 0, false, 0, Decoded::pasttrack, 0, 0, 0, 0, 0, 0, 0},
        DecodeCase{"running_past_the_track", "3C", 0, false, 0x90, Decoded::pasttrack, 0, 0, 0, 0, 0, 0, 0},
        DecodeCase{"note_needs_more", "90 3C", 10, true, 0, Decoded::needmore, 0, 0, 0, 0, 0, 0, 0},
        DecodeCase{"note_at_file_end", "90 3C", 10, false, 0, Decoded::fileend1, 0, 0, 0, 0, 0, 0, 0},
        DecodeCase{"empty_span_needs_more", "", 10, true, 0, Decoded::needmore, 0, 0, 0, 0, 0, 0, 0},
        // System common and real time.
        DecodeCase{"song_position", "F2 01 02", 0, false, 0x90, kEvent, 0xF2, 0x01, 0x02, 0, 0, 0, 3},
        DecodeCase{"clock", "F8 3C", 0, false, 0x90, kEvent, 0xF8, 0, 0, 0, 0, 0, 1},
        DecodeCase{"undefined", "F4 00", 0, false, 0, Decoded::undefined, 0, 0, 0, 0, 0, 0, 0},
        // Meta events.
        DecodeCase{"tempo", "FF 51 03 07 A1 20", 0, false, 0x90, kEvent, 0xFF, 0, 0, 0x51, 3, 3, 6},
        DecodeCase{"meta_two_byte_length", "FF 01 81 00", 200, true, 0, Decoded::needmore, 0, 0, 0, 0, 0, 0, 0},
        DecodeCase{"meta_length_at_file_end", "FF 01 81", 10, false, 0, Decoded::fileend2, 0, 0, 0, 0, 0, 0, 0},
        DecodeCase{"meta_past_the_track", "FF 01 05 'ab'", 0, false, 0, Decoded::pasttrack, 0, 0, 0, 0, 0, 0, 0},
        // System exclusive: with its length prefix, and without one that
        // ends on F7.
        DecodeCase{"sysex", "F0 03 01 02 F7", 0, false, 0, kEvent, 0xF0, 0, 0, 0, 3, 2, 5},
        DecodeCase{"escape_packet", "F7 02 01 F7", 0, false, 0, kEvent, 0xF7, 0, 0, 0, 2, 2, 4},
        DecodeCase{"sysex_to_first_f7", "F0 05 01 F7 00", 0, false, 0, kEvent, 0xF0, 0, 0, 0, 3, 1, 4},
        DecodeCase{"sysex_unended_in_track", "F0 03 01 02", 0, false, 0, Decoded::sysexunended, 0, 0, 0, 0, 0, 0, 0},
        DecodeCase{"sysex_at_file_end", "F0 03 01", 10, false, 0, Decoded::sysexfileend, 0, 0, 0, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The inline rule of the hot loops reads the first byte alone and hands the
// caller the status, data and size; anything but a channel message is left.
TEST(OnChannel, HandsOverChannelMessagesOnly) {
  struct Row {
    const char* bytes;
    int running;
    unsigned status;  // 0: not a channel message
    uint32_t dataoffset, size;
  };
  constexpr Row kRows[] = {
      {"90 3C 40", -1, 0x90, 1, 3}, {"3C 40 00", 0x95, 0x95, 0, 2}, {"C3 01 00", -1, 0xC3, 1, 2},
      {"01 00 00", 0xDF, 0xDF, 0, 1}, {"3C 40 00", -1, 0, 0, 0},     {"3C 40 00", 0, 0, 0, 0},
      {"3C 40 00", 0xF0, 0, 0, 0},   {"F0 01 F7", 0x90, 0, 0, 0},   {"FF 2F 00", 0x90, 0, 0, 0},
  };
  for (const Row& row : kRows) {
    const Bytes bytes = hex(row.bytes);
    unsigned status = 0;
    const unsigned char* data = nullptr;
    const uint32_t size = varnix::onchannel(bytes.data(), row.running, [&](unsigned s, const unsigned char* d, uint32_t n) {
      status = s;
      data = d;
      return n;
    });
    EXPECT_EQ(status, row.status) << row.bytes << " running " << row.running;
    EXPECT_EQ(size, row.size) << row.bytes << " running " << row.running;
    if (row.status != 0) {
      EXPECT_EQ(data, bytes.data() + row.dataoffset) << row.bytes;
    }
  }
}

}  // namespace
