// The floor of a callback reader: the least work that keeps, for every event,
// what a reader of this library's shape owes its subclasses, with the file
// whole in memory (as the bare walker has it) and no buffer window:
//
//   - the track loop calls readevent() through the table of virtual
//     operations, since a subclass may replace it;
//   - time(delta) and exactly one event callback, both virtual;
//   - the state a callback may read is current when it runs: the tick time,
//     the exact millisecond time, the read position, where the event began,
//     the running status;
//   - a callback may stop the read, so the flag is looked at after each;
//   - no event, and no delta time, takes bytes beyond its track.
//
// Nothing else: no progress, no warnings, no meta decoding, no reset
// messages, no pauses.  Its cost per event against the walker's is what the
// shape of the interface itself costs; the real reader's against it is what
// the rest costs.
#ifndef VARNIX_BENCH_FLOORREADER_H
#define VARNIX_BENCH_FLOORREADER_H

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "walker.h"

namespace floorreader {

class Reader {
public:
  explicit Reader(std::vector<unsigned char> file) : file_(std::move(file)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  virtual ~Reader() = default;

  // Every track chunk in file order; 0 when an event could not be read.
  virtual int read();

  virtual int32_t readevent(int32_t end);

  virtual void time(uint32_t) {}
  virtual void noteon(int16_t, int16_t, int16_t) {}
  virtual void noteoff(int16_t, int16_t, int16_t) {}
  virtual void polyaftertouch(int16_t, int16_t, int16_t) {}
  virtual void control(int16_t, int16_t, int16_t) {}
  virtual void program(int16_t, int16_t) {}
  virtual void channelpressure(int16_t, int16_t) {}
  virtual void pitchbend(int16_t, int16_t) {}
  virtual void meta(int16_t, uint32_t, const unsigned char*) {}
  virtual void sysex(uint32_t, const unsigned char*) {}

protected:
  // The exact millisecond time `delta` ticks on.
  void advanceclock(uint32_t delta) {
    if (tickdivisor_ == 0) return;
    const uint64_t total = msremainder_ + uint64_t{msperbeat_} * delta;
    mstime_ += static_cast<uint32_t>(total / tickdivisor_);
    msremainder_ = static_cast<uint32_t>(total % tickdivisor_);
  }
  // The delta time at pos_ within the track: 1 when an event follows it.
  int readdelta(int32_t end, uint32_t& delta) {
    const unsigned char* data = file_.data();
    if (data[pos_] < 0x80 && pos_ + 1 < end) {
      delta = data[pos_++];
      return 1;
    }
    return varlen(end, delta) && pos_ < end;
  }

  // Sets the clock from the header and calls track(start, end) for each
  // track chunk, in file order, while it returns true; false when the file
  // is too short for a header or a call returned false.
  template <class Track>
  bool fortracks(Track track) {
    const int64_t size = static_cast<int64_t>(file_.size());
    if (size < 14) return false;
    const uint32_t division = static_cast<uint32_t>(file_[12]) << 8 | file_[13];
    tickdivisor_ = (division & 0x7FFF) * 1000u;
    for (int32_t at = 14; size - at >= 8;) {
      const unsigned char* head = file_.data() + at;
      const uint32_t length = walker::be32(head + 4);
      at += 8;
      const int32_t end =
          length > static_cast<uint64_t>(size - at) ? static_cast<int32_t>(size) : at + static_cast<int32_t>(length);
      if (head[0] == 'M' && head[1] == 'T' && head[2] == 'r' && head[3] == 'k' && !track(at, end)) return false;
      at = end;
    }
    return true;
  }

  std::vector<unsigned char> file_;
  uint32_t ticks_ = 0;
  uint32_t mstime_ = 0;
  uint32_t msremainder_ = 0;
  uint32_t msperbeat_ = 500000;
  uint32_t tickdivisor_ = 0;
  int32_t pos_ = 0;
  int32_t eventstart_ = 0;
  int16_t runningstatus_ = -1;
  uint8_t abort_ = 0;

private:
  // A variable-length quantity of at most four bytes within the track.
  bool varlen(int32_t end, uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4 && pos_ < end; ++i) {
      const unsigned char byte = file_[static_cast<std::size_t>(pos_++)];
      value = (value << 7) | (byte & 0x7Fu);
      if (byte < 0x80) return true;
    }
    return false;
  }

  int readtrack(int32_t end);
};

// The same floor for reading every track merged in time order: per track
// its read position, end, next time and running status; the next track
// chosen by a tournament (a loser tree, one match per level replayed for the
// track that delivered); time() once a step.  Events due at one time come
// in track order, each track's in file order.
class Merger : public Reader {
public:
  using Reader::Reader;

  int read() override;

private:
  struct Track {
    int32_t pos;
    int32_t end;
    uint64_t time;  // of the next event; kNever when none is left
    int16_t status;
  };
  static constexpr int kPlaceBits = 15;
  static constexpr uint64_t kPlaceMask = (uint64_t{1} << kPlaceBits) - 1;
  static constexpr uint64_t kNever = UINT64_MAX >> kPlaceBits;

  uint64_t playoff(std::size_t node);

  uint64_t replay(uint64_t winner) {
    uint64_t* const tree = tree_.data();
    std::size_t node = (static_cast<std::size_t>(winner & kPlaceMask) + leaves_) / 2;
    while (node > 0) {
      const uint64_t other = tree[node];
      const uint64_t lower = std::min(other, winner);
      tree[node] = other ^ winner ^ lower;
      winner = lower;
      node /= 2;
    }
    tree[0] = winner;
    return winner;
  }

  // One time step: time(), then every event due at that time.
  int step();

  std::vector<Track> tracks_;
  std::vector<uint64_t> tree_;
  std::size_t leaves_ = 1;
};

// Counts what it is handed, as the counting reader does.
template <class Base>
class Counter : public Base {
public:
  using Base::Base;
  uint64_t events() const { return events_; }
  uint64_t deltas() const { return deltas_; }

  void time(uint32_t) override { ++deltas_; }
  void noteon(int16_t, int16_t, int16_t) override { ++events_; }
  void noteoff(int16_t, int16_t, int16_t) override { ++events_; }
  void polyaftertouch(int16_t, int16_t, int16_t) override { ++events_; }
  void control(int16_t, int16_t, int16_t) override { ++events_; }
  void program(int16_t, int16_t) override { ++events_; }
  void channelpressure(int16_t, int16_t) override { ++events_; }
  void pitchbend(int16_t, int16_t) override { ++events_; }
  void meta(int16_t, uint32_t, const unsigned char*) override { ++events_; }
  void sysex(uint32_t, const unsigned char*) override { ++events_; }

private:
  uint64_t events_ = 0;
  uint64_t deltas_ = 0;
};

}  // namespace floorreader

#endif
