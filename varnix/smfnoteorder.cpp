#include "varnix/smfnoteorder.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "varnix/smfrunsort.h"

namespace varnix {

namespace {

// Notes in order of their start are timed by one cursor that follows the
// starts; most ends are counted on from their start, the others take a
// cursor of their own.
class NoteTimer {
public:
  NoteTimer(const SmfTempoMap& map, int16_t division)
      : starts_(std::make_unique<SmfTempoMap::Cursor>(map, division)), ends_(std::make_unique<SmfTempoMap::Cursor>(map, division)) {}
  void operator()(SmfNoteRecord* from, SmfNoteRecord* to) {
    for (SmfNoteRecord* r = from; r < to; ++r) {
      r->startms = starts_->ms(r->start);
      uint64_t endms;
      if (!starts_->ahead(r->end, endms)) endms = ends_->ms(r->end);
      r->endms = std::max(endms, r->startms);
    }
  }

private:
  std::unique_ptr<SmfTempoMap::Cursor> starts_;
  std::unique_ptr<SmfTempoMap::Cursor> ends_;
};

}  // namespace

void ordernotes(const SmfPairedNotes& paired, const SmfTempoMap& map, int16_t division, SmfNoteRecord* out) {
  using Note = SmfPairedNotes::Note;
  std::vector<std::size_t> starts;
  for (const SmfPairedNotes::Run& run : paired.runs) starts.push_back(run.first);
  const Runs runs = nonempty(starts, paired.notes.size(), paired.ordered);
  std::vector<int16_t> tracks;
  for (const std::size_t run : runs.index) tracks.push_back(paired.runs[run].track);
  std::vector<NoteTimer> timers;
  for (std::size_t i = sharesfor(paired.notes.size()); i > 0; --i) timers.emplace_back(map, division);
  sortruns(
      paired.notes.data(), paired.notes.size(), runs, out,
      // Written field by field where the record goes (see putconverted()).
      [&tracks](SmfNoteRecord* at, const Note& n, std::size_t run) {
        at->track = tracks[run];
        at->channel = SmfPairedNotes::channel(n);
        at->key = SmfPairedNotes::key(n);
        at->velocity = n.velocity;
        at->release = n.release;
        at->unended = static_cast<uint8_t>(SmfPairedNotes::unended(n) ? 1 : 0);
        at->pad_ = 0;
        at->start = n.start;
        at->end = n.end;
        at->startms = 0;
        at->endms = 0;
      },
      timers);
}

}  // namespace varnix
