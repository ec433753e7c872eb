// cursor: prints every note-on of a Standard MIDI File in time order, all
// tracks merged, with its time in milliseconds, through the pull interface:
// the program asks for each event, nothing is called back.
//
//   cursor FILE.mid        ("-" reads standard input)
#include <cstdio>

#include "varnix/smfcursor.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cursor FILE.mid\n");
    return 1;
  }
  varnix::SmfCursor cursor(argv[1], varnix::SmfCursor::merged | varnix::SmfCursor::milliseconds);
  unsigned long notes = 0;
  for (const varnix::SmfEvent& e : cursor) {
    // A note-on with velocity 0 is a note-off.
    if ((e.status & 0xF0) != 0x90 || e.data2 == 0) continue;
    std::printf("%8llu ms  track %u  note %u on channel %u\n", static_cast<unsigned long long>(e.ms), e.track,
                e.data1, e.status & 0x0Fu);
    ++notes;
  }
  // Warnings are values to read; an error means the read stopped short.
  for (const varnix::SmfMessage& m : cursor.messages())
    std::fprintf(stderr, "%s: %s: %s\n", argv[1], m.error ? "error" : "warning", m.text.c_str());
  std::printf("%lu notes\n", notes);
  return *cursor.error() ? 1 : 0;
}
