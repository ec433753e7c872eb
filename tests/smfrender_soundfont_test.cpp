// Which sound font smfrender and the Python module take: the one named on
// the command line, else the one VARNIX_SOUNDFONT names, else the first
// existing one of the standard places; and what they say when there is none.
#ifdef VARNIX_TEST_SOUNDFONT_SEARCH

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/testutil.h"
#include "tools/smfrender/soundfont.h"

namespace {

struct SearchRow {
  const char* name;
  const char* option;    // null: no --soundfont
  const char* variable;  // null: unset
  std::vector<int> existing;  // which of the three places exist
  const char* path;      // "place N" for the place of that index; "" for none
  const char* origin;
};

TEST(SoundfontSearch, TakesTheOptionThenTheVariableThenTheFirstPlaceThatExists) {
  const std::string dir = testutil::tmppath("soundfonts");
  ::mkdir(dir.c_str(), 0777);
  const std::vector<std::string> places = {dir + "/a.sf2", dir + "/b.sf2", dir + "/folder.sf2"};
  const SearchRow rows[] = {
      {"the option, even when missing", "/no/such.sf2", "/other.sf2", {0}, "/no/such.sf2", "--soundfont"},
      {"the variable, even when missing", nullptr, "/no/such.sf2", {0}, "/no/such.sf2", "VARNIX_SOUNDFONT"},
      {"an empty variable counts as unset", nullptr, "", {1}, "place 1", ""},
      {"the first place that exists", nullptr, nullptr, {0, 1}, "place 0", ""},
      {"a later place", nullptr, nullptr, {1}, "place 1", ""},
      {"a folder is no sound font", nullptr, nullptr, {2}, "", ""},
      {"nothing at all", nullptr, nullptr, {}, "", ""},
  };
  for (const SearchRow& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& place : places) {
      ::unlink(place.c_str());
      ::rmdir(place.c_str());
    }
    for (int index : row.existing) {
      if (index == 2) {
        ::mkdir(places[2].c_str(), 0777);
      } else {
        testutil::writetext(places[static_cast<std::size_t>(index)], "sfbk");
      }
    }
    const render::SoundfontChoice choice = render::findsoundfont(row.option, row.variable, places);
    std::string expected = row.path;
    if (expected.rfind("place ", 0) == 0) expected = places[static_cast<std::size_t>(expected[6] - '0')];
    EXPECT_EQ(choice.path, expected);
    EXPECT_EQ(choice.origin, row.path[0] ? row.origin : "");
  }
}

TEST(SoundfontSearch, TheMessageNamesEveryPlaceAndThePackages) {
  const std::string text = render::nosoundfont(render::standardplaces());
  for (const char* place : render::kSoundfontPlaces) EXPECT_NE(text.find(place), std::string::npos) << place;
  for (const char* word : {"--soundfont", "VARNIX_SOUNDFONT", "fluid-soundfont-gm", "timgm6mb-soundfont"})
    EXPECT_NE(text.find(word), std::string::npos) << word;
}

}  // namespace

#endif
