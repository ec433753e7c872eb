#include "varnix/smfreader.h"

#include <climits>
#include <cstring>
#include <iterator>

#include "varnix/internal.h"

using namespace varnix_detail;

namespace {

constexpr char kMThd[] = {'M', 'T', 'h', 'd'};
constexpr char kMTrk[] = {'M', 'T', 'r', 'k'};
// A Standard MIDI File header carries at least format, tracks and division.
constexpr uint32_t kMinHeaderLength = 6;
// The header is looked for at every offset below this one.
constexpr int32_t kHeaderSearchLimit = 1024;
using varnix::kDefaultTempo;
using varnix::kLargePauseSeconds;

// A time-code division: minus the frames per second in the high byte (29
// stands for the 30000/1001 of the drop-frame code), ticks per frame in the
// low one.  One tick lasts kTimecodeUnit / (fps * ticks per frame) ms, at
// 29.97 frames kDropFrameUnit / (30 * ticks per frame).
constexpr int16_t kDropFrameCode = 29;
constexpr uint32_t kTimecodeUnit = 1000;
constexpr uint32_t kDropFrameUnit = 1001;

// Names of the text meta types 0x01 .. 0x07; 0x08 .. 0x0F have none.
constexpr const char* kTextNames[] = {
    nullptr,  "text",   "copyright", "trackname", "instrument", "lyric",
    "marker", "cuepoint", nullptr,   nullptr,     nullptr,      nullptr,
    nullptr,  nullptr,  nullptr,     nullptr,
};
static_assert(std::size(kTextNames) == kMetaTextLast + 1u);

// The pitch-bend-range unit: after B<n> 65 00 come these 8 bytes, with the
// status byte itself at offsets 1 and 5 and the semitones at offset 7.
constexpr uint8_t kRangeUnitLength = 8;
constexpr uint8_t kRangeUnitTail[] = {0x00, 0x00, kRpnLsb, 0x00, 0x00, 0x00, kDataEntry};
static_assert(std::size(kRangeUnitTail) == kRangeUnitLength - 1u);

// Program change and channel pressure carry one data byte, the other
// channel messages two.
uint16_t channeldatabytes(int16_t status) { return varnix::channeldatabytes(static_cast<uint8_t>(status)); }

uint16_t systemdatabytes(int16_t status) { return varnix::statusinfo(static_cast<uint8_t>(status)).databytes; }

// Adds a length read from the file to an offset; an offset beyond what
// 32 bits can name saturates, so every read there fails cleanly.
int32_t offsetplus(int32_t pos, uint32_t length) {
  const int64_t end = static_cast<int64_t>(pos) + length;
  return end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end);
}

// The frames per second of a time-code division word, 0 for one that names
// no frame rate.
int16_t timecodefps(int16_t division) {
  const int16_t fps = static_cast<int16_t>(-static_cast<int8_t>(static_cast<uint16_t>(division) >> 8));
  return (fps == 24 || fps == 25 || fps == kDropFrameCode || fps == 30) ? fps : 0;
}

// Device numbers 0x10 .. 0x1F of the GS and XG messages all match.
bool matchesreset(const unsigned char* body, int32_t length, const ResetMessage& message) {
  if (static_cast<std::size_t>(length) != message.length) return false;
  for (std::size_t i = 0; i < message.length; ++i) {
    const unsigned char stored = message.bytes[i];
    if (i == 1 && stored >= 0x10 && stored <= 0x1F) {
      if ((body[i] & 0xF0) != (stored & 0xF0)) return false;
    } else if (body[i] != stored) {
      return false;
    }
  }
  return true;
}

}  // namespace

SmfReader::SmfReader(const char* name, FILE* file, uint8_t mode)
    : SmfFile(nullptr, nullptr, 0), options_(0) {
  open(name, file, mode);
}

SmfReader::SmfReader(unsigned char* buffer, int32_t length, uint8_t ownsbuffer)
    : SmfFile(buffer, length, ownsbuffer), options_(0) {
  resetreading();
}

// Every member but options_, which the caller chooses and open() keeps.
void SmfReader::resetreading() {
  resetlook();
  format_ = 0;
  ntracks_ = 0;
  unitsperbeat_ = 0;
  tracknumber_ = 0;
  channel_ = -1;
  ticks_ = 0;
  mstime_ = 0;
  mshigh_ = 0;
  msremainder_ = 0;
  tickdivisor_ = 0;
  msperbeat_ = 0;
  percent_ = 0;
  runningstatus_ = -1;
  chunklength_ = 0;
  trackended_ = 0;
  abort_ = 0;
  chunkstart_ = 0;
  eventstart_ = 0;
  pos_ = 0;
  varlenbytes_ = 0;
}

int SmfReader::open(const char* name, FILE* file, uint8_t mode) {
  resetreading();
  return SmfFile::open(name, file, mode);
}

// A file, or a block of memory given to the constructor.
int SmfReader::hassource() const {
  return file_ != nullptr || (hasbuffer() && !usesinternalbuffer());
}

// ---------------------------------------------------------------- primitives

unsigned char* SmfReader::peek(uint16_t length) { return window(pos_, length); }

unsigned char* SmfReader::getdata(uint16_t length) {
  unsigned char* data = peek(length);
  if (data) {
    pos_ += length;  // the window lies within the file, so this cannot overflow
    return data;
  }
  if (!hasbuffer() || bufsize() == 0) {
    error("out of memory");
  } else if (length > bufsize()) {
    warning("midi event larger than internal bufsize ignored");
  } else if (length != 0) {
    error("unexpected end of file");
    trackended_ = 1;
    abort_ = 1;
  }
  return nullptr;
}

int16_t SmfReader::getbyte() {
  const unsigned char* data = getdata(1);
  return data ? data[0] : -1;
}

int16_t SmfReader::getword() {
  const unsigned char* data = getdata(2);
  return data ? static_cast<int16_t>((data[0] << 8) | data[1]) : 0;
}

uint32_t SmfReader::gettriple() {
  const unsigned char* data = getdata(3);
  return data ? (uint32_t{data[0]} << 16) | (uint32_t{data[1]} << 8) | data[2] : 0;
}

uint32_t SmfReader::getlong() {
  const unsigned char* data = getdata(4);
  return data ? (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                    (uint32_t{data[2]} << 8) | data[3]
              : 0;
}

const unsigned char* SmfReader::refilllook() {
  const unsigned char* bytes = peek(kLookLength);
  if (!bytes) return nullptr;
  std::memcpy(look_, bytes, kLookLength);
  lookpos_ = pos_;
  return look_;
}

// Most delta times are a single byte: one look decides.
inline uint32_t SmfReader::readdelta() {
  const unsigned char* first;
  if (!lookat(1, first)) first = peek(1);
  if (first) {
    if (first[0] < 0x80) {
      ++pos_;
      varlenbytes_ = 1;
      return first[0];
    }
  }
  return getlongvarlen();
}

uint32_t SmfReader::getvarlen() { return readdelta(); }

uint32_t SmfReader::getlongvarlen() {
  uint32_t value = 0;
  // The number among the bytes the file has from here, at most its four.
  const uint16_t room = available(pos_);
  const auto n = static_cast<uint16_t>(room < 4 ? room : 4);
  const unsigned char* bytes = n > 0 ? peek(n) : nullptr;
  const int k = bytes ? varnix::decodevarlen(bytes, bytes + n, value) : 0;
  if (k > 0) {
    pos_ += k;
    varlenbytes_ = static_cast<uint8_t>(k);
    return value;
  }
  // The file ends inside the number (or its bytes cannot be had at once):
  // byte by byte, so that the read that fails says why, as every read does.
  value = 0;
  varlenbytes_ = 0;
  while (varlenbytes_ < 4) {
    const int16_t byte = getbyte();
    if (byte < 0) {
      error("unexpected end of file");
      abort_ = 1;
      return 0;
    }
    ++varlenbytes_;
    value = (value << 7) + (static_cast<uint32_t>(byte) & 0x7F);
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

// Whether the variable-length quantity at pos_ ends before `end`, which lies
// within the file.
bool SmfReader::varlenfits(int32_t end) {
  const int32_t room = end - pos_;
  if (room <= 0) return false;
  const auto n = static_cast<uint16_t>(room < 4 ? room : 4);
  const unsigned char* bytes = peek(n);
  if (!bytes) return true;  // the read itself reports what went wrong
  uint32_t value;
  return varnix::decodevarlen(bytes, bytes + n, value) > 0;
}

int32_t SmfReader::trackdataend(int32_t start, uint32_t length) { return offsetplus(start, length); }

int SmfReader::readtrackdelta(int32_t end, uint32_t& delta) {
  const int32_t start = pos_;
  delta = 0;
  if (start >= end) return 0;
  const unsigned char* first = peek(1);
  if (first && first[0] < 0x80) {
    ++pos_;
    varlenbytes_ = 1;
    delta = first[0];
  } else {
    // Beyond the end of the file the read fails and says so; within it, a
    // quantity that runs past the chunk would take the next chunk's bytes.
    if (boundedbytrack(start, end) && !varlenfits(end)) {
      trackgarbage(start, end);
      pos_ = end;
      return 0;
    }
    delta = getlongvarlen();
    if (abort_) return 0;
  }
  if (pos_ >= end) {
    // A delta time with no event behind it.
    trackgarbage(start, end);
    return 0;
  }
  return 1;
}

void SmfReader::trackgarbage(int32_t from, int32_t end) {
  const int32_t last = end < midilength() ? end : midilength();
  if (from >= last) return;
  char message[64];
  std::snprintf(message, sizeof message, "%ld bytes garbage at end of track %d",
                static_cast<long>(last - from), tracknumber_);
  warning(message);
}

int SmfReader::skip(int32_t length) {
  if (length < 0 || static_cast<int64_t>(pos_) + length > midilength()) return 0;
  pos_ += length;
  return 1;
}

void SmfReader::setchannel(int16_t channel) {
  VARNIX_REQUIRE(channel >= -1 && channel <= 15);
  channel_ = channel;
}

// ---------------------------------------------------------------- header

void SmfReader::setclock() {
  msperbeat_ = kDefaultTempo;
  if (unitsperbeat_ >= 0) {
    tickdivisor_ = static_cast<uint32_t>(int32_t{unitsperbeat_} * 1000);
    return;
  }
  // Real time from the division alone; a word that names no frame rate
  // leaves the clock standing, as a division of 0 does.
  const int16_t fps = timecodefps(unitsperbeat_);
  const uint32_t ticksperframe = static_cast<uint32_t>(unitsperbeat_) & 0xFF;
  tickdivisor_ = (fps == kDropFrameCode ? 30u : static_cast<uint32_t>(fps)) * ticksperframe;
}

uint32_t SmfReader::timecodeunit() const {
  return timecodefps(unitsperbeat_) == kDropFrameCode ? kDropFrameUnit : kTimecodeUnit;
}

int32_t SmfReader::findheader() {
  int32_t candidate = 0;
  // Other data may stand before the header (a MacBinary or RIFF wrapper, for
  // instance); every offset below the search limit is tried, and all of a
  // window that starts there.
  while (candidate < kHeaderSearchLimit && midilength() > candidate) {
    const uint16_t n = available(candidate);
    pos_ = candidate;
    const unsigned char* bytes = peek(n);
    if (!bytes || n < sizeof kMThd) break;
    for (uint16_t i = 0; i + sizeof kMThd <= n; ++i) {
      if (std::memcmp(bytes + i, kMThd, sizeof kMThd) == 0) {
        pos_ = candidate + i;
        return pos_;
      }
    }
    candidate += n - (sizeof kMThd - 1);
    if (midilength() - candidate < static_cast<int32_t>(sizeof kMThd)) break;
  }
  pos_ = 0;
  return -1;
}

int32_t SmfReader::headerchunk(uint32_t& length) {
  length = 0;
  const int32_t start = findheader();
  const unsigned char* id = start < 0 ? nullptr : getdata(sizeof kMThd);
  if (!id || std::memcmp(id, kMThd, sizeof kMThd) != 0) return -1;
  length = getlong();
  return start;
}

void SmfReader::headerwords() {
  ntracks_ = getword();
  unitsperbeat_ = getword();
  setclock();
}

int SmfReader::readheader() {
  abort_ = 0;
  highdatatracks_.clear();
  if (!hassource()) return 0;

  uint32_t length;
  const int32_t start = headerchunk(length);
  if (start < 0) {
    error("missing midi header MThd");
    return 0;
  }
  chunklength_ = static_cast<int32_t>(length);
  chunkstart_ = start;
  if (static_cast<uint32_t>(chunklength_) < kMinHeaderLength) {
    error("illegal midi header");
    return 0;
  }
  format_ = getword();
  if (format_ < 0 || format_ > 2) {
    error("invalid midi version");
    return 0;
  }
  headerwords();
  if (format_ == 0 && ntracks_ > 1) warning("wrong midi type");
  if (unitsperbeat_ < 0 && timecodefps(unitsperbeat_) == 0) {
    char message[96];
    std::snprintf(message, sizeof message, "time-code division of %d frames a second: not 24, 25, 29 or 30, no milliseconds",
                  -static_cast<int8_t>(static_cast<uint16_t>(unitsperbeat_) >> 8));
    warning(message);
  }

  header(format_, ntracks_, unitsperbeat_);

  // Header bytes beyond the six known ones are skipped unread.
  pos_ = offsetplus(offsetplus(chunkstart_, kChunkHeadLength), static_cast<uint32_t>(chunklength_));
  if (abort_) return 0;
  chunkstart_ = 0;
  return 1;
}

int32_t SmfReader::seektrack(int16_t number) {
  if (number <= 0) return -1;
  uint32_t length;
  const int32_t start = headerchunk(length);
  if (start < 0) return -1;
  format_ = getword();
  headerwords();
  pos_ = offsetplus(offsetplus(start, kChunkHeadLength), length);
  if (ntracks_ < number) return -1;

  for (tracknumber_ = 1; tracknumber_ < number; ++tracknumber_) {
    const unsigned char* id = getdata(sizeof kMTrk);
    if (!id || std::memcmp(id, kMTrk, sizeof kMTrk) != 0) return -1;
    const uint32_t tracklength = getlong();
    pos_ = offsetplus(pos_, tracklength);
  }
  eventstart_ = pos_;
  return pos_;
}

// ---------------------------------------------------------------- whole file

int SmfReader::read() {
  abort_ = 0;
  eventstart_ = pos_;
  if (!readheader()) return 0;
  eventstart_ = pos_;
  for (int32_t number = 1; number <= ntracks_; ++number) {
    tracknumber_ = static_cast<int16_t>(number);
    if (!readtrack(tracknumber_)) return 0;
  }
  trailing();
  if (pos_ >= midilength()) {
    percent_ = 100;
    progress(100);
  }
  endoffile();
  return 1;
}

int SmfReader::readtrack(int16_t number) {
  chunkstart_ = pos_;
  if (abort_) return 0;
  trackended_ = 0;
  ticks_ = 0;
  mstime_ = 0;
  mshigh_ = 0;
  msremainder_ = 0;
  runningstatus_ = -1;
  eventstart_ = pos_;

  const unsigned char* id = getdata(sizeof kMTrk);
  if (!id || std::memcmp(id, kMTrk, sizeof kMTrk) != 0) {
    error("missing midi track MTrk");
    return 0;
  }
  chunklength_ = static_cast<int32_t>(getlong());
  channel_ = scanchannel(chunklength_);
  track(number, chunklength_, channel_);

  chunkstart_ = pos_;
  eventstart_ = pos_;
  // The length field is an unsigned count; a chunk that claims more than the
  // file holds ends where reading fails.
  const int32_t end = trackdataend(chunkstart_, static_cast<uint32_t>(chunklength_));
  runningstatus_ = -1;

  if (!(options_ & skipevents)) {
    // The percentage changes about a hundred times in a whole read: keep the
    // range of positions that give the last one computed (samefrom and its
    // width), and divide only when the read position leaves it.
    const int64_t length = midilength();
    int64_t samefrom = 0;
    uint64_t samewidth = 0;
    while (!trackended_ && static_cast<uint32_t>(pos_) < static_cast<uint32_t>(end)) {
      // Only a new range can hold a new percentage.
      if (static_cast<uint64_t>(pos_ - samefrom) >= samewidth && length > 0) {
        const int64_t p = int64_t{pos_} * 100 / length;
        const auto percent = static_cast<int16_t>(p);
        samefrom = (p * length + 99) / 100;
        samewidth = static_cast<uint64_t>(((p + 1) * length + 99) / 100 - samefrom);
        if (percent != percent_) {
          percent_ = percent;
          progress(percent);
        }
      }
      uint32_t delta;
      if (!shortdelta(end, delta)) {
        uint32_t read = 0;  // a copy, kept in a register across callbacks
        if (!readtrackdelta(end, read)) break;
        delta = read;
        if (delta >= kLargeDelta && !(options_ & keeplongpauses)) {
          largepause(delta);
          trackended_ = 1;
          break;
        }
      }
      time(delta);
      if (abort_) return 0;
      ticks_ += delta;
      advanceclock(delta);
      if (readevent(end) == 0) {
        trackended_ = 0;
        return 0;
      }
      if (abort_) return 0;
    }
  }
  // A failed read ends the whole read, not just this track.
  if (abort_) return 0;
  trackended_ = 0;
  pos_ = end;
  eventstart_ = pos_;
  endtrack(number);
  return 1;
}

void SmfReader::trailing() {
  // A negative track count is a header fault of its own, said by the caller.
  if (ntracks_ < 0 || pos_ < 0 || pos_ >= midilength()) return;
  const int32_t count = midilength() - pos_;
  const unsigned char* head = count >= 4 ? window(pos_, 4) : nullptr;
  const bool chunk = head && std::memcmp(head, kMTrk, sizeof kMTrk) == 0;
  char message[96];
  std::snprintf(message, sizeof message, "%ld bytes after the last track%s", static_cast<long>(count),
                chunk ? ", beginning with a track chunk the header does not count" : "");
  warning(message);
}

int16_t SmfReader::scanchannel(int32_t length) {
  if (options_ & skipevents) return -1;
  // Only what the buffer window holds is scanned, and only in memory: the
  // scan must stay cheap, and it reads nothing, reports nothing and fails
  // nothing.  Whatever it cannot step over ends it; the track's own read
  // meets the same bytes and reports them.
  uint16_t count = available(pos_);
  if (static_cast<uint32_t>(length) < count) count = static_cast<uint16_t>(length);
  const unsigned char* bytes = peek(count);
  if (!bytes) return -1;
  const int32_t n = count;

  int16_t channel = -1;
  uint8_t running = 0;
  const unsigned char* p = bytes;
  const unsigned char* const stop = bytes + n;
  while (p < stop) {
    if (p[0] < 0x80) {  // the delta time; most have one byte
      ++p;
    } else {
      uint32_t skipped;
      const int k = varnix::decodevarlen(p, stop, skipped);
      if (k == 0) break;
      p += k;
    }
    if (p >= stop) break;
    int16_t eventchannel = -1;
    // A channel message's channel counts even when the window cuts its data
    // bytes: the scan ends there all the same.
    uint32_t size = varnix::onchannel(p, running, [&](unsigned status, const unsigned char*, uint32_t taken) {
      eventchannel = static_cast<int16_t>(status & 0x0F);
      running = static_cast<uint8_t>(status);
      return taken;
    });
    if (size == 0) {
      // Of system exclusive only messages (F0) are stepped over: an escape
      // packet (F7) ends the scan.
      if (p[0] == varnix::kSysexEscape) break;
      varnix::DecodedEvent event;
      const auto left = static_cast<std::size_t>(stop - p);
      if (varnix::decodeevent(p, left, left, false, running, event) != varnix::Decoded::event) break;
      size = event.size;
    }
    p += size;
    if (eventchannel >= 0) {
      if (channel == -1) {
        channel = eventchannel;
      } else if (eventchannel != channel) {
        channel = -2;
        break;
      }
    }
  }
  return channel;
}

// ---------------------------------------------------------------- events

// Decodes a channel message whose data bytes `read` the caller has consumed;
// `end` is where the track's data end.
inline void SmfReader::channelmessage(int16_t status, const unsigned char* read, int32_t end) {
  // Most messages of a busy track are notes with valid data bytes, delivered
  // decoded: no warning, no raw event, nothing to copy.
  if ((status & 0xE0) == 0x80 && (read[0] | read[1]) < 0x80 && !(options_ & rawnote)) {
    runningstatus_ = status;
    if ((status & 0xF0) == 0x90 && read[1] != 0) {
      noteon(status & 0x0F, read[0], read[1]);
    } else {
      noteoff(status & 0x0F, read[0], read[1]);
    }
    return;
  }
  decodechannel(status, read, end);
}

int32_t SmfReader::readevent(int32_t end) {
  if (abort_) return 0;
  eventstart_ = pos_;

  // A channel message, with its status byte or under running status, lies
  // within the next three bytes: one look at them serves the grammar's
  // inline decoding.  Other events, channel messages too close to the end of
  // the file for that look, and those that would run past the track's end
  // are read step by step below.
  const unsigned char* bytes;
  if (lookat(kEventLook, bytes) &&
      varnix::onchannel(bytes, runningstatus_,
                        [&](unsigned status, const unsigned char* data, uint32_t size) {
                          const int32_t next = pos_ + static_cast<int32_t>(size);
                          if (next > end) return 0;
                          pos_ = next;
                          channelmessage(static_cast<int16_t>(status), data, end);
                          return 1;
                        })) {
    return pos_ - eventstart_;
  }
  return readeventstepwise(end);
}

// An event that begins within the track must end within it.  Where the
// track claims more bytes than the file holds, the end of the file is the
// limit instead, and a read past it fails as it would anywhere.
bool SmfReader::boundedbytrack(int32_t start, int32_t end) const { return start < end && end <= midilength(); }

// An event beginning at `start` that would run past the track's end at
// `end`: its bytes are garbage, and the track ends where its data end.
int32_t SmfReader::cutevent(int32_t start, int32_t end) {
  trackgarbage(start, end);
  pos_ = end;
  return 1;
}

// readevent for what the look at three bytes does not serve, from the first
// byte of the event on.
int32_t SmfReader::readeventstepwise(int32_t end) {
  const bool bounded = boundedbytrack(eventstart_, end);
  int16_t status;
  const unsigned char* next = peek(1);
  if (next && next[0] < 0x80 && runningstatus_ >= 0) {
    status = runningstatus_;  // the byte is the first data byte
  } else if (next) {
    status = next[0];  // the byte just looked at is consumed as getbyte() would
    ++pos_;
  } else {
    status = getbyte();
    if (status < 0) return 0;
  }

  eventstatus_ = static_cast<uint8_t>(status);
  int ok = 1;
  char message[40];
  // A status a subclass left outside a byte's range is no command at all.
  const varnix::EventKind kind = (status & ~0xFF) == 0 ? varnix::statusinfo(static_cast<uint8_t>(status)).kind
                                                        : varnix::EventKind::data;
  switch (kind) {
    case varnix::EventKind::sysex: ok = readsysex(end); break;
    case varnix::EventKind::meta: ok = readmeta(end); break;
    case varnix::EventKind::system: {
      const int32_t count = systemdatabytes(status);
      if (bounded && pos_ + count > end) return cutevent(eventstart_, end);
      ok = systemmessage(status);
      break;
    }
    case varnix::EventKind::undefined:
      std::snprintf(message, sizeof message, "unexpected command byte %02X", status);
      error(message);
      return 0;
    case varnix::EventKind::channel: {
      const uint16_t count = channeldatabytes(status);
      if (bounded && pos_ + count > end) return cutevent(eventstart_, end);
      const unsigned char* data = getdata(count);
      if (!data) return 0;
      channelmessage(status, data, end);
      break;
    }
    case varnix::EventKind::data:
      std::snprintf(message, sizeof message, "illegal midi command %02X", status & 0xFF);
      error(message);
      return 0;
  }
  if (!ok) return 0;
  return pos_ - eventstart_;
}

// `read`: the data bytes, already consumed by the caller.
void SmfReader::decodechannel(int16_t status, const unsigned char* read, int32_t end) {
  const int16_t channel = status & 0x0F;
  const int16_t kind = status & 0xF0;
  const uint16_t count = channeldatabytes(status);
  // A copy keeps the bytes valid whatever the callbacks below do to the
  // buffer window.
  unsigned char data[2] = {read[0], count == 2 ? read[1] : uint8_t{0}};
  runningstatus_ = status;
  const int16_t first = data[0];
  const int16_t second = data[1];
  // Bytes of 128 or more that no message of its own names below: key and
  // channel pressure, pitch bend, a controller number.
  if ((first | second) >= 0x80) {
    const bool named = kind <= 0x90 || kind == 0xC0 || (kind == 0xB0 && first < 0x80);
    if (!named) highdata(first >= 0x80 ? first : second);
  }

  switch (kind) {
    case 0x80:
    case 0x90:
      if (first >= 0x80) warning("invalid note value used");
      if (second >= 0x80) warning("invalid note velocity used");
      if (options_ & rawnote) {
        event(status, 2, data);
      } else if (kind == 0x90 && second != 0) {
        noteon(channel, first, second);
      } else {
        noteoff(channel, first, second);
      }
      break;
    case 0xA0:
      if (options_ & rawpolyaftertouch) {
        event(status, 2, data);
      } else {
        polyaftertouch(channel, first, second);
      }
      break;
    case 0xB0:
      if (second >= 0x80) warning("invalid control value used");
      if (options_ & rawcontrol) {
        event(status, 2, data);
      } else if (options_ & plaincontrol) {
        control(channel, first, second);
      } else {
        controlchange(status, first, second, end);
      }
      break;
    case 0xC0:
      if (first >= 0x80) warning("invalid program used");
      if (options_ & rawprogram) {
        event(status, 1, data);
      } else {
        program(channel, first);
      }
      break;
    case 0xD0:
      if (options_ & rawchannelpressure) {
        event(status, 1, data);
      } else {
        channelpressure(channel, first);
      }
      break;
    default:  // 0xE0
      if (options_ & rawpitchbend) {
        event(status, 2, data);
      } else {
        // Out-of-range data bytes give values above 16383, kept in 16 bits.
        pitchbend(channel, static_cast<int16_t>(first + 128 * second));
      }
      break;
  }
}

void SmfReader::controlchange(int16_t status, int16_t controller, int16_t value, int32_t end) {
  const int16_t channel = status & 0x0F;
  switch (controller) {
    case kBankSelect: bankselect(channel, value); break;
    case kModulation: modulation(channel, value); break;
    case kBreath: breath(channel, value); break;
    case kFoot: foot(channel, value); break;
    case kPortamentoTime: portamentotime(channel, value); break;
    case kDataEntry: dataentry(channel, value); break;
    case kVolume: volume(channel, value); break;
    case kPan: pan(channel, value); break;
    case kExpression: expression(channel, value); break;
    case kBankSelectLsb: bankselectlsb(channel, value); break;
    case kSustain: sustain(channel, value); break;
    case kReverb: reverb(channel, value); break;
    case kChorus: chorus(channel, value); break;
    case kDataIncrement: dataincrement(channel, value); break;
    case kDataDecrement: datadecrement(channel, value); break;
    case kRpnLsb: rpnlsb(channel, value); break;
    case kRpnMsb: {
      // Registered parameter 0/0 (pitch-bend sensitivity) followed at once
      // by its data entry, each message with its own status byte: one unit,
      // all of it within the track.
      const bool fits = int64_t{pos_} + kRangeUnitLength <= end;
      const unsigned char* unit = value == 0 && fits ? peek(kRangeUnitLength) : nullptr;
      bool isunit = unit != nullptr;
      for (uint8_t i = 0; isunit && i < kRangeUnitLength - 1; ++i) {
        const unsigned char expected =
            (i == 1 || i == 5) ? static_cast<unsigned char>(status) : kRangeUnitTail[i];
        if (unit[i] != expected) isunit = false;
      }
      if (isunit) {
        const int16_t semitones = unit[kRangeUnitLength - 1];
        if (getdata(kRangeUnitLength)) {
          pitchbendrange(channel, semitones);
          break;
        }
      }
      rpnmsb(channel, value);
      break;
    }
    default: control(channel, controller, value); break;
  }
}

int SmfReader::systemmessage(int16_t status) {
  const uint16_t count = systemdatabytes(status);
  const unsigned char* data = nullptr;
  if (count > 0) {
    data = getdata(count);
    if (!data) return 0;
    if (data[0] >= 0x80 || (count == 2 && data[1] >= 0x80)) highdata(data[0] >= 0x80 ? data[0] : data[1]);
  }
  if (options_ & rawsystem) {
    event(status, count, data);
    return 1;
  }
  switch (status) {
    case varnix::kSongPosition: songposition(static_cast<int16_t>(data[0] + 128 * data[1])); break;
    case varnix::kSongSelect: songselect(data[0]); break;
    case varnix::kTuneRequest: tunerequest(); break;
    case varnix::kTimingClock: timingclock(); break;
    case varnix::kStart: start(); break;
    case varnix::kContinue: continueplay(); break;
    case varnix::kStop: stop(); break;
    default: activesensing(); break;  // kActiveSensing
  }
  return 1;
}

// A byte of 128 or more where a data byte belongs (a status byte, or
// damage) is kept as read, as stored files and their dumps rely on; said
// once per track where no message of its own says it.
void SmfReader::highdata(int16_t byte) {
  const auto track = static_cast<std::size_t>(tracknumber_ > 0 ? tracknumber_ : 0);
  if (track < highdatatracks_.size() && highdatatracks_[track]) return;
  if (track >= highdatatracks_.size()) highdatatracks_.resize(track + 1, 0);
  highdatatracks_[track] = 1;
  char message[80];
  std::snprintf(message, sizeof message, "data byte %02X above 127", byte & 0xFF);
  warning(message);
}

int SmfReader::fitswindow(int32_t pos, uint32_t length) const { return available(pos) >= length ? 1 : 0; }

int SmfReader::fitswithspare(int32_t pos, uint32_t length) const { return available(pos) > length ? 1 : 0; }

int SmfReader::readmeta(int32_t end) {
  // The status byte lies just behind.
  const int32_t start = pos_ - 1;
  const bool bounded = boundedbytrack(start, end);
  if (bounded && pos_ >= end) return cutevent(start, end);
  // A type or length that cannot be read makes no event.
  const int16_t type = getbyte();
  if (type < 0) return 0;
  if (bounded && !varlenfits(end)) return cutevent(start, end);
  const uint32_t length = getvarlen();  // at most 28 bits
  if (abort_) return 0;
  const int32_t dataoffset = pos_;
  if (bounded && int64_t{dataoffset} + length > end) return cutevent(start, end);
  int ok = 1;
  // Data that run past the end of the file exist neither in the window nor
  // as a region of the file that a callee could copy: the event is cut off.
  if (int64_t{dataoffset} + length > midilength()) {
    error("unexpected end of file");
    trackended_ = 1;
    abort_ = 1;
    return 0;
  }

  if (options_ & rawsystem) {
    // The whole event from its type byte on.
    const int32_t start = dataoffset - varlenbytes_ - 1;
    const uint32_t size = length + varlenbytes_ + 1;
    pos_ = start;
    if (fitswindow(start, size)) {
      const unsigned char* data = getdata(static_cast<uint16_t>(size));
      if (data) {
        event(kMeta, static_cast<uint16_t>(size), data);
      } else {
        ok = 0;
      }
    } else {
      fileevent(kMeta, regionfile(), start, static_cast<int32_t>(size));
    }
  } else if ((options_ & rawmeta) && type != kMetaEndOfTrack) {
    if (fitswithspare(dataoffset, length)) {
      const unsigned char* data = getdata(static_cast<uint16_t>(length));
      if (data || length == 0) {
        meta(type, static_cast<uint16_t>(length), data);
      } else {
        ok = 0;
      }
    } else {
      filemeta(type, regionfile(), dataoffset, static_cast<int32_t>(length));
    }
  } else if (!fitswindow(dataoffset, length)) {
    filemeta(type, regionfile(), dataoffset, static_cast<int32_t>(length));
  } else if (type == kMetaEndOfTrack) {
    // The length is not tested: its data, if any, count as trailing bytes.
    trackgarbage(pos_, end);
    endoftrack();
  } else {
    // The data fit the window, whose length is a 16-bit count.
    const auto count = static_cast<uint16_t>(length);
    const unsigned char* data = getdata(count);
    metabytes_ = data;
    if (!data && count != 0) {
      ok = 0;
    } else if (type == kMetaSequenceNumber && count == 2) {
      sequencenumber(static_cast<int16_t>((data[0] << 8) | data[1]));
    } else if (type >= 0x01 && type <= kMetaTextLast) {
      text(type, count, kTextNames[type], data);
    } else if (type == kMetaChannelPrefix && count == 1) {
      channelprefix(data[0]);
    } else if (type == kMetaPort && count == 1) {
      port(data[0]);
    } else if (type == kMetaTempo && count == 3) {
      msperbeat_ = (uint32_t{data[0]} << 16) | (uint32_t{data[1]} << 8) | data[2];
      tempo(msperbeat_);
    } else if (type == kMetaSmpteOffset && count == 5) {
      smpteoffset((data[0] >> 5) & 0x07, data[0] & 0x1F, data[1], data[2], data[3], data[4]);
    } else if (type == kMetaTimeSignature && count == 4) {
      const int16_t denom = data[1] < 16 ? static_cast<int16_t>(1u << data[1]) : 0;
      timesignature(data[0], denom, data[2], data[3]);
    } else if (type == kMetaKeySignature && count == 2) {
      const auto sharpsflats = static_cast<int8_t>(data[0]);
      const auto minor = static_cast<int8_t>(data[1]);
      if (sharpsflats >= -7 && sharpsflats <= 7 && (minor == 0 || minor == 1)) {
        keysignature(sharpsflats, minor);
      } else {
        const unsigned char copy[2] = {data[0], data[1]};
        meta(type, 2, copy);
      }
    } else {
      meta(type, count, data);
    }
  }
  metabytes_ = nullptr;
  // Whatever a handler read of the data, the next event follows them.
  pos_ = offsetplus(dataoffset, length);
  return ok;
}

int SmfReader::readsysex(int32_t end) {
  const bool bounded = boundedbytrack(pos_ - 1, end);  // behind the status byte
  const int32_t length = end > pos_ ? sysexlength(end - pos_) : 0;
  if (length == 0) {
    // With the rest of the track in the file and no F7 in it, the track's
    // remaining bytes form no event; a search that ran into the end of the
    // file ends the read.
    if (bounded && !abort_) {
      warning("end of sysex not found");
      pos_ = end;
      return 1;
    }
    error("end of sysex not found");
    return 0;
  }
  const int32_t dataoffset = pos_;
  // sysex() counts its length in 16 signed bits; a longer body (possible only
  // in a large memory block) goes the way of one that does not fit.
  if (fitswithspare(dataoffset, static_cast<uint32_t>(length)) && length <= INT16_MAX) {
    const unsigned char* data = getdata(static_cast<uint16_t>(length));
    if (!data) return 0;
    if (!(options_ & plainsysex)) {
      if (matchesreset(data, length, kResetMessages[kResetGm])) {
        gmreset();
      } else if (matchesreset(data, length, kResetMessages[kResetGs])) {
        gsreset();
      } else if (matchesreset(data, length, kResetMessages[kResetGsExit])) {
        gsexit();
      } else if (matchesreset(data, length, kResetMessages[kResetXg])) {
        xgreset();
      } else {
        sysex(static_cast<int16_t>(length), data);
      }
    } else if (options_ & rawsystem) {
      event(kSysex, static_cast<uint16_t>(length), data);
    } else {
      sysex(static_cast<int16_t>(length), data);
    }
  } else {
    // The body's last byte has been seen, so it lies within the file.
    skip(length);
    if (options_ & rawsystem) {
      fileevent(kSysex, regionfile(), dataoffset, length);
    } else {
      filesysex(regionfile(), dataoffset, length);
    }
  }
  return 1;
}

int32_t SmfReader::sysexlength(int32_t maxlength) {
  if (maxlength <= 0) return 0;
  const int32_t start = pos_;
  uint16_t n = available(start);
  if (static_cast<uint32_t>(maxlength) < n) n = static_cast<uint16_t>(maxlength);
  const unsigned char* bytes = peek(n);
  if (!bytes) return 0;

  // The standard form: a variable-length prefix gives the body's length;
  // it counts only when one of its four bytes ends it.
  uint32_t length = 0;
  int32_t k = varnix::decodevarlen(bytes, bytes + n, length);
  if (k == 4 && bytes[3] >= 0x80) k = 0;
  if (k > 0) {
    const int64_t stated = k + int64_t{length};  // offset after the body
    if (k <= 2 && stated <= n && bytes[stated - 1] == kEox) {
      pos_ = start + k;
      return static_cast<int32_t>(length);
    }
    if (length > 0 && stated <= maxlength) {
      pos_ = static_cast<int32_t>(start + stated - 1);
      const unsigned char* last = peek(1);
      if (last && last[0] == kEox) {
        pos_ = start + k;
        return static_cast<int32_t>(length);
      }
      bytes = nullptr;  // the buffer may have moved
    }
  }

  // No usable prefix: the body runs to the first F7, searched first in the
  // bytes at hand and then byte by byte across the rest of the track.
  pos_ = start;
  int32_t count = 1;
  if (bytes || (bytes = peek(n)) != nullptr) {
    if (const void* eox = std::memchr(bytes, kEox, n)) {
      return static_cast<int32_t>(static_cast<const unsigned char*>(eox) - bytes) + 1;
    }
    pos_ = start + n;
    count = n + 1;
  }
  for (; count <= maxlength; ++count) {
    const unsigned char* byte = getdata(1);
    if (!byte) break;
    if (byte[0] == kEox) {
      pos_ = start;
      return count;
    }
  }
  pos_ = start;
  return 0;
}

// ---------------------------------------------------------------- time

void SmfReader::addticks(uint32_t delta, uint32_t& ms, uint32_t& remainder) {
  ms = mstime_;
  remainder = msremainder_;
  if (delta == 0 || tickdivisor_ == 0) return;
  // One tick lasts unit / tickdivisor_ ms.
  const uint32_t unit = tickunit();

  // An hour or more (estimated in whole seconds), or 2^24 ticks or more, is
  // taken for damaged data.  Below 1000 ticks the estimate is 0 seconds, so
  // the division it needs is left out there.
  if (delta >= kLargeDelta ||
      (delta >= 1000 && (delta / 1000) * (unit / tickdivisor_) >= kLargePauseSeconds)) {
    largepause(delta);
    // Kept, the pause counts in full like any other.
    if (!(options_ & keeplongpauses)) {
      trackended_ = 1;
      ms = (unit / tickdivisor_) * delta;
      remainder = 0;
      return;
    }
  }

  // Where the 32-bit loop below never overflows, its result in one step.
  if (remainder < tickdivisor_ && tickdivisor_ <= INT32_MAX) {
    ms += exactstep(delta, unit, remainder);
    return;
  }

  // `whole` ms and `fraction` 1/tickdivisor_ ms a tick.
  const uint32_t whole = unit / tickdivisor_;
  const uint32_t fraction = unit % tickdivisor_;
  if (fraction == 0) {
    ms += whole * delta;
    return;
  }
  // The fractions are summed exactly; each pass takes as many ticks as the
  // remainder can absorb without overflowing 32 bits.
  while (delta > 0) {
    uint32_t n = (UINT32_MAX - remainder) / fraction;
    if (n > delta) {
      n = delta;
    } else if (n == 0) {
      n = 1;
    }
    ms += whole * n;
    remainder += fraction * n;
    delta -= n;
    ms += remainder / tickdivisor_;
    remainder %= tickdivisor_;
  }
}

uint32_t SmfReader::mstoticks(uint32_t ms, uint32_t remainder) {
  const uint32_t unit = tickunit();
  if (unit == 0) return ticks_;
  const bool ahead = mstime_ < ms || (mstime_ == ms && msremainder_ <= remainder);
  uint32_t dm;
  uint64_t dr;
  if (ahead) {
    dm = ms - mstime_;
    if (msremainder_ <= remainder) {
      dr = remainder - msremainder_;
    } else {
      dr = uint64_t{remainder} + tickdivisor_ - msremainder_;
      --dm;
    }
  } else {
    dm = mstime_ - ms;
    if (msremainder_ >= remainder) {
      dr = msremainder_ - remainder;
    } else {
      dr = uint64_t{msremainder_} + tickdivisor_ - remainder;
      --dm;
    }
  }
  // Whole ticks in the distance; 64 bits hold dm * tickdivisor_ + dr exactly.
  const uint64_t count = (uint64_t{dm} * tickdivisor_ + dr) / unit;
  const auto ticks = static_cast<uint32_t>(count);
  return ahead ? ticks_ + ticks : ticks_ - ticks;
}

uint32_t SmfReader::tickstomicros(uint32_t ticks, uint32_t msperbeat) {
  VARNIX_REQUIRE(unitsperbeat_ != 0);
  const auto units = static_cast<uint32_t>(int32_t{unitsperbeat_});
  // Dividing the larger factor first keeps the product within 32 bits.
  if (ticks > msperbeat) return (ticks / units) * msperbeat;
  return (msperbeat / units) * ticks;
}

uint32_t SmfReader::microstoticks(uint32_t micros, uint32_t msperbeat) {
  VARNIX_REQUIRE(unitsperbeat_ != 0);
  VARNIX_REQUIRE(msperbeat > 0);
  auto units = static_cast<uint32_t>(int32_t{unitsperbeat_});
  while (msperbeat % 2 == 0) {
    if (units % 2 == 0) {
      units /= 2;
    } else if (micros % 2 == 0) {
      micros /= 2;
    } else {
      break;
    }
    msperbeat /= 2;
  }
  if (micros < 65536) return micros * units / msperbeat;
  return micros / msperbeat * units;
}

// ---------------------------------------------------------------- callbacks

void SmfReader::header(int16_t, int16_t, int16_t) {}
void SmfReader::track(int16_t, int32_t, int16_t) {}
void SmfReader::endtrack(int16_t) {}
void SmfReader::time(uint32_t) {}
void SmfReader::event(int16_t, uint16_t, const unsigned char*) {}
void SmfReader::fileevent(int16_t, FILE*, int32_t, int32_t) {}
void SmfReader::meta(int16_t, uint16_t, const unsigned char*) {}
void SmfReader::filemeta(int16_t, FILE*, int32_t, int32_t) {}
void SmfReader::text(int16_t, uint16_t, const char*, const unsigned char*) {}
void SmfReader::endoftrack() {}
void SmfReader::channelprefix(int16_t) {}
void SmfReader::port(int16_t) {}
void SmfReader::sequencenumber(int16_t) {}
void SmfReader::smpteoffset(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t) {}
void SmfReader::timesignature(int16_t, int16_t, int16_t, int16_t) {}
void SmfReader::tempo(uint32_t) {}
void SmfReader::keysignature(int16_t, int16_t) {}
void SmfReader::program(int16_t, int16_t) {}
void SmfReader::control(int16_t, int16_t, int16_t) {}
void SmfReader::bankselect(int16_t channel, int16_t value) { control(channel, kBankSelect, value); }
void SmfReader::modulation(int16_t channel, int16_t value) { control(channel, kModulation, value); }
void SmfReader::breath(int16_t channel, int16_t value) { control(channel, kBreath, value); }
void SmfReader::foot(int16_t channel, int16_t value) { control(channel, kFoot, value); }
void SmfReader::portamentotime(int16_t channel, int16_t value) {
  control(channel, kPortamentoTime, value);
}
void SmfReader::dataentry(int16_t channel, int16_t value) { control(channel, kDataEntry, value); }
void SmfReader::volume(int16_t channel, int16_t value) { control(channel, kVolume, value); }
void SmfReader::pan(int16_t channel, int16_t value) { control(channel, kPan, value); }
void SmfReader::expression(int16_t channel, int16_t value) { control(channel, kExpression, value); }
void SmfReader::bankselectlsb(int16_t channel, int16_t value) {
  control(channel, kBankSelectLsb, value);
}
void SmfReader::sustain(int16_t channel, int16_t value) { control(channel, kSustain, value); }
void SmfReader::reverb(int16_t channel, int16_t value) { control(channel, kReverb, value); }
void SmfReader::chorus(int16_t channel, int16_t value) { control(channel, kChorus, value); }
void SmfReader::dataincrement(int16_t channel, int16_t value) {
  control(channel, kDataIncrement, value);
}
void SmfReader::datadecrement(int16_t channel, int16_t value) {
  control(channel, kDataDecrement, value);
}
void SmfReader::rpnlsb(int16_t channel, int16_t value) { control(channel, kRpnLsb, value); }
void SmfReader::rpnmsb(int16_t channel, int16_t value) { control(channel, kRpnMsb, value); }
void SmfReader::pitchbendrange(int16_t channel, int16_t semitones) {
  rpnmsb(channel, 0);
  time(0);
  rpnlsb(channel, 0);
  time(0);
  dataentry(channel, semitones);
}
void SmfReader::noteon(int16_t, int16_t, int16_t) {}
void SmfReader::noteoff(int16_t, int16_t, int16_t) {}
void SmfReader::pitchbend(int16_t, int16_t) {}
void SmfReader::polyaftertouch(int16_t, int16_t, int16_t) {}
void SmfReader::channelpressure(int16_t, int16_t) {}
void SmfReader::songposition(int16_t) {}
void SmfReader::songselect(int16_t) {}
void SmfReader::tunerequest() {}
void SmfReader::timingclock() {}
void SmfReader::start() {}
void SmfReader::continueplay() {}
void SmfReader::stop() {}
void SmfReader::activesensing() {}
void SmfReader::sysex(int16_t, const unsigned char*) {}
void SmfReader::filesysex(FILE*, int32_t, int32_t) {}
void SmfReader::xgreset() {}
void SmfReader::gmreset() {}
void SmfReader::gsreset() {}
void SmfReader::gsexit() {}
void SmfReader::endoffile() {}
void SmfReader::largepause(uint32_t) { warning("Unrealistic large pause found"); }
void SmfReader::progress(int16_t) {}
