// SmfNotes: a merging reader that delivers notes as notes, each note-on paired
// with the note-off that ends it.
//
// MIDI has no note event, only a note-on and a later note-off of the same key
// on the same channel.  SmfNotes reads the file in time order (it is an
// SmfMerger, so tempo changes in any track govern the milliseconds of every
// track), pairs the two and calls note() once per note with both ends.
//
// Pairing rules:
//   - a note-off, or a note-on with velocity 0, ends a note;
//   - notes are paired within their track: a track's note-off ends only a
//     note begun in the same track, on the same channel and key (the tracks
//     of a format 2 file are separate songs, and in format 1 each track
//     carries its own part);
//   - overlapping notes of one key on one channel (two note-ons before the
//     note-off) end first in, first out: the first note-off ends the oldest;
//   - a note-off with no note sounding is ignored (strays() counts them);
//   - a note still sounding when its track ends (its end-of-track event, the
//     end of its chunk, or a read that fails) ends at the time of the track's
//     last event read (for a failed read: where reading stopped), with
//     unended_ set and release velocity 0.
//
// Order: note() comes when a note ends, so notes arrive in the order of their
// ends; notes ended by one event, or by the end of one track, arrive in the
// order they began.  Every note read is delivered exactly once, also after a
// failed read (read() still returns 0 then).
//
// Memory: one entry per note sounding at a time, whatever the file's length.
//
// Use: derive, override note() (and any other callback of the reader; an
// override of noteon, noteoff, readevent or read must call SmfNotes' own),
// construct on a file, call read().
#ifndef VARNIX_SMFNOTES_H
#define VARNIX_SMFNOTES_H

#include <cstdint>
#include <cstdio>
#include <array>
#include <vector>

#include "varnix/smfmerger.h"

// One note: both ends in ticks and in whole milliseconds from the start of
// the file.
struct SmfNote {
  int16_t track_;      // track number, from 1
  int16_t channel_;    // 0..15
  int16_t key_;        // note number 0..127
  int16_t velocity_;   // of the note-on, 1..127
  int16_t release_;    // of the note-off; 0 for a note-on with velocity 0
  uint32_t start_;     // ticks of the note-on
  uint32_t end_;       // ticks of the note-off (start_ <= end_)
  uint32_t startms_;   // milliseconds of the note-on, modulo 2^32
  uint32_t endms_;     // milliseconds of the note-off, modulo 2^32
  uint8_t unended_;    // 1: no note-off before the end of its track
  // The same milliseconds in 64 bits: they go on past 49.7 days.
  uint64_t startms64_;
  uint64_t endms64_;
};

class SmfNotes : public SmfMerger {
public:
  // Opens the file as SmfMerger does.
  SmfNotes(const char* name, FILE* file, uint8_t mode);
  // Over a block of memory, as SmfMerger's constructor over memory: call
  // opentracks() before read().
  SmfNotes(unsigned char* buffer, int32_t length, uint8_t ownsbuffer);

  // Overrides, in the order of the reader's table of virtual operations.
  ~SmfNotes() override;
  // Forgets every sounding note, then opens as SmfMerger does.
  int open(const char* name, FILE* file, uint8_t mode) override;
  // SmfMerger's read, then the notes still sounding end at their track's
  // last event (flagged), also when the read failed.  Its result is
  // SmfMerger's.
  int read() override;
  // Remembers the time of the event read for its track, and ends the
  // track's sounding notes when the event was its last.
  int32_t readevent(int32_t end) override;
  // Begin a note.
  void noteon(int16_t channel, int16_t note, int16_t velocity) override;
  // End the oldest sounding note of that track, channel and key.
  void noteoff(int16_t channel, int16_t note, int16_t velocity) override;

  // New virtual operation, after the merger's last.
  // One paired note; the default does nothing.
  virtual void note(const SmfNote& note);

  // Notes sounding now (begun, not yet delivered).
  std::size_t sounding() const { return sounding_; }
  // Note-offs read that ended no note.
  uint32_t strays() const { return strays_; }
  // Notes delivered so far.
  uint32_t notecount() const { return notecount_; }

private:
  // A sounding note sits in two lists: the queue of its channel and key
  // (oldest first, every track's notes in one queue, so that the table stays
  // one small array whatever the number of tracks) and the list of its
  // track, which its track's end empties at once.
  struct Pending {
    SmfNote note;
    uint64_t order;     // begin order, to deliver ties as they began
    int32_t next;       // next newer note of the same key, -1 for none; free list link
    int32_t prev;       // next older note of the same key, -1 for none
    int32_t trackprev;  // neighbours in the track's list, -1 for none
    int32_t tracknext;
  };
  struct Queue {
    int32_t head;  // oldest note of the key
    int32_t tail;  // newest
  };
  struct TrackTime {
    uint32_t ticks;     // of the track's last event read
    uint64_t ms;
    std::size_t sounding;
    int32_t first;      // the track's list of sounding notes, -1 when empty
  };

  void reset();
  void endtracknotes(int16_t track);
  TrackTime* tracktime(int16_t track);
  // Takes the note out of its key's queue.
  void unqueue(int32_t index);

  std::vector<Pending> pool_;
  int32_t free_ = -1;
  std::array<Queue, 16 * 128> queues_;          // by channel and key
  std::vector<TrackTime> tracktimes_;           // index 0 for track 1
  std::size_t sounding_ = 0;
  uint32_t strays_ = 0;
  uint32_t notecount_ = 0;
  uint64_t order_ = 0;
};

#endif
