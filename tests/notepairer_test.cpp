// SmfNotePairer: note-ons paired with note-offs track by track, one table of
// call sequences and the notes they give.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "varnix/smfnotepairer.h"

namespace {

// One call: 'T' begins track `a`, 'N' note-on (channel a, key b, velocity c),
// 'F' note-off (the same), 'E' ends the track; each at `tick`.
struct Call {
  char what;
  uint32_t tick;
  int16_t a = 0, b = 0, c = 0;
};

struct PairCase {
  const char* name;
  std::vector<Call> calls;
  // "track:channel/key start-end velocity/release" per note, '!' for unended
  std::string notes;
  bool ordered;
};

std::string run(const PairCase& c, bool& ordered) {
  varnix::SmfPairedNotes out;
  varnix::SmfNotePairer pairer(out);
  for (const Call& call : c.calls) {
    switch (call.what) {
      case 'T': pairer.begintrack(call.a); break;
      case 'N': pairer.noteon(call.a, call.b, call.c, call.tick); break;
      case 'F': pairer.noteoff(call.a, call.b, call.c, call.tick); break;
      default: pairer.endtrack(call.tick); break;
    }
  }
  std::ostringstream text;
  for (std::size_t r = 0; r < out.runs.size(); ++r) {
    const std::size_t end = r + 1 < out.runs.size() ? out.runs[r + 1].first : out.notes.size();
    for (std::size_t i = out.runs[r].first; i < end; ++i) {
      const auto& n = out.notes[i];
      text << out.runs[r].track << ':' << int(varnix::SmfPairedNotes::channel(n)) << '/'
           << int(varnix::SmfPairedNotes::key(n)) << ' ' << n.start << '-' << n.end << ' ' << int(n.velocity)
           << '/' << int(n.release) << (varnix::SmfPairedNotes::unended(n) ? "!" : "") << ' ';
    }
  }
  ordered = out.ordered;
  return text.str();
}

class PairTable : public testing::TestWithParam<PairCase> {};

TEST_P(PairTable, GivesTheNotes) {
  const PairCase& c = GetParam();
  bool ordered = false;
  EXPECT_EQ(run(c, ordered), c.notes);
  EXPECT_EQ(ordered, c.ordered);
}

INSTANTIATE_TEST_SUITE_P(
    Library, PairTable,
    testing::Values(
        PairCase{"one_note", {{'T', 0, 1}, {'N', 0, 0, 60, 100}, {'F', 96, 0, 60, 64}, {'E', 96}},
                 "1:0/60 0-96 100/64 ", true},
        // Two notes of one key overlap: the first note-off ends the oldest.
        PairCase{"overlapping_first_in_first_out",
                 {{'T', 0, 1}, {'N', 0, 2, 60, 90}, {'N', 10, 2, 60, 80}, {'F', 20, 2, 60, 1},
                  {'F', 30, 2, 60, 2}, {'E', 30}},
                 "1:2/60 0-20 90/1 1:2/60 10-30 80/2 ", true},
        PairCase{"note_off_with_none_sounding_is_ignored",
                 {{'T', 0, 1}, {'F', 5, 0, 61, 0}, {'N', 10, 0, 61, 70}, {'F', 20, 0, 62, 0},
                  {'F', 30, 0, 61, 0}, {'E', 40}},
                 "1:0/61 10-30 70/0 ", true},
        PairCase{"unended_at_the_tracks_last_event",
                 {{'T', 0, 1}, {'N', 0, 9, 36, 100}, {'N', 5, 0, 60, 50}, {'F', 6, 0, 60, 0}, {'E', 48}},
                 "1:9/36 0-48 100/0! 1:0/60 5-6 50/0 ", true},
        PairCase{"a_note_of_no_length", {{'T', 0, 1}, {'N', 7, 0, 60, 1}, {'F', 7, 0, 60, 0}, {'E', 7}},
                 "1:0/60 7-7 1/0 ", true},
        // Notes of one start come in the order they ended.
        PairCase{"one_start_in_the_order_they_ended",
                 {{'T', 0, 1}, {'N', 0, 0, 60, 1}, {'N', 0, 0, 64, 2}, {'N', 0, 0, 67, 3}, {'F', 10, 0, 67, 0},
                  {'F', 20, 0, 60, 0}, {'F', 30, 0, 64, 0}, {'E', 30}},
                 "1:0/67 0-10 3/0 1:0/60 0-20 1/0 1:0/64 0-30 2/0 ", true},
        // Channels and tracks pair apart: what sounds at a track's end ends
        // there, and the next track starts afresh.
        PairCase{"tracks_and_channels_apart",
                 {{'T', 0, 1}, {'N', 0, 0, 60, 1}, {'F', 5, 1, 60, 0}, {'E', 8}, {'T', 0, 2}, {'F', 3, 0, 60, 0},
                  {'N', 4, 1, 60, 2}, {'F', 9, 1, 60, 0}, {'E', 9}},
                 "1:0/60 0-8 1/0! 2:1/60 4-9 2/0 ", true},
        PairCase{"a_tick_count_that_went_back",
                 {{'T', 0, 1}, {'N', 4000000000u, 0, 60, 1}, {'N', 5, 0, 61, 1}, {'E', 6}},
                 "1:0/60 4000000000-4000000000 1/0! 1:0/61 5-6 1/0! ", false}),
    [](const testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

}  // namespace
