#include "varnix/smftempomap.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace varnix {

int SmfClock::setup(int16_t division) {
  // A header of its own, read by the reader's rules from memory; the clock
  // takes what the header set.
  unsigned char header[14] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1,
                              static_cast<unsigned char>(static_cast<uint16_t>(division) >> 8),
                              static_cast<unsigned char>(static_cast<uint16_t>(division) & 0xFF)};
  SmfClock reader(header);
  const int ok = reader.readheader();
  close();
  unitsperbeat_ = reader.unitsperbeat_;
  tickdivisor_ = reader.tickdivisor_;
  msperbeat_ = reader.msperbeat_;
  defaulttempo_ = reader.msperbeat_;
  return ok;
}

int SmfClock::setup(FILE* file) {
  close();
  if (!file) return 0;
  open(nullptr, file, 1);
  const int ok = readheader();
  defaulttempo_ = msperbeat_;
  // Only the members the header set are needed from here on.
  close();
  return ok;
}

void SmfClock::advance(uint32_t tempo, uint32_t delta, uint64_t& ms, uint32_t& remainder) {
  constexpr uint32_t kStep = 999;
  msperbeat_ = tempo;
  while (delta > 0) {
    const uint32_t step = std::min(delta, kStep);
    // The reader counts in 32 bits, modulo 2^32.  A step adds far less than
    // 2^32 ms (999 ticks of the longest tempo at one tick a quarter: 16.8
    // million), so what it added is the difference of its counts.
    const auto before = static_cast<uint32_t>(ms);
    uint32_t after = 0;
    mstime_ = before;
    msremainder_ = remainder;
    addticks(step, after, remainder);
    ms += static_cast<uint32_t>(after - before);
    delta -= step;
  }
}

uint32_t SmfClock::unit(uint32_t tempo) {
  // One tick from nothing: the whole milliseconds and the remainder are the
  // unit's quotient and remainder by the divisor.
  msperbeat_ = tempo;
  mstime_ = 0;
  msremainder_ = 0;
  uint32_t ms = 0, remainder = 0;
  addticks(1, ms, remainder);
  return ms * tickdivisor_ + remainder;
}

SmfTempoMap::SmfTempoMap(SmfClock& clock, std::vector<SmfTempoChange>& changes) {
  segments_.push_back({0, clock.defaulttempo(), 0, 0});
  for (SmfTempoChange& change : changes) {
    Segment next = segments_.back();
    clock.advance(next.tempo, change.tick - next.tick, next.ms, next.remainder);
    next.tick = change.tick;
    next.tempo = change.tempo;
    change.ms = next.ms;
    segments_.push_back(next);
  }
}

SmfTempoMap::Cursor::Cursor(const SmfTempoMap& map, FILE* file) : map_(map) {
  ready_ = !map_.segments_.empty() && clock_.setup(file);
  start();
}

SmfTempoMap::Cursor::Cursor(const SmfTempoMap& map, int16_t division) : map_(map) {
  ready_ = !map_.segments_.empty() && clock_.setup(division);
  start();
}

void SmfTempoMap::Cursor::start() {
  divisor_ = clock_.divisor();
  inverse_ = divisor_ != 0 ? 1.0 / divisor_ : 0;
  if (!map_.segments_.empty()) enter(0);
}

void SmfTempoMap::Cursor::enter(std::size_t segment) {
  const std::vector<Segment>& segments = map_.segments_;
  const Segment& s = segments[segment];
  // Tempo changes of equal tempo in a row are common: the unit stays.
  if (!entered_ || s.tempo != segments[segment_].tempo) unit_ = ready_ ? clock_.unit(s.tempo) : 0;
  entered_ = true;
  segment_ = segment;
  nexttick_ = segment + 1 < segments.size() ? segments[segment + 1].tick : uint64_t{1} << 32;
  basetick_ = tick_ = s.tick;
  basems_ = ms_ = s.ms;
  baseremainder_ = remainder_ = s.remainder;
  fast_ = ready_ && divisor_ != 0 && divisor_ <= INT32_MAX && remainder_ < divisor_;
  attick_ = s.tick;
  atms_ = s.ms;
  atremainder_ = s.remainder;
  if (fast_ && (!stepsmade_ || stepunit_ != unit_)) maketable();
}

void SmfTempoMap::Cursor::maketable() {
  stepunit_ = unit_;
  stepsmade_ = true;
  makesteps(unit_, divisor_, stepms_, steprest_, kSteps);
}

uint64_t SmfTempoMap::Cursor::seek(uint32_t tick) {
  if (!ready_) return 0;
  const std::vector<Segment>& segments = map_.segments_;
  std::size_t segment = segment_;
  if (tick < segments[segment].tick) {
    // Back: to the segment it lies in.
    const auto later = std::upper_bound(segments.begin(), segments.end(), tick,
                                        [](uint32_t t, const Segment& s) { return t < s.tick; });
    enter(static_cast<std::size_t>(later - segments.begin()) - 1);
  } else if (tick >= nexttick_) {
    while (segment + 1 < segments.size() && segments[segment + 1].tick <= tick) ++segment;
    enter(segment);
  } else if (tick < tick_) {
    enter(segment);  // back within the segment: the stepped count starts again
  }
  if (fast_) return lookfast(tick);
  if (tick != tick_) {
    clock_.advance(segments[segment_].tempo, tick - tick_, ms_, remainder_);
    tick_ = tick;
  }
  return ms_;
}

}  // namespace varnix
