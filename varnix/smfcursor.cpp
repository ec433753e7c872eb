#include "varnix/smfcursor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "varnix/internal.h"
#include "varnix/smfgrammar.h"
#include "varnix/smftempomap.h"

namespace varnix {

namespace {

constexpr char kMThd[] = {'M', 'T', 'h', 'd'};
constexpr char kMTrk[] = {'M', 'T', 'r', 'k'};
constexpr int64_t kChunkHead = 8;
constexpr uint32_t kMinHeaderLength = 6;
// The header is looked for among the first bytes, window by window, as
// SmfReader looks for it.
constexpr int64_t kHeaderSearchLimit = 1024;
constexpr int kDropFrameCode = 29;
// Read-ahead from a file: one block for track-after-track reading; merged, a
// block per track out of a bounded total.
constexpr std::size_t kPlainBlock = 256 * 1024;
constexpr std::size_t kMergedTotal = 4 * 1024 * 1024;
constexpr std::size_t kMergedMaxBlock = 64 * 1024;
constexpr std::size_t kMergedMinBlock = 1024;
// The pitch-bend-range unit after B<n> 65 00: 00 B<n> 64 00 00 B<n> 06 <semitones>.
constexpr uint8_t kRangeUnitLength = 8;

constexpr const char kEndOfFile[] = "unexpected end of file";
// The quick path decodes a one-byte delta time and a channel message when
// this many bytes of the track are at hand, so that it needs no test of the
// track's or the block's end.
constexpr int64_t kQuickRoom = 8;
constexpr int64_t kNoWindow = INT64_MAX / 2;
// A staged event keeps, until it is delivered, the file position it was
// read at in the low bits of its ms, and (other than a channel message,
// which is read again under its own status) the running status before it
// from this bit on.
constexpr unsigned kUndoRunningShift = 56;

// A hint that `p` will be read soon; nothing where the compiler has none.
inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  if (p) __builtin_prefetch(p);
#else
  (void)p;
#endif
}

int timecodefps(int division) {
  const int fps = -static_cast<int8_t>(static_cast<uint16_t>(division) >> 8);
  return (fps == 24 || fps == 25 || fps == kDropFrameCode || fps == 30) ? fps : 0;
}

}  // namespace

struct SmfCursor::Source {
  const unsigned char* mem = nullptr;  // the whole file in memory, or null
  std::vector<unsigned char> owned;    // standard input or a pipe, read whole
  FILE* file = nullptr;
  bool ownsfile = false;
  std::string path;
  int64_t size = 0;
  int64_t headerwindow = 1024;  // the window through which SmfReader searches

  ~Source() {
    if (file && ownsfile) std::fclose(file);
  }
  // Up to n bytes at pos into out; fewer at the end of the file (or where it
  // shrank since it was opened).
  std::size_t read(int64_t pos, unsigned char* out, std::size_t n) {
    if (mem) {
      if (pos >= size) return 0;
      const std::size_t got = static_cast<std::size_t>(std::min<int64_t>(n, size - pos));
      std::memcpy(out, mem + pos, got);
      return got;
    }
    if (!file || std::fseek(file, static_cast<long>(pos), SEEK_SET) != 0) return 0;
    return std::fread(out, 1, n, file);
  }
};

struct SmfCursor::Track {
  uint16_t number = 0;
  int64_t pos = 0;     // next byte to read
  int64_t end = 0;     // end of the track's data by its length field
  uint64_t tick = 0;   // plain: time of the last event; merged: of the next
  uint8_t running = 0;
  bool done = false;
  bool ended = false;  // an unrealistic pause ends the track after its event
  bool highdata = false;  // a data byte above 127 was warned about
  // Read-ahead block of a file source.
  std::unique_ptr<unsigned char[]> buf;
  std::size_t cap = 0;
  int64_t bufpos = 0;
  std::size_t buflen = 0;
  // The bytes at hand for the quick path: from winpos on at win, with at
  // least kQuickRoom of the track's bytes after any offset up to winroom.
  const unsigned char* win = nullptr;
  int64_t winpos = kNoWindow;
  uint64_t winroom = 0;
  // The byte at the read position when kQuickRoom bytes of the track are
  // there, else null.
  const unsigned char* quick() const {
    const auto off = static_cast<uint64_t>(pos - winpos);
    return off <= winroom ? win + off : nullptr;
  }
  // Track-after-track milliseconds: the clock along the tempo map.
  std::size_t segment = 0;
  uint64_t clocktick = 0;
  uint64_t ms = 0;
  uint32_t remainder = 0;
};

// A stretch of the tempo map: from `tick` on, each tick lasts unit / divisor ms.
struct SmfCursor::Segment {
  uint64_t tick;
  uint32_t unit;
  uint64_t ms;
  uint32_t remainder;
};

// Merged reading in stages.  Each track in turn is decoded, as far as its
// events come before a horizon and need nothing of the one-at-a-time path
// (no message, no pause check, no change of the clock's rules), into one
// buffer, track after track and each in file order; a stable pass over the
// ticks then puts them in the merged order (time, then track, then file
// order).  So an event costs the same whatever the number of tracks, and
// each track's bytes are read in one sequential run.  Whatever a stage
// leaves is read by nextmerged(), one event at a time, from the same state.
struct SmfCursor::Stage {
  // Staged events, track after track, `used` of them.  Until delivery `ms`
  // holds where the event was read (the track's read position and running
  // status before it), so that a track can be put back at any event of the
  // stage.
  std::vector<SmfEvent> staged;
  std::size_t used = 0;
  // Until delivery a staged event's tick counts from the stage's origin, the
  // time it was staged from.
  uint64_t origin = 0;
  // The merged order: staged[order[i]] when several tracks gave (`ordered`),
  // else staged[first + i].
  std::vector<uint32_t> order;
  bool ordered = false;
  std::size_t first = 0;
  std::vector<uint32_t> counts;   // events per tick of the stage, when `counted`
  bool counted = false;
  std::vector<std::size_t> tempos;  // staged tempo events
  std::size_t tempo = 0;            // the last of them in merged order, when `hastempo`
  bool hastempo = false;
  struct Run {
    std::size_t track, begin, end;
  };
  std::vector<Run> runs;
  std::size_t size = 0;
  std::size_t next = 0;
  uint64_t span = 1024;            // ticks a stage covers
  uint64_t futile = UINT64_MAX;    // the time at which a stage found nothing
  // Payloads read from a file are kept here: the track's block they were
  // read in moves on as the track is staged.  A chunk lives while its stage
  // may still be handed out, and until the call after.
  struct Chunk {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
    std::size_t used = 0;
    uint32_t generation = 0;
    bool live = false;
  };
  std::vector<Chunk> chunks;
  uint32_t generation = 0;

  static constexpr uint64_t kPositionBits = kUndoRunningShift;
  static constexpr uint64_t kPositionMask = (uint64_t{1} << kPositionBits) - 1;

  bool pending() const { return next < size; }
  // The chunks of stages wholly delivered before this call are free again.
  void release() {
    for (Chunk& c : chunks)
      if (c.live && c.generation != generation) c.live = false;
  }
  const unsigned char* keep(const unsigned char* data, std::size_t n) {
    Chunk* room = nullptr;
    for (Chunk& c : chunks) {
      if (c.live && c.generation == generation && c.size - c.used >= n) {
        room = &c;
        break;
      }
    }
    if (!room) {
      for (Chunk& c : chunks) {
        if (!c.live && c.size >= n) {
          room = &c;
          break;
        }
      }
    }
    if (!room) {
      constexpr std::size_t kChunk = 64 * 1024;
      chunks.emplace_back();
      room = &chunks.back();
      room->size = std::max(n, kChunk);
      room->bytes.reset(new unsigned char[room->size]);
    }
    if (!room->live) {
      room->live = true;
      room->generation = generation;
      room->used = 0;
    }
    unsigned char* at = room->bytes.get() + room->used;
    std::memcpy(at, data, n);
    room->used += n;
    return at;
  }
};

SmfCursor::SmfCursor(const char* path, unsigned flags) : flags_(flags), source_(new Source) {
  Source& s = *source_;
  if (!path) {
    fail(nullptr, "no file name");
    return;
  }
  s.path = path;
  const bool standardinput = std::strcmp(path, "-") == 0;
  s.file = standardinput ? stdin : std::fopen(path, "rb");
  s.ownsfile = !standardinput;
  if (!s.file) {
    const std::string text = std::string(path) + ": " + std::strerror(errno);
    fail(nullptr, text.c_str());
    return;
  }
  long size = -1;
  if (!standardinput && std::fseek(s.file, 0, SEEK_END) == 0) size = std::ftell(s.file);
  if (size >= 0) {
    s.size = size;
    // Our blocks are the buffer: the stream's own would copy every byte twice.
    std::setvbuf(s.file, nullptr, _IONBF, 0);
  } else {
    // A pipe cannot seek: its bytes are kept in memory.
    unsigned char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, s.file)) > 0) s.owned.insert(s.owned.end(), block, block + got);
    s.mem = s.owned.data();
    s.size = static_cast<int64_t>(s.owned.size());
    if (s.ownsfile) std::fclose(s.file);
    s.file = nullptr;
  }
  start();
}

SmfCursor::SmfCursor(const unsigned char* data, std::size_t size, unsigned flags)
    : flags_(flags), source_(new Source) {
  if (!data) {
    fail(nullptr, "no data: a null block");
    return;
  }
  if (size > static_cast<std::size_t>(INT32_MAX)) {
    fail(nullptr, "block larger than 2147483647 bytes");
    return;
  }
  source_->mem = data;
  source_->size = static_cast<int64_t>(size);
  // A block of up to 65535 bytes is one window for SmfReader.
  source_->headerwindow = size <= 65535 ? static_cast<int64_t>(size) : 1024;
  start();
}

SmfCursor::~SmfCursor() = default;

const char* SmfCursor::error() const {
  for (const SmfMessage& m : messages_)
    if (m.error) return m.text.c_str();
  return "";
}

// ---------------------------------------------------------------- messages

void SmfCursor::message(bool error, const Track* track, const char* text) {
  SmfMessage m;
  m.error = error;
  m.track = track ? track->number : 0;
  m.tick = track ? ((flags_ & merged) ? now_ : track->tick) : 0;
  m.events = delivered_;
  m.text = text;
  messages_.push_back(std::move(m));
}

void SmfCursor::warn(const Track* track, const char* text) { message(false, track, text); }

void SmfCursor::fail(const Track* track, const char* text) {
  message(true, track, text);
  state_ = State::failed;
  quick_ = false;
}

// The bytes of the track from `from` to its end that exist in the file.
void SmfCursor::garbage(const Track& track, int64_t from) {
  const int64_t last = std::min(track.end, source_->size);
  if (from >= last) return;
  char text[64];
  std::snprintf(text, sizeof text, "%lld bytes garbage at end of track %d", static_cast<long long>(last - from),
                track.number);
  warn(&track, text);
}

// ---------------------------------------------------------------- header

void SmfCursor::start() {
  if (!readheader()) {
    state_ = State::failed;
    return;
  }
  if (divisor_ != 0) inverse_ = 1.0 / divisor_;
  if (flags_ & merged) {
    locate();
  } else {
    tracks_.resize(1);
    if (flags_ & milliseconds) buildtempomap();
  }
}

bool SmfCursor::readheader() {
  Source& s = *source_;
  // The first bytes, where the header is looked for.
  std::vector<unsigned char> headbuf;
  const unsigned char* head = s.mem;
  int64_t have = s.size;
  if (!head) {
    headbuf.resize(static_cast<std::size_t>(std::min<int64_t>(s.size, 4096)));
    have = static_cast<int64_t>(s.read(0, headbuf.data(), headbuf.size()));
    head = headbuf.data();
  }
  int64_t found = -1;
  for (int64_t candidate = 0; found < 0 && candidate < kHeaderSearchLimit && s.size > candidate;) {
    const int64_t n = std::min(s.headerwindow, s.size - candidate);
    if (n < 4) break;
    for (int64_t i = 0; i + 4 <= n && candidate + i + 4 <= have; ++i) {
      if (std::memcmp(head + candidate + i, kMThd, 4) == 0) {
        found = candidate + i;
        break;
      }
    }
    candidate += n - 3;
    if (s.size - candidate < 4) break;
  }
  if (found < 0) {
    fail(nullptr, "missing midi header MThd");
    return false;
  }
  bool cut = false;
  auto word = [&](int64_t at, int bytes) -> uint32_t {
    if (at + bytes > have) {
      message(true, nullptr, kEndOfFile);
      cut = true;
      return 0;
    }
    return bytes == 4 ? be32(head + at) : be16(head + at);
  };
  const uint32_t length = word(found + 4, 4);
  if (static_cast<uint32_t>(static_cast<int32_t>(length)) < kMinHeaderLength) {
    fail(nullptr, "illegal midi header");
    return false;
  }
  format_ = static_cast<int16_t>(word(found + 8, 2));
  if (format_ < 0 || format_ > 2) {
    fail(nullptr, "invalid midi version");
    return false;
  }
  ntracks_ = static_cast<int16_t>(word(found + 10, 2));
  division_ = static_cast<int16_t>(word(found + 12, 2));
  tempo_ = kDefaultTempo;
  if (division_ >= 0) {
    divisor_ = static_cast<uint32_t>(division_) * 1000;
  } else {
    const int fps = timecodefps(division_);
    divisor_ = static_cast<uint32_t>(fps == kDropFrameCode ? 30 : fps) * (static_cast<uint32_t>(division_) & 0xFF);
  }
  if (format_ == 0 && ntracks_ > 1) warn(nullptr, "wrong midi type");
  if (division_ < 0 && timecodefps(division_) == 0) {
    char text[96];
    std::snprintf(text, sizeof text, "time-code division of %d frames a second: not 24, 25, 29 or 30, no milliseconds",
                  -static_cast<int8_t>(static_cast<uint16_t>(division_) >> 8));
    warn(nullptr, text);
  }
  trackstart_ = found + kChunkHead + length;
  if (cut) {
    state_ = State::failed;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- bytes

// The bytes of the track at its read position: `avail` of them at p, and
// whether more of the track's bytes can be had beyond them.  False when a
// read of the file failed to give any.
bool SmfCursor::span(Track& t, const unsigned char*& p, std::size_t& avail, bool& more) {
  Source& s = *source_;
  const int64_t limit = std::min(t.end, s.size);
  if (t.pos >= limit) {
    p = nullptr;
    avail = 0;
    more = false;
    return true;
  }
  if (s.mem) {
    p = s.mem + t.pos;
    avail = static_cast<std::size_t>(limit - t.pos);
    more = false;
    return true;
  }
  const int64_t bufend = t.bufpos + static_cast<int64_t>(t.buflen);
  if (t.pos < t.bufpos || t.pos >= bufend) {
    if (!refill(t, 0)) {
      p = nullptr;
      avail = 0;
      more = false;
      return true;
    }
    return span(t, p, avail, more);
  }
  p = t.buf.get() + (t.pos - t.bufpos);
  const int64_t end = std::min(bufend, limit);
  avail = static_cast<std::size_t>(end - t.pos);
  more = end < limit;
  return true;
}

// Reads the track's bytes from its read position into its block, at least
// `want` of them where the track and the file have them (the block grows for
// an event longer than it).  A file that gives fewer bytes than it had
// (shrunk while read) ends there.
bool SmfCursor::refill(Track& t, std::size_t want) {
  Source& s = *source_;
  if (t.cap == 0) {
    std::size_t block = kPlainBlock;
    if (flags_ & merged)
      block = std::clamp(kMergedTotal / static_cast<std::size_t>(std::max(ntracks_, 1)), kMergedMinBlock, kMergedMaxBlock);
    t.cap = block;
    t.buf.reset(new unsigned char[t.cap]);
  }
  if (want > t.cap) {
    const std::size_t cap = std::max(want, 2 * t.cap);
    t.buf.reset(new unsigned char[cap]);
    t.cap = cap;
  }
  // Track after track the block runs on past the track's end: the next
  // tracks' chunks are read with it.  Merged, each track's block holds its
  // own bytes only.
  const int64_t limit = (flags_ & merged) ? std::min(t.end, s.size) : s.size;
  const std::size_t n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(t.cap), limit - t.pos));
  const std::size_t got = n > 0 ? s.read(t.pos, t.buf.get(), n) : 0;
  t.bufpos = t.pos;
  t.buflen = got;
  setwindow(t, t.buf.get(), t.bufpos, static_cast<int64_t>(got));
  if (got < n) s.size = t.pos + static_cast<int64_t>(got);
  return got > 0;
}

// ---------------------------------------------------------------- tracks

// The quick path's window: `length` bytes at `bytes`, file offset `at`; only
// those of the track count.
void SmfCursor::setwindow(Track& t, const unsigned char* bytes, int64_t at, int64_t length) {
  const int64_t usable = std::min(at + length, std::min(t.end, source_->size)) - at;
  if (!bytes || usable < kQuickRoom) {
    t.win = nullptr;
    t.winpos = kNoWindow;
    t.winroom = 0;
    return;
  }
  t.win = bytes;
  t.winpos = at;
  t.winroom = static_cast<uint64_t>(usable - kQuickRoom);
}

// Data bytes of the channel messages that the quick path takes, by status:
// 0 for every other status.
struct QuickTable {
  uint8_t databytes[256];
  constexpr QuickTable() : databytes() {
    for (unsigned i = 0x80; i < 0xF0; ++i) databytes[i] = channeldatabytes(static_cast<uint8_t>(i));
  }
};
constexpr QuickTable kQuick{};

// A channel message with data below 128 at p (kQuickRoom bytes there): its
// size, or 0 when the event needs the general path (any other event, a data
// byte of 128 or more, a controller 101 that may open a pitch-bend-range
// unit).
inline std::size_t SmfCursor::quickevent(Track& t, const unsigned char* p, SmfEvent& event) {
  uint8_t status = p[0];
  const unsigned char* q = p + 1;
  if (status < 0x80) {
    status = t.running;
    q = p;
  }
  const uint8_t n = kQuick.databytes[status];
  const uint8_t d1 = q[0];
  const uint8_t d2 = n == 2 ? q[1] : 0;
  if (n == 0 || (d1 | d2) >= 0x80 || (d1 == 101 && (status & 0xF0) == kControlChange)) return 0;
  t.running = status;
  event.track = t.number;
  event.status = status;
  event.data1 = d1;
  event.data2 = d2;
  event.metatype = 0;
  event.length = 0;
  event.data = nullptr;
  return static_cast<std::size_t>(q - p) + n;
}

bool SmfCursor::opentrack(Track& t, int64_t at, uint16_t number) {
  t.number = number;
  t.tick = 0;
  t.running = 0;
  t.done = false;
  t.ended = false;
  t.highdata = false;
  t.segment = 0;
  t.clocktick = 0;
  t.ms = 0;
  t.remainder = 0;
  unsigned char head[kChunkHead];
  if ((flags_ & merged) && !source_->mem && at < source_->size &&
      !(t.buf && at >= t.bufpos && at + kChunkHead <= t.bufpos + static_cast<int64_t>(t.buflen))) {
    // Merged, each track's head comes in one read with its first bytes.
    t.pos = at;
    t.end = source_->size;
    refill(t, 0);
  }
  // The chunk's head may already be in the block the last track was read in.
  const bool inblock = !source_->mem && t.buf && at >= t.bufpos &&
                       at + kChunkHead <= t.bufpos + static_cast<int64_t>(t.buflen);
  std::size_t n = sizeof head;
  if (inblock) {
    std::memcpy(head, t.buf.get() + (at - t.bufpos), sizeof head);
  } else {
    n = at < source_->size ? source_->read(at, head, sizeof head) : 0;
  }
  t.pos = at;
  t.end = at;
  if (n < 4) {
    message(true, &t, kEndOfFile);
    fail(&t, "missing midi track MTrk");
    return false;
  }
  if (std::memcmp(head, kMTrk, 4) != 0) {
    fail(&t, "missing midi track MTrk");
    return false;
  }
  if (n < 8) {
    fail(&t, kEndOfFile);
    return false;
  }
  t.pos = at + kChunkHead;
  t.end = t.pos + be32(head + 4);
  if (source_->mem) {
    setwindow(t, source_->mem, 0, source_->size);
  } else if (inblock) {
    setwindow(t, t.buf.get(), t.bufpos, static_cast<int64_t>(t.buflen));
  } else {
    t.bufpos = 0;
    t.buflen = 0;
    setwindow(t, nullptr, kNoWindow, 0);
  }
  return true;
}

// The delta time at the track's read position: 1 when an event follows it
// within the track, 0 when the track ends here (its bytes are garbage), -1
// when the file ends first (the read fails).
int SmfCursor::readdelta(Track& t, uint32_t& delta) {
  const int64_t start = t.pos;
  const bool bounded = t.end <= source_->size;
  for (;;) {
    const unsigned char* p;
    std::size_t avail;
    bool more;
    span(t, p, avail, more);
    const int k = avail > 0 ? decodevarlen(p, p + avail, delta) : 0;
    if (k == 0) {
      if (more && refill(t, avail + 4)) continue;
      if (bounded && avail > 0) {
        garbage(t, start);
        t.pos = t.end;
        return 0;
      }
      message(true, &t, kEndOfFile);
      fail(&t, kEndOfFile);
      return -1;
    }
    t.pos += k;
    if (t.pos >= t.end) {
      garbage(t, start);
      return 0;
    }
    return 1;
  }
}

// Decodes the event at the track's read position into `d`, reading on
// while the event runs past what the read-ahead holds and the file has more.
inline Decoded SmfCursor::decodehere(Track& t, DecodedEvent& d) {
  for (;;) {
    const unsigned char* p;
    std::size_t avail;
    bool more;
    span(t, p, avail, more);
    const Decoded r = decodeevent(p, avail, static_cast<uint64_t>(t.end - t.pos), more, t.running, d);
    if (r != Decoded::needmore || !refill(t, 2 * avail + 16)) return r;
  }
}

// Decodes the event at the track's read position into `event`.
SmfCursor::Step SmfCursor::readevent(Track& t, SmfEvent& event) {
  const int64_t start = t.pos;
  DecodedEvent d;
  if (const Decoded r = decodehere(t, d); r != Decoded::event) {
    char text[48];
    switch (r) {
      case Decoded::needmore:
        // The file gave no more bytes than it had: it ends here.
        fail(&t, kEndOfFile);
        return Step::fail;
      case Decoded::pasttrack:
        garbage(t, start);
        t.pos = t.end;
        return Step::skip;
      case Decoded::fileend1:
        fail(&t, kEndOfFile);
        return Step::fail;
      case Decoded::fileend2:
        message(true, &t, kEndOfFile);
        fail(&t, kEndOfFile);
        return Step::fail;
      case Decoded::sysexfileend:
        message(true, &t, kEndOfFile);
        fail(&t, "end of sysex not found");
        return Step::fail;
      case Decoded::sysexunended:
        warn(&t, "end of sysex not found");
        t.pos = t.end;
        return Step::skip;
      case Decoded::undefined:
        std::snprintf(text, sizeof text, "unexpected command byte %02X", d.status);
        fail(&t, text);
        return Step::fail;
      default:  // nostatus
        std::snprintf(text, sizeof text, "illegal midi command %02X", d.status);
        fail(&t, text);
        return Step::fail;
    }
  }
  t.pos += d.size;
  event.track = t.number;
  event.status = d.status;
  event.data1 = d.data1;
  event.data2 = d.data2;
  event.metatype = d.metatype;
  event.length = d.length;
  event.data = d.data;
  const uint8_t status = d.status;
  if (status < 0xF0) {
    t.running = status;
    if (quietunit_ > 0) {
      // The inner messages of a pitch-bend-range unit, which SmfReader
      // delivers as one unit without looking at their data bytes.
      --quietunit_;
    } else {
      switch (status & 0xF0) {
        case kNoteOff:
        case kNoteOn:
          if (d.data1 >= 0x80) warn(&t, "invalid note value used");
          if (d.data2 >= 0x80) warn(&t, "invalid note velocity used");
          break;
        case kControlChange:
          if (d.data1 >= 0x80) highdata(t, d.data1);
          if (d.data2 >= 0x80) warn(&t, "invalid control value used");
          if (d.data1 == 101 && d.data2 == 0 && t.pos + kRangeUnitLength <= t.end) {
            const unsigned char* q;
            std::size_t avail;
            bool more;
            span(t, q, avail, more);
            if (avail < kRangeUnitLength && more && refill(t, kRangeUnitLength)) span(t, q, avail, more);
            if (avail >= kRangeUnitLength && q[0] == 0 && q[1] == status && q[2] == 100 && q[3] == 0 && q[4] == 0 &&
                q[5] == status && q[6] == 6)
              quietunit_ = 2;
          }
          break;
        case kProgramChange:
          if (d.data1 >= 0x80) warn(&t, "invalid program used");
          break;
        case kChannelPressure:
          if (d.data1 >= 0x80) highdata(t, d.data1);
          break;
        default:  // key pressure, pitch bend
          if ((d.data1 | d.data2) >= 0x80) highdata(t, d.data1 >= 0x80 ? d.data1 : d.data2);
          break;
      }
    }
  } else if (status == kSongPosition || status == kSongSelect) {
    if ((d.data1 | d.data2) >= 0x80) highdata(t, d.data1 >= 0x80 ? d.data1 : d.data2);
  } else if (status == kMeta) {
    if (d.metatype == kMetaTempo && d.length == 3) {
      tempo_ = (uint32_t{d.data[0]} << 16) | (uint32_t{d.data[1]} << 8) | d.data[2];
      if (livemap_ && t.number == 1) growmap(t);
    } else if (d.metatype == kMetaEndOfTrack) {
      // Its data, if any, and whatever follows in the chunk are no part of it.
      garbage(t, start + static_cast<int64_t>(d.size - d.length));
    }
  }
  return Step::event;
}

// A byte of 128 or more where a data byte belongs, kept as read; said once
// per track where no message of its own says it.
void SmfCursor::highdata(Track& t, uint8_t byte) {
  if (t.highdata) return;
  t.highdata = true;
  char text[80];
  std::snprintf(text, sizeof text, "data byte %02X above 127", byte);
  warn(&t, text);
}

// Bytes after the last track the header announces, from `at` to the end of
// the file: how many, and whether they begin like a track chunk.
void SmfCursor::trailing(int64_t at) {
  if (ntracks_ < 0 || at < 0 || at >= source_->size) return;
  unsigned char head[4];
  const bool chunk = source_->read(at, head, 4) == 4 && std::memcmp(head, kMTrk, 4) == 0;
  char text[96];
  std::snprintf(text, sizeof text, "%lld bytes after the last track%s", static_cast<long long>(source_->size - at),
                chunk ? ", beginning with a track chunk the header does not count" : "");
  warn(nullptr, text);
}

// ---------------------------------------------------------------- time

uint32_t SmfCursor::tickunit(uint32_t tempo) const {
  if (division_ >= 0) return tempo;
  return timecodefps(division_) == kDropFrameCode ? 1001 : 1000;
}

// total / divisor_, the rest in `remainder`: below 2^32 by a multiplication
// with the inverse, off by at most one and then corrected.
inline uint64_t SmfCursor::divide(uint64_t total, uint32_t& remainder) const {
  if (total > UINT32_MAX) {
    const uint64_t whole = total / divisor_;
    remainder = static_cast<uint32_t>(total - whole * divisor_);
    return whole;
  }
  return divideshort(total, remainder);
}

// divide() for a total below 2^32, which one event's step of at most 127
// ticks always is (a tick lasts below 2^24 units); converted as a signed
// number, which the processor does in one instruction.
inline uint64_t SmfCursor::divideshort(uint64_t total, uint32_t& remainder) const {
  return quickdivide(total, divisor_, inverse_, remainder);
}

// Whether a pause of `delta` ticks is taken for damaged data: 2^24 ticks or
// more, or an hour or more estimated in whole seconds, at the tempo in force.
// Warned about here.
bool SmfCursor::largepausecheck(uint32_t delta) {
  if (delta == 0 || divisor_ == 0) return false;
  const uint32_t unit = tickunit(tempo_);
  if (delta >= kLargeDelta || (delta >= 1000 && (delta / 1000) * (unit / divisor_) >= kLargePauseSeconds)) return true;
  return false;
}

// Merged, or one track: the file's clock by `delta` ticks at the tempo in force.
void SmfCursor::advanceclock(uint32_t delta) {
  if (delta == 0 || divisor_ == 0) return;
  clockms_ += divide(clockremainder_ + uint64_t{tickunit(tempo_)} * delta, clockremainder_);
}

// The tempo events of every track, in merged order, as a map of segments.
void SmfCursor::buildtempomap() {
  if (!tempoelsewhere()) {
    // Tempo events in the first track at most: their map grows as that
    // track is read, before any other track needs it.
    segments_.push_back({0, tickunit(kDefaultTempo), 0, 0});
    mapbuilt_ = true;
    livemap_ = true;
    return;
  }
  struct Change {
    uint64_t tick;
    uint32_t tempo;
  };
  std::vector<Change> changes;
  const unsigned scanflags = flags_ & keeplongpauses;
  std::unique_ptr<SmfCursor> scan(source_->mem ? new SmfCursor(source_->mem, static_cast<std::size_t>(source_->size), scanflags)
                                               : new SmfCursor(source_->path.c_str(), scanflags));
  static constexpr std::size_t kBatch = 1024;
  std::unique_ptr<SmfEvent[]> batch(new SmfEvent[kBatch]);
  for (std::size_t n; (n = scan->fill(batch.get(), kBatch)) > 0;) {
    for (std::size_t i = 0; i < n; ++i) {
      const SmfEvent& e = batch[i];
      if (e.status == kMeta && e.metatype == kMetaTempo && e.length == 3)
        changes.push_back({e.tick, (uint32_t{e.data[0]} << 16) | (uint32_t{e.data[1]} << 8) | e.data[2]});
    }
  }
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.tick < b.tick; });
  segments_.push_back({0, tickunit(kDefaultTempo), 0, 0});
  for (const Change& c : changes) {
    Segment next = segments_.back();
    if (divisor_ != 0)
      next.ms += divide(next.remainder + uint64_t{next.unit} * (c.tick - next.tick), next.remainder);
    next.tick = c.tick;
    next.unit = tickunit(c.tempo);
    segments_.push_back(next);
  }
  mapbuilt_ = true;
}

// Track after track: the time of the event `delta` ticks after the last.
uint64_t SmfCursor::plainms(Track& t, uint32_t delta) {
  if (mapbuilt_) return mapms(t.tick);
  advanceclock(delta);
  return clockms_;
}

// Whether a track after the first holds the bytes of a tempo event
// (FF 51 03) anywhere: only then must the whole file be walked for its
// tempo map.  A chunk that cannot be read counts as holding one.
namespace {
// Whether bytes[0 .. n) hold FF 51 03; the search for FF is the C library's.
bool holdstempo(const unsigned char* bytes, std::size_t n) {
  const unsigned char* p = bytes;
  const unsigned char* const stop = bytes + n;
  while (stop - p >= 3) {
    const void* found = std::memchr(p, kMeta, static_cast<std::size_t>(stop - p) - 2);
    if (!found) return false;
    p = static_cast<const unsigned char*>(found);
    if (p[1] == kMetaTempo && p[2] == 3) return true;
    ++p;
  }
  return false;
}
}  // namespace

bool SmfCursor::tempoelsewhere() {
  Source& s = *source_;
  std::vector<unsigned char> block(65536 + 2);
  int64_t at = trackstart_;
  for (int track = 1; track <= ntracks_; ++track) {
    unsigned char head[kChunkHead];
    if (s.read(at, head, sizeof head) != sizeof head || std::memcmp(head, kMTrk, 4) != 0) return true;
    const int64_t start = at + kChunkHead;
    const int64_t end = std::min(start + be32(head + 4), s.size);
    at = start + be32(head + 4);
    if (track == 1) continue;
    for (int64_t pos = start; pos < end;) {
      const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(65536 + 2, end - pos));
      const std::size_t got = s.mem ? want : s.read(pos, block.data(), want);
      const unsigned char* bytes = s.mem ? s.mem + pos : block.data();
      if (holdstempo(bytes, got)) return true;
      if (got < 3 || pos + static_cast<int64_t>(got) >= end) break;
      pos += static_cast<int64_t>(got) - 2;  // a pattern across two blocks is seen in the second
    }
  }
  return false;
}

// The first track's tempo event at its tick: a new stretch of the map.
void SmfCursor::growmap(Track& t) {
  mapms(t.tick);
  segments_.push_back({t.tick, tickunit(tempo_), t.ms, t.remainder});
  t.segment = segments_.size() - 1;
}

// The clock at `tick` along the map, with the stretch of the map it is in;
// the table of steps of that stretch's tempo (the whole ms and the rest
// that each delta time of the quick path adds).
SmfCursor::Stretch SmfCursor::stretchat(uint64_t tick) {
  mapms(tick);
  const Track& t = tracks_[0];
  const uint64_t boundary = t.segment + 1 < segments_.size() ? segments_[t.segment + 1].tick : UINT64_MAX;
  const uint32_t unit = segments_[t.segment].unit;
  if (unit != stepunit_) {
    stepunit_ = unit;
    makesteps(unit, divisor_, stepms_, steprest_, std::size(stepms_));
  }
  return {t.clocktick, t.ms, boundary, unit, t.remainder};
}

uint64_t SmfCursor::mapms(uint64_t tick) {
  Track& t = tracks_[0];
  while (t.segment + 1 < segments_.size() && segments_[t.segment + 1].tick <= tick) {
    const Segment& s = segments_[++t.segment];
    t.ms = s.ms;
    t.remainder = s.remainder;
    t.clocktick = s.tick;
  }
  if (tick != t.clocktick && divisor_ != 0) {
    t.ms += divide(t.remainder + uint64_t{segments_[t.segment].unit} * (tick - t.clocktick), t.remainder);
    t.clocktick = tick;
  }
  return t.ms;
}

// ---------------------------------------------------------------- reading

// Most events of a busy track, track after track: a one-byte delta time and
// a channel message, read with no call.  False when the event needs the
// general path.
inline bool SmfCursor::nextquick(SmfEvent& event) {
  if (!quick_) return false;
  Track& t = tracks_[0];
  if (t.pos >= t.end) return false;
  const unsigned char* p = t.quick();
  if (!p || p[0] >= 0x80) return false;
  const std::size_t size = quickevent(t, p + 1, event);
  if (size == 0) return false;
  const uint32_t delta = p[0];
  t.pos += 1 + static_cast<int64_t>(size);
  t.tick += delta;
  event.tick = t.tick;
  event.ms = (flags_ & milliseconds) ? plainms(t, delta) : 0;
  ++delivered_;
  return true;
}

bool SmfCursor::next(SmfEvent& event) {
  if (flags_ & merged) return nextstaged(event);
  return nextquick(event) || nextslow(event);
}

// nextquick for a run of events into out[0 .. n), with the read position,
// the tick and the running status held in registers: the count it gave.
std::size_t SmfCursor::quickrun(SmfEvent* out, std::size_t n) {
  if (!quick_) return 0;
  if (!(flags_ & milliseconds)) return quickloop<Clock::none>(out, n);
  if (mapbuilt_ && divisor_ != 0) return quickloop<Clock::mapped>(out, n);
  return quickloop<Clock::stepped>(out, n);
}

// quickrun's loop; `mode`: no milliseconds, the milliseconds along the
// tempo map, or those of the clock stepped event by event.
template <SmfCursor::Clock mode>
std::size_t SmfCursor::quickloop(SmfEvent* out, std::size_t n) {
  Track& t = tracks_[0];
  const unsigned char* p = t.quick();
  if (!p || n == 0) return 0;
  const unsigned char* const last = t.win + t.winroom;  // kQuickRoom bytes of the track from here on
  uint64_t tick = t.tick;
  uint8_t running = t.running;
  const uint16_t number = t.number;
  std::size_t count = 0;
  // The clock along the map, within the stretch it is in (below
  // `boundary`), stepped by each event's delta time with the stretch's
  // table of steps: no division per event.
  constexpr bool timed = mode == Clock::mapped;
  Stretch stretch{};
  uint64_t clock = 0;
  uint32_t remainder = 0;
  const uint32_t divisor = divisor_;
  if constexpr (timed) {
    stretch = stretchat(tick);
    clock = stretch.ms;
    remainder = stretch.remainder;
  }
  // Each event takes two bytes or more (delta time and data): up to `end`
  // no more come than out has room for.
  const unsigned char* const end = n - 1 < static_cast<std::size_t>(last - p) / 2 ? p + 2 * (n - 1) : last;
  while (p <= end && p[0] < 0x80) {
    uint8_t status = p[1];
    const unsigned char* q = p + 2;
    if (status < 0x80) {
      status = running;
      q = p + 1;
    }
    const uint8_t size = kQuick.databytes[status];
    const uint8_t d1 = q[0];
    const uint8_t d2 = size == 2 ? q[1] : 0;
    if (size == 0 || (d1 | d2) >= 0x80 || (d1 == 101 && (status & 0xF0) == kControlChange)) break;
    tick += p[0];
    running = status;
    SmfEvent& e = out[count++];
    e.tick = tick;
    e.ms = 0;
    if constexpr (timed) {
      if (tick >= stretch.boundary) {
        stretch = stretchat(tick);
        clock = stretch.ms;
        remainder = stretch.remainder;
      } else {
        // The carry of the rest into a whole ms without a branch: it comes
        // and goes with no pattern to predict.
        remainder += steprest_[p[0]];
        const uint32_t carry = remainder >= divisor ? 1 : 0;
        remainder -= divisor & (0u - carry);
        clock += stepms_[p[0]] + carry;
      }
      e.ms = clock;
    } else if constexpr (mode == Clock::stepped) {
      t.tick = tick;
      e.ms = plainms(t, p[0]);
    }
    e.track = number;
    e.status = status;
    e.data1 = d1;
    e.data2 = d2;
    e.metatype = 0;
    e.length = 0;
    e.data = nullptr;
    p = q + size;
  }
  t.pos = t.winpos + (p - t.win);
  t.tick = tick;
  t.running = running;
  if constexpr (timed) {
    // The clock stands at the last event's tick.
    t.ms = clock;
    t.remainder = remainder;
    t.clocktick = tick;
  }
  delivered_ += count;
  return count;
}

bool SmfCursor::nextslow(SmfEvent& event) {
  if (state_ != State::reading) return false;
  const bool got = (flags_ & merged) ? nextmerged(event) : nextplain(event);
  if (got) ++delivered_;
  return got;
}

std::size_t SmfCursor::fill(SmfEvent* out, std::size_t n) {
  arena_.clear();
  const bool merge = (flags_ & merged) != 0;
  if (stage_) stage_->release();
  std::size_t count = 0;
  for (;;) {
    if (merge) {
      while (count < n && stage_ && (stage_->pending() || stage())) count += takestaged(out + count, n - count);
    } else {
      count += quickrun(out + count, n - count);
      while (count < n && nextquick(out[count])) ++count;
    }
    if (count >= n || !nextslow(out[count])) break;
    SmfEvent& e = out[count];
    if (!source_->mem && e.data && e.length > 0) {
      // The next event may move the block: the batch keeps a copy.
      arena_.emplace_back(new unsigned char[e.length]);
      std::memcpy(arena_.back().get(), e.data, e.length);
      e.data = arena_.back().get();
    }
    ++count;
  }
  return count;
}

bool SmfCursor::nextplain(SmfEvent& event) {
  Track& t = tracks_[0];
  const bool keep = (flags_ & keeplongpauses) != 0;
  for (;;) {
    if (!stepping_) {
      if (static_cast<int>(current_) >= ntracks_) {
        trailing(trackstart_);
        state_ = State::finished;
        return false;
      }
      if (!opentrack(t, trackstart_, static_cast<uint16_t>(current_ + 1))) return false;
      ++current_;
      trackstart_ = t.end;
      stepping_ = true;
      clockms_ = 0;
      clockremainder_ = 0;
    }
    quick_ = false;
    // After the step of a large pause the track ends, but not inside a
    // pitch-bend-range unit: its messages are one event at one tick.
    if ((t.ended && quietunit_ == 0) || t.pos >= t.end) {
      stepping_ = false;
      continue;
    }
    uint32_t delta;
    const int r = readdelta(t, delta);
    if (r < 0) return false;
    if (r == 0) {
      stepping_ = false;
      continue;
    }
    if (delta >= kLargeDelta && !keep) {
      warn(&t, "Unrealistic large pause found");
      stepping_ = false;
      continue;
    }
    t.tick += delta;
    if (delta >= 1000 && largepausecheck(delta)) {
      warn(&t, "Unrealistic large pause found");
      if (!keep) t.ended = true;
    }
    event.ms = (flags_ & milliseconds) ? plainms(t, delta) : 0;
    const Step step = readevent(t, event);
    if (step == Step::event) {
      event.tick = t.tick;
      quick_ = !t.ended && quietunit_ == 0;
      return true;
    }
    if (step == Step::fail) return false;
  }
}

// ---------------------------------------------------------------- merged

void SmfCursor::locate() {
  tracks_.resize(ntracks_ > 0 ? static_cast<std::size_t>(ntracks_) : 0);
  const bool keep = (flags_ & keeplongpauses) != 0;
  int64_t at = trackstart_;
  // A track that cannot be located, or whose first delta time the file
  // cuts, is damaged: the tracks before it are merged, and the read fails
  // after them.  A track running past the end of the file is the last.
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    Track& t = tracks_[i];
    if (!opentrack(t, at, static_cast<uint16_t>(i + 1))) {
      damage(t);
      tracks_.resize(i);
      break;
    }
    at = t.end;
    if (t.end == t.pos) {
      t.done = true;
      if (i + 1 == tracks_.size()) trailing(t.end);
      continue;
    }
    uint32_t first = 0;
    const int r = readdelta(t, first);
    if (r < 0) {
      damage(t);
      tracks_.resize(i + 1);
      break;
    }
    if (r == 0) {
      t.done = true;
    } else {
      t.tick = first;
      if (first >= kLargeDelta && !keep) warn(&t, "Unrealistic large pause found");
    }
    if (t.end > source_->size) {
      tracks_.resize(i + 1);
      break;
    }
    if (i + 1 == tracks_.size()) trailing(t.end);
  }
  stage_.reset(new Stage);
  leaves_ = 1;
  while (leaves_ < tracks_.size()) leaves_ *= 2;
  tree_.assign(leaves_, 0);
  tree_[0] = playoff(1);
}

// Merged, a track that cannot be read on ends where it is (its message
// given); the others go on, and the read fails once they are through.
void SmfCursor::damage(Track& t) {
  state_ = State::reading;
  damaged_ = true;
  t.done = true;
}

// One event at a time (what the stages leave to nextmerged()), the merged
// order is a tournament of the tracks on the time of their next event: each
// key is that time above the track's index, so that one
// comparison orders by time, then by track.  tree_[1 .. leaves_ - 1] holds
// the loser of the match at each node, tree_[0] the winner: the track whose
// events come next.  A track with nothing left plays with the largest time.
// (Times from 2^49 ticks on, beyond any real file, play as one time.)
namespace {
constexpr int kTrackBits = 15;
constexpr uint64_t kTrackMask = (uint64_t{1} << kTrackBits) - 1;
constexpr uint64_t kNeverTime = (uint64_t{1} << (64 - kTrackBits)) - 1;
}  // namespace

inline uint64_t SmfCursor::key(uint64_t tick, uint32_t track) {
  return (tick < kNeverTime ? tick : kNeverTime - 1) << kTrackBits | track;
}

uint64_t SmfCursor::playoff(std::size_t node) {
  if (node >= leaves_) {
    const std::size_t place = node - leaves_;
    const bool plays = place < tracks_.size() && !tracks_[place].done;
    return plays ? key(tracks_[place].tick, static_cast<uint32_t>(place))
                 : kNeverTime << kTrackBits | static_cast<uint32_t>(place);
  }
  const uint64_t left = playoff(2 * node), right = playoff(2 * node + 1);
  tree_[node] = std::max(left, right);
  return std::min(left, right);
}

using varnix_detail::playagain;

inline void SmfCursor::replay(uint64_t winner) { playagain<kTrackBits>(tree_.data(), leaves_, winner); }

// The largest step in ticks that the pause check passes at `tempo`, from
// which no step within a stage shorter than it needs that check.
uint64_t SmfCursor::safestep(uint32_t tempo) const {
  if (divisor_ == 0) return kLargeDelta;
  const uint32_t seconds = tickunit(tempo) / divisor_;  // whole seconds a tick, as the check counts
  if (seconds == 0) return kLargeDelta;
  return std::min<uint64_t>(kLargeDelta, uint64_t{1000} * ((kLargePauseSeconds + seconds - 1) / seconds));
}

// What follows the event just given by the current track: its next delta
// time (or its end).
void SmfCursor::advancecurrent() {
  Track& t = tracks_[current_];
  const unsigned char* p;
  // After the step of a large pause the track ends, but not inside a
  // pitch-bend-range unit: its messages are one event at one tick.
  if ((stopafterstep_ && quietunit_ == 0) || t.pos >= t.end) {
    t.done = true;
  } else if ((p = t.quick()) != nullptr && p[0] < 0x80) {
    t.tick += p[0];
    ++t.pos;
  } else {
    uint32_t delta;
    const int r = readdelta(t, delta);
    if (r < 0) {
      damage(t);
    } else if (r == 0) {
      t.done = true;
    } else {
      t.tick += delta;
      if (delta >= kLargeDelta && !(flags_ & keeplongpauses)) warn(&t, "Unrealistic large pause found");
    }
  }
}

// Whether the control change B<n> 65 00 of `size` bytes at the track's read
// position may open a pitch-bend-range unit, which the one-at-a-time path
// delivers as one: where the bytes after it are not at hand, or hold
// 00 B<n> 64 00 00 B<n> 06.  Any other is an ordinary control change.
bool SmfCursor::rangeunitmayfollow(const Track& t, uint8_t status, uint32_t size) const {
  const int64_t after = t.pos + size;
  if (after + kRangeUnitLength > t.end) return false;
  const unsigned char* q = nullptr;
  if (source_->mem) {
    if (after + kRangeUnitLength <= source_->size) q = source_->mem + after;
  } else if (t.buf && after >= t.bufpos && after + kRangeUnitLength <= t.bufpos + static_cast<int64_t>(t.buflen)) {
    q = t.buf.get() + (after - t.bufpos);
  }
  return !q || (q[0] == 0 && q[1] == status && q[2] == 100 && q[3] == 0 && q[4] == 0 && q[5] == status && q[6] == 6);
}

// The event at the track's read position into `event` when it needs no
// message and no step of the one-at-a-time path: a tempo whose pause check
// could pass on a step shorter than `reach`, a pitch-bend-range unit, data
// above 127, an end of track with bytes after it, anything damaged.
inline bool SmfCursor::stageevent(Track& t, SmfEvent& event, uint64_t reach) {
  if (const unsigned char* p = t.quick()) {
    if (const std::size_t size = quickevent(t, p, event)) {
      t.pos += static_cast<int64_t>(size);
      return true;
    }
  }
  DecodedEvent d;
  if (decodehere(t, d) != Decoded::event) return false;
  const uint8_t status = d.status;
  if (status < 0xF0 || status == kSongPosition || status == kSongSelect) {
    if ((d.data1 | d.data2) >= 0x80) return false;
    if ((status & 0xF0) == kControlChange && d.data1 == 101 && d.data2 == 0 && rangeunitmayfollow(t, status, d.size))
      return false;
  } else if (status == kMeta) {
    if (d.metatype == kMetaTempo && d.length == 3) {
      const uint32_t tempo = (uint32_t{d.data[0]} << 16) | (uint32_t{d.data[1]} << 8) | d.data[2];
      if (safestep(tempo) < reach) return false;
    } else if (d.metatype == kMetaEndOfTrack &&
               t.pos + static_cast<int64_t>(d.size - d.length) < std::min(t.end, source_->size)) {
      return false;  // garbage after it
    }
  }
  event.track = t.number;
  event.status = status;
  event.data1 = d.data1;
  event.data2 = d.data2;
  event.metatype = d.metatype;
  event.length = d.length;
  event.data = d.data;
  if (d.length > 0 && !source_->mem) event.data = stage_->keep(d.data, d.length);
  t.pos += d.size;
  if (status < 0xF0) t.running = status;
  return true;
}

// The delta time at the track's read position when reading it needs no
// message: within the track, before its end, not an unrealistic pause.
inline bool SmfCursor::stagedelta(Track& t, uint32_t& delta) {
  int k;
  if (const unsigned char* p = t.quick()) {
    // kQuickRoom bytes of the track are there: the number ends before the track does.
    k = decodevarlen(p, p + kQuickRoom, delta);
  } else {
    for (;;) {
      const unsigned char* p;
      std::size_t avail;
      bool more;
      span(t, p, avail, more);
      k = avail > 0 ? decodevarlen(p, p + avail, delta) : 0;
      if (k == 0 && more && refill(t, avail + 4)) continue;
      break;
    }
    if (k == 0 || t.pos + k >= t.end) return false;
  }
  if (delta >= kLargeDelta && !(flags_ & keeplongpauses)) return false;
  t.pos += k;
  return true;
}

namespace {

// The state of a track's run of quick events: where it stands, at what
// tick, under what running status, and whether its next byte is a delta
// time (after an event) rather than an event.
struct QuickRun {
  const unsigned char* p;
  uint64_t tick;
  SmfEvent* out;
  uint8_t running;
  bool atdelta;
};

// A run of channel messages after one-byte delta times, from p (at an
// event) while p is at most `last` (so that what the run reads lies before
// the track's end), the events before `limit` into out up to `stop`, each
// counted at its tick (counts[tick]) when `counted`; ticks from the stage's
// origin.  Only values, no reference to the cursor: the byte stores of the
// events cannot make the compiler read anything again.
template <bool counted>
inline QuickRun quickstage(QuickRun r, const unsigned char* last, uint64_t limit, SmfEvent* stop, uint16_t number,
                           int64_t base, uint32_t* counts) {
  const unsigned char* p = r.p;
  uint64_t tick = r.tick;
  uint8_t running = r.running;
  SmfEvent* e = r.out;
  bool atdelta = false;
  // The file position of p is base + (p - last).
  const int64_t position = base - reinterpret_cast<intptr_t>(last);
  if (tick >= limit || e >= stop) return r;
  // Each event of the run and the delta time after it take two bytes or
  // more: with its delta time at most at `end`, no more events come than
  // out has room for.
  const auto room = static_cast<std::size_t>(stop - e);
  const unsigned char* const end = room - 1 < static_cast<std::size_t>(last - p) / 2 ? p + 2 * (room - 1) : last;
  for (;;) {
    uint8_t status = p[0];
    const unsigned char* q = p + 1;
    if (status < 0x80) {
      status = running;
      q = p;
    }
    const uint8_t size = kQuick.databytes[status];
    const uint8_t d1 = q[0];
    const uint8_t d2 = size == 2 ? q[1] : 0;
    if (size == 0 || (d1 | d2) >= 0x80 || (d1 == 101 && (status & 0xF0) == kControlChange)) break;
    if constexpr (counted) ++counts[tick];
    e->tick = tick;
    // A channel message is read again under its own status: only the
    // position is kept.
    e->ms = static_cast<uint64_t>(position + reinterpret_cast<intptr_t>(p));
    e->track = number;
    e->status = status;
    e->data1 = d1;
    e->data2 = d2;
    e->metatype = 0;
    e->length = 0;
    e->data = nullptr;
    ++e;
    running = status;
    p = q + size;
    // At a delta time: within `end` (so at most `last`, and no more events
    // than out has room for), and of one byte.
    if (p > end || p[0] >= 0x80) {
      atdelta = true;
      break;
    }
    tick += p[0];
    ++p;
    if (tick >= limit) break;
  }
  return {p, tick, e, running, atdelta};
}

}  // namespace

// Stages the track's events from its read position while they come before
// `limit`, at most `quota` of them.  The track is left at its first event
// not staged (t.tick its time), or done, or, when the delta time after its
// last staged event needs the one-at-a-time path, just after that event
// (t.tick still its time).
void SmfCursor::stagetrack(Track& t, uint64_t limit, std::size_t quota, uint64_t reach) {
  Stage& st = *stage_;
  SmfEvent* const staged = st.staged.data();
  std::size_t used = st.used;
  const std::size_t stop = used + quota;
  const uint16_t number = t.number;
  uint32_t* const counts = st.counted ? st.counts.data() : nullptr;
  const uint64_t origin = st.origin;
  bool atdelta = false;  // the track stands after a staged event, before its delta time
  for (;;) {
    if (atdelta) {
      if (t.pos >= t.end) {
        t.done = true;
        break;
      }
      uint32_t delta;
      if (!stagedelta(t, delta)) break;
      t.tick += delta;
      atdelta = false;
    }
    if (t.tick >= limit || used >= stop) break;
    if (const unsigned char* p = t.quick()) {
      const unsigned char* const last = t.win + t.winroom;
      // File position of `last`: that of p is base + (p - last).
      const int64_t base = t.winpos + static_cast<int64_t>(t.winroom);
      const QuickRun start{p, t.tick - origin, staged + used, t.running, false};
      const QuickRun r = counts ? quickstage<true>(start, last, limit - origin, staged + stop, number, base, counts)
                                : quickstage<false>(start, last, limit - origin, staged + stop, number, base, nullptr);
      t.pos = base + (r.p - last);
      t.tick = origin + r.tick;
      t.running = r.running;
      atdelta = r.atdelta;
      const std::size_t got = static_cast<std::size_t>(r.out - (staged + used));
      used += got;
      if (got > 0) continue;
    }
    const int64_t at = t.pos;
    const uint8_t running = t.running;
    SmfEvent& e = staged[used];
    if (!stageevent(t, e, reach)) break;
    e.tick = t.tick - origin;
    e.ms = static_cast<uint64_t>(at) | uint64_t{running} << Stage::kPositionBits;
    if (counts) ++counts[e.tick];
    if (e.status == kMeta && e.metatype == kMetaTempo && e.length == 3) st.tempos.push_back(used);
    ++used;
    atdelta = true;
  }
  st.used = used;
}

// Stages the events from the present state on: true when some are ready.
bool SmfCursor::stage() {
  if (state_ != State::reading || quietunit_ != 0 || stopafterstep_ || tracks_.empty() || !stage_) return false;
  Stage& st = *stage_;
  if (pending_) {
    advancecurrent();
    pending_ = false;
  }
  if (now_ == st.futile) return false;
  std::size_t live = 0;
  for (const Track& t : tracks_) live += t.done ? 0 : 1;
  if (live == 0) return false;
  // A stage of some thousand events, more for many tracks: each visit of a
  // track costs about what staging a dozen of its events does, so each
  // track gives some dozens a stage.  Beyond two thousand tracks the stage
  // stays at its largest, and each track gives fewer.  None may take more
  // than its share.
  const std::size_t target = std::clamp<std::size_t>(32 * live, 4096, 65536);
  const std::size_t quota = std::max<std::size_t>(16, 2 * target / live);
  if (st.staged.size() < quota * live) st.staged.resize(quota * live);
  const uint64_t span = std::min(st.span, safestep(tempo_));
  uint64_t limit = now_ + span;
  ++st.generation;
  st.used = 0;
  st.origin = now_;
  st.runs.clear();
  st.tempos.clear();
  // Events are counted at their ticks as they are staged, unless the stage
  // spans so many ticks that a sort costs less.
  st.counted = span <= 4 * target + 4096;
  if (st.counted) st.counts.assign(static_cast<std::size_t>(span) + 1, 0);
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    Track& t = tracks_[i];
    if (t.done) continue;
    const std::size_t begin = st.used;
    // The next track's bytes are asked for while this one is staged: with
    // many tracks they have left the nearer caches since the last stage.
    if (i + 1 < tracks_.size()) prefetch(tracks_[i + 1].quick());
    stagetrack(t, limit, quota, span);
    if (st.used > begin) st.runs.push_back({i, begin, st.used});
    if (!t.done) limit = std::min(limit, t.tick);
  }
  // Every event before `limit` is staged; those from it on are put back.
  SmfEvent* const staged = st.staged.data();
  const uint64_t horizon = limit - now_;
  std::size_t count = 0, runs = 0;
  for (Stage::Run& r : st.runs) {
    std::size_t cut = r.end;
    while (cut > r.begin && staged[cut - 1].tick >= horizon) --cut;
    if (cut < r.end) {
      Track& t = tracks_[r.track];
      const SmfEvent& first = staged[cut];
      t.pos = static_cast<int64_t>(first.ms & Stage::kPositionMask);
      // A channel message is read again under its own status; before any
      // other event the running status was kept.
      t.running = first.status < 0xF0 ? first.status : static_cast<uint8_t>(first.ms >> Stage::kPositionBits);
      t.tick = now_ + first.tick;
      t.done = false;
    }
    r.end = cut;
    count += cut - r.begin;
    runs += cut > r.begin ? 1 : 0;
  }
  if (count == 0) {
    st.futile = now_;
    st.span = std::max<uint64_t>(1, span / 2);
    return false;
  }
  // The next stage spans the ticks that hold about `target` events here.
  const uint64_t ticks = limit - now_;
  st.span = std::clamp<uint64_t>(ticks * target / count, 1, kLargeDelta);
  // The tempo in force after the stage: its last tempo event in merged order
  // (the latest tick, then the latest in staging order).
  st.hastempo = false;
  for (const std::size_t k : st.tempos) {
    const SmfEvent& e = staged[k];
    if (e.tick >= horizon) continue;
    const SmfEvent& best = staged[st.tempo];
    if (!st.hastempo || e.tick > best.tick || (e.tick == best.tick && k > st.tempo)) st.tempo = k;
    st.hastempo = true;
  }
  st.ordered = false;
  if (runs == 1) {
    for (const Stage::Run& r : st.runs)
      if (r.end > r.begin) st.first = r.begin;
  } else {
    st.ordered = true;
    if (st.order.size() < count) st.order.resize(count);
    uint32_t* const order = st.order.data();
    if (st.counted && ticks <= 4 * count + 4096) {
      // Each tick's events in staging order, from where the tick begins.
      uint32_t* const counts = st.counts.data();
      uint32_t at = 0;
      std::size_t b = 0;
      // Four ticks at a time: one addition carried from each four to the next.
      for (; b + 4 <= ticks; b += 4) {
        const uint32_t c0 = counts[b], c1 = counts[b + 1], c2 = counts[b + 2], c3 = counts[b + 3];
        counts[b] = at;
        counts[b + 1] = at + c0;
        counts[b + 2] = at + c0 + c1;
        counts[b + 3] = at + c0 + c1 + c2;
        at += c0 + c1 + c2 + c3;
      }
      for (; b < ticks; ++b) {
        const uint32_t n = counts[b];
        counts[b] = at;
        at += n;
      }
      for (const Stage::Run& r : st.runs) {
        const auto stop = static_cast<uint32_t>(r.end);
        for (auto k = static_cast<uint32_t>(r.begin); k < stop; ++k) order[counts[staged[k].tick]++] = k;
      }
    } else {
      // Few events over many ticks.
      uint32_t* out = order;
      for (const Stage::Run& r : st.runs)
        for (std::size_t k = r.begin; k < r.end; ++k) *out++ = static_cast<uint32_t>(k);
      std::stable_sort(order, order + count, [staged](uint32_t a, uint32_t b) { return staged[a].tick < staged[b].tick; });
    }
  }
  st.size = count;
  st.next = 0;
  return true;
}

// Up to n staged events into out, with the clock and the tempo kept as the
// one-at-a-time path keeps them: the count given.
std::size_t SmfCursor::takestaged(SmfEvent* out, std::size_t n) {
  Stage& st = *stage_;
  const std::size_t take = std::min(n, st.size - st.next);
  const SmfEvent* const staged = st.staged.data();
  const uint32_t* const order = st.ordered ? st.order.data() + st.next : nullptr;
  const SmfEvent* const run = staged + st.first + st.next;
  const uint64_t origin = st.origin;
  if (flags_ & milliseconds) {
    uint64_t now = now_;
    for (std::size_t i = 0; i < take; ++i) {
      SmfEvent& e = out[i];
      e = order ? staged[order[i]] : run[i];
      e.tick += origin;
      if (e.tick != now) {
        advanceclock(static_cast<uint32_t>(e.tick - now));
        now = e.tick;
      }
      e.ms = clockms_;
      if (e.status == kMeta && e.metatype == kMetaTempo && e.length == 3)
        tempo_ = (uint32_t{e.data[0]} << 16) | (uint32_t{e.data[1]} << 8) | e.data[2];
    }
  } else if (order) {
    for (std::size_t i = 0; i < take; ++i) {
      out[i] = staged[order[i]];
      out[i].tick += origin;
      out[i].ms = 0;
    }
  } else {
    for (std::size_t i = 0; i < take; ++i) {
      out[i] = run[i];
      out[i].tick += origin;
      out[i].ms = 0;
    }
  }
  // The clock's time is that of the last event given.
  if (take > 0) now_ = out[take - 1].tick;
  st.next += take;
  delivered_ += take;
  if (st.next == st.size) {
    // The tracks stand past the stage, and the tempo in force is the
    // stage's last: the tournament is played again when next needed.
    if (st.hastempo) {
      const unsigned char* d = staged[st.tempo].data;
      tempo_ = (uint32_t{d[0]} << 16) | (uint32_t{d[1]} << 8) | d[2];
    }
    st.next = st.size = 0;
    treestale_ = true;
    stepping_ = false;
  }
  return take;
}

bool SmfCursor::nextstaged(SmfEvent& event) {
  if (stage_) {
    stage_->release();
    if (stage_->pending() || stage()) return takestaged(&event, 1) == 1;
  }
  return nextslow(event);
}

bool SmfCursor::nextmerged(SmfEvent& event) {
  const bool keep = (flags_ & keeplongpauses) != 0;
  for (;;) {
    if (treestale_) {
      tree_[0] = playoff(1);
      treestale_ = false;
    }
    if (pending_) {
      pending_ = false;
      advancecurrent();
    }
    if (stepping_) {
      Track& t = tracks_[current_];
      if (!t.done && t.tick == now_) {
        if (const unsigned char* p = quietunit_ == 0 ? t.quick() : nullptr) {
          if (const std::size_t size = quickevent(t, p, event)) {
            t.pos += static_cast<int64_t>(size);
            event.tick = now_;
            event.ms = (flags_ & milliseconds) ? clockms_ : 0;
            pending_ = true;
            return true;
          }
        }
        const Step step = readevent(t, event);
        if (step == Step::fail) damage(t);
        if (step == Step::event) {
          event.tick = now_;
          event.ms = (flags_ & milliseconds) ? clockms_ : 0;
          pending_ = true;
          return true;
        }
        t.done = true;
        continue;
      }
      // The track has given what was due at this step: its place in the order.
      const auto index = static_cast<uint32_t>(current_);
      replay(t.done ? (kNeverTime << kTrackBits | index) : key(t.tick, index));
      stepping_ = false;
    }
    const uint64_t winner = tree_.empty() ? kNeverTime << kTrackBits : tree_[0];
    const auto top = static_cast<uint32_t>(winner & kTrackMask);
    if ((winner >> kTrackBits) == kNeverTime || (tracks_[top].tick != now_ && stopafterstep_)) {
      state_ = damaged_ ? State::failed : State::finished;
      return false;
    }
    Track& t = tracks_[top];
    if (t.tick != now_) {
      const uint64_t step64 = t.tick - now_;
      now_ = t.tick;
      // Each track's next event lies at most one delta time after the last
      // step, so the step fits 32 bits.
      const auto step = static_cast<uint32_t>(step64);
      if (step >= 1000 && largepausecheck(step)) {
        warn(&t, "Unrealistic large pause found");
        if (!keep) stopafterstep_ = true;
      }
      if (flags_ & milliseconds) advanceclock(step);
    }
    current_ = top;
    stepping_ = true;
  }
}

}  // namespace varnix
