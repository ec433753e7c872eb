// What the writer reports when it is misused or its file fails: a file that
// could not be created, a writer used before its header, a file that would
// outgrow the 32-bit offsets.  Each is reported through error(), once, and
// nothing aborts.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "support/bytewriter.h"
#include "support/testutil.h"

namespace {

using bytewriter::Ops;
using bytewriter::TestWriter;

const std::string kNotCreated = "file could not be created";
const std::string kNoHeader = "writing before header(): no reader can read this file";
const std::string kTooLarge = "file too large";

struct ReportCase {
  const char* name;
  bool createfile;  // false: a path in a folder that does not exist
  Ops ops;          // finish() follows
  std::vector<std::string> errors;
};

class WriterReports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(WriterReports, ReportThroughErrorOnce) {
  const ReportCase& c = GetParam();
  const std::string path = c.createfile ? testutil::tmppath("reports") + ".mid"
                                        : testutil::tmpdir() + "/no-such-folder/out.mid";
  auto* w = new TestWriter(path.c_str(), false);
  ASSERT_EQ(w->file() != nullptr, c.createfile);
  c.ops(*w);
  w->finish();
  EXPECT_EQ(w->errors, c.errors);
  delete w;
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterReports,
    ::testing::Values(
        ReportCase{"correct_use_reports_nothing", true,
                   [](TestWriter& w) {
                     w.header(0, 1, 96);
                     w.track();
                     w.noteon(0, 60, 100);
                     w.endtrack();
                     w.track();
                   },
                   {}},
        ReportCase{"finish_without_file", false,
                   [](TestWriter& w) {
                     w.header(0, 1, 96);
                     w.track();
                     w.noteon(0, 60, 100);
                   },
                   {kNotCreated}},
        ReportCase{"finish_without_file_after_no_operation", false, [](TestWriter&) {},
                   {kNotCreated}},
        ReportCase{"track_before_header", true,
                   [](TestWriter& w) {
                     w.track();
                     w.noteon(0, 60, 100);
                     w.track();
                   },
                   {kNoHeader}},
        ReportCase{"event_before_header", true,
                   [](TestWriter& w) {
                     w.time(10);
                     w.tempo(500000);
                     w.gmreset();
                   },
                   {kNoHeader}},
        ReportCase{"lone_track_before_header", true, [](TestWriter& w) { w.track(); },
                   {kNoHeader}},
        ReportCase{"end_of_track_before_header", true, [](TestWriter& w) { w.endtrack(); },
                   {kNoHeader}},
        ReportCase{"header_after_the_report_is_not_reported_again", true,
                   [](TestWriter& w) {
                     w.noteon(0, 60, 100);
                     w.header(0, 1, 96);
                     w.track();
                     w.noteon(0, 60, 100);
                   },
                   {kNoHeader}},
        ReportCase{"reopened_writer_needs_a_header_again", true,
                   [](TestWriter& w) {
                     w.header(0, 1, 96);
                     w.track();
                     w.finish();
                     w.open(w.filename(), nullptr, 2);
                     w.track();
                   },
                   {kNoHeader}}),
    [](const auto& info) { return std::string(info.param.name); });

// A writer whose window is as large as a window can be (65535 bytes), so that
// 2 GiB pass in few file writes.
class WideWriter : public TestWriter {
public:
  WideWriter() : TestWriter("/dev/null", false) {
    static unsigned char wide[UINT16_MAX];  // outlives every writer
    if (ownsbuffer_) delete[] buffer_;
    buffer_ = wide;
    bufsize_ = sizeof wide;
    ownsbuffer_ = 0;
  }
};

// A file grows towards 2 GiB in big meta events.  The write that would pass
// the largest 32-bit offset is reported once and closes the file; the writer
// then takes every operation and writes nothing, and nothing aborts.
TEST(WriterTooLarge, ReportsOnceAndStopsAtTheLimit) {
  auto* w = new WideWriter;
  ASSERT_NE(w->file(), nullptr) << "cannot open /dev/null";
  w->header(0, 1, 96);
  w->track();
  const std::vector<unsigned char> text(UINT16_MAX, 'x');
  // 2^31 bytes hold 32768 events of 65535 bytes and their heads; a few
  // more make sure the limit is passed.
  for (int i = 0; i < 32800 && w->errors.empty(); ++i) w->meta(1, UINT16_MAX, text.data());
  ASSERT_EQ(w->errors, std::vector<std::string>{kTooLarge});
  const int32_t length = w->midilength();
  EXPECT_GT(length, INT32_MAX - UINT16_MAX - 4) << "stopped before the limit";
  EXPECT_EQ(w->tell(), length);
  EXPECT_EQ(w->file(), nullptr) << "the file stays open after the report";

  w->meta(1, UINT16_MAX, text.data());
  w->noteon(0, 60, 100);
  w->sysex(5, text.data());
  w->endtrack();
  w->track();
  w->finish();
  EXPECT_EQ(w->midilength(), length);
  EXPECT_EQ(w->errors, std::vector<std::string>{kTooLarge});
  delete w;
}

}  // namespace
