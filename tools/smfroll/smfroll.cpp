// smfroll: draws a Standard MIDI File as a piano roll, in SVG or PNG.
//
// Time runs left to right, keys bottom to top; a key sounds from its
// note-on to the note-off that ends it, as a synthesizer plays it, and is
// drawn as a bar in its channel's colour, on the merged clock that follows
// every tempo change.  The percussion channel has a lane of its own below
// the keys, one row per drum sound used, named.  Bar and beat lines follow
// the time signatures, tempo changes are marked along the top, and the
// legend names every program each channel plays, with the time it is chosen.
//
// Memory stays bounded whatever the file's size, for nothing is kept per
// note: the file is read three times.  The first read surveys it (the keys,
// drums, channels and programs used, the length); the second lays out the
// grid of bars, beats and tempo marks, at most one of each per pixel
// column; the third draws each bar as its key falls silent, from one entry
// per channel and key.  Notes of one channel and key that cannot be told
// apart within a pixel are drawn as one bar.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "batch.h"
#include "options.h"
#include "rollpng.h"
#include "toolio.h"
#include "varnix/gmnames.h"
#include "varnix/smffile.h"
#include "varnix/smfgrammar.h"
#include "varnix/smfmerger.h"
#include "warnings.h"

namespace {

constexpr char kProgram[] = "smfroll";
constexpr int kExitFailure = cli::kExitFailure;
constexpr int kExitUsage = cli::kExitUsage;
constexpr int16_t kDrums = gmpercussionchannel;
using varnix::kDefaultTempo;
// Beat lines closer than this many pixels are left out, and bar lines are
// kept twice as far apart.
constexpr double kBeatSpacing = 4;
// Labels of bars and tempo changes keep this far apart.
constexpr double kBarLabelSpacing = 32;
constexpr double kTempoLabelSpacing = 50;
// Bars narrower than this many pixels merge with their neighbours of the
// same channel and key when they come within kTouch pixels: a gap of less
// than a pixel does not show.
constexpr double kNarrow = 3;
constexpr double kTouch = 1;

constexpr char kUsage[] =
    "Usage: smfroll [options] [file.mid [picture.svg|picture.png]]\n"
    "       smfroll [options] file.mid... | -r folder\n"
    "Draws a Standard MIDI File as a piano roll: time left to right with bar\n"
    "and beat lines, keys bottom to top with the octaves of C named, the drums\n"
    "of channel 10 in a lane of their own, one colour per channel with a\n"
    "legend naming every program it plays, and tempo changes along the top.\n"
    "A picture whose name ends in .png is written as PNG, any other as SVG;\n"
    "without a picture, or with \"-\", the SVG goes to standard output.  Without\n"
    "file.mid, or with \"-\", the file is read from standard input.  A warning\n"
    "that comes again is said once, with the track and tick of its first place\n"
    "and how many followed.  Several MIDI files, or a folder's, are drawn on\n"
    "several threads, each picture beside its file (song.mid gives song.svg);\n"
    "a damaged file is named and the others are drawn all the same.\n"
    "\n"
    "Options:\n"
    "  -o, --output=FILE    the picture (as the second name)\n"
    "  -W, --width=PIXELS   width of the picture (default 1200)\n"
    "  -H, --height=PIXELS  height of the picture (default 600)\n"
    "  -f, --from=SECONDS   start of the time range (default 0)\n"
    "  -t, --to=SECONDS     end of the time range (default: the end of the file)\n"
    "  -c, --channel=LIST   only these channels, 1-16, such as 1,10\n"
    "      --track=LIST     only the notes of these tracks, from 1, such as 2,3\n"
    "  -r, --recursive=DIR  draw every MIDI file in the folder DIR and below it\n"
    "      --format=KIND    svg (the default) or png: the pictures of several files\n"
    "  -j, --jobs=N         draw N files at once (default: one per core)\n"
    "  -h, --help           print this text and exit\n"
    "      --version        print the version and exit\n"
    "\n"
    "Exit status: 0 the picture was written; 1 the file could not be opened or\n"
    "is damaged (an existing picture is then kept; on standard output the\n"
    "notes read up to the damage are drawn) or the picture could not be\n"
    "written; 2 a wrong command line, or the picture would overwrite the file\n"
    "read.\n";

enum { kOutput, kWidth, kHeight, kFrom, kTo, kChannel, kTrack, kRecursive, kFormat, kJobs };
constexpr cli::Option kOptions[] = {
    {kOutput, 'o', "output", cli::Arg::kRequired}, {kWidth, 'W', "width", cli::Arg::kRequired},
    {kHeight, 'H', "height", cli::Arg::kRequired}, {kFrom, 'f', "from", cli::Arg::kRequired},
    {kTo, 't', "to", cli::Arg::kRequired},         {kChannel, 'c', "channel", cli::Arg::kRequired},
    {kTrack, 0, "track", cli::Arg::kRequired},     {kRecursive, 'r', "recursive", cli::Arg::kRequired},
    {kFormat, 0, "format", cli::Arg::kRequired},   {kJobs, 'j', "jobs", cli::Arg::kRequired},
};

// The kind of picture of several files.
enum class Format { kName, kSvg, kPng };

// The picture of `name` in a batch: its name with .svg or .png for the
// MIDI suffix.
std::string picturename(const std::string& name, bool png) {
  const std::size_t slash = name.find_last_of('/');
  const std::size_t dot = name.find_last_of('.');
  const std::size_t stem = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : name.size();
  return name.substr(0, stem) + (png ? ".png" : ".svg");
}

// One colour per channel, distinct on white; channel 10 (drums) dark grey.
constexpr const char* kColours[16] = {
    "#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf",
    "#bcbd22", "#333333", "#393b79", "#ad494a", "#637939", "#e6550d", "#7b4173", "#3182bd",
};
static_assert(std::size(kColours) == 16);
// Black keys within an octave from C.
constexpr bool kBlackKey[12] = {false, true, false, true, false, false,
                                true,  false, true, false, true, false};

struct Options {
  int width = 1200;
  int height = 600;
  double from = 0;
  double to = -1;              // the end of the file
  uint16_t channels = 0xFFFF;  // bit n: channel n is drawn
  std::vector<bool> tracks;    // empty: every track; else index n: track n
  bool png = false;

  bool trackshown(int16_t track) const {
    if (tracks.empty()) return true;
    return track >= 0 && static_cast<std::size_t>(track) < tracks.size() && tracks[track];
  }
  bool shown(int16_t track, int16_t channel) const {
    return (channels >> (channel & 0x0F) & 1) && trackshown(track);
  }
};

// A reader's messages: warnings as they come (once per read of the three),
// the first error kept for the end.
struct Messages {
  std::string display;
  std::string error;
  FILE* err = stderr;
  cli::Warnings warnings;
  void warning(const char* text, int track, uint64_t tick) { warnings.add(text, track, tick); }
  void flush() { warnings.flush(err, kProgram, display.c_str()); }
};

// Reads `file`, or the memory block the reader was made over when it is
// null.  The merger reads the header here and again in read(): the first
// one's warnings are not shown.
template <class Reader>
int load(Reader& reader, FILE* file, bool& quiet) {
  quiet = true;
  const int opened = file ? reader.open(nullptr, file, 0) : reader.opentracks();
  quiet = false;
  return opened && reader.read();
}

// Every read goes on through a pause the reader judges unrealistic: it is
// still part of the song, and no later note may be lost.
constexpr uint16_t kReadOptions = SmfReader::plaincontrol | SmfReader::keeplongpauses;

// The first read: what the picture must make room for.
struct Program {
  int16_t channel;
  int16_t program;
  uint64_t ms;  // when it is first chosen
};

class Survey : public SmfMerger {
public:
  Survey(const Options& options, Messages& messages)
      : SmfMerger(nullptr, nullptr, 0), options_s(options), messages_(messages) {
    options_ = kReadOptions;
  }
  Survey(const Options& options, Messages& messages, unsigned char* data, int32_t size)
      : SmfMerger(data, size, 0), options_s(options), messages_(messages) {
    options_ = kReadOptions;
  }

  void error(const char* text) override {
    if (messages_.error.empty()) messages_.error = text;
  }
  void warning(const char* text) override {
    if (!quiet_) messages_.warning(text, tracknumber_, ticks_);
  }
  void header(int16_t, int16_t ntracks, int16_t unitsperbeat) override {
    division = unitsperbeat;
    tracks = ntracks;
    headerseen = true;
  }
  int32_t readevent(int32_t end) override {
    const int32_t n = SmfMerger::readevent(end);
    lastms = std::max(lastms, ms());
    lastticks = std::max(lastticks, ticks_);
    return n;
  }
  void noteon(int16_t channel, int16_t note, int16_t velocity) override {
    // A key beyond 127 (a status byte read as data) has no row.
    if (velocity == 0 || note > 127 || !options_s.shown(tracknumber_, channel)) return;
    const int c = channel & 0x0F, key = note;
    if (!(notechannels >> c & 1)) firstnote[c] = ms();
    notechannels = static_cast<uint16_t>(notechannels | 1u << c);
    if (c == kDrums)
      drumkeys[key] = true;
    else
      keychannels[key] = static_cast<uint16_t>(keychannels[key] | 1u << c);
  }
  void program(int16_t channel, int16_t program) override {
    for (const Program& p : programs)
      if (p.channel == channel && p.program == program) return;
    programs.push_back({channel, program, ms()});
  }

  bool quiet_ = false;
  const Options& options_s;
  bool headerseen = false;
  int16_t tracks = 0;
  int16_t division = 0;
  uint64_t lastms = 0;
  uint32_t lastticks = 0;
  uint16_t notechannels = 0;      // bit n: channel n has notes drawn
  uint64_t firstnote[16] = {};    // ms of each channel's first note
  uint16_t keychannels[128] = {};  // per key the melodic channels playing it
  bool drumkeys[128] = {};
  std::vector<Program> programs;  // distinct, in order of appearance

private:
  Messages& messages_;
};

// Where things go on the picture.
struct Layout {
  double left, top, plotw, ploth, legendx;
  double t0, t1;  // ms at the left and right edge
  int low = 60, high = 71;  // keys of the pitch lane; low > high: none
  std::vector<int> drumrows;  // drum keys, top to bottom
  double row = 0;             // height of a key's row
  double drumrow = 0;         // height of a drum's row
  double drumtop = 0;         // top of the drum lane

  double x(double ms) const { return left + (ms - t0) * plotw / (t1 - t0); }
  double ms(double x) const { return t0 + (x - left) * (t1 - t0) / plotw; }
  double right() const { return left + plotw; }
  double bottom() const { return top + ploth; }
  double keyy(int key) const { return top + (high - key) * row; }
  // The row of a drum key, or -1.
  int drumindex(int key) const {
    for (std::size_t i = 0; i < drumrows.size(); ++i)
      if (drumrows[i] == key) return static_cast<int>(i);
    return -1;
  }
};

Layout layout(const Survey& s, const Options& options) {
  Layout l;
  bool melodic = false;
  int low = 127, high = 0;
  for (int key = 0; key < 128; ++key) {
    if (s.keychannels[key]) {
      melodic = true;
      low = std::min(low, key);
      high = std::max(high, key);
    }
    if (s.drumkeys[key]) l.drumrows.push_back(key);
  }
  // High drums at the top of their lane, as the keys above them.
  std::reverse(l.drumrows.begin(), l.drumrows.end());
  if (melodic) {
    // Whole octaves from C to B around the notes.
    l.low = low / 12 * 12;
    l.high = std::min(127, high / 12 * 12 + 11);
  } else if (!l.drumrows.empty()) {
    l.low = 1;
    l.high = 0;
  }
  // Room for the drum names at the left, for the key names otherwise.
  l.left = l.drumrows.empty() ? 48 : 124;
  l.top = 44;
  const double legend = 230, bottommargin = 36;
  l.plotw = std::max(10.0, options.width - l.left - legend - 10);
  l.ploth = std::max(10.0, options.height - l.top - bottommargin);
  l.legendx = l.left + l.plotw + 14;
  const int keys = l.high >= l.low ? l.high - l.low + 1 : 0;
  const int rows = keys + static_cast<int>(l.drumrows.size());
  l.row = l.ploth / std::max(1, rows);
  l.drumrow = l.row;
  // A drum's row is at least 12 pixels high, while the drums take no more
  // than half the height: their names must be legible beside many keys.
  const auto drums = static_cast<double>(l.drumrows.size());
  if (keys > 0 && drums > 0 && l.row < 12) {
    l.drumrow = std::max(l.row, std::min(12.0, l.ploth / 2 / drums));
    l.row = (l.ploth - drums * l.drumrow) / keys;
  }
  l.drumtop = l.top + keys * l.row;
  l.t0 = options.from * 1000.0;
  l.t1 = options.to >= 0 ? options.to * 1000.0 : static_cast<double>(s.lastms);
  if (l.t1 <= l.t0) l.t1 = l.t0 + 1000.0;
  return l;
}

// The second read: bar and beat lines from the time signatures and tempo
// marks, at most one of each per pixel column.
class Grid : public SmfMerger {
public:
  struct Line {
    double x = -1;
    uint8_t kind = 0;  // 1 beat, 2 bar
  };
  struct Label {
    double x;
    std::string text;
  };

  Grid(const Layout& l, unsigned char* data, int32_t size) : SmfMerger(data, size, 0), layout_(l) {
    init();
  }
  explicit Grid(const Layout& l) : SmfMerger(nullptr, nullptr, 0), layout_(l) {
    init();
  }

  void error(const char*) override {}  // the survey reported it
  void warning(const char*) override {}
  void header(int16_t, int16_t, int16_t unitsperbeat) override { division_ = unitsperbeat; }
  void tempo(uint32_t msperbeat) override {
    advance(ticks_);
    anchorms_ = msat(ticks_);
    anchortick_ = ticks_;
    tempo_ = msperbeat;
    const double ms = anchorms_;
    if (ms < layout_.t0) {
      initialtempo = msperbeat;
      return;
    }
    if (ms > layout_.t1 || msperbeat == 0) return;
    if (ms == layout_.t0) initialtempo = msperbeat, tempoatstart = true;
    const double x = layout_.x(ms);
    Line& mark = tempomarks[column(x)];
    mark.x = x;
    mark.kind = 1;
    if (x - lasttempolabel_ >= kTempoLabelSpacing || tempolabels.empty()) {
      char text[32];
      std::snprintf(text, sizeof text, "%.0f bpm", 60000000.0 / msperbeat);
      if (!tempolabels.empty() && x - lasttempolabel_ < kTempoLabelSpacing) tempolabels.pop_back();
      tempolabels.push_back({x, text});
      lasttempolabel_ = x;
    }
  }
  void timesignature(int16_t nom, int16_t denom, int16_t, int16_t) override {
    advance(ticks_);
    // A new signature begins a bar; the bars before it are counted.
    barbase_ += bars(ticks_);
    origin_ = ticks_;
    numerator_ = nom;
    denominator_ = denom;
  }

  // Lines up to the end of the picture, after the read.
  void finish(uint32_t endticks) {
    advance(endticks);
    if (!done_) advance(UINT32_MAX);
  }

  std::vector<Line> lines;       // by pixel column
  std::vector<Line> tempomarks;  // by pixel column
  std::vector<Label> barlabels;
  std::vector<Label> tempolabels;
  uint32_t initialtempo = kDefaultTempo;
  bool tempoatstart = false;

private:
  void init() {
    options_ = kReadOptions;
    const std::size_t columns = static_cast<std::size_t>(layout_.plotw) + 2;
    lines.assign(columns, Line());
    tempomarks.assign(columns, Line());
  }
  std::size_t column(double x) const {
    const double c = std::floor(x - layout_.left);
    return static_cast<std::size_t>(std::clamp(c, 0.0, static_cast<double>(lines.size() - 1)));
  }
  double mspertick() const { return tempo_ / 1000.0 / division_; }
  double msat(double tick) const { return anchorms_ + (tick - anchortick_) * mspertick(); }
  double tickat(double ms) const {
    return tempo_ == 0 ? anchortick_ : anchortick_ + (ms - anchorms_) / mspertick();
  }
  double ticksperbeat() const { return division_ * 4.0 / denominator_; }
  bool valid() const { return division_ > 0 && numerator_ > 0 && denominator_ > 0; }
  // Whole bars begun from the signature's start up to `tick`.
  uint64_t bars(double tick) const {
    if (!valid() || tick <= origin_) return 0;
    return static_cast<uint64_t>(std::ceil((tick - origin_) / (ticksperbeat() * numerator_)));
  }

  // The lines of the signature in force from the last one drawn up to, not
  // including, `tick`.
  void advance(double tick) {
    if (done_ || !valid() || tempo_ == 0) return;
    const double tpb = ticksperbeat();
    const double pixelsperbeat = tpb * mspertick() * layout_.plotw / (layout_.t1 - layout_.t0);
    const bool beats = pixelsperbeat >= kBeatSpacing;
    // Bars too close for their lines are drawn every 2nd, 4th, 8th...
    uint64_t barstep = 1;
    while (!beats && pixelsperbeat * numerator_ * barstep < 2 * kBeatSpacing && barstep < (uint64_t{1} << 40))
      barstep *= 2;
    const uint64_t step = beats ? 1 : static_cast<uint64_t>(numerator_) * barstep;
    // From the first line at or after the left edge and after the last one
    // drawn.
    double from = std::max(tickat(layout_.t0), static_cast<double>(origin_));
    from = std::max(from, drawnuntil_);
    uint64_t index = static_cast<uint64_t>(std::ceil((from - origin_) / tpb - 1e-9));
    index = (index + step - 1) / step * step;
    for (;;) {
      const double at = origin_ + static_cast<double>(index) * tpb;
      if (at >= tick) break;
      const double ms = msat(at);
      if (ms > layout_.t1 + 1e-6) {
        done_ = true;
        break;
      }
      const double x = layout_.x(ms);
      const bool bar = index % static_cast<uint64_t>(numerator_) == 0;
      Line& line = lines[column(x)];
      if ((bar ? 2 : 1) > line.kind) line = {x, static_cast<uint8_t>(bar ? 2 : 1)};
      if (bar && x - lastbarlabel_ >= kBarLabelSpacing) {
        barlabels.push_back({x, std::to_string(barbase_ + index / numerator_ + 1)});
        lastbarlabel_ = x;
      }
      drawnuntil_ = at + 1e-9;
      // Lines closer than a pixel: on to the first one in the next column.
      const double next = tickat(layout_.ms(std::floor(x) + 1));
      uint64_t following = index + step;
      if (next > origin_ + static_cast<double>(following) * tpb) {
        following = static_cast<uint64_t>(std::ceil((next - origin_) / tpb - 1e-9));
        following = (following + step - 1) / step * step;
      }
      index = std::max(following, index + step);
    }
  }

  const Layout& layout_;
  int16_t division_ = 0;
  uint32_t tempo_ = kDefaultTempo;
  double anchortick_ = 0, anchorms_ = 0;
  // The time signature in force: 4/4 until the first one.
  double origin_ = 0;
  int numerator_ = 4, denominator_ = 4;
  uint64_t barbase_ = 0;
  double drawnuntil_ = 0;
  double lastbarlabel_ = -1e9, lasttempolabel_ = -1e9;
  bool done_ = false;
};

// Text for XML: the five special characters as entities.  The instrument
// names come from the library's tables, plain ASCII; a file name may hold
// any bytes, and control characters or bytes of 0x80 and more (which need
// not be UTF-8) become '?', so the document stays well-formed.
std::string xml(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      out += '?';
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The third read: each note drawn as it is paired.  Per channel and key the
// bar being drawn grows while the next note comes within a pixel of it and
// one of them is narrower than kNarrow pixels, or they overlap: such notes
// cannot be told apart.  A drum hit is a short mark at its start.
class Painter : public SmfMerger {
public:
  Painter(const Layout& l, const Options& o, const Survey& s, FILE* out)
      : SmfMerger(nullptr, nullptr, 0), layout_(l), options_p(o), survey_(s), out_(out) {
    init();
  }
  Painter(const Layout& l, const Options& o, const Survey& s, FILE* out, unsigned char* data, int32_t size)
      : SmfMerger(data, size, 0), layout_(l), options_p(o), survey_(s), out_(out) {
    init();
  }

  void error(const char*) override {}  // the survey reported it
  void warning(const char*) override {}
  int32_t readevent(int32_t end) override {
    const int32_t n = SmfMerger::readevent(end);
    lastms_ = std::max(lastms_, ms());
    return n;
  }
  // A key sounds, as a synthesizer plays it, from its first note-on until as
  // many note-offs on its channel ended the notes begun (notes of one channel
  // and key that overlap are drawn as one bar in any case).  So one entry per
  // channel and key holds all there is to know, whatever the file holds: a
  // file of note-ons without note-offs keeps no more than any other.
  void noteon(int16_t channel, int16_t note, int16_t velocity) override {
    if (velocity == 0) return noteoff(channel, note, 0);
    if (note > 127 || !options_p.shown(tracknumber_, channel)) return;
    if (channel == kDrums) return draw(channel, note, ms(), ms(), velocity);
    Sounding& k = sounding_[static_cast<std::size_t>(channel & 0x0F) * 128 + note];
    if (k.count == 0) {
      k.startms = ms();
      k.velocity = velocity;
    }
    k.velocity = std::max<int>(k.velocity, velocity);
    ++k.count;
  }
  void noteoff(int16_t channel, int16_t note, int16_t) override {
    if (note > 127 || channel == kDrums || !options_p.shown(tracknumber_, channel)) return;
    Sounding& k = sounding_[static_cast<std::size_t>(channel & 0x0F) * 128 + note];
    if (k.count == 0 || --k.count > 0) return;
    draw(channel, note, k.startms, ms(), k.velocity);
  }

  // After the read: what still sounds ends with the last event read, then
  // every bar still open is drawn.
  void flushall() {
    for (int channel = 0; channel < 16; ++channel)
      for (int key = 0; key < 128; ++key) {
        Sounding& k = sounding_[static_cast<std::size_t>(channel) * 128 + key];
        if (k.count > 0) draw(channel, key, k.startms, lastms_, k.velocity);
        k = Sounding();
      }
    for (int channel = 0; channel < 16; ++channel)
      for (int key = 0; key < 128; ++key) flush(channel, key, bars_[static_cast<std::size_t>(channel) * 128 + key]);
  }

private:
  struct Sounding {
    uint32_t count = 0;
    uint64_t startms = 0;
    int velocity = 0;
  };

  void draw(int channel, int key, uint64_t startms, uint64_t endms, int velocity) {
    const bool drum = channel == kDrums;
    // A drum hit is drawn at its start, so only hits that begin in the range
    // count; a bar shows when any part of it lies in the range.
    const double from = drum ? startms : endms;
    if (from < layout_.t0 || startms > layout_.t1) return;
    const double x0 = std::max(layout_.left, layout_.x(startms));
    const double x1 = std::max(x0, std::min(layout_.right(), layout_.x(endms)));
    Bar& bar = bars_[static_cast<std::size_t>(channel) * 128 + key];
    bool joins = false;
    if (bar.open) {
      if (drum) {
        joins = std::fabs(x0 - bar.x0) < 1.0;
      } else {
        const bool overlap = x0 < bar.x1 && x1 > bar.x0;
        const bool touch = x0 - bar.x1 < kTouch && bar.x0 - x1 < kTouch;
        joins = overlap || (touch && (x1 - x0 < kNarrow || bar.x1 - bar.x0 < kNarrow));
      }
    }
    if (joins) {
      bar.x0 = std::min(bar.x0, x0);
      bar.x1 = std::max(bar.x1, x1);
      bar.velocity = std::max(bar.velocity, velocity);
      return;
    }
    flush(channel, key, bar);
    bar = {true, x0, x1, velocity};
  }

  struct Bar {
    bool open = false;
    double x0 = 0, x1 = 0;
    int velocity = 0;
  };

  void init() {
    options_ = kReadOptions;
    bars_.assign(16 * 128, Bar());
    sounding_.assign(16 * 128, Sounding());
  }

  void flush(int channel, int key, Bar& bar) {
    if (!bar.open) return;
    const double opacity = 0.35 + 0.65 * std::clamp(bar.velocity, 0, 127) / 127.0;
    if (channel == kDrums) {
      const int r = layout_.drumindex(key);
      if (r >= 0) {
        const double w = std::min(4.0, std::max(1.5, layout_.drumrow));
        std::fprintf(out_,
                     "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\" "
                     "fill-opacity=\"%.2f\"/>\n",
                     bar.x0, layout_.drumtop + r * layout_.drumrow, w, layout_.drumrow, kColours[channel], opacity);
      }
    } else if (key >= layout_.low && key <= layout_.high) {
      // Each channel that plays the key has its own stripe of the key's row,
      // so that notes of two channels at once stay apart.
      const uint16_t players = survey_.keychannels[key];
      int count = 0, place = 0;
      for (int c = 0; c < 16; ++c) {
        if (!(players >> c & 1)) continue;
        if (c < channel) ++place;
        ++count;
      }
      const double h = layout_.row / std::max(1, count);
      std::fprintf(out_,
                   "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\" "
                   "fill-opacity=\"%.2f\"/>\n",
                   bar.x0, layout_.keyy(key) + place * h, std::max(1.0, bar.x1 - bar.x0), h,
                   kColours[channel], opacity);
    }
    bar = Bar();
  }

  const Layout& layout_;
  const Options& options_p;
  const Survey& survey_;
  FILE* out_;
  std::vector<Bar> bars_;
  std::vector<Sounding> sounding_;
  uint64_t lastms_ = 0;
};

// A step for the time axis of `seconds` that gives about `marks` labels.
double axisstep(double seconds, int marks) {
  constexpr double kSteps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1200, 1800, 3600};
  for (double step : kSteps)
    if (seconds / step <= marks) return step;
  return std::ceil(seconds / marks / 3600) * 3600;
}

// A label of the time axis: "1.5s" or "12s" for a picture of less than a
// minute, "2:05" (minutes:seconds) for a longer one, all labels alike.
std::string secondslabel(double seconds, double step, bool minutes) {
  char text[32];
  if (minutes)
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(seconds) / 60,
                  static_cast<int>(seconds) % 60);
  else if (step < 1 && std::fabs(seconds - std::round(seconds)) > 1e-6)
    std::snprintf(text, sizeof text, "%.1fs", seconds);
  else
    std::snprintf(text, sizeof text, "%.0fs", seconds);
  return text;
}

// When a program is chosen, for the legend: "0:00.0".
std::string legendtime(uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lu:%04.1f", static_cast<unsigned long>(ms / 60000),
                (ms % 60000) / 1000.0);
  return text;
}

// The picture up to the notes: background, key rows and names, drum lane,
// grid and time axis.
void drawback(const Layout& l, const Grid& grid, const std::string& title, const Options& options, FILE* out) {
  std::fprintf(out,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
               "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"11\">\n",
               options.width, options.height, options.width, options.height);
  std::fprintf(out, "<title>%s</title>\n", xml(title).c_str());
  std::fprintf(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n");

  // Key rows: black keys shaded, a line and the note's name at each C.
  std::fprintf(out, "<g id=\"keys\">\n");
  for (int key = l.low; key <= l.high; ++key) {
    if (kBlackKey[key % 12])
      std::fprintf(out, "<rect x=\"%.1f\" y=\"%.2f\" width=\"%.1f\" height=\"%.2f\" fill=\"#f0f0f0\"/>\n",
                   l.left, l.keyy(key), l.plotw, l.row);
    if (key % 12 == 0) {
      const double y = l.keyy(key) + l.row;
      std::fprintf(out,
                   "<line x1=\"%.1f\" y1=\"%.2f\" x2=\"%.1f\" y2=\"%.2f\" stroke=\"#bbbbbb\" "
                   "stroke-width=\"0.5\"/>\n"
                   "<text x=\"%.1f\" y=\"%.2f\" text-anchor=\"end\">%s</text>\n",
                   l.left, y, l.right(), y, l.left - 4, y - std::min(l.row, 11.0) / 2 + 4,
                   notename(static_cast<int16_t>(key)));
    }
  }
  std::fprintf(out, "</g>\n");

  // The drum lane: a row per drum sound, named, alternately shaded.
  if (!l.drumrows.empty()) {
    std::fprintf(out, "<g id=\"drums\" font-size=\"%.1f\">\n", std::min(10.0, std::max(6.0, l.drumrow)));
    for (std::size_t i = 0; i < l.drumrows.size(); ++i) {
      const double y = l.drumtop + static_cast<double>(i) * l.drumrow;
      if (i % 2)
        std::fprintf(out, "<rect x=\"%.1f\" y=\"%.2f\" width=\"%.1f\" height=\"%.2f\" fill=\"#f4f4f4\"/>\n",
                     l.left, y, l.plotw, l.drumrow);
      std::fprintf(out, "<text x=\"%.1f\" y=\"%.2f\" text-anchor=\"end\">%s</text>\n", l.left - 4,
                   y + l.drumrow / 2 + 3, xml(drumname(static_cast<int16_t>(l.drumrows[i]))).c_str());
    }
    std::fprintf(out,
                 "<line x1=\"%.1f\" y1=\"%.2f\" x2=\"%.1f\" y2=\"%.2f\" stroke=\"#000000\" "
                 "stroke-width=\"0.8\"/>\n",
                 l.left, l.drumtop, l.right(), l.drumtop);
    std::fprintf(out, "</g>\n");
  }

  // Bar lines darker than beat lines, bar numbers above the plot.
  std::fprintf(out, "<g id=\"grid\">\n");
  for (const Grid::Line& line : grid.lines) {
    if (line.kind == 0) continue;
    std::fprintf(out, "<line x1=\"%.2f\" y1=\"%.1f\" x2=\"%.2f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"%s\"/>\n",
                 line.x, l.top, line.x, l.bottom(), line.kind == 2 ? "#999999" : "#dddddd",
                 line.kind == 2 ? "0.8" : "0.5");
  }
  for (const Grid::Label& label : grid.barlabels)
    std::fprintf(out, "<text x=\"%.2f\" y=\"%.1f\" font-size=\"9\" fill=\"#555555\">%s</text>\n",
                 label.x + 2, l.top - 3, label.text.c_str());
  std::fprintf(out, "</g>\n");

  // Time axis with labels in seconds.
  const double seconds = (l.t1 - l.t0) / 1000.0;
  const double step = axisstep(seconds, std::max(2, static_cast<int>(l.plotw / 80)));
  const bool minutes = l.t1 >= 60000.0 && step >= 1;
  std::fprintf(out, "<g id=\"time\">\n");
  for (double s = std::ceil(options.from / step) * step; s * 1000.0 <= l.t1 + 0.5; s += step) {
    const double x = l.x(s * 1000.0);
    std::fprintf(out,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#000000\" "
                 "stroke-width=\"0.5\"/>\n"
                 "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
                 x, l.bottom(), x, l.bottom() + 4, x, l.bottom() + 16, secondslabel(s, step, minutes).c_str());
  }
  std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">time (%s)</text>\n",
               l.left + l.plotw / 2, l.bottom() + 30, minutes ? "minutes:seconds" : "seconds");
  std::fprintf(out, "</g>\n");
}

// After the notes: tempo marks, frame and legend.
void drawfront(const Layout& l, const Grid& grid, const Survey& s, const Options& options, FILE* out) {
  std::fprintf(out, "<g id=\"tempo\" font-size=\"9\" fill=\"#555555\">\n");
  if (!grid.tempoatstart && grid.initialtempo != 0)
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">%.0f bpm</text>\n", l.left + 2, l.top - 22,
                 60000000.0 / grid.initialtempo);
  for (const Grid::Line& mark : grid.tempomarks)
    if (mark.kind)
      std::fprintf(out, "<line x1=\"%.2f\" y1=\"%.1f\" x2=\"%.2f\" y2=\"%.1f\" stroke=\"#888888\"/>\n", mark.x,
                   l.top - 20, mark.x, l.top - 12);
  for (const Grid::Label& label : grid.tempolabels)
    std::fprintf(out, "<text x=\"%.2f\" y=\"%.1f\">%s</text>\n", label.x + 2, l.top - 22, label.text.c_str());
  std::fprintf(out, "</g>\n");

  std::fprintf(out,
               "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
               "stroke=\"#000000\" stroke-width=\"0.8\"/>\n",
               l.left, l.top, l.plotw, l.ploth);

  // Per channel every program it plays, from the one in force at its first
  // note (the General MIDI default, program 0, when none was chosen yet).
  struct Entry {
    int channel;
    std::string text;
  };
  std::vector<Entry> entries;
  for (int channel = 0; channel < 16; ++channel) {
    if (!(s.notechannels >> channel & 1)) continue;
    std::vector<Program> chosen;
    for (const Program& p : s.programs)
      if (p.channel == channel) chosen.push_back(p);
    if (chosen.empty() || chosen.front().ms > s.firstnote[channel])
      chosen.insert(chosen.begin(), Program{static_cast<int16_t>(channel), 0, 0});
    bool first = true;
    for (const Program& p : chosen) {
      const std::string name = programname(p.program, p.channel);
      entries.push_back({first ? channel : -1, (first ? "channel " + std::to_string(channel + 1) + ": " : "") +
                                                   name + " at " + legendtime(p.ms)});
      first = false;
    }
  }
  std::fprintf(out, "<g id=\"legend\">\n");
  const std::size_t fit = static_cast<std::size_t>(std::max(1.0, (options.height - l.top - 10) / 16));
  double y = l.top + 4;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 == fit && entries.size() > fit) {
      std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">and %zu more</text>\n", l.legendx + 17, y + 9,
                   entries.size() - i);
      break;
    }
    const Entry& e = entries[i];
    if (e.channel >= 0)
      std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"12\" height=\"10\" fill=\"%s\"/>\n", l.legendx, y,
                   kColours[e.channel]);
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", l.legendx + 17, y + 9, xml(e.text).c_str());
    y += 16;
  }
  if (entries.empty()) std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">no notes</text>\n", l.legendx, y + 9);
  std::fprintf(out, "</g>\n</svg>\n");
}

// A list of whole numbers low..high such as "1,10"; calls add for each.
template <class Add>
bool listarg(const char* text, long low, long high, Add add) {
  std::string item;
  for (const char* p = text;; ++p) {
    if (*p != ',' && *p != '\0') {
      item += *p;
      continue;
    }
    int v = 0;
    if (!cli::parseint(item.c_str(), low, high, v)) return false;
    add(v);
    if (*p == '\0') return true;
    item.clear();
  }
}

bool endswithpng(const char* name) {
  const std::size_t n = std::strlen(name);
  return n >= 4 && strcasecmp(name + n - 4, ".png") == 0;
}

// Draws the file `input` ("-": standard input) into `output` (null or "-":
// standard output); its messages go to `err`.  The exit status.
int drawone(const char* input, const char* output, const Options& options, FILE* err) {
  const bool fromstdin = toolio::isdash(input);
  const bool tostdout = output == nullptr || toolio::isdash(output);
  Messages messages;
  messages.err = err;
  messages.display = toolio::inputlabel(input);
  const std::string& display = messages.display;
  const std::string outname = toolio::outputlabel(output);

  // A pipe cannot seek, which the merger needs: its bytes are read into
  // memory first.
  toolio::Input in;
  if (!in.open(fromstdin ? nullptr : input)) {
    toolio::reportinput(err, kProgram, display.c_str(), in);
    return kExitFailure;
  }
  // The picture replaces its file only once it is complete.
  toolio::Output target;
  if (!target.prepare(tostdout ? nullptr : output, false)) {
    toolio::reportsystem(err, kProgram, outname.c_str());
    return kExitFailure;
  }
  if (toolio::reportsamefile(err, kProgram, in.id(), target, display.c_str(), outname.c_str()))
    return kExitUsage;
  if (!in.load()) {
    toolio::reportinput(err, kProgram, display.c_str(), in);
    return kExitFailure;
  }
  FILE* file = in.file();
  std::unique_ptr<Survey> survey = in.inmemory()
                                       ? std::make_unique<Survey>(options, messages, in.data(), in.size())
                                       : std::make_unique<Survey>(options, messages);
  int ok = load(*survey, file, survey->quiet_) && messages.error.empty();
  if (survey->headerseen && survey->tracks == 0 && messages.error.empty()) {
    // A header of no track announces an empty song, which the merger, having
    // nothing to merge, does not read to its end: it is drawn all the same.
    messages.warning(toolio::kNoTrack, 0, 0);
    ok = 1;
  } else if (survey->headerseen && survey->tracks < 0 && messages.error.empty()) {
    messages.error = "the header announces " + std::to_string(static_cast<uint16_t>(survey->tracks)) +
                     " tracks, more than the 32767 that can be read; no track was read";
  }
  if (!ok && messages.error.empty()) messages.error = "read failed";
  // Every warning was seen by the first read: they are said once, now.
  messages.flush();
  const auto failed = [&]() {
    std::fprintf(err, "%s: %s: %s\n", kProgram, display.c_str(), messages.error.c_str());
    return kExitFailure;
  };
  // A damaged file leaves an existing picture as it is, as the other tools
  // leave their outputs; standard output gets the picture of what was read.
  if (!ok && !tostdout) {
    target.abandon();
    return failed();
  }

  const Layout l = layout(*survey, options);
  std::unique_ptr<Grid> grid = in.inmemory() ? std::make_unique<Grid>(l, in.data(), in.size())
                                                : std::make_unique<Grid>(l);
  bool quiet = false;
  load(*grid, file, quiet);
  grid->finish(survey->lastticks);

  FILE* out = target.openstream();
  if (out == nullptr) {
    toolio::reportsystem(err, kProgram, outname.c_str());
    target.abandon();
    return kExitFailure;
  }
  // A PNG is rendered from the SVG, which is drawn into a temporary file.
  FILE* svg = options.png ? std::tmpfile() : out;
  if (svg == nullptr) {
    std::fprintf(err, "%s: temporary file: %s\n", kProgram, std::strerror(errno));
    target.closestream();
    target.abandon();
    return kExitFailure;
  }
  const std::string base = display.substr(display.find_last_of('/') + 1);
  drawback(l, *grid, base, options, svg);
  std::fprintf(svg, "<g id=\"notes\">\n");
  {
    std::unique_ptr<Painter> painter =
        in.inmemory() ? std::make_unique<Painter>(l, options, *survey, svg, in.data(), in.size())
                         : std::make_unique<Painter>(l, options, *survey, svg);
    load(*painter, file, quiet);
    painter->flushall();
  }
  std::fprintf(svg, "</g>\n");
  drawfront(l, *grid, *survey, options, svg);
  int written = !std::ferror(svg);
  std::string why;
  if (options.png && written) {
    written = rollpng::render(svg, out, why);
    std::fclose(svg);
  }
  if (!target.closestream()) written = 0;
  if (!written || !target.commit()) {
    if (why.empty()) why = std::strerror(errno);
    std::fprintf(err, "%s: %s: write error: %s\n", kProgram, outname.c_str(), why.c_str());
    target.abandon();
    return kExitFailure;
  }
  if (!ok) return failed();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cli::Parser args(kProgram, kOptions, kUsage, SmfFile::version(), stdout, stderr);
  Options options;
  const char* output = nullptr;
  bool channelsgiven = false;
  cli::Trees trees;
  int jobs = 0;
  Format format = Format::kName;
  for (int id; (id = args.next(argc, argv)) != cli::Parser::kEnd;) {
    const char* value = args.value();
    double v = 0;
    switch (id) {
      case cli::Parser::kStop:
        return args.status();
      case kOutput:
        output = value;
        break;
      case kWidth:
      case kHeight:
        if (!cli::parseint(value, 100, 100000, id == kWidth ? options.width : options.height))
          return args.badvalue("a whole number of pixels from 100 to 100000");
        break;
      case kFrom:
      case kTo:
        if (!cli::parsedecimal(value, 0, 1e7, v)) return args.badvalue("a number of seconds, 0 or more");
        (id == kFrom ? options.from : options.to) = v;
        break;
      case kChannel:
        if (!channelsgiven) options.channels = 0;
        channelsgiven = true;
        if (!listarg(value, 1, 16, [&](long c) { options.channels = static_cast<uint16_t>(options.channels | 1u << (c - 1)); }))
          return args.badvalue("a list of channels from 1 to 16, such as 1,10");
        break;
      case kTrack:
        if (!listarg(value, 1, 32767, [&](long t) {
              if (options.tracks.size() <= static_cast<std::size_t>(t)) options.tracks.resize(t + 1, false);
              options.tracks[t] = true;
            }))
          return args.badvalue("a list of track numbers from 1, such as 2,3");
        break;
      case kRecursive:
        trees.add(args);
        break;
      case kJobs:
        if (const int wrong = cli::parsejobs(args, jobs)) return wrong;
        break;
      case kFormat:
        if (std::strcmp(value, "svg") == 0)
          format = Format::kSvg;
        else if (std::strcmp(value, "png") == 0)
          format = Format::kPng;
        else
          return args.badvalue("svg or png");
        break;
    }
  }
  const auto wrong = [&](const std::string& what) { return args.usageerror(what); };
  if (options.to >= 0 && options.to <= options.from)
    return wrong("the time range is empty: --to must be after --from");
  const std::vector<const char*>& operands = args.operands();
  // Several MIDI files, or a tree: each picture beside its file.
  const bool batch = !trees.empty() ||
                     (operands.size() >= 2 && std::all_of(operands.begin(), operands.end(), [](const char* n) {
                        return cli::ismidiname(n);
                      }));
  std::vector<std::string> names;
  int status = 0;
  if (batch) {
    if (output) return wrong("--output names one picture; several files get theirs beside them");
    if (!trees.expand(operands, names, stderr, kProgram)) status = kExitFailure;
  } else if (format != Format::kName) {
    return wrong("--format is for several files, whose pictures are named after them");
  }
  const char* input = operands.empty() ? "-" : operands[0];
  if (!batch) {
    if (operands.size() > 2) return wrong(std::string("extra argument '") + operands[2] + "'");
    if (output && operands.size() == 2)
      return wrong(std::string("two pictures named: '") + operands[1] + "' and --output");
    if (!output && operands.size() == 2) output = operands[1];
    // A picture written over a MIDI file is never what was asked for.
    if (output && cli::ismidiname(output))
      return wrong(std::string("the picture '") + output + "' has the name of a MIDI file");
  }
  const bool tostdout = output == nullptr || toolio::isdash(output);
  options.png = batch ? format == Format::kPng : !tostdout && endswithpng(output);
  if (options.png && !rollpng::available())
    return wrong(std::string("this smfroll was built without PNG output (librsvg); '") +
                 (batch ? "--format=png" : output) + "' cannot be written");
  if (options.png && (options.width > rollpng::kMaxSide || options.height > rollpng::kMaxSide))
    return wrong("a PNG picture is at most " + std::to_string(rollpng::kMaxSide) + " pixels wide and high");
  if (!batch && toolio::isdash(input) && toolio::refuseterminal(stderr, kProgram, nullptr, toolio::Stream::kInput))
    return kExitUsage;

  toolio::installsignalhandlers();
  if (!batch) return drawone(input, output, options, stderr);
  // Pictures are drawn on several threads, each replacing its file through
  // a temporary file of its own that a signal removes.
  cli::BatchSettings settings{kProgram, jobs};
  const int all = cli::runbatch(
      names,
      [&](const std::string& name, FILE*, FILE* messages) {
        const std::string picture = picturename(name, options.png);
        return drawone(name.c_str(), picture.c_str(), options, messages) == 0 ? 0 : 1;
      },
      stdout, stderr, settings);
  return all != 0 || status != 0 ? kExitFailure : 0;
}
