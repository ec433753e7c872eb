// smfmake: writes a Standard MIDI File from the CSV records that smfdump
// prints (midicsv's record form).
//
// The CSV is read as a stream, a line at a time, from a file or standard
// input.  The output replaces its file only when the whole CSV was
// converted (toolio::Output), so a bad CSV leaves no output file and an
// existing one untouched; standard output gets the file through a
// temporary file, since the track lengths are patched after their events.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "csvmake.h"
#include "toolio.h"
#include "varnix/smffile.h"

namespace {

constexpr char kProgram[] = "smfmake";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage: smfmake [options] input.csv output.mid\n"
    "Writes a Standard MIDI File from CSV records in the form smfdump prints\n"
    "(midicsv's record form, which csvmidi reads): one record\n"
    "\"track, time, type, fields...\" a line, the time in ticks from the start\n"
    "of the track.  \"-\" for either file is standard input or output.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this text and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Exit status: 0 the file was written; 1 the CSV is wrong (the message names\n"
    "the line and field) or a file cannot be read or written, and no output\n"
    "file is left; 2 a wrong command line, or the output is the input.\n";

int usageerror(const char* format, const char* argument) {
  toolio::reportusage(stderr, kProgram, format, argument);
  return kExitUsage;
}

int fileerror(const std::string& name) {
  toolio::reportsystem(stderr, kProgram, name.c_str());
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  const char* names[2] = {nullptr, nullptr};
  int count = 0;
  bool optionsdone = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!optionsdone && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        optionsdone = true;
      } else if (toolio::commonoption(arg, stdout, kProgram, kUsage, SmfFile::version())) {
        return 0;
      } else {
        return usageerror("unknown option '%s'", arg);
      }
    } else if (count < 2) {
      names[count++] = arg;
    } else {
      return usageerror("extra argument '%s'", arg);
    }
  }
  if (count < 2) return usageerror(count == 0 ? "no input file%s" : "no output file%s", "");

  toolio::installsignalhandlers();
  const bool fromstdin = toolio::isdash(names[0]);
  const bool tostdout = toolio::isdash(names[1]);
  const std::string inname = toolio::inputlabel(names[0]);
  const std::string outname = toolio::outputlabel(names[1]);

  FILE* in = fromstdin ? stdin : std::fopen(names[0], "r");
  if (in == nullptr) return fileerror(inname);
  const toolio::FileId inid = toolio::idof(fileno(in));
  auto closein = [&] {
    if (!fromstdin) std::fclose(in);
  };
  toolio::Output output;
  if (!output.prepare(tostdout ? nullptr : names[1], true)) {
    closein();
    return fileerror(outname);
  }
  if (toolio::reportsamefile(stderr, kProgram, inid, output, inname.c_str(), outname.c_str())) {
    closein();
    return kExitUsage;
  }
  FILE* out = std::fopen(output.path().c_str(), "w+b");
  if (out == nullptr) {
    closein();
    output.abandon();
    return fileerror(outname);
  }
  bool ok = csvmake(in, inname, out, outname, stderr) == 1;
  closein();
  if (std::fclose(out) != 0 && ok) {
    ok = false;
    fileerror(outname);
  }
  if (ok && !output.commit()) {
    ok = false;
    fileerror(outname);
  }
  if (!ok) {
    output.abandon();
    return kExitFailure;
  }
  return 0;
}
