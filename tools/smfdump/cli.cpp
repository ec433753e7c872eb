#include "cli.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "csvdump.h"
#include "csvsink.h"
#include "toolio.h"
#include "varnix/smffile.h"

namespace {

constexpr char kUsage[] =
    "Usage: smfdump [options] file.mid [output.csv]\n"
    "Prints a Standard MIDI File as CSV text in the record form of midicsv:\n"
    "one record \"track, time, type, fields...\" a line, the time in ticks from\n"
    "the start of the track.  Channels are printed 0 to 15, as midicsv prints\n"
    "them (smfcopy and most instruments count the same channels 1 to 16).\n"
    "\n"
    "A file name \"-\" means standard input or standard output; without an\n"
    "output name the text goes to standard output.  Input from a pipe is read\n"
    "into memory first (at most 2 GB).  An output file is replaced only when\n"
    "the whole text was written.  Errors and warnings go to standard error.\n"
    "\n"
    "Options:\n"
    "  -m, --merged   all tracks as one stream in time order: each record\n"
    "                 \"track, ticks, ms, type, fields...\" with the time in\n"
    "                 ticks and in whole milliseconds from the start of the\n"
    "                 file (tempo changes of any track count); End_track at\n"
    "                 each track's end-of-track event, no Start_track\n"
    "  -h, --help     print this text and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Exit status: 0 the whole file was printed; 1 the file could not be opened\n"
    "or read, or the output could not be written; 2 a wrong command line.\n";

// `format` holds one %s for `argument`.
int usageerror(FILE* err, const char* format, const char* argument) {
  toolio::reportusage(err, "smfdump", format, argument);
  return kSmfdumpUsage;
}

// A header that counts 32768 tracks or more holds a negative 16-bit count,
// and the reader reads no track: printing the header alone is no success.
int announcedtoomany(FILE* err, const char* name, int16_t tracks) {
  std::fprintf(err,
               "smfdump: %s: the header announces %u tracks, more than the 32767 that can be "
               "read; no track was read\n",
               name, static_cast<unsigned>(static_cast<uint16_t>(tracks)));
  return kSmfdumpFailed;
}

// Prints the input through the reader into `out`.
template <class Reader>
int dump(toolio::Input& input, const char* name, FILE* out, const char* outname, FILE* err,
         bool merged) {
  CsvSink sink(out);
  std::unique_ptr<CsvDump<Reader>> reader;
  if (input.inmemory())
    reader = std::make_unique<CsvDump<Reader>>(sink, merged, name, err, input.data(), input.size());
  else
    reader = std::make_unique<CsvDump<Reader>>(sink, merged, name, err);
  const int ok = reader->dump(input.file());
  const int errors = reader->errors();
  const int16_t announced = reader->announcedtracks();
  reader.reset();
  if (!sink.flush()) {
    std::fprintf(err, "smfdump: %s: write error: %s\n", outname, std::strerror(errno));
    return kSmfdumpFailed;
  }
  // The merger, which finds no track to merge, fails silently.
  if (announced < 0) return announcedtoomany(err, name, announced);
  if (!ok) {
    // The reader names the cause; a read that fails without one still fails.
    if (errors == 0) std::fprintf(err, "smfdump: %s: read failed\n", name);
    return kSmfdumpFailed;
  }
  return kSmfdumpOk;
}

}  // namespace

int smfdump(int argc, char** argv, FILE* out, FILE* err) {
  const char* name = nullptr;
  const char* outname = nullptr;
  bool merged = false;
  bool optionsdone = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!optionsdone && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        optionsdone = true;
      } else if (toolio::commonoption(arg, out, "smfdump", kUsage, SmfFile::version())) {
        return kSmfdumpOk;
      } else if (std::strcmp(arg, "-m") == 0 || std::strcmp(arg, "--merged") == 0) {
        merged = true;
      } else {
        return usageerror(err, "unknown option '%s'", arg);
      }
    } else if (name == nullptr) {
      name = arg;
    } else if (outname == nullptr) {
      outname = arg;
    } else {
      return usageerror(err, "one file at a time; extra argument '%s'", arg);
    }
  }
  if (name == nullptr) return usageerror(err, "no input file", "");

  const bool fromstdin = toolio::isdash(name);
  const bool tostdout = outname == nullptr || toolio::isdash(outname);
  const char* inlabel = toolio::inputlabel(name);
  const char* outlabel = toolio::outputlabel(outname);

  toolio::Input input;
  if (!input.open(fromstdin ? nullptr : name)) {
    toolio::reportinput(err, "smfdump", inlabel, input);
    return kSmfdumpFailed;
  }
  toolio::Output output;
  if (!output.prepare(tostdout ? nullptr : outname, false)) {
    toolio::reportsystem(err, "smfdump", outlabel);
    return kSmfdumpFailed;
  }
  if (toolio::reportsamefile(err, "smfdump", input.id(), output, inlabel, outlabel))
    return kSmfdumpUsage;
  if (!input.load()) {
    toolio::reportinput(err, "smfdump", inlabel, input);
    return kSmfdumpFailed;
  }
  FILE* stream = tostdout ? out : output.openstream();
  if (stream == nullptr) {
    toolio::reportsystem(err, "smfdump", outlabel);
    return kSmfdumpFailed;
  }
  int status = merged ? dump<SmfMerger>(input, inlabel, stream, outlabel, err, true)
                      : dump<SmfReader>(input, inlabel, stream, outlabel, err, false);
  if (!tostdout && !output.closestream() && status != kSmfdumpFailed) {
    std::fprintf(err, "smfdump: %s: write error: %s\n", outlabel, std::strerror(errno));
    status = kSmfdumpFailed;
  }
  if (status != kSmfdumpOk) {
    output.abandon();
    return status;
  }
  if (!output.commit()) {
    toolio::reportsystem(err, "smfdump", outlabel);
    return kSmfdumpFailed;
  }
  return kSmfdumpOk;
}
