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
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audiofile.h"
#include "options.h"
#include "progress.h"
#include "render.h"
#include "soundfont.h"
#include "toolio.h"
#include "varnix/smffile.h"
#include "warnings.h"

namespace {

// The prefix of every message printed here, also handed to the parser, the progress line and the
// toolio helpers so that their messages carry the same name.
constexpr char kProgram[] = "smfrender";
constexpr int kExitFailure = cli::kExitFailure;
constexpr int kExitUsage = cli::kExitUsage;
// The progress line is worth showing only for a file that takes a while.
constexpr long long kProgressBytes = 64 * 1024;

// The defaults come from the renderer: %d rate limits and default, %g gain,
// %g tail.
constexpr char kUsageFormat[] =
    "Usage: smfrender [options] [song.mid [out.wav]]\n"
    "Plays a Standard MIDI File through the FluidSynth synthesizer into an audio\n"
    "file, event by event as the varnix library reads it.  Without an input name,\n"
    "or with \"-\", the file is read from standard input; without an output name,\n"
    "or with \"-\", the audio goes to standard output as WAV, which must not be a\n"
    "terminal.  An output file is replaced only when the whole audio was written.\n"
    "A damaged file is played up to the damage; the audio is kept, and the exit\n"
    "status is 1.\n"
    "\n"
    "Options:\n"
    "  -s, --soundfont=FILE  the SoundFont (SF2, SF3) to play with; default:\n"
    "                        $VARNIX_SOUNDFONT, else Debian's General MIDI one\n"
    "  -o, --output=FILE     write the audio to FILE\n"
    "  -f, --format=NAME     wav, flac or ogg (default: by the output's suffix,\n"
    "                        else wav)\n"
    "  -b, --bits=N          samples of 16 or 24 bits or float (default 16)\n"
    "  -r, --rate=HZ         sample rate, %d to %d (default %d)\n"
    "  -g, --gain=X          the synthesizer's gain, 0 to 10 (default %g)\n"
    "      --from=SECONDS    start the audio at this time of the song\n"
    "      --to=SECONDS      end the audio at this time of the song\n"
    "      --tail=SECONDS    after the last event let the sound die away for at\n"
    "                        most this long (default %g)\n"
    "  -c, --channel=CH      play only channel CH, 1 to 16 (repeatable)\n"
    "  -t, --track=N         play only track N, from 1 (repeatable)\n"
    "  -q, --quiet           no progress line on standard error\n"
    "  -h, --help            print this help and exit\n"
    "      --version         print the version and exit\n"
    "\n"
    "To hear a ring tone: tonquil tone.txt tone.mid && smfrender tone.mid tone.wav\n";

// The arguments follow the conversions of kUsageFormat in order: least, greatest and default rate,
// then gain, then tail. The numbers (8000, 192000, 44100, 0.2, 3) take 19 characters where the
// conversions took 10, so the 64 spare bytes are ample. A conversion added to the format needs its
// argument here. The array is copied into the returned string.
std::string usagetext() {
  char text[sizeof kUsageFormat + 64];
  std::snprintf(text, sizeof text, kUsageFormat, render::kMinRate, render::kMaxRate,
                render::kDefaultRate, render::kDefaultGain, render::kDefaultTail);
  return text;
}

// The ids that args.next() returns and parse() switches on. They run from 0 to 11, so the parser's
// kEnd and kStop must lie outside that range.
enum {
  kSoundfont, kOutput, kFormat, kBits, kRate, kGain, kFrom, kTo, kTail, kChannel, kTrack, kQuiet
};
// A 0 in place of the letter marks an option with a long name only. Help and version have no id
// here: the parser is given the usage text and the version itself.
constexpr cli::Option kOptions[] = {
    {kSoundfont, 's', "soundfont", cli::Arg::kRequired},
    {kOutput, 'o', "output", cli::Arg::kRequired},
    {kFormat, 'f', "format", cli::Arg::kRequired},
    {kBits, 'b', "bits", cli::Arg::kRequired},
    {kRate, 'r', "rate", cli::Arg::kRequired},
    {kGain, 'g', "gain", cli::Arg::kRequired},
    {kFrom, 0, "from", cli::Arg::kRequired},
    {kTo, 0, "to", cli::Arg::kRequired},
    {kTail, 0, "tail", cli::Arg::kRequired},
    {kChannel, 'c', "channel", cli::Arg::kRequired},
    {kTrack, 't', "track", cli::Arg::kRequired},
    {kQuiet, 'q', "quiet", cli::Arg::kNone},
};

// What the command line decided, preset for a run without arguments: standard input to 16-bit WAV
// on standard output. The soundfont pointer comes from args.value() and is used in main() after
// the parser is gone, so it must not point into the parser.
struct Options {
  render::Settings settings;
  const char* soundfont = nullptr;
  // Tells "-f wav" from the default, which is also kWav: only without -f may the output's suffix
  // choose the container.
  bool haveformat = false;
  render::Container container = render::Container::kWav;
  render::Samples samples = render::Samples::k16;
  bool quiet = false;
  std::string inname = "-";
  std::string outname = "-";
};

// Seconds of a song: a year is more than any MIDI clock reaches.
constexpr double kMaxSeconds = 366.0 * 24 * 3600;

// Parses the command line; returns -1 to go on, else the exit status.
int parse(int argc, char** argv, Options& options) {
  // Declared before the parser, which receives a pointer to this text, so that the text outlives
  // it.
  const std::string usage = usagetext();
  cli::Parser args(kProgram, kOptions, usage.c_str(), SmfFile::version(), stdout, stderr);
  render::Settings& s = options.settings;
  // Gathered apart from s.channels, whose default 0xFFFF has all bits set already: adding a bit to
  // that would select nothing.
  uint16_t channels = 0;
  bool named = false;
  for (int id; (id = args.next(argc, argv)) != cli::Parser::kEnd;) {
    // The parser has ended the run itself. Its status must not be negative, since main() goes on
    // for a negative result.
    if (id == cli::Parser::kStop) return args.status();
    const char* value = args.value();
    double x = 0;
    int n = 0;
    switch (id) {
      case kSoundfont:
        options.soundfont = value;
        break;
      case kOutput:
        options.outname = value;
        named = true;
        break;
      case kFormat:
        if (!render::containernamed(value, options.container))
          return args.badvalue("a format: wav, flac or ogg");
        options.haveformat = true;
        break;
      case kBits:
        if (!render::samplesnamed(value, options.samples)) return args.badvalue("16, 24 or float");
        break;
      case kRate:
        if (!cli::parseint(value, render::kMinRate, render::kMaxRate, n))
          return args.badvalue("a sample rate from " + std::to_string(render::kMinRate) + " to " +
                               std::to_string(render::kMaxRate));
        s.rate = n;
        break;
      case kGain:
        if (!cli::parsedecimal(value, 0, 10, x)) return args.badvalue("a gain from 0 to 10");
        s.gain = x;
        break;
      case kFrom:
      case kTo:
      case kTail:
        // The lower bound of 0 keeps negative values out, so the -1 in s.to still means that no
        // end was given. At the upper bound of 31622400 s and 192000 Hz the frame count is about
        // 6.1e12, well within 64 bits.
        if (!cli::parsedecimal(value, 0, kMaxSeconds, x)) return args.badvalue("a number of seconds");
        (id == kFrom ? s.from : id == kTo ? s.to : s.tail) = x;
        break;
      case kChannel:
        if (!cli::parseint(value, 1, 16, n)) return args.badvalue("a channel from 1 to 16");
        // Channels count from 1 for the user and from 0 in the mask: "-c 1 -c 10" sets bits 0 and
        // 9, giving 0x201.
        channels = static_cast<uint16_t>(channels | 1u << (n - 1));
        break;
      case kTrack:
        // The upper limit is the 0x7FFF beyond which the renderer ignores a track. Naming a track
        // twice does no harm, as the renderer only sets a flag for it.
        if (!cli::parseint(value, 1, 32767, n)) return args.badvalue("a track number from 1 to 32767");
        s.tracks.push_back(n);
        break;
      case kQuiet:
        options.quiet = true;
        break;
      default:
        break;
    }
  }
  // An empty mask means that no -c was given; the default then stands and all sixteen channels are
  // heard.
  if (channels) s.channels = channels;
  const std::vector<const char*>& files = args.operands();
  // With -o the output is already named, so only the input may follow: "-o a.wav b.mid c.mid" is
  // refused over c.mid. The comma drops what usageerror() returns and makes kExitUsage the result.
  if (files.size() > (named ? 1u : 2u))
    return args.usageerror("one file at a time; extra argument '" + std::string(files.back()) + "'"),
           kExitUsage;
  if (!files.empty()) options.inname = files[0];
  // A second operand gets past the check above only without -o, so this cannot replace a name
  // given there.
  if (files.size() > 1) options.outname = files[1];
  // Equal times are refused too, since they would leave no audio. The -1 of an absent --to passes.
  if (s.to >= 0 && s.to <= s.from) return args.usageerror("--to must come after --from"), kExitUsage;
  return -1;
}

}  // namespace

// Whatever can be refused cheaply (usage, terminals, sound font) is settled before the output is
// opened. The audio then goes to output.path(), and only commit() at the end puts it under the
// name asked for. From audio.open() on, each path that gives up before the commit calls abandon()
// first; a new early return there must do the same.
int main(int argc, char** argv) {
  toolio::installsignalhandlers();
  Options options;
  const int status = parse(argc, argv, options);
  if (status >= 0) return status;
  const std::string& inname = options.inname;
  const std::string& outname = options.outname;
  const bool tostdout = toolio::isdash(outname.c_str());
  const char* inlabel = toolio::inputlabel(inname.c_str());
  const char* outlabel = toolio::outputlabel(outname.c_str());

  // The result is ignored: for a suffix it does not know, the code relies on the call leaving the
  // container at kWav.
  if (!options.haveformat && !tostdout)
    render::containerbysuffix(outname, options.container);
  // Checked here and not in parse(), because the container may have come from the suffix: "-b
  // float" with out.flac is refused only once FLAC is known.
  if (const char* why = render::unsupported(options.container, options.samples)) {
    toolio::reportusage(stderr, kProgram, "%s", why);
    return kExitUsage;
  }
  if (toolio::refuseterminal(stderr, kProgram, inname.c_str(), toolio::Stream::kInput))
    return kExitUsage;
  if (toolio::refuseterminal(stderr, kProgram, outname.c_str(), toolio::Stream::kOutput,
                             "audio data"))
    return kExitUsage;

  // The same list serves the search and the message about its failure, so the message names the
  // places that were searched.
  const std::vector<std::string> places = render::standardplaces();
  const render::SoundfontChoice font =
      render::findsoundfont(options.soundfont, std::getenv(render::kSoundfontVariable), places);
  if (font.path.empty()) {
    std::fprintf(stderr, "%s: %s\n", kProgram, render::nosoundfont(places).c_str());
    return kExitFailure;
  }
  // An empty reason means the font can be used. Asking now reports a bad font before any output is
  // created.
  if (const std::string why = render::checksoundfont(font.path); !why.empty()) {
    // A file named on the command line needs no word of where it came from.
    const bool fromvariable = font.origin == render::kSoundfontVariable;
    std::fprintf(stderr, "%s: %s%s%s%s: %s\n", kProgram, font.path.c_str(),
                 fromvariable ? " (from " : "", fromvariable ? font.origin.c_str() : "",
                 fromvariable ? ")" : "", why.c_str());
    return kExitFailure;
  }
  // The renderer loads the font from its settings, which parse() leaves empty.
  options.settings.soundfont = font.path;

  toolio::Input input;
  toolio::Output output;
  if (const int failed = toolio::openinout(stderr, kProgram, inname.c_str(), outname.c_str(),
                                           input, output, "render"))
    return failed;

  render::AudioFile audio;
  // The rate must be the one the synthesizer renders at, or the audio would play at the wrong
  // speed and pitch.
  if (!audio.open(output.path(), options.container, options.samples, options.settings.rate)) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, outlabel, audio.error().c_str());
    output.abandon();
    return kExitFailure;
  }
  // The size serves only to decide on the progress line. Input that cannot seek, such as a pipe,
  // counts as 0 and gets no line. After measuring, the file must be rewound, or the reader would
  // start at its end.
  long long inputsize = input.inmemory() ? input.size() : 0;
  if (!input.inmemory() && std::fseek(input.file(), 0, SEEK_END) == 0) {
    inputsize = std::ftell(input.file());
    std::rewind(input.file());
  }
  cli::Progress line(stderr, kProgram, 0,
                     !options.quiet && inputsize >= kProgressBytes && cli::isterminal(stderr));
  // The renderer reads the file when it is not null and the memory block otherwise. A false from
  // audio.write() stops the rendering and clears sinkok. Both callbacks refer to locals of main(),
  // which is sound because they are called only while renderfile() runs.
  const render::Outcome outcome = render::renderfile(
      options.settings, input.file(), input.inmemory() ? input.data() : nullptr, input.size(),
      [&audio](const float* samples, std::size_t frames) { return audio.write(samples, frames); },
      [&line, inlabel](int percent) { line.percent(inlabel, percent); });
  // The progress line shares standard error with the messages below, so it goes first.
  line.clear();
  // close() stands first so that it runs even when the sink failed; the other order would skip it.
  const bool written = audio.close() && outcome.sinkok;

  cli::Warnings warnings;
  for (const render::Warning& warning : outcome.warnings)
    warnings.add(warning.text.c_str(), warning.track, warning.tick);
  warnings.flush(stderr, kProgram, inlabel);
  // The tests follow the stages of renderfile(). Without a synthesizer headerok is false as well,
  // so testing it first would blame the MIDI file for a sound font that did not load.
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
    // The time is the length of the audio written, not a position in the song: it counts from
    // --from and includes the tail. For example, 441000 frames at 44100 Hz give 10.000 s.
    std::fprintf(stderr, "%s: %s: rendered up to the damage (%.3f s)\n", kProgram, inlabel,
                 static_cast<double>(outcome.frames) / options.settings.rate);
  }
  if (!output.commit()) {
    toolio::reportsystem(stderr, kProgram, outlabel);
    return kExitFailure;
  }
  return outcome.readok ? 0 : kExitFailure;
}
