// remap: copies a Standard MIDI File with SmfCopier, moving the events of
// channel 0 to channel 3 and dropping the drums on channel 9.
//
//   remap song.mid remapped.mid
//
// Channels are the library's numbers 0..15; channel 9 is the General MIDI
// percussion channel (the one instruments call channel 10).
#include <cstdio>

#include "varnix/smfcopier.h"
#include "varnix/smfwriter.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: remap in.mid out.mid\n");
    return 2;
  }
  // The writer is created first so that it is destroyed last: destroying it
  // completes the output file, after the copier has written everything.
  SmfWriter out(argv[2]);
  SmfCopier in(argv[1], nullptr, 0);
  if (!in.file() || !out.file()) {
    std::perror(in.file() ? argv[2] : argv[1]);
    return 1;
  }

  // The copier does not own the writer; it writes every event it reads to it.
  in.setwriter(&out);
  in.mapchannel(0, 3);  // the events of channel 0 are written on channel 3
  in.dropchannel(9);    // the drums are left out
  // Dropped events still pass their delta times on, so every event that is
  // written keeps its absolute time.

  if (!in.read()) {
    std::fprintf(stderr, "%s: not copied completely\n", argv[1]);
    return 1;
  }
  std::printf("copied %s to %s: channel 0 on 3, channel 9 dropped, %d tracks\n", argv[1],
              argv[2], out.trackcount());
  return 0;
}
