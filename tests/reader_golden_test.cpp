// The plain reader's output for every file of the shared corpus, against a
// record kept in tests/golden/reader_corpus.txt: work on the reader's speed
// must not change a single callback, argument, clock value or message.
//
// Each file is read through a file with a 1024-byte window, once with the
// default options and once with every raw delivery.  The record holds, per
// file and options, the result, the number of log lines and a 64-bit hash
// of the whole log (every callback with its arguments, progress included,
// and the clocks at every time() and endtrack()), followed by the messages
// with their counts, so that a change in them reads plainly.
//
// After a deliberate change of behaviour, rewrite the record with
//   VARNIX_UPDATE_GOLDEN=1 build/tests/varnix_tests --gtest_filter='ReaderGolden*'
// and review its diff like code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/corpus.h"
#include "support/recorder.h"
#include "support/testutil.h"

namespace {

const std::string kRecord = std::string(VARNIX_SOURCE_DIR) + "/tests/golden/reader_corpus.txt";

// The recording reader, with the clocks where they change.
class ClockedRecorder : public recorder::Recorder {
public:
  explicit ClockedRecorder(const std::string& path) : Recorder(path, 0) { logprogress = true; }
  void time(uint32_t delta) override { add("time " + std::to_string(delta) + clock()); }
  void endtrack(int16_t number) override { add("endtrack " + std::to_string(number) + clock()); }

private:
  std::string clock() const {
    return " at " + std::to_string(ticks_) + " " + std::to_string(mstime_) + " " + std::to_string(msremainder_);
  }
};

// The record of one read: its first line and its message lines.
std::string describe(const std::string& name, uint16_t options) {
  ClockedRecorder reader(testutil::shareddir() + "/corpus/midi/" + name);
  reader.options_ = options;
  const int result = reader.read();
  uint64_t hash = 14695981039346656037ull;
  std::vector<std::pair<std::string, int>> messages;
  for (const std::string& line : reader.log) {
    for (const char c : line + "\n") {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
    if (line.rfind("error ", 0) != 0 && line.rfind("warning ", 0) != 0) continue;
    if (!messages.empty() && messages.back().first == line) {
      ++messages.back().second;
    } else {
      messages.emplace_back(line, 1);
    }
  }
  char head[160];
  std::snprintf(head, sizeof head, "%s %04X %d %zu %016llx\n", name.c_str(), options, result, reader.log.size(),
                static_cast<unsigned long long>(hash));
  std::string record = head;
  for (const auto& [line, count] : messages) record += "  " + std::to_string(count) + " " + line + "\n";
  return record;
}

constexpr uint16_t kOptions[] = {0x0000, 0x07FD};

// The record file: entries keyed by "name options".
std::map<std::string, std::string> readrecord() {
  std::map<std::string, std::string> entries;
  std::ifstream in(kRecord);
  std::string line, key;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != ' ') {
      std::istringstream fields(line);
      std::string name, options;
      fields >> name >> options;
      key = name + " " + options;
    }
    entries[key] += line + "\n";
  }
  return entries;
}

TEST(ReaderGolden, EveryCorpusFileReadsAsRecorded) {
  VARNIX_REQUIRE_CORPUS();
  std::vector<std::string> names;
  for (const std::string& path : corpus::midifiles()) names.push_back(path.substr(path.rfind('/') + 1));
  ASSERT_FALSE(names.empty());

  const char* update = std::getenv("VARNIX_UPDATE_GOLDEN");
  if (update && *update && std::string(update) != "0") {
    std::ofstream out(kRecord);
    out << "# The plain reader on the shared corpus (tests/reader_golden_test.cpp):\n"
           "# name options result loglines hash, then the messages with their counts.\n";
    for (const std::string& name : names)
      for (const uint16_t options : kOptions) out << describe(name, options);
    GTEST_SKIP() << "record rewritten: " << kRecord;
  }

  const std::map<std::string, std::string> record = readrecord();
  ASSERT_FALSE(record.empty()) << "no record at " << kRecord;
  for (const std::string& name : names) {
    for (const uint16_t options : kOptions) {
      char key[8];
      std::snprintf(key, sizeof key, "%04X", options);
      const auto entry = record.find(name + " " + key);
      if (entry == record.end()) {
        ADD_FAILURE() << name << " " << key << " is not in the record; rewrite it (see the test's comment)";
        continue;
      }
      EXPECT_EQ(describe(name, options), entry->second) << name << " with options " << key;
    }
  }
}

}  // namespace
