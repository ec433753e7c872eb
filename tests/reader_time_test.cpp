// The reader's millisecond clock, the unrealistic-pause test, and the
// conversions between ticks, milliseconds and microseconds.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "support/recorder.h"

using recorder::Recorder;
using testutil::Bytes;
using testutil::hex;

namespace {

// A reader with a time base set as a header of `unitsperbeat` would set it.
class Clock : public Recorder {
public:
  Clock(int16_t unitsperbeat, uint32_t tempo) : Recorder(hex("00")) {
    unitsperbeat_ = unitsperbeat;
    tickdivisor_ = static_cast<uint32_t>(int32_t{unitsperbeat} * 1000);
    msperbeat_ = tempo;
  }
  void advance(uint32_t delta) { addticks(delta, mstime_, msremainder_); }
};

struct AddCase {
  const char* name;
  int16_t unitsperbeat;
  uint32_t tempo;
  uint32_t ms, remainder;  // start
  uint32_t delta;
  int calls;
  uint32_t endms, endremainder;
  bool large;
};

class AddTicks : public testing::TestWithParam<AddCase> {};

TEST_P(AddTicks, AdvancesTheMillisecondClock) {
  const AddCase& c = GetParam();
  Clock clock(c.unitsperbeat, c.tempo);
  clock.mstime_ = c.ms;
  clock.msremainder_ = c.remainder;
  for (int i = 0; i < c.calls; ++i) clock.advance(c.delta);
  EXPECT_EQ(clock.mstime_, c.endms);
  EXPECT_EQ(clock.msremainder_, c.endremainder);
  EXPECT_EQ(clock.trackended_, c.large ? 1 : 0);
  EXPECT_EQ(clock.text(), c.large ? "largepause " + std::to_string(c.delta) + "\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Reader, AddTicks,
    testing::Values(
        // 96 ticks a quarter at 500000 us: 5 ms and 20000/96000 ms a tick.
        AddCase{"one_beat", 96, 500000, 0, 0, 96, 1, 500, 0, false},
        AddCase{"one_tick", 96, 500000, 0, 0, 1, 1, 5, 20000, false},
        AddCase{"five_ticks_carry_the_fraction", 96, 500000, 0, 0, 1, 5, 26, 4000, false},
        AddCase{"remainder_carried_into_ms", 96, 1000000, 10, 95999, 1, 1, 21, 39999, false},
        AddCase{"fraction_zero_keeps_remainder", 100, 500000, 3, 99, 7, 1, 38, 99, false},
        AddCase{"delta_zero", 96, 500000, 7, 11, 0, 1, 7, 11, false},
        AddCase{"no_time_base", 0, 500000, 7, 11, 1000, 1, 7, 11, false},
        AddCase{"tempo_zero", 96, 0, 7, 11, 1000, 1, 7, 11, false},
        // The pause estimate: (delta div 1000) * (whole ms a tick) >= 3600.
        AddCase{"just_below_an_hour", 96, 500000, 0, 0, 719999, 1, 3749994, 76000, false},
        AddCase{"an_hour_at_5ms", 96, 500000, 1000, 5, 720000, 1, 3600000, 0, true},
        AddCase{"below_an_hour_480", 480, 500000, 0, 0, 3599999, 1, 3749998, 460000, false},
        AddCase{"an_hour_480", 480, 500000, 0, 0, 3600000, 1, 3600000, 0, true},
        // Ticks shorter than a millisecond: only 2^24 ticks are too many.
        AddCase{"below_2_24", 960, 500000, 0, 0, 16777215, 1, 8738132, 780000, false},
        AddCase{"at_2_24", 960, 500000, 1000, 5, 16777216, 1, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AddTicks, ResultsGoWhereTheCallerSays) {
  Clock clock(96, 500000);
  clock.mstime_ = 100;
  clock.msremainder_ = 20000;
  uint32_t ms = 0, remainder = 0;
  clock.addticks(4, ms, remainder);
  EXPECT_EQ(ms, 121u);
  EXPECT_EQ(remainder, 4000u);
  EXPECT_EQ(clock.mstime_, 100u);  // the clock itself is left alone
}

// Over a long track the summed time equals an exact 64-bit computation.
TEST(AddTicks, LongTrackStaysExact) {
  Clock clock(96, 500000);
  std::mt19937 random(12345);
  uint64_t units = 0;  // 1/96000 ms since the start
  for (int i = 0; i < 50000; ++i) {
    if (i % 1000 == 0) clock.msperbeat_ = 300000 + random() % 300000;
    const uint32_t delta = random() % 4096;
    units += uint64_t{delta} * clock.msperbeat_;
    clock.advance(delta);
    ASSERT_EQ(clock.mstime_, units / 96000) << "event " << i;
    ASSERT_EQ(clock.msremainder_, units % 96000) << "event " << i;
  }
  EXPECT_GT(clock.mstime_, 100000000u);
  EXPECT_TRUE(clock.log.empty());
}

// The quick step of every event (a delta below 1000 ticks) against exact
// 64-bit arithmetic, over divisions that give the clock the least and the
// largest divisors, and tempos up to the largest a tempo event holds, where
// the sum of one step passes 32 bits, and past 2^32 ms.
class EventClock : public Recorder {
public:
  explicit EventClock(uint16_t division) : Recorder(recorder::smf({hex("00 FF 2F 00")}, division)) {}
  using SmfReader::advanceclock;
  using SmfReader::readheader;
};

TEST(AdvanceClock, EveryStepIsExact) {
  struct Division {
    uint16_t word;
    uint32_t divisor;  // what one millisecond is divided into
    bool metrical;
  };
  constexpr Division kDivisions[] = {
      {1, 1000, true},       {96, 96000, true},   {480, 480000, true}, {32767, 32767000, true},
      {0xE801, 24, false},   {0xE7FF, 6375, false},  // 25 fps x 255 ticks a frame
      {0xE328, 1200, false},                          // 29.97 fps x 40
  };
  std::mt19937 random(99);
  for (const Division& d : kDivisions) {
    EventClock clock(d.word);
    ASSERT_EQ(clock.readheader(), 1);
    ASSERT_EQ(clock.tickdivisor_, d.divisor);
    uint64_t units = 0;  // 1/divisor ms since the start
    for (int i = 0; i < 20000; ++i) {
      if (d.metrical && i % 500 == 0) clock.msperbeat_ = 1 + random() % 0xFFFFFF;
      const uint32_t unit = d.metrical ? clock.msperbeat_ : (d.word == 0xE328 ? 1001u : 1000u);
      const uint32_t delta = random() % 1000;
      units += uint64_t{delta} * unit;
      clock.advanceclock(delta);
      ASSERT_EQ(clock.mstime_, static_cast<uint32_t>(units / d.divisor)) << d.word << " event " << i;
      ASSERT_EQ(clock.msremainder_, units % d.divisor) << d.word << " event " << i;
      // The 64-bit time goes on where the 32-bit one wraps (at the
      // smallest divisor, after about a thousand steps).
      ASSERT_EQ(clock.ms(), units / d.divisor) << d.word << " event " << i;
      if (units / d.divisor > (uint64_t{3} << 32)) break;
    }
    EXPECT_EQ(clock.trackended_, 0) << d.word;
  }
}

// Long steps, kept as pauses, at the slowest clocks: a single step can
// last more than 2^32 ms, and the 64-bit time counts every carry of it.
TEST(AdvanceClock, LongStepsCarryInFull) {
  std::mt19937 random(7);
  for (const uint16_t division : {uint16_t{1}, uint16_t{3}, uint16_t{96}}) {
    EventClock clock(division);
    ASSERT_EQ(clock.readheader(), 1);
    clock.options_ = SmfReader::keeplongpauses;
    const uint32_t divisor = clock.tickdivisor_;
    uint64_t units = 0;
    for (int i = 0; i < 200; ++i) {
      if (i % 10 == 0) clock.msperbeat_ = 0xFFFFFF - random() % 1000;
      const uint32_t delta = 1000 + random() % 0x0FFFFC17;  // 1000 .. 0x0FFFFFFF
      units += uint64_t{delta} * clock.msperbeat_;
      clock.advanceclock(delta);
      ASSERT_EQ(clock.ms(), units / divisor) << division << " step " << i;
      ASSERT_EQ(clock.msremainder_, units % divisor) << division << " step " << i;
    }
  }
}

// The same through a file: tempo events change the clock's rate, and the
// event callbacks see the new times while time() sees the previous ones.
class TimedRecorder : public Recorder {
public:
  using Recorder::Recorder;
  void time(uint32_t delta) override {
    add("time " + std::to_string(delta) + " at " + std::to_string(ticks_) + " " + std::to_string(mstime_));
  }
  void timingclock() override { add("timingclock at " + std::to_string(ticks_) + " " + std::to_string(mstime_)); }
};

TEST(AddTicks, FileTimesFollowTempoEvents) {
  Bytes events;
  for (int i = 0; i < 10000; ++i) recorder::append(events, hex("07 F8"));
  recorder::append(events, hex("00 FF 51 03 09 27 C0"));  // 600000
  for (int i = 0; i < 10000; ++i) recorder::append(events, hex("07 F8"));
  TimedRecorder reader(recorder::smf({events}));
  ASSERT_EQ(reader.read(), 1);
  const uint64_t units = uint64_t{70000} * 500000 + uint64_t{70000} * 600000;
  EXPECT_EQ(reader.ticks_, 140000u);
  EXPECT_EQ(reader.mstime_, units / 96000);
  EXPECT_EQ(reader.msremainder_, units % 96000);
  EXPECT_EQ(reader.msperbeat_, 600000u);
  EXPECT_EQ(reader.log[2], "time 7 at 0 0");
  EXPECT_EQ(reader.log[3], "timingclock at 7 36");
  EXPECT_EQ(reader.log[4], "time 7 at 7 36");
}

TEST(AddTicks, TempoCarriesIntoTheNextTrackAndTheClockRestarts) {
  TimedRecorder reader(recorder::smf({hex("00 FF 51 03 0F 42 40 60 F8"), hex("60 F8")}));
  ASSERT_EQ(reader.read(), 1);
  // 96 ticks at 1000000 us a quarter in both tracks.
  EXPECT_EQ(reader.log[5], "timingclock at 96 1000");
  EXPECT_EQ(reader.log[8], "time 96 at 0 0");
  EXPECT_EQ(reader.log[9], "timingclock at 96 1000");
}

// A kept pause counts in full: the warning comes, the track goes on.
TEST(AddTicks, KeptLongPauseAdvancesByTheWholePause) {
  struct Row {
    int16_t unitsperbeat;
    uint32_t delta;
    uint64_t units;  // 1/tickdivisor_ ms after the pause
  };
  for (const Row& row : {Row{96, 720000, uint64_t{720000} * 500000 + 5},
                         Row{960, 16777216, uint64_t{16777216} * 500000 + 5}}) {
    Clock clock(row.unitsperbeat, 500000);
    clock.options_ = SmfReader::keeplongpauses;
    clock.mstime_ = 1000;
    clock.msremainder_ = 5;
    clock.advance(row.delta);
    const uint32_t divisor = clock.tickdivisor_;
    EXPECT_EQ(clock.mstime_, 1000 + row.units / divisor) << row.delta;
    EXPECT_EQ(clock.msremainder_, row.units % divisor) << row.delta;
    EXPECT_EQ(clock.trackended_, 0) << row.delta;
    EXPECT_EQ(clock.text(), "largepause " + std::to_string(row.delta) + "\n");
  }
}

// ---------------------------------------------------------------- time code

// A time-code division counts real time from its frame rate and ticks per
// frame; the tempo does not enter.  Each file: a tempo event, then one
// timing clock `delta` ticks on.
struct TimecodeCase {
  const char* name;
  uint16_t division;  // the header's division word
  uint32_t delta;
  uint32_t ms, remainder;  // the clock at the timing clock
  uint32_t origin;         // mstoticks of 0 ms: 0, or the ticks for a clock that stands
  uint32_t persecond;      // whole ticks in the following second
};

class Timecode : public testing::TestWithParam<TimecodeCase> {};

TEST_P(Timecode, CountsRealTimeFromTheDivision) {
  const TimecodeCase& c = GetParam();
  Bytes delta;
  for (int shift = 21; shift > 0; shift -= 7)
    if (c.delta >> shift) delta.push_back(static_cast<unsigned char>(0x80 | ((c.delta >> shift) & 0x7F)));
  delta.push_back(static_cast<unsigned char>(c.delta & 0x7F));
  Bytes events = hex("00 FF 51 03 07 A1 20");  // 500000, which must not matter
  recorder::append(events, delta);
  recorder::append(events, hex("F8"));
  Bytes file = recorder::mthd(0, 1, c.division);
  recorder::append(file, recorder::mtrk(events));
  TimedRecorder reader(file);
  ASSERT_EQ(reader.read(), 1) << reader.text();
  // A division that names no frame rate is warned about before the header.
  if (c.ms == 0 && !reader.log.empty() && reader.log[0].rfind("warning time-code", 0) == 0)
    reader.log.erase(reader.log.begin());
  // header() receives the division word as it stands.
  EXPECT_EQ(reader.log[0], "header 0 1 " + std::to_string(static_cast<int16_t>(c.division)));
  EXPECT_EQ(reader.log[5], "timingclock at " + std::to_string(c.delta) + " " + std::to_string(c.ms));
  EXPECT_EQ(reader.msremainder_, c.remainder);
  // mstoticks follows the same clock, back to the start and a second on.
  EXPECT_EQ(reader.mstoticks(0, 0), c.origin);
  EXPECT_EQ(reader.mstoticks(reader.mstime_ + 1000, reader.msremainder_), c.delta + c.persecond);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Timecode,
    testing::Values(
        // 25 frames of 40 ticks: one tick is one millisecond.
        TimecodeCase{"fps25_40_ticks_a_frame", 0xE728, 1234, 1234, 0, 0, 1000},
        TimecodeCase{"fps25_just_below_an_hour", 0xE728, 3599999, 3599999, 0, 0, 1000},
        // 1000/24 ms a tick: the fraction is carried in 1/24 ms.
        TimecodeCase{"fps24_one_tick", 0xE801, 1, 41, 16, 0, 24},
        TimecodeCase{"fps24_one_second", 0xE801, 24, 1000, 0, 0, 24},
        TimecodeCase{"fps30_80_ticks_a_frame", 0xE250, 2401, 1000, 1000, 0, 2400},
        // 29.97 frames a second: 30 frames take 1001 ms.
        TimecodeCase{"drop_frame_one_tick", 0xE304, 1, 8, 41, 0, 119},
        TimecodeCase{"drop_frame_thirty_frames", 0xE304, 120, 1001, 0, 0, 119},
        TimecodeCase{"drop_frame_an_hour_of_frames", 0xE301, 107892, 3599996, 12, 0, 29},
        // No frame rate, or no ticks in a frame: the clock stands.
        TimecodeCase{"fps26_is_no_frame_rate", 0xE628, 1000, 0, 0, 1000, 0},
        TimecodeCase{"no_ticks_a_frame", 0xE700, 1000, 0, 0, 1000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- mstoticks

struct MsCase {
  const char* name;
  uint32_t ticks, ms, remainder;  // the reader's current position
  uint32_t targetms, targetremainder;
  uint32_t result;
};

class MsToTicks : public testing::TestWithParam<MsCase> {};

TEST_P(MsToTicks, CountsWholeTicksFromTheCurrentPosition) {
  const MsCase& c = GetParam();
  Clock clock(96, 500000);  // a tick lasts 5 ms + 20000/96000 ms
  clock.ticks_ = c.ticks;
  clock.mstime_ = c.ms;
  clock.msremainder_ = c.remainder;
  EXPECT_EQ(clock.mstoticks(c.targetms, c.targetremainder), c.result);
}

INSTANTIATE_TEST_SUITE_P(Reader, MsToTicks,
                         testing::Values(MsCase{"here", 7, 36, 44000, 36, 44000, 7},
                                         MsCase{"one_beat", 0, 0, 0, 500, 0, 96},
                                         MsCase{"just_short_of_a_beat", 0, 0, 0, 499, 0, 95},
                                         MsCase{"ahead", 1, 5, 20000, 10, 40000, 2},
                                         MsCase{"ahead_with_borrow", 1, 5, 20000, 15, 10000, 2},
                                         MsCase{"behind", 96, 500, 0, 250, 0, 48},
                                         MsCase{"behind_to_origin", 96, 500, 0, 0, 0, 0},
                                         MsCase{"behind_with_borrow", 2, 10, 40000, 5, 60000, 2},
                                         MsCase{"behind_within_a_tick", 2, 10, 40000, 10, 30000, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MsToTicks, InvertsAddTicks) {
  for (int16_t unitsperbeat : {96, 480, 960, 1}) {
    for (uint32_t delta : {1u, 7u, 95u, 96u, 1000u, 123457u, 3000000u}) {
      Clock clock(unitsperbeat, 437500);
      uint32_t ms = 0, remainder = 0;
      clock.addticks(delta, ms, remainder);
      if (clock.trackended_) continue;  // too long a pause at this division
      EXPECT_EQ(clock.mstoticks(ms, remainder), delta) << unitsperbeat << " " << delta;
    }
  }
}

TEST(MsToTicks, FarTargetIsCountedExactly) {
  Clock clock(960, 500000);
  EXPECT_EQ(clock.mstoticks(0x80000000u, 0), 4123168604u);
}

TEST(MsToTicks, TempoZeroGivesTheCurrentTicks) {
  Clock clock(96, 0);
  clock.ticks_ = 42;
  EXPECT_EQ(clock.mstoticks(1000, 0), 42u);
  EXPECT_EQ(clock.mstoticks(0, 0), 42u);
}

// ---------------------------------------------------------------- microseconds

TEST(Microseconds, TicksToMicrosDividesTheLargerFactorFirst) {
  Clock clock(96, 500000);
  EXPECT_EQ(clock.tickstomicros(96, 500000), 499968u);  // 500000 div 96 = 5208, times 96
  EXPECT_EQ(clock.tickstomicros(1000000, 500), 5208000u);
  EXPECT_EQ(clock.tickstomicros(0, 500000), 0u);
}

TEST(Microseconds, MicrosToTicksCancelsFactorsOfTwo) {
  Clock clock(96, 500000);
  EXPECT_EQ(clock.microstoticks(500000, 500000), 96u);
  EXPECT_EQ(clock.microstoticks(100000, 500000), 18u);  // 6 times 3, not 19
  EXPECT_EQ(clock.microstoticks(60000, 500000), 11u);   // 60000 * 3 / 15625
  EXPECT_EQ(clock.microstoticks(1, 1), 96u);
  Clock odd(25, 40000);
  EXPECT_EQ(odd.microstoticks(40000, 40000), 25u);
}

TEST(MicrosecondsDeathTest, PreconditionsAreChecked) {
  Clock clock(0, 500000);
  EXPECT_DEATH(clock.tickstomicros(96, 500000), "^Assertion failed: unitsperbeat_ != 0, file VARNIX, line [0-9]+\n$");
  EXPECT_DEATH(clock.microstoticks(96, 0), "^Assertion failed: unitsperbeat_ != 0, file VARNIX");
  Clock timed(96, 500000);
  EXPECT_DEATH(timed.microstoticks(96, 0), "^Assertion failed: msperbeat > 0, file VARNIX, line [0-9]+\n$");
}

}  // namespace
