// The pieces every program's command line is made of: the option parser in
// its GNU forms, batches in argument order on several threads, the tree of
// -r, the progress line and the counting of repeated warnings.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "options.h"
#include "progress.h"
#include "support/testutil.h"
#include "warnings.h"

namespace {

// A stream in memory whose text can be read back.
class Capture {
public:
  Capture() : file_(::open_memstream(&data_, &size_)) {}
  // Closing comes before freeing: fclose() writes out what is still buffered and may move the
  // buffer, and from then on the memory is the caller's to free.
  ~Capture() {
    if (file_) std::fclose(file_);
    std::free(data_);
  }
  FILE* file() { return file_; }
  // open_memstream() brings data_ and size_ up to date only on a flush or a close, so the flush
  // has to come before they are read. The stream stays open: a test can read the text, write more
  // and read again, and the second reading holds both parts.
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

private:
  // These two stand before file_ because members are initialized in the order declared. With file_
  // first, their initializers would run after open_memstream() and wipe out what it had stored.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  FILE* file_;
};

// ------------------------------------------------------------ the parser

enum { kMerged, kVerbose, kWidth, kMap, kJobs, kWindow };
// The ids run from 0 to 5 in the order of the enum, and the rows below spell them as digits:
// "2=800 " is --width with 800. A short name of 0 marks an option with a long form only. "width"
// and "window" share their first two letters, so "--w" is ambiguous while "--wid" is not. The help
// and version options are absent here, yet the parser answers to them.
constexpr cli::Option kOptions[] = {
    {kMerged, 'm', "merged", cli::Arg::kNone},
    {kVerbose, 'v', "verbose", cli::Arg::kNone},
    {kWidth, 'W', "width", cli::Arg::kRequired},
    {kMap, 'M', "map", cli::Arg::kRequired},
    {kJobs, 'j', "jobs", cli::Arg::kRequired},
    {kWindow, 0, "window", cli::Arg::kRequired},
};
constexpr char kUsage[] = "Usage: demo [options] file...\n";

// What a command line gave: each option as "id=value", the operands, the
// stop status, and the two streams.
struct Parsed {
  // Each entry ends in a blank, the last one too, so the expected texts in the rows do the same.
  std::string options;
  std::string operands;
  int stop = -1;  // -1: parsed to the end
  std::string out;
  std::string err;
};

// Runs one command line through a fresh parser and copies all it gave into strings, so that the
// result outlives the words and the streams. The words come by value because argv needs pointers
// to writable characters. The program name goes in before any pointer is taken, since inserting
// moves the strings and would leave earlier pointers stale.
Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "demo");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  Capture out, err;
  cli::Parser parser("demo", kOptions, kUsage, "varnix v1.15", out.file(), err.file());
  Parsed parsed;
  // The count leaves out the closing null pointer, as main()'s argc does. A stop ends the loop but
  // keeps the options already returned: "-mx" leaves "0 " and then stops with 2.
  for (int id; (id = parser.next(static_cast<int>(words.size()), argv.data())) !=
               cli::Parser::kEnd;) {
    if (id == cli::Parser::kStop) {
      parsed.stop = parser.status();
      break;
    }
    parsed.options += std::to_string(id);
    // A null value means the option came without one, which is not the same as an empty value:
    // "--merged" gives "0 " but "--width=" gives "2= ".
    if (parser.value()) parsed.options += "=" + std::string(parser.value());
    parsed.options += " ";
  }
  // Read after a stop as well, so the operands met before it show: "a --version" gives "a " with
  // status 0.
  for (const char* operand : parser.operands()) parsed.operands += std::string(operand) + " ";
  parsed.out = out.text();
  parsed.err = err.text();
  return parsed;
}

// One command line and all it should give. The name also becomes the test's name, so it keeps to
// letters, digits and underscores.
struct ParseRow {
  const char* name;
  std::vector<std::string> words;
  std::string options;   // "id=value " for each option returned
  std::string operands;  // each operand and a blank
  int stop;              // -1: no stop
  std::string err;       // the whole of standard error
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name when a test fails,
// instead of dumping the struct's bytes.
void PrintTo(const ParseRow& row, std::ostream* os) { *os << row.name; }

class OptionForms : public testing::TestWithParam<ParseRow> {};

// Standard output is not compared here. The help and version rows check only the status 0 and an
// empty error stream; their texts are checked in HelpAndVersionGoToTheOutput.
TEST_P(OptionForms, GiveOptionsOperandsAndMessages) {
  const ParseRow& row = GetParam();
  const Parsed parsed = parse(row.words);
  EXPECT_EQ(parsed.options, row.options);
  EXPECT_EQ(parsed.operands, row.operands);
  EXPECT_EQ(parsed.stop, row.stop);
  EXPECT_EQ(parsed.err, row.err);
}

// The two lines expected on standard error for a wrong command line, with the program name that
// parse() puts first.
std::string hint(const std::string& what) {
  return "demo: " + what + "\nTry 'demo --help' for more information.\n";
}

// In a bundle, the first letter that needs a value takes the rest of the word, or the next word if
// nothing is left: "-mvW80" gives 0, 1 and 2=80, and "-mj 4 f" gives 0 and 4=4 with f as operand.
// A needed value is taken even if it begins with a dash. Messages name the option without its
// value, so "--w=3" is reported as '--w'.
INSTANTIATE_TEST_SUITE_P(
    Parser, OptionForms,
    testing::Values(
        ParseRow{"long_equals", {"--width=800", "a.mid"}, "2=800 ", "a.mid ", -1, ""},
        ParseRow{"long_separate", {"--width", "800", "a.mid"}, "2=800 ", "a.mid ", -1, ""},
        ParseRow{"long_empty_value", {"--width=", "a"}, "2= ", "a ", -1, ""},
        ParseRow{"short_attached", {"-W800"}, "2=800 ", "", -1, ""},
        ParseRow{"short_separate", {"-W", "800"}, "2=800 ", "", -1, ""},
        ParseRow{"short_map_attached", {"-M1:2", "-M", "2:1"}, "3=1:2 3=2:1 ", "", -1, ""},
        ParseRow{"bundled_flags", {"-mv", "x"}, "0 1 ", "x ", -1, ""},
        ParseRow{"bundle_ends_in_value", {"-mvW80"}, "0 1 2=80 ", "", -1, ""},
        ParseRow{"bundle_value_next", {"-mj", "4", "f"}, "0 4=4 ", "f ", -1, ""},
        ParseRow{"value_may_begin_with_dash", {"--width", "-3"}, "2=-3 ", "", -1, ""},
        ParseRow{"long_only", {"--window=5"}, "5=5 ", "", -1, ""},
        ParseRow{"prefix", {"--merg", "--verb"}, "0 1 ", "", -1, ""},
        ParseRow{"prefix_with_value", {"--wid=7"}, "2=7 ", "", -1, ""},
        ParseRow{"operands_among_options", {"a", "-m", "b", "--jobs=2", "c"}, "0 4=2 ",
                 "a b c ", -1, ""},
        ParseRow{"dash_is_an_operand", {"-", "-m"}, "0 ", "- ", -1, ""},
        ParseRow{"double_dash_ends_options", {"-m", "--", "-v", "--width=1", "-"}, "0 ",
                 "-v --width=1 - ", -1, ""},
        ParseRow{"no_arguments", {}, "", "", -1, ""},
        ParseRow{"unknown_short", {"-x", "a"}, "", "", 2, hint("unknown option '-x'")},
        ParseRow{"unknown_in_bundle", {"-mx"}, "0 ", "", 2, hint("unknown option '-x'")},
        ParseRow{"unknown_long", {"--colour", "red"}, "", "", 2, hint("unknown option '--colour'")},
        ParseRow{"ambiguous_prefix", {"--w=3"}, "", "", 2, hint("ambiguous option '--w'")},
        ParseRow{"missing_value_long", {"--width"}, "", "", 2,
                 hint("option '--width' needs an argument")},
        ParseRow{"missing_value_short", {"-m", "-W"}, "0 ", "", 2,
                 hint("option '-W' needs an argument")},
        ParseRow{"flag_given_a_value", {"--merged=yes"}, "", "", 2,
                 hint("option '--merged' takes no argument")},
        ParseRow{"help_short", {"-h", "-x"}, "", "", 0, ""},
        ParseRow{"help_prefix", {"--he"}, "", "", 0, ""},
        ParseRow{"version", {"a", "--version"}, "", "a ", 0, ""},
        ParseRow{"version_given_a_value", {"--version=2"}, "", "", 2,
                 hint("option '--version' takes no argument")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Parser, HelpAndVersionGoToTheOutput) {
  const Parsed help = parse({"--help"});
  EXPECT_EQ(help.out, kUsage);
  const Parsed version = parse({"--version"});
  EXPECT_EQ(version.out, "demo varnix v1.15\n");
}

TEST(Parser, BadValueNamesTheOptionAsWritten) {
  // Held in std::string because next() is given char* and not const char*; string literals could
  // not be passed.
  std::string words[] = {"demo", "-W80x"};
  char* argv[] = {words[0].data(), words[1].data(), nullptr};
  Capture out, err;
  cli::Parser parser("demo", kOptions, kUsage, "v", out.file(), err.file());
  ASSERT_EQ(parser.next(2, argv), kWidth);
  int width = 0;
  // The range 1 to 10000 would admit 80, so it is the trailing x that makes this fail.
  EXPECT_FALSE(cli::parseint(parser.value(), 1, 10000, width));
  // badvalue() is called while -W is still the option last returned. The message has to say '-W',
  // as typed, and not '--width' from the table.
  EXPECT_EQ(parser.badvalue("a number of pixels"), cli::kExitUsage);
  EXPECT_EQ(parser.status(), cli::kExitUsage);
  EXPECT_EQ(err.text(), hint("option '-W': '80x' is not a number of pixels"));
}

// A wrong command line found after the options ends main() with 2 through
// "return args.usageerror(...)", as one found by next() does through status().
TEST(Parser, UsageErrorGivesTheStatusOfAWrongCommandLine) {
  Capture out, err;
  cli::Parser parser("demo", kOptions, kUsage, "v", out.file(), err.file());
  EXPECT_EQ(parser.usageerror("extra argument 'c'"), cli::kExitUsage);
  EXPECT_EQ(parser.status(), cli::kExitUsage);
  EXPECT_EQ(err.text(), hint("extra argument 'c'"));
}

// Opening /dev/full works, and text written to it may sit in the stream's buffer without an error;
// the failure for lack of space comes when the buffer is written out. The help must therefore be
// flushed and checked before next() returns, or the status would be 0 for a text nobody received.
TEST(Parser, HelpIntoAFullOutputFails) {
  if (!testutil::fileexists("/dev/full")) GTEST_SKIP() << "skipped: no /dev/full";
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  Capture err;
  std::string words[] = {"demo", "--help"};
  char* argv[] = {words[0].data(), words[1].data(), nullptr};
  cli::Parser parser("demo", kOptions, kUsage, "v", full, err.file());
  EXPECT_EQ(parser.next(2, argv), cli::Parser::kStop);
  EXPECT_EQ(parser.status(), cli::kExitFailure);
  EXPECT_EQ(err.text(), "demo: standard output: write error: No space left on device\n");
  std::fclose(full);
}

// The value counts only where ok is true.
struct NumberRow {
  const char* text;
  bool ok;
  long long value;
};

// Both ends of the range -5 to 16 belong to it: -5 and 16 pass, -6 and 17 fail. The leading blank
// and the plus sign are forms strtoll() would take, and they must be refused. Twenty nines are
// more than a long long holds, so that row checks that overflow is an error and not a number
// wrapped or cut to fit.
TEST(Parser, NumbersAreWholeDecimalTextsInRange) {
  const NumberRow rows[] = {
      {"0", true, 0},      {"16", true, 16},   {"-5", true, -5}, {"17", false, 0},
      {"-6", false, 0},    {"", false, 0},     {"4x", false, 0}, {" 4", false, 0},
      {"+4", false, 0},    {"0x10", false, 0}, {"99999999999999999999", false, 0},
  };
  for (const NumberRow& row : rows) {
    long long value = 0;
    EXPECT_EQ(cli::parseint(row.text, -5, 16, value), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(value, row.value) << row.text;
    }
  }
}

struct DecimalRow {
  const char* text;
  bool ok;
  double value;
};

// The range is 0 to 10 with both ends included. "1e1" and "0x8" would be 10 and 8, inside the
// range, so they are refused for their form alone; strtod() would take both, and "inf" and "nan"
// too.
TEST(Parser, DecimalsArePlainDigitsWithOnePointInRange) {
  const DecimalRow rows[] = {
      {"0", true, 0},       {"2.5", true, 2.5},  {".5", true, 0.5},  {"10", true, 10},
      {"10.5", false, 0},   {"-1", false, 0},    {"1e1", false, 0},  {"0x8", false, 0},
      {"inf", false, 0},    {"nan", false, 0},   {"1.2.3", false, 0}, {".", false, 0},
      {"", false, 0},       {" 1", false, 0},    {"+1", false, 0},
  };
  for (const DecimalRow& row : rows) {
    // Starts at -1, which lies outside the range, so that a refused text that still changed the
    // value would be noticed below. The accepted values, such as 2.5 and 0.5, are exact in binary
    // and can be compared with ==.
    double value = -1;
    EXPECT_EQ(cli::parsedecimal(row.text, 0, 10, value), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(value, row.value) << row.text;
    } else {
      EXPECT_EQ(value, -1) << row.text;
    }
  }
}

// ------------------------------------------------------------ batches

// A job that prints its name and a line per character of it, fails for
// names beginning with "bad", and takes longer for earlier names so that
// later files finish first on several threads.
int namejob(const std::string& name, FILE* out, FILE* err) {
  // The number is read from the first digit on, so a name needs at least one. It sets both the
  // delay and the length of the output: "file13" waits (40 - 13) * 10 = 270 microseconds and
  // prints 13 % 5 = 3 lines between begin and end.
  const std::size_t number = std::strtoul(name.c_str() + name.find_first_of("0123456789"), nullptr, 10);
  // The wait falls from 400 to 10 microseconds over forty names and then starts again at 400, so
  // jobs running side by side tend to finish out of order all through a long batch.
  std::this_thread::sleep_for(std::chrono::microseconds((40 - number % 40) * 10));
  std::fprintf(out, "%s: begin\n", name.c_str());
  for (std::size_t i = 0; i < number % 5; ++i) std::fprintf(out, "%s: line %zu\n", name.c_str(), i);
  // A failing job has by now written its begin and its lines, so one job leaves text on both
  // streams and the order of each can be checked.
  if (name.compare(0, 3, "bad") == 0) {
    std::fprintf(err, "demo: %s: damaged\n", name.c_str());
    return 1;
  }
  std::fprintf(out, "%s: end\n", name.c_str());
  return 0;
}

// Name i is a bad one when i % badevery is 3: with 9 these are bad3, bad12, bad21 and so on. A
// badevery of 0 is tested first, which keeps it out of the division; values from 1 to 3 would give
// no bad name either.
std::vector<std::string> batchnames(std::size_t count, std::size_t badevery) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i)
    names.push_back((badevery && i % badevery == 3 ? "bad" : "file") + std::to_string(i));
  return names;
}

// The status expected is 1 as soon as one job fails and 0 otherwise, also for no files at all.
struct BatchRow {
  const char* name;
  std::size_t files;
  std::size_t badevery;  // 0: none fails
  int jobs;
  int status;
};

void PrintTo(const BatchRow& row, std::ostream* os) { *os << row.name; }

class Batches : public testing::TestWithParam<BatchRow> {};

// Whatever the threads, the streams hold what one thread writes file after
// file.
TEST_P(Batches, KeepArgumentOrderAndCountFailures) {
  const BatchRow& row = GetParam();
  const std::vector<std::string> names = batchnames(row.files, row.badevery);
  Capture expectedout, expectederr;
  // The expected text comes from calling the same job directly, name after name on this thread, so
  // it needs no knowledge of how runbatch() works.
  for (const std::string& name : names) namejob(name, expectedout.file(), expectederr.file());
  Capture out, err;
  const int status =
      cli::runbatch(names, namejob, out.file(), err.file(), cli::BatchSettings{"demo", row.jobs});
  EXPECT_EQ(status, row.status);
  EXPECT_EQ(out.text(), expectedout.text());
  EXPECT_EQ(err.text(), expectederr.text());
}

// The row with 4 files and a badevery of 5 has a single failure, bad3, the last file. The row with
// 0 jobs leaves the number of threads to runbatch(); its output must not depend on the choice.
INSTANTIATE_TEST_SUITE_P(
    Runner, Batches,
    testing::Values(BatchRow{"one_file", 1, 0, 4, 0}, BatchRow{"one_bad_file", 4, 5, 1, 1},
                    BatchRow{"one_thread", 30, 7, 1, 1}, BatchRow{"four_threads", 200, 0, 4, 0},
                    BatchRow{"four_threads_failures", 200, 9, 4, 1},
                    BatchRow{"more_threads_than_files", 3, 0, 16, 0},
                    BatchRow{"default_threads", 60, 11, 0, 1}, BatchRow{"no_files", 0, 0, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Every job runs exactly once, each on its own name.
TEST(Runner, RunsEachFileOnce) {
  const std::vector<std::string> names = batchnames(500, 0);
  // Sized once and never grown, because atomics can be neither copied nor moved. They are atomic
  // since jobs on different threads count at the same time.
  std::vector<std::atomic<int>> runs(names.size());
  Capture out, err;
  const int status = cli::runbatch(
      names,
      [&](const std::string& name, FILE*, FILE*) {
        // With a badevery of 0 each name is "file" and its index, so what follows the fourth
        // character is the job's own counter.
        ++runs[std::stoul(name.substr(4))];
        return 0;
      },
      out.file(), err.file(), cli::BatchSettings{"demo", 8});
  EXPECT_EQ(status, 0);
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << names[i];
}

// Runs with one thread and with four, as the error has to end the batch either way. The message is
// expected exactly once, however many jobs had output waiting.
TEST(Runner, StopsAtAnOutputThatCannotBeWritten) {
  if (!testutil::fileexists("/dev/full")) GTEST_SKIP() << "skipped: no /dev/full";
  for (int jobs : {1, 4}) {
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    Capture err;
    std::atomic<int> ran{0};
    const int status = cli::runbatch(
        batchnames(100, 0),
        [&](const std::string& name, FILE* out, FILE*) {
          ++ran;
          std::fprintf(out, "%s\n", name.c_str());
          return 0;
        },
        full, err.file(), cli::BatchSettings{"demo", jobs});
    std::fclose(full);
    EXPECT_EQ(status, 1) << jobs;
    EXPECT_EQ(err.text(), "demo: standard output: write error: No space left on device\n") << jobs;
    // How many jobs ran before the error was noticed varies with the threads, so the test asks
    // only that some were left out.
    EXPECT_LT(ran.load(), 100) << jobs;
  }
}

// ------------------------------------------------------------ trees

TEST(Tree, FindsMidiFilesInNameOrderFilesBeforeFolders) {
  const std::string dir = testutil::tmppath("tree");
  // mkdir() makes no parent folders, so the tree's root, the empty text, comes first and /a stands
  // before /a/deep.
  for (const std::string sub : {"", "/b", "/a", "/a/deep", "/empty"})
    ASSERT_EQ(::mkdir((dir + sub).c_str(), 0777), 0) << sub;
  for (const std::string file : {"/z.mid", "/y.MID", "/notes.txt", "/b/2.kar", "/b/1.midi",
                                 "/a/x.rmi", "/a/deep/w.smf", "/a/deep/v.syx", "/a/LICENSE.md"})
    testutil::writetext(dir + file, "x");
  // Link targets are relative to the folder that holds the link. The link to z.mid counts as a
  // file under its own name; the dangling one is left out without a message; /a/loop points back
  // to /a, and following it would list the same files again and again.
  ASSERT_EQ(::symlink("z.mid", (dir + "/link.mid").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir + "/dangling.mid").c_str()), 0);
  ASSERT_EQ(::symlink(".", (dir + "/a/loop").c_str()), 0);
  std::vector<std::string> names{"first.mid"};
  Capture err;
  EXPECT_TRUE(cli::addtree(dir, names, err.file(), "demo"));
  // The name already in the list stays in front, since addtree() appends. Within a folder its
  // files come before its subfolders, so a/x.rmi precedes a/deep/w.smf although "deep" sorts
  // before "x". The ending counts in either case (y.MID), while .syx, .txt and .md are passed
  // over.
  const std::vector<std::string> expected{
      "first.mid",          dir + "/link.mid",        dir + "/y.MID",
      dir + "/z.mid",       dir + "/a/x.rmi",         dir + "/a/deep/w.smf",
      dir + "/b/1.midi",    dir + "/b/2.kar",
  };
  EXPECT_EQ(names, expected);
  EXPECT_EQ(err.text(), "");
}

// Trees come where -r stood among the names, in the order typed; a folder
// that cannot be read is named and the rest kept.
TEST(Tree, TreesKeepTheirPlaceAmongTheNames) {
  const std::string dir = testutil::tmppath("trees");
  for (const std::string sub : {"", "/t", "/u"}) ASSERT_EQ(::mkdir((dir + sub).c_str(), 0777), 0) << sub;
  testutil::writetext(dir + "/t/1.mid", "x");
  testutil::writetext(dir + "/u/2.mid", "x");
  const std::string t = dir + "/t", u = dir + "/u", none = dir + "/none";
  struct Row {
    std::vector<const char*> operands;
    std::vector<std::pair<std::size_t, std::string>> trees;  // operands before, folder
    std::vector<std::string> names;
    bool ok;
  };
  // A tree's number says how many operands stand before it: {1, t} puts t's files between a and b.
  // Trees with the same number keep the order typed, u before t here, and a folder given twice is
  // listed twice. A missing folder adds no names and makes the result false, but u after it is
  // still read.
  const Row rows[] = {
      {{"a", "b"}, {}, {"a", "b"}, true},
      {{"a", "b"}, {{0, t}}, {t + "/1.mid", "a", "b"}, true},
      {{"a", "b"}, {{1, t}}, {"a", t + "/1.mid", "b"}, true},
      {{"a", "b"}, {{2, t}}, {"a", "b", t + "/1.mid"}, true},
      {{"a"}, {{1, u}, {1, t}}, {"a", u + "/2.mid", t + "/1.mid"}, true},
      {{}, {{0, t}, {0, t}}, {t + "/1.mid", t + "/1.mid"}, true},
      {{"a", "b"}, {{1, none}, {2, u}}, {"a", "b", u + "/2.mid"}, false},
  };
  for (const Row& row : rows) {
    cli::Trees trees;
    // The folder is passed as a pointer into the row, and the rows outlive the trees object.
    for (const auto& tree : row.trees) trees.add(tree.first, tree.second.c_str());
    std::vector<std::string> names;
    Capture err;
    EXPECT_EQ(trees.expand(row.operands, names, err.file(), "demo"), row.ok);
    EXPECT_EQ(names, row.names);
    EXPECT_EQ(err.text(), row.ok ? "" : "demo: " + none + ": No such file or directory\n");
  }
  testutil::run("rm -r " + testutil::shellquote(dir));
}

TEST(Tree, AMissingFolderIsNamed) {
  std::vector<std::string> names;
  Capture err;
  EXPECT_FALSE(cli::addtree("/nonexistent/songs", names, err.file(), "demo"));
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(err.text(), "demo: /nonexistent/songs: No such file or directory\n");
}

// ------------------------------------------------------------ progress

TEST(Progress, ShowsAfterASecondOnATerminalAndErasesItself) {
  using namespace std::chrono_literals;
  // Each call is handed its time, so the test runs through seconds of progress without waiting.
  const auto start = cli::Progress::Clock::time_point() + 1h;
  Capture err;
  cli::Progress progress(err.file(), "demo", 500, true, start);
  progress.update(10, 0, start + 900ms);
  EXPECT_EQ(err.text(), "") << "nothing within the first second";
  // The first line drawn, 1100 ms after the start. The update at 1150 ms comes only 50 ms later
  // and is dropped; the one at 1300 ms is 200 ms later and is drawn. The carriage return and the
  // erase code in front let each line replace the one before it on the terminal.
  progress.update(20, 0, start + 1100ms);
  EXPECT_EQ(err.text(), "\r\033[Kdemo: 20 of 500 files");
  progress.update(21, 0, start + 1150ms);
  EXPECT_EQ(err.text(), "\r\033[Kdemo: 20 of 500 files") << "at most ten lines a second";
  progress.update(30, 2, start + 1300ms);
  EXPECT_EQ(err.text(), "\r\033[Kdemo: 20 of 500 files\r\033[Kdemo: 30 of 500 files, 2 failed");
  progress.clear();
  // With nothing drawn any more, the second clear must write nothing: the text below ends in a
  // single erase.
  progress.clear();
  EXPECT_EQ(err.text(),
            "\r\033[Kdemo: 20 of 500 files\r\033[Kdemo: 30 of 500 files, 2 failed\r\033[K");
  EXPECT_FALSE(progress.drawn());
}

// One long file: its share done, on the same clock; at 100% the work is over.
TEST(Progress, OneFileShowsItsPercentage) {
  using namespace std::chrono_literals;
  const auto start = cli::Progress::Clock::time_point() + 1h;
  Capture err;
  cli::Progress progress(err.file(), "demo", 0, true, start);
  progress.percent("song.mid", 5, start + 500ms);
  EXPECT_EQ(err.text(), "") << "nothing within the first second";
  progress.percent("song.mid", 42, start + 1200ms);
  progress.percent("song.mid", 43, start + 1250ms);
  // This comes 800 ms after the last line drawn, long enough for another, so it is the 100 itself
  // that keeps it from being shown.
  progress.percent("song.mid", 100, start + 2s);
  EXPECT_EQ(err.text(), "\r\033[Kdemo: song.mid: 42%");
  progress.clear();
  EXPECT_EQ(err.text(), "\r\033[Kdemo: song.mid: 42%\r\033[K");
}

TEST(Progress, NothingWhereNotShown) {
  using namespace std::chrono_literals;
  const auto start = cli::Progress::Clock::time_point() + 1h;
  Capture err;
  cli::Progress progress(err.file(), "demo", 5, false, start);
  // Ten seconds in, a line would be due; only the false given to the constructor holds it back.
  progress.update(1, 0, start + 10s);
  progress.clear();
  EXPECT_EQ(err.text(), "");
}

// ------------------------------------------------------------ warnings

TEST(Warnings, RepeatsSaidOnceWithTheFirstPlaceAndTheCount) {
  cli::Warnings warnings;
  // Expected below without a place, as track and tick are both 0.
  warnings.add("wrong midi type", 0, 0);
  warnings.add("invalid note velocity used", 3, 480);
  // The tracks alternate between 3 and 4 and the ticks run from 500 to 508, yet all nine join the
  // entry made at track 3 tick 480: warnings are grouped by their text alone, and the place shown
  // is the first one.
  for (int i = 0; i < 9; ++i) warnings.add("invalid note velocity used", 3 + i % 2, 500 + i);
  warnings.add("invalid program used", 2, 7);
  warnings.add("invalid program used", 4, 9);
  // This tick is 2 to the power 32, which a 32-bit tick would cut to 0.
  warnings.add("end of sysex not found", 5, 4294967296ULL);
  // Repeats count too: 1 + (1 + 9) + 2 + 1 = 14 warnings from four texts.
  EXPECT_EQ(warnings.count(), 14u);
  Capture err;
  warnings.flush(err.file(), "smfdump", "song.mid");
  EXPECT_EQ(err.text(),
            "smfdump: song.mid: warning: wrong midi type\n"
            "smfdump: song.mid: warning: invalid note velocity used, track 3 tick 480, and 9 more\n"
            "smfdump: song.mid: warning: invalid program used, track 2 tick 7, and 1 more\n"
            "smfdump: song.mid: warning: end of sysex not found, track 5 tick 4294967296\n");
  EXPECT_EQ(warnings.count(), 0u);
  Capture again;
  warnings.flush(again.file(), "smfdump", "song.mid");
  EXPECT_EQ(again.text(), "") << "a flush forgets what it said";
}

TEST(Warnings, TextsBeyondTheLimitAreCounted) {
  cli::Warnings warnings;
  // Adds three texts more than are kept apart, numbered from kDistinct to kDistinct + 2. Each text
  // is a temporary that is gone after its own statement, long before the flush prints it.
  for (std::size_t i = 0; i < cli::Warnings::kDistinct + 3; ++i)
    warnings.add(("text " + std::to_string(i)).c_str(), 1, i);
  // A text already known still goes to its own entry when the limit is reached, so it shows as
  // "and 1 more" and does not raise the 3 other warnings to 4.
  warnings.add("text 0", 1, 99);
  Capture err;
  warnings.flush(err.file(), "p", "f");
  const std::string text = err.text();
  EXPECT_NE(text.find("p: f: warning: text 0, track 1 tick 0, and 1 more\n"), std::string::npos);
  // The first text past the limit must not be printed. No text added before it contains its name,
  // so finding it would mean that it was listed itself.
  EXPECT_EQ(text.find("text " + std::to_string(cli::Warnings::kDistinct)), std::string::npos);
  EXPECT_NE(text.find("p: f: warning: and 3 other warnings\n"), std::string::npos);
}

}  // namespace
