// SmfMerger: a reader that delivers the events of all tracks of a Standard
// MIDI File as one stream in time order.
//
// For every track the merger keeps where its next event lies and when it is
// due.  Each step delivers everything due next: one time(delta) call with the
// ticks since the previous step, then every event due at that time, all
// those of the first track in file order, then those of the next track, and
// so on.  Because events reach the decoder in time order, a tempo event in
// any track governs the millisecond time of the events of every track after
// it, and ticks_ and mstime_ run from the start of the file.
//
//   readstart()   locates every track and its first event; 1, or 0 when a
//                 track could not be located (or no tables exist)
//   readstep()    delivers one time step; 0 when no event is left or
//                 decoding failed (then abort_ is set)
//   readfinish()  progress(100), endoffile(); returns 1
//   read()        runs the three; 1 on success
//
// Choosing the next step costs a logarithm of the number of tracks, not a
// walk over them: the tracks play a tournament on the time of their next
// event (ties go to the lower track number, so events due at the same time
// still come in track order), and after a track delivered its events only
// its own path to the final is replayed.  Times are kept in 64 bits for that
// order, so a track that runs past 2^32 ticks still merges in time order
// (tracktime_ holds the low 32 bits).  Each track reads its delta times and
// channel messages from a copy of its next bytes of its own (the reader's
// look, one per track), so that turning to another track moves no window.
//
// A derived class overrides the callbacks it wants, as with SmfReader; the
// track and endtrack callbacks come only while readstart() locates the
// tracks, and the merger's own versions ignore them.
//
// Progress is measured on the longest track (the first of several equally
// long): before one of its events, the share of its bytes consumed so far,
// reported whenever the whole percentage rose.
//
// Damaged tracks are read as SmfReader reads them: an event or delta time
// that would run past its track's end is reported as garbage and ends that
// track alone.  A track that cannot be read on (cut by the end of the file,
// a byte that makes no event, a missing chunk) ends where it cannot be read,
// with the reader's message, and the other tracks go on: the merge delivers
// every complete event that plain reading delivers, and then read() fails.
//
// Large pauses: a delta time of 0x1000000 ticks or more between two events
// of a track is reported through largepause() and the merge goes on with
// that track's events that much later.  A track's first delta time of that
// size is treated the same way, in every track: largepause() is called while
// readstart() locates the track, and the track stays in the merge with its
// first event that far away.  (The step that reaches such a time then
// advances the millisecond clock by an unrealistic pause, which ends the
// merge after the events due at that time, as for any step that long.)
// Under keeplongpauses no pause ends the merge: the clock reports each
// unrealistic step as it passes it, and the delta times themselves are not
// reported again, so that a pause draws one warning, as in plain reading.
#ifndef VARNIX_SMFMERGER_H
#define VARNIX_SMFMERGER_H

#include <cstdint>
#include <cstdio>
#include <memory>

#include "varnix/smfreader.h"

class SmfMerger : public SmfReader {
public:
  // Opens the file as SmfReader does, then reads its header (calling
  // header) and creates the track tables.
  SmfMerger(const char* name, FILE* file, uint8_t mode);
  // A merger over a block of memory, as SmfReader's constructor over memory.
  // It reads nothing yet: call opentracks() before read().  (A constructor
  // cannot reach the callbacks of a derived class, so the header is read
  // once the object is whole.)
  SmfMerger(unsigned char* buffer, int32_t length, uint8_t ownsbuffer);

  // Overrides, in the order of the reader's table of virtual operations.
  // Releases the track tables.
  ~SmfMerger() override;
  // The result of SmfReader's open, or 0 when the header cannot be read.
  // Creates one table entry per announced track; with no track announced,
  // a negative count or a failed allocation no table exists.
  int open(const char* name, FILE* file, uint8_t mode) override;
  int read() override;
  void track(int16_t number, int32_t length, int16_t channel) override;
  void endtrack(int16_t number) override;

  // New virtual operations, after the reader's last.
  virtual int16_t readstart();
  virtual int16_t readstep();
  virtual int16_t readfinish();

  // 1 when a track could not be read to its end (the file ends inside it,
  // or it holds a byte that makes no event, or its chunk is missing): that
  // track ended at its damage, the others went on, and read() returned 0.
  int damaged() const { return damaged_; }

  // Releases the track tables and sets ntracks_ to 0.
  void freetracks();
  // Reads the header (calling header) and creates the track tables, as
  // open() does after opening; 1 on success, 0 when the header cannot be
  // read.
  int opentracks();

protected:
  // One entry per track, index 0 for track 1.  Either all five exist (with
  // the tournament's tree below) or none does.
  std::unique_ptr<int32_t[]> trackpos_;     // next event, its delta time read
  std::unique_ptr<int32_t[]> trackend_;     // end of the track's data
  std::unique_ptr<uint32_t[]> tracktime_;   // absolute time of the next event
  std::unique_ptr<uint8_t[]> trackdone_;    // nonzero: nothing left to deliver
  std::unique_ptr<int16_t[]> trackstatus_;  // running status, -1 for none
  int16_t longesttrack_;
  uint32_t longestlength_;

private:
  // The tournament.  Each track plays with a key: the time of its next event
  // counted from base_, shifted up past the 15 bits that hold the track's
  // index, so that one comparison orders by time, then by track number.  A
  // track with nothing left plays with the largest offset, and so do the
  // places beyond the last track (leaves_ is a power of two).  tree_[1 ..
  // leaves_ - 1] holds the loser's key of the match at each node, tree_[0]
  // the winner's: the track whose events come next.
  static constexpr int kTrackBits = 15;
  static constexpr uint64_t kTrackMask = (uint64_t{1} << kTrackBits) - 1;
  static constexpr uint64_t kNeverOffset = UINT64_MAX >> kTrackBits;
  // base_ moves up once the merge is this far beyond it, so that no offset
  // of a track still due (at most one delta time, 2^28 ticks, ahead) comes
  // near kNeverOffset.
  static constexpr uint64_t kRebaseOffset = uint64_t{1} << 40;
  static uint64_t key(uint64_t offset, uint32_t place) { return offset << kTrackBits | place; }
  uint64_t playoff(uint32_t node);
  uint64_t replay(uint64_t newkey);
  void rebase(uint64_t shift);

  bool hastables() const { return trackpos_ != nullptr; }
  // Tracks that both the header and the tables cover: the walks over the
  // tables never pass their end, even if a later header read differs.
  int16_t mergedtracks() const { return ntracks_ < tableentries_ ? ntracks_ : tableentries_; }

  // Delivers the events of one track due at `chosen`; the time of its next
  // event, or kFailed (beyond every time a track can reach) when the merge
  // ends in failure.
  static constexpr uint64_t kFailed = UINT64_MAX;
  uint64_t deliver(uint32_t track, uint64_t chosen);
  void damage(uint32_t track, uint8_t stop);
  uint8_t damaged_ = 0;
  uint8_t stopstep_ = 0;  // trackended_ as the step's clock left it
  void savelook(uint32_t track, const unsigned char* bytes);

  int16_t tableentries_;
  std::unique_ptr<uint64_t[]> tree_;
  // A look for each track (see SmfReader's look_ and lookpos_), so that a
  // track's events are read from its own copy while the tracks take turns:
  // kLookLength bytes each, and where they lie in the file.
  std::unique_ptr<unsigned char[]> tracklooks_;
  std::unique_ptr<int32_t[]> tracklookpos_;
  uint64_t base_ = 0;    // absolute time of offset 0
  uint32_t leaves_ = 0;  // places of the tournament; 0 without tables
  // Counts the releases of the tables.  A callback may release them (or
  // make new ones) in the middle of a merge; the merge then ends as if the
  // callback had set abort_, without touching the tables it had.
  uint32_t generation_ = 0;
  uint64_t released() {
    abort_ = 1;
    return kFailed;
  }
};

#endif
