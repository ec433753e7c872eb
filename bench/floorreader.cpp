// The floor readers' loops, apart from the classes that count, so that the
// compiler cannot see which callbacks they will call: as with the library.
#include "floorreader.h"

namespace floorreader {

int Reader::read() {
  return fortracks([this](int32_t start, int32_t end) {
    pos_ = start;
    return readtrack(end) != 0;
  });
}

// Decodes one event at pos_, which must be below end, and returns the bytes it took, so 0 can only
// mean failure. State moves before the callback runs, which therefore sees the position past the
// event.
int32_t Reader::readevent(int32_t end) {
  eventstart_ = pos_;
  const unsigned char* data = file_.data();
  int16_t status = data[pos_];
  // A data byte here reuses the previous channel status and stays unconsumed; -1 means the track
  // has set none yet.
  if (status < 0x80) {
    if (runningstatus_ < 0) return 0;
    status = runningstatus_;
  } else {
    ++pos_;
  }
  if (status < 0xF0) {
    // Masking joins 0xC and 0xD, the two kinds with one data byte: 0xD3 & 0xE0 is 0xC0, while 0xE3
    // gives 0xE0 and takes two.
    const int32_t count = (status & 0xE0) == 0xC0 ? 1 : 2;
    if (pos_ + count > end) return 0;
    const int16_t first = data[pos_];
    const int16_t second = count == 2 ? data[pos_ + 1] : 0;
    pos_ += count;
    runningstatus_ = status;
    const int16_t channel = status & 0x0F;
    switch (status >> 4) {
      case 0x8: noteoff(channel, first, second); break;
      case 0x9: second != 0 ? noteon(channel, first, second) : noteoff(channel, first, 0); break;
      case 0xA: polyaftertouch(channel, first, second); break;
      case 0xB: control(channel, first, second); break;
      case 0xC: program(channel, first); break;
      case 0xD: channelpressure(channel, first); break;
      // Low seven bits come first: bytes 0 and 64 give 8192, the centre.
      default: pitchbend(channel, static_cast<int16_t>(first + 128 * second)); break;
    }
  } else if (status == 0xFF || status == 0xF0 || status == 0xF7) {
    const int16_t type = status == 0xFF && pos_ < end ? data[pos_++] : status;
    uint32_t length;
    if (!varlen(end, length) || length > static_cast<uint32_t>(end - pos_)) return 0;
    const unsigned char* body = data + pos_;
    pos_ += static_cast<int32_t>(length);
    if (status == 0xFF) {
      // Bytes 07 A1 20 give 500000. Set before meta(), so the new tempo applies from the next
      // delta on.
      if (type == 0x51 && length == 3) msperbeat_ = uint32_t{body[0]} << 16 | uint32_t{body[1]} << 8 | body[2];
      meta(type, length, body);
    } else {
      sysex(length, body);
    }
  } else {
    return 0;
  }
  return pos_ - eventstart_;
}

// Clock and running status restart with each track, but msperbeat_ carries over from the one
// before.
int Reader::readtrack(int32_t end) {
  ticks_ = 0;
  mstime_ = 0;
  msremainder_ = 0;
  runningstatus_ = -1;
  while (pos_ < end) {
    uint32_t delta;
    if (!readdelta(end, delta)) return 1;  // a delta time with no event behind it ends the track
    time(delta);
    if (abort_) return 0;
    ticks_ += delta;
    advanceclock(delta);
    if (readevent(end) == 0) return 0;
    if (abort_) return 0;
  }
  return 1;
}

int Merger::read() {
  const bool read = fortracks([this](int32_t start, int32_t end) {
    if (tracks_.size() >= kPlaceMask) return true;  // no place left in the tournament
    pos_ = start;
    uint32_t delta = 0;
    const bool plays = start < end && readdelta(end, delta);
    // Empty tracks also take a place, at kNever, so places keep following file order.
    tracks_.push_back(Track{pos_, end, plays ? delta : kNever, -1});
    return true;
  });
  if (!read) return 0;
  // A power of two lets node n have children 2n and 2n+1; five tracks get eight leaves, the spare
  // ones at kNever.
  leaves_ = 1;
  while (leaves_ < tracks_.size()) leaves_ *= 2;
  tree_.assign(leaves_, 0);
  tree_[0] = playoff(1);
  while (step()) {
  }
  return abort_ ? 0 : 1;
}

// Keys hold the time above the place, so the smaller key is the earlier event and ties go to the
// lower track. Each node keeps the loser; the winner is returned upwards.
uint64_t Merger::playoff(std::size_t node) {
  if (node >= leaves_) {
    const std::size_t place = node - leaves_;
    return (place < tracks_.size() ? tracks_[place].time : kNever) << kPlaceBits | place;
  }
  const uint64_t left = playoff(2 * node);
  const uint64_t right = playoff(2 * node + 1);
  tree_[node] = std::max(left, right);
  return std::min(left, right);
}

int Merger::step() {
  const uint64_t top = tree_[0];
  const uint64_t now = top >> kPlaceBits;
  if (now == kNever) return 0;
  // Unsigned subtraction stays right when ticks_ wraps at 32 bits.
  const uint32_t delta = static_cast<uint32_t>(now) - ticks_;
  time(delta);
  if (abort_) return 0;
  ticks_ += delta;
  advanceclock(delta);
  for (uint64_t winner = top; (winner >> kPlaceBits) == now;) {
    const auto place = static_cast<std::size_t>(winner & kPlaceMask);
    Track& track = tracks_[place];
    pos_ = track.pos;
    runningstatus_ = track.status;
    uint64_t next = kNever;
    // Events at gap zero follow directly, without replaying the tournament.
    for (;;) {
      if (readevent(track.end) == 0 || abort_) {
        abort_ = 1;
        return 0;
      }
      uint32_t gap;
      if (pos_ >= track.end || !readdelta(track.end, gap)) break;
      if (gap != 0) {
        next = now + gap;
        break;
      }
    }
    track.pos = pos_;
    track.status = runningstatus_;
    track.time = next;
    // Only this track's key changed, so one leaf-to-root path finds the next winner.
    winner = replay(next << kPlaceBits | place);
  }
  return 1;
}

}  // namespace floorreader
