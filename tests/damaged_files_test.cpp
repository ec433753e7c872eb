// Damaged files, one row each: the bytes, and what reading them delivers
// (callbacks and messages in order) and what copying them writes.  Nothing
// may be lost that the file holds complete, nothing made up from bytes that
// are missing or belong to another chunk, and no failure called success.
//
// Tracks cut by the end of the file deliver every complete event and then
// fail; events that would run past their own track's end are reported as
// garbage and end that track, and the next track is read as usual.  Merged
// reading delivers the same events and messages in time order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/damagedfiles.h"
#include "support/mergerecorder.h"
#include "support/recorder.h"
#include "support/testutil.h"
#include "varnix/smfcopier.h"
#include "varnix/smfwriter.h"

namespace {

using damagedfiles::DamagedFile;
using damagedfiles::kDamagedFiles;
using mergerecorder::RecordingMerger;
using recorder::Recorder;
using testutil::Bytes;
using testutil::hex;

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += (all.empty() ? "" : "; ") + line;
  return all;
}

// The messages of a log, in their order.
std::vector<std::string> messages(const std::vector<std::string>& log) {
  std::vector<std::string> found;
  for (const std::string& line : log)
    if (line.rfind("error ", 0) == 0 || line.rfind("warning ", 0) == 0) found.push_back(line);
  return found;
}

// A copier whose messages land in a log of the recorder's form.
class LoggingCopier : public SmfCopier {
public:
  using SmfCopier::SmfCopier;
  std::vector<std::string> log;
  void error(const char* text) override { log.push_back(std::string("error ") + text); }
  void warning(const char* text) override { log.push_back(std::string("warning ") + text); }
};

class DamagedFiles : public testing::TestWithParam<DamagedFile> {};

TEST_P(DamagedFiles, PlainReadingDeliversWhatTheFileHolds) {
  const DamagedFile& row = GetParam();
  const Bytes file = hex(row.bytes);
  // Through a 1024-byte window, the whole file at once and a memory block.
  for (int source = 0; source <= 2; ++source) {
    SCOPED_TRACE(source == 2 ? "memory block" : "file mode " + std::to_string(source));
    auto reader = source == 2 ? std::make_unique<Recorder>(recorder::inmemory, file)
                              : std::make_unique<Recorder>(file, static_cast<uint8_t>(source));
    EXPECT_EQ(reader->read(), row.result);
    EXPECT_EQ(joined(reader->log), row.plain);
  }
}

TEST_P(DamagedFiles, CopyingWritesOnlyWhatWasRead) {
  const DamagedFile& row = GetParam();
  const std::string in = testutil::tmppath("damaged-in"), out = testutil::tmppath("damaged-out");
  testutil::writefile(in, hex(row.bytes));
  std::vector<std::string> log;
  {
    auto writer = std::make_unique<SmfWriter>(out.c_str());
    LoggingCopier copier(in.c_str(), nullptr, 0);
    copier.setwriter(writer.get());
    EXPECT_EQ(copier.read(), row.result);
    log = copier.log;
  }  // destroying the writer completes the copy
  Recorder plain(hex(row.bytes));
  plain.read();
  EXPECT_EQ(log, messages(plain.log));
  EXPECT_EQ(testutil::tohex(testutil::readfile(out)), testutil::tohex(hex(row.copy)));
  std::remove(in.c_str());
  std::remove(out.c_str());
}

TEST_P(DamagedFiles, MergedReadingDeliversTheSameInTimeOrder) {
  const DamagedFile& row = GetParam();
  ASSERT_NE(row.merged, nullptr) << "the row says what merged reading delivers";
  for (uint8_t mode : {0, 1}) {
    SCOPED_TRACE("file mode " + std::to_string(mode));
    RecordingMerger merger(hex(row.bytes), mode);
    merger.log().clear();
    EXPECT_EQ(merger.read(), row.result);
    EXPECT_EQ(joined(merger.log()), row.merged);
  }
}

INSTANTIATE_TEST_SUITE_P(Reader, DamagedFiles, testing::ValuesIn(kDamagedFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
