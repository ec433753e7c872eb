// Reading whole files: the order of callbacks, progress, track chunks that
// do not fit, large pauses, the channel scan, and damaged files of every
// kind, which must fail cleanly.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/recorder.h"

using recorder::Recorder;
using testutil::Bytes;
using testutil::hex;

namespace {

// Passing 0 as the start position makes rfind try the match at the front of the line alone, so
// "error" is found in "error unexpected end of file" but not in a line that has the word further
// on.
bool haslinestarting(const Recorder& reader, const std::string& prefix) {
  for (const std::string& line : reader.log)
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

// Byte positions behind the numbers: the header takes 14 bytes and each track header 8, so track 1
// has its events at 22 to 205 (90 * 2 + 4 = 184 bytes), and track 2 has its two bytes at 214.
// Neither track holds a channel message, hence the -1.
TEST(ReadFile, CallbackOrderWithProgress) {
  Bytes events;
  for (int i = 0; i < 90; ++i) recorder::append(events, hex("00 F8"));
  recorder::append(events, hex("00 FF 2F 00"));
  Recorder reader(recorder::smf({events, hex("00 FC")}));
  reader.logprogress = true;
  ASSERT_EQ(reader.read(), 1);
  const std::vector<std::string>& log = reader.log;
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], "header 1 2 96");
  EXPECT_EQ(log[1], "track 1 184 -1");
  EXPECT_EQ(log[log.size() - 2], "progress 100");
  EXPECT_EQ(log.back(), "endoffile");
  // Each percentage comes once, rising, right before an event's time.
  int last = -1, reports = 0;
  // The bound leaves out the last two lines: "progress 100" is followed by "endoffile" and not by
  // a time, so it would fail the check below. It also keeps log[i + 1] within the log.
  for (size_t i = 0; i + 2 < log.size(); ++i) {
    if (log[i].rfind("progress ", 0) != 0) continue;
    // "progress " is nine characters long, so the number starts at index 9.
    const int percent = std::stoi(log[i].substr(9));
    EXPECT_GT(percent, last) << i;
    EXPECT_EQ(log[i + 1].substr(0, 5), "time ") << i;
    last = percent;
    ++reports;
  }
  EXPECT_EQ(last, 99);  // the last event starts at byte 214 of 216
  EXPECT_GT(reports, 40);
  // Counted from the end: endtrack 1, track 2, progress 99, time 0, stop, endtrack 2, progress
  // 100, endoffile. The second track therefore opens right after the first one closes, with no
  // progress line between them.
  EXPECT_EQ(log[log.size() - 8], "endtrack 1");
  EXPECT_EQ(log[log.size() - 7], "track 2 2 -1");
}

// With no event to report on, the closing 100 is the one progress line; a bare header still counts
// as a file read to its end.
TEST(ReadFile, NoTracks) {
  Recorder reader(recorder::mthd(1, 0));
  reader.logprogress = true;
  EXPECT_EQ(reader.read(), 1);
  EXPECT_EQ(reader.text(), "header 1 0 96\nprogress 100\nendoffile\n");
}

// Progress is measured against the whole file, trailing bytes included: 14 + 8 + 2 + 100 = 124
// bytes, and the event at byte 22 gives 2200 / 124 = 17. Reading stops at byte 24, so 100 is not
// reported, yet the result is still 1 because the extra bytes earn just a warning.
TEST(ReadFile, TrailingBytesLeaveOutTheFinalProgress) {
  Bytes file = recorder::smf("00 F8");
  file.insert(file.end(), 100, 0xAA);
  Recorder reader(file);
  reader.logprogress = true;
  EXPECT_EQ(reader.read(), 1);
  EXPECT_EQ(reader.text(),
            "header 0 1 96\ntrack 1 2 -1\nprogress 17\ntime 0\ntimingclock\nendtrack 1\n"
            "warning 100 bytes after the last track\nendoffile\n");
}

// The chunk claims 0x64 = 100 bytes but four follow. The note they hold is complete and is
// delivered first; the failure comes when the next delta time is wanted. The message appears twice
// in the log, and no endtrack or endoffile follows.
TEST(ReadFile, TrackLongerThanTheFileFailsAtTheNextDeltaTime) {
  Bytes file = recorder::mthd(0, 1);
  recorder::append(file, hex("'MTrk' 00 00 00 64 00 90 3C 64"));
  Recorder reader(file);
  EXPECT_EQ(reader.read(), 0);
  EXPECT_EQ(reader.text(),
            "header 0 1 96\ntrack 1 100 0\ntime 0\nnoteon 0 60 100\n"
            "error unexpected end of file\nerror unexpected end of file\n");
}

// The length FF FF FF F0 shows up in the log as the signed 32-bit value -16. It must not be taken
// for an empty or finished track: the event behind it is still delivered before the file runs out.
TEST(ReadFile, ChunkLengthAbove2GiBIsReadUntilTheFileEnds) {
  Bytes file = recorder::mthd(0, 1);
  recorder::append(file, hex("'MTrk' FF FF FF F0 00 F8"));
  Recorder reader(file);
  EXPECT_EQ(reader.read(), 0);
  EXPECT_EQ(reader.text(),
            "header 0 1 96\ntrack 1 -16 -1\ntime 0\ntimingclock\n"
            "error unexpected end of file\nerror unexpected end of file\n");
}

// 88 80 80 00 decodes to 8 << 21 = 16777216, which is 2 to the 24th. Neither time() nor the event
// after that delta is delivered, the rest of the chunk is passed over, and track 2 is still read,
// so the result stays 1.
TEST(ReadFile, DeltaOf2To24EndsTheTrackBeforeTime) {
  Recorder reader(recorder::smf({hex("00 F8 88 80 80 00 F8 00 FC"), hex("00 FA")}));
  EXPECT_EQ(reader.read(), 1);
  EXPECT_EQ(reader.text(),
            "header 1 2 96\ntrack 1 9 -1\ntime 0\ntimingclock\nlargepause 16777216\nendtrack 1\n"
            "track 2 2 -1\ntime 0\nstart\nendtrack 2\nendoffile\n");
}

// 81 DB DD 00 decodes to 2097152 + 1490944 + 11904 = 3600000 ticks, and 3600000 * 500 / 480 gives
// 3750000 ms, or 62.5 minutes. Unlike the delta of 2 to the 24th, this one reaches time() and its
// event is delivered; the final 00 FC is what gets dropped.
TEST(ReadFile, PauseOfAnHourEndsTheTrackAfterItsEvent) {
  // 3600000 ticks at 480 a quarter and 500000 us: over an hour.
  Recorder reader(recorder::smf({hex("00 F8 81 DB DD 00 F8 00 FC"), hex("00 FA")}, 480));
  EXPECT_EQ(reader.read(), 1);
  EXPECT_EQ(reader.text(),
            "header 1 2 480\ntrack 1 9 -1\ntime 0\ntimingclock\ntime 3600000\nlargepause 3600000\ntimingclock\n"
            "endtrack 1\ntrack 2 2 -1\ntime 0\nstart\nendtrack 2\nendoffile\n");
}

// Under keeplongpauses the same pauses are reported and read through: the
// track goes on, time() gets the whole delta and the clock counts it.
class TimedPauses : public Recorder {
public:
  using Recorder::Recorder;
  // Replaces the plain "timingclock" line, so the log shows the tick and millisecond clocks at the
  // moment of the event and proves that the long delta was added to both.
  void timingclock() override { add("timingclock at " + std::to_string(ticks_) + " " + std::to_string(mstime_)); }
};

TEST(ReadFile, KeptLongPausesAreReadThrough) {
  struct Row {
    const char* name;
    Bytes file;
    const char* expected;
  };
  // The milliseconds are ticks * 500 / division, rounded down: 16777216 * 500 / 960 = 8738133, and
  // 3600000 * 500 / 480 = 3750000. In both rows time() comes before largepause, and the stop after
  // the pause is still delivered.
  const Row rows[] = {
      {"delta_of_2_to_24", recorder::smf({hex("00 F8 88 80 80 00 F8 00 FC")}, 960),
       "header 0 1 960\ntrack 1 9 -1\ntime 0\ntimingclock at 0 0\ntime 16777216\nlargepause 16777216\n"
       "timingclock at 16777216 8738133\ntime 0\nstop\nendtrack 1\nendoffile\n"},
      {"an_hour", recorder::smf({hex("00 F8 81 DB DD 00 F8 00 FC")}, 480),
       "header 0 1 480\ntrack 1 9 -1\ntime 0\ntimingclock at 0 0\ntime 3600000\nlargepause 3600000\n"
       "timingclock at 3600000 3750000\ntime 0\nstop\nendtrack 1\nendoffile\n"},
  };
  for (const Row& row : rows) {
    TimedPauses reader(row.file);
    reader.options_ = SmfReader::keeplongpauses;
    EXPECT_EQ(reader.read(), 1) << row.name;
    EXPECT_EQ(reader.text(), row.expected) << row.name;
  }
}

// The same object is read twice, so whatever the first pass leaves behind (position, clocks,
// running status, progress) must not show in the second. The log is emptied in between so that the
// comparison covers the second pass alone.
TEST(ReadFile, ReadTwiceDeliversTheSameCallbacks) {
  Recorder reader(recorder::smf({hex("00 90 3C 64 60 80 3C 00 00 FF 2F 00"), hex("00 C1 05 00 FF 2F 00")}));
  reader.logprogress = true;
  ASSERT_EQ(reader.read(), 1);
  const std::vector<std::string> first = reader.log;
  reader.log.clear();
  ASSERT_EQ(reader.read(), 1);
  EXPECT_EQ(reader.log, first);
}

// Track 1 holds notes on channel 0 but is reported with -1, so under this option the channel is
// not determined either. Lengths still come from the chunk headers, and neither track yields an
// event line or a message.
TEST(ReadFile, SkipEventsReportsTracksOnly) {
  Recorder reader(recorder::smf({hex("00 90 3C 64 60 80 3C 00"), hex("00 F1")}));
  reader.options_ = SmfReader::skipevents;
  EXPECT_EQ(reader.read(), 1);
  EXPECT_EQ(reader.text(), "header 1 2 96\ntrack 1 8 -1\nendtrack 1\ntrack 2 2 -1\nendtrack 2\nendoffile\n");
}

class Aborting : public Recorder {
public:
  using Recorder::Recorder;
  // The note is logged before abort_ is set, so it is the last line the test expects.
  void noteon(int16_t channel, int16_t note, int16_t velocity) override {
    Recorder::noteon(channel, note, velocity);
    abort_ = 1;
  }
};

// An abort gives the result 0 like a failure, but without an error line. No endtrack, second track
// or endoffile follows the note.
TEST(ReadFile, CallbackSettingAbortStopsTheRead) {
  Aborting reader(recorder::smf({hex("00 F8 00 90 3C 64 00 FC"), hex("00 FA")}));
  EXPECT_EQ(reader.read(), 0);
  EXPECT_EQ(reader.text(), "header 1 2 96\ntrack 1 8 0\ntime 0\ntimingclock\ntime 0\nnoteon 0 60 100\n");
}

// A callback may read elsewhere in the file (moving the window) or move the
// read position itself; what is read next is the file's bytes at the read
// position all the same.
class Wandering : public Recorder {
public:
  using Recorder::Recorder;
  bool skipnext = false;
  void noteon(int16_t channel, int16_t note, int16_t velocity) override {
    Recorder::noteon(channel, note, velocity);
    // The position is saved first because setpos(0) and getdata(4) both move it; without the
    // restore below, parsing would go on inside the file header.
    const int32_t here = pos_;
    setpos(0);
    getdata(4);  // "MThd": the window goes back to the start
    setpos(here);
    // Skip the note-off that follows (delta time and two running-status
    // bytes) when asked to.
    if (skipnext && note == 62) pos_ += 3;
  }
};

TEST(ReadFile, CallbacksThatMoveTheWindowOrThePositionReadOnCorrectly) {
  Bytes events;
  // Each round is 14 bytes, so 400 of them make 5600 bytes, far more than a 1024-byte window
  // holds. The note-offs are running-status note-ons with velocity 0, and each note-on spells out
  // its status, so skipping a note-off leaves nothing that depends on it.
  for (int i = 0; i < 400; ++i) recorder::append(events, hex("00 90 3C 40 10 3C 00 00 90 3E 40 10 3E 00"));
  recorder::append(events, hex("00 FF 2F 00"));
  const Bytes file = recorder::smf({events});
  for (uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
    Recorder plain(file, mode);
    ASSERT_EQ(plain.read(), 1);
    Wandering wandering(file, mode);
    ASSERT_EQ(wandering.read(), 1);
    EXPECT_EQ(wandering.log, plain.log) << "mode " << int{mode};
    Wandering skipping(file, mode);
    skipping.skipnext = true;
    ASSERT_EQ(skipping.read(), 1);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < plain.log.size(); ++i) {
      // The note-off of 62 and its delta time are gone.
      if (plain.log[i] == "noteoff 0 62 0") {
        // The line already copied just before the note-off is its "time 16", which the skip
        // removes as well. This holds because logprogress is off here, so no progress line can
        // come between the two.
        expected.pop_back();
        continue;
      }
      expected.push_back(plain.log[i]);
    }
    EXPECT_EQ(skipping.log, expected) << "mode " << int{mode};
  }
}

// ---------------------------------------------------------------- channel scan

struct ScanCase {
  const char* name;
  const char* events;
  // 0 to 15 when the channel messages found all share that channel, -1 when none is found, -2 when
  // there is more than one channel.
  int channel;
};

class ChannelScan : public testing::TestWithParam<ScanCase> {};

TEST_P(ChannelScan, ReportsTheTracksChannel) {
  Recorder reader(recorder::smf(GetParam().events));
  ASSERT_EQ(reader.read(), 1) << reader.text();
  // log[0] is the header line, so log[1] is the track line. Its length is worked out from the
  // decoded events, so a new case needs no byte count of its own.
  EXPECT_EQ(reader.log[1], "track 1 " + std::to_string(hex(GetParam().events).size()) + " " +
                               std::to_string(GetParam().channel));
  EXPECT_EQ(reader.channel_, GetParam().channel);
}

// In past_system_messages the first F0 has a length prefix (3 bytes, ending on F7), while the
// second has 7E where a length would stand and runs to its F7. In sysex_to_its_first_f7 a length
// of 5 would cover 01 F7 00 94 3C, which ends on 3C, so the scan resumes after the F7 and finds
// 94, channel 4.
INSTANTIATE_TEST_SUITE_P(
    Reader, ChannelScan,
    testing::Values(ScanCase{"one_channel", "00 99 24 64 10 89 24 00 00 C9 00 00 B9 07 64 00 E9 00 40 00 D9 10", 9},
                    ScanCase{"two_channels", "00 90 3C 64 00 91 3C 64", -2},
                    ScanCase{"meta_only", "00 FF 03 01 'x' 00 FF 51 03 07 A1 20 00 FF 2F 00", -1},
                    ScanCase{"nothing", "", -1},
                    ScanCase{"running_status", "00 C3 01 00 02 00 B3 07 64 00 0A 40 00 FF 2F 00", 3},
                    ScanCase{"past_system_messages",
                             "00 F0 03 01 02 F7 00 F0 7E 01 F7 00 F2 01 02 00 F3 01 00 F6 00 F8 00 FE 00 95 3C 64", 5},
                    ScanCase{"second_channel_after_system", "00 92 3C 64 00 F8 00 FF 01 00 00 93 3C 00", -2},
                    // The scan stops at a status it cannot step over.
                    ScanCase{"stops_at_f7", "00 F7 01 F7 00 92 3C 64", -1},
                    // A body whose length prefix does not end on F7 runs to the first F7.
                    ScanCase{"sysex_to_its_first_f7", "00 F0 05 01 F7 00 94 3C 64", 4},
                    // A message cut off by the track's end still names its channel.
                    ScanCase{"message_cut_by_the_end", "00 95 3C", 5},
                    ScanCase{"other_channel_cut_by_the_end", "00 95 3C 64 00 96 3C", -2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelScan, LooksOnlyAtWhatTheWindowHolds) {
  // 88 00 is a length of 8 << 7 = 1024, so the text alone fills a window and the note on channel 5
  // lies beyond it. The track has 5 + 1024 + 4 = 1033 bytes. The windowed read reports -1 yet
  // still succeeds; mode 1 sees the note and reports 5.
  Bytes events = hex("00 FF 01 88 00");
  events.insert(events.end(), 1024, 'x');
  recorder::append(events, hex("00 95 3C 64"));
  const Bytes file = recorder::smf({events});
  Recorder windowed(file);
  ASSERT_EQ(windowed.read(), 1);
  EXPECT_EQ(windowed.log[1], "track 1 1033 -1");
  Recorder whole(file, 1);
  ASSERT_EQ(whole.read(), 1);
  EXPECT_EQ(whole.log[1], "track 1 1033 5");
}

// ---------------------------------------------------------------- damaged files

Bytes richfile() {
  // 97 38 is a length of 23 * 128 + 56 = 3000: the 2999 filler bytes plus the closing F7. The two
  // must be changed together, or the undamaged file would no longer read without errors.
  Bytes big = hex("00 F0 97 38");
  big.insert(big.end(), 2999, 0x11);
  big.push_back(0xF7);
  Bytes first = hex(
      "00 FF 03 04 'Name' 00 FF 51 03 07 A1 20 00 FF 58 04 04 02 18 08 00 FF 59 02 FE 01 "
      "00 F0 05 7E 7F 09 01 F7 00 F0 43 10 4C 00 00 7E 00 F7 00 C0 05 00 B0 07 64 "
      "00 B0 65 00 00 B0 64 00 00 B0 06 02 00 E0 00 40 00 A0 3C 10 00 D0 20 "
      "00 90 3C 64 60 3C 00 00 F2 00 01 00 F3 01 00 F8 00 FF 7F 01 00 00 FF 2F 00");
  recorder::append(first, big);
  recorder::append(first, hex("00 FF 2F 00"));
  return recorder::smf({first, hex("00 91 3C 64 60 3C 00 00 FF 2F 00")});
}

TEST(DamagedFiles, EveryTruncationFailsCleanly) {
  const Bytes full = richfile();
  // Sources 0 and 1 are the two file modes, and 2 reads from memory.
  for (int source = 0; source < 3; ++source) {
    // The bound includes the full length on purpose: that last round shows that the uncut file
    // succeeds, so the failures before it come from the cut.
    for (size_t length = 0; length <= full.size(); ++length) {
      const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
      std::unique_ptr<Recorder> reader = source == 2 ? std::make_unique<Recorder>(recorder::inmemory, cut)
                                                     : std::make_unique<Recorder>(cut, static_cast<uint8_t>(source));
      const int result = reader->read();
      if (length == full.size()) {
        EXPECT_EQ(result, 1) << reader->text();
        EXPECT_FALSE(haslinestarting(*reader, "error")) << reader->text();
      } else {
        ASSERT_EQ(result, 0) << "source " << source << " length " << length << "\n" << reader->text();
        // An empty block of memory is no source at all, like a file that
        // could not be opened: no message.
        if (source != 2 || length > 0) {
          ASSERT_TRUE(haslinestarting(*reader, "error")) << "length " << length << "\n" << reader->text();
        }
        ASSERT_FALSE(haslinestarting(*reader, "endoffile")) << "length " << length;
      }
    }
  }
}

TEST(DamagedFiles, RandomDamageNeverEndsInAFalseSuccess) {
  const Bytes original = richfile();
  // The fixed seed makes each run produce the same damage, so a round number in a failure message
  // is enough to reproduce it. Adding or moving a random() call changes all the rounds after it.
  std::mt19937 random(2024);
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = original;
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < changes; ++i) {
      // The size is taken afresh for each change because erasing and inserting alter it. At most 8
      // bytes go from a file of over 3000, so the modulo never meets zero.
      const size_t at = random() % damaged.size();
      switch (random() % 4) {
        case 0: damaged[at] = static_cast<unsigned char>(random()); break;
        // Setting the high bit favours bytes that act as a status or as a continued
        // variable-length number, which upset the parse more than plain data does.
        case 1: damaged[at] = static_cast<unsigned char>(0x80 | random()); break;
        case 2: damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default: damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at), static_cast<unsigned char>(random()));
      }
    }
    // Odd rounds read from memory; of the even ones, multiples of 4 use mode 1 and the others mode
    // 0.
    auto reader = round % 2 ? std::make_unique<Recorder>(recorder::inmemory, damaged)
                            : std::make_unique<Recorder>(damaged, static_cast<uint8_t>(round % 4 == 0));
    // Draws any combination of the low 11 option bits, 0 to 0x7FF.
    reader->options_ = static_cast<uint16_t>(random() % 0x800);
    const int result = reader->read();
    ASSERT_TRUE(result == 0 || result == 1);
    // Some damage still leaves a readable file, so success is allowed, but then endoffile must be
    // the last callback, and a failed read must not have reported it.
    if (result == 1) {
      ASSERT_EQ(reader->log.back(), "endoffile") << round;
    } else {
      ASSERT_FALSE(haslinestarting(*reader, "endoffile")) << round;
    }
  }
}

}  // namespace
