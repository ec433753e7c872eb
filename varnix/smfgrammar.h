// The grammar of a Standard MIDI File event, in one place: what each status
// byte is and how many data bytes follow it, the variable-length number, the
// named status and meta-type constants, and one pure function that decodes
// one event from a span of bytes.  It does no input or output of its own;
// the readers (the callback reader, the merger, the cursor, the CSV dump)
// are faces over it.
//
// An event inside a track chunk, after its delta time:
//
//   80..EF  d1 [d2]          channel message; the status may be left out
//                            (running status) when the last one was 80..EF
//   F0 len body              system exclusive, body ending in F7
//   F7 len body              an escape packet, read as system exclusive
//   FF type len data         meta event
//   F2 d1 d2, F3 d1          system common with data
//   F6 F8 FA FB FC FE        system common and real time without data
//   F1 F4 F5 F9 FD           undefined: no event can be read
//
// A variable-length number has 1 to 4 bytes, 7 bits each, most significant
// first, bit 7 set in every byte but the last; a fourth byte ends it whatever
// its bit 7 says, so the largest value is 0x0FFFFFFF.
#ifndef VARNIX_SMFGRAMMAR_H
#define VARNIX_SMFGRAMMAR_H

#include <cstddef>
#include <cstdint>

namespace varnix {

// ------------------------------------------------------------ status bytes
inline constexpr uint8_t kNoteOff = 0x80;
inline constexpr uint8_t kNoteOn = 0x90;
inline constexpr uint8_t kPolyAftertouch = 0xA0;
inline constexpr uint8_t kControlChange = 0xB0;
inline constexpr uint8_t kProgramChange = 0xC0;
inline constexpr uint8_t kChannelPressure = 0xD0;
inline constexpr uint8_t kPitchBend = 0xE0;
inline constexpr uint8_t kSysex = 0xF0;
inline constexpr uint8_t kTimeCodeQuarterFrame = 0xF1;  // undefined in a file
inline constexpr uint8_t kSongPosition = 0xF2;
inline constexpr uint8_t kSongSelect = 0xF3;
inline constexpr uint8_t kUndefinedF4 = 0xF4;
inline constexpr uint8_t kUndefinedF5 = 0xF5;
inline constexpr uint8_t kTuneRequest = 0xF6;
inline constexpr uint8_t kSysexEscape = 0xF7;  // also closes every sysex body
inline constexpr uint8_t kEox = 0xF7;
inline constexpr uint8_t kTimingClock = 0xF8;
inline constexpr uint8_t kUndefinedF9 = 0xF9;
inline constexpr uint8_t kStart = 0xFA;
inline constexpr uint8_t kContinue = 0xFB;
inline constexpr uint8_t kStop = 0xFC;
inline constexpr uint8_t kUndefinedFD = 0xFD;
inline constexpr uint8_t kActiveSensing = 0xFE;
inline constexpr uint8_t kMeta = 0xFF;

// ------------------------------------------------------------ meta types
inline constexpr uint8_t kMetaSequenceNumber = 0x00;
inline constexpr uint8_t kMetaText = 0x01;
inline constexpr uint8_t kMetaCopyright = 0x02;
inline constexpr uint8_t kMetaTrackName = 0x03;
inline constexpr uint8_t kMetaInstrument = 0x04;
inline constexpr uint8_t kMetaLyric = 0x05;
inline constexpr uint8_t kMetaMarker = 0x06;
inline constexpr uint8_t kMetaCuePoint = 0x07;
inline constexpr uint8_t kMetaTextLast = 0x0F;  // 0x01 .. 0x0F are text events
inline constexpr uint8_t kMetaChannelPrefix = 0x20;
inline constexpr uint8_t kMetaPort = 0x21;
inline constexpr uint8_t kMetaEndOfTrack = 0x2F;
inline constexpr uint8_t kMetaTempo = 0x51;
inline constexpr uint8_t kMetaSmpteOffset = 0x54;
inline constexpr uint8_t kMetaTimeSignature = 0x58;
inline constexpr uint8_t kMetaKeySignature = 0x59;
inline constexpr uint8_t kMetaSequencerSpecific = 0x7F;

// Largest value a variable-length number of four bytes carries.
inline constexpr uint32_t kMaxVarlen = 0x0FFFFFFF;
// A delta time from 2^24 ticks on is an unrealistic pause.
inline constexpr uint32_t kLargeDelta = 0x1000000;
// The tempo of a file until its first tempo event, in microseconds a quarter
// note: 120 quarter notes a minute.
inline constexpr uint32_t kDefaultTempo = 500000;
// A pause of an hour or more at the tempo in force is taken for damaged data.
inline constexpr uint32_t kLargePauseSeconds = 3600;

// ------------------------------------------------------------ status table
enum class EventKind : uint8_t {
  data,       // 00..7F: a data byte, an event only under running status
  channel,    // 80..EF
  sysex,      // F0, F7
  system,     // F2 F3 F6 F8 FA FB FC FE
  meta,       // FF
  undefined,  // F1 F4 F5 F9 FD
};

struct StatusInfo {
  EventKind kind;
  uint8_t databytes;  // fixed data bytes after the status (channel, system)
  const char* name;   // a short English name of the message
};

namespace grammar_detail {
constexpr StatusInfo info(unsigned status) {
  if (status < 0x80) return {EventKind::data, 0, "data"};
  switch (status & 0xF0) {
    case 0x80: return {EventKind::channel, 2, "note off"};
    case 0x90: return {EventKind::channel, 2, "note on"};
    case 0xA0: return {EventKind::channel, 2, "polyphonic aftertouch"};
    case 0xB0: return {EventKind::channel, 2, "control change"};
    case 0xC0: return {EventKind::channel, 1, "program change"};
    case 0xD0: return {EventKind::channel, 1, "channel pressure"};
    case 0xE0: return {EventKind::channel, 2, "pitch bend"};
    default: break;
  }
  switch (status) {
    case kSysex: return {EventKind::sysex, 0, "system exclusive"};
    case kSysexEscape: return {EventKind::sysex, 0, "system exclusive packet"};
    case kSongPosition: return {EventKind::system, 2, "song position"};
    case kSongSelect: return {EventKind::system, 1, "song select"};
    case kTuneRequest: return {EventKind::system, 0, "tune request"};
    case kTimingClock: return {EventKind::system, 0, "timing clock"};
    case kStart: return {EventKind::system, 0, "start"};
    case kContinue: return {EventKind::system, 0, "continue"};
    case kStop: return {EventKind::system, 0, "stop"};
    case kActiveSensing: return {EventKind::system, 0, "active sensing"};
    case kMeta: return {EventKind::meta, 0, "meta event"};
    default: return {EventKind::undefined, 0, "undefined"};
  }
}
struct Table {
  StatusInfo entries[256];
  constexpr Table() : entries() {
    for (unsigned i = 0; i < 256; ++i) entries[i] = info(i);
  }
};
}  // namespace grammar_detail

inline constexpr grammar_detail::Table kStatusTable{};
static_assert(sizeof kStatusTable.entries / sizeof kStatusTable.entries[0] == 256);
static_assert(kStatusTable.entries[0xC5].databytes == 1 && kStatusTable.entries[0xE0].databytes == 2);

inline constexpr const StatusInfo& statusinfo(uint8_t status) { return kStatusTable.entries[status]; }

// Data bytes of a channel message by its status (80..EF).
inline constexpr uint8_t channeldatabytes(uint8_t status) { return (status & 0xE0) == 0xC0 ? 1 : 2; }

// ------------------------------------------------------------ numbers
// The variable-length number at p, reading no byte at or beyond end: the
// count of its bytes (1..4), with its value in `value`; 0 when end comes
// before the number ends.
inline int decodevarlen(const unsigned char* p, const unsigned char* end, uint32_t& value) {
  if (p < end && p[0] < 0x80) {  // most numbers have one byte
    value = p[0];
    return 1;
  }
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p + i >= end) return 0;
    const unsigned char byte = p[i];
    v = (v << 7) | (byte & 0x7Fu);
    if (byte < 0x80 || i == 3) {
      value = v;
      return i + 1;
    }
  }
  return 0;  // not reached
}

inline uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// ------------------------------------------------------------ one event
// What decodeevent found.
enum class Decoded : uint8_t {
  event,        // a whole event; `size` bytes taken
  needmore,     // the span ends inside the event and more bytes may follow
  pasttrack,    // the event would run past its track's end: garbage
  fileend1,     // the file ends inside the event: one "unexpected end of file"
  fileend2,     // ... inside a length: the byte's read and the number's read
  sysexfileend, // the file ends in a sysex body with no F7 before it
  sysexunended, // no F7 before the track's end: the rest of the track is lost
  undefined,    // F1 F4 F5 F9 FD: "unexpected command byte"
  nostatus,     // a data byte without a running status: "illegal midi command"
};

// A decoded event.  For sysex `data` is the body after its length prefix
// (F7 included; when the prefix does not lead to an F7, the body runs from the
// byte after the status to the first F7); for meta events it is the data
// after the length.  Both point into the span.
struct DecodedEvent {
  uint8_t status = 0;  // the status that applies, also under running status
  uint8_t data1 = 0;
  uint8_t data2 = 0;
  uint8_t metatype = 0;
  uint32_t length = 0;             // payload bytes of sysex and meta events
  const unsigned char* data = nullptr;
  uint32_t size = 0;               // bytes the event occupies from p
};

// The usual event, decided inline (the hot loops, and decodeevent first of
// all): a channel message, with its own status byte or under running
// status.  p[0] is the event's first byte, the only one read here;
// `running` is the running status, and a value outside 80..EF (0 in
// decodeevent's terms, or -1) gives a data byte no status.  For a channel
// message `message(status, data, size)` is called with the status that
// applies, its data bytes and the bytes it takes from p (1 to 3), and its
// result is returned: the caller's own tests (what the span holds, the
// track's end) come in it, before it reads the data bytes.  Any other event
// gives 0 without a call, for decodeevent to decide.  (Each branch has a
// call of its own, so that a hot loop keeps what it knows about the status
// byte; `running` is read only where it applies.)
template <class Running, class Message>
inline auto onchannel(const unsigned char* p, const Running& running, Message&& message)
    -> decltype(message(0u, p, 0u)) {
  const unsigned first = p[0];
  if (first < 0x80) {
    if (static_cast<unsigned>(int{running} - kNoteOff) >= unsigned{kSysex - kNoteOff}) return 0;
    const auto status = static_cast<unsigned>(running);
    return message(status, p, uint32_t{channeldatabytes(static_cast<uint8_t>(status))});
  }
  if (first >= kSysex) return 0;
  return message(first, p + 1, 1u + channeldatabytes(static_cast<uint8_t>(first)));
}

// Decodes the event at p.  The span [p, p + avail) holds the bytes at hand;
// `trackleft` is how many bytes the track has from p on (at least avail);
// `more` says that bytes beyond the span can be had (they exist in the file
// and belong to the track).  When the span ends before the track's end and
// no more can be had, the file ends there.  `running` is the running status
// (0 for none).
Decoded decodeevent(const unsigned char* p, std::size_t avail, uint64_t trackleft, bool more,
                    uint8_t running, DecodedEvent& out);

}  // namespace varnix

#endif
