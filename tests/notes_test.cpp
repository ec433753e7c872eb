// SmfNotes: note-ons paired with their note-offs across tracks, in ticks and
// milliseconds, with every way a note can end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/corpus.h"
#include "support/smfbuild.h"
#include "support/testutil.h"
#include "varnix/smfnotes.h"

namespace {

using testutil::Bytes;

// Logs each note as "track channel key velocity/release start-end startms-endms"
// with " unended" for a note ended by its track.
class NoteLog : public SmfNotes {
public:
  explicit NoteLog(const Bytes& bytes)
      : SmfNotes(nullptr, nullptr, 0), path_(testutil::tmppath("notes")) {
    testutil::writefile(path_, bytes);
    open(path_.c_str(), nullptr, 0);
  }
  ~NoteLog() override {
    close();
    std::remove(path_.c_str());
  }
  void note(const SmfNote& n) override {
    char line[128];
    std::snprintf(line, sizeof line, "%d %d %d %d/%d %lu-%lu %lu-%lu%s", n.track_, n.channel_, n.key_,
                  n.velocity_, n.release_, static_cast<unsigned long>(n.start_),
                  static_cast<unsigned long>(n.end_), static_cast<unsigned long>(n.startms_),
                  static_cast<unsigned long>(n.endms_), n.unended_ ? " unended" : "");
    log += line;
    log += "\n";
  }
  void error(const char*) override {}
  void warning(const char*) override {}
  std::string log;

private:
  std::string path_;
};

struct NotesCase {
  const char* name;
  uint16_t format;
  std::vector<std::string> tracks;  // event hex per track
  int result;
  std::string log;
  uint32_t strays;
};

void PrintTo(const NotesCase& c, std::ostream* out) { *out << c.name; }

class NotesPairs : public testing::TestWithParam<NotesCase> {};

TEST_P(NotesPairs, DeliversEachNoteOnce) {
  const NotesCase& c = GetParam();
  NoteLog notes(smfbuild::smf(c.format, 96, c.tracks));
  EXPECT_EQ(notes.read(), c.result);
  EXPECT_EQ(notes.log, c.log);
  EXPECT_EQ(notes.strays(), c.strays);
  EXPECT_EQ(notes.sounding(), 0u);
}

// 96 ticks per quarter at the default 500000 us: 96 ticks = 500 ms.
INSTANTIATE_TEST_SUITE_P(
    Notes, NotesPairs,
    testing::Values(
        NotesCase{"note_off_ends_note", 0, {"00 90 3C 64  60 80 3C 40  00 FF 2F 00"}, 1,
                  "1 0 60 100/64 0-96 0-500\n", 0},
        NotesCase{"note_on_velocity_zero_ends_note", 0, {"00 90 3C 64  60 3C 00  00 FF 2F 00"}, 1,
                  "1 0 60 100/0 0-96 0-500\n", 0},
        // Two note-ons of one key before its note-offs: the first off ends
        // the oldest note.
        NotesCase{"overlapping_same_key_first_in_first_out",
                  0,
                  {"00 90 3C 10  30 90 3C 20  30 80 3C 01  30 80 3C 02  00 FF 2F 00"},
                  1,
                  "1 0 60 16/1 0-96 0-500\n1 0 60 32/2 48-144 250-750\n",
                  0},
        // Same key on another channel is another note.
        NotesCase{"channels_are_separate",
                  0,
                  {"00 90 3C 10  00 91 3C 20  30 81 3C 00  30 80 3C 00  00 FF 2F 00"},
                  1,
                  "1 1 60 32/0 0-48 0-250\n1 0 60 16/0 0-96 0-500\n",
                  0},
        // Still sounding at the end of track: ends there, flagged, in the
        // order the notes began.
        NotesCase{"sounding_at_end_of_track_flagged",
                  0,
                  {"00 90 40 10  10 90 3C 20  70 FF 2F 00"},
                  1,
                  "1 0 64 16/0 0-128 0-666 unended\n1 0 60 32/0 16-128 83-666 unended\n",
                  0},
        NotesCase{"stray_note_off_ignored", 0, {"00 80 3C 40  60 FF 2F 00"}, 1, "", 1},
        // Tracks pair their own notes: track 2's note-off ends no note of
        // track 1, and track 1's note ends at its own end of track.
        NotesCase{"tracks_pair_their_own_notes",
                  1,
                  {"00 90 3C 40  40 FF 2F 00", "60 80 3C 40  00 FF 2F 00"},
                  1,
                  "1 0 60 64/0 0-64 0-333 unended\n",
                  1},
        // A tempo change in track 1 times the notes of track 2: the first
        // quarter at 500 ms, the second at 1000 ms.
        NotesCase{"tempo_of_another_track_counts",
                  1,
                  {"60 FF 51 03 0F 42 40  00 FF 2F 00", "00 90 3C 40  81 40 80 3C 40  00 FF 2F 00"},
                  1,
                  "2 0 60 64/64 0-192 0-1500\n",
                  0},
        // A file cut short inside a track: the notes read end where reading
        // stopped, and the read fails.
        NotesCase{"event_cut_by_track_end_ends_its_notes", 0, {"00 90 3C 40  60 90 3E"}, 1,
                  "1 0 60 64/0 0-96 0-500 unended\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Reading again starts over: each note is delivered once per read.
TEST(Notes, SecondReadDeliversTheSameNotes) {
  NoteLog notes(smfbuild::smf(0, 96, {"00 90 3C 40  60 80 3C 40  00 90 3E 40  00 FF 2F 00"}));
  ASSERT_EQ(notes.read(), 1);
  const std::string first = notes.log;
  notes.log.clear();
  ASSERT_EQ(notes.read(), 1);
  EXPECT_EQ(notes.log, first);
  EXPECT_EQ(notes.notecount(), 2u);
}

// Over the corpus: every note-on read is delivered as exactly one note, and
// no note ends before it starts.
class CountingNotes : public SmfNotes {
public:
  explicit CountingNotes(const char* name) : SmfNotes(name, nullptr, 0) {}
  void noteon(int16_t channel, int16_t note, int16_t velocity) override {
    ++noteons;
    SmfNotes::noteon(channel, note, velocity);
  }
  void note(const SmfNote& n) override {
    ++notes;
    if (n.end_ < n.start_ || n.endms_ < n.startms_) ++backwards;
  }
  void error(const char*) override {}
  void warning(const char*) override {}
  uint32_t noteons = 0, notes = 0, backwards = 0;
};

TEST(Notes, CorpusEveryNoteOnBecomesOneNote) {
  VARNIX_REQUIRE_CORPUS();
  const std::vector<std::string> files = corpus::midifiles();
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    CountingNotes notes(file.c_str());
    notes.read();
    EXPECT_EQ(notes.notes, notes.noteons);
    EXPECT_EQ(notes.notecount(), notes.noteons);
    EXPECT_EQ(notes.backwards, 0u);
    EXPECT_EQ(notes.sounding(), 0u);
  }
}

}  // namespace
