// singletrack: merges the tracks of a Standard MIDI File into one track,
// turning a format 1 file into a format 0 file, with SmfMerger.
//
//   singletrack song.mid single.mid
//
// SmfMerger delivers the events of all tracks in time order: at each step
// one time(delta) with the ticks since the previous step, then every event
// due at that time.  Forwarding both to one SmfWriter track is all a merge
// takes.  (Format 2 files hold independent sequences; merging them makes
// one sequence of what were meant to be several.)
#include <cstdio>

#include "varnix/smfmerger.h"
#include "varnix/smfwriter.h"

class TrackMerger : public SmfMerger {
public:
  TrackMerger(const char* name, SmfWriter& out) : SmfMerger(name, nullptr, 0), out_(out) {
    // Deliver every event raw, as its status byte and data bytes, through
    // event() and fileevent(): then two overrides forward them all, and the
    // bytes are copied as the source has them.  System exclusive needs
    // plainsysex as well as rawsystem; otherwise the four reset messages
    // would arrive through gmreset() and its kin.
    options_ = rawnote | rawpolyaftertouch | rawcontrol | rawprogram | rawchannelpressure |
               rawpitchbend | rawsystem | plainsysex;
  }

  // The merger reads the header when it is constructed, before this class
  // exists, and again when read() starts; this override sees the second.
  void header(int16_t, int16_t, int16_t unitsperbeat) override {
    out_.header(0, 0, unitsperbeat);
    out_.track();
  }
  void time(uint32_t delta) override { out_.time(delta); }
  // The writer leaves out the end-of-track event of each source track (it
  // ends its one track itself) and keeps its delta time for what follows.
  void event(int16_t status, uint16_t length, const unsigned char* data) override {
    out_.event(status, length, data);
  }
  // An event too long for the reader's buffer window arrives as a region of
  // the source file, which the writer copies from file to file.
  void fileevent(int16_t status, FILE* file, int32_t pos, int32_t length) override {
    out_.fileevent(status, file, pos, length);
  }

private:
  SmfWriter& out_;
};

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: singletrack in.mid out.mid\n");
    return 2;
  }
  SmfWriter out(argv[2]);
  TrackMerger in(argv[1], out);
  if (!in.file() || !out.file()) {
    std::perror(in.file() ? argv[2] : argv[1]);
    return 1;
  }
  if (!in.read()) {
    std::fprintf(stderr, "%s: not merged completely\n", argv[1]);
    return 1;
  }
  std::printf("merged %s into %s: format 0, 1 track\n", argv[1], argv[2]);
  return 0;
}
