// tonquil on real ring tones: every line of the shared ring-tone corpus either
// converts, to a file that midicsv reads back with the notes and the tempo the
// line holds, or fails with one of the converter's own messages.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace {

// What a ring-tone line holds, read here independently of the converter: the
// tempo setting and the number of sounding notes (comma-separated tokens
// after the second colon whose letter is not the pause letter p).
struct Melody {
  long tempo = 63;
  int notes = 0;
};

Melody readmelody(const std::string& line) {
  Melody m;
  const std::size_t first = line.find(':');
  const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
  if (second == std::string::npos) return m;
  std::stringstream settings(line.substr(first + 1, second - first - 1));
  for (std::string item; std::getline(settings, item, ',');) {
    item.erase(std::remove_if(item.begin(), item.end(), [](unsigned char c) { return std::isspace(c); }),
               item.end());
    if (item.size() > 2 && std::tolower(static_cast<unsigned char>(item[0])) == 'b' && item[1] == '=')
      m.tempo = std::strtol(item.c_str() + 2, nullptr, 10);
  }
  std::stringstream melody(line.substr(second + 1));
  for (std::string token; std::getline(melody, token, ',');) {
    auto letter = std::find_if(token.begin(), token.end(), [](unsigned char c) { return std::isalpha(c); });
    if (letter != token.end() && std::tolower(static_cast<unsigned char>(*letter)) != 'p') ++m.notes;
  }
  return m;
}

// The MIDI content as midicsv decodes it.
struct Decoded {
  int noteons = 0;
  int noteoffs = 0;  // note-on with velocity 0, or note-off
  std::vector<long> tempos;
};

Decoded decode(const std::string& csv) {
  Decoded d;
  std::stringstream lines(csv);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::stringstream items(line);
    for (std::string f; std::getline(items, f, ',');) {
      f.erase(0, f.find_first_not_of(' '));
      fields.push_back(f);
    }
    if (fields.size() < 3) continue;
    const std::string& type = fields[2];
    if (type == "Note_on_c" && fields.size() == 6) {
      (std::stol(fields[5]) > 0 ? d.noteons : d.noteoffs) += 1;
    } else if (type == "Note_off_c") {
      ++d.noteoffs;
    } else if (type == "Tempo" && fields.size() == 4) {
      d.tempos.push_back(std::stol(fields[3]));
    }
  }
  return d;
}

bool converterline(const std::string& message) {
  static const std::regex patterns[] = {
      std::regex(".*: [=,:P] expected at pos [0-9a-f]{4,}"),
      std::regex("invalid character [\\s\\S]"),
      std::regex("invalid tempo -?[0-9]+"),
      std::regex("invalid note -?[0-9]+"),
  };
  return std::any_of(std::begin(patterns), std::end(patterns),
                     [&](const std::regex& p) { return std::regex_match(message, p); });
}

// Every line of `err` is one of the converter's messages.
bool onlyconvertermessages(const std::string& err) {
  std::stringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!converterline(line)) return false;
  }
  return true;
}

std::vector<std::string> ringtonefiles(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "CMakeLists.txt") continue;  // examples/ builds the library examples too
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) files.push_back(dir + "/" + name);
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Counts of one folder of ring-tone files, one ring tone a line.
struct Tally {
  int converted = 0;
  int refused = 0;
  int reported = 0;  // converted, with a message (a missing comma)
};

// Converts every line of every file in `dir`: each run either fails with the
// converter's messages, or succeeds with a file that midicsv reads back
// without complaint, with a note-on and a note-off for every note of the line
// and the tempo of its b.
Tally convertall(const std::string& dir) {
  Tally tally;
  const std::vector<std::string> files = ringtonefiles(dir);
  EXPECT_FALSE(files.empty()) << dir;
  const std::string in = testutil::tmppath("ringtone") + ".txt";
  const std::string out = testutil::tmppath("ringtone") + ".mid";
  for (const std::string& file : files) {
    std::ifstream lines(file);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
      ++number;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      SCOPED_TRACE(file + ":" + std::to_string(number) + ": " + line.substr(0, 60));
      testutil::writetext(in, line + "\n");
      const testutil::Run r = testutil::run(testutil::shellquote(TONQUIL_PATH) + " " +
                                            testutil::shellquote(in) + " " + testutil::shellquote(out));
      EXPECT_TRUE(onlyconvertermessages(r.err)) << r.err;
      if (r.status == 1) {
        EXPECT_FALSE(r.err.empty());
        ++tally.refused;
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      if (r.status != 0) continue;
      ++tally.converted;

      const testutil::Run csv = testutil::run("midicsv " + testutil::shellquote(out));
      EXPECT_EQ(csv.status, 0);
      EXPECT_EQ(csv.err, "");
      if (!r.err.empty()) {  // a missing comma: the tokens are not the notes
        ++tally.reported;
        continue;
      }
      const Decoded decoded = decode(csv.out);
      const Melody melody = readmelody(line);
      EXPECT_EQ(decoded.noteons, melody.notes);
      EXPECT_EQ(decoded.noteoffs, melody.notes);
      EXPECT_GT(melody.tempo, 0);
      if (melody.tempo > 0) {
        EXPECT_EQ(decoded.tempos, std::vector<long>{60000000 / melody.tempo});
      }
    }
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  return tally;
}

TEST(TonquilCorpus, EveryRingToneConvertsAndReadsBackOrFailsWithAMessage) {
  VARNIX_REQUIRE_CORPUS();
  VARNIX_REQUIRE_MIDICSV();
  const Tally tally = convertall(testutil::shareddir() + "/corpus/ringtones");
  RecordProperty("converted", tally.converted);
  RecordProperty("refused", tally.refused);
  EXPECT_GT(tally.converted, tally.refused);
}

TEST(TonquilCorpus, BundledExamplesConvert) {
  VARNIX_REQUIRE_MIDICSV();
  const Tally tally = convertall(std::string(VARNIX_SOURCE_DIR) + "/examples");
  EXPECT_GT(tally.converted, 0);
  EXPECT_EQ(tally.refused, 0);
  EXPECT_EQ(tally.reported, 0);
}

}  // namespace
