// A reader that logs every callback it receives, one line of text per call,
// and helpers that build Standard MIDI Files from event bytes.
//
// Log format (numbers in decimal, status and type bytes and data in hex):
//
//   header 1 2 96                 track 1 12 0          endtrack 1
//   time 0                        noteon 0 60 100       control 0 20 5
//   event 91 2 3C 00              meta 51 2 07 A1       text 3 5 trackname Hello
//   fileevent F0 file 22 3000     filesysex file 22 3000
//   sysex 5 7E 7F 09 01 F7        gmreset               error unexpected end of file
//   warning invalid note value used
//
// Data that is absent is logged as "null" (also with length 0), a text name that is absent as
// "-", a file that is absent as "nofile".  progress lines ("progress 22") are
// logged only when `logprogress` is set.
#ifndef VARNIX_TESTS_RECORDER_H
#define VARNIX_TESTS_RECORDER_H

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "support/testutil.h"
#include "varnix/smfreader.h"

namespace recorder {

using testutil::Bytes;

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline void put32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

inline void put16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}

// A header chunk of the standard length 6.
inline Bytes mthd(uint16_t format, uint16_t ntracks, uint16_t division = 96) {
  Bytes out = testutil::hex("'MThd' 00 00 00 06");
  put16(out, format);
  put16(out, ntracks);
  put16(out, division);
  return out;
}

// A track chunk holding exactly `events` (no end of track is added).
inline Bytes mtrk(const Bytes& events) {
  Bytes out = testutil::hex("'MTrk'");
  put32(out, static_cast<uint32_t>(events.size()));
  append(out, events);
  return out;
}

// A format 0 (one track) or format 1 file of the given tracks' events.
inline Bytes smf(std::initializer_list<Bytes> tracks, uint16_t division = 96) {
  Bytes out = mthd(tracks.size() == 1 ? 0 : 1, static_cast<uint16_t>(tracks.size()), division);
  for (const Bytes& events : tracks) append(out, mtrk(events));
  return out;
}

inline Bytes smf(const std::string& events, uint16_t division = 96) {
  return smf({testutil::hex(events)}, division);
}

// Storage that must outlive the reader part: the path it was opened on and
// the bytes of a memory block.
struct RecorderStorage {
  std::string path;
  Bytes block;
  bool ownsfile = false;
  RecorderStorage() = default;
  // With `owns` set, `b` is written to `p`, which is removed again at the end.
  RecorderStorage(std::string p, Bytes b, bool owns) : path(std::move(p)), block(std::move(b)), ownsfile(owns) {
    if (ownsfile) testutil::writefile(path, block);
  }
  RecorderStorage(const RecorderStorage&) = delete;
  RecorderStorage& operator=(const RecorderStorage&) = delete;
  ~RecorderStorage() {
    if (ownsfile) std::remove(path.c_str());
  }
};

struct InMemory {};
inline constexpr InMemory inmemory{};

class Recorder : private RecorderStorage, public SmfReader {
public:
  // Over a fresh temporary file holding `bytes`, opened in `mode`.
  explicit Recorder(const Bytes& bytes, uint8_t mode = 0)
      : RecorderStorage(testutil::tmppath("reader"), bytes, true), SmfReader(path.c_str(), nullptr, mode) {}
  // Over a block of memory holding a copy of `bytes`.
  Recorder(InMemory, const Bytes& bytes)
      : RecorderStorage(std::string(), bytes, false),
        SmfReader(block.data(), static_cast<int32_t>(block.size()), 0) {}
  // Over an existing file.
  explicit Recorder(const std::string& existing, uint8_t mode = 0)
      : RecorderStorage(existing, Bytes(), false), SmfReader(path.c_str(), nullptr, mode) {}

  std::vector<std::string> log;
  bool logprogress = false;
  // Logs "size N" after each event with what readevent returned.
  bool logsizes = false;

  // The reader's state, open to the tests.
  using SmfReader::abort_;
  using SmfReader::channel_;
  using SmfReader::chunklength_;
  using SmfReader::chunkstart_;
  using SmfReader::eventstart_;
  using SmfReader::format_;
  using SmfReader::msperbeat_;
  using SmfReader::msremainder_;
  using SmfReader::mstime_;
  using SmfReader::ntracks_;
  using SmfReader::options_;
  using SmfReader::percent_;
  using SmfReader::pos_;
  using SmfReader::runningstatus_;
  using SmfReader::tickdivisor_;
  using SmfReader::ticks_;
  using SmfReader::trackended_;
  using SmfReader::tracknumber_;
  using SmfReader::unitsperbeat_;
  using SmfReader::varlenbytes_;

  // The log as one text, a line per call.
  std::string text() const {
    std::string all;
    for (const std::string& line : log) all += line + "\n";
    return all;
  }

  int32_t readevent(int32_t end) override {
    const int32_t size = SmfReader::readevent(end);
    if (logsizes) add("size", {size});
    return size;
  }
  void error(const char* text) override { add("error " + std::string(text)); }
  void warning(const char* text) override { add("warning " + std::string(text)); }
  void header(int16_t format, int16_t ntracks, int16_t unitsperbeat) override {
    add("header", {format, ntracks, unitsperbeat});
  }
  void track(int16_t number, int32_t length, int16_t channel) override {
    add("track", {number, length, channel});
  }
  void endtrack(int16_t number) override { add("endtrack", {number}); }
  void time(uint32_t delta) override { add("time", {static_cast<long long>(delta)}); }
  void event(int16_t status, uint16_t length, const unsigned char* data) override {
    add("event " + hexbyte(status) + " " + std::to_string(length) + hexdata(length, data));
  }
  void fileevent(int16_t status, FILE* file, int32_t pos, int32_t length) override {
    add("fileevent " + hexbyte(status) + " " + region(file, pos, length));
  }
  void meta(int16_t type, uint16_t length, const unsigned char* data) override {
    add("meta " + hexbyte(type) + " " + std::to_string(length) + hexdata(length, data));
  }
  void filemeta(int16_t type, FILE* file, int32_t pos, int32_t length) override {
    add("filemeta " + hexbyte(type) + " " + region(file, pos, length));
  }
  void text(int16_t type, uint16_t length, const char* name, const unsigned char* data) override {
    std::string line = "text " + std::to_string(type) + " " + std::to_string(length) + " " + (name ? name : "-");
    if (length > 0) line += " " + (data ? std::string(reinterpret_cast<const char*>(data), length) : "null");
    add(line);
  }
  void endoftrack() override { add("endoftrack"); }
  void channelprefix(int16_t channel) override { add("channelprefix", {channel}); }
  void port(int16_t port) override { add("port", {port}); }
  void sequencenumber(int16_t number) override { add("sequencenumber", {number}); }
  void smpteoffset(int16_t rate, int16_t hours, int16_t minutes, int16_t seconds, int16_t frames,
                   int16_t subframes) override {
    add("smpteoffset", {rate, hours, minutes, seconds, frames, subframes});
  }
  void timesignature(int16_t nom, int16_t denom, int16_t clocksperclick, int16_t notated32nds) override {
    add("timesignature", {nom, denom, clocksperclick, notated32nds});
  }
  void tempo(uint32_t msperbeat) override { add("tempo", {static_cast<long long>(msperbeat)}); }
  void keysignature(int16_t sharpsflats, int16_t minor) override { add("keysignature", {sharpsflats, minor}); }
  void program(int16_t channel, int16_t program) override { add("program", {channel, program}); }
  void control(int16_t channel, int16_t controller, int16_t value) override {
    add("control", {channel, controller, value});
  }
  void bankselect(int16_t channel, int16_t value) override { add("bankselect", {channel, value}); }
  void modulation(int16_t channel, int16_t value) override { add("modulation", {channel, value}); }
  void breath(int16_t channel, int16_t value) override { add("breath", {channel, value}); }
  void foot(int16_t channel, int16_t value) override { add("foot", {channel, value}); }
  void portamentotime(int16_t channel, int16_t value) override { add("portamentotime", {channel, value}); }
  void dataentry(int16_t channel, int16_t value) override { add("dataentry", {channel, value}); }
  void volume(int16_t channel, int16_t value) override { add("volume", {channel, value}); }
  void pan(int16_t channel, int16_t value) override { add("pan", {channel, value}); }
  void expression(int16_t channel, int16_t value) override { add("expression", {channel, value}); }
  void bankselectlsb(int16_t channel, int16_t value) override { add("bankselectlsb", {channel, value}); }
  void sustain(int16_t channel, int16_t value) override { add("sustain", {channel, value}); }
  void reverb(int16_t channel, int16_t value) override { add("reverb", {channel, value}); }
  void chorus(int16_t channel, int16_t value) override { add("chorus", {channel, value}); }
  void dataincrement(int16_t channel, int16_t value) override { add("dataincrement", {channel, value}); }
  void datadecrement(int16_t channel, int16_t value) override { add("datadecrement", {channel, value}); }
  void rpnlsb(int16_t channel, int16_t value) override { add("rpnlsb", {channel, value}); }
  void rpnmsb(int16_t channel, int16_t value) override { add("rpnmsb", {channel, value}); }
  void pitchbendrange(int16_t channel, int16_t semitones) override { add("pitchbendrange", {channel, semitones}); }
  void noteon(int16_t channel, int16_t note, int16_t velocity) override { add("noteon", {channel, note, velocity}); }
  void noteoff(int16_t channel, int16_t note, int16_t velocity) override {
    add("noteoff", {channel, note, velocity});
  }
  void pitchbend(int16_t channel, int16_t value) override { add("pitchbend", {channel, value}); }
  void polyaftertouch(int16_t channel, int16_t note, int16_t pressure) override {
    add("polyaftertouch", {channel, note, pressure});
  }
  void channelpressure(int16_t channel, int16_t pressure) override { add("channelpressure", {channel, pressure}); }
  void songposition(int16_t beats) override { add("songposition", {beats}); }
  void songselect(int16_t song) override { add("songselect", {song}); }
  void tunerequest() override { add("tunerequest"); }
  void timingclock() override { add("timingclock"); }
  void start() override { add("start"); }
  void continueplay() override { add("continueplay"); }
  void stop() override { add("stop"); }
  void activesensing() override { add("activesensing"); }
  void sysex(int16_t length, const unsigned char* data) override {
    add("sysex " + std::to_string(length) + hexdata(length > 0 ? static_cast<uint16_t>(length) : 0, data));
  }
  void filesysex(FILE* file, int32_t pos, int32_t length) override { add("filesysex " + region(file, pos, length)); }
  void xgreset() override { add("xgreset"); }
  void gmreset() override { add("gmreset"); }
  void gsreset() override { add("gsreset"); }
  void gsexit() override { add("gsexit"); }
  void endoffile() override { add("endoffile"); }
  void largepause(uint32_t delta) override { add("largepause", {static_cast<long long>(delta)}); }
  void progress(int16_t percent) override {
    if (logprogress) add("progress", {percent});
  }

protected:
  void add(const std::string& line) { log.push_back(line); }
  void add(const char* name, std::initializer_list<long long> values) {
    std::string line = name;
    for (long long v : values) line += " " + std::to_string(v);
    log.push_back(line);
  }
  static std::string hexbyte(int value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X", value & 0xFFFF);
    return buf;
  }
  static std::string hexdata(uint16_t length, const unsigned char* data) {
    if (!data) return " null";
    if (length == 0) return "";
    std::string out;
    for (uint16_t i = 0; i < length; ++i) out += " " + hexbyte(data[i]);
    return out;
  }
  static std::string region(FILE* file, int32_t pos, int32_t length) {
    return std::string(file ? "file " : "nofile ") + std::to_string(pos) + " " + std::to_string(length);
  }
};

}  // namespace recorder

#endif
