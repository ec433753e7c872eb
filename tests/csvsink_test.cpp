// smfdump's CSV writer against the same text made with printf: record heads
// over runs of times that carry into new digits, restart lower, pass 2^32
// or switch between the plain and the merged head, and every kind of field.
#ifdef VARNIX_TEST_CSVSINK

#include "smfdump/csvsink.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The text a CsvSink writes, read back from a memory stream.
class Captured {
public:
  Captured() : file_(open_memstream(&data_, &size_)) {}
  ~Captured() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  FILE* file() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  FILE* file_;
};

// One record head: the merged form has milliseconds.
struct Head {
  uint64_t time;
  uint32_t ms;
  bool merged;
};

constexpr CsvName kNoteOn{"Note_on_c"};

// Record i: its track, then two fields, one from the table and one past it;
// the even records go through record(), the odd ones piece by piece.
std::string expected(const Head& h, std::size_t i) {
  const auto track = static_cast<int32_t>(i % 300);
  const auto a = static_cast<int32_t>(i % 256);
  const int32_t b = -static_cast<int32_t>(i % 20000);
  char line[128];
  if (h.merged)
    std::snprintf(line, sizeof line, "%" PRId32 ", %" PRIu64 ", %" PRIu32 ", Note_on_c, %d, %d\n",
                  track, h.time, h.ms, a, b);
  else
    std::snprintf(line, sizeof line, "%" PRId32 ", %" PRIu64 ", Note_on_c, %d, %d\n", track, h.time,
                  a, b);
  return line;
}

void write(CsvSink& sink, const Head& h, std::size_t i) {
  const auto track = static_cast<int32_t>(i % 300);
  const auto a = static_cast<int32_t>(i % 256);
  const int32_t b = -static_cast<int32_t>(i % 20000);
  if (i % 2 == 0) {
    sink.record(track, h.time, h.ms, h.merged, kNoteOn, {a, b});
    return;
  }
  if (h.merged)
    sink.begin(track, h.time, h.ms, kNoteOn);
  else
    sink.begin(track, h.time, kNoteOn);
  sink.field(a);
  sink.field(b);
  sink.end();
}

std::string expectedrun(const std::vector<Head>& heads) {
  std::string text;
  for (std::size_t i = 0; i < heads.size(); ++i)
    text += expected(heads[i], i);
  return text;
}

std::string written(const std::vector<Head>& heads) {
  Captured out;
  {
    CsvSink sink(out.file());
    for (std::size_t i = 0; i < heads.size(); ++i)
      write(sink, heads[i], i);
  }
  return out.text();
}

// "" when the texts are equal, else the first line where they differ: a
// failure of a long run names one record, not a diff of thousands.
std::string firstdifference(const std::string& got, const std::string& want) {
  std::size_t start = 0;
  for (std::size_t line = 1;; ++line) {
    const std::size_t gotend = got.find('\n', start);
    const std::size_t wantend = want.find('\n', start);
    const std::string a = got.substr(start, gotend == std::string::npos ? gotend : gotend - start);
    const std::string b =
        want.substr(start, wantend == std::string::npos ? wantend : wantend - start);
    if (a != b || gotend != wantend)
      return "line " + std::to_string(line) + ": got \"" + a + "\", want \"" + b + "\"";
    if (gotend == std::string::npos) return "";
    start = gotend + 1;
  }
}

struct HeadRow {
  const char* name;
  std::vector<Head> heads;
};

std::vector<Head> plain(std::vector<uint64_t> times) {
  std::vector<Head> heads;
  for (uint64_t t : times) heads.push_back({t, 0, false});
  return heads;
}

std::vector<Head> merged(std::vector<std::pair<uint64_t, uint32_t>> times) {
  std::vector<Head> heads;
  for (const auto& [t, ms] : times) heads.push_back({t, ms, true});
  return heads;
}

const HeadRow kHeadRows[] = {
    {"from_one_digit_to_two", plain({0, 0, 5, 9, 10, 11, 19, 20})},
    {"carry_into_the_hundreds", plain({95, 99, 100, 101, 199, 200, 999, 1000, 1001})},
    {"step_within_the_hundred", plain({1210, 1234, 1299, 1300, 1377})},
    {"back_to_a_smaller_time", plain({120, 5, 130, 12, 9, 0, 10})},
    {"two_digits_down_to_one", plain({15, 5, 15})},
    {"past_two_to_the_32", plain({4294967290u, 4294967295u, 4294967296u, 4294967299u, 4294967300u,
                                  18446744073709551615u})},
    {"ticks_and_ms_apart",
     merged({{0, 0}, {1, 0}, {2, 1}, {2, 2}, {9, 9}, {10, 9}, {10, 10}, {99, 100}, {100, 100}})},
    {"ms_carries_alone", merged({{500, 98}, {500, 99}, {501, 100}, {502, 101}})},
    {"plain_and_merged_heads_mixed",
     {{0, 0, true},
      {0, 0, false},
      {12, 12, true},
      {12, 12, false},
      {13, 12, true},
      {14, 13, false}}},
    {"milliseconds_at_the_largest", merged({{7, 4294967294u}, {8, 4294967295u}, {9, 0}})},
};

class CsvSinkHeads : public ::testing::TestWithParam<HeadRow> {};

TEST_P(CsvSinkHeads, WriteTheTimesAsPrintfDoes) {
  EXPECT_EQ(firstdifference(written(GetParam().heads), expectedrun(GetParam().heads)), "");
}

INSTANTIATE_TEST_SUITE_P(Times, CsvSinkHeads, ::testing::ValuesIn(kHeadRows),
                         [](const auto& info) { return info.param.name; });

// Long runs of the kinds of steps a dump makes: mostly small, sometimes
// large, sometimes back to the start of a track; long enough to fill the
// buffer many times.
TEST(CsvSinkRuns, WriteLongRunsOfStepsAsPrintfDoes) {
  for (bool merged : {false, true}) {
    std::vector<Head> heads;
    uint64_t time = 0;
    uint64_t ms = 0;
    uint32_t seed = 12345;
    for (int i = 0; i < 200000; ++i) {
      seed = seed * 1103515245u + 12345u;
      const uint32_t r = seed >> 8;
      if (r % 997 == 0)
        time = 0, ms = 0;
      else if (r % 89 == 0)
        time += r % 100000, ms += r % 5000;
      else
        time += r % 7 == 0 ? 0 : r % 130, ms += (r >> 4) % 3;
      heads.push_back({time, static_cast<uint32_t>(ms), merged});
    }
    EXPECT_EQ(firstdifference(written(heads), expectedrun(heads)), "")
        << (merged ? "merged" : "plain");
  }
}

TEST(CsvSinkFields, WriteNumbersAndBytesAsPrintfDoes) {
  static constexpr CsvName kValues{"Values"};
  const int32_t values[] = {0,   1,    9,     10,   99, 100, 127,  255,       256,
                            999, 1000, 16383, 8191, -1, -7,  -256, INT32_MAX, INT32_MIN};
  std::string numbers;
  for (int32_t v : values) numbers += ", " + std::to_string(v);
  Captured out;
  std::string want;
  {
    CsvSink sink(out.file());
    sink.begin(0, 0, kValues);
    for (int32_t v : values) sink.field(v);
    std::vector<unsigned char> all;
    std::string bytes;
    for (int b = 0; b < 256; ++b) {
      all.push_back(static_cast<unsigned char>(b));
      bytes += ", " + std::to_string(b);
    }
    sink.bytes(all.data(), all.size());
    sink.word("\"minor\"");
    sink.end();
    want += "0, 0, Values" + numbers + bytes + ", \"minor\"\n";
    // More fields than one record takes in one go, and none at all.
    sink.record(7, 4294967296u, 12, true, kValues,
                {0, 1, 9, 10, 99, 100, 127, 255, 256, 999, 1000, 16383, 8191, -1, -7, -256,
                 INT32_MAX, INT32_MIN});
    want += "7, 4294967296, 12, Values" + numbers + "\n";
    sink.record(65535, 0, 0, false, kValues, {});
    want += "65535, 0, Values\n";
  }
  EXPECT_EQ(out.text(), want);
}

}  // namespace

#endif
