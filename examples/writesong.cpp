// writesong: writes a short song as a Standard MIDI File with SmfWriter.
//
//   writesong song.mid
//
// The file has format 1 and three tracks, 96 ticks per quarter note:
//   track 1  the conductor track: name, time signature, two tempos
//   track 2  a melody on channel 0: eight quarter notes up the C major scale
//   track 3  drums on channel 9, the General MIDI percussion channel
// The tempo drops from 120 to 60 beats per minute at the second bar, so the
// second half of the song lasts twice as long as the first.
#include <cstdio>
#include <cstring>

#include "varnix/smfwriter.h"

namespace {

constexpr int16_t kTicksPerQuarter = 96;
constexpr uint32_t kQuarter = kTicksPerQuarter;
constexpr uint32_t kEighth = kQuarter / 2;

// Meta texts are counted byte strings, not NUL-terminated ones.
void trackname(SmfWriter& out, const char* name) {
  out.text(3, static_cast<uint16_t>(std::strlen(name)),
           reinterpret_cast<const unsigned char*>(name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: writesong file.mid\n");
    return 2;
  }
  // The constructor creates the file.  If that fails the writer still takes
  // every call and discards the bytes, so test file() once, here.
  SmfWriter out(argv[1]);
  if (!out.file()) {
    std::perror(argv[1]);
    return 1;
  }

  // The track count is left 0: the writer counts the tracks it begins and
  // puts the number into the header when it is destroyed.
  out.header(1, 0, kTicksPerQuarter);

  // Track 1: the conductor track.
  out.track();
  trackname(out, "Example song");
  out.timesignature(4, 4, 24, 8);  // 4/4, a click every 24 MIDI clocks
  out.tempo(500000);               // microseconds per quarter note: 120 bpm
  out.time(4 * kQuarter);          // the next event comes one bar later
  out.tempo(1000000);              // 60 bpm from the second bar on
  // No endtrack() needed: track() and the destructor end the open track.

  // Track 2: a melody.  time() before an event places it that many ticks
  // after the previous one; a note is a note-on, its length, a note-off.
  out.track();
  trackname(out, "Melody");
  out.program(0, 0);  // Piano
  out.volume(0, 100);
  const int16_t scale[] = {60, 62, 64, 65, 67, 69, 71, 72};  // c4 .. c5
  for (int16_t note : scale) {
    out.noteon(0, note, 100);
    out.time(kQuarter);
    // Velocity 0 right after a note-on is written as a note-on with velocity
    // 0 under running status: two bytes instead of three.
    out.noteoff(0, note, 0);
  }

  // Track 3: drums.  Bass drum (note 36) on beats 1 and 3, snare (38) on 2
  // and 4, each an eighth note long, for two bars.
  out.track();
  trackname(out, "Drums");
  out.program(9, 0);  // drum kit 0, the standard kit
  for (int beat = 0; beat < 8; ++beat) {
    const int16_t note = beat % 2 == 0 ? 36 : 38;
    out.noteon(9, note, 110);
    out.time(kEighth);
    out.noteoff(9, note, 0);
    out.time(kEighth);  // the rest of the beat: carried into the next event
  }
  // The delta still pending goes into the end-of-track event, so the track
  // ends on the last beat's full length.

  std::printf("wrote %s: format 1, %d tracks, %d ticks per quarter note\n", argv[1],
              out.trackcount(), out.unitsperbeat());
  // Leaving main destroys `out`, which completes the file: end of the last
  // track, lengths and track count patched in, buffer written, file closed.
  return 0;
}
