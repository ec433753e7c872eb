// smfroll: draws a Standard MIDI File as a piano roll in SVG.
//
// Time runs left to right in seconds, keys bottom to top; each note is a bar
// from its note-on to its note-off (SmfNotes pairs them, and its merged clock
// follows every tempo change), one colour per channel; drum hits on channel
// 10 are short marks.  The octaves of C are marked at the left, the tempo
// changes along the top, and a legend names each channel's instrument.
//
// The notes are kept (12 bytes each) and drawn sorted by start; bars that
// would overlap within a pixel are drawn as one, so the picture stays small
// however many notes the file holds.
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

#include "toolio.h"
#include "varnix/gmnames.h"
#include "varnix/smffile.h"
#include "varnix/smfnotes.h"

namespace {

constexpr char kProgram[] = "smfroll";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int16_t kDrumChannel = 9;
constexpr std::size_t kMaxTempoMarks = 200;

constexpr char kUsage[] =
    "Usage: smfroll [options] file.mid [picture.svg]\n"
    "Draws a Standard MIDI File as a piano roll in SVG: time left to right in\n"
    "seconds, keys bottom to top with the octaves of C marked, one colour per\n"
    "channel with a legend naming its instrument, drum hits as short marks and\n"
    "tempo changes along the top.  Without picture.svg, or with \"-\", the SVG\n"
    "goes to standard output; \"-\" as file.mid reads standard input.\n"
    "\n"
    "Options:\n"
    "  -W, --width PIXELS   width of the picture (default 1200)\n"
    "  -H, --height PIXELS  height of the picture (default 600)\n"
    "  -f, --from SECONDS   start of the time range (default 0)\n"
    "  -t, --to SECONDS     end of the time range (default: the end of the file)\n"
    "  -h, --help           print this text and exit\n"
    "      --version        print the version and exit\n"
    "\n"
    "Exit status: 0 the picture was written; 1 the file could not be opened or\n"
    "is damaged (the notes read up to the damage are drawn) or the picture could\n"
    "not be written; 2 a wrong command line, or the picture would overwrite the\n"
    "file read.\n";

// One colour per channel, distinct on white; channel 10 (drums) dark grey.
constexpr const char* kColours[16] = {
    "#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf",
    "#bcbd22", "#333333", "#393b79", "#ad494a", "#637939", "#e6550d", "#7b4173", "#3182bd",
};
static_assert(std::size(kColours) == 16);
// Black keys within an octave from C.
constexpr bool kBlackKey[12] = {false, true, false, true, false, false,
                                true,  false, true, false, true, false};

struct Note {
  uint32_t startms;
  uint32_t endms;
  uint8_t key;
  uint8_t channel;
  uint8_t velocity;
};

struct TempoMark {
  uint32_t ms;
  uint32_t tempo;
};

class Roll : public SmfNotes {
public:
  explicit Roll(const std::string& display) : SmfNotes(nullptr, nullptr, 0), display_(display) {}
  Roll(const std::string& display, unsigned char* data, int32_t size)
      : SmfNotes(data, size, 0), display_(display) {}

  // Reads `file`, or the memory block given to the constructor when it is
  // null.  Returns read()'s result.
  int load(FILE* file) {
    quiet_ = true;  // the merger reads the header here and again in read()
    const int opened = file ? open(nullptr, file, 0) : opentracks();
    quiet_ = false;
    return opened && read();
  }

  void error(const char* text) override {
    if (message.empty()) message = text;
  }
  void warning(const char* text) override {
    if (!quiet_) std::fprintf(stderr, "%s: %s: warning: %s\n", kProgram, display_.c_str(), text);
  }
  void note(const SmfNote& n) override {
    notes.push_back({n.startms_, n.endms_, static_cast<uint8_t>(n.key_),
                     static_cast<uint8_t>(n.channel_), static_cast<uint8_t>(n.velocity_)});
    channels |= static_cast<uint16_t>(1u << n.channel_);
    lastms = std::max(lastms, n.endms_);
  }
  void program(int16_t channel, int16_t program) override {
    if (programs[channel & 0x0F] < 0) programs[channel & 0x0F] = program;
  }
  void tempo(uint32_t msperbeat) override {
    if (tempos.size() < kMaxTempoMarks) tempos.push_back({mstime_, msperbeat});
    ++tempocount;
  }

  std::vector<Note> notes;
  std::vector<TempoMark> tempos;
  uint32_t tempocount = 0;
  int16_t programs[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  uint16_t channels = 0;
  uint32_t lastms = 0;
  std::string message;

private:
  std::string display_;
  bool quiet_ = false;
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

struct Options {
  int width = 1200;
  int height = 600;
  double from = 0;
  double to = -1;  // the end of the file
};

// Writes the picture; returns 0 when writing failed.
int draw(const Roll& roll, const Options& options, const std::string& title, FILE* out) {
  // Plot area inside margins: key labels left, tempo lane top, time axis
  // bottom, legend right.
  const double left = 48, top = 34, bottom = 36;
  const double legend = 190;
  const double plotw = std::max(10.0, options.width - left - legend - 10);
  const double ploth = std::max(10.0, options.height - top - bottom);

  const double t0 = options.from * 1000.0;
  double t1 = options.to >= 0 ? options.to * 1000.0 : static_cast<double>(roll.lastms);
  if (t1 <= t0) t1 = t0 + 1000.0;
  const double xscale = plotw / (t1 - t0);

  int low = 127, high = 0;
  for (const Note& n : roll.notes) {
    low = std::min<int>(low, n.key);
    high = std::max<int>(high, n.key);
  }
  if (low > high) {
    low = 60;
    high = 72;
  }
  // Whole octaves from C to B around the notes.
  low = low / 12 * 12;
  high = std::min(127, high / 12 * 12 + 11);
  const int keys = high - low + 1;
  const double row = ploth / keys;
  const auto keyy = [&](int key) { return top + (high - key) * row; };
  const auto timex = [&](double ms) { return left + (ms - t0) * xscale; };

  std::fprintf(out,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
               "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"11\">\n",
               options.width, options.height, options.width, options.height);
  std::fprintf(out, "<title>%s</title>\n", xml(title).c_str());
  std::fprintf(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n");

  // Key rows: black keys shaded, a line and a label at each C.
  std::fprintf(out, "<g id=\"keys\">\n");
  for (int key = low; key <= high; ++key) {
    if (kBlackKey[key % 12])
      std::fprintf(out, "<rect x=\"%.1f\" y=\"%.2f\" width=\"%.1f\" height=\"%.2f\" fill=\"#f0f0f0\"/>\n",
                   left, keyy(key), plotw, row);
    if (key % 12 == 0) {
      const double y = keyy(key) + row;
      std::fprintf(out,
                   "<line x1=\"%.1f\" y1=\"%.2f\" x2=\"%.1f\" y2=\"%.2f\" stroke=\"#bbbbbb\" "
                   "stroke-width=\"0.5\"/>\n"
                   "<text x=\"%.1f\" y=\"%.2f\" text-anchor=\"end\">C%d</text>\n",
                   left, y, left + plotw, y, left - 4, y - std::min(row, 11.0) / 2 + 4,
                   key / 12 - 1);
    }
  }
  std::fprintf(out, "</g>\n");

  // Time axis with labels in seconds.
  const double seconds = (t1 - t0) / 1000.0;
  const double step = axisstep(seconds, std::max(2, static_cast<int>(plotw / 80)));
  const bool minutes = t1 >= 60000.0 && step >= 1;
  std::fprintf(out, "<g id=\"time\">\n");
  std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#000000\"/>\n",
               left, top + ploth, left + plotw, top + ploth);
  for (double s = std::ceil(options.from / step) * step; s * 1000.0 <= t1 + 0.5; s += step) {
    const double x = timex(s * 1000.0);
    std::fprintf(out,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#dddddd\" "
                 "stroke-width=\"0.5\"/>\n"
                 "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
                 x, top, x, top + ploth + 4, x, top + ploth + 16,
                 secondslabel(s, step, minutes).c_str());
  }
  std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">time (%s)</text>\n",
               left + plotw / 2, top + ploth + 30, minutes ? "minutes:seconds" : "seconds");
  std::fprintf(out, "</g>\n");

  // Tempo changes along the top.
  std::fprintf(out, "<g id=\"tempo\" font-size=\"9\" fill=\"#555555\">\n");
  double lastlabel = -1e9;
  // The tempo in force where the picture begins, unless a change is there.
  uint32_t initial = 500000;
  bool changeatstart = false;
  for (const TempoMark& t : roll.tempos) {
    if (t.ms < t0) initial = t.tempo;
    if (t.ms == t0) changeatstart = true;
  }
  if (!changeatstart && initial != 0) {
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">%.0f bpm</text>\n", left + 2, top - 10,
                 60000000.0 / initial);
    lastlabel = left;
  }
  for (const TempoMark& t : roll.tempos) {
    if (t.ms < t0 || t.ms > t1 || t.tempo == 0) continue;
    const double x = timex(t.ms);
    std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#888888\"/>\n",
                 x, top - 8, x, top);
    if (x - lastlabel >= 50) {
      std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">%.0f bpm</text>\n", x + 2, top - 10,
                   60000000.0 / t.tempo);
      lastlabel = x;
    }
  }
  if (roll.tempocount > roll.tempos.size())
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">%lu tempo changes, first %zu shown</text>\n",
                 left, top - 22, static_cast<unsigned long>(roll.tempocount), roll.tempos.size());
  std::fprintf(out, "</g>\n");

  // The notes, by start.  Per channel and key the bar being drawn grows
  // while the next note begins within half a pixel of its end and one of
  // them is narrower than three pixels: such notes cannot be told apart.
  std::vector<const Note*> order;
  order.reserve(roll.notes.size());
  // A drum hit is drawn at its start, so only hits that begin in the range
  // count; a bar shows when any part of it lies in the range.
  for (const Note& n : roll.notes) {
    const double from = n.channel == kDrumChannel ? n.startms : n.endms;
    if (from >= t0 && n.startms <= t1) order.push_back(&n);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Note* a, const Note* b) { return a->startms < b->startms; });
  struct Bar {
    double x0 = 0, x1 = -1;
    int velocity = 0;
  };
  std::vector<Bar> bars(16 * 128);
  const double plotright = left + plotw;
  const auto flush = [&](int channel, int key, Bar& bar) {
    if (bar.x1 < bar.x0) return;
    const double y = keyy(key);
    const double opacity = 0.35 + 0.65 * bar.velocity / 127.0;
    if (channel == kDrumChannel) {
      // A hit: a short mark of fixed width at its start.
      const double w = std::min(4.0, std::max(1.5, row));
      std::fprintf(out,
                   "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\" "
                   "fill-opacity=\"%.2f\"/>\n",
                   bar.x0, y, w, row, kColours[channel], opacity);
    } else {
      std::fprintf(out,
                   "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\" "
                   "fill-opacity=\"%.2f\"/>\n",
                   bar.x0, y, std::max(1.0, bar.x1 - bar.x0), row, kColours[channel], opacity);
    }
    bar = Bar();
  };
  std::fprintf(out, "<g id=\"notes\">\n");
  for (const Note* n : order) {
    const double x0 = std::max(left, timex(n->startms));
    const double x1 = std::min(plotright, timex(n->endms));
    const bool drum = n->channel == kDrumChannel;
    Bar& bar = bars[static_cast<std::size_t>(n->channel) * 128 + n->key];
    const double narrow = 3.0;
    const bool joins = bar.x1 >= bar.x0 &&
                       (drum ? x0 - bar.x0 < 1.0
                             : x0 - bar.x1 < 0.5 && (x1 - x0 < narrow || bar.x1 - bar.x0 < narrow));
    if (joins) {
      bar.x1 = std::max(bar.x1, x1);
      bar.velocity = std::max<int>(bar.velocity, n->velocity);
      continue;
    }
    flush(n->channel, n->key, bar);
    bar.x0 = x0;
    bar.x1 = std::max(x0, x1);
    bar.velocity = n->velocity;
  }
  for (int channel = 0; channel < 16; ++channel)
    for (int key = 0; key < 128; ++key)
      flush(channel, key, bars[static_cast<std::size_t>(channel) * 128 + key]);
  std::fprintf(out, "</g>\n");

  // Frame and legend.
  std::fprintf(out,
               "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
               "stroke=\"#000000\" stroke-width=\"0.8\"/>\n",
               left, top, plotw, ploth);
  std::fprintf(out, "<g id=\"legend\">\n");
  double y = top + 4;
  const double lx = left + plotw + 14;
  for (int channel = 0; channel < 16; ++channel) {
    if (!(roll.channels & (1u << channel))) continue;
    const int16_t program = roll.programs[channel] < 0 ? 0 : roll.programs[channel];
    std::string name = instrumentname(program, static_cast<int16_t>(channel));
    // A program that selects no General MIDI kit has its number for a name.
    if (channel == kDrumChannel)
      name = (name.find_first_not_of("0123456789") == std::string::npos ? "drums, program "
                                                                          : "drums, kit ") +
             name;
    std::fprintf(out,
                 "<rect x=\"%.1f\" y=\"%.1f\" width=\"12\" height=\"10\" fill=\"%s\"/>\n"
                 "<text x=\"%.1f\" y=\"%.1f\">channel %d: %s</text>\n",
                 lx, y, kColours[channel], lx + 17, y + 9, channel + 1, xml(name).c_str());
    y += 16;
  }
  if (roll.channels == 0)
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">no notes</text>\n", lx, y + 9);
  std::fprintf(out, "</g>\n</svg>\n");
  return std::ferror(out) ? 0 : 1;
}

int usageerror(const char* format, const char* argument) {
  toolio::reportusage(stderr, kProgram, format, argument);
  return kExitUsage;
}

// A number option's value: 1 when `text` is a number within low..high.
bool numberarg(const char* text, double low, double high, double& value) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno == ERANGE || !(v >= low && v <= high)) return false;
  value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const char* names[2] = {nullptr, nullptr};
  int count = 0;
  bool optionsdone = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!optionsdone && arg[0] == '-' && arg[1] != '\0') {
      const auto is = [&](const char* s, const char* l) {
        return std::strcmp(arg, s) == 0 || std::strcmp(arg, l) == 0;
      };
      if (std::strcmp(arg, "--") == 0) {
        optionsdone = true;
      } else if (toolio::commonoption(arg, stdout, kProgram, kUsage, SmfFile::version())) {
        return 0;
      } else if (is("-W", "--width") || is("-H", "--height") || is("-f", "--from") ||
                 is("-t", "--to")) {
        if (i + 1 >= argc) return usageerror("option '%s' needs an argument", arg);
        const char* value = argv[++i];
        double v = 0;
        bool ok;
        if (is("-W", "--width") || is("-H", "--height")) {
          ok = numberarg(value, 100, 100000, v) && v == std::floor(v);
          if (ok) (is("-W", "--width") ? options.width : options.height) = static_cast<int>(v);
        } else {
          ok = numberarg(value, 0, 1e7, v);
          if (ok) (is("-f", "--from") ? options.from : options.to) = v;
        }
        if (!ok) {
          std::string message = std::string("invalid value '") + value + "' for " + arg +
                                (is("-W", "--width") || is("-H", "--height")
                                     ? " (whole pixels, 100 to 100000)"
                                     : " (seconds, 0 or more)");
          return usageerror("%s", message.c_str());
        }
      } else {
        return usageerror("unknown option '%s'", arg);
      }
    } else if (count < 2) {
      names[count++] = arg;
    } else {
      return usageerror("extra argument '%s'", arg);
    }
  }
  if (count == 0) return usageerror("no input file%s", "");
  if (options.to >= 0 && options.to <= options.from)
    return usageerror("the time range is empty: --to must be after --from%s", "");

  toolio::installsignalhandlers();
  const bool fromstdin = toolio::isdash(names[0]);
  const std::string display = toolio::inputlabel(names[0]);
  const bool tostdout = count < 2 || toolio::isdash(names[1]);
  const std::string outname = toolio::outputlabel(names[1]);

  // A pipe cannot seek, which the merger needs: its bytes are read into
  // memory first.
  toolio::Input input;
  if (!input.open(fromstdin ? nullptr : names[0])) {
    toolio::reportinput(stderr, kProgram, display.c_str(), input);
    return kExitFailure;
  }
  // The picture replaces its file only once it is complete.
  toolio::Output output;
  if (!output.prepare(tostdout ? nullptr : names[1], false)) {
    toolio::reportsystem(stderr, kProgram, outname.c_str());
    return kExitFailure;
  }
  if (toolio::reportsamefile(stderr, kProgram, input.id(), output, display.c_str(), outname.c_str()))
    return kExitUsage;
  if (!input.load()) {
    toolio::reportinput(stderr, kProgram, display.c_str(), input);
    return kExitFailure;
  }
  std::unique_ptr<Roll> reader = input.inmemory()
                                     ? std::make_unique<Roll>(display, input.data(), input.size())
                                     : std::make_unique<Roll>(display);
  const int ok = reader->load(input.file());

  FILE* out = output.openstream();
  if (out == nullptr) {
    toolio::reportsystem(stderr, kProgram, outname.c_str());
    output.abandon();
    return kExitFailure;
  }
  const std::string base = display.substr(display.find_last_of('/') + 1);
  // A damaged file still gets the picture of what was read.
  int written = draw(*reader, options, base, out);
  if (!output.closestream()) written = 0;
  if (!written || !output.commit()) {
    std::fprintf(stderr, "%s: %s: write error: %s\n", kProgram, outname.c_str(), std::strerror(errno));
    output.abandon();
    return kExitFailure;
  }
  if (!ok || !reader->message.empty()) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, display.c_str(),
                 reader->message.empty() ? "read failed" : reader->message.c_str());
    return kExitFailure;
  }
  return 0;
}
