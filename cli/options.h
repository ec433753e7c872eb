// The command line of every program: GNU option forms, one parser.
//
// What the converter and the tools share lives in this folder (the static
// library varnix_cli; include the headers by their plain names):
//   options.h   this parser, number arguments, the help and version texts
//   toolio.h    inputs that may be pipes, outputs replaced only when complete,
//               the refusal of binary data to or from a terminal
//   batch.h     several files (and -r DIR trees) on -j threads, the output in
//               argument order, failures named and counted
//   progress.h  the progress line on a terminal
//   warnings.h  repeated warnings said once: the first's track and tick and
//               how many followed
//
// Use:
//   enum { kMerged, kJobs };
//   constexpr cli::Option kOptions[] = {
//       {kMerged, 'm', "merged", cli::Arg::kNone},
//       {kJobs, 'j', "jobs", cli::Arg::kRequired},
//   };
//   cli::Parser args("smfdump", kOptions, kUsage, SmfFile::version(), stdout, stderr);
//   for (int id; (id = args.next(argc, argv)) != cli::Parser::kEnd;) {
//     if (id == cli::Parser::kStop) return args.status();
//     if (id == kJobs && !cli::parseint(args.value(), 1, 1024, jobs))
//       return args.badvalue("a number of files at once from 1 to 1024");
//     ...
//   }
//   const std::vector<const char*>& files = args.operands();
//
// The forms: "--name=value", "--name value", "-Xvalue", "-X value"; short
// options without a value bundle ("-mv"); a long name may be shortened to
// any prefix that names one option; "--" ends the options; "-" alone is an
// operand (standard input or output); options and operands may come in any
// order.  -h, --help and --version are every program's: they print on the
// standard output and end the run with status 0, or 1 with a message when
// that output cannot be written (a full disk, a closed pipe).  A wrong
// command line is said as "<program>: <what>" with the hint to try --help,
// status 2.
#ifndef VARNIX_CLI_OPTIONS_H
#define VARNIX_CLI_OPTIONS_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// Exit statuses shared by the tools.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // a file could not be read or written
constexpr int kExitUsage = 2;    // a wrong command line

enum class Arg { kNone, kRequired };

struct Option {
  int id;                // returned by Parser::next(); 0 or more
  char shortname;        // 0: no short form
  const char* longname;  // null: no long form
  Arg arg;
};

class Parser {
public:
  static constexpr int kEnd = -1;   // no more options: operands() are complete
  static constexpr int kStop = -2;  // the run ends now with status()

  // `usage` is the whole --help text; `version` follows the program's name
  // in the --version line.  Help and version go to `out`, errors to `err`.
  template <std::size_t N>
  Parser(const char* program, const Option (&options)[N], const char* usage, const char* version,
         FILE* out, FILE* err)
      : Parser(program, options, N, usage, version, out, err) {}
  Parser(const char* program, const Option* options, std::size_t count, const char* usage,
         const char* version, FILE* out, FILE* err);

  // The id of the next option of argv[1..argc-1], kEnd after the last, or
  // kStop for help, version or a wrong command line (already said).
  int next(int argc, char** argv);

  // The value of the option just returned (null for one without).
  const char* value() const { return value_; }
  // The option just returned as the user wrote it ("--width", "-W").
  const std::string& spelled() const { return spelled_; }
  // The arguments that are no options, in order.
  const std::vector<const char*>& operands() const { return operands_; }
  int status() const { return status_; }

  // Says "<program>: <what>" and the --help hint on `err`; returns 2
  // (kExitUsage), which status() gives too: "return args.usageerror(...)"
  // ends main() with the status of a wrong command line.
  int usageerror(const std::string& what);
  // Says that the value of the option just returned is not `expected`
  // ("option '--width': '80x' is not a number of pixels"); returns 2 as
  // usageerror() does.
  int badvalue(const std::string& expected);

private:
  int stop(int status) {
    status_ = status;
    return kStop;
  }
  // usageerror() for next(): kStop, the status 2 in status().
  int wrongoption(const std::string& what);
  int shortoption(int argc, char** argv);
  int longoption(int argc, char** argv);
  int printhelp();
  int printversion();

  const char* program_;
  const Option* options_;
  std::size_t count_;
  const char* usage_;
  const char* version_;
  FILE* out_;
  FILE* err_;
  int index_ = 1;          // the next argument
  const char* bundle_ = nullptr;  // the rest of a bundle of short options
  bool optionsdone_ = false;
  const char* value_ = nullptr;
  std::string spelled_;
  std::vector<const char*> operands_;
  int status_ = kExitOk;
};

// A decimal number in low..high, the whole text; false otherwise.
bool parseint(const char* text, long long low, long long high, long long& value);
bool parseint(const char* text, long low, long high, int& value);

// A number in plain decimal notation (digits, at most one point, no sign,
// exponent or hexadecimal) in low..high, the whole text; false otherwise.
bool parsedecimal(const char* text, double low, double high, double& value);

// Says on `err` "<program>: <label>: write error: <reason>", the reason
// being errno's (an input/output error when a stream failed without one).
void reportwriteerror(FILE* err, const char* program, const char* label);

// Writes `text` to `out` and flushes it; on failure says
// "<program>: <label>: write error: <reason>" on `err`.  The status: 0, or 1.
int writeall(FILE* out, const char* text, const char* program, const char* label, FILE* err);

}  // namespace cli

#endif
