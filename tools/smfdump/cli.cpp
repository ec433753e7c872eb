#include "cli.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "csvdump.h"
#include "csvsink.h"
#include "varnix/smffile.h"

namespace {

constexpr char kUsage[] =
    "Usage: smfdump [options] file.mid\n"
    "Prints a Standard MIDI File as CSV text in the record form of midicsv:\n"
    "one record \"track, time, type, fields...\" a line, the time in ticks from\n"
    "the start of the track.  Errors and warnings of the reader go to standard\n"
    "error.\n"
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
  std::fputs("smfdump: ", err);
  std::fprintf(err, format, argument);
  std::fputs("\nTry 'smfdump --help' for more information.\n", err);
  return kSmfdumpUsage;
}

// Prints `name` through the reader; the file is open for binary reading.
template <class Reader>
int dump(FILE* file, const char* name, FILE* out, FILE* err, bool merged) {
  CsvSink sink(out);
  auto reader = std::make_unique<CsvDump<Reader>>(sink, merged);
  const int ok = reader->dump(file);
  const int errors = reader->errors();
  reader.reset();
  if (!sink.flush()) {
    std::fprintf(err, "smfdump: write error: %s\n", std::strerror(errno));
    return kSmfdumpFailed;
  }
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
  bool merged = false;
  bool optionsdone = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!optionsdone && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        optionsdone = true;
      } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
        std::fputs(kUsage, out);
        return kSmfdumpOk;
      } else if (std::strcmp(arg, "-m") == 0 || std::strcmp(arg, "--merged") == 0) {
        merged = true;
      } else if (std::strcmp(arg, "--version") == 0) {
        std::fprintf(out, "smfdump %s\n", SmfFile::version());
        return kSmfdumpOk;
      } else {
        return usageerror(err, "unknown option '%s'", arg);
      }
    } else if (name == nullptr) {
      name = arg;
    } else {
      return usageerror(err, "one file at a time; extra argument '%s'", arg);
    }
  }
  if (name == nullptr) return usageerror(err, "no input file", "");

  // The reader reports a file it cannot open only by failing; open it here to
  // say why.
  struct stat st;
  if (::stat(name, &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fprintf(err, "smfdump: %s: %s\n", name, std::strerror(EISDIR));
    return kSmfdumpFailed;
  }
  FILE* file = std::fopen(name, "rb");
  if (file == nullptr) {
    std::fprintf(err, "smfdump: %s: %s\n", name, std::strerror(errno));
    return kSmfdumpFailed;
  }
  const int status = merged ? dump<SmfMerger>(file, name, out, err, true)
                            : dump<SmfReader>(file, name, out, err, false);
  std::fclose(file);
  return status;
}
