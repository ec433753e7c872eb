// SmfTempoMap and SmfClock: ticks to milliseconds over a whole file's tempo
// changes, against exact arithmetic (each tick lasts tempo / (division *
// 1000) ms, nothing rounded until the whole milliseconds are taken).
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "varnix/smftempomap.h"

namespace {

struct TempoMapCase {
  const char* name;
  int16_t division;
  std::vector<std::pair<uint32_t, uint32_t>> changes;  // (tick, tempo), as the merger meets them
  std::vector<uint32_t> ticks;                         // asked in this order (some go back)
};

// Whole milliseconds of `tick` for a metrical division: the sum of tempo *
// ticks over the segments (below 2^56 here), divided once.
uint64_t exactms(const TempoMapCase& c, uint32_t tick) {
  uint64_t microsdivision = 0;  // microseconds * division
  uint32_t at = 0, tempo = 500000;
  for (const auto& change : c.changes) {
    if (change.first > tick) break;
    microsdivision += static_cast<uint64_t>(change.first - at) * tempo;
    at = change.first;
    tempo = change.second;
  }
  microsdivision += static_cast<uint64_t>(tick - at) * tempo;
  return microsdivision / (static_cast<uint64_t>(c.division) * 1000u);
}

class TempoMapTable : public testing::TestWithParam<TempoMapCase> {};

TEST_P(TempoMapTable, CountsAsExactArithmetic) {
  const TempoMapCase& c = GetParam();
  varnix::SmfClock clock;
  ASSERT_EQ(clock.setup(c.division), 1);
  std::vector<varnix::SmfTempoChange> changes;
  for (const auto& change : c.changes) changes.push_back({change.first, change.second, 0});
  varnix::SmfTempoMap map(clock, changes);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].ms, exactms(c, changes[i].tick)) << "change " << i;
  }
  varnix::SmfTempoMap::Cursor cursor(map, c.division);
  for (uint32_t tick : c.ticks) EXPECT_EQ(cursor.ms(tick), exactms(c, tick)) << "tick " << tick;
}

INSTANTIATE_TEST_SUITE_P(
    Library, TempoMapTable,
    testing::Values(
        TempoMapCase{"default_tempo_only", 96, {}, {0, 1, 95, 96, 97, 1000, 96000}},
        TempoMapCase{"two_changes", 480, {{0, 600000}, {960, 250000}}, {0, 480, 959, 960, 961, 1440, 100000}},
        TempoMapCase{"change_of_equal_tempo_and_two_at_one_tick", 96,
                     {{96, 500000}, {192, 400000}, {192, 300000}}, {50, 96, 191, 192, 193, 500}},
        TempoMapCase{"asked_backwards", 7, {{10, 1}, {20, 16777215}, {30, 333333}},
                     {40, 5, 25, 15, 35, 0, 29, 31}},
        TempoMapCase{"largest_division_and_tempo", 32767, {{1, 16777215}}, {0, 1, 2, 32767, 1u << 28}},
        TempoMapCase{"past_an_hour_between_changes", 1, {{5000, 1000000}}, {4999, 5000, 5001, 4000000}},
        // Past 2^32 ms (49.7 days) and on to the last tick: the count does
        // not wrap, before a tempo change, at it, after it, and asked back.
        TempoMapCase{"past_2_to_the_32_ms", 1, {{0, 16777215}, {1000000, 333333}, {1000000, 16777215}},
                     {256, 255, 999999, 1000000, 1000001, 1u << 28, 4294967295u, 300000, 1u << 30}}),
    [](const testing::TestParamInfo<TempoMapCase>& info) { return std::string(info.param.name); });

// Ticks that rise by a few at a time, as in a merged file (the cursor steps
// from its last look instead of counting from the tempo change): every
// delta of 0 to 130 ticks, the remainders carried over thousands of steps,
// across tempo changes, at the last ticks before 2^32 and back from there.
TEST(TempoMap, SmallStepsCountAsExactArithmetic) {
  TempoMapCase c{"small_steps", 7, {{1000, 333333}, {1001, 16777215}, {5000, 1}, {9000, 777777}}, {}};
  uint32_t tick = 0;
  for (uint32_t i = 0; tick < 200000; ++i) {
    c.ticks.push_back(tick);
    tick += (i * 37) % 131;
  }
  for (uint32_t t : {4294967000u, 4294967001u, 4294967127u, 4294967295u, 3u, 4u, 131u, 4294967295u}) {
    c.ticks.push_back(t);
  }
  varnix::SmfClock clock;
  ASSERT_EQ(clock.setup(c.division), 1);
  std::vector<varnix::SmfTempoChange> changes;
  for (const auto& change : c.changes) changes.push_back({change.first, change.second, 0});
  varnix::SmfTempoMap map(clock, changes);
  varnix::SmfTempoMap::Cursor cursor(map, c.division);
  for (uint32_t t : c.ticks) ASSERT_EQ(cursor.ms(t), exactms(c, t)) << "tick " << t;
}

TEST(TempoMap, TimeCodeDivisionCountsFramesNotTempo) {
  // 25 frames a second, 40 ticks a frame: a millisecond a tick, whatever the
  // tempo events say.
  const int16_t division = static_cast<int16_t>(0xE728);
  varnix::SmfClock clock;
  ASSERT_EQ(clock.setup(division), 1);
  std::vector<varnix::SmfTempoChange> changes = {{100, 250000, 0}};
  varnix::SmfTempoMap map(clock, changes);
  varnix::SmfTempoMap::Cursor cursor(map, division);
  EXPECT_EQ(changes[0].ms, 100u);
  for (uint32_t tick : {0u, 99u, 100u, 101u, 12345u}) EXPECT_EQ(cursor.ms(tick), tick);
}

}  // namespace
