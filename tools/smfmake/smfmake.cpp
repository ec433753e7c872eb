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
#include <vector>

#include "csvmake.h"
#include "options.h"
#include "toolio.h"
#include "varnix/smffile.h"

namespace {

constexpr char kProgram[] = "smfmake";
constexpr int kExitFailure = cli::kExitFailure;
constexpr int kExitUsage = cli::kExitUsage;

constexpr char kUsage[] =
    "Usage: smfmake [options] [input.csv [output.mid]]\n"
    "Writes a Standard MIDI File from CSV records in the form smfdump prints\n"
    "(midicsv's record form, which csvmidi reads): one record\n"
    "\"track, time, type, fields...\" a line, the time in ticks from the start\n"
    "of the track.  Without an input name, or with \"-\", the CSV is read from\n"
    "standard input; without an output name, or with \"-\", the file goes to\n"
    "standard output, which must not be a terminal.\n"
    "\n"
    "As csvmidi, a bad event record is named and skipped and the file is made of\n"
    "the others (exit status 1); a bad Header, Start_track, End_track or\n"
    "End_of_file record leaves no file.\n"
    "\n"
    "Options:\n"
    "  -x, --no-running-status  a status byte for every event\n"
    "  -z, --stop-on-error      the first bad record ends the run: no file\n"
    "      --clip               bring data values out of range (a velocity of\n"
    "                           255) into range, with one warning for each kind\n"
    "  -o, --output=FILE        write the file to FILE\n"
    "  -h, --help               print this text and exit\n"
    "      --version            print the version and exit\n"
    "\n"
    "Exit status: 0 the file was written from every record; 1 records were\n"
    "skipped (the file holds the others), or the CSV could not be converted or\n"
    "a file read or written, and no output file is left; 2 a wrong command line,\n"
    "or the output is the input.\n";

// These ids share the switch in main() with the parser's kStop, and kEnd ends its loop, so a new
// option's id must equal neither.
enum { kEveryStatus, kStopOnError, kClip, kOutput };
// The 0 in place of a letter leaves --clip with its long form only. Each entry needs a matching
// case in main()'s switch and a line in kUsage.
constexpr cli::Option kOptions[] = {
    {kEveryStatus, 'x', "no-running-status", cli::Arg::kNone},
    {kStopOnError, 'z', "stop-on-error", cli::Arg::kNone},
    {kClip, 0, "clip", cli::Arg::kNone},
    {kOutput, 'o', "output", cli::Arg::kRequired},
};

// Hands back the failure status so that a caller with nothing left to release can report and
// return in one statement. The calls after csvmake() ignore the value, because the output still
// has to be abandoned there.
int fileerror(const std::string& name) {
  toolio::reportsystem(stderr, kProgram, name.c_str());
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  cli::Parser args(kProgram, kOptions, kUsage, SmfFile::version(), stdout, stderr);
  CsvMakeOptions options;
  // Stays null unless -o is given, which is how the operand count and the output name below tell
  // the two forms apart. A repeated -o replaces the earlier name.
  const char* named = nullptr;
  for (int id; (id = args.next(argc, argv)) != cli::Parser::kEnd;) {
    switch (id) {
      case cli::Parser::kStop:
        return args.status();
      case kEveryStatus:
        options.everystatus = true;
        break;
      case kStopOnError:
        options.stoponerror = true;
        break;
      case kClip:
        options.clip = true;
        break;
      case kOutput:
        named = args.value();
        break;
    }
  }
  const std::vector<const char*>& files = args.operands();
  // An output named by -o leaves room for the input operand alone. With "-o a.mid b.csv c.mid"
  // there are two operands against a limit of one, and c.mid is the one named in the message.
  if (files.size() > (named ? 1u : 2u))
    return args.usageerror("one file at a time; extra argument '" + std::string(files.back()) + "'");
  // The name given with -o comes first, then the second operand, then "-". With no operands and no
  // -o both names are "-", so the program runs as a filter.
  const char* names[2] = {files.empty() ? "-" : files[0],
                          named ? named : files.size() > 1 ? files[1] : "-"};

  toolio::installsignalhandlers();
  const bool fromstdin = toolio::isdash(names[0]);
  const bool tostdout = toolio::isdash(names[1]);
  const std::string inname = toolio::inputlabel(names[0]);
  const std::string outname = toolio::outputlabel(names[1]);
  // Refused before the input is opened, so there is nothing to release on this path.
  if (tostdout && toolio::refuseterminal(stderr, kProgram, nullptr, toolio::Stream::kOutput))
    return kExitUsage;

  FILE* in = fromstdin ? stdin : std::fopen(names[0], "r");
  if (in == nullptr) return fileerror(inname);
  // Taken from the open descriptor and not from the name, so standard input redirected from a file
  // can be compared with the output as well.
  const toolio::FileId inid = toolio::idof(fileno(in));
  // Standard input is left open because main() did not open it. Each path after the open calls
  // this once; a second fclose() on the same stream would be undefined.
  auto closein = [&] {
    if (!fromstdin) std::fclose(in);
  };
  toolio::Output output;
  if (!output.prepare(tostdout ? nullptr : names[1], true)) {
    toolio::reportprepare(stderr, kProgram, outname.c_str(), output);
    closein();
    return kExitFailure;
  }
  if (toolio::reportsamefile(stderr, kProgram, inid, output, inname.c_str(), outname.c_str())) {
    closein();
    return kExitUsage;
  }
  // Opens the path that Output chose, not names[1]: the named file is replaced only by commit().
  // Binary mode keeps line-end translation out of the MIDI bytes.
  FILE* out = std::fopen(output.path().c_str(), "w+b");
  if (out == nullptr) {
    closein();
    output.abandon();
    return fileerror(outname);
  }
  const int made = csvmake(in, inname, out, outname, stderr, options);
  bool ok = made != kCsvFailed;
  closein();
  // Buffered bytes may reach the disk only now, so a full disk can first show here, after
  // csvmake() has succeeded. The fclose() stands left of && so that it also runs when the
  // conversion failed; in that case no second message is printed.
  if (std::fclose(out) != 0 && ok) {
    ok = false;
    fileerror(outname);
  }
  // Comes after the fclose(), when stdio holds back no more of the file, and is passed over if any
  // earlier step failed.
  if (ok && !output.commit()) {
    ok = false;
    fileerror(outname);
  }
  if (!ok) {
    output.abandon();
    return kExitFailure;
  }
  // A file made without its bad records is committed and kept, yet the exit status is 1, so a
  // script can tell it from a complete one.
  return made == kCsvMade ? 0 : kExitFailure;
}
