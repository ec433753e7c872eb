// The cursor's own face: its header words, range-for and fill(), the 64-bit
// clock, and bad input, which gives a clear message and never a crash.
// (What it delivers for every file is the differential test's business.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/eventlog.h"
#include "support/recorder.h"
#include "support/smfbuild.h"
#include "support/testutil.h"
#include "varnix/smfcursor.h"

namespace {

using testutil::Bytes;
using varnix::SmfCursor;
using varnix::SmfEvent;

const Bytes kTwoTracks = smfbuild::smf(1, 96,
                                       {"00 FF 51 03 07 A1 20  60 FF 51 03 0F 42 40  00 FF 2F 00",
                                        "00 C1 05  30 91 3C 40  30 3E 40  FF 00 81 3C 00  00 F0 03 7E 7F F7  00 FF 2F 00"});

TEST(Cursor, RangeForAndFillGiveTheSameEvents) {
  SmfCursor cursor(kTwoTracks.data(), kTwoTracks.size(), SmfCursor::merged | SmfCursor::milliseconds);
  EXPECT_EQ(cursor.format(), 1);
  EXPECT_EQ(cursor.ntracks(), 2);
  EXPECT_EQ(cursor.division(), 96);
  std::vector<std::string> seen;
  for (const SmfEvent& e : cursor) seen.push_back(eventlog::eventtext(e) + " ms" + std::to_string(e.ms));
  EXPECT_TRUE(cursor.finished());
  EXPECT_STREQ(cursor.error(), "");
  // Tempo 500000 until tick 96, then 1000000: 48 ticks are 250 ms, then
  // 96 ticks are 500 ms before the change and 1000 ms after it.  The delta
  // FF 00 is 16256 ticks.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "T1 K0 M 51 07 A1 20 ms0", "T2 K0 C1 05 ms0", "T2 K48 91 3C 40 ms250",
                      "T1 K96 M 51 0F 42 40 ms500", "T1 K96 M 2F ms500", "T2 K96 91 3E 40 ms500",
                      "T2 K16352 81 3C 00 ms169833", "T2 K16352 SX 7E 7F F7 ms169833", "T2 K16352 M 2F ms169833"}));

  SmfCursor batch(kTwoTracks.data(), kTwoTracks.size(), SmfCursor::merged | SmfCursor::milliseconds);
  SmfEvent events[4];
  std::vector<std::string> filled;
  for (std::size_t n; (n = batch.fill(events, 4)) > 0;)
    for (std::size_t i = 0; i < n; ++i) filled.push_back(eventlog::eventtext(events[i]) + " ms" + std::to_string(events[i].ms));
  EXPECT_EQ(filled, seen);
}

// From a file the payloads of a batch are copies: each stays what it was
// while the blocks move on, track after track and merged (where the batch
// spans many stages).  The tracks are longer than a block (256 KiB track
// after track, 64 KiB merged), 8 bytes an event.
TEST(Cursor, FillFromAFileKeepsEveryPayloadOfTheBatch) {
  const std::string path = testutil::tmppath("cursor-fill");
  for (const int tracks : {1, 3}) {
    SCOPED_TRACE(tracks);
    const int perchunk = tracks == 1 ? 40000 : 10000;
    std::vector<std::string> chunks;
    for (int t = 0; t < tracks; ++t) {
      std::string track;
      for (int i = 0; i < perchunk; ++i) track += "01 FF 01 04 '" + std::string(1, static_cast<char>('a' + t)) + "b" + std::to_string(i % 10) + "z' ";
      chunks.push_back(track + "00 FF 2F 00");
    }
    testutil::writefile(path, smfbuild::smf(tracks == 1 ? 0 : 1, 96, chunks));
    SmfCursor cursor(path.c_str(), tracks == 1 ? 0 : SmfCursor::merged);
    std::vector<SmfEvent> events(50000);
    const std::size_t n = cursor.fill(events.data(), events.size());
    ASSERT_EQ(n, static_cast<std::size_t>(perchunk + 1) * static_cast<unsigned>(tracks));
    std::vector<int> seen(static_cast<std::size_t>(tracks), 0);
    for (std::size_t i = 0; i < n; ++i) {
      const SmfEvent& e = events[i];
      if (e.metatype != 1) continue;
      const int t = e.track - 1, k = seen[static_cast<std::size_t>(t)]++;
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(e.data), 4),
                std::string(1, static_cast<char>('a' + t)) + "b" + std::to_string(k % 10) + "z")
          << i;
    }
  }
  std::remove(path.c_str());
}

// 1300 notes an hour apart but for a minute (tempo 500000, 96 ticks a
// quarter: a delta of 679680 ticks is 3540 s): the clock passes 2^32 ms
// without wrapping, and never goes back.
TEST(Cursor, MillisecondsDoNotWrapAfterFortyNineDays) {
  std::string track;
  for (int i = 0; i < 1300; ++i) track += "A9 BE 00 90 3C 40 ";  // 679680 = 0x29 7E 00 in 7-bit groups
  const Bytes file = smfbuild::smf(0, 96, {track + "00 FF 2F 00"});
  for (const unsigned flags : {0u, static_cast<unsigned>(SmfCursor::merged)}) {
    SmfCursor cursor(file.data(), file.size(), flags | SmfCursor::milliseconds);
    uint64_t last = 0;
    std::size_t count = 0;
    for (const SmfEvent& e : cursor) {
      EXPECT_GE(e.ms, last);
      last = e.ms;
      ++count;
    }
    EXPECT_EQ(count, 1301u);
    EXPECT_EQ(last, uint64_t{1300} * 3540000);
    EXPECT_STREQ(cursor.error(), "");
  }
}

struct BadInput {
  const char* name;
  const char* hex;  // the bytes; null for the cases built in the test
  const char* error;
};

const BadInput kBadInputs[] = {
    {"not_midi", "'RIFF' 00000004 'WAVE'", "missing midi header MThd"},
    {"empty_block", "", "missing midi header MThd"},
    {"header_cut", "'MThd' 00000006 0001", "unexpected end of file"},
    {"format_3", "'MThd' 00000006 0003 0001 0060", "invalid midi version"},
    {"undefined_status", "'MThd' 00000006 0000 0001 0060 'MTrk' 00000004 00 F4 00 00", "unexpected command byte F4"},
};

class CursorBadInput : public testing::TestWithParam<BadInput> {};

TEST_P(CursorBadInput, FailsWithTheReadersMessage) {
  const Bytes bytes = testutil::hex(GetParam().hex);
  static const unsigned char none = 0;
  for (const unsigned flags : {0u, static_cast<unsigned>(SmfCursor::merged)}) {
    SmfCursor cursor(bytes.empty() ? &none : bytes.data(), bytes.size(), flags);
    SmfEvent e;
    while (cursor.next(e)) {
    }
    EXPECT_FALSE(cursor.finished());
    EXPECT_STREQ(cursor.error(), GetParam().error);
    // The batch call fails alike.
    SmfCursor batch(bytes.empty() ? &none : bytes.data(), bytes.size(), flags);
    SmfEvent events[16];
    while (batch.fill(events, std::size(events)) != 0) {
    }
    EXPECT_FALSE(batch.finished());
    EXPECT_STREQ(batch.error(), GetParam().error);
  }
}
// A header of 32768 tracks or more counts past what a 16-bit track number
// holds: as for the callback reader, no track is read (the programs and the
// Python module fail such a file); plain or merged, one event at a time or
// in batches, nothing is delivered.
TEST(Cursor, HeaderOfMoreTracksThanCanBeNumberedDeliversNothing) {
  const Bytes bytes = testutil::hex("'MThd' 00000006 0001 8000 0060 'MTrk' 00000008 00 90 3C 40 00 FF 2F 00");
  for (const unsigned flags : {0u, static_cast<unsigned>(SmfCursor::merged)}) {
    SmfCursor one(bytes.data(), bytes.size(), flags);
    SmfEvent e;
    EXPECT_FALSE(one.next(e));
    SmfCursor batch(bytes.data(), bytes.size(), flags);
    SmfEvent events[16];
    EXPECT_EQ(batch.fill(events, std::size(events)), 0u);
    EXPECT_STREQ(batch.error(), one.error());
  }
}

// A message says where: the track, the tick (merged: of the file) and how
// many events came before it.
TEST(Cursor, MessagesNameTheirTrackTickAndPlace) {
  const Bytes file = smfbuild::smf(1, 96, {"00 90 3C 40 00 FF 2F 00", "60 91 3C 40 20 E1 7F FF 00 FF 2F 00"});
  for (const unsigned flags : {0u, static_cast<unsigned>(SmfCursor::merged)}) {
    SmfCursor cursor(file.data(), file.size(), flags);
    for (const SmfEvent& e : cursor) (void)e;
    ASSERT_EQ(cursor.messages().size(), 1u);
    const varnix::SmfMessage& m = cursor.messages()[0];
    EXPECT_FALSE(m.error);
    EXPECT_EQ(m.text, "data byte FF above 127");
    EXPECT_EQ(m.track, 2);
    EXPECT_EQ(m.tick, 128u);
    EXPECT_EQ(m.events, 3u);  // two of track 1 at tick 0, the note of track 2 at 96
  }
}

INSTANTIATE_TEST_SUITE_P(Cursor, CursorBadInput, testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cursor, RefusesWhatItCannotRead) {
  SmfEvent e;
  SmfCursor null(static_cast<const unsigned char*>(nullptr), 10);
  EXPECT_FALSE(null.next(e));
  EXPECT_STREQ(null.error(), "no data: a null block");
  static const unsigned char byte = 0;
  SmfCursor huge(&byte, std::size_t{1} << 31);
  EXPECT_FALSE(huge.next(e));
  EXPECT_STREQ(huge.error(), "block larger than 2147483647 bytes");
  const std::string missing = testutil::tmppath("cursor-missing");
  SmfCursor absent(missing.c_str());
  EXPECT_FALSE(absent.next(e));
  EXPECT_EQ(std::string(absent.error()), missing + ": No such file or directory");
}

// A file cut short after the cursor opened it reads as a file cut short:
// every event still there, then the failure.  (The cut lies beyond the
// first block that merged reading takes while it locates the tracks.)
TEST(Cursor, AFileThatShrinksWhileReadEndsWhereItEnds) {
  std::string track;
  for (int i = 0; i < 10000; ++i) track += "10 90 3C 40 10 80 3C 40 ";
  const Bytes file = smfbuild::smf(0, 96, {track + "00 FF 2F 00"});
  const std::string path = testutil::tmppath("cursor-shrink");
  testutil::writefile(path, file);
  for (const unsigned flags : {0u, static_cast<unsigned>(SmfCursor::merged)}) {
    testutil::writefile(path, file);
    SmfCursor cursor(path.c_str(), flags);
    std::filesystem::resize_file(path, 22 + 4 * 17000 + 2);  // 17000 events, a delta time, a status
    std::size_t count = 0;
    for (const SmfEvent& e : cursor) count += e.status != 0;
    EXPECT_EQ(count, 17000u);
    EXPECT_FALSE(cursor.finished());
    EXPECT_STREQ(cursor.error(), "unexpected end of file");
  }
  std::remove(path.c_str());
}

}  // namespace
