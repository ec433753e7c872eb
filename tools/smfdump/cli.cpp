#include "cli.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "batch.h"
#include "csvdump.h"
#include "csvsink.h"
#include "options.h"
#include "toolio.h"
#include "varnix/smffile.h"
#include "warnings.h"

namespace {

constexpr char kProgram[] = "smfdump";

constexpr char kUsage[] =
    "Usage: smfdump [options] [file.mid [output.csv]]\n"
    "       smfdump [options] file.mid... | -r folder\n"
    "Prints a Standard MIDI File as CSV text in the record form of midicsv:\n"
    "one record \"track, time, type, fields...\" a line, the time in ticks from\n"
    "the start of the track.  Channels are printed 0 to 15, as midicsv prints\n"
    "them (smfcopy and most instruments count the same channels 1 to 16).\n"
    "\n"
    "Without a file name, or with \"-\", the file is read from standard input;\n"
    "without an output name the text goes to standard output.  Input from a\n"
    "pipe is read into memory first (at most 2 GB).  An output file is replaced\n"
    "only when the whole text was written.  Errors and warnings go to standard\n"
    "error; a warning that comes again is said once, with the track and tick of\n"
    "its first place and how many followed.\n"
    "\n"
    "Several files (or a second name that ends in .mid, .midi, .kar, .rmi or\n"
    ".smf) are printed one after the other, each after a comment line\n"
    "\"# file.mid\" that smfmake and csvmidi skip; a damaged file is named and\n"
    "the others are printed all the same.\n"
    "\n"
    "Options:\n"
    "  -m, --merged         all tracks as one stream in time order: each record\n"
    "                       \"track, ticks, ms, type, fields...\" with the time in\n"
    "                       ticks and in whole milliseconds from the start of the\n"
    "                       file (tempo changes of any track count); End_track at\n"
    "                       each track's end-of-track event, no Start_track\n"
    "  -o, --output=FILE    write the text to FILE\n"
    "  -r, --recursive=DIR  every MIDI file in the folder DIR and below it\n"
    "  -j, --jobs=N         read N files at once (default: one per core)\n"
    "  -h, --help           print this text and exit\n"
    "      --version        print the version and exit\n"
    "\n"
    "Exit status: 0 every file was printed; 1 a file could not be opened or\n"
    "read, or the output could not be written; 2 a wrong command line.\n";

enum { kMerged, kOutput, kRecursive, kJobs };
constexpr cli::Option kOptions[] = {
    {kMerged, 'm', "merged", cli::Arg::kNone},
    {kOutput, 'o', "output", cli::Arg::kRequired},
    {kRecursive, 'r', "recursive", cli::Arg::kRequired},
    {kJobs, 'j', "jobs", cli::Arg::kRequired},
};

// A stream in memory for what CsvDump says, passed on to the real one.
class Said {
public:
  Said() : file_(::open_memstream(&data_, &size_)) {}
  ~Said() {
    if (file_) std::fclose(file_);
    std::free(data_);
  }
  FILE* file() const { return file_; }
  long position() {
    std::fflush(file_);
    return std::ftell(file_);
  }
  // Forgets what was said after `position`.
  void drop(long position = 0) { std::fseek(file_, position, SEEK_SET); }
  // Passes what was said since the last call to `err`.
  void passto(FILE* err) {
    const long end = position();
    if (end > 0) std::fwrite(data_, 1, static_cast<std::size_t>(end), err);
    drop();
  }

private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  FILE* file_;
};

// The messages of the reader: a warning that comes again is counted and
// said once at the end (or before an error), with the place of its first.
// CsvDump words each message and leaves out the repeats of a merger's
// header; its text is kept in `said_` and taken from there.
template <class Reader>
class Dumper : public CsvDump<Reader> {
public:
  template <class... Args>
  Dumper(CsvSink& sink, bool merged, const char* name, FILE* err, Said& said, Args... source)
      : CsvDump<Reader>(sink, merged, name, said.file(), source...),
        name_(name),
        err_(err),
        said_(said) {}

  void warning(const char* text) override {
    // CsvDump says nothing for the header that a merger reads twice.
    const long before = said_.position();
    CsvDump<Reader>::warning(text);
    if (said_.position() == before) return;
    said_.drop(before);
    warnings_.add(text, this->tracknumber_, this->ticks_);
  }
  // The warnings so far, then the error, in their order among the output.
  void error(const char* text) override {
    warnings_.flush(err_, kProgram, name_);
    CsvDump<Reader>::error(text);
    said_.passto(err_);
  }
  void flushwarnings() { warnings_.flush(err_, kProgram, name_); }

private:
  const char* name_;
  FILE* err_;
  Said& said_;
  cli::Warnings warnings_;
};

// A header that counts 32768 tracks or more holds a negative 16-bit count,
// and the reader reads no track: printing the header alone is no success.
int announcedtoomany(FILE* err, const char* name, int16_t tracks) {
  std::fprintf(err,
               "%s: %s: the header announces %u tracks, more than the 32767 that can be "
               "read; no track was read\n",
               kProgram, name, static_cast<unsigned>(static_cast<uint16_t>(tracks)));
  return kSmfdumpFailed;
}

// Prints the input through the reader into `out`.
template <class Reader>
int dump(toolio::Input& input, const char* name, FILE* out, const char* outname, FILE* err,
         bool merged) {
  // One for each thread, kept from file to file: making a stream takes a
  // lock that all threads share.
  thread_local Said said;
  if (said.file() == nullptr) {
    std::fprintf(err, "%s: %s: out of memory\n", kProgram, name);
    return kSmfdumpFailed;
  }
  said.drop();
  CsvSink sink(out);
  std::unique_ptr<Dumper<Reader>> reader;
  if (input.inmemory())
    reader = std::make_unique<Dumper<Reader>>(sink, merged, name, err, said, input.data(),
                                              input.size());
  else
    reader = std::make_unique<Dumper<Reader>>(sink, merged, name, err, said);
  const int ok = reader->dump(input.file());
  const int errors = reader->errors();
  const int16_t announced = reader->announcedtracks();
  said.passto(err);
  reader->flushwarnings();
  reader.reset();
  // A file of no track is an empty song: the merger, which finds nothing to
  // merge, ends it as the plain reading does.
  const bool notrack = announced == 0 && errors == 0;
  bool written = sink.flush();
  if (notrack && merged && !ok) std::fputs("0, 0, 0, End_of_file\n", out);
  if (!written || std::fflush(out) != 0 || std::ferror(out)) {
    cli::reportwriteerror(err, kProgram, outname);
    return kSmfdumpFailed;
  }
  if (announced < 0) return announcedtoomany(err, name, announced);
  if (notrack) {
    std::fprintf(err, "%s: %s: warning: %s\n", kProgram, name, toolio::kNoTrack);
    return kSmfdumpOk;
  }
  if (!ok) {
    // The reader names the cause; a read that fails without one still fails.
    if (errors == 0) std::fprintf(err, "%s: %s: read failed\n", kProgram, name);
    return kSmfdumpFailed;
  }
  return kSmfdumpOk;
}

// Opens, loads and prints one input (null or "-": standard input) into
// `out`; `target` is what the output overwrites, never an input.
int dumpone(const char* name, FILE* out, const char* outlabel, const toolio::Output* output,
            FILE* err, bool merged) {
  const bool fromstdin = name == nullptr || toolio::isdash(name);
  const char* inlabel = fromstdin ? "standard input" : name;
  if (fromstdin && toolio::refuseterminal(err, kProgram, nullptr, toolio::Stream::kInput))
    return kSmfdumpUsage;
  toolio::Input input;
  if (!input.open(fromstdin ? nullptr : name)) {
    toolio::reportinput(err, kProgram, inlabel, input);
    return kSmfdumpFailed;
  }
  if (output && toolio::reportsamefile(err, kProgram, input.id(), *output, inlabel, outlabel))
    return kSmfdumpUsage;
  if (!input.load()) {
    toolio::reportinput(err, kProgram, inlabel, input);
    return kSmfdumpFailed;
  }
  return merged ? dump<SmfMerger>(input, inlabel, out, outlabel, err, true)
                : dump<SmfReader>(input, inlabel, out, outlabel, err, false);
}

}  // namespace

int smfdump(int argc, char** argv, FILE* out, FILE* err) {
  cli::Parser args(kProgram, kOptions, kUsage, SmfFile::version(), out, err);
  bool merged = false;
  const char* outname = nullptr;
  int jobs = 0;
  cli::Trees trees;
  for (int id; (id = args.next(argc, argv)) != cli::Parser::kEnd;) {
    switch (id) {
      case cli::Parser::kStop:
        return args.status();
      case kMerged:
        merged = true;
        break;
      case kOutput:
        outname = args.value();
        break;
      case kRecursive:
        trees.add(args);
        break;
      case kJobs:
        if (const int wrong = cli::parsejobs(args, jobs)) return wrong;
        break;
    }
  }
  std::vector<const char*> operands = args.operands();
  // midicsv's form "in.mid out.csv": a second name that is no MIDI file's
  // is the output.
  if (outname == nullptr && trees.empty() && operands.size() == 2 && !cli::ismidiname(operands[1])) {
    outname = operands[1];
    operands.pop_back();
  }
  int status = kSmfdumpOk;
  std::vector<std::string> names;
  if (!trees.expand(operands, names, err, kProgram)) status = kSmfdumpFailed;
  if (names.empty() && trees.empty()) names.push_back("-");
  const bool batch = names.size() > 1 || !trees.empty();

  const bool tostdout = outname == nullptr || toolio::isdash(outname);
  const char* outlabel = toolio::outputlabel(outname);
  toolio::Output output;
  if (!output.prepare(tostdout ? nullptr : outname, false)) {
    toolio::reportsystem(err, kProgram, outlabel);
    return kSmfdumpFailed;
  }
  FILE* stream = tostdout ? out : output.openstream();
  if (stream == nullptr) {
    toolio::reportsystem(err, kProgram, outlabel);
    return kSmfdumpFailed;
  }

  if (!batch) {
    const int one = dumpone(names[0].c_str(), stream, outlabel, &output, err, merged);
    if (one != kSmfdumpOk) status = one;
  } else {
    cli::BatchSettings settings{kProgram, jobs};
    const int all = cli::runbatch(
        names,
        [&](const std::string& name, FILE* to, FILE* messages) {
          std::fprintf(to, "# %s\n", name.c_str());
          const int one = dumpone(name.c_str(), to, outlabel, &output, messages, merged);
          return one == kSmfdumpOk ? 0 : 1;
        },
        stream, err, settings);
    if (all != 0) status = kSmfdumpFailed;
  }

  if (!tostdout && !output.closestream() && status != kSmfdumpFailed) {
    cli::reportwriteerror(err, kProgram, outlabel);
    status = kSmfdumpFailed;
  }
  if (status != kSmfdumpOk) {
    output.abandon();
    return status;
  }
  if (!output.commit()) {
    toolio::reportsystem(err, kProgram, outlabel);
    return kSmfdumpFailed;
  }
  return kSmfdumpOk;
}
