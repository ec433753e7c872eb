// Inputs found by the fuzz targets (fuzz/), as rows of readable bytes: each
// row is the smallest file that showed the fault and the callbacks the reader
// must deliver for it, over a file (mode 0 and mode 1) and over a block of
// memory.  The minimized inputs themselves are replayed from
// fuzz/regressions/<target>/ by the fuzz_replay_<target> tests.
#include <gtest/gtest.h>

#include <string>

#include "support/mergerecorder.h"
#include "support/recorder.h"
#include "support/testutil.h"

namespace {

using recorder::Recorder;
using testutil::Bytes;
using testutil::hex;

struct Finding {
  const char* name;
  uint16_t options;
  Bytes file;
  const char* expected;  // the log of the whole read
  int result;
};

class FuzzRegression : public testing::TestWithParam<Finding> {};

TEST_P(FuzzRegression, ReadsAsExpectedInEveryMode) {
  const Finding& f = GetParam();
  for (int mode = 0; mode <= 2; ++mode) {
    SCOPED_TRACE(mode == 2 ? "memory block" : "file mode " + std::to_string(mode));
    auto reader = mode == 2 ? std::make_unique<Recorder>(recorder::inmemory, f.file)
                            : std::make_unique<Recorder>(f.file, static_cast<uint8_t>(mode));
    reader->options_ = f.options;
    EXPECT_EQ(reader->read(), f.result);
    EXPECT_EQ(reader->text(), f.expected);
  }
}

const Finding kFindings[] = {
    // Meta data announced beyond the end of the file were handed over as a
    // file region that the file does not hold, and a copier copied fewer
    // bytes than the meta event's length promised.
    // (Their data lie beyond the end of the track too, which now ends the
    // track before anything beyond it is considered.)
    {"meta_data_beyond_file", 0, recorder::smf("00 FF 01 05 'ab'"),
     "header 0 1 96\ntrack 1 6 -1\ntime 0\nwarning 5 bytes garbage at end of track 1\nendtrack 1\nendoffile\n", 1},
    {"raw_meta_beyond_file", SmfReader::rawsystem, recorder::smf("00 FF 01 81 00"),
     "header 0 1 96\ntrack 1 5 -1\ntime 0\nwarning 4 bytes garbage at end of track 1\nendtrack 1\nendoffile\n", 1},
    {"meta_length_beyond_track_and_file", 0,
     recorder::smf({hex("00 FF 01 FF FF FF 7F 00 F8"), hex("00 F8")}),
     "header 1 2 96\ntrack 1 9 -1\ntime 0\nwarning 8 bytes garbage at end of track 1\nendtrack 1\n"
     "track 2 2 -1\ntime 0\ntimingclock\nendtrack 2\nendoffile\n", 1},
};
INSTANTIATE_TEST_SUITE_P(Reader, FuzzRegression, testing::ValuesIn(kFindings),
                         [](const auto& info) { return std::string(info.param.name); });

// The merger located the track after one whose end saturated at the largest
// offset by adding the chunk head's 8 bytes to that offset (a signed
// overflow, caught by the sanitizer build).  A track that runs past the end
// of the file is the last one in it: its events are merged, and the read
// fails where the file ends, as plain reading does.
TEST(FuzzRegressionMerger, TrackAfterASaturatedTrackEndIsMissing) {
  const Bytes file = hex("'MThd' 00000006 0001 0002 0060 'MTrk' FFFFFFFF 00 FF 2F 00");
  for (uint8_t mode = 0; mode <= 1; ++mode) {
    mergerecorder::RecordingMerger merger(file, mode);
    EXPECT_EQ(merger.read(), 0);
    EXPECT_EQ(merger.text(),
              "header 1 2 96\nheader 1 2 96\ntime 0\nendoftrack\nerror unexpected end of file\n"
              "error unexpected end of file\n");
  }
}

}  // namespace
