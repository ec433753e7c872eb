// notes: prints every note of a Standard MIDI File with its start, length
// and channel, in milliseconds as well as ticks.
//
//   notes song.mid
//
// A file holds no notes as such, only a note-on and, later, the note-off of
// the same key on the same channel (or a note-on with velocity 0).  SmfNotes
// pairs the two and calls note() once for each note when it ends, so a
// program that wants durations needs no bookkeeping of its own.  Because it
// merges the tracks in time order, a tempo change in one track times the
// notes of every other.
#include <cstdint>
#include <cstdio>

#include "varnix/gmnames.h"
#include "varnix/smfnotes.h"

class NoteList : public SmfNotes {
public:
  explicit NoteList(const char* name) : SmfNotes(name, nullptr, 0) {}

  void note(const SmfNote& n) override {
    std::printf("%6lu ms %5lu ms  track %d channel %2d %-4s velocity %3d%s\n",
                static_cast<unsigned long>(n.startms_),
                static_cast<unsigned long>(n.endms_ - n.startms_), n.track_, n.channel_,
                notename(n.key_), n.velocity_, n.unended_ ? "  (no note-off)" : "");
  }
};

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: notes file.mid\n");
    return 2;
  }
  NoteList song(argv[1]);
  if (!song.file()) {
    std::perror(argv[1]);
    return 1;
  }
  const int ok = song.read();
  std::printf("%lu notes\n", static_cast<unsigned long>(song.notecount()));
  return ok ? 0 : 1;
}
