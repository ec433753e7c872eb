// smfinfo: one screen about a Standard MIDI File: its header, its length in
// ticks and in time, the tempo map, time and key signatures, and per track
// its name, channels, instruments and notes.  --json prints the same as one
// JSON object.
//
// The file is read once, merged in time order (SmfNotes over SmfMerger), so
// every time follows the tempo changes of every track.  Memory is bounded:
// per track a fixed summary, and of each list of changes the first entries
// only, with a count of the rest.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "toolio.h"
#include "varnix/gmnames.h"
#include "varnix/smffile.h"
#include "varnix/smfnotes.h"

namespace {

constexpr char kProgram[] = "smfinfo";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int16_t kDrumChannel = 9;
constexpr int16_t kMetaTrackName = 0x03;
// The longest lists shown in full; longer ones show their first entries and
// a count of the others.
constexpr std::size_t kListed = 8;
// Longest name kept of a track.
constexpr std::size_t kNameLength = 200;

constexpr char kUsage[] =
    "Usage: smfinfo [options] file.mid\n"
    "Prints a summary of a Standard MIDI File: format, tracks, division, length\n"
    "in ticks and as minutes:seconds.milliseconds, the tempo map, time and key\n"
    "signatures, and per track its name, channels (1-16), General MIDI\n"
    "instruments and the number and range of its notes.  \"-\" reads standard\n"
    "input.\n"
    "\n"
    "Options:\n"
    "  -j, --json     print the same as one JSON object\n"
    "  -h, --help     print this text and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Exit status: 0 the whole file was read; 1 the file could not be opened or\n"
    "is damaged (what could be read is printed, then the reader's message);\n"
    "2 a wrong command line.\n";

// Key signatures by the number of sharps (negative: flats), -7..7.
constexpr const char* kMajorKeys[] = {"Cb", "Gb", "Db", "Ab", "Eb", "Bb", "F", "C",
                                      "G",  "D",  "A",  "E",  "B",  "F#", "C#"};
constexpr const char* kMinorKeys[] = {"Ab", "Eb", "Bb", "F",  "C",  "G",  "D", "A",
                                      "E",  "B",  "F#", "C#", "G#", "D#", "A#"};
static_assert(std::size(kMajorKeys) == 15 && std::size(kMinorKeys) == 15);

struct Change {
  uint32_t ticks;
  uint32_t ms;
  int32_t a;  // tempo; numerator; sharps
  int32_t b;  // -; denominator; minor
};

// The first kListed changes and how many there were.
struct ChangeList {
  std::vector<Change> first;
  uint32_t count = 0;
  void add(const Change& c) {
    if (first.size() < kListed) first.push_back(c);
    ++count;
  }
};

struct Instrument {
  int16_t channel;
  int16_t program;
};

struct TrackInfo {
  std::string name;
  bool named = false;
  uint16_t channels = 0;  // bit n: channel n has messages
  std::vector<Instrument> instruments;  // distinct, in order of appearance
  uint32_t notes = 0;
  uint32_t unended = 0;
  int16_t lowest = 127;
  int16_t highest = 0;
};

class Info : public SmfNotes {
public:
  explicit Info(const std::string& display) : SmfNotes(nullptr, nullptr, 0), display_(display) {
    options_ = plaincontrol;
  }
  Info(const std::string& display, unsigned char* data, int32_t size)
      : SmfNotes(data, size, 0), display_(display) {
    options_ = plaincontrol;
  }

  // Reads `file`, or the memory block given to the constructor when it is
  // null.  Returns read()'s result.
  int load(FILE* file) {
    quiet_ = true;  // the merger reads the header here and again in read()
    const int opened = file ? open(nullptr, file, 0) : opentracks();
    quiet_ = false;
    if (!opened) return 0;
    return read();
  }

  void error(const char* text) override {
    if (message.empty()) message = text;
  }
  void warning(const char* text) override {
    if (!quiet_) std::fprintf(stderr, "%s: %s: warning: %s\n", kProgram, display_.c_str(), text);
  }

  void header(int16_t format, int16_t ntracks, int16_t unitsperbeat) override {
    format_read = format;
    tracks_read = ntracks;
    division = unitsperbeat;
    headerseen = true;
    if (ntracks > 0) tracks.assign(static_cast<std::size_t>(ntracks), TrackInfo());
  }
  void endoffile() override { complete = true; }

  void text(int16_t type, uint16_t length, const char*, const unsigned char* data) override {
    if (type != kMetaTrackName || data == nullptr) return;
    TrackInfo* t = current();
    if (!t || t->named) return;
    t->named = true;
    t->name.assign(reinterpret_cast<const char*>(data), std::min<std::size_t>(length, kNameLength));
  }
  void filemeta(int16_t type, FILE* file, int32_t pos, int32_t length) override {
    // A track name too long for the reader's window: its first bytes.
    if (type != kMetaTrackName || file == nullptr || length <= 0) return;
    TrackInfo* t = current();
    if (!t || t->named) return;
    t->named = true;
    char buffer[kNameLength];
    const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer);
    if (std::fseek(file, pos, SEEK_SET) == 0) t->name.assign(buffer, std::fread(buffer, 1, want, file));
  }
  void tempo(uint32_t msperbeat) override { tempos.add({ticks_, mstime_, static_cast<int32_t>(msperbeat), 0}); }
  void timesignature(int16_t nom, int16_t denom, int16_t, int16_t) override {
    times.add({ticks_, mstime_, nom, denom});
  }
  void keysignature(int16_t sharpsflats, int16_t minor) override {
    keys.add({ticks_, mstime_, sharpsflats, minor});
  }

  void program(int16_t channel, int16_t program) override {
    TrackInfo* t = used(channel);
    if (!t) return;
    for (const Instrument& i : t->instruments)
      if (i.channel == channel && i.program == program) return;
    t->instruments.push_back({channel, program});
  }
  void noteon(int16_t channel, int16_t note, int16_t velocity) override {
    used(channel);
    SmfNotes::noteon(channel, note, velocity);
  }
  void noteoff(int16_t channel, int16_t note, int16_t velocity) override {
    used(channel);
    SmfNotes::noteoff(channel, note, velocity);
  }
  void control(int16_t channel, int16_t, int16_t) override { used(channel); }
  void pitchbend(int16_t channel, int16_t) override { used(channel); }
  void polyaftertouch(int16_t channel, int16_t, int16_t) override { used(channel); }
  void channelpressure(int16_t channel, int16_t) override { used(channel); }

  void note(const SmfNote& n) override {
    if (n.track_ < 1 || static_cast<std::size_t>(n.track_) > tracks.size()) return;
    TrackInfo& t = tracks[static_cast<std::size_t>(n.track_ - 1)];
    ++t.notes;
    if (n.unended_) ++t.unended;
    t.lowest = std::min(t.lowest, n.key_);
    t.highest = std::max(t.highest, n.key_);
    if (n.end_ > lastticks) {
      lastticks = n.end_;
      lastms = n.endms_;
    }
  }

  // Time of the last event read: the length of the file.  (After a pause
  // the reader judges unrealistic its milliseconds are no time; the length
  // is then at least that of the last note.)
  void finishclock() {
    if (ticks_ >= lastticks) {
      lastticks = ticks_;
      lastms = std::max(lastms, mstime_);
    }
  }

  std::string message;
  bool headerseen = false;
  bool complete = false;
  int16_t format_read = 0;
  int16_t tracks_read = 0;
  int16_t division = 0;
  std::vector<TrackInfo> tracks;
  ChangeList tempos, times, keys;
  uint32_t lastticks = 0;
  uint32_t lastms = 0;

private:
  TrackInfo* current() {
    if (tracknumber_ < 1 || static_cast<std::size_t>(tracknumber_) > tracks.size()) return nullptr;
    return &tracks[static_cast<std::size_t>(tracknumber_ - 1)];
  }
  TrackInfo* used(int16_t channel) {
    TrackInfo* t = current();
    if (t) t->channels = static_cast<uint16_t>(t->channels | (1u << (channel & 0x0F)));
    return t;
  }

  std::string display_;
  bool quiet_ = false;
};

// "m:ss.mmm".
std::string clock(uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lu:%02lu.%03lu", static_cast<unsigned long>(ms / 60000),
                static_cast<unsigned long>(ms / 1000 % 60), static_cast<unsigned long>(ms % 1000));
  return text;
}

std::string bpm(int32_t tempo) {
  char text[32];
  if (tempo <= 0) return "0";
  std::snprintf(text, sizeof text, "%.2f", 60000000.0 / tempo);
  return text;
}

std::string keyname(int32_t sharps, int32_t minor) {
  if (sharps < -7 || sharps > 7) return std::to_string(sharps) + (minor ? " minor" : " major");
  return std::string(minor ? kMinorKeys[sharps + 7] : kMajorKeys[sharps + 7]) + (minor ? " minor" : " major");
}

// The instrument name, or on the drum channel the kit's; a program that
// selects no General MIDI kit has its number for a name.
std::string instrument(const Instrument& i) {
  const std::string name = instrumentname(i.program, i.channel);
  if (i.channel != kDrumChannel) return name;
  if (name.find_first_not_of("0123456789-") == std::string::npos) return "drum program " + name;
  return name + " kit";
}

// A name from the file for the terminal: control characters as \ooo.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char escape[8];
      std::snprintf(escape, sizeof escape, c == '\\' ? "\\\\" : "\\%03o", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The length of the UTF-8 sequence at s[i] (2..4), or 0 when none starts
// there: overlong forms, surrogates and values beyond U+10FFFF are none.
std::size_t utf8sequence(const std::string& s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t n;
  uint32_t value;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    value = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    value = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if ((n == 3 && value < 0x800) || (n == 4 && value < 0x10000) || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  return n;
}

// A JSON string.  Names from a file may hold any bytes: valid UTF-8 is kept,
// every other byte of 0x80 or more is taken as Latin-1 (\u00XX), and control
// characters are escaped, so the output is always valid JSON.
std::string json(const std::string& text) {
  std::string out = "\"";
  char escape[8];
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c >= 0x80) {
      const std::size_t n = utf8sequence(text, i);
      if (n > 0) {
        out.append(text, i, n);
        i += n;
        continue;
      }
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

std::string channellist(uint16_t channels, bool forjson) {
  std::string out;
  for (int c = 0; c < 16; ++c) {
    if (!(channels & (1u << c))) continue;
    if (!out.empty()) out += forjson ? "," : ", ";
    out += std::to_string(c + 1);
  }
  return out;
}

void printtext(const Info& info, const std::string& display, FILE* out) {
  std::fprintf(out, "file:       %s\n", printable(display).c_str());
  if (!info.headerseen) return;
  std::fprintf(out, "format:     %d, %d track%s, ", info.format_read, info.tracks_read,
               info.tracks_read == 1 ? "" : "s");
  if (info.division < 0) {
    std::fprintf(out, "%d frames per second, %d ticks per frame\n", -(info.division >> 8),
                 info.division & 0xFF);
  } else {
    std::fprintf(out, "%d ticks per quarter note\n", info.division);
  }
  std::fprintf(out, "length:     %lu ticks, %s\n", static_cast<unsigned long>(info.lastticks),
               clock(info.lastms).c_str());

  const auto list = [&](const char* label, const ChangeList& changes, auto describe) {
    if (changes.count == 0) return;
    bool firstline = true;
    for (const Change& c : changes.first) {
      std::fprintf(out, "%-12s%s at %s (tick %lu)\n", firstline ? label : "",
                   describe(c).c_str(), clock(c.ms).c_str(), static_cast<unsigned long>(c.ticks));
      firstline = false;
    }
    if (changes.count > changes.first.size())
      std::fprintf(out, "%-12s... and %lu more (%lu in all)\n", "",
                   static_cast<unsigned long>(changes.count - changes.first.size()),
                   static_cast<unsigned long>(changes.count));
  };
  if (info.tempos.count == 0) std::fprintf(out, "tempo:      120.00 bpm (500000), no tempo event\n");
  list("tempo:", info.tempos,
       [](const Change& c) { return bpm(c.a) + " bpm (" + std::to_string(c.a) + ")"; });
  list("time:", info.times,
       [](const Change& c) { return std::to_string(c.a) + "/" + std::to_string(c.b); });
  list("key:", info.keys, [](const Change& c) { return keyname(c.a, c.b); });

  for (std::size_t i = 0; i < info.tracks.size(); ++i) {
    const TrackInfo& t = info.tracks[i];
    const std::string label = "track " + std::to_string(i + 1) + ":";
    std::fprintf(out, "%-12s", label.c_str());
    std::fprintf(out, "%s", t.named ? ("\"" + printable(t.name) + "\"").c_str() : "(no name)");
    if (t.channels) {
      const std::string channels = channellist(t.channels, false);
      std::fprintf(out, ", channel%s %s", channels.find(',') == std::string::npos ? "" : "s",
                   channels.c_str());
    }
    std::fprintf(out, "\n");
    if (!t.instruments.empty()) {
      std::string names;
      for (const Instrument& ins : t.instruments) {
        if (!names.empty()) names += ", ";
        names += instrument(ins) + " (channel " + std::to_string(ins.channel + 1) + ")";
      }
      std::fprintf(out, "%-12s%s\n", "", names.c_str());
    }
    if (t.notes == 0) {
      std::fprintf(out, "%-12sno notes\n", "");
    } else {
      // notename() formats into one buffer: each name is copied before the next.
      const std::string lowest = notename(t.lowest);
      const std::string highest = notename(t.highest);
      std::fprintf(out, "%-12s%lu note%s, %s to %s", "", static_cast<unsigned long>(t.notes),
                   t.notes == 1 ? "" : "s", lowest.c_str(), highest.c_str());
      if (t.unended) std::fprintf(out, " (%lu without note-off)", static_cast<unsigned long>(t.unended));
      std::fprintf(out, "\n");
    }
  }
}

void printjson(const Info& info, const std::string& display, FILE* out) {
  std::fprintf(out, "{\"file\": %s", json(display).c_str());
  if (info.headerseen) {
    std::fprintf(out, ", \"format\": %d, \"tracks\": %d, \"division\": %d", info.format_read,
                 info.tracks_read, info.division);
    std::fprintf(out, ", \"ticks\": %lu, \"milliseconds\": %lu, \"length\": %s",
                 static_cast<unsigned long>(info.lastticks), static_cast<unsigned long>(info.lastms),
                 json(clock(info.lastms)).c_str());
    const auto list = [&](const char* name, const ChangeList& changes, auto fields) {
      std::fprintf(out, ", \"%s\": [", name);
      for (std::size_t i = 0; i < changes.first.size(); ++i) {
        const Change& c = changes.first[i];
        std::fprintf(out, "%s{\"ticks\": %lu, \"milliseconds\": %lu, %s}", i ? ", " : "",
                     static_cast<unsigned long>(c.ticks), static_cast<unsigned long>(c.ms),
                     fields(c).c_str());
      }
      std::fprintf(out, "], \"%scount\": %lu", name, static_cast<unsigned long>(changes.count));
    };
    list("tempos", info.tempos, [](const Change& c) {
      return "\"tempo\": " + std::to_string(c.a) + ", \"bpm\": " + bpm(c.a);
    });
    list("timesignatures", info.times, [](const Change& c) {
      return "\"numerator\": " + std::to_string(c.a) + ", \"denominator\": " + std::to_string(c.b);
    });
    list("keysignatures", info.keys, [](const Change& c) {
      return "\"sharps\": " + std::to_string(c.a) + ", \"minor\": " + (c.b ? "true" : "false") +
             ", \"key\": " + json(keyname(c.a, c.b));
    });
    std::fprintf(out, ", \"tracklist\": [");
    for (std::size_t i = 0; i < info.tracks.size(); ++i) {
      const TrackInfo& t = info.tracks[i];
      std::fprintf(out, "%s{\"track\": %zu, \"name\": %s, \"channels\": [%s], \"instruments\": [",
                   i ? ", " : "", i + 1, t.named ? json(t.name).c_str() : "null",
                   channellist(t.channels, true).c_str());
      for (std::size_t k = 0; k < t.instruments.size(); ++k) {
        const Instrument& ins = t.instruments[k];
        std::fprintf(out, "%s{\"channel\": %d, \"program\": %d, \"name\": %s}", k ? ", " : "",
                     ins.channel + 1, ins.program, json(instrument(ins)).c_str());
      }
      std::fprintf(out, "], \"notes\": %lu, \"unended\": %lu", static_cast<unsigned long>(t.notes),
                   static_cast<unsigned long>(t.unended));
      if (t.notes > 0) {
        const std::string lowest = json(notename(t.lowest));
        const std::string highest = json(notename(t.highest));
        std::fprintf(out, ", \"lowest\": %s, \"highest\": %s", lowest.c_str(), highest.c_str());
      }
      std::fprintf(out, "}");
    }
    std::fprintf(out, "]");
  }
  std::fprintf(out, ", \"complete\": %s", info.complete && info.message.empty() ? "true" : "false");
  if (!info.message.empty()) std::fprintf(out, ", \"error\": %s", json(info.message).c_str());
  std::fprintf(out, "}\n");
}

int usageerror(const char* format, const char* argument) {
  toolio::reportusage(stderr, kProgram, format, argument);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = nullptr;
  bool asjson = false;
  bool optionsdone = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!optionsdone && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        optionsdone = true;
      } else if (toolio::commonoption(arg, stdout, kProgram, kUsage, SmfFile::version())) {
        return 0;
      } else if (std::strcmp(arg, "-j") == 0 || std::strcmp(arg, "--json") == 0) {
        asjson = true;
      } else {
        return usageerror("unknown option '%s'", arg);
      }
    } else if (name == nullptr) {
      name = arg;
    } else {
      return usageerror("one file at a time; extra argument '%s'", arg);
    }
  }
  if (name == nullptr) return usageerror("no input file%s", "");

  toolio::installsignalhandlers();
  const bool fromstdin = toolio::isdash(name);
  const std::string display = toolio::inputlabel(name);
  // A pipe cannot seek, which the merger needs: its bytes are read into
  // memory first.
  toolio::Input input;
  if (!input.open(fromstdin ? nullptr : name) || !input.load()) {
    toolio::reportinput(stderr, kProgram, display.c_str(), input);
    return kExitFailure;
  }
  std::unique_ptr<Info> reader = input.inmemory()
                                     ? std::make_unique<Info>(display, input.data(), input.size())
                                     : std::make_unique<Info>(display);
  Info& info = *reader;
  const int ok = info.load(input.file());
  info.finishclock();
  if (asjson)
    printjson(info, display, stdout);
  else
    printtext(info, display, stdout);
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%s: write error: %s\n", kProgram, std::strerror(errno));
    return kExitFailure;
  }
  if (!ok || !info.message.empty()) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, display.c_str(),
                 info.message.empty() ? "read failed" : info.message.c_str());
    return kExitFailure;
  }
  return 0;
}
