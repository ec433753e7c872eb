// The defaults of the callback table: a class that overrides a few
// operations receives what the defaults hand on to them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recorder.h"

using testutil::Bytes;
using testutil::hex;

namespace {

// The file is written to a temporary path that outlives the reader.
class TempFile {
public:
  explicit TempFile(const Bytes& bytes) : path_(testutil::tmppath("callbacks")) { testutil::writefile(path_, bytes); }
  // Each test declares its TempFile before its reader, so the reader is destroyed first and the
  // file is removed only after that.
  ~TempFile() { std::remove(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

private:
  std::string path_;
};

// Overrides two operations only. A line in the log for a volume or a pitch-bend-range event
// therefore proves that the default of that operation passed it on to control.
class OnlyControlAndTime : public SmfReader {
public:
  explicit OnlyControlAndTime(const char* path) : SmfReader(path, nullptr, 0) {}
  std::vector<std::string> log;
  void control(int16_t channel, int16_t controller, int16_t value) override {
    log.push_back("control " + std::to_string(channel) + " " + std::to_string(controller) + " " +
                  std::to_string(value));
  }
  void time(uint32_t delta) override { log.push_back("time " + std::to_string(delta)); }
};

TEST(DefaultCallbacks, ShortcutsAndPitchBendRangeReachControl) {
  // The third line leans on running status: B1 is written once, and each later triple is delta
  // time, controller, value. So 00 20 02 is expected as "control 1 32 2". Controller 20 at the end
  // has no shortcut and reaches control directly.
  TempFile file(recorder::smf(
      "00 B2 07 64 "                       // volume
      "05 B0 65 00 00 B0 64 00 00 B0 06 0C "  // pitch-bend range 12, one unit
      "00 B1 00 01 00 20 02 00 40 7F 00 64 03 00 65 04 00 14 05"));
  OnlyControlAndTime reader(file.path());
  ASSERT_EQ(reader.read(), 1);
  EXPECT_EQ(reader.log, (std::vector<std::string>{
                            "time 0", "control 2 7 100",
                            // The unit's own time comes first; its two inner
                            // delta times are reported as time(0).
                            "time 5", "control 0 101 0", "time 0", "control 0 100 0", "time 0", "control 0 6 12",
                            "time 0", "control 1 0 1", "time 0", "control 1 32 2", "time 0", "control 1 64 127",
                            "time 0", "control 1 100 3", "time 0", "control 1 101 4", "time 0", "control 1 20 5"}));
}

class OnlyText : public SmfReader {
public:
  explicit OnlyText(const char* path) : SmfReader(path, nullptr, 0) {}
  struct Call {
    int16_t type;
    uint16_t length;
    // Kept as the pointer the reader passed, so that a type without a name can be told from one
    // with a name. The test reads through it after read() has returned.
    const char* name;
    std::string data;
  };
  std::vector<Call> calls;
  void text(int16_t type, uint16_t length, const char* name, const unsigned char* data) override {
    // The length bounds the copy, so the data need no terminating zero. Null data are logged as
    // "(null)", because a std::string must not be built from a null pointer.
    calls.push_back({type, length, name, data ? std::string(reinterpret_cast<const char*>(data), length) : "(null)"});
  }
};

TEST(DefaultCallbacks, TextReceivesTypeLengthNameAndData) {
  TempFile file(recorder::smf("00 FF 03 05 'Hello' 00 FF 0A 02 'ab' 00 FF 01 00 00 FF 7F 01 00"));
  OnlyText reader(file.path());
  ASSERT_EQ(reader.read(), 1);
  // Four meta events are in the track, but type 7F is not a text type and must not arrive here.
  // The empty text of type 1 does make a call, with length 0.
  ASSERT_EQ(reader.calls.size(), 3u);
  EXPECT_EQ(reader.calls[0].type, 3);
  EXPECT_EQ(reader.calls[0].length, 5);
  EXPECT_STREQ(reader.calls[0].name, "trackname");
  EXPECT_EQ(reader.calls[0].data, "Hello");
  EXPECT_EQ(reader.calls[1].type, 10);
  // Type 0A counts as text but has no name of its own, hence the null pointer.
  EXPECT_EQ(reader.calls[1].name, nullptr);
  EXPECT_EQ(reader.calls[1].data, "ab");
  EXPECT_STREQ(reader.calls[2].name, "text");
  EXPECT_EQ(reader.calls[2].length, 0);
}

class OnlyNoteoff : public SmfReader {
public:
  explicit OnlyNoteoff(const char* path) : SmfReader(path, nullptr, 0) {}
  std::vector<std::string> log;
  void noteoff(int16_t channel, int16_t note, int16_t velocity) override {
    log.push_back(std::to_string(channel) + " " + std::to_string(note) + " " + std::to_string(velocity));
  }
};

TEST(DefaultCallbacks, NoteOnWithVelocityZeroIsANoteOff) {
  // Four events on channel 4. Note 60 with velocity 100 goes to noteon and is not logged; after 16
  // ticks running status repeats it with velocity 0, which gives "4 60 0". The real note-off 84 3E
  // 20 gives "4 62 32". The last note-on has velocity 1, the smallest that still counts as a
  // note-on, so it must leave no line.
  TempFile file(recorder::smf("00 94 3C 64 10 3C 00 00 84 3E 20 00 94 40 01"));
  OnlyNoteoff reader(file.path());
  ASSERT_EQ(reader.read(), 1);
  EXPECT_EQ(reader.log, (std::vector<std::string>{"4 60 0", "4 62 32"}));
}

// A file that exercises every kind of event.
Bytes everything() {
  // Keep each event here well formed and the delta times small: one test below expects a read of
  // these bytes to print nothing on standard error. Both system-exclusive bodies lie well before
  // the end of the file, as a body ending the file would reach a file reader through filesysex
  // instead of sysex.
  return recorder::smf({hex("00 FF 03 04 'Name' 00 FF 51 03 07 A1 20 00 FF 58 04 04 02 18 08 00 FF 59 02 00 00 "
                            "00 FF 00 02 00 01 00 FF 20 01 00 00 FF 21 01 00 00 FF 54 05 60 00 00 00 00 "
                            "00 F0 05 7E 7F 09 01 F7 00 F0 03 01 02 F7 00 C0 05 00 B0 07 64 00 B0 14 05 "
                            "00 B0 65 00 00 B0 64 00 00 B0 06 02 00 E0 00 40 00 A0 3C 10 00 D0 20 "
                            "00 90 3C 64 60 80 3C 00 00 F2 00 01 00 F3 01 00 F6 00 F8 00 FA 00 FB 00 FC 00 FE "
                            "00 FF 7F 01 00 00 FF 2F 00"),
                        hex("00 91 3C 64 60 3C 00 00 FF 2F 00")});
}

TEST(DefaultCallbacks, ReaderOverridingNothingReadsSilently) {
  TempFile file(everything());
  SmfReader reader(file.path(), nullptr, 0);
  testing::internal::CaptureStderr();
  // The result is kept and checked after the capture has ended.
  const int result = reader.read();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(result, 1);
}

TEST(DefaultCallbacks, LargePauseWarnsThroughWarning) {
  // The delta time 88 80 80 00 is 8 * 128^3 = 16777216 ticks. It draws a warning only: the read
  // goes on to the F8 and still returns 1.
  TempFile file(recorder::smf("88 80 80 00 F8"));
  SmfReader reader(file.path(), nullptr, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(reader.read(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: Unrealistic large pause found\n");
}

TEST(DefaultCallbacks, ErrorsPrintOnStandardError) {
  // F1 is a status the reader does not accept, so the read fails. The whole captured output is
  // compared, which also shows that the failure is reported once.
  TempFile file(recorder::smf("00 F1"));
  SmfReader reader(file.path(), nullptr, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(reader.read(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: unexpected command byte F1\n");
}

// A memory block reads like the same bytes in a file.
TEST(DefaultCallbacks, MemoryBlockReadsLikeAFile) {
  const Bytes bytes = everything();
  recorder::Recorder fromfile(bytes);
  ASSERT_EQ(fromfile.read(), 1);
  recorder::Recorder frommemory(recorder::inmemory, bytes);
  ASSERT_EQ(frommemory.read(), 1);
  EXPECT_EQ(frommemory.text(), fromfile.text());
  // The second argument 1 has the reader hold the whole file in memory instead of a window of it;
  // the log must not depend on that.
  recorder::Recorder whole(bytes, 1);
  ASSERT_EQ(whole.read(), 1);
  EXPECT_EQ(whole.text(), fromfile.text());
}

}  // namespace
