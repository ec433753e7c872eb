// The reader against an independent MIDI decoder (midicsv) on the shared
// corpus: the channel events, tempos and system-exclusive messages of every
// file, with their tracks and absolute times, must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/recorder.h"

namespace {

// One line per event: "track tick kind values".
class EventList : public recorder::Recorder {
public:
  // With plaincontrol each controller arrives at control under its number, and a pitch-bend-range
  // unit arrives as its three separate controls, which is how midicsv lists them.
  explicit EventList(const std::string& path) : Recorder(path) { options_ = plaincontrol; }
  std::vector<std::string> events;
  int errors = 0;

  // The base class still logs the text, so a failing check can show it through text().
  void error(const char* text) override {
    Recorder::error(text);
    ++errors;
  }
  void noteon(int16_t c, int16_t n, int16_t v) override { put("on", {c, n, v}); }
  void noteoff(int16_t c, int16_t n, int16_t v) override { put("off", {c, n, v}); }
  void control(int16_t c, int16_t n, int16_t v) override { put("cc", {c, n, v}); }
  void program(int16_t c, int16_t p) override { put("program", {c, p}); }
  void pitchbend(int16_t c, int16_t v) override { put("bend", {c, v}); }
  void polyaftertouch(int16_t c, int16_t n, int16_t v) override { put("poly", {c, n, v}); }
  void channelpressure(int16_t c, int16_t v) override { put("pressure", {c, v}); }
  void tempo(uint32_t t) override { put("tempo", {static_cast<long long>(t)}); }
  // A body may arrive in memory, as a region of the file or as a recognised reset. All six
  // callbacks write the same bare "sysex", so only track, tick and order are compared, not the
  // bytes.
  void sysex(int16_t, const unsigned char*) override { put("sysex", {}); }
  void filesysex(FILE*, int32_t, int32_t) override { put("sysex", {}); }
  void gmreset() override { put("sysex", {}); }
  void gsreset() override { put("sysex", {}); }
  void gsexit() override { put("sysex", {}); }
  void xgreset() override { put("sysex", {}); }

private:
  // Must build exactly the line that midicsvevents builds, since the two lists are compared as
  // strings. Note 60 on channel 0 at tick 96 of track 1 with velocity 100 becomes "1 96 on 0 60
  // 100".
  void put(const char* kind, std::initializer_list<long long> values) {
    std::string line = std::to_string(tracknumber_) + " " + std::to_string(ticks_) + " " + kind;
    for (long long v : values) line += " " + std::to_string(v);
    events.push_back(line);
  }
};

// Turns midicsv's output into the lines EventList writes: "1, 96, Note_on_c, 0, 60, 100" becomes
// "1 96 on 0 60 100". Kinds not named below, such as texts and header lines, are dropped, as
// EventList does not record them either.
std::vector<std::string> midicsvevents(const std::string& csv) {
  std::vector<std::string> events;
  std::istringstream in(csv);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    // Splits at every comma, even inside quoted text. That does no harm, because no kind that
    // carries text is used.
    while (std::getline(fields, field, ',')) {
      // For an empty or blank field the search returns npos, and erase then clears the whole
      // field.
      field.erase(0, field.find_first_not_of(' '));
      f.push_back(field);
    }
    // Also guards the access to f[2]; the size tests below do the same for the higher fields.
    if (f.size() < 3) continue;
    const std::string head = f[0] + " " + f[1] + " ";
    const std::string& kind = f[2];
    if (kind == "Note_on_c" && f.size() == 6) {
      // midicsv keeps a note-on with velocity 0 as Note_on_c, while the reader delivers it to
      // noteoff, so it is renamed here.
      events.push_back(head + (f[5] == "0" ? "off " : "on ") + f[3] + " " + f[4] + " " + f[5]);
    } else if (kind == "Note_off_c" && f.size() == 6) {
      events.push_back(head + "off " + f[3] + " " + f[4] + " " + f[5]);
    } else if (kind == "Control_c" && f.size() == 6) {
      events.push_back(head + "cc " + f[3] + " " + f[4] + " " + f[5]);
    } else if (kind == "Program_c" && f.size() == 5) {
      events.push_back(head + "program " + f[3] + " " + f[4]);
    } else if (kind == "Pitch_bend_c" && f.size() == 5) {
      events.push_back(head + "bend " + f[3] + " " + f[4]);
    } else if (kind == "Poly_aftertouch_c" && f.size() == 6) {
      events.push_back(head + "poly " + f[3] + " " + f[4] + " " + f[5]);
    } else if (kind == "Channel_aftertouch_c" && f.size() == 5) {
      events.push_back(head + "pressure " + f[3] + " " + f[4]);
    } else if (kind == "Tempo" && f.size() == 4) {
      // No size test is needed, as only the track and tick of a system-exclusive line are used.
      events.push_back(head + "tempo " + f[3]);
    } else if (kind == "System_exclusive" || kind == "System_exclusive_packet") {
      events.push_back(head + "sysex");
    }
  }
  return events;
}

TEST(Corpus, EventsAgreeWithMidicsv) {
  VARNIX_REQUIRE_CORPUS();
  VARNIX_REQUIRE_MIDICSV();
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(testutil::shareddir() + "/corpus/midi"))
    if (entry.path().extension() == ".mid") files.push_back(entry.path().string());
  // A directory is listed in no fixed order; sorting makes the runs repeatable.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  int compared = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    EventList reader(path);
    const int result = reader.read();
    if (!result) {
      // A file the reader rejects names its fault.
      EXPECT_GT(reader.errors, 0) << reader.text();
      continue;
    }
    // A read that succeeds must not have reported an error on the way.
    EXPECT_EQ(reader.errors, 0);
    const testutil::Run csv = testutil::run("midicsv " + testutil::shellquote(path));
    // midicsv does not decode system common messages inside a track.
    if (csv.status != 0 || csv.out.find("Unknown_event") != std::string::npos) continue;
    EXPECT_EQ(reader.events, midicsvevents(csv.out));
    ++compared;
  }
  // Rejected and skipped files are not counted, so this keeps the test from passing when hardly
  // any file was really compared.
  EXPECT_GT(compared, 50);
}

}  // namespace
