// SmfClock and SmfTempoMap: the library's millisecond clock apart from any
// reading, and tick-to-millisecond conversion over the tempo changes of a
// whole file, counted exactly as the merging reader (SmfMerger) counts them.
//
//   varnix::SmfClock clock;
//   clock.setup(division);                   // or setup(file): its header
//   std::vector<varnix::SmfTempoChange> changes = {{0, 500000, 0}, {960, 250000, 0}};
//   varnix::SmfTempoMap map(clock, changes);  // fills in each change's ms
//   varnix::SmfTempoMap::Cursor at(map, division);
//   uint64_t ms = at.ms(1440);               // 1000 + 250 at 480 ticks a quarter
//
// The milliseconds are whole milliseconds from the start of the file, in 64
// bits: exact past 2^32 ms (49.7 days), as the cursor's (varnix/smfcursor.h).
#ifndef VARNIX_SMFTEMPOMAP_H
#define VARNIX_SMFTEMPOMAP_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "varnix/smfreader.h"

namespace varnix {

// The steps of a clock at `unit` / divisor ms a tick for delta times of
// 0 .. n - 1 ticks: the whole ms of each in ms[delta] and the rest, in
// 1 / divisor ms, in rest[delta], so that a small step needs no division.
inline void makesteps(uint32_t unit, uint32_t divisor, uint32_t* ms, uint32_t* rest, std::size_t n) {
  const uint32_t whole = unit / divisor, part = unit % divisor;
  uint32_t total = 0, over = 0;
  for (std::size_t delta = 0; delta < n; ++delta) {
    ms[delta] = total;
    rest[delta] = over;
    total += whole;
    over += part;
    if (over >= divisor) {
      over -= divisor;
      ++total;
    }
  }
}

// total / divisor, with its remainder in `remainder`, for a total below 2^51
// (held exactly by a double): the quotient by the reciprocal `inverse`
// (1.0 / divisor), then one step of correction.  Exact, and faster than a
// division; the conversion is from a signed number, one instruction.
inline uint64_t quickdivide(uint64_t total, uint32_t divisor, double inverse, uint32_t& remainder) {
  auto whole = static_cast<int64_t>(static_cast<double>(static_cast<int64_t>(total)) * inverse);
  int64_t rest = static_cast<int64_t>(total) - whole * divisor;
  if (rest < 0) {
    --whole;
    rest += divisor;
  } else if (rest >= divisor) {
    ++whole;
    rest -= divisor;
  }
  remainder = static_cast<uint32_t>(rest);
  return static_cast<uint64_t>(whole);
}

// A tempo change: where it stands, the tempo it sets (microseconds per quarter
// note), and, once a map is made of it, its time from the start of the file.
struct SmfTempoChange {
  uint32_t tick;
  uint32_t tempo;
  uint64_t ms;
};

// The library's millisecond clock apart from any reading: a reader that has
// read only the header of a file, for its division and its default tempo,
// and then only counts time.
class SmfClock : public SmfReader {
public:
  SmfClock() : SmfReader(nullptr, nullptr, 0) {}
  // Reads the header of `file` (the reading that follows reports what is
  // wrong with it); 0 when there is none.
  int setup(FILE* file);
  // The clock of a file whose header holds `division` (ticks per quarter
  // note, or negative for a time-code division); 0 when the reader refuses
  // such a header.
  int setup(int16_t division);
  uint32_t defaulttempo() const { return defaulttempo_; }
  // (ms, remainder) `delta` ticks after (ms, remainder) at `tempo`, in the
  // reader's units.  Counted in steps below 1000 ticks, each well short of a
  // pause the reader would judge unrealistic, as between two events.
  void advance(uint32_t tempo, uint32_t delta, uint64_t& ms, uint32_t& remainder);
  // What one tick lasts at `tempo`, in 1/divisor() ms: advance() adds that
  // much per tick, exactly.
  uint32_t unit(uint32_t tempo);
  uint32_t divisor() const { return tickdivisor_; }

  void error(const char*) override {}
  void warning(const char*) override {}
  void largepause(uint32_t) override {}

private:
  // A clock over the 14 bytes of a header in memory.
  explicit SmfClock(unsigned char* header) : SmfReader(header, 14, 0) {}
  uint32_t defaulttempo_ = 0;
};

// Tick to millisecond conversion over the tempo changes of a whole file, in
// the merging reader's order, counted by the library's clock exactly as the
// merging reader counts them.
class SmfTempoMap {
public:
  SmfTempoMap() = default;
  // `changes` in the order the merging reader meets them: by tick, ties in
  // track order (a stable sort by tick of the file order gives it); fills in
  // their `ms`.  `clock` was set up on the file's header.
  SmfTempoMap(SmfClock& clock, std::vector<SmfTempoChange>& changes);

  // The conversion for ticks that mostly rise, as within a track: a look
  // within the stretch of one tempo counts from the tempo change that began
  // it, one past it moves on to the stretch it lies in, and one that goes
  // back looks the stretch up.  It sets up a clock of its own on `file`
  // (read before the reading that uses it), so that several may run at once.
  class Cursor {
  public:
    Cursor(const SmfTempoMap& map, FILE* file);
    // The same for a clock of `division` (the header's word).
    Cursor(const SmfTempoMap& map, int16_t division);
    uint64_t ms(uint32_t tick) {
      // A few ticks on from the last look, as rising ticks mostly come: the
      // stretch's table of steps, with no division.
      const uint64_t delta = uint64_t{tick} - attick_;  // huge for a tick behind
      if (fast_ && delta < kSteps && tick < nexttick_) {
        atremainder_ += steprest_[delta];
        // The carry of the rest into a whole ms without a branch: it comes
        // and goes with no pattern to predict.
        const uint32_t carry = atremainder_ >= divisor_ ? 1 : 0;
        atremainder_ -= divisor_ & (0u - carry);
        atms_ += stepms_[delta] + carry;
        attick_ = tick;
        return atms_;
      }
      if (fast_ && tick >= basetick_ && tick < nexttick_) return lookfast(tick);
      return seek(tick);
    }
    // The time of `tick` when no tempo change lies between it and the last
    // one looked at; the cursor stays where it is.
    bool ahead(uint32_t tick, uint64_t& ms) const {
      if (!fast_ || tick < basetick_ || tick >= nexttick_) return false;
      ms = fromchange(tick);
      return true;
    }

  private:
    // The clock counts a tick as unit_ / divisor_ ms and keeps what is
    // short of a whole millisecond: over any number of ticks at one tempo
    // that sums exactly to one quotient, counted here from the tempo change
    // (so that no look waits for the one before).  Below 2^51 the quotient
    // comes from a multiplication by the inverse, which is off by less than
    // one, then corrected: exact, and faster than a division.
    uint64_t fromchange(uint32_t tick) const {
      uint32_t remainder;
      return basems_ + divide(baseremainder_ + uint64_t{unit_} * (tick - basetick_), remainder);
    }
    // fromchange(tick), kept as the last look for the steps that follow.
    uint64_t lookfast(uint32_t tick) {
      atms_ = basems_ + divide(baseremainder_ + uint64_t{unit_} * (tick - basetick_), atremainder_);
      attick_ = tick;
      return atms_;
    }
    uint64_t divide(uint64_t total, uint32_t& remainder) const {
      constexpr uint64_t kExact = uint64_t{1} << 51;
      if (total >= kExact) {
        const uint64_t whole = total / divisor_;
        remainder = static_cast<uint32_t>(total - whole * divisor_);
        return whole;
      }
      return quickdivide(total, divisor_, inverse_, remainder);
    }
    uint64_t seek(uint32_t tick);
    void start();
    void enter(std::size_t segment);
    void maketable();
    const SmfTempoMap& map_;
    SmfClock clock_;
    bool ready_ = false;
    bool entered_ = false;
    // The division of the clock serves: no step needs the reader's own.
    bool fast_ = false;
    uint32_t divisor_ = 0;
    double inverse_ = 0;  // 1 / divisor_
    uint32_t unit_ = 0;  // of the segment's tempo
    std::size_t segment_ = 0;
    uint64_t nexttick_ = 0;  // where the next segment begins; 2^32 for none
    // The segment's tempo change: where the fast counting starts from.
    uint32_t basetick_ = 0;
    uint64_t basems_ = 0;
    uint32_t baseremainder_ = 0;
    // The last look of the stepped counting (a clock the fast one cannot
    // follow): it goes on from there.
    uint32_t tick_ = 0;
    uint64_t ms_ = 0;
    uint32_t remainder_ = 0;
    // The last look of the fast counting, in whole ms and the rest short of
    // one (in 1/divisor_ ms), and what `delta` ticks more add to them at the
    // stretch's unit: stepms_[delta] * divisor_ + steprest_[delta] is
    // unit_ * delta, the rest below divisor_.
    static constexpr uint32_t kSteps = 128;
    uint32_t attick_ = 0;
    uint64_t atms_ = 0;
    uint32_t atremainder_ = 0;
    uint32_t stepunit_ = 0;  // the unit the table was made for
    bool stepsmade_ = false;
    uint32_t stepms_[kSteps] = {};
    uint32_t steprest_[kSteps] = {};
  };

private:
  struct Segment {
    uint32_t tick;
    uint32_t tempo;
    uint64_t ms;
    uint32_t remainder;
  };
  std::vector<Segment> segments_;  // the first at tick 0 with the default tempo
};

}  // namespace varnix

#endif
