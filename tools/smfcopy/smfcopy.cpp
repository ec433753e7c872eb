// smfcopy: copies a Standard MIDI File event by event into a new file,
// optionally moving the events of one channel to another or dropping
// channels.
//
// Exit status: 0 when the whole file was read and written, 1 when reading or
// writing failed (the incomplete output is removed), 2 for a usage error,
// among them an output that is the input file: by name or, when the output
// exists, by device and inode.  That is checked before the output is
// created, since creating it truncates it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "varnix/smfcopier.h"
#include "varnix/smffile.h"
#include "varnix/smfwriter.h"

namespace {

constexpr char kProgram[] = "smfcopy";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: %s [options] input.mid output.mid\n"
               "Copies a Standard MIDI File event by event into a new file.\n"
               "\n"
               "Options:\n"
               "  -m, --map FROM:TO   write the events of channel FROM on channel TO\n"
               "                      (repeatable; e.g. -m 1:2 -m 2:1 swaps 1 and 2)\n"
               "  -d, --drop CH       leave out the events of channel CH (repeatable)\n"
               "  -h, --help          print this help and exit\n"
               "      --version       print the version and exit\n"
               "\n"
               "Channels are counted 1 to 16, as on instruments and sequencers\n"
               "(the General MIDI drums are channel 10).  Later options override\n"
               "earlier ones for the same channel.  The output must not be the input.\n",
               kProgram);
}

int usageerror(const char* format, const char* detail) {
  std::fprintf(stderr, "%s: ", kProgram);
  std::fprintf(stderr, format, detail);
  std::fprintf(stderr, "\nTry '%s --help' for more information.\n", kProgram);
  return kExitUsage;
}

// A channel as a musician counts it, 1..16, to the library's 0..15; -1 when
// `text` is not such a number.
int channelnumber(const std::string& text) {
  if (text.empty() || text.size() > 2) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 16 ? value - 1 : -1;
}

struct Change {
  int16_t channel;
  int16_t newchannel;  // -1: drop
};

struct Options {
  std::vector<Change> changes;
  std::vector<std::string> files;
};

// Errors and warnings of the source, in the tool's voice.
class Source : public SmfCopier {
public:
  // A long pause is warned about but the copy keeps every event after it.
  Source(const char* name, std::FILE* file) : SmfCopier(name, file, 0) { options_ |= keeplongpauses; }
  void error(const char* text) override {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, filename(), text);
  }
  void warning(const char* text) override {
    std::fprintf(stderr, "%s: %s: warning: %s\n", kProgram, filename(), text);
  }
};

// A writer that remembers whether any write failed.  The last bytes reach
// the file only when it is completed and closed, so complete() does that while
// the object can still hear the errors (the base destructor's close reports
// to SmfFile's own error()).
class Destination : public SmfWriter {
public:
  explicit Destination(const char* name) : SmfWriter(name) {}
  // Every later flush of a failing file fails again: one report is enough.
  void error(const char* text) override {
    if (!failed_) std::fprintf(stderr, "%s: %s: %s\n", kProgram, filename(), text);
    failed_ = true;
  }
  void warning(const char* text) override {
    std::fprintf(stderr, "%s: %s: warning: %s\n", kProgram, filename(), text);
  }
  // Completes the file while this object still hears of failures; returns 1
  // when every write succeeded.
  int complete() {
    finish();
    return failed_ ? 0 : 1;
  }

private:
  bool failed_ = false;
};

// Removes an incomplete output, but never anything that is not a plain
// file (an output such as /dev/null stays).
void removeoutput(const char* output) {
  struct stat st;
  if (::stat(output, &st) == 0 && S_ISREG(st.st_mode)) std::remove(output);
}

bool samefile(const char* input, const char* output) {
  if (std::strcmp(input, output) == 0) return true;
  struct stat in, out;
  if (::stat(input, &in) != 0 || ::stat(output, &out) != 0) return false;
  return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// Parses the command line; returns -1 to go on, else the exit status.
int parse(int argc, char** argv, Options& options) {
  bool onlyfiles = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (onlyfiles || arg.size() < 2 || arg[0] != '-') {
      options.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyfiles = true;
    } else if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("%s %s\n", kProgram, SmfFile::version());
      return 0;
    } else if (arg == "-m" || arg == "--map" || arg == "-d" || arg == "--drop") {
      if (i + 1 >= argc) return usageerror("option '%s' needs an argument", arg.c_str());
      const std::string value = argv[++i];
      if (arg == "-d" || arg == "--drop") {
        const int channel = channelnumber(value);
        if (channel < 0) return usageerror("not a channel from 1 to 16: '%s'", value.c_str());
        options.changes.push_back({static_cast<int16_t>(channel), -1});
      } else {
        const auto colon = value.find(':');
        const int from = colon == std::string::npos ? -1 : channelnumber(value.substr(0, colon));
        const int to = colon == std::string::npos ? -1 : channelnumber(value.substr(colon + 1));
        if (from < 0 || to < 0)
          return usageerror("not a map FROM:TO of channels 1 to 16: '%s'", value.c_str());
        options.changes.push_back({static_cast<int16_t>(from), static_cast<int16_t>(to)});
      }
    } else {
      return usageerror("unknown option '%s'", arg.c_str());
    }
  }
  if (options.files.size() != 2) {
    return usageerror("%s", options.files.size() < 2 ? "input and output file needed"
                                                     : "too many file names");
  }
  return -1;
}

// Copies the open input `file` into a new file `output`; the exit status.
int copy(const char* input, std::FILE* file, const char* output,
         const std::vector<Change>& changes) {
  Source source(input, file);
  for (const Change& change : changes) {
    if (change.newchannel < 0) {
      source.dropchannel(change.channel);
    } else {
      source.mapchannel(change.channel, change.newchannel);
    }
  }
  Destination destination(output);
  if (!destination.file()) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, output, std::strerror(errno));
    return kExitFailure;
  }
  source.setwriter(&destination);
  const int readok = source.read();
  source.clearwriter();
  const int writeok = destination.complete();
  if (!readok || !writeok) {
    if (!readok) std::fprintf(stderr, "%s: %s: not copied\n", kProgram, input);
    removeoutput(output);
    return kExitFailure;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int status = parse(argc, argv, options);
  if (status >= 0) return status;
  const char* input = options.files[0].c_str();
  const char* output = options.files[1].c_str();

  // Before the output is created: creating it truncates it.
  if (samefile(input, output)) {
    std::fprintf(stderr, "%s: %s and %s are the same file; the input is never overwritten\n",
                 kProgram, input, output);
    return kExitUsage;
  }
  std::FILE* file = std::fopen(input, "rb");
  if (!file) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, input, std::strerror(errno));
    return kExitFailure;
  }
  const int result = copy(input, file, output, options.changes);
  std::fclose(file);
  return result;
}
