// smfcopy: copies a Standard MIDI File event by event into a new file,
// optionally moving the events of one channel to another or dropping
// channels.
//
// Exit status: 0 when the whole file was read and written, 1 when reading or
// writing failed, 2 for a usage error, among them an output that is the input
// file: by name or by device and inode, whatever name leads there.
//
// The copy is written beside the output and renamed over it only when it is
// complete, so a failure never leaves a damaged file in place of a good one.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "toolio.h"
#include "varnix/smfcopier.h"
#include "varnix/smffile.h"
#include "varnix/smfwriter.h"
#include "warnings.h"

namespace {

constexpr char kProgram[] = "smfcopy";
constexpr int kExitFailure = cli::kExitFailure;
constexpr int kExitUsage = cli::kExitUsage;

constexpr char kUsage[] =
    "Usage: smfcopy [options] [input.mid [output.mid]]\n"
    "Copies a Standard MIDI File event by event into a new file.\n"
    "Without an input name, or with \"-\", the file is read from standard input;\n"
    "without an output name, or with \"-\", the copy goes to standard output,\n"
    "which must not be a terminal.  Input from a pipe is read into memory first\n"
    "(at most 2 GB).  An output file is replaced only when the whole copy was\n"
    "written; on any failure it stays as it was.  A warning that comes again is\n"
    "said once, with the track and tick of its first place and how many followed.\n"
    "\n"
    "Options:\n"
    "  -m, --map=FROM:TO   write the events of channel FROM on channel TO\n"
    "                      (repeatable; e.g. -m 1:2 -m 2:1 swaps 1 and 2)\n"
    "  -d, --drop=CH       leave out the events of channel CH (repeatable)\n"
    "  -o, --output=FILE   write the copy to FILE\n"
    "  -h, --help          print this help and exit\n"
    "      --version       print the version and exit\n"
    "\n"
    "Channels are counted 1 to 16, as on instruments and sequencers\n"
    "(the General MIDI drums are channel 10); smfdump and midicsv print\n"
    "the same channels as 0 to 15.  Later options override earlier ones\n"
    "for the same channel.  The output must not be the input.\n";

enum { kMap, kDrop, kOutput };
constexpr cli::Option kOptions[] = {
    {kMap, 'm', "map", cli::Arg::kRequired},
    {kDrop, 'd', "drop", cli::Arg::kRequired},
    {kOutput, 'o', "output", cli::Arg::kRequired},
};

constexpr char kRangeHint[] =
    "channels are counted 1 to 16 here (smfdump and midicsv print them as 0 to 15)";

// A channel as a musician counts it, 1..16, to the library's 0..15; -1 when
// `text` is not a number, -2 when it is one outside 1..16.
int channelnumber(const std::string& text) {
  if (text.empty() || text.size() > 5) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 16 ? value - 1 : -2;
}

struct Change {
  int16_t channel;
  int16_t newchannel;  // -1: drop
};

struct Options {
  std::vector<Change> changes;
  std::string inname = "-";
  std::string outname = "-";
};

// Errors and warnings of the source, in the tool's voice; a warning that
// comes again is said once at the end, or before an error.
class Source : public SmfCopier {
public:
  // A long pause is warned about but the copy keeps every event after it.
  Source(const char* name, std::FILE* file) : SmfCopier(name, file, 0), label_(name) {
    options_ |= keeplongpauses;
  }
  Source(const char* label, unsigned char* data, int32_t size)
      : SmfCopier(data, size, 0), label_(label) {
    options_ |= keeplongpauses;
  }
  void error(const char* text) override {
    flushwarnings();
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, label_, text);
  }
  void warning(const char* text) override { warnings_.add(text, tracknumber_, ticks_); }
  void header(int16_t format, int16_t ntracks, int16_t unitsperbeat) override {
    announced_ = ntracks;
    SmfCopier::header(format, ntracks, unitsperbeat);
  }
  // The track count of the header as stored: negative from 32768 on, and
  // then no track is read.
  int16_t announcedtracks() const { return announced_; }
  void flushwarnings() { warnings_.flush(stderr, kProgram, label_); }

private:
  const char* label_;
  int16_t announced_ = 0;
  cli::Warnings warnings_;
};

// A writer that remembers whether any write failed.  The last bytes reach
// the file only when it is completed and closed, so complete() does that while
// the object can still hear the errors (the base destructor's close reports
// to SmfFile's own error()).  It writes `path` (a temporary file, as a rule)
// and names `label` in its messages.
class Destination : public SmfWriter {
public:
  Destination(const char* path, const char* label) : SmfWriter(path), label_(label) {}
  // Every later flush of a failing file fails again: one report is enough.
  void error(const char* text) override {
    if (!failed_) std::fprintf(stderr, "%s: %s: %s\n", kProgram, label_, text);
    failed_ = true;
  }
  // The writer's warnings have no place in the input.
  void warning(const char* text) override { warnings_.add(text, 0, 0); }
  // Completes the file while this object still hears of failures; returns 1
  // when every write succeeded.
  int complete() {
    finish();
    return failed_ ? 0 : 1;
  }
  void flushwarnings() { warnings_.flush(stderr, kProgram, label_); }

private:
  const char* label_;
  bool failed_ = false;
  cli::Warnings warnings_;
};

// Parses the command line; returns -1 to go on, else the exit status.
int parse(int argc, char** argv, Options& options) {
  cli::Parser args(kProgram, kOptions, kUsage, SmfFile::version(), stdout, stderr);
  auto rangeerror = [&](const std::string& value) {
    return args.usageerror("channel out of range in '" + value + "': " + kRangeHint);
  };
  bool named = false;
  for (int id; (id = args.next(argc, argv)) != cli::Parser::kEnd;) {
    if (id == cli::Parser::kStop) return args.status();
    if (id == kOutput) {
      options.outname = args.value();
      named = true;
      continue;
    }
    const std::string value = args.value();
    if (id == kDrop) {
      const int channel = channelnumber(value);
      if (channel == -2) return rangeerror(value);
      if (channel < 0) return args.usageerror("not a channel from 1 to 16: '" + value + "'");
      options.changes.push_back({static_cast<int16_t>(channel), -1});
    } else {
      const auto colon = value.find(':');
      const int from = colon == std::string::npos ? -1 : channelnumber(value.substr(0, colon));
      const int to = colon == std::string::npos ? -1 : channelnumber(value.substr(colon + 1));
      if (from == -2 || to == -2) return rangeerror(value);
      if (from < 0 || to < 0)
        return args.usageerror("not a map FROM:TO of channels 1 to 16: '" + value + "'");
      options.changes.push_back({static_cast<int16_t>(from), static_cast<int16_t>(to)});
    }
  }
  const std::vector<const char*>& files = args.operands();
  if (files.size() > (named ? 1u : 2u))
    return args.usageerror("one file at a time; extra argument '" + std::string(files.back()) + "'");
  if (!files.empty()) options.inname = files[0];
  if (files.size() > 1) options.outname = files[1];
  return -1;
}

// Copies the input into the prepared output; the exit status.
int copy(toolio::Input& input, const char* inlabel, toolio::Output& output, const char* outlabel,
         const std::vector<Change>& changes) {
  std::unique_ptr<Source> source =
      input.inmemory() ? std::make_unique<Source>(inlabel, input.data(), input.size())
                       : std::make_unique<Source>(inlabel, input.file());
  for (const Change& change : changes) {
    if (change.newchannel < 0) {
      source->dropchannel(change.channel);
    } else {
      source->mapchannel(change.channel, change.newchannel);
    }
  }
  Destination destination(output.path().c_str(), outlabel);
  if (!destination.file()) {
    toolio::reportsystem(stderr, kProgram, outlabel);
    return kExitFailure;
  }
  source->setwriter(&destination);
  const int readok = source->read();
  source->clearwriter();
  const int writeok = destination.complete();
  source->flushwarnings();
  destination.flushwarnings();
  if (!readok) {
    std::fprintf(stderr, "%s: %s: not copied\n", kProgram, inlabel);
    return kExitFailure;
  }
  if (source->announcedtracks() < 0) {
    std::fprintf(stderr,
                 "%s: %s: the header announces %u tracks, more than the 32767 that can be read; "
                 "not copied\n",
                 kProgram, inlabel, static_cast<unsigned>(static_cast<uint16_t>(source->announcedtracks())));
    return kExitFailure;
  }
  if (source->announcedtracks() == 0)
    std::fprintf(stderr, "%s: %s: warning: %s\n", kProgram, inlabel, toolio::kNoTrack);
  return writeok ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  toolio::installsignalhandlers();
  Options options;
  const int status = parse(argc, argv, options);
  if (status >= 0) return status;
  const std::string& inname = options.inname;
  const std::string& outname = options.outname;
  const char* inlabel = toolio::inputlabel(inname.c_str());
  const char* outlabel = toolio::outputlabel(outname.c_str());

  if (toolio::refuseterminal(stderr, kProgram, inname.c_str(), toolio::Stream::kInput) ||
      toolio::refuseterminal(stderr, kProgram, outname.c_str(), toolio::Stream::kOutput))
    return kExitUsage;
  toolio::Input input;
  toolio::Output output;
  if (const int failed =
          toolio::openinout(stderr, kProgram, inname.c_str(), outname.c_str(), input, output, "copy"))
    return failed;
  if (copy(input, inlabel, output, outlabel, options.changes) != 0) {
    output.abandon();
    return kExitFailure;
  }
  if (!output.commit()) {
    toolio::reportsystem(stderr, kProgram, outlabel);
    return kExitFailure;
  }
  return 0;
}
