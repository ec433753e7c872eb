// Damage and long times that used to be lost in silence: each fixture through
// every reading face of the library (plain, merged, the copier, the notes,
// the cursor plain and merged), with the events and messages expected.
//
//   status bytes as data   values kept as read, said once per track
//   data after the tracks  how many bytes, and whether they look like a track
//   a damaged track merged the other tracks go on; the read fails after them
//   a time-code rate       not 24, 25, 29 or 30: said, not a silent 0 ms
//   49.7 days and more     milliseconds in 64 bits everywhere
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/mergerecorder.h"
#include "support/recorder.h"
#include "support/smfbuild.h"
#include "support/testutil.h"
#include "varnix/smfcopier.h"
#include "varnix/smfcursor.h"
#include "varnix/smfnotes.h"
#include "varnix/smfwriter.h"

namespace {

using testutil::Bytes;
using testutil::hex;

struct Fixture {
  const char* name;
  const char* bytes;     // hex
  int result;            // of every read, plain and merged
  const char* messages;  // of a plain read, "; "-separated
  const char* events;    // the plain read's event callbacks, "; "-separated
  std::size_t merged;    // events a merged read delivers
  const char* copy;      // what the copier adds to the reader's messages
};

bool ismessage(const std::string& line) { return line.rfind("warning ", 0) == 0 || line.rfind("error ", 0) == 0; }

bool isevent(const std::string& line) {
  for (const char* word : {"header", "track", "endtrack", "time", "endoffile", "progress"})
    if (line == word || line.rfind(std::string(word) + " ", 0) == 0) return false;
  return !ismessage(line);
}

std::string pick(const std::vector<std::string>& log, bool (*keep)(const std::string&)) {
  std::string all;
  for (const std::string& line : log)
    if (keep(line)) all += (all.empty() ? "" : "; ") + line;
  return all;
}

std::string cursormessages(const varnix::SmfCursor& cursor) {
  std::string all;
  for (const varnix::SmfMessage& m : cursor.messages())
    all += (all.empty() ? "" : "; ") + std::string(m.error ? "error " : "warning ") + m.text;
  return all;
}

class LoggingCopier : public SmfCopier {
public:
  using SmfCopier::SmfCopier;
  std::vector<std::string> log;
  void error(const char* text) override { log.push_back(std::string("error ") + text); }
  void warning(const char* text) override { log.push_back(std::string("warning ") + text); }
};

class Notes : public SmfNotes {
public:
  using SmfNotes::SmfNotes;
  std::vector<SmfNote> notes;
  void note(const SmfNote& n) override { notes.push_back(n); }
  void warning(const char*) override {}
  void error(const char*) override {}
};

const Fixture kFixtures[] = {
    // A velocity of A8 and a pitch bend of 7F FF: the values as stored.
    {"status_bytes_as_data", "'MThd' 00000006 0000 0001 0060 'MTrk' 0000000C 00 90 3C A8 00 E0 7F FF 00 FF 2F 00", 1,
     "warning invalid note velocity used; warning data byte FF above 127",
     "noteon 0 60 168; pitchbend 0 32767; endoftrack", 3,
     "; warning pitch bend 32767 written as 16383"},
    // A track of length 0, then 12 bytes of events that no track holds.
    {"events_after_the_last_track",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000000 00 90 3C 40 60 80 3C 00 00 FF 2F 00", 1,
     "warning 12 bytes after the last track", "", 0, ""},
    {"a_track_chunk_after_the_last_track",
     "'MThd' 00000006 0000 0001 0060 'MTrk' 00000004 00 FF 2F 00 'MTrk' 00000004 00 FF 2F 00", 1,
     "warning 12 bytes after the last track, beginning with a track chunk the header does not count", "endoftrack", 1,
     ""},
    // The header announces three tracks; the third chunk is missing.  Merged,
    // the two there are read whole before the read fails.
    {"a_later_track_missing",
     "'MThd' 00000006 0001 0003 0060 'MTrk' 00000007 00 90 3C 40 60 3C 00 'MTrk' 00000007 30 91 40 40 60 40 00", 0,
     "error unexpected end of file; error missing midi track MTrk",
     "noteon 0 60 64; noteoff 0 60 0; noteon 1 64 64; noteoff 1 64 0", 4, ""},
    // The last track is cut by the end of the file at tick 16; track 1 goes
    // on merged to its end at tick 192.
    {"the_last_track_cut",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 0000000D 00 90 3C 40 81 40 80 3C 40 00 FF 2F 00"
     " 'MTrk' 00000010 10 91 40 40 10",
     0, "error unexpected end of file", "noteon 0 60 64; noteoff 0 60 64; endoftrack; noteon 1 64 64", 4, ""},
    // A track that holds a byte that makes no event ends there; merged, the
    // other track goes on.
    {"an_undefined_status_in_the_first_track",
     "'MThd' 00000006 0001 0002 0060 'MTrk' 00000008 00 90 3C 40 10 F4 00 00"
     " 'MTrk' 00000007 20 91 40 40 20 40 00",
     0, "error unexpected command byte F4", "noteon 0 60 64", 3, ""},
    // Minus 26 frames a second names no time-code rate: the clock stands,
    // and says so.
    {"a_time_code_rate_of_26", "'MThd' 00000006 0000 0001 E628 'MTrk' 00000007 00 90 3C 40 60 3C 00", 1,
     "warning time-code division of 26 frames a second: not 24, 25, 29 or 30, no milliseconds",
     "noteon 0 60 64; noteoff 0 60 0", 2, ""},
};

class NothingLost : public testing::TestWithParam<Fixture> {};

TEST_P(NothingLost, EveryReadingFaceSaysTheSame) {
  const Fixture& f = GetParam();
  const Bytes file = hex(f.bytes);

  recorder::Recorder plain(file);
  EXPECT_EQ(plain.read(), f.result);
  EXPECT_EQ(pick(plain.log, ismessage), f.messages);
  EXPECT_EQ(pick(plain.log, isevent), f.events);
  std::size_t plainevents = 0;
  for (const std::string& line : plain.log) plainevents += isevent(line);

  mergerecorder::RecordingMerger merger(file);
  merger.log().clear();
  EXPECT_EQ(merger.read(), f.result) << "merged";
  std::size_t mergedevents = 0;
  for (const std::string& line : merger.log()) mergedevents += isevent(line);
  EXPECT_EQ(mergedevents, f.merged) << merger.text();

  for (const unsigned flags : {0u, static_cast<unsigned>(varnix::SmfCursor::merged)}) {
    SCOPED_TRACE(flags ? "cursor merged" : "cursor");
    varnix::SmfCursor cursor(file.data(), file.size(), flags);
    std::size_t count = 0;
    for (const varnix::SmfEvent& e : cursor) count += e.status != 0;
    EXPECT_EQ(cursor.finished() ? 1 : 0, f.result);
    EXPECT_EQ(count, flags ? f.merged : plainevents);
    EXPECT_EQ(cursormessages(cursor), flags ? pick(merger.log(), ismessage) : std::string(f.messages));
  }

  const std::string in = testutil::tmppath("lost-in"), out = testutil::tmppath("lost-out");
  testutil::writefile(in, file);
  {
    SmfWriter writer(out.c_str());
    LoggingCopier copier(in.c_str(), nullptr, 0);
    copier.setwriter(&writer);
    EXPECT_EQ(copier.read(), f.result) << "copier";
    std::string said;
    for (const std::string& line : copier.log) said += (said.empty() ? "" : "; ") + line;
    EXPECT_EQ(said, std::string(f.messages) + f.copy);
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
}
INSTANTIATE_TEST_SUITE_P(Library, NothingLost, testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

// 1300 notes 59 minutes apart (tempo 500000, 96 ticks a quarter, deltas of
// 679680 ticks, each 3540 s): every face counts past 2^32 ms and never goes
// back.
TEST(NothingLost, MillisecondsGoOnPastFortyNineDays) {
  std::string track;
  for (int i = 0; i < 1300; ++i) track += "00 90 3C 40 A9 BE 00 80 3C 40 ";
  const Bytes file = smfbuild::smf(0, 96, {track + "00 FF 2F 00"});
  constexpr uint64_t kLast = uint64_t{1300} * 3540000;

  class Clock : public SmfReader {
  public:
    using SmfReader::SmfReader;
    uint64_t last = 0;
    bool backwards = false;
    void noteoff(int16_t, int16_t, int16_t) override {
      backwards = backwards || ms() < last;
      last = ms();
    }
  };
  Bytes block = file;
  Clock reader(block.data(), static_cast<int32_t>(block.size()), 0);
  ASSERT_EQ(reader.read(), 1);
  EXPECT_FALSE(reader.backwards);
  EXPECT_EQ(reader.last, kLast);

  Notes notes(block.data(), static_cast<int32_t>(block.size()), 0);
  notes.opentracks();
  ASSERT_EQ(notes.read(), 1);
  ASSERT_EQ(notes.notes.size(), 1300u);
  for (std::size_t i = 1; i < notes.notes.size(); ++i) ASSERT_GT(notes.notes[i].startms64_, notes.notes[i - 1].startms64_);
  EXPECT_EQ(notes.notes.back().endms64_, kLast);
  EXPECT_EQ(notes.notes.back().endms_, static_cast<uint32_t>(kLast));

  for (const unsigned flags : {0u, static_cast<unsigned>(varnix::SmfCursor::merged)}) {
    varnix::SmfCursor cursor(file.data(), file.size(), flags | varnix::SmfCursor::milliseconds);
    uint64_t last = 0;
    for (const varnix::SmfEvent& e : cursor) {
      ASSERT_GE(e.ms, last);
      last = e.ms;
    }
    EXPECT_EQ(last, kLast);
  }
}

}  // namespace
