// smfinfo: one screen about a Standard MIDI File: its header, its length in
// ticks and in time, the tempo map, time and key signatures, and per track
// its name, channels, instruments and notes.  --json prints the same as one
// JSON object.
//
// The file is read once, merged in time order (SmfMerger), so every time
// follows the tempo changes of every track.  Memory stays small: per track a
// fixed summary, the changes of tempo, time and key as listed, and of the
// notes only how many sound on each track, channel and key, never one entry
// per note.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "batch.h"
#include "options.h"
#include "toolio.h"
#include "varnix/gmnames.h"
#include "varnix/smffile.h"
#include "varnix/smfgrammar.h"
#include "varnix/smfmerger.h"
#include "warnings.h"

namespace {

constexpr char kProgram[] = "smfinfo";
using varnix::kMetaKeySignature;
using varnix::kMetaTrackName;
// The longest lists of changes shown in full in the text; longer ones show
// their first entries and a count of the others.  The JSON keeps them whole.
constexpr std::size_t kListed = 8;
// The text stays within this many columns, so that it fits a terminal.
constexpr std::size_t kColumns = 100;
// The text's labels take this many columns.
constexpr std::size_t kLabel = 12;
// Longest name kept of a track.
constexpr std::size_t kNameLength = 200;

constexpr char kUsage[] =
    "Usage: smfinfo [options] [file.mid...]\n"
    "       smfinfo [options] -r folder\n"
    "Prints a summary of each Standard MIDI File: format, tracks, division,\n"
    "length in ticks and as minutes:seconds.milliseconds, the tempo map, time\n"
    "and key signatures, and per track its name, channels (1-16), General MIDI\n"
    "instruments and the number and range of its notes, within 100 columns.\n"
    "Without a file name, or with \"-\", the file is read from standard input.\n"
    "Several files are summarised in the order named, a damaged one named on\n"
    "standard error and the others read all the same; a warning that comes\n"
    "again is said once, with the track and tick of its first place and how\n"
    "many followed.\n"
    "\n"
    "Options:\n"
    "      --json           print each summary as one JSON object on one line\n"
    "                       (JSON Lines; docs/smfinfo-json.md)\n"
    "  -r, --recursive=DIR  every MIDI file in the folder DIR and below it\n"
    "  -j, --jobs=N         read N files at once (default: one per core)\n"
    "  -h, --help           print this text and exit\n"
    "      --version        print the version and exit\n"
    "\n"
    "Exit status: 0 every file was read whole; 1 a file could not be opened or\n"
    "is damaged (what could be read is printed, then the reader's message);\n"
    "2 a wrong command line.\n";

enum { kJson, kRecursive, kJobs };
constexpr cli::Option kOptions[] = {
    {kJson, 0, "json", cli::Arg::kNone},
    {kRecursive, 'r', "recursive", cli::Arg::kRequired},
    {kJobs, 'j', "jobs", cli::Arg::kRequired},
};

// Key signatures by the number of sharps (negative: flats), -7..7.
constexpr const char* kMajorKeys[] = {"Cb", "Gb", "Db", "Ab", "Eb", "Bb", "F", "C",
                                      "G",  "D",  "A",  "E",  "B",  "F#", "C#"};
constexpr const char* kMinorKeys[] = {"Ab", "Eb", "Bb", "F",  "C",  "G",  "D", "A",
                                      "E",  "B",  "F#", "C#", "G#", "D#", "A#"};
static_assert(std::size(kMajorKeys) == 15 && std::size(kMinorKeys) == 15);

struct Tempo {
  uint64_t ticks;
  uint64_t ms;
  uint32_t tempo;  // microseconds per quarter note
};

struct TimeSignature {
  uint64_t ticks;
  uint64_t ms;
  int16_t numerator;
  int16_t denominator;  // 0: the stored power of two was 16 or more
  int16_t clocks;       // MIDI clocks per metronome click
  int16_t notated32nds; // notated 32nd notes per quarter note
};

// A key signature as stored: the sharps (negative: flats) and the mode,
// 0 major and 1 minor, or another value that is no mode; `length` is the
// event's data length, 2 in a well-formed one.
struct KeySignature {
  uint64_t ticks;
  uint64_t ms;
  int32_t length;
  int16_t sharps;
  int16_t mode;
  bool valid() const { return length == 2 && sharps >= -7 && sharps <= 7 && (mode == 0 || mode == 1); }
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

class Info : public SmfMerger {
public:
  // A pause the reader judges unrealistic is still part of the song: the
  // track is read on past it (keeplongpauses), so no note goes uncounted.
  static constexpr uint16_t kOptions = plaincontrol | keeplongpauses;

  Info() : SmfMerger(nullptr, nullptr, 0) {
    options_ = kOptions;
  }
  Info(unsigned char* data, int32_t size) : SmfMerger(data, size, 0) {
    options_ = kOptions;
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
    if (!quiet_) warnings.add(text, tracknumber_, ticks_);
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
    if (type == kMetaKeySignature) keys.push_back({clock_, ms(), length, 0, 0});
    // A track name too long for the reader's window: its first bytes.
    if (type != kMetaTrackName || file == nullptr || length <= 0) return;
    TrackInfo* t = current();
    if (!t || t->named) return;
    t->named = true;
    char buffer[kNameLength];
    const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer);
    if (std::fseek(file, pos, SEEK_SET) == 0) t->name.assign(buffer, std::fread(buffer, 1, want, file));
  }
  void tempo(uint32_t msperbeat) override { tempos.push_back({clock_, ms(), msperbeat}); }
  void timesignature(int16_t nom, int16_t denom, int16_t clocks, int16_t notated32nds) override {
    times.push_back({clock_, ms(), nom, denom, clocks, notated32nds});
  }
  void keysignature(int16_t sharpsflats, int16_t minor) override {
    keys.push_back({clock_, ms(), 2, sharpsflats, minor});
  }
  // The reader hands a key signature that names no key or mode here, as it
  // stands: it is shown, as what it is.
  void meta(int16_t type, uint16_t length, const unsigned char* data) override {
    if (type != kMetaKeySignature) return;
    KeySignature key{clock_, ms(), length, 0, 0};
    if (length == 2 && data != nullptr) {
      key.sharps = static_cast<int8_t>(data[0]);
      key.mode = data[1];
    }
    keys.push_back(key);
  }

  void program(int16_t channel, int16_t program) override {
    TrackInfo* t = used(channel);
    if (!t) return;
    for (const Instrument& i : t->instruments)
      if (i.channel == channel && i.program == program) return;
    t->instruments.push_back({channel, program});
  }
  // A note is a note-on (with a velocity above 0) and the note-off of its
  // track, channel and key that ends it; one still sounding when the read
  // ends had none.  Counting the notes needs only how many sound on each
  // track, channel and key.
  void noteon(int16_t channel, int16_t note, int16_t velocity) override {
    if (velocity == 0) return noteoff(channel, note, velocity);
    TrackInfo* t = used(channel);
    if (!t) return;
    ++t->notes;
    t->lowest = std::min(t->lowest, note);
    t->highest = std::max(t->highest, note);
    ++sounding_[soundingkey(channel, note)];
  }
  void noteoff(int16_t channel, int16_t note, int16_t) override {
    if (!used(channel)) return;
    const auto at = sounding_.find(soundingkey(channel, note));
    if (at != sounding_.end() && --at->second == 0) sounding_.erase(at);
  }
  void control(int16_t channel, int16_t, int16_t) override { used(channel); }
  void pitchbend(int16_t channel, int16_t) override { used(channel); }
  void polyaftertouch(int16_t channel, int16_t, int16_t) override { used(channel); }
  void channelpressure(int16_t channel, int16_t) override { used(channel); }

  // The reader's tick count has 32 bits; a song read through long pauses
  // can run past it, so the time of each step is also counted here in 64.
  void time(uint32_t delta) override {
    SmfMerger::time(delta);
    clock_ += delta;
  }

  int32_t readevent(int32_t end) override {
    const int32_t n = SmfMerger::readevent(end);
    if (clock_ >= lastticks) {
      lastticks = clock_;
      lastms = std::max(lastms, ms());
    }
    return n;
  }

  // After the read: the length is the time of the last event read, and the
  // notes still sounding had no note-off.
  void finishclock() {
    if (clock_ >= lastticks) {
      lastticks = clock_;
      lastms = std::max(lastms, ms());
    }
    for (const auto& [key, count] : sounding_) {
      const std::size_t track = static_cast<std::size_t>(key >> 16);
      if (track >= 1 && track <= tracks.size()) tracks[track - 1].unended += count;
    }
    sounding_.clear();
  }

  std::string message;
  cli::Warnings warnings;
  bool headerseen = false;
  bool complete = false;
  int16_t format_read = 0;
  int16_t tracks_read = 0;
  int16_t division = 0;
  std::vector<TrackInfo> tracks;
  std::vector<Tempo> tempos;
  std::vector<TimeSignature> times;
  std::vector<KeySignature> keys;
  uint64_t lastticks = 0;
  uint64_t lastms = 0;

private:
  uint64_t clock_ = 0;  // ticks of the current step, from the start of the file

  TrackInfo* current() {
    if (tracknumber_ < 1 || static_cast<std::size_t>(tracknumber_) > tracks.size()) return nullptr;
    return &tracks[static_cast<std::size_t>(tracknumber_ - 1)];
  }
  uint64_t soundingkey(int16_t channel, int16_t note) const {
    return static_cast<uint64_t>(static_cast<uint16_t>(tracknumber_)) << 16 |
           static_cast<uint64_t>(channel & 0x0F) << 12 | static_cast<uint16_t>(note & 0x0FFF);
  }
  TrackInfo* used(int16_t channel) {
    TrackInfo* t = current();
    if (t) t->channels = static_cast<uint16_t>(t->channels | (1u << (channel & 0x0F)));
    return t;
  }

  bool quiet_ = false;
  std::unordered_map<uint64_t, uint32_t> sounding_;  // by soundingkey()
};

// "m:ss.mmm".
std::string clock(uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lu:%02lu.%03lu", static_cast<unsigned long>(ms / 60000),
                static_cast<unsigned long>(ms / 1000 % 60), static_cast<unsigned long>(ms % 1000));
  return text;
}

// Beats per minute with two decimals; a tempo of 0 has none.
std::string bpm(uint32_t tempo) {
  char text[32];
  if (tempo == 0) return "0";
  std::snprintf(text, sizeof text, "%.2f", 60000000.0 / tempo);
  return text;
}

std::string plural(long n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 || n == -1 ? "" : "s");
}

// "G minor"; a key signature that names no key or no mode says what it
// holds: "2 flats, invalid mode 255", "invalid key of 9 sharps, major".
std::string keyname(const KeySignature& k) {
  if (k.length != 2) return "invalid key signature of " + plural(k.length, "byte");
  if (k.valid())
    return std::string(k.mode ? kMinorKeys[k.sharps + 7] : kMajorKeys[k.sharps + 7]) +
           (k.mode ? " minor" : " major");
  std::string accidentals = k.sharps == 0  ? "no sharps or flats"
                            : k.sharps > 0 ? plural(k.sharps, "sharp")
                                           : plural(-k.sharps, "flat");
  if (k.sharps < -7 || k.sharps > 7) accidentals = "invalid key of " + accidentals;
  const std::string mode = k.mode == 0   ? "major"
                           : k.mode == 1 ? "minor"
                                         : "invalid mode " + std::to_string(k.mode);
  return accidentals + ", " + mode;
}

std::string timename(const TimeSignature& t) {
  if (t.denominator == 0) return std::to_string(t.numerator) + "/? (invalid denominator)";
  return std::to_string(t.numerator) + "/" + std::to_string(t.denominator);
}

// Frames per second of a time-code division's rate byte (stored negated):
// 29 is the drop-frame rate of NTSC colour video, 29.97.
std::string framerate(int16_t division) {
  const int rate = -(division >> 8);
  return rate == 29 ? "29.97" : std::to_string(rate);
}

// Columns a text takes on a terminal: UTF-8 continuation bytes take none.
std::size_t columns(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// `text` cut to at most `width` columns, "..." marking the cut; a UTF-8
// sequence or an escape of printable() is never split.
std::string fit(const std::string& text, std::size_t width) {
  if (columns(text) <= width) return text;
  const std::size_t keep = width > 3 ? width - 3 : 0;
  std::size_t end = 0, used = 0;
  while (end < text.size()) {
    std::size_t next = end + 1;
    if (text[end] == '\\') next = std::min(text.size(), end + (text[end + 1] == '\\' ? 2 : 4));
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    const std::size_t cost = columns(text.substr(end, next - end));
    if (used + cost > keep) break;
    used += cost;
    end = next;
  }
  return text.substr(0, end) + "...";
}

// The items joined by ", " after `head`, as many as fit in `width` columns
// with ", and N more" for the rest.
std::string joinfit(const std::string& head, const std::vector<std::string>& items,
                    std::size_t width) {
  std::string line = head;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string sep = i == 0 ? "" : ", ";
    const std::size_t rest = items.size() - i - 1;
    const std::string tail = rest ? ", and " + std::to_string(rest) + " more" : "";
    const std::string more = (i == 0 ? "" : ", ") + std::string("and ") +
                             std::to_string(items.size() - i) + " more";
    if (columns(line + sep + items[i] + tail) > width &&
        !(rest == 0 && columns(line + sep + items[i]) <= width)) {
      return line + more;
    }
    line += sep + items[i];
  }
  return line;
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
  const std::string label(kLabel, ' ');
  const std::size_t width = kColumns - kLabel;
  std::string name = printable(display);
  if (columns(name) > width) {
    // A long path keeps its start and its end, where the file's own name is.
    const std::size_t tail = width / 2;
    std::size_t from = name.size();
    for (std::size_t n = 0; from > 0 && n < tail; --from)
      if ((static_cast<unsigned char>(name[from - 1]) & 0xC0) != 0x80) ++n;
    name = fit(name.substr(0, from), width - tail) + name.substr(from);
  }
  std::fprintf(out, "file:       %s\n", name.c_str());
  if (!info.headerseen) return;
  std::fprintf(out, "format:     %d, %s, ", info.format_read,
               plural(static_cast<uint16_t>(info.tracks_read), "track").c_str());
  if (info.division < 0) {
    std::fprintf(out, "%s frames per second, %s per frame\n", framerate(info.division).c_str(),
                 plural(info.division & 0xFF, "tick").c_str());
  } else {
    std::fprintf(out, "%d ticks per quarter note\n", info.division);
  }
  std::fprintf(out, "length:     %llu ticks, %s\n", static_cast<unsigned long long>(info.lastticks),
               clock(info.lastms).c_str());

  const auto list = [&](const char* title, const auto& changes, auto describe) {
    const std::size_t shown = std::min(changes.size(), kListed);
    for (std::size_t i = 0; i < shown; ++i) {
      const auto& c = changes[i];
      const std::string when = " at " + clock(c.ms) + " (tick " + std::to_string(c.ticks) + ")";
      std::fprintf(out, "%-12s%s%s\n", i == 0 ? title : "",
                   fit(describe(c), width - when.size()).c_str(), when.c_str());
    }
    if (changes.size() > shown)
      std::fprintf(out, "%s... and %zu more (%zu in all)\n", label.c_str(), changes.size() - shown,
                   changes.size());
  };
  if (info.tempos.empty()) std::fprintf(out, "tempo:      120.00 bpm (500000), no tempo event\n");
  list("tempo:", info.tempos,
       [](const Tempo& c) { return bpm(c.tempo) + " bpm (" + std::to_string(c.tempo) + ")"; });
  list("time:", info.times, timename);
  list("key:", info.keys, keyname);

  const auto empty = [](const TrackInfo& t) { return !t.named && t.channels == 0 && t.notes == 0 && t.instruments.empty(); };
  for (std::size_t i = 0; i < info.tracks.size(); ++i) {
    const TrackInfo& t = info.tracks[i];
    // A run of empty tracks (a damaged header may announce thousands that
    // are never found) takes one line.
    std::size_t last = i;
    while (empty(t) && last + 1 < info.tracks.size() && empty(info.tracks[last + 1])) ++last;
    if (last > i) {
      std::fprintf(out, "tracks %zu to %zu: no name, no notes\n", i + 1, last + 1);
      i = last;
      continue;
    }
    std::string channels;
    if (t.channels) {
      const std::string numbers = channellist(t.channels, false);
      channels = std::string(", channel") + (numbers.find(',') == std::string::npos ? " " : "s ") + numbers;
    }
    const std::string named = t.named ? fit("\"" + printable(t.name), width - channels.size() - 1) + "\""
                                      : "(no name)";
    std::fprintf(out, "%-12s%s%s\n", ("track " + std::to_string(i + 1) + ":").c_str(), named.c_str(),
                 channels.c_str());
    // The programs of each channel on a line of its own, in the order they
    // were first selected.
    for (int channel = 0; channel < 16; ++channel) {
      std::vector<std::string> names;
      for (const Instrument& ins : t.instruments)
        if (ins.channel == channel) names.push_back(programname(ins.program, ins.channel));
      if (names.empty()) continue;
      std::fprintf(out, "%s%s\n", label.c_str(),
                   joinfit("channel " + std::to_string(channel + 1) + ": ", names, width).c_str());
    }
    if (t.notes == 0) {
      std::fprintf(out, "%sno notes\n", label.c_str());
    } else {
      // notename() formats into one buffer: each name is copied before the next.
      const std::string lowest = notename(t.lowest);
      const std::string highest = notename(t.highest);
      std::fprintf(out, "%s%s, %s to %s", label.c_str(), plural(t.notes, "note").c_str(),
                   lowest.c_str(), highest.c_str());
      if (t.unended) std::fprintf(out, " (%lu without note-off)", static_cast<unsigned long>(t.unended));
      std::fprintf(out, "\n");
    }
  }
}

// One JSON object on one line; docs/smfinfo-json.md describes its fields.
void printjson(const Info& info, const std::string& display, FILE* out) {
  std::fprintf(out, "{\"file\": %s", json(display).c_str());
  if (info.headerseen) {
    // The track count as the header stores it, a word of 0 to 65535.
    std::fprintf(out, ", \"format\": %d, \"track_count\": %u, \"division\": %d", info.format_read,
                 static_cast<unsigned>(static_cast<uint16_t>(info.tracks_read)), info.division);
    if (info.division < 0)
      std::fprintf(out, ", \"ticks_per_quarter_note\": null, \"frames_per_second\": %s, \"ticks_per_frame\": %d",
                   framerate(info.division).c_str(), info.division & 0xFF);
    else
      std::fprintf(out, ", \"ticks_per_quarter_note\": %d, \"frames_per_second\": null, \"ticks_per_frame\": null",
                   info.division);
    std::fprintf(out, ", \"length_ticks\": %llu, \"length_ms\": %llu, \"length\": %s",
                 static_cast<unsigned long long>(info.lastticks), static_cast<unsigned long long>(info.lastms),
                 json(clock(info.lastms)).c_str());
    const auto list = [&](const char* name, const auto& changes, auto fields) {
      std::fprintf(out, ", \"%s\": [", name);
      for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto& c = changes[i];
        std::fprintf(out, "%s{\"ticks\": %llu, \"milliseconds\": %llu, %s}", i ? ", " : "",
                     static_cast<unsigned long long>(c.ticks), static_cast<unsigned long long>(c.ms),
                     fields(c).c_str());
      }
      std::fprintf(out, "]");
    };
    list("tempos", info.tempos, [](const Tempo& c) {
      return "\"tempo\": " + std::to_string(c.tempo) + ", \"bpm\": " + (c.tempo ? bpm(c.tempo) : "null");
    });
    list("time_signatures", info.times, [](const TimeSignature& c) {
      return "\"numerator\": " + std::to_string(c.numerator) + ", \"denominator\": " +
             (c.denominator ? std::to_string(c.denominator) : "null") + ", \"clocks_per_click\": " +
             std::to_string(c.clocks) + ", \"notated_32nds_per_quarter\": " + std::to_string(c.notated32nds);
    });
    list("key_signatures", info.keys, [](const KeySignature& c) {
      const bool two = c.length == 2;
      return "\"sharps\": " + (two ? std::to_string(c.sharps) : "null") + ", \"mode\": " +
             (two ? std::to_string(c.mode) : "null") + ", \"valid\": " + (c.valid() ? "true" : "false") +
             ", \"name\": " + json(keyname(c));
    });
    std::fprintf(out, ", \"tracks\": [");
    for (std::size_t i = 0; i < info.tracks.size(); ++i) {
      const TrackInfo& t = info.tracks[i];
      std::fprintf(out, "%s{\"track\": %zu, \"name\": %s, \"channels\": [%s], \"instruments\": [",
                   i ? ", " : "", i + 1, t.named ? json(t.name).c_str() : "null",
                   channellist(t.channels, true).c_str());
      for (std::size_t k = 0; k < t.instruments.size(); ++k) {
        const Instrument& ins = t.instruments[k];
        std::fprintf(out, "%s{\"channel\": %d, \"program\": %d, \"name\": %s}", k ? ", " : "",
                     ins.channel + 1, ins.program, json(programname(ins.program, ins.channel)).c_str());
      }
      std::fprintf(out, "], \"notes\": %lu, \"unended\": %lu", static_cast<unsigned long>(t.notes),
                   static_cast<unsigned long>(t.unended));
      const auto key = [](int16_t number) {
        return "{\"key\": " + std::to_string(number) + ", \"name\": " + json(notename(number)) + "}";
      };
      if (t.notes > 0)
        std::fprintf(out, ", \"lowest\": %s, \"highest\": %s", key(t.lowest).c_str(), key(t.highest).c_str());
      else
        std::fprintf(out, ", \"lowest\": null, \"highest\": null");
      std::fprintf(out, "}");
    }
    std::fprintf(out, "]");
  }
  std::fprintf(out, ", \"complete\": %s", info.complete && info.message.empty() ? "true" : "false");
  std::fprintf(out, ", \"error\": %s}\n", info.message.empty() ? "null" : json(info.message).c_str());
}

// The object of a file that could not be opened or read at all.
void printjsonerror(const std::string& display, const std::string& message, FILE* out) {
  std::fprintf(out, "{\"file\": %s, \"complete\": false, \"error\": %s}\n", json(display).c_str(),
               json(message).c_str());
}

// Summarises one file on `out`, its messages on `err`; 0 when it was read
// whole, 1 otherwise.
int summarise(const char* name, bool asjson, bool separate, FILE* out, FILE* err) {
  const bool fromstdin = toolio::isdash(name);
  const std::string display = toolio::inputlabel(name);
  // A pipe cannot seek, which the merger needs: its bytes are read into
  // memory first.
  toolio::Input input;
  if (!input.open(fromstdin ? nullptr : name) || !input.load()) {
    const int saved = errno;
    toolio::reportinput(err, kProgram, display.c_str(), input);
    if (asjson)
      printjsonerror(display, input.failure() == toolio::InputFailure::kTooLarge
                                  ? "too large to read from a stream"
                                  : std::strerror(saved),
                     out);
    return 1;
  }
  std::unique_ptr<Info> reader = input.inmemory()
                                     ? std::make_unique<Info>(input.data(), input.size())
                                     : std::make_unique<Info>();
  Info& info = *reader;
  const int ok = info.load(input.file());
  info.finishclock();
  // A header of no track announces an empty song, which the merger, having
  // nothing to merge, does not read to its end: it is complete all the same.
  const bool notrack = info.headerseen && info.tracks_read == 0 && info.message.empty();
  if (notrack) {
    info.complete = true;
    info.warnings.add(toolio::kNoTrack, 0, 0);
  } else if (info.headerseen && info.tracks_read < 0 && info.message.empty()) {
    info.message = "the header announces " + std::to_string(static_cast<uint16_t>(info.tracks_read)) +
                   " tracks, more than the 32767 that can be read; no track was read";
  } else if (!ok && info.message.empty()) {
    info.message = "read failed";
  }
  if (asjson) {
    if (info.headerseen)
      printjson(info, display, out);
    else
      printjsonerror(display, info.message, out);
  } else {
    if (separate) std::fputc('\n', out);
    printtext(info, display, out);
  }
  info.warnings.flush(err, kProgram, display.c_str());
  if (!info.message.empty()) {
    std::fprintf(err, "%s: %s: %s\n", kProgram, display.c_str(), info.message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cli::Parser args(kProgram, kOptions, kUsage, SmfFile::version(), stdout, stderr);
  bool asjson = false;
  int jobs = 0;
  cli::Trees trees;
  for (int id; (id = args.next(argc, argv)) != cli::Parser::kEnd;) {
    switch (id) {
      case cli::Parser::kStop:
        return args.status();
      case kJson:
        asjson = true;
        break;
      case kRecursive:
        trees.add(args);
        break;
      case kJobs:
        if (const int wrong = cli::parsejobs(args, jobs)) return wrong;
        break;
    }
  }
  int status = cli::kExitOk;
  std::vector<std::string> names;
  if (!trees.expand(args.operands(), names, stderr, kProgram)) status = cli::kExitFailure;
  if (names.empty() && trees.empty()) names.push_back("-");
  for (const std::string& name : names)
    if (toolio::isdash(name.c_str()) && toolio::refuseterminal(stderr, kProgram, nullptr, toolio::Stream::kInput))
      return cli::kExitUsage;

  toolio::installsignalhandlers();
  cli::BatchSettings settings{kProgram, jobs};
  const int all = cli::runbatch(
      names,
      [&](const std::string& name, FILE* out, FILE* err) {
        // In text the summaries stand apart by an empty line.  The batch
        // hands each job its element of `names`.
        return summarise(name.c_str(), asjson, &name != &names.front(), out, err);
      },
      stdout, stderr, settings);
  if (all != 0) status = cli::kExitFailure;
  if (std::fflush(stdout) != 0 && status == cli::kExitOk) {
    cli::reportwriteerror(stderr, kProgram, "standard output");
    status = cli::kExitFailure;
  }
  return status;
}
