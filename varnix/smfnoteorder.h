// ordernotes: paired notes (varnix/smfnotepairer.h) timed by a file's tempo
// map (varnix/smftempomap.h) and put in the order SmfNotes' notes are read
// in: by start, ties by track, then as they ended.  A large file's share of
// the work goes to up to four threads.
#ifndef VARNIX_SMFNOTEORDER_H
#define VARNIX_SMFNOTEORDER_H

#include <cstdint>

#include "varnix/smfnotepairer.h"
#include "varnix/smftempomap.h"

namespace varnix {

// One note, as a plain record (the bytes between fields are zero).
struct SmfNoteRecord {
  int16_t track;
  uint8_t channel;
  uint8_t key;
  uint8_t velocity;
  uint8_t release;
  uint8_t unended;  // 1: its track ended before a note-off came
  uint8_t pad_;
  uint32_t start;
  uint32_t end;
  uint64_t startms;  // whole milliseconds from the start of the file
  uint64_t endms;
};

inline uint32_t keyof(const SmfPairedNotes::Note& n) { return n.start; }
inline uint32_t keyof(const SmfNoteRecord& r) { return r.start; }

// Writes the notes of `paired` in order into `out` (room for
// paired.notes.size() records), timed by `map` on the clock of `division`.
void ordernotes(const SmfPairedNotes& paired, const SmfTempoMap& map, int16_t division, SmfNoteRecord* out);

}  // namespace varnix

#endif
