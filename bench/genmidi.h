// Generated Standard MIDI Files for the reading benchmarks: format 1, a
// chosen number of tracks of about equal size, with the mix of a busy
// sequence: notes with running status (note-off written as note-on with
// velocity 0), controllers, pitch bend, tempo changes in the first track,
// text meta events and some system exclusive.  Every third byte or so begins
// an event: a 20 MB file holds about 6 million events.
#ifndef VARNIX_BENCH_GENMIDI_H
#define VARNIX_BENCH_GENMIDI_H

#include <cstdint>
#include <cstdio>
#include <memory>

#include "varnix/smfwriter.h"

namespace genmidi {

// Deterministic pseudo-random numbers, so that every run reads the same file.
class Lcg {
public:
  explicit Lcg(uint32_t seed) : state_(seed) {}
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  int16_t below(uint32_t n) { return static_cast<int16_t>(next() % n); }

private:
  uint32_t state_;
};

// Writes `path` with `ntracks` tracks of about `bytes` / `ntracks` bytes each.
// Returns 0 when the file could not be created.
inline int write(const char* path, uint32_t bytes, int16_t ntracks) {
  static const unsigned char kLyric[] = "la-la-la";
  static const unsigned char kMarker[] = "verse";
  static const unsigned char kSysex[] = {0x43, 0x10, 0x4C, 0x02, 0x01, 0x00, 0x01, 0x10, 0xF7};
  auto writer = std::make_unique<SmfWriter>(path);
  if (writer->file() == nullptr) return 0;
  writer->header(1, ntracks, 480);
  const uint32_t pertrack = bytes / static_cast<uint32_t>(ntracks);
  for (int16_t t = 0; t < ntracks; ++t) {
    Lcg random(0x5eed0000u + static_cast<uint32_t>(t));
    const int16_t channel = static_cast<int16_t>(t % 16);
    writer->track();
    const int32_t start = writer->tell();
    writer->text(3, 7, reinterpret_cast<const unsigned char*>("track  "));
    writer->program(channel, random.below(128));
    uint32_t step = 0;
    while (static_cast<uint32_t>(writer->tell() - start) < pertrack) {
      ++step;
      // Runs of 14 notes share one status byte; the other events break the run.
      for (int n = 0; n < 14; ++n) {
        const int16_t note = static_cast<int16_t>(36 + random.below(60));
        writer->noteon(channel, note, static_cast<int16_t>(1 + random.below(127)));
        writer->time(static_cast<uint32_t>(random.below(120)));
        writer->noteoff(channel, note, 0);
        writer->time(static_cast<uint32_t>(random.below(30)));
      }
      writer->control(channel, static_cast<int16_t>(random.below(120)), random.below(128));
      writer->pitchbend(channel, random.below(16384));
      if (step % 16 == 0) writer->text(5, sizeof kLyric - 1, kLyric);
      if (step % 128 == 0) writer->sysex(sizeof kSysex, kSysex);
      if (t == 0 && step % 64 == 0) writer->tempo(400000u + static_cast<uint32_t>(random.below(200000)));
      if (step % 256 == 0) writer->text(6, sizeof kMarker - 1, kMarker);
    }
    writer->endoftrack();
  }
  writer.reset();
  return 1;
}

}  // namespace genmidi

#endif
