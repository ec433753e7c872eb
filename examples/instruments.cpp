// instruments: names the instruments, drums and pitch ranges of a Standard
// MIDI File with the General MIDI name functions.
//
//   instruments song.mid
//
// instrumentname(program, channel) names a program, or on channel 9 (the
// percussion channel) a drum kit; drumname(note) names a percussion note;
// notename(note) gives a pitch with its octave, middle C (60) being "c4".
#include <cstdio>

#include "varnix/gmnames.h"
#include "varnix/smfreader.h"

class Instruments : public SmfReader {
public:
  explicit Instruments(const char* name) : SmfReader(name, nullptr, 0) {}

  void program(int16_t channel, int16_t program) override {
    std::printf("channel %2d: %s %s (program %d)\n", channel,
                channel == gmpercussionchannel ? "drum kit" : "instrument",
                instrumentname(program, channel), program);
  }
  void noteon(int16_t channel, int16_t note, int16_t) override {
    const int n = note & 127;
    if (channel == gmpercussionchannel) {
      drums_[n] = true;
      return;
    }
    Range& range = ranges_[channel & 15];
    if (range.lowest < 0 || n < range.lowest) range.lowest = n;
    if (n > range.highest) range.highest = n;
  }
  void endoffile() override {
    for (int channel = 0; channel < 16; ++channel) {
      const Range& range = ranges_[channel];
      if (range.lowest < 0) continue;
      // notename() formats into a buffer of its own that the next call
      // overwrites, so each name is printed before the next is asked for.
      std::printf("channel %2d: notes from %s", channel, notename(range.lowest));
      std::printf(" to %s\n", notename(range.highest));
    }
    for (int note = 0; note < 128; ++note) {
      // Names from the table are constants; a note without one comes back
      // as "drum N".
      if (drums_[note]) std::printf("drum %d: %s\n", note, drumname(note));
    }
  }

private:
  struct Range {
    int lowest = -1;
    int highest = -1;
  };
  Range ranges_[16];
  bool drums_[128] = {};
};

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: instruments file.mid\n");
    return 2;
  }
  Instruments song(argv[1]);
  if (!song.file()) {
    std::perror(argv[1]);
    return 1;
  }
  return song.read() ? 0 : 1;
}
