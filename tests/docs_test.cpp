// The documentation against the code it describes: the C++ quoted in the
// library guide is the compiled examples' text, and the manual pages name
// every option that the programs' help texts list and render cleanly.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

const std::string kSource = VARNIX_SOURCE_DIR;

struct Quote {
  int line;            // of the opening fence in the guide
  std::string source;  // the example the text before it links to, "" if none
  std::string code;    // the lines between the fences, each ending in '\n'
};

// Every ```cpp block of a Markdown text, with the last link to an example
// source that precedes it.
std::vector<Quote> cppquotes(const std::string& markdown) {
  static const std::regex link(R"(\]\(\.\./(examples/[A-Za-z0-9_]+\.cpp)\))");
  std::vector<Quote> quotes;
  std::istringstream in(markdown);
  std::string line;
  std::string source;
  Quote* open = nullptr;
  bool otherblock = false;
  for (int number = 1; std::getline(in, line); ++number) {
    if (open) {
      if (line == "```") {
        open = nullptr;
      } else {
        open->code += line + "\n";
      }
    } else if (otherblock) {
      otherblock = line != "```";
    } else if (line == "```cpp") {
      quotes.push_back({number, source, ""});
      open = &quotes.back();
    } else if (line.rfind("```", 0) == 0) {
      otherblock = true;
    } else {
      for (std::sregex_iterator m(line.begin(), line.end(), link), end; m != end; ++m)
        source = (*m)[1];
    }
  }
  return quotes;
}

TEST(Guide, QuotedCodeIsTheExamplesText) {
  const std::string guide = testutil::readtext(kSource + "/docs/guide.md");
  const std::vector<Quote> quotes = cppquotes(guide);
  ASSERT_FALSE(quotes.empty());
  std::vector<std::string> quoted;
  for (const Quote& quote : quotes) {
    SCOPED_TRACE("docs/guide.md:" + std::to_string(quote.line));
    ASSERT_FALSE(quote.source.empty()) << "no link to the example it is quoted from";
    const std::string example = testutil::readtext(kSource + "/" + quote.source);
    ASSERT_FALSE(example.empty()) << quote.source << " is missing";
    EXPECT_NE(example.find(quote.code), std::string::npos)
        << "not in " << quote.source << ":\n" << quote.code;
    quoted.push_back(quote.source);
  }
  // Each example the guide describes is quoted at least once.
  for (const char* example : {"writesong", "readsong", "remap", "singletrack", "milliseconds",
                              "instruments", "notes"}) {
    const std::string name = std::string("examples/") + example + ".cpp";
    EXPECT_NE(std::find(quoted.begin(), quoted.end(), name), quoted.end()) << name;
  }
}

// The options a help text lists, as "-x" and "--long" words.
std::vector<std::string> helpoptions(const std::string& help) {
  static const std::regex option(R"((^|[\s,\[])(--?[a-z][a-z-]*))");
  std::vector<std::string> options;
  for (std::sregex_iterator m(help.begin(), help.end(), option), end; m != end; ++m)
    options.push_back((*m)[2]);
  return options;
}

// A word as roff writes it: every '-' escaped.
std::string roff(const std::string& word) {
  std::string escaped;
  for (char c : word) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
  return escaped;
}

struct Program {
  const char* name;
  std::string path;
  const char* helpoption;  // prints the help text on standard output
};

std::vector<Program> programs() {
  std::vector<Program> list = {{"tonquil", TONQUIL_PATH, nullptr}};
#ifdef SMFDUMP_PATH
  list.push_back({"smfdump", SMFDUMP_PATH, "--help"});
#endif
#ifdef SMFCOPY_PATH
  list.push_back({"smfcopy", SMFCOPY_PATH, "--help"});
#endif
#ifdef SMFMAKE_PATH
  list.push_back({"smfmake", SMFMAKE_PATH, "--help"});
#endif
#ifdef SMFINFO_PATH
  list.push_back({"smfinfo", SMFINFO_PATH, "--help"});
#endif
#ifdef SMFROLL_PATH
  list.push_back({"smfroll", SMFROLL_PATH, "--help"});
#endif
#ifdef SMFRENDER_PATH
  list.push_back({"smfrender", SMFRENDER_PATH, "--help"});
#endif
  return list;
}

TEST(ManualPages, NameEveryOptionOfTheHelpText) {
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    const std::string page = testutil::readtext(kSource + "/docs/man/" + program.name + ".1");
    ASSERT_FALSE(page.empty()) << "docs/man/" << program.name << ".1 is missing";
    std::string title = program.name;
    for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(page.rfind(".TH " + title + " 1 ", 0), 0u) << "the page begins with its title";
    // tonquil has no help option; its one option is the banner.
    std::vector<std::string> options = {"-version"};
    if (program.helpoption) {
      const testutil::Run help =
          testutil::run(testutil::shellquote(program.path) + " " + program.helpoption);
      ASSERT_EQ(help.status, 0);
      options = helpoptions(help.out);
      ASSERT_GE(options.size(), 3u) << help.out;
    }
    for (const std::string& option : options)
      EXPECT_NE(page.find(roff(option)), std::string::npos) << option << " is not in the page";
  }
}

// Each page names every other program of the project under SEE ALSO.
TEST(ManualPages, SeeAlsoNamesEveryOtherProgram) {
  std::vector<std::string> pages;
  if (DIR* d = ::opendir((kSource + "/docs/man").c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 2 && name.compare(name.size() - 2, 2, ".1") == 0)
        pages.push_back(name.substr(0, name.size() - 2));
    }
    ::closedir(d);
  }
  ASSERT_GE(pages.size(), 6u);
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    const std::string text = testutil::readtext(kSource + "/docs/man/" + page + ".1");
    const std::size_t seealso = text.find("\n.SH SEE ALSO\n");
    ASSERT_NE(seealso, std::string::npos);
    const std::size_t end = text.find("\n.SH ", seealso + 1);
    const std::string section = text.substr(seealso, end == std::string::npos ? end : end - seealso);
    for (const std::string& other : pages) {
      if (other == page) continue;
      EXPECT_NE(section.find(".BR " + other + " (1)"), std::string::npos) << other << " is missing";
    }
  }
}

TEST(ManualPages, RenderWithoutWarnings) {
  VARNIX_SKIP_UNLESS(testutil::haveprogram("groff"), "groff is not installed (apt-get install groff-base)");
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    const std::string page = kSource + "/docs/man/" + program.name + ".1";
    const testutil::Run render =
        testutil::run("groff -man -Tutf8 -ww -z " + testutil::shellquote(page));
    EXPECT_EQ(render.status, 0);
    EXPECT_EQ(render.err, "");
  }
}

}  // namespace
