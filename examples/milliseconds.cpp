// milliseconds: prints when each note of a Standard MIDI File begins, in
// ticks and in milliseconds from the start of the file.
//
//   milliseconds song.mid
//
// A tick lasts (tempo in microseconds per quarter note) / (ticks per quarter
// note) microseconds, and the tempo may change at any event of any track.
// The reader keeps the time of the current event in ticks (ticks_) and in
// milliseconds (mstime_, with the fraction of a millisecond in msremainder_,
// counted in 1/tickdivisor_ ms so that no rounding adds up over a long file).
// SmfMerger delivers the tracks in time order, so the tempo changes of the
// conductor track govern the times of the notes in the other tracks; reading
// track by track with SmfReader would time each track with the tempo that
// was in force at the end of the track before it.
#include <cstdint>
#include <cstdio>

#include "varnix/smfmerger.h"

class NoteTimes : public SmfMerger {
public:
  explicit NoteTimes(const char* name) : SmfMerger(name, nullptr, 0) {}

  // The reader has already stored the new tempo in msperbeat_; every time
  // after this event is measured with it.
  void tempo(uint32_t msperbeat) override {
    printtime();
    std::printf("tempo %lu microseconds per quarter note\n",
                static_cast<unsigned long>(msperbeat));
  }
  void noteon(int16_t channel, int16_t note, int16_t) override {
    printtime();
    std::printf("note %d on channel %d\n", note, channel);
  }

private:
  // "   480 ticks   3000.000 ms  ": the thousandths come from the remainder.
  void printtime() const {
    const uint64_t thousandths = tickdivisor_ ? uint64_t{msremainder_} * 1000 / tickdivisor_ : 0;
    std::printf("%6lu ticks %6lu.%03lu ms  ", static_cast<unsigned long>(ticks_),
                static_cast<unsigned long>(mstime_), static_cast<unsigned long>(thousandths));
  }
};

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: milliseconds file.mid\n");
    return 2;
  }
  NoteTimes song(argv[1]);
  if (!song.file()) {
    std::perror(argv[1]);
    return 1;
  }
  return song.read() ? 0 : 1;
}
