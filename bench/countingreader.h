// A reader that only counts what it is handed: the cost of reading a file
// with nothing done per event.  Counter<SmfMerger> counts the same for the
// merged reading.
#ifndef VARNIX_BENCH_COUNTINGREADER_H
#define VARNIX_BENCH_COUNTINGREADER_H

#include <cstdint>

#include "varnix/smfmerger.h"
#include "varnix/smfreader.h"

template <class Base>
class Counter : public Base {
public:
  explicit Counter(const char* name) : Base(name, nullptr, 1) {}

  uint64_t events() const { return events_; }
  uint64_t deltas() const { return deltas_; }

  void time(uint32_t) override { ++deltas_; }
  void event(int16_t, uint16_t, const unsigned char*) override { ++events_; }
  void meta(int16_t, uint16_t, const unsigned char*) override { ++events_; }
  void filemeta(int16_t, FILE*, int32_t, int32_t) override { ++events_; }
  void text(int16_t, uint16_t, const char*, const unsigned char*) override { ++events_; }
  void endoftrack() override { ++events_; }
  void tempo(uint32_t) override { ++events_; }
  void timesignature(int16_t, int16_t, int16_t, int16_t) override { ++events_; }
  void keysignature(int16_t, int16_t) override { ++events_; }
  void program(int16_t, int16_t) override { ++events_; }
  // The controller shortcuts and the pitch-bend range end up here by default.
  void control(int16_t, int16_t, int16_t) override { ++events_; }
  void noteon(int16_t, int16_t, int16_t) override { ++events_; }
  void noteoff(int16_t, int16_t, int16_t) override { ++events_; }
  void pitchbend(int16_t, int16_t) override { ++events_; }
  void polyaftertouch(int16_t, int16_t, int16_t) override { ++events_; }
  void channelpressure(int16_t, int16_t) override { ++events_; }
  void sysex(int16_t, const unsigned char*) override { ++events_; }
  void filesysex(FILE*, int32_t, int32_t) override { ++events_; }
  void xgreset() override { ++events_; }
  void gmreset() override { ++events_; }
  void gsreset() override { ++events_; }
  void gsexit() override { ++events_; }

private:
  uint64_t events_ = 0;
  uint64_t deltas_ = 0;
};

using CountingReader = Counter<SmfReader>;
using CountingMerger = Counter<SmfMerger>;

#endif
