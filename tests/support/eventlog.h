// Events and messages of a read in one canonical form, whether they came from
// the callbacks of SmfReader / SmfMerger or from SmfCursor, so that the two
// can be compared line by line:
//
//   events    "T1 K96 90 3C 40"   track, absolute tick, status and data
//             "T1 K0 M 03 'Piano'"  meta: type and data;  "T1 K0 SX 7E 7F F7"
//   ms        the millisecond time of each event
//   messages  "W invalid note value used @3": the text and how many events
//             came before it
//
// The callback side reads notes, key pressure, programs, channel pressure
// and pitch bend raw, and system exclusive plain, so that their bytes arrive
// as stored; everything else through its decoded callback, turned back into
// the bytes (or, where the callback's value loses them, into the same value
// computed from the cursor's bytes).
#ifndef VARNIX_TESTS_EVENTLOG_H
#define VARNIX_TESTS_EVENTLOG_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "varnix/smfcursor.h"
#include "varnix/smfgrammar.h"
#include "varnix/smfmerger.h"
#include "varnix/smfreader.h"

namespace eventlog {

struct Log {
  std::vector<std::string> events;
  std::vector<uint64_t> ms;
  std::vector<std::string> messages;
  int result = 0;
};

inline std::string hexbytes(const unsigned char* data, std::size_t n) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, " %02X", data[i]);
    out += buf;
  }
  return out;
}

inline std::string head(unsigned track, uint64_t tick) {
  return "T" + std::to_string(track) + " K" + std::to_string(tick) + " ";
}

// What a meta event's decoded callback keeps of its data: all of it, except
// a time signature's denominator, which becomes 2^byte in 16 signed bits, as
// the callback takes it (2^15 is -32768; 0 from 16 on).
inline std::string metatext(uint8_t type, const unsigned char* data, std::size_t n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "M %02X", type);
  if (type == varnix::kMetaTimeSignature && n == 4)
    return std::string(buf) + " " + std::to_string(data[0]) + "/" +
           std::to_string(data[1] < 16 ? static_cast<int16_t>(1u << data[1]) : 0) + " " + std::to_string(data[2]) + " " +
           std::to_string(data[3]);
  if (type == varnix::kMetaEndOfTrack) return buf;
  return buf + hexbytes(data, n);
}

inline std::string systemtext(uint8_t status, uint8_t d1, uint8_t d2) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", status);
  if (status == varnix::kSongPosition) return std::string(buf) + " " + std::to_string(static_cast<int16_t>(d1 + 128 * d2));
  if (status == varnix::kSongSelect) return std::string(buf) + " " + std::to_string(d1);
  return buf;
}

inline std::string eventtext(const varnix::SmfEvent& e) {
  std::string line = head(e.track, e.tick);
  if (e.status < 0xF0) {
    const unsigned char bytes[3] = {e.status, e.data1, e.data2};
    return line + hexbytes(bytes, 1 + varnix::channeldatabytes(e.status)).substr(1);
  }
  if (e.status == varnix::kMeta) return line + metatext(e.metatype, e.data, e.length);
  if (e.status == varnix::kSysex || e.status == varnix::kSysexEscape) return line + "SX" + hexbytes(e.data, e.length);
  return line + systemtext(e.status, e.data1, e.data2);
}

inline std::string messagetext(bool error, const std::string& text, uint64_t events) {
  return std::string(error ? "E " : "W ") + text + " @" + std::to_string(events);
}

// Every event and message of a cursor, read to its end.
inline Log cursorlog(varnix::SmfCursor& cursor) {
  Log log;
  varnix::SmfEvent e;
  while (cursor.next(e)) {
    log.events.push_back(eventtext(e));
    log.ms.push_back(e.ms);
  }
  for (const varnix::SmfMessage& m : cursor.messages()) log.messages.push_back(messagetext(m.error, m.text, m.events));
  log.result = cursor.finished() ? 1 : 0;
  return log;
}

// The callbacks of Base (SmfReader or SmfMerger) in the same form.
template <class Base>
class LoggingReader : public Base {
public:
  static constexpr uint16_t kOptions = SmfReader::rawnote | SmfReader::rawpolyaftertouch | SmfReader::rawprogram |
                                       SmfReader::rawchannelpressure | SmfReader::rawpitchbend | SmfReader::plainsysex;
  LoggingReader(const char* path, uint8_t mode) : Base(path, nullptr, mode) {}
  LoggingReader(unsigned char* block, int32_t size) : Base(block, size, 0) {
    if constexpr (std::is_same_v<Base, SmfMerger>) this->opentracks();
  }

  Log log;
  Log run(uint16_t more = 0) {
    log = Log();
    this->options_ = static_cast<uint16_t>(kOptions | more);
    log.result = this->read();
    return log;
  }

  void error(const char* text) override { log.messages.push_back(messagetext(true, text, log.events.size())); }
  void warning(const char* text) override { log.messages.push_back(messagetext(false, text, log.events.size())); }
  void track(int16_t number, int32_t length, int16_t channel) override {
    Base::track(number, length, channel);
    ticks_ = 0;
  }
  void time(uint32_t delta) override { ticks_ += delta; }
  void event(int16_t status, uint16_t length, const unsigned char* data) override {
    const unsigned char s[1] = {static_cast<unsigned char>(status)};
    add(hexbytes(s, 1).substr(1) + hexbytes(data, length));
  }
  void fileevent(int16_t status, FILE*, int32_t, int32_t) override { add("fileevent " + std::to_string(status)); }
  void meta(int16_t type, uint16_t length, const unsigned char* data) override {
    add(metatext(static_cast<uint8_t>(type), data, length));
  }
  void filemeta(int16_t type, FILE* file, int32_t pos, int32_t length) override {
    const std::vector<unsigned char> bytes = region(file, pos, length);
    add(metatext(static_cast<uint8_t>(type), bytes.data(), bytes.size()));
  }
  void text(int16_t type, uint16_t length, const char*, const unsigned char* data) override {
    meta(type, length, data);
  }
  void endoftrack() override { add("M 2F"); }
  void channelprefix(int16_t channel) override { byte(varnix::kMetaChannelPrefix, channel); }
  void port(int16_t port) override { byte(varnix::kMetaPort, port); }
  void sequencenumber(int16_t number) override {
    const unsigned char d[2] = {static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number)};
    meta(varnix::kMetaSequenceNumber, 2, d);
  }
  void smpteoffset(int16_t rate, int16_t hours, int16_t minutes, int16_t seconds, int16_t frames,
                   int16_t subframes) override {
    const unsigned char d[5] = {static_cast<unsigned char>(rate << 5 | hours), static_cast<unsigned char>(minutes),
                                static_cast<unsigned char>(seconds), static_cast<unsigned char>(frames),
                                static_cast<unsigned char>(subframes)};
    meta(varnix::kMetaSmpteOffset, 5, d);
  }
  void timesignature(int16_t nom, int16_t denom, int16_t clocksperclick, int16_t notated32nds) override {
    add("M 58 " + std::to_string(nom) + "/" + std::to_string(denom) + " " + std::to_string(clocksperclick) + " " +
        std::to_string(notated32nds));
  }
  void tempo(uint32_t msperbeat) override {
    const unsigned char d[3] = {static_cast<unsigned char>(msperbeat >> 16), static_cast<unsigned char>(msperbeat >> 8),
                                static_cast<unsigned char>(msperbeat)};
    meta(varnix::kMetaTempo, 3, d);
  }
  void keysignature(int16_t sharpsflats, int16_t minor) override {
    const unsigned char d[2] = {static_cast<unsigned char>(sharpsflats), static_cast<unsigned char>(minor)};
    meta(varnix::kMetaKeySignature, 2, d);
  }
  void control(int16_t, int16_t controller, int16_t value) override {
    const unsigned char d[3] = {static_cast<unsigned char>(this->runningstatus_), static_cast<unsigned char>(controller),
                                static_cast<unsigned char>(value)};
    add(hexbytes(d, 3).substr(1));
  }
  void songposition(int16_t beats) override { add("F2 " + std::to_string(beats)); }
  void songselect(int16_t song) override { add(systemtext(varnix::kSongSelect, static_cast<uint8_t>(song), 0)); }
  void tunerequest() override { add("F6"); }
  void timingclock() override { add("F8"); }
  void start() override { add("FA"); }
  void continueplay() override { add("FB"); }
  void stop() override { add("FC"); }
  void activesensing() override { add("FE"); }
  void sysex(int16_t length, const unsigned char* data) override { add("SX" + hexbytes(data, static_cast<uint16_t>(length))); }
  void filesysex(FILE* file, int32_t pos, int32_t length) override {
    const std::vector<unsigned char> bytes = region(file, pos, length);
    add("SX" + hexbytes(bytes.data(), bytes.size()));
  }
  void largepause(uint32_t delta) override { Base::largepause(delta); }

private:
  uint64_t ticks_ = 0;
  void add(const std::string& content) {
    log.events.push_back(head(static_cast<unsigned>(this->tracknumber_), ticks_) + content);
    log.ms.push_back(this->mstime_);
  }
  void byte(uint8_t type, int16_t value) {
    const unsigned char d[1] = {static_cast<unsigned char>(value)};
    meta(type, 1, d);
  }
  static std::vector<unsigned char> region(FILE* file, int32_t pos, int32_t length) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(length > 0 ? length : 0));
    if (!file || std::fseek(file, pos, SEEK_SET) != 0) return {};
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    return bytes;
  }
};

}  // namespace eventlog

#endif
