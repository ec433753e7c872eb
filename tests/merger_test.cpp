// SmfMerger: the events of all tracks in time order, the step operations,
// progress on the longest track and every way a merge fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/corpus.h"
#include "support/mergerecorder.h"
#include "support/recorder.h"
#include "support/testutil.h"
#include "varnix/smfreader.h"

namespace {

using mergerecorder::RecordingMerger;
using recorder::mthd;
using recorder::mtrk;
using testutil::Bytes;
using testutil::hex;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A format 1 file of the given tracks' event bytes.
Bytes tracks(const std::vector<std::string>& events) {
  Bytes out = mthd(1, static_cast<uint16_t>(events.size()));
  for (const std::string& e : events) out = out + mtrk(hex(e));
  return out;
}

std::string lines(const std::vector<std::string>& log) {
  std::string all;
  for (const std::string& line : log) all += line + "\n";
  return all;
}

struct MergeCase {
  const char* name;
  Bytes file;
  int result;                     // of read()
  std::vector<std::string> log;   // of read(), after open's header
  uint16_t options = 0;           // options_ for the read
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergerReads : public testing::TestWithParam<MergeCase> {};

TEST_P(MergerReads, DeliversLog) {
  const MergeCase& c = GetParam();
  RecordingMerger merger(c.file);
  merger.options_ = c.options;
  merger.log().clear();
  EXPECT_EQ(merger.read(), c.result);
  EXPECT_EQ(merger.text(), lines(c.log));
}

INSTANTIATE_TEST_SUITE_P(
    Merger, MergerReads,
    testing::Values(
        // Track 1 at 0, 96 and 192 (end of track); track 2 at 48 and 96 (end
        // of track).  Equal times go in track order.
        MergeCase{"two_tracks_in_time_order",
                  tracks({"00 90 3C 40  60 80 3C 40  60 FF 2F 00", "30 91 3E 40  30 FF 2F 00"}),
                  1,
                  {"header 1 2 96", "time 0", "noteon 0 60 64", "time 48", "noteon 1 62 64",
                   "time 48", "noteoff 0 60 64", "endoftrack", "time 96", "endoftrack",
                   "endoffile"}},
        // Events of one track at one time come in one step, in file order.
        MergeCase{"simultaneous_events_in_one_step",
                  tracks({"10 90 3C 40  00 90 40 40  00 90 43 40  10 FF 2F 00"}), 1,
                  {"header 1 1 96", "time 16", "noteon 0 60 64", "noteon 0 64 64",
                   "noteon 0 67 64", "time 16", "endoftrack", "endoffile"}},
        // Running status is kept per track across the jumps between tracks.
        MergeCase{"running_status_per_track",
                  tracks({"00 90 3C 40  10 3E 40  00 FF 2F 00", "08 B1 07 64  10 0A 20  00 FF 2F 00"}),
                  1,
                  {"header 1 2 96", "time 0", "noteon 0 60 64", "time 8", "volume 1 100",
                   "time 8", "noteon 0 62 64", "endoftrack", "time 8", "pan 1 32", "endoftrack",
                   "endoffile"}},
        // A track of length 0 is finished before the merge and delivers nothing.
        MergeCase{"zero_length_track",
                  mthd(1, 3) + mtrk(hex("00 90 3C 40  00 FF 2F 00")) + mtrk(Bytes()) +
                      mtrk(hex("05 FF 2F 00")),
                  1,
                  {"header 1 3 96", "time 0", "noteon 0 60 64", "endoftrack", "time 5",
                   "endoftrack", "endoffile"}},
        // No tracks: no tables, so nothing at all.
        MergeCase{"no_tracks_announced", mthd(1, 0), 0, {}},
        MergeCase{"negative_track_count", mthd(1, 0xFFFF) + mtrk(hex("00 FF 2F 00")), 0, {}},
        // The third track is missing: nothing is delivered.
        // The tracks that are there are merged, then the read fails.
        MergeCase{"more_tracks_announced_than_present",
                  mthd(1, 3) + mtrk(hex("00 90 3C 40  00 FF 2F 00")) + mtrk(hex("00 FF 2F 00")), 0,
                  {"header 1 3 96", "error unexpected end of file", "error missing midi track MTrk", "time 0",
                   "noteon 0 60 64", "endoftrack", "endoftrack"}},
        // The damaged track ends at its damage; the other one goes on.
        MergeCase{"event_that_cannot_be_decoded",
                  tracks({"00 90 3C 40  10 F1 00  00 FF 2F 00", "20 FF 2F 00"}), 0,
                  {"header 1 2 96", "time 0", "noteon 0 60 64", "time 16",
                   "error unexpected command byte F1", "time 16", "endoftrack"}},
        // The track's length runs past the end of the file: the delta time
        // after its last event cannot be read.
        MergeCase{"file_ends_inside_track",
                  mthd(0, 1) + hex("'MTrk' 00 00 00 10  00 90 3C 40"), 0,
                  {"header 0 1 96", "time 0", "noteon 0 60 64", "error unexpected end of file",
                   "error unexpected end of file"}},
        // A length field near 2^32 names an end far beyond the file, not
        // one that wraps around to before the data.
        MergeCase{"track_length_near_four_gigabytes",
                  mthd(0, 1) + hex("'MTrk' FF FF FF F0  00 90 3C 40"), 0,
                  {"header 0 1 96", "time 0", "noteon 0 60 64", "error unexpected end of file",
                   "error unexpected end of file"}},
        // A header length that puts the first track beyond the largest file
        // offset: the track cannot be found, and no offset wraps around.
        MergeCase{"header_length_beyond_every_offset",
                  hex("'MThd' F9 00 00 06 00 00 00 01 00 60 'MTrk' 00 00 00 04 00 FF 2F 00"), 0,
                  {"header 0 1 96", "error unexpected end of file", "error missing midi track MTrk"}},
        // A large delta time between two events of a track: the merge goes on
        // with that track's event that much later; reaching it is an
        // unrealistic pause for the clock, which ends the merge after it.
        MergeCase{"large_delta_between_events",
                  tracks({"00 90 3C 40  88 80 80 00 80 3C 40  00 FF 2F 00", "10 FF 2F 00"}), 1,
                  {"header 1 2 96", "time 0", "noteon 0 60 64", "largepause 16777216",
                   "time 16", "endoftrack", "time 16777200", "largepause 16777200",
                   "noteoff 0 60 64", "endoffile"}},
        // A first delta time of that size is handled alike, in the last track
        // as in any other: the track stays in the merge.
        MergeCase{"large_first_delta_in_last_track",
                  tracks({"10 90 3C 40  00 FF 2F 00", "88 80 80 00 91 3E 40  00 FF 2F 00"}), 1,
                  {"header 1 2 96", "largepause 16777216", "time 16", "noteon 0 60 64",
                   "endoftrack", "time 16777200", "largepause 16777200", "noteon 1 62 64",
                   "endoffile"}},
        MergeCase{"large_first_delta_in_first_track",
                  tracks({"88 80 80 00 91 3E 40  00 FF 2F 00", "10 90 3C 40  00 FF 2F 00"}), 1,
                  {"header 1 2 96", "largepause 16777216", "time 16", "noteon 0 60 64",
                   "endoftrack", "time 16777200", "largepause 16777200", "noteon 1 62 64",
                   "endoffile"}},
        // A large delta time with no event behind it is garbage, not a pause.
        MergeCase{"LargeFirstDeltaWithoutEvent",
                  tracks({"10 90 3C 40  00 FF 2F 00", "88 80 80 00"}), 1,
                  {"header 1 2 96", "warning 4 bytes garbage at end of track 2", "time 16",
                   "noteon 0 60 64", "endoftrack", "endoffile"}},
        // Kept pauses end nothing, and each draws one warning, when the
        // clock passes it.
        MergeCase{"kept_pause_of_two_to_the_twenty_four",
                  tracks({"00 90 3C 40  88 80 80 00 80 3C 00  00 FF 2F 00"}), 1,
                  {"header 1 1 96", "time 0", "noteon 0 60 64", "time 16777216",
                   "largepause 16777216", "noteoff 0 60 0", "endoftrack", "endoffile"},
                  SmfReader::keeplongpauses},
        MergeCase{"kept_pause_spanning_other_tracks",
                  tracks({"00 90 3C 40  88 80 80 00 80 3C 00  00 FF 2F 00",
                          "10 91 3E 40  10 81 3E 00  00 FF 2F 00"}),
                  1,
                  {"header 1 2 96", "time 0", "noteon 0 60 64", "time 16", "noteon 1 62 64",
                   "time 16", "noteoff 1 62 0", "endoftrack", "time 16777184",
                   "largepause 16777184", "noteoff 0 60 0", "endoftrack", "endoffile"},
                  SmfReader::keeplongpauses},
        MergeCase{"kept_first_delta_of_two_to_the_twenty_four",
                  tracks({"88 80 80 00 90 3C 40  00 FF 2F 00"}), 1,
                  {"header 1 1 96", "time 16777216", "largepause 16777216", "noteon 0 60 64",
                   "endoftrack", "endoffile"},
                  SmfReader::keeplongpauses}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

TEST(Merger, OpenReadsHeaderOnceAndCreatesTables) {
  RecordingMerger merger(tracks({"00 FF 2F 00", "00 FF 2F 00"}));
  EXPECT_NE(merger.opened, 0);
  EXPECT_EQ(merger.text(), "header 1 2 96\n");
  EXPECT_NE(merger.tracks_, nullptr);

  RecordingMerger empty(mthd(1, 0));
  EXPECT_NE(empty.opened, 0);
  EXPECT_EQ(empty.tracks_, nullptr);

  RecordingMerger nofile(hex("'MThx' 00 00 00 06 00 00 00 01 00 60"));
  EXPECT_EQ(nofile.opened, 0);
  EXPECT_EQ(nofile.text(), "error missing midi header MThd\n");
  EXPECT_EQ(nofile.read(), 0);
}

TEST(Merger, FreetracksReleasesTablesAndTrackCount) {
  RecordingMerger merger(tracks({"00 FF 2F 00"}));
  merger.freetracks();
  EXPECT_EQ(merger.tracks_, nullptr);
  EXPECT_EQ(merger.ntracks_, 0);
  merger.log().clear();
  EXPECT_EQ(merger.read(), 0);
  EXPECT_EQ(merger.text(), "");
}

TEST(Merger, ZeroLengthTrackStillReportedWhileLocating) {
  RecordingMerger merger(mthd(1, 2) + mtrk(Bytes()) + mtrk(hex("00 FF 2F 00")));
  merger.logtracks = true;
  merger.log().clear();
  ASSERT_EQ(merger.readstart(), 1);
  EXPECT_EQ(merger.text(), "header 1 2 96\ntrack 1 0 -1\nendtrack 1\ntrack 2 4 -1\nendtrack 2\n");
  EXPECT_NE(merger.tracks_[0].done, 0);
  EXPECT_EQ(merger.tracks_[1].done, 0);
}

TEST(Merger, FailedStartLeavesOptions) {
  RecordingMerger merger(mthd(1, 3) + mtrk(hex("00 FF 2F 00")) + mtrk(hex("00 FF 2F 00")));
  merger.options_ = SmfReader::rawnote | SmfReader::plainsysex;
  EXPECT_EQ(merger.read(), 0);
  EXPECT_EQ(merger.options_, SmfReader::rawnote | SmfReader::plainsysex);
}

TEST(Merger, StepsOneTimeAtATime) {
  RecordingMerger merger(
      tracks({"00 90 3C 40  60 80 3C 40  60 FF 2F 00", "30 91 3E 40  30 FF 2F 00"}));
  ASSERT_EQ(merger.readstart(), 1);
  merger.log().clear();
  const std::vector<std::string> steps[] = {
      {"time 0", "noteon 0 60 64"},
      {"time 48", "noteon 1 62 64"},
      {"time 48", "noteoff 0 60 64", "endoftrack"},
      {"time 96", "endoftrack"},
  };
  for (const auto& step : steps) {
    ASSERT_EQ(merger.readstep(), 1);
    EXPECT_EQ(merger.text(), lines(step));
    merger.log().clear();
  }
  EXPECT_EQ(merger.readstep(), 0);
  EXPECT_EQ(merger.abort_, 0);
  EXPECT_EQ(merger.text(), "");
  EXPECT_EQ(merger.readfinish(), 1);
  EXPECT_EQ(merger.text(), "endoffile\n");
}

// A track of 200 bytes of 4-byte events: before each event the share of the
// track consumed up to it (its delta time read), reported when it rose.
TEST(Merger, ProgressOnLongestTrack) {
  std::string events;
  for (int i = 0; i < 49; ++i) events += "00 90 3C 40 ";
  events += "00 FF 2F 00";
  RecordingMerger merger(tracks({"00 FF 2F 00", events}));
  merger.sink.logprogress = true;
  for (int pass = 0; pass < 2; ++pass) {
    merger.log().clear();
    ASSERT_EQ(merger.read(), 1);
    std::vector<int> percents;
    for (const std::string& line : merger.log())
      if (line.rfind("progress ", 0) == 0) percents.push_back(std::stoi(line.substr(9)));
    std::vector<int> expected;
    for (int k = 1; k < 50; ++k) expected.push_back((4 * k + 1) * 100 / 200);
    expected.push_back(100);
    EXPECT_EQ(percents, expected) << "pass " << pass;
    EXPECT_EQ(merger.log().back(), "endoffile");
    EXPECT_EQ(merger.log()[merger.log().size() - 2], "progress 100");
  }
  EXPECT_EQ(merger.longesttrack_, 1);
  EXPECT_EQ(merger.longestlength_, 200u);
}

TEST(Merger, ReadTwiceDeliversSameCallbacks) {
  RecordingMerger merger(tracks({"00 FF 51 03 0F 42 40  00 90 3C 40  60 80 3C 40  00 FF 2F 00",
                                 "30 91 3E 40  81 00 81 3E 00  00 FF 2F 00"}));
  merger.sink.logprogress = true;
  merger.log().clear();
  ASSERT_EQ(merger.read(), 1);
  const std::string first = merger.text();
  const std::vector<uint32_t> firsttimes = merger.noteontimes;
  merger.log().clear();
  merger.noteontimes.clear();
  ASSERT_EQ(merger.read(), 1);
  EXPECT_EQ(merger.text(), first);
  EXPECT_EQ(merger.noteontimes, firsttimes);
}

// Each track reads its next events from a copy of its own bytes.  A callback
// that points the reader at another copy (the reader's own) must not leave
// the track reading that copy's bytes as its own: the merge stays the same.
class LookSwitchingMerger : public RecordingMerger {
public:
  using RecordingMerger::RecordingMerger;
  void noteon(int16_t channel, int16_t note, int16_t velocity) override {
    RecordingMerger::noteon(channel, note, velocity);
    resetlook();
  }
};

TEST(Merger, CallbackSwitchingTheLookKeepsEachTracksBytes) {
  // Runs of notes under running status, so that one copy serves several
  // events of a track, the tracks taking turns.
  std::vector<std::string> events;
  for (int t = 0; t < 3; ++t) {
    std::string track = "00 9" + std::to_string(t) + " 30 40 ";
    for (int k = 0; k < 40; ++k) {
      // delta 1 .. 3, note 31 .. 39, velocity 40 + t
      track += "0" + std::to_string(1 + (k + t) % 3) + " " + std::to_string(31 + k % 9) + " 4" +
               std::to_string(t) + " ";
    }
    events.push_back(track + "00 FF 2F 00");
  }
  const Bytes file = tracks(events);
  RecordingMerger plain(file);
  plain.log().clear();
  ASSERT_EQ(plain.read(), 1);
  LookSwitchingMerger switching(file);
  switching.log().clear();
  ASSERT_EQ(switching.read(), 1);
  EXPECT_EQ(switching.text(), plain.text());
  const auto notes = std::count_if(plain.log().begin(), plain.log().end(),
                                   [](const std::string& line) { return line.rfind("noteon", 0) == 0; });
  EXPECT_EQ(notes, 3 * 41);
}

// Track 2's tempo change at tick 48 times the later events of track 1: 48
// ticks at half a second per quarter, then seconds per quarter.
TEST(Merger, TempoOfOneTrackTimesAllTracks) {
  RecordingMerger merger(
      tracks({"60 90 3C 40  60 90 3E 40  00 FF 2F 00", "30 FF 51 03 0F 42 40  00 FF 2F 00"}));
  ASSERT_EQ(merger.read(), 1);
  EXPECT_EQ(merger.noteontimes, (std::vector<uint32_t>{750, 1750}));
}

// Past a kept pause the clock has run for the whole pause: 2^24 ticks at
// 96 a quarter and half a second a quarter.
TEST(Merger, KeptPauseAdvancesTheClock) {
  RecordingMerger merger(tracks({"00 90 3C 40  88 80 80 00 90 3E 40  00 FF 2F 00"}));
  merger.options_ = SmfReader::keeplongpauses;
  ASSERT_EQ(merger.read(), 1);
  EXPECT_EQ(merger.noteontimes, (std::vector<uint32_t>{0, 87381333}));
}

struct TimeCodeCase {
  const char* name;
  uint16_t division;  // the header's word: minus the frame rate, ticks per frame
  std::vector<std::string> tracks;
  std::vector<uint32_t> noteontimes;  // milliseconds
};

void PrintTo(const TimeCodeCase& c, std::ostream* os) { *os << c.name; }

class MergerTimeCode : public testing::TestWithParam<TimeCodeCase> {};

// A time-code division gives real time from the division alone: tempo
// events, in any track, change nothing.
TEST_P(MergerTimeCode, ClockCountsRealTime) {
  const TimeCodeCase& c = GetParam();
  Bytes file = mthd(1, static_cast<uint16_t>(c.tracks.size()), c.division);
  for (const std::string& events : c.tracks) file = file + mtrk(hex(events));
  RecordingMerger merger(file);
  ASSERT_EQ(merger.read(), 1) << merger.text();
  EXPECT_EQ(merger.noteontimes, c.noteontimes);
}

INSTANTIATE_TEST_SUITE_P(
    Merger, MergerTimeCode,
    testing::Values(
        // 25 frames of 40 ticks a second: a tick is a millisecond.
        TimeCodeCase{"twenty_five_frames_forty_ticks",
                     0xE728,
                     {"00 90 3C 40  64 90 3E 40  81 16 90 40 40  00 FF 2F 00",
                      "1E 91 3C 40  32 FF 51 03 0F 42 40  14 91 3E 40  00 FF 2F 00",
                      "9F 20 92 3C 40  00 FF 2F 00"},
                     {0, 30, 100, 100, 250, 4000}},
        // 29.97 frames of 4 ticks a second: 120 ticks last 1001 ms.
        TimeCodeCase{"drop_frame_four_ticks",
                     0xE304,
                     {"00 90 3C 40  78 90 3E 40  00 FF 2F 00",
                      "3C FF 51 03 07 A1 20  82 2C 91 3C 40  00 FF 2F 00"},
                     {0, 1001, 3003}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Merger, CallbackSettingAbortStopsMerge) {
  // Another event is due in the same step: its decoding fails at once.
  RecordingMerger within(
      tracks({"00 90 3C 40  00 90 3E 40  00 FF 2F 00", "08 90 40 40  00 FF 2F 00"}));
  within.abortonnote = 60;
  within.log().clear();
  EXPECT_EQ(within.read(), 0);
  EXPECT_EQ(within.text(), "header 1 2 96\ntime 0\nnoteon 0 60 64\n");

  // The last event of a step: the loop of read sees the flag.
  RecordingMerger last(tracks({"00 90 3C 40  10 FF 2F 00", "08 90 40 40  10 FF 2F 00"}));
  last.abortonnote = 64;
  last.log().clear();
  EXPECT_EQ(last.read(), 0);
  EXPECT_EQ(last.text(), "header 1 2 96\ntime 0\nnoteon 0 60 64\ntime 8\nnoteon 0 64 64\n");
}

// A callback may release the merger's tables, or make new ones, at any point
// of a merge: the merge then ends as if the callback had set abort_, and
// touches none of the tables it had (the sanitizers see any access).
class ReleasingMerger : public RecordingMerger {
public:
  // At the callback `at`, after letting `skip` calls of it pass.
  ReleasingMerger(const Bytes& bytes, std::string at, int skip, bool remake)
      : RecordingMerger(bytes), at_(std::move(at)), skip_(skip), remake_(remake) {}

  void header(int16_t format, int16_t ntracks, int16_t unitsperbeat) override {
    RecordingMerger::header(format, ntracks, unitsperbeat);
    release("header");
  }
  void track(int16_t, int32_t, int16_t) override { release("track"); }
  void time(uint32_t delta) override {
    RecordingMerger::time(delta);
    if (delta > 0) release("time");
  }
  void noteon(int16_t channel, int16_t note, int16_t velocity) override {
    RecordingMerger::noteon(channel, note, velocity);
    release("noteon");
  }
  void warning(const char* text) override {
    RecordingMerger::warning(text);
    release("warning");
  }
  void largepause(uint32_t delta) override {
    RecordingMerger::largepause(delta);
    release("largepause");
  }
  void progress(int16_t percent) override {
    if (percent > 0 && percent < 100) release("progress");
  }

private:
  void release(const char* callback) {
    if (done_ || at_ != callback || skip_-- > 0) return;
    done_ = true;  // once: opentracks() calls header() again
    if (remake_) {
      opentracks();
    } else {
      freetracks();
    }
  }
  std::string at_;
  int skip_;
  bool remake_;
  bool done_ = false;
};

TEST(Merger, CallbackReleasingTheTablesEndsTheMerge) {
  struct Case {
    const char* at;
    int skip;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      // The header as read() reads it again (the constructor's open() calls
      // the merger's own header, before the derived object exists).
      {"header", 0, {"00 90 3C 40  10 90 3E 40  00 FF 2F 00", "08 90 40 40  10 FF 2F 00"}},
      {"track", 1, {"00 90 3C 40  10 90 3E 40  00 FF 2F 00", "08 90 40 40  10 FF 2F 00"}},
      {"time", 0, {"00 90 3C 40  10 90 3E 40  00 FF 2F 00", "08 90 40 40  10 FF 2F 00"}},
      {"noteon", 0, {"00 90 3C 40  00 90 3E 40  00 FF 2F 00", "00 90 40 40  10 FF 2F 00"}},
      // A delta time with no event behind it: the warning comes while the
      // track's next delta time is read.
      {"warning", 0, {"00 90 3C 40  10", "08 90 40 40  10 FF 2F 00"}},
      // 2^24 ticks between two events, and as a track's first delta time.
      {"largepause", 0, {"00 90 3C 40  88 80 80 00 90 3E 40  00 FF 2F 00", "08 90 40 40  10 FF 2F 00"}},
      {"largepause", 0, {"88 80 80 00 90 3C 40  00 FF 2F 00", "08 90 40 40  10 FF 2F 00"}},
      {"progress", 0,
       {"00 90 3C 40  10 90 3E 40  10 90 40 40  10 90 41 40  10 90 43 40  00 FF 2F 00", "08 90 40 40  10 FF 2F 00"}},
  };
  for (const Case& c : cases) {
    for (bool remake : {false, true}) {
      SCOPED_TRACE(std::string(c.at) + (remake ? " remade" : " released"));
      ReleasingMerger merger(tracks(c.events), c.at, c.skip, remake);
      EXPECT_EQ(merger.read(), 0);
      EXPECT_EQ(merger.text().find("endoffile"), std::string::npos);
    }
  }
}

// Two tracks run for 16 and for 4100 pauses of 2^28 - 1 ticks (kept long
// pauses let them), past 2^32 and past 2^40 ticks: the event due 6 ticks
// after the pauses still comes before the one due 21 ticks after, and the
// steps add up to the whole time.
TEST(Merger, TimesBeyondThirtyTwoBitsKeepTheirOrder) {
  for (int count : {16, 4100}) {
    SCOPED_TRACE(std::to_string(count) + " pauses");
    std::string pauses;
    for (int k = 0; k < count; ++k) pauses += "FF FF FF 7F FE ";
    RecordingMerger merger(tracks({pauses + "06 F8", pauses + "15 FC"}));
    merger.options_ = SmfReader::keeplongpauses;
    merger.log().clear();
    ASSERT_EQ(merger.read(), 1);
    const std::vector<std::string>& log = merger.log();
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end()),
              (std::vector<std::string>{"time 6", "timingclock", "time 15", "stop", "endoffile"}));
    uint64_t total = 0;
    for (const std::string& line : log)
      if (line.rfind("time ", 0) == 0) total += std::stoull(line.substr(5));
    EXPECT_EQ(total, uint64_t{0x0FFFFFFF} * count + 21);
  }
}

// As many tracks as a header can announce, each with one text event: they
// come in time order, and tracks due at the same time in track order.
TEST(Merger, MostTracksAHeaderCanAnnounce) {
  constexpr int kTracks = 32767;
  Bytes file = mthd(1, kTracks);
  std::vector<std::pair<int, int>> due;  // time, track
  for (int t = 0; t < kTracks; ++t) {
    const int time = (t * 7919) % 100;
    const std::string name = std::to_string(t);
    Bytes events = {static_cast<unsigned char>(time), 0xFF, 0x01,
                    static_cast<unsigned char>(name.size())};
    events.insert(events.end(), name.begin(), name.end());
    file = file + mtrk(events);
    due.push_back({time, t});
  }
  std::sort(due.begin(), due.end());
  RecordingMerger merger(file);
  merger.log().clear();
  ASSERT_EQ(merger.read(), 1);
  std::vector<std::string> texts;
  for (const std::string& line : merger.log())
    if (line.rfind("text ", 0) == 0) texts.push_back(line.substr(line.rfind(' ') + 1));
  ASSERT_EQ(texts.size(), due.size());
  for (std::size_t k = 0; k < due.size(); ++k) ASSERT_EQ(texts[k], std::to_string(due[k].second)) << k;
}

// Cut anywhere, a file fails cleanly: 0 with an error reported, never a
// read outside the file.
TEST(Merger, TruncatedFileFailsCleanly) {
  const Bytes whole = tracks({"00 FF 03 04 'Lead'  00 FF 51 03 07 A1 20  00 90 3C 40  10 3E 40"
                              "  00 F0 05 7E 7F 09 01 F7  60 80 3C 40  00 FF 2F 00",
                              "08 B1 07 64  10 0A 20  81 00 E1 00 40  00 FF 2F 00"});
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    RecordingMerger merger(Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
    EXPECT_EQ(merger.read(), 0);
    const std::string log = merger.text();
    EXPECT_NE(log.find("error "), std::string::npos) << log;
    EXPECT_EQ(log.find("endoffile"), std::string::npos) << log;
  }
}

// ---------------------------------------------------------------- corpus

bool structural(const std::string& line) {
  for (const char* word : {"header", "track", "endtrack", "time", "endoffile", "error", "warning",
                           "largepause", "progress"}) {
    const std::string w = word;
    if (line == w || line.rfind(w + " ", 0) == 0) return true;
  }
  return false;
}

// The events of a plain read, each with its absolute tick, ordered by tick,
// then by track, then by file order.
std::vector<std::string> reference(const std::vector<std::string>& log) {
  struct Item {
    uint64_t tick;
    int track;
    std::string line;
  };
  std::vector<Item> items;
  uint64_t tick = 0;
  int track = 0;
  for (const std::string& line : log) {
    if (line.rfind("track ", 0) == 0) {
      ++track;
      tick = 0;
    } else if (line.rfind("time ", 0) == 0) {
      tick += std::stoull(line.substr(5));
    } else if (!structural(line)) {
      items.push_back({tick, track, line});
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
  });
  std::vector<std::string> out;
  for (const Item& item : items) out.push_back(std::to_string(item.tick) + " " + item.line);
  return out;
}

std::vector<std::string> merged(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  uint64_t tick = 0;
  for (const std::string& line : log) {
    if (line.rfind("time ", 0) == 0) {
      tick += std::stoull(line.substr(5));
    } else if (!structural(line)) {
      out.push_back(std::to_string(tick) + " " + line);
    }
  }
  return out;
}

bool haserror(const std::vector<std::string>& log) {
  return std::any_of(log.begin(), log.end(),
                     [](const std::string& line) { return line.rfind("error ", 0) == 0; });
}

TEST(MergerCorpus, MergedOrderEqualsSortedPlainRead) {
  VARNIX_REQUIRE_CORPUS();
  int compared = 0;
  for (const std::string& path : corpus::midifiles()) {
    SCOPED_TRACE(path);
    for (uint8_t mode : {0, 1}) {
      recorder::Recorder plain(path, mode);
      if (!plain.read() || haserror(plain.log)) continue;
      RecordingMerger merger(path, mode);
      ASSERT_EQ(merger.read(), 1) << merger.text();
      EXPECT_EQ(lines(merged(merger.log())), lines(reference(plain.log)));
      if (mode == 0) ++compared;
    }
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
