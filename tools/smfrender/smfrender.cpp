// smfrender: plays a Standard MIDI File through a FluidSynth synthesizer
// into an audio file (WAV, FLAC or Ogg Vorbis).
//
// Exit status: 0 when the whole file was read and the audio written; 1 when
// no sound font could be had, the input could not be read or is damaged, or
// the audio could not be written; 2 for a usage error.  A damaged file is
// rendered up to the damage and the audio kept, complete, beside the
// reader's message and status 1.  The audio is written beside the output
// and renamed over it only when it is complete, so a failure never leaves a
// partial file under the output's name.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audiofile.h"
#include "render.h"
#include "soundfont.h"
#include "toolio.h"
#include "varnix/smffile.h"

namespace {

constexpr char kProgram[] = "smfrender";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// The progress line is worth showing only for a file that takes a while.
constexpr long long kProgressBytes = 256 * 1024;

void usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: %s [options] song.mid [out.wav]\n"
               "Plays a Standard MIDI File through the FluidSynth synthesizer into an\n"
               "audio file, event by event as the varnix library reads it.  A file name\n"
               "\"-\" means standard input or standard output; without an output name the\n"
               "audio goes to standard output as WAV (never to a terminal).  An output\n"
               "file is replaced only when the whole audio was written.\n"
               "\n"
               "Options:\n"
               "  -s, --soundfont FILE  the SoundFont (SF2, SF3) to play with; default:\n"
               "                        $VARNIX_SOUNDFONT, else Debian's General MIDI one\n"
               "  -f, --format NAME     wav, flac or ogg (default: by the output's suffix,\n"
               "                        else wav)\n"
               "  -b, --bits N          samples of 16 or 24 bits or float (default 16)\n"
               "  -r, --rate HZ         sample rate, %d to %d (default %d)\n"
               "  -g, --gain X          the synthesizer's gain, 0 to 10 (default %.1f)\n"
               "      --from SECONDS    start the audio at this time of the song\n"
               "      --to SECONDS      end the audio at this time of the song\n"
               "      --tail SECONDS    after the last event let the sound die away for\n"
               "                        at most this long (default %.0f)\n"
               "  -c, --channel CH      play only channel CH, 1 to 16 (repeatable)\n"
               "  -t, --track N         play only track N, from 1 (repeatable)\n"
               "  -q, --quiet           no progress line on standard error\n"
               "  -h, --help            print this help and exit\n"
               "      --version         print the version and exit\n"
               "\n"
               "To hear a ring tone: tonquil tone.txt tone.mid && smfrender tone.mid tone.wav\n",
               kProgram, render::kMinRate, render::kMaxRate, render::kDefaultRate,
               render::kDefaultGain, render::kDefaultTail);
}

int usageerror(const char* format, const char* detail) {
  toolio::reportusage(stderr, kProgram, format, detail);
  return kExitUsage;
}

struct Options {
  render::Settings settings;
  const char* soundfont = nullptr;
  bool haveformat = false;
  render::Container container = render::Container::kWav;
  render::Samples samples = render::Samples::k16;
  bool quiet = false;
  std::vector<std::string> files;
};

// A number in plain decimal notation (digits, one point), within [low, high].
bool number(const std::string& text, double low, double high, double& value) {
  if (text.empty() || text.size() > 32) return false;
  bool digits = false;
  bool point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!digits) return false;
  value = std::strtod(text.c_str(), nullptr);
  return value >= low && value <= high;
}

// Seconds of a song: up to a year is more than any MIDI clock reaches.
constexpr double kMaxSeconds = 366.0 * 24 * 3600;

int parse(int argc, char** argv, Options& options) {
  bool onlyfiles = false;
  uint16_t channels = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (onlyfiles || arg.size() < 2 || arg[0] != '-') {
      options.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyfiles = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s %s\n", kProgram, SmfFile::version());
      return 0;
    }
    if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
      continue;
    }
    static const char* const kWithValue[] = {"-s", "--soundfont", "-f", "--format", "-b",
                                             "--bits", "-r", "--rate", "-g", "--gain", "--from",
                                             "--to", "--tail", "-c", "--channel", "-t", "--track"};
    bool known = false;
    for (const char* name : kWithValue) known = known || arg == name;
    if (!known) return usageerror("unknown option '%s'", arg.c_str());
    if (i + 1 >= argc) return usageerror("option '%s' needs an argument", arg.c_str());
    const std::string value = argv[++i];
    double x = 0;
    render::Settings& s = options.settings;
    if (arg == "-s" || arg == "--soundfont") {
      options.soundfont = argv[i];
    } else if (arg == "-f" || arg == "--format") {
      if (!render::containernamed(value, options.container))
        return usageerror("unknown format '%s' (wav, flac or ogg)", value.c_str());
      options.haveformat = true;
    } else if (arg == "-b" || arg == "--bits") {
      if (!render::samplesnamed(value, options.samples))
        return usageerror("not a sample size '%s' (16, 24 or float)", value.c_str());
    } else if (arg == "-r" || arg == "--rate") {
      if (!number(value, render::kMinRate, render::kMaxRate, x) || x != std::floor(x))
        return usageerror("not a sample rate from 8000 to 192000: '%s'", value.c_str());
      s.rate = static_cast<int>(x);
    } else if (arg == "-g" || arg == "--gain") {
      if (!number(value, 0, 10, x)) return usageerror("not a gain from 0 to 10: '%s'", value.c_str());
      s.gain = x;
    } else if (arg == "--from" || arg == "--to" || arg == "--tail") {
      if (!number(value, 0, kMaxSeconds, x))
        return usageerror("not a number of seconds: '%s'", value.c_str());
      (arg == "--from" ? s.from : arg == "--to" ? s.to : s.tail) = x;
    } else if (arg == "-c" || arg == "--channel") {
      if (!number(value, 1, 16, x) || x != std::floor(x))
        return usageerror("not a channel from 1 to 16: '%s'", value.c_str());
      channels = static_cast<uint16_t>(channels | 1u << (static_cast<int>(x) - 1));
    } else {
      if (!number(value, 1, 32767, x) || x != std::floor(x))
        return usageerror("not a track number from 1 to 32767: '%s'", value.c_str());
      s.tracks.push_back(static_cast<int>(x));
    }
  }
  if (channels) options.settings.channels = channels;
  if (options.files.empty()) return usageerror("%s", "no input file");
  if (options.files.size() > 2) return usageerror("%s", "too many file names");
  if (options.settings.to >= 0 && options.settings.to <= options.settings.from)
    return usageerror("%s", "--to must come after --from");
  return -1;
}

// The progress line: "smfrender: song.mid: 42%", rewritten in place on a
// terminal, cleared at the end.
class ProgressLine {
public:
  ProgressLine(bool show, const char* label) : show_(show), label_(label) {}
  void operator()(int percent) {
    if (!show_ || percent >= 100) return;
    std::fprintf(stderr, "\r%s: %s: %d%%", kProgram, label_, percent);
    std::fflush(stderr);
    shown_ = true;
  }
  void clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

private:
  bool show_;
  const char* label_;
  bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  toolio::installsignalhandlers();
  Options options;
  const int status = parse(argc, argv, options);
  if (status >= 0) return status;
  const std::string& inname = options.files[0];
  const std::string outname = options.files.size() > 1 ? options.files[1] : "-";
  const bool tostdout = toolio::isdash(outname.c_str());
  const char* inlabel = toolio::inputlabel(inname.c_str());
  const char* outlabel = toolio::outputlabel(outname.c_str());

  if (!options.haveformat && !tostdout)
    render::containerbysuffix(outname, options.container);
  if (const char* why = render::unsupported(options.container, options.samples))
    return usageerror("%s", why);
  if (tostdout && ::isatty(STDOUT_FILENO)) {
    std::fprintf(stderr,
                 "%s: refusing to write audio to a terminal; name an output file or redirect "
                 "standard output\n",
                 kProgram);
    return kExitUsage;
  }

  const std::vector<std::string> places = render::standardplaces();
  const render::SoundfontChoice font =
      render::findsoundfont(options.soundfont, std::getenv(render::kSoundfontVariable), places);
  if (font.path.empty()) {
    std::fprintf(stderr, "%s: %s\n", kProgram, render::nosoundfont(places).c_str());
    return kExitFailure;
  }
  if (const std::string why = render::checksoundfont(font.path); !why.empty()) {
    // A file named on the command line needs no word of where it came from.
    const bool fromvariable = font.origin == render::kSoundfontVariable;
    std::fprintf(stderr, "%s: %s%s%s%s: %s\n", kProgram, font.path.c_str(),
                 fromvariable ? " (from " : "", fromvariable ? font.origin.c_str() : "",
                 fromvariable ? ")" : "", why.c_str());
    return kExitFailure;
  }
  options.settings.soundfont = font.path;

  if (!toolio::isdash(inname.c_str()) && inname == outname) {
    std::fprintf(stderr, "%s: %s and %s are the same file; the input is never overwritten\n",
                 kProgram, inlabel, outlabel);
    return kExitUsage;
  }
  toolio::Input input;
  if (!input.open(toolio::isdash(inname.c_str()) ? nullptr : inname.c_str())) {
    toolio::reportinput(stderr, kProgram, inlabel, input);
    return kExitFailure;
  }
  toolio::Output output;
  if (!output.prepare(tostdout ? nullptr : outname.c_str(), true)) {
    if (output.mode() == toolio::Output::Mode::kSpool)
      std::fprintf(stderr, "%s: %s: no temporary file in %s: %s\n", kProgram, outlabel,
                   output.spooldir().c_str(), std::strerror(errno));
    else
      toolio::reportsystem(stderr, kProgram, outlabel);
    return kExitFailure;
  }
  if (toolio::reportsamefile(stderr, kProgram, input.id(), output, inlabel, outlabel))
    return kExitUsage;
  if (!input.load()) {
    toolio::reportinput(stderr, kProgram, inlabel, input, "render");
    return kExitFailure;
  }

  render::AudioFile audio;
  if (!audio.open(output.path(), options.container, options.samples, options.settings.rate)) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, outlabel, audio.error().c_str());
    output.abandon();
    return kExitFailure;
  }
  long long inputsize = input.inmemory() ? input.size() : 0;
  if (!input.inmemory() && std::fseek(input.file(), 0, SEEK_END) == 0) {
    inputsize = std::ftell(input.file());
    std::rewind(input.file());
  }
  ProgressLine line(!options.quiet && inputsize >= kProgressBytes && ::isatty(STDERR_FILENO),
                    inlabel);
  const render::Outcome outcome = render::renderfile(
      options.settings, input.file(), input.inmemory() ? input.data() : nullptr, input.size(),
      [&audio](const float* samples, std::size_t frames) { return audio.write(samples, frames); },
      [&line](int percent) { line(percent); });
  line.clear();
  const bool written = audio.close() && outcome.sinkok;

  for (const std::string& text : outcome.warnings)
    std::fprintf(stderr, "%s: %s: warning: %s\n", kProgram, inlabel, text.c_str());
  if (!outcome.synthready) {
    std::fprintf(stderr, "%s: %s\n", kProgram, outcome.error.c_str());
    output.abandon();
    return kExitFailure;
  }
  if (!outcome.headerok) {
    std::fprintf(stderr, "%s: %s: %s; not rendered\n", kProgram, inlabel,
                 outcome.error.empty() ? "not a MIDI file" : outcome.error.c_str());
    output.abandon();
    return kExitFailure;
  }
  if (!written) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, outlabel, audio.error().c_str());
    output.abandon();
    return kExitFailure;
  }
  if (!outcome.readok) {
    // The audio of everything read before the damage is complete: it is
    // kept, and the status still says the file was not read whole.
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, inlabel,
                 outcome.error.empty() ? "the file could not be read to its end"
                                       : outcome.error.c_str());
    std::fprintf(stderr, "%s: %s: rendered up to the damage (%.3f s)\n", kProgram, inlabel,
                 static_cast<double>(outcome.frames) / options.settings.rate);
  }
  if (!output.commit()) {
    toolio::reportsystem(stderr, kProgram, outlabel);
    return kExitFailure;
  }
  return outcome.readok ? 0 : kExitFailure;
}
