// The command lines of smfmake, smfinfo and smfroll: the version line in
// smfdump's form, the help text, and the usage errors with their status.
#if defined(SMFMAKE_PATH) && defined(SMFINFO_PATH) && defined(SMFROLL_PATH)

#include <gtest/gtest.h>

#include <string>

#include "support/testutil.h"

namespace {

struct CliCase {
  const char* name;
  const char* program;
  std::string args;
  int status;
  std::string out;  // the start of standard output
  std::string err;  // the whole of standard error
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class ToolCommandLines : public testing::TestWithParam<CliCase> {};

TEST_P(ToolCommandLines, StatusAndText) {
  const CliCase& c = GetParam();
  const testutil::Run r = testutil::run(testutil::shellquote(c.program) + " " + c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
  EXPECT_EQ(r.err, c.err);
}

const std::string kVersion = " varnix v1.15 (Oct 05 1999)\n";

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolCommandLines,
    testing::Values(
        CliCase{"smfmake_version", SMFMAKE_PATH, "--version", 0, "smfmake" + kVersion, ""},
        CliCase{"smfinfo_version", SMFINFO_PATH, "--version", 0, "smfinfo" + kVersion, ""},
        CliCase{"smfroll_version", SMFROLL_PATH, "--version", 0, "smfroll" + kVersion, ""},
        CliCase{"smfmake_help", SMFMAKE_PATH, "-h", 0, "Usage: smfmake [options] input.csv output.mid\n", ""},
        CliCase{"smfinfo_help", SMFINFO_PATH, "--help", 0, "Usage: smfinfo [options] file.mid...\n", ""},
        CliCase{"smfroll_help", SMFROLL_PATH, "--help", 0,
                "Usage: smfroll [options] file.mid [picture.svg|picture.png]\n", ""},
        CliCase{"smfmake_unknown_option", SMFMAKE_PATH, "-x a b", 2, "",
                "smfmake: unknown option '-x'\nTry 'smfmake --help' for more information.\n"},
        CliCase{"smfmake_no_output", SMFMAKE_PATH, "a.csv", 2, "",
                "smfmake: no output file\nTry 'smfmake --help' for more information.\n"},
        CliCase{"smfinfo_no_input", SMFINFO_PATH, "", 2, "",
                "smfinfo: no input file\nTry 'smfinfo --help' for more information.\n"},
        CliCase{"smfinfo_two_missing_files", SMFINFO_PATH, "/nonexistent/a /nonexistent/b", 1, "",
                "smfinfo: /nonexistent/a: No such file or directory\n"
                "smfinfo: /nonexistent/b: No such file or directory\n"},
        CliCase{"smfroll_unknown_option", SMFROLL_PATH, "--colour a", 2, "",
                "smfroll: unknown option '--colour'\nTry 'smfroll --help' for more information.\n"},
        CliCase{"smfmake_missing_input", SMFMAKE_PATH, "/nonexistent/a.csv b.mid", 1, "",
                "smfmake: /nonexistent/a.csv: No such file or directory\n"},
        CliCase{"smfinfo_missing_input", SMFINFO_PATH, "/nonexistent/a.mid", 1, "",
                "smfinfo: /nonexistent/a.mid: No such file or directory\n"},
        CliCase{"smfroll_missing_input", SMFROLL_PATH, "/nonexistent/a.mid", 1, "",
                "smfroll: /nonexistent/a.mid: No such file or directory\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#endif
