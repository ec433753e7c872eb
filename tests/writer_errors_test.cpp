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
    usesmallbuffer();  // gives up the allocated buffer, owns none
    buffer_ = wide;
    bufsize_ = sizeof wide;
  }
};

// A file grows to within 200000 bytes of 2 GiB in big meta events, then the
// row's operation is repeated.  The write that would pass the largest 32-bit
// offset is reported once and closes the file; the writer then takes every
// operation and writes nothing, and nothing aborts.
struct LimitCase {
  const char* name;
  Ops op;
  std::size_t maxbytes;  // the most that one call of op writes
};

class WriterTooLarge : public ::testing::TestWithParam<LimitCase> {};

const std::vector<unsigned char>& text() {
  static const std::vector<unsigned char> bytes(UINT16_MAX, 'x');
  return bytes;
}

TEST_P(WriterTooLarge, ReportsOnceAndStopsAtTheLimit) {
  const LimitCase& c = GetParam();
  auto* w = new WideWriter;
  ASSERT_NE(w->file(), nullptr) << "cannot open /dev/null";
  w->header(0, 1, 96);
  w->track();
  while (w->midilength() < INT32_MAX - 200000) w->meta(1, UINT16_MAX, text().data());
  for (int i = 0; i < 1000000 && w->errors.empty(); ++i) c.op(*w);
  ASSERT_EQ(w->errors, std::vector<std::string>{kTooLarge});
  const int32_t length = w->midilength();
  EXPECT_GT(static_cast<std::size_t>(length), static_cast<std::size_t>(INT32_MAX) - c.maxbytes)
      << "stopped before the limit";
  EXPECT_EQ(w->tell(), length);
  EXPECT_EQ(w->file(), nullptr) << "the file stays open after the report";

  c.op(*w);
  w->meta(1, UINT16_MAX, text().data());
  w->noteon(0, 60, 100);
  w->putbyte(0);
  w->endtrack();
  w->track();
  w->finish();
  EXPECT_EQ(w->midilength(), length);
  EXPECT_EQ(w->errors, std::vector<std::string>{kTooLarge});
  delete w;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterTooLarge,
    ::testing::Values(
        LimitCase{"big_meta_events", [](TestWriter& w) { w.meta(1, UINT16_MAX, text().data()); },
                  UINT16_MAX + 5},
        LimitCase{"notes_under_running_status", [](TestWriter& w) { w.noteon(0, 60, 100); }, 4},
        LimitCase{"sysex_from_memory", [](TestWriter& w) { w.sysex(1000, text().data()); }, 1004},
        LimitCase{"single_bytes", [](TestWriter& w) { w.putbyte(0); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
