// SmfNotePairer: pairs the note-ons and note-offs of a file track by track, as
// SmfNotes pairs them within their track, for any reader that drives it.
//
// A note-off (or a note-on of velocity 0) ends the oldest sounding note of its
// channel and key; a note-off with none sounding is ignored; what still sounds
// at the track's end ends at the tick given to endtrack(), flagged unended.
// Each track's notes come in the order they began, notes of one start in the
// order they ended (the order SmfNotes delivers them in), with ticks only:
// milliseconds are the tempo map's business (varnix/smftempomap.h).
//
//   struct Pairing : SmfReader {
//     varnix::SmfPairedNotes notes;
//     varnix::SmfNotePairer pairer{notes};
//     void track(int16_t n, int32_t, int16_t) override { pairer.begintrack(n); }
//     void noteon(int16_t c, int16_t k, int16_t v) override { pairer.noteon(c, k, v, ticks_); }
//     void noteoff(int16_t c, int16_t k, int16_t v) override { pairer.noteoff(c, k, v, ticks_); }
//     void endtrack(int16_t) override { pairer.endtrack(ticks_); }
//   };
#ifndef VARNIX_SMFNOTEPAIRER_H
#define VARNIX_SMFNOTEPAIRER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnix {

// Notes paired, the tracks one after the other.
struct SmfPairedNotes {
  struct Note {
    uint32_t start;
    uint32_t end;
    uint16_t slot;  // channel * 128 + key, and kUnended
    uint8_t velocity;
    uint8_t release;
  };
  static constexpr uint16_t kUnended = 0x8000;  // its track ended before a note-off came
  struct Run {
    std::size_t first;  // the track's first note in notes
    int16_t track;
  };
  std::vector<Note> notes;
  std::vector<Run> runs;  // one per track begun
  // Every track's starts rose: false when its tick count wrapped past 2^32.
  bool ordered = true;

  static uint8_t channel(const Note& n) { return static_cast<uint8_t>((n.slot >> 7) & 0x0F); }
  static uint8_t key(const Note& n) { return static_cast<uint8_t>(n.slot & 0x7F); }
  static bool unended(const Note& n) { return (n.slot & kUnended) != 0; }
};

class SmfNotePairer {
public:
  explicit SmfNotePairer(SmfPairedNotes& out);
  // Track `number` begins; its notes follow those of the tracks before.
  void begintrack(int16_t number);
  void noteon(int16_t channel, int16_t key, int16_t velocity, uint32_t tick);
  // Also a note-on of velocity 0 (then velocity is 0).
  void noteoff(int16_t channel, int16_t key, int16_t velocity, uint32_t tick);
  // The track ended at `tick`, its last event: what still sounds ends there.
  void endtrack(uint32_t tick);

private:
  static constexpr std::size_t kSlots = 16 * 128;  // channel and key
  struct Queue {
    int32_t head;  // oldest sounding note of the channel and key, -1 for none
    int32_t tail;
  };
  struct Group {
    int32_t first;  // notes first .. last of the track began together
    int32_t last;
  };
  struct Ended {
    int32_t ended;
    SmfPairedNotes::Note note;
  };
  void orderrun(SmfPairedNotes::Note* notes, const Group& group);

  SmfPairedNotes& out_;
  std::size_t base_ = 0;  // the current track's first note in out_.notes
  std::array<Queue, kSlots> queues_;
  // One per note of the current track: while it sounds, the next newer note
  // of its channel and key (-1 for none); once it ended, when it ended among
  // the track's notes, from 1.
  std::vector<int32_t> links_;
  std::vector<Group> groups_;  // the track's groups of notes of one start
  std::vector<Ended> order_;
  int32_t ended_ = 0;          // notes of the track that ended
};

}  // namespace varnix

#endif
