// The command lines of smfmake, smfinfo and smfroll: the version line in
// smfdump's form, the help text, and the usage errors with their status.
#if defined(SMFMAKE_PATH) && defined(SMFINFO_PATH) && defined(SMFROLL_PATH)

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

// Runs the built programs through the shell and compares their exit status and text with a table,
// then scans the source folders for forbidden includes. Each row becomes one test: its arguments
// are joined to the program's path, testutil::run captures both streams, and the three
// expectations are checked against the result. The include test starts no program; it reads the
// sources line by line and judges the quoted headers it finds. The two tests share no state.
struct CliCase {
  const char* name;
  const char* program;
  std::string args;
  int status;
  std::string out;  // the start of standard output
  std::string err;  // the whole of standard error
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CliCase; a failing row then shows its name.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class ToolCommandLines : public testing::TestWithParam<CliCase> {};

TEST_P(ToolCommandLines, StatusAndText) {
  const CliCase& c = GetParam();
  // Only the program path is quoted. The arguments reach the shell as written, so it splits them
  // into words and obeys redirections such as "< /dev/null". run() puts the command in parentheses
  // and redirects outside them, so a row's own ">/dev/full" wins over the capture.
  const testutil::Run r = testutil::run(testutil::shellquote(c.program) + " " + c.args);
  EXPECT_EQ(r.status, c.status);
  // Compares only as many characters as the row gives: a help row needs just its usage line, and
  // an empty out accepts whatever was printed. Output shorter than expected still fails, since
  // substr returns what there is. The full output is added to the failure message.
  EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
  EXPECT_EQ(r.err, c.err);
}

// Follows the program's name, hence the leading space; the closing newline makes the prefix
// comparison cover the whole first line.
const std::string kVersion = " varnix v1.15 (Oct 05 1999)\n";

// The statuses follow one scheme: 0 for help and version, 2 for a usage error, whose text ends
// with the "Try" line, and 1 when reading or writing fails. The job counts 0 and 1025 lie just
// outside the accepted 1 to 1024. Row names become test names, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tools, ToolCommandLines,
    testing::Values(
        CliCase{"smfmake_version", SMFMAKE_PATH, "--version", 0, "smfmake" + kVersion, ""},
        CliCase{"smfinfo_version", SMFINFO_PATH, "--version", 0, "smfinfo" + kVersion, ""},
        CliCase{"smfroll_version", SMFROLL_PATH, "--version", 0, "smfroll" + kVersion, ""},
        CliCase{"smfmake_help", SMFMAKE_PATH, "-h", 0, "Usage: smfmake [options] [input.csv [output.mid]]\n", ""},
        CliCase{"smfinfo_help", SMFINFO_PATH, "--help", 0, "Usage: smfinfo [options] [file.mid...]\n", ""},
        CliCase{"smfroll_help", SMFROLL_PATH, "--help", 0,
                "Usage: smfroll [options] [file.mid [picture.svg|picture.png]]\n", ""},
        CliCase{"smfmake_unknown_option", SMFMAKE_PATH, "-q a b", 2, "",
                "smfmake: unknown option '-q'\nTry 'smfmake --help' for more information.\n"},
        CliCase{"smfmake_three_names", SMFMAKE_PATH, "a.csv b.mid c.mid", 2, "",
                "smfmake: one file at a time; extra argument 'c.mid'\n"
                "Try 'smfmake --help' for more information.\n"},
        CliCase{"smfmake_output_named_twice", SMFMAKE_PATH, "-o b.mid a.csv c.mid", 2, "",
                "smfmake: one file at a time; extra argument 'c.mid'\n"
                "Try 'smfmake --help' for more information.\n"},
        CliCase{"smfmake_clip_takes_no_value", SMFMAKE_PATH, "--clip=1 a.csv", 2, "",
                "smfmake: option '--clip' takes no argument\n"
                "Try 'smfmake --help' for more information.\n"},
        CliCase{"smfinfo_reads_standard_input", SMFINFO_PATH, "< /dev/null", 1, "file:       standard input\n",
                "smfinfo: standard input: missing midi header MThd\n"},
        CliCase{"smfinfo_json_takes_no_value", SMFINFO_PATH, "--json=1 a.mid", 2, "",
                "smfinfo: option '--json' takes no argument\nTry 'smfinfo --help' for more information.\n"},
        CliCase{"smfinfo_jobs_zero", SMFINFO_PATH, "-j0 a.mid", 2, "",
                "smfinfo: option '-j': '0' is not a number of files at once from 1 to 1024\n"
                "Try 'smfinfo --help' for more information.\n"},
        CliCase{"smfinfo_two_missing_files", SMFINFO_PATH, "/nonexistent/a /nonexistent/b", 1, "",
                "smfinfo: /nonexistent/a: No such file or directory\n"
                "smfinfo: /nonexistent/b: No such file or directory\n"},
        CliCase{"smfroll_unknown_option", SMFROLL_PATH, "--colour a", 2, "",
                "smfroll: unknown option '--colour'\nTry 'smfroll --help' for more information.\n"},
        CliCase{"smfmake_missing_input", SMFMAKE_PATH, "/nonexistent/a.csv b.mid", 1, "",
                "smfmake: /nonexistent/a.csv: No such file or directory\n"},
        CliCase{"smfmake_filter_of_a_missing_input", SMFMAKE_PATH, "/nonexistent/a.csv", 1, "",
                "smfmake: /nonexistent/a.csv: No such file or directory\n"},
        // Help and version into a full output fail, and say so.
        CliCase{"smfmake_help_into_full_output", SMFMAKE_PATH, "--help >/dev/full", 1, "",
                "smfmake: standard output: write error: No space left on device\n"},
        CliCase{"smfmake_version_into_full_output", SMFMAKE_PATH, "--version >/dev/full", 1, "",
                "smfmake: standard output: write error: No space left on device\n"},
        CliCase{"smfinfo_missing_input", SMFINFO_PATH, "/nonexistent/a.mid", 1, "",
                "smfinfo: /nonexistent/a.mid: No such file or directory\n"},
        CliCase{"smfroll_jobs_beyond_the_most", SMFROLL_PATH, "-j 1025 a.mid", 2, "",
                "smfroll: option '-j': '1025' is not a number of files at once from 1 to 1024\n"
                "Try 'smfroll --help' for more information.\n"},
        CliCase{"smfroll_missing_input", SMFROLL_PATH, "/nonexistent/a.mid", 1, "",
                "smfroll: /nonexistent/a.mid: No such file or directory\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The programs are built as a user of the installed library builds them:
// each "varnix/..." header they include is an installed one, never the
// library's private internal header.  What the programs share comes from
// cli/, not from one another's folders.
TEST(ProgramSources, IncludeOnlyInstalledLibraryHeaders) {
  const std::string source = VARNIX_SOURCE_DIR;
  std::vector<std::string> files;
  for (const std::string folder : {"cli", "converter", "tools/smfdump", "tools/smfcopy",
                                   "tools/smfmake", "tools/smfinfo", "tools/smfroll",
                                   "tools/smfrender"}) {
    // A folder that cannot be opened adds no files, and subfolders are not entered.
    if (DIR* d = ::opendir((source + "/" + folder).c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (std::regex_search(name, std::regex(R"(\.(cpp|h)$)"))) files.push_back(folder + "/" + name);
      }
      ::closedir(d);
    }
  }
  // Guards against an empty pass: with a wrong source path no file would be listed and the loop
  // below would check nothing.
  ASSERT_GT(files.size(), 10u);
  // Captures three kinds of quoted path. "../" and "tools/" are matched only so that the prefix
  // check below can reject them; other quoted includes, such as a plain "name.h", are passed over.
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote.
  const std::regex include(R"re(^\s*#\s*include\s*"(varnix/[^"]+|\.\./[^"]+|tools/[^"]+)")re");
  for (const std::string& file : files) {
    std::ifstream in(source + "/" + file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      // Counted before the continue, so that lines without a match still count and the trace names
      // the right line.
      ++number;
      std::smatch match;
      if (!std::regex_search(line, match, include)) continue;
      const std::string header = match[1];
      SCOPED_TRACE(file + ":" + std::to_string(number));
      // Searching backwards from position 0 can match only at the start, so "tools/smfdump/x.h"
      // gives npos and fails.
      EXPECT_EQ(header.rfind("varnix/", 0), 0u) << header << " is another program's file";
      EXPECT_EQ(header.find("internal"), std::string::npos) << header << " is not installed";
      // Header paths are resolved from the source root, where the varnix folder must lie; opening
      // the file proves that it exists.
      std::ifstream exists(source + "/" + header);
      EXPECT_TRUE(exists.good()) << header;
    }
  }
}

}  // namespace

#endif
