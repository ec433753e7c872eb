// The notes of the pairer (varnix/smfnotepairer.h) timed and ordered by
// ordernotes (varnix/smfnoteorder.h) against those of SmfNotes, the
// library's merging notes reader, on every corpus file it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "support/testutil.h"
#include "varnix/smfnoteorder.h"
#include "varnix/smfnotes.h"
#include "varnix/smfreader.h"

namespace {

using Row = std::tuple<int, int, int, int, int, int, uint32_t, uint32_t, uint32_t, uint32_t>;

// The plain reader driving the pairer, with the file's tempo changes.
class Pairing : public SmfReader {
public:
  explicit Pairing(const char* path) : SmfReader(path, nullptr, 1) {}
  void error(const char*) override { failed_ = true; }
  void warning(const char*) override {}
  void track(int16_t number, int32_t, int16_t) override { pairer_.begintrack(number); }
  void noteon(int16_t c, int16_t k, int16_t v) override { pairer_.noteon(c, k, v, ticks_); }
  void noteoff(int16_t c, int16_t k, int16_t v) override { pairer_.noteoff(c, k, v, ticks_); }
  void endtrack(int16_t) override { pairer_.endtrack(ticks_); }
  void tempo(uint32_t tempo) override { changes_.push_back({ticks_, tempo, 0}); }
  void header(int16_t, int16_t, int16_t division) override { division_ = division; }
  int16_t division_ = 0;

  varnix::SmfPairedNotes notes_;
  varnix::SmfNotePairer pairer_{notes_};
  std::vector<varnix::SmfTempoChange> changes_;
  bool failed_ = false;
};

class Reference : public SmfNotes {
public:
  explicit Reference(const char* path) : SmfNotes(path, nullptr, 1) {}
  void error(const char*) override { failed_ = true; }
  void warning(const char*) override {}
  void note(const SmfNote& n) override {
    rows_.emplace_back(n.track_, n.channel_, n.key_, n.velocity_, n.release_, n.unended_, n.start_, n.end_,
                       n.startms_, n.endms_);
  }
  std::vector<Row> rows_;
  bool failed_ = false;
};

TEST(NoteOrder, EqualsSmfNotesOnTheCorpus) {
  VARNIX_REQUIRE_CORPUS();
  const std::string folder = testutil::shareddir() + "/corpus/midi/";
  int compared = 0;
  for (const char* name : {"test-c-major-scale.mid", "test-multichannel-chords-0.mid",
                           "test-multichannel-chords-3.mid", "test-all-gm-sounds.mid", "test-karaoke-kar.mid",
                           "test-2-tracks-type-1.mid", "test-2-tracks-type-2.mid", "test-note-on-velocity.mid",
                           "test-smpte-offset.mid", "test-vlq-4-byte.mid"}) {
    const std::string path = folder + name;
    Reference reference(path.c_str());
    if (!testutil::fileexists(path) || !reference.read() || reference.failed_) continue;
    // SmfNotes delivers notes as they end: by start, ties by track (then as
    // they ended, which a stable sort keeps).
    std::stable_sort(reference.rows_.begin(), reference.rows_.end(), [](const Row& a, const Row& b) {
      return std::get<6>(a) != std::get<6>(b) ? std::get<6>(a) < std::get<6>(b) : std::get<0>(a) < std::get<0>(b);
    });
    Pairing pairing(path.c_str());
    ASSERT_EQ(pairing.read(), 1) << name;
    // The merging reader's order of tempo changes: by tick, ties in track order.
    std::stable_sort(pairing.changes_.begin(), pairing.changes_.end(),
                     [](const varnix::SmfTempoChange& a, const varnix::SmfTempoChange& b) { return a.tick < b.tick; });
    varnix::SmfClock clock;
    ASSERT_EQ(clock.setup(pairing.division_), 1);
    varnix::SmfTempoMap map(clock, pairing.changes_);
    std::vector<varnix::SmfNoteRecord> out(pairing.notes_.notes.size());
    varnix::ordernotes(pairing.notes_, map, pairing.division_, out.data());
    std::vector<Row> rows;
    for (const varnix::SmfNoteRecord& r : out) {
      rows.emplace_back(r.track, r.channel, r.key, r.velocity, r.release, r.unended, r.start, r.end, r.startms,
                        r.endms);
    }
    EXPECT_EQ(rows, reference.rows_) << name;
    ++compared;
  }
  EXPECT_GE(compared, 8);
}

}  // namespace
