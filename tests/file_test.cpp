// SmfFile: where the buffer window sits, when it meets the file, what it
// refuses, and how failures of the file are reported.
//
// Most tests hand the object a stream made with glibc's fopencookie over a
// block of memory, so that the reads and writes the object makes reach the
// cookie, where the test can see, count or fail them.  The streams are
// unbuffered, so stdio keeps nothing back: a write of the object is one call
// of the cookie, and a read is a run of one-byte calls, which the cookie logs
// as one read from the seek before it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/testutil.h"
#include "varnix/smffile.h"

namespace {

using testutil::Bytes;

const char* const kWriteError = "write error (maybe disk full)";

// A file in memory behind a FILE*.
class Cookie {
public:
  struct Io {
    long pos;
    std::size_t size;
    bool operator==(const Io& o) const { return pos == o.pos && size == o.size; }
  };

  explicit Cookie(Bytes content = {}) : data(std::move(content)) {}
  Cookie(const Cookie&) = delete;
  Cookie& operator=(const Cookie&) = delete;

  // A stream over this cookie; the caller closes it.
  FILE* open(const char* mode) {
    cookie_io_functions_t io{&Cookie::readcb, &Cookie::writecb, &Cookie::seekcb, &Cookie::closecb};
    FILE* f = fopencookie(this, mode, io);
    if (f) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
  }

  Bytes data;
  long pos = 0;
  std::vector<Io> reads;   // reads that delivered bytes: where, how many
  std::vector<Io> writes;  // writes that were accepted
  int writeattempts = 0;
  bool failread = false;
  bool failwrite = false;
  bool closed = false;

private:
  bool seeked_ = true;  // the next read starts a new entry of `reads`

  static ssize_t readcb(void* c, char* buf, size_t size) {
    auto* self = static_cast<Cookie*>(c);
    if (self->failread) {
      errno = EIO;
      return -1;
    }
    const long left = static_cast<long>(self->data.size()) - self->pos;
    const std::size_t n = left <= 0 ? 0 : std::min(size, static_cast<std::size_t>(left));
    if (n == 0) return 0;
    std::memcpy(buf, self->data.data() + self->pos, n);
    if (self->seeked_ || self->reads.empty()) self->reads.push_back({self->pos, 0});
    self->reads.back().size += n;
    self->seeked_ = false;
    self->pos += static_cast<long>(n);
    return static_cast<ssize_t>(n);
  }
  static ssize_t writecb(void* c, const char* buf, size_t size) {
    auto* self = static_cast<Cookie*>(c);
    ++self->writeattempts;
    if (self->failwrite) {
      errno = ENOSPC;
      return 0;
    }
    const std::size_t end = static_cast<std::size_t>(self->pos) + size;
    if (self->data.size() < end) self->data.resize(end);
    std::memcpy(self->data.data() + self->pos, buf, size);
    self->writes.push_back({self->pos, size});
    self->pos += static_cast<long>(size);
    return static_cast<ssize_t>(size);
  }
  static int seekcb(void* c, off64_t* offset, int whence) {
    auto* self = static_cast<Cookie*>(c);
    long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->pos : static_cast<long>(self->data.size());
    if (base + *offset < 0) return -1;
    self->pos = static_cast<long>(base + *offset);
    *offset = self->pos;
    self->seeked_ = true;
    return 0;
  }
  static int closecb(void* c) {
    static_cast<Cookie*>(c)->closed = true;
    return 0;
  }
};

std::ostream& operator<<(std::ostream& out, const Cookie::Io& io) {
  return out << "{" << io.pos << ", " << io.size << "}";
}

// Closes a stream at the end of a scope.  Declared before the SmfFile that
// adopts the stream, it outlives that object, which may still touch its
// attached file when it is destroyed.
struct Stream {
  explicit Stream(FILE* file) : fp(file) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (fp) std::fclose(fp);
  }
  FILE* fp;
};

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 13 + 1);
  return b;
}

// Shows the window and records reports; closes (and so reports) while the
// recording is still there.
class ProbeFile : public SmfFile {
public:
  using SmfFile::SmfFile;
  ~ProbeFile() override { close(); }
  void error(const char* text) override { errors.emplace_back(text); }
  void warning(const char* text) override { warnings.emplace_back(text); }
  uint16_t winlen() const { return winlen_; }
  int32_t winstart() const { return winstart_; }

  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Stores `n` bytes of `pattern` at `pos` through the window.
bool store(SmfFile& f, int32_t pos, uint16_t n, unsigned char pattern) {
  unsigned char* p = f.window(pos, n);
  if (!p) return false;
  std::memset(p, pattern, n);
  return true;
}

TEST(FileOpen, WithoutAFileTheInternalBufferServes) {
  ProbeFile none(nullptr, nullptr, 0);
  EXPECT_EQ(none.file(), nullptr);
  EXPECT_EQ(none.bufsize(), 16);
  EXPECT_EQ(none.midilength(), 0);
  EXPECT_EQ(none.window(0, 1), nullptr);
  none.close();
  EXPECT_EQ(none.open(nullptr, nullptr, 2), 0);
  EXPECT_EQ(none.bufsize(), 16);

  const std::string missing = testutil::tmpdir() + "/no-such-folder/in.mid";
  ProbeFile unopened(missing.c_str(), nullptr, 0);
  EXPECT_EQ(unopened.file(), nullptr);
  EXPECT_EQ(unopened.filename(), missing.c_str());
  EXPECT_EQ(unopened.bufsize(), 16);
}

// Mode 1 keeps a file of 1 to 32767 bytes whole in a buffer of its size; any
// other file, and mode 0, get the 1024-byte window.
TEST(FileOpen, BufferSizeByModeAndLength) {
  struct Row {
    std::size_t length;
    uint8_t mode;
    uint16_t bufsize;
  };
  const Row rows[] = {
      {100, 1, 100}, {1, 1, 1},       {32767, 1, 32767}, {32768, 1, 1024},
      {0, 1, 1024},  {100, 0, 1024},  {100, 7, 1024},    {0, 0, 1024},
  };
  for (const Row& row : rows) {
    Cookie cookie(counting(row.length));
    FILE* fp = cookie.open("r");
    ASSERT_NE(fp, nullptr);
    {
      ProbeFile f(nullptr, fp, row.mode);
      EXPECT_EQ(f.bufsize(), row.bufsize) << row.length << " bytes, mode " << int{row.mode};
      EXPECT_EQ(f.midilength(), static_cast<int32_t>(row.length));
    }
    std::fclose(fp);
  }
}

TEST(FileRead, ModeOneReadsTheFileOnce) {
  const Bytes content = counting(100);
  Cookie cookie(content);
  Stream stream(cookie.open("r"));
  FILE* fp = stream.fp;
  ProbeFile f(nullptr, fp, 1);
  ASSERT_EQ(f.bufsize(), 100);
  EXPECT_EQ(cookie.reads, (std::vector<Cookie::Io>{{0, 100}}));

  const unsigned char* p = f.window(40, 60);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(0, std::memcmp(p, content.data() + 40, 60));
  ASSERT_NE(f.window(0, 100), nullptr);
  EXPECT_EQ(f.window(41, 60), nullptr) << "past the end";
  EXPECT_EQ(f.window(0, 101), nullptr);
  EXPECT_EQ(cookie.reads.size(), 1u) << "every range is served from memory";
  f.close();
}

TEST(FileRead, WindowIsServedFromOneReadOfTheFile) {
  const Bytes content = counting(3000);
  Cookie cookie(content);
  Stream stream(cookie.open("r"));
  FILE* fp = stream.fp;
  ProbeFile f(nullptr, fp, 0);
  EXPECT_TRUE(cookie.reads.empty());
  EXPECT_EQ(f.available(-1), 0);
  EXPECT_EQ(f.available(0), 1024);
  EXPECT_EQ(f.available(2990), 10);
  EXPECT_EQ(f.available(3000), 0);

  const unsigned char* p = f.window(2500, 10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(0, std::memcmp(p, content.data() + 2500, 10));
  EXPECT_EQ(cookie.reads, (std::vector<Cookie::Io>{{0, 3000}})) << "the file is smaller than a block";
  EXPECT_EQ(f.winstart(), 2500);
  EXPECT_EQ(f.winlen(), 500);

  p = f.window(2995, 5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(0, std::memcmp(p, content.data() + 2995, 5));
  EXPECT_EQ(f.window(2990, 20), nullptr);
  EXPECT_EQ(f.window(0, 1025), nullptr);
  EXPECT_EQ(f.window(-1, 1), nullptr);

  for (const int32_t pos : {1000, 1900, 999, 0, 1976}) {
    p = f.window(pos, 1024);
    ASSERT_NE(p, nullptr) << pos;
    EXPECT_EQ(0, std::memcmp(p, content.data() + pos, 1024)) << pos;
  }
  EXPECT_EQ(cookie.reads.size(), 1u) << "every window comes from the block";
  f.close();
}

TEST(FileRead, FailedReadRefusesAndEmptiesTheWindow) {
  const Bytes content = counting(200000);
  Cookie cookie(content);
  Stream stream(cookie.open("r"));
  FILE* fp = stream.fp;
  ProbeFile f(nullptr, fp, 0);
  ASSERT_NE(f.window(0, 10), nullptr);
  cookie.failread = true;
  EXPECT_EQ(f.window(150000, 10), nullptr);
  EXPECT_EQ(f.winlen(), 0);
  EXPECT_EQ(f.window(65530, 10), nullptr) << "half of it lies in a block that cannot be read";
  const unsigned char* p = f.window(10, 10);
  ASSERT_NE(p, nullptr) << "bytes read before are still there";
  EXPECT_EQ(0, std::memcmp(p, content.data() + 10, 10));
  f.close();
}

TEST(FileMemory, TheBlockIsTheWindow) {
  unsigned char block[5] = {1, 2, 3, 4, 5};
  ProbeFile f(block, 5, 0);
  EXPECT_EQ(f.file(), nullptr);
  EXPECT_EQ(f.midilength(), 5);
  EXPECT_EQ(f.bufsize(), 5);
  EXPECT_EQ(f.window(0, 5), block);
  EXPECT_EQ(f.window(2, 3), block + 2);
  EXPECT_EQ(f.window(1, 5), nullptr);
  EXPECT_EQ(f.window(5, 1), nullptr);
  EXPECT_EQ(f.window(-1, 1), nullptr);
  EXPECT_EQ(f.available(3), 2);
  EXPECT_EQ(f.available(5), 0);

  ProbeFile negative(block, -3, 0);
  EXPECT_EQ(negative.midilength(), 0);
  EXPECT_EQ(negative.window(0, 1), nullptr);
  ProbeFile absent(static_cast<unsigned char*>(nullptr), 5, 0);
  EXPECT_EQ(absent.midilength(), 0);
  EXPECT_EQ(absent.window(0, 1), nullptr);

  // An owned block is released by close (the leak checker watches this).
  auto* owned = new unsigned char[8]();
  ProbeFile own(owned, 8, 1);
  EXPECT_EQ(own.window(0, 8), owned);
  own.close();
  EXPECT_EQ(own.window(0, 1), nullptr);
}

TEST(FileWrite, RangesMustJoinWhatWasWritten) {
  Cookie cookie;
  Stream stream(cookie.open("w+"));
  FILE* fp = stream.fp;
  ProbeFile f(nullptr, fp, 2);
  EXPECT_EQ(f.midilength(), 0);
  EXPECT_EQ(f.available(f.midilength()), f.bufsize());
  EXPECT_EQ(f.bufsize(), 1024);
  EXPECT_EQ(f.window(1, 1), nullptr) << "would leave a gap";
  EXPECT_EQ(f.window(0, 1025), nullptr);
  EXPECT_EQ(f.window(-1, 1), nullptr);
  ASSERT_TRUE(store(f, 0, 64, 0x11));
  EXPECT_EQ(f.midilength(), 64);
  EXPECT_EQ(f.available(64), 1024);
  EXPECT_EQ(f.available(65), 0);
  EXPECT_EQ(f.window(f.midilength() + 1, 1), nullptr);
  EXPECT_EQ(f.midilength(), 64) << "a refused range changes nothing";
  EXPECT_EQ(cookie.writeattempts, 0);
  f.close();
}

TEST(FileWrite, StoresInsideTheWindowReachTheFileInOneWrite) {
  Cookie cookie;
  Stream stream(cookie.open("w+"));
  FILE* fp = stream.fp;
  ProbeFile f(nullptr, fp, 2);
  unsigned char* first = f.window(0, 64);
  ASSERT_NE(first, nullptr);
  std::memcpy(first, counting(64).data(), 64);
  unsigned char* patch = f.window(10, 2);
  EXPECT_EQ(patch, first + 10);
  ASSERT_NE(patch, nullptr);
  patch[0] = 0xAA;
  patch[1] = 0xBB;
  EXPECT_EQ(f.midilength(), 64);
  EXPECT_TRUE(cookie.writes.empty());
  f.close();
  Bytes expected = counting(64);
  expected[10] = 0xAA;
  expected[11] = 0xBB;
  EXPECT_EQ(cookie.writes, (std::vector<Cookie::Io>{{0, 64}}));
  EXPECT_EQ(testutil::tohex(cookie.data), testutil::tohex(expected));
  EXPECT_TRUE(f.errors.empty());
}

// The window goes out when the next range does not fit or lies elsewhere,
// not when the buffer happens to be full; a back-patch holds just itself.
TEST(FileWrite, WindowIsWrittenWhenTheNextRangeCannotJoinIt) {
  Cookie cookie;
  Stream stream(cookie.open("w+"));
  FILE* fp = stream.fp;
  ProbeFile f(nullptr, fp, 2);
  for (int32_t pos = 0; pos < 1020; pos += 10) ASSERT_TRUE(store(f, pos, 10, 0x22));
  EXPECT_TRUE(cookie.writes.empty());
  ASSERT_TRUE(store(f, 1020, 10, 0x33));
  EXPECT_EQ(cookie.writes, (std::vector<Cookie::Io>{{0, 1020}}));
  ASSERT_TRUE(store(f, 1030, 10, 0x33));

  ASSERT_TRUE(store(f, 4, 4, 0x44));  // a back-patch
  EXPECT_EQ(cookie.writes, (std::vector<Cookie::Io>{{0, 1020}, {1020, 20}}));
  EXPECT_EQ(f.winstart(), 4);
  EXPECT_EQ(f.winlen(), 4);

  ASSERT_TRUE(store(f, f.midilength(), 10, 0x55));
  EXPECT_EQ(cookie.writes, (std::vector<Cookie::Io>{{0, 1020}, {1020, 20}, {4, 4}}));
  f.close();
  EXPECT_EQ(cookie.writes, (std::vector<Cookie::Io>{{0, 1020}, {1020, 20}, {4, 4}, {1040, 10}}));

  Bytes expected(1050, 0x22);
  std::memset(expected.data() + 1020, 0x33, 20);
  std::memset(expected.data() + 4, 0x44, 4);
  std::memset(expected.data() + 1040, 0x55, 10);
  EXPECT_EQ(testutil::tohex(cookie.data), testutil::tohex(expected));
}

TEST(FileWrite, FailedFlushKeepsTheWindow) {
  Cookie cookie;
  Stream stream(cookie.open("w+"));
  FILE* fp = stream.fp;
  ProbeFile f(nullptr, fp, 2);
  ASSERT_TRUE(store(f, 0, 64, 0x66));
  cookie.failwrite = true;
  f.flush();
  EXPECT_EQ(f.errors, (std::vector<std::string>{kWriteError}));
  EXPECT_EQ(f.winlen(), 64);
  cookie.failwrite = false;
  f.flush();
  EXPECT_EQ(f.winlen(), 0);
  EXPECT_EQ(cookie.writes, (std::vector<Cookie::Io>{{0, 64}}));
  EXPECT_EQ(testutil::tohex(cookie.data), testutil::tohex(Bytes(64, 0x66)));
  EXPECT_EQ(f.errors.size(), 1u);
  f.close();
}

// A window that cannot be written when the next range needs the buffer is
// lost; the writing goes on and later windows reach the file.
TEST(FileWrite, FailedWriteBackIsReportedAndWritingGoesOn) {
  Cookie cookie;
  Stream stream(cookie.open("w+"));
  FILE* fp = stream.fp;
  ProbeFile f(nullptr, fp, 2);
  ASSERT_TRUE(store(f, 0, 1000, 0x77));
  cookie.failwrite = true;
  ASSERT_TRUE(store(f, 1000, 100, 0x88));
  EXPECT_EQ(f.errors, (std::vector<std::string>{kWriteError}));
  EXPECT_EQ(f.winstart(), 1000);
  EXPECT_EQ(f.winlen(), 100);
  cookie.failwrite = false;
  f.close();
  EXPECT_EQ(cookie.writes, (std::vector<Cookie::Io>{{1000, 100}}));
  EXPECT_EQ(f.errors.size(), 1u);
}

TEST(FileWrite, WithoutAFileTheBytesAreCountedAndDiscarded) {
  ProbeFile f(nullptr, nullptr, 2);
  EXPECT_EQ(f.bufsize(), 16);
  for (int32_t pos = 0; pos < 100; pos += 10) ASSERT_TRUE(store(f, pos, 10, 0x12));
  EXPECT_EQ(f.midilength(), 100);
  f.flush();
  EXPECT_EQ(f.winlen(), 0);
  EXPECT_TRUE(f.errors.empty());
}

TEST(FileClose, OwnedFileIsClosedAdoptedFileStaysOpen) {
  const std::string path = testutil::tmppath("owned") + ".bin";
  ProbeFile owned(path.c_str(), nullptr, 2);
  ASSERT_NE(owned.file(), nullptr);
  ASSERT_TRUE(store(owned, 0, 3, 0x5A));
  owned.close();
  EXPECT_EQ(owned.file(), nullptr);
  EXPECT_EQ(testutil::tohex(testutil::readfile(path)), "5A 5A 5A");
  EXPECT_EQ(owned.midilength(), 3) << "kept after close";
  EXPECT_EQ(owned.window(3, 1), nullptr) << "no buffer after close";
  owned.close();

  Cookie cookie;
  FILE* fp = cookie.open("w+");
  {
    ProbeFile adopted(nullptr, fp, 2);
    ASSERT_TRUE(store(adopted, 0, 3, 0x5B));
    adopted.close();
    EXPECT_EQ(adopted.file(), fp);
    EXPECT_FALSE(cookie.closed);
    adopted.close();
    EXPECT_EQ(cookie.writes, (std::vector<Cookie::Io>{{0, 3}}));
    EXPECT_TRUE(adopted.errors.empty());
  }
  EXPECT_FALSE(cookie.closed) << "destruction leaves it open too";
  EXPECT_EQ(std::fputc('!', fp), '!');
  std::fclose(fp);
  EXPECT_TRUE(cookie.closed);
}

// Once closed, the object is done with an adopted file: what its owner does
// with the stream afterwards (write, close) is none of its business, and a
// later close or the destruction must not touch the stream again (after the
// owner's fclose it no longer exists).  The stream here is buffered, so an
// fflush by the object would show as a write of the owner's byte.
TEST(FileClose, ClosedObjectLeavesAnAdoptedFileAlone) {
  Cookie cookie;
  Stream stream(cookie.open("w+"));
  ASSERT_EQ(std::setvbuf(stream.fp, nullptr, _IOFBF, 4096), 0);
  ProbeFile f(nullptr, stream.fp, 2);
  ASSERT_TRUE(store(f, 0, 3, 0x5C));
  f.close();
  const std::size_t written = cookie.writes.size();
  ASSERT_EQ(std::fputc('!', stream.fp), '!');
  f.close();
  EXPECT_EQ(cookie.writes.size(), written) << "the second close flushed the owner's stream";
}

TEST(FileClose, FailedFinalWriteBackIsReportedOnce) {
  Cookie cookie;
  Stream stream(cookie.open("w+"));
  FILE* fp = stream.fp;
  ProbeFile f(nullptr, fp, 2);
  ASSERT_TRUE(store(f, 0, 64, 0x99));
  cookie.failwrite = true;
  f.close();
  EXPECT_EQ(f.errors, (std::vector<std::string>{kWriteError}));
  const int attempts = cookie.writeattempts;
  cookie.failwrite = false;
  f.close();
  EXPECT_EQ(cookie.writeattempts, attempts) << "the second close writes nothing";
  EXPECT_EQ(f.errors.size(), 1u);
}

// /dev/full takes the bytes into the stream's own buffer and fails when the
// file is closed, so the report has to come from the closing.
TEST(FileClose, ClosingAWrittenFileThatFailsIsReported) {
  VARNIX_SKIP_UNLESS(testutil::fileexists("/dev/full"), "/dev/full is not available");
  ProbeFile f("/dev/full", nullptr, 2);
  ASSERT_NE(f.file(), nullptr);
  ASSERT_TRUE(store(f, 0, 64, 0x01));
  f.close();
  EXPECT_EQ(f.errors, (std::vector<std::string>{kWriteError}));
  EXPECT_EQ(f.file(), nullptr);
}

TEST(FileReports, DefaultsPrintOnStandardError) {
  SmfFile f(nullptr, nullptr, 0);
  ::testing::internal::CaptureStderr();
  f.error("bad thing");
  f.warning("odd thing");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: bad thing\nwarning: odd thing\n");
}

TEST(FileVersion, NamesLibraryVersionAndDate) {
  const std::string banner = SmfFile::version();
  EXPECT_NE(banner.find("varnix"), std::string::npos) << banner;
  EXPECT_NE(banner.find("v1.15"), std::string::npos) << banner;
  EXPECT_NE(banner.find("(Oct 05 1999)"), std::string::npos) << banner;
  EXPECT_EQ(banner.find('\n'), std::string::npos) << "one line";
}

// ------------------------------------------------------------ read-ahead

// A 300000-byte file read in 64 KiB blocks: blocks start at 0, 65536,
// 131072, 196608 and 262144 (37856 bytes).
constexpr std::size_t kBlockFileLength = 300000;

struct BlockRow {
  const char* name;
  int32_t pos;
  uint16_t n;
  std::vector<Cookie::Io> reads;  // what the window placement reads
};

void PrintTo(const BlockRow& row, std::ostream* out) { *out << row.name; }

class FileBlocks : public ::testing::TestWithParam<BlockRow> {};

TEST_P(FileBlocks, WindowHoldsTheFileBytesAndReadsOnlyItsBlocks) {
  const BlockRow& row = GetParam();
  const Bytes content = counting(kBlockFileLength);
  Cookie cookie(content);
  Stream stream(cookie.open("r"));
  ProbeFile f(nullptr, stream.fp, 0);
  const unsigned char* p = f.window(row.pos, row.n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(0, std::memcmp(p, content.data() + row.pos, row.n));
  EXPECT_EQ(cookie.reads, row.reads);
  EXPECT_EQ(f.winstart(), row.pos);
  EXPECT_GE(f.winlen(), row.n);
  EXPECT_LE(f.winlen(), f.available(row.pos));
  // Every byte the window holds beyond the range is the file's too.
  EXPECT_EQ(0, std::memcmp(p, content.data() + row.pos, f.winlen()));
}

INSTANTIATE_TEST_SUITE_P(
    Edges, FileBlocks,
    ::testing::Values(
        BlockRow{"inside_the_first_block", 100, 1024, {{0, 65536}}},
        BlockRow{"ending_at_a_block_edge", 64512, 1024, {{0, 65536}}},
        BlockRow{"starting_at_a_block_edge", 65536, 1024, {{65536, 65536}}},
        BlockRow{"one_byte_across_an_edge", 65535, 2, {{0, 65536}, {65536, 65536}}},
        BlockRow{"a_whole_window_across_an_edge", 131000, 1024, {{65536, 65536}, {131072, 65536}}},
        BlockRow{"into_the_short_last_block", 262100, 100, {{196608, 65536}, {262144, 37856}}},
        BlockRow{"the_last_byte", 299999, 1, {{262144, 37856}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileBlocksRead, AWalkThroughTheFileReadsEachBlockOnce) {
  const Bytes content = counting(kBlockFileLength);
  Cookie cookie(content);
  Stream stream(cookie.open("r"));
  ProbeFile f(nullptr, stream.fp, 0);
  for (int32_t pos = 0; pos < static_cast<int32_t>(content.size()); pos += 3) {
    const uint16_t n = std::min<uint16_t>(7, f.available(pos));
    const unsigned char* p = f.window(pos, n);
    ASSERT_NE(p, nullptr) << pos;
    ASSERT_EQ(0, std::memcmp(p, content.data() + pos, n)) << pos;
  }
  EXPECT_EQ(cookie.reads, (std::vector<Cookie::Io>{
                              {0, 65536}, {65536, 65536}, {131072, 65536}, {196608, 65536}, {262144, 37856}}));
}

// Reads of `n` bytes, `stride` apart, that go round `places` places of a
// file of `length` bytes in turn, as a merger goes round its tracks, `steps`
// times; the number of reads of the file.  `blocks` gets how many distinct
// blocks of `1 << shift` bytes the windows touched.
std::size_t roundreads(int32_t streams, int32_t places, int32_t steps, uint16_t n = 10, int32_t stride = 10,
                       std::size_t length = kBlockFileLength, int shift = 11, std::size_t* blocks = nullptr) {
  const Bytes content = counting(length);
  Cookie cookie(content);
  Stream stream(cookie.open("r"));
  ProbeFile f(nullptr, stream.fp, 0);
  if (streams > 0) {
    EXPECT_EQ(f.readahead(streams), 1);
  }
  std::set<int32_t> touched;
  const int32_t spacing = static_cast<int32_t>(content.size()) / places;
  for (int32_t step = 0; step < steps && step * stride + n <= spacing; ++step) {
    for (int32_t place = 0; place < places; ++place) {
      const int32_t pos = place * spacing + step * stride;
      const unsigned char* p = f.window(pos, n);
      if (!p || std::memcmp(p, content.data() + pos, n) != 0) {
        ADD_FAILURE() << "wrong window at " << pos << " with " << streams << " streams";
        return 0;
      }
      touched.insert(pos >> shift);
      touched.insert((pos + n - 1) >> shift);
    }
  }
  if (blocks) *blocks = touched.size();
  return cookie.reads.size();
}

TEST(FileBlocksRead, EachStreamKeepsABlockOfItsOwn) {
  EXPECT_EQ(roundreads(4, 4, 200), 4u) << "one read per place";
  EXPECT_EQ(roundreads(0, 4, 10), 40u) << "two blocks for four places: every turn reads again";
  // So many streams shrink the blocks to 2 KiB: the file's 147 blocks fit
  // the budget, and each is read once.
  EXPECT_EQ(roundreads(5000, 3000, 200), 147u);
}

TEST(FileBlocksRead, WindowsAcrossBlockEdgesDoNotPushOutOtherStreamsBlocks) {
  // A thousand streams in a file twice the budget, each looking a whole
  // window ahead, so that most looks straddle two 2 KiB blocks.  A stream
  // that evicts another's live block sets off a chain of rereads round all
  // streams (many reads per block); a few rereads where the blocks run
  // short are all that may remain.
  std::size_t blocks = 0;
  const std::size_t reads = roundreads(1000, 1000, 100, 1024, 100, std::size_t{8} << 20, 11, &blocks);
  EXPECT_GT(blocks, 3000u);
  EXPECT_LE(reads, blocks * 3 / 2);
}

TEST(FileBlocksRead, AnAdoptedFileIsReadFromItsStartWhereverItStood) {
  const Bytes content = counting(kBlockFileLength);
  Cookie cookie(content);
  Stream stream(cookie.open("r"));
  ASSERT_EQ(std::fseek(stream.fp, 12345, SEEK_SET), 0);
  ProbeFile f(nullptr, stream.fp, 0);
  EXPECT_EQ(f.midilength(), static_cast<int32_t>(kBlockFileLength));
  const unsigned char* p = f.window(0, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(0, std::memcmp(p, content.data(), 16));
  p = f.window(70000, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(0, std::memcmp(p, content.data() + 70000, 16));
}

TEST(FileBlocksRead, AFileThatShrinksWhileReadFailsCleanly) {
  const std::string path = testutil::tmppath("shrinking");
  const Bytes content = counting(kBlockFileLength);
  testutil::writefile(path, content);
  ProbeFile f(path.c_str(), nullptr, 0);
  ASSERT_NE(f.window(0, 10), nullptr);
  ASSERT_EQ(::truncate(path.c_str(), 100000), 0);
  EXPECT_EQ(f.window(150000, 10), nullptr) << "the bytes are gone";
  EXPECT_EQ(f.winlen(), 0);
  EXPECT_EQ(f.window(99990, 20), nullptr) << "its block was read short";
  const unsigned char* p = f.window(99990, 10);
  ASSERT_NE(p, nullptr) << "what is left is still served";
  EXPECT_EQ(0, std::memcmp(p, content.data() + 99990, 10));
  p = f.window(65530, 10);
  ASSERT_NE(p, nullptr) << "across the edge into the short block";
  EXPECT_EQ(0, std::memcmp(p, content.data() + 65530, 10));
  f.close();
  std::remove(path.c_str());
}

// A pipe has no length to find: nothing of it is read through the window
// (a tool reads such a stream into memory first).
TEST(FileBlocksRead, AStreamThatCannotSeekOffersNoBytes) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const Bytes content = counting(100);
  ASSERT_EQ(::write(ends[1], content.data(), content.size()), 100);
  ::close(ends[1]);
  Stream stream(::fdopen(ends[0], "rb"));
  ASSERT_NE(stream.fp, nullptr);
  ProbeFile f(nullptr, stream.fp, 0);
  EXPECT_EQ(f.midilength(), 0);
  EXPECT_EQ(f.available(0), 0);
  EXPECT_EQ(f.window(0, 1), nullptr);
  EXPECT_EQ(f.fetchbyte(0), -1);
  EXPECT_EQ(f.readahead(8), 0) << "nothing to read ahead";
  EXPECT_EQ(f.window(0, 1), nullptr);
}

TEST(FileBlocksRead, AnEmptyRangeIsServedWithoutARead) {
  const Bytes content = counting(kBlockFileLength);
  Cookie cookie(content);
  Stream stream(cookie.open("r"));
  ProbeFile f(nullptr, stream.fp, 0);
  EXPECT_NE(f.window(300000, 0), nullptr) << "at the end";
  EXPECT_NE(f.window(70000, 0), nullptr);
  EXPECT_EQ(f.window(300001, 0), nullptr) << "beyond the end";
  EXPECT_TRUE(cookie.reads.empty());
}

TEST(FileBlocksRead, FetchingAByteLeavesTheWindowWhereItIs) {
  const Bytes content = counting(kBlockFileLength);
  Cookie cookie(content);
  Stream stream(cookie.open("r"));
  ProbeFile f(nullptr, stream.fp, 0);
  const unsigned char* p = f.window(1000, 10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(f.fetchbyte(1005), content[1005]) << "in the window";
  EXPECT_EQ(f.fetchbyte(60000), content[60000]) << "in a block";
  EXPECT_EQ(f.fetchbyte(250000), content[250000]) << "from the file";
  EXPECT_EQ(f.fetchbyte(300000), -1);
  EXPECT_EQ(f.fetchbyte(-1), -1);
  EXPECT_EQ(f.winstart(), 1000);
  EXPECT_EQ(0, std::memcmp(p, content.data() + 1000, 10));
  EXPECT_EQ(f.windowoffset(p + 3, 7), 1003);
  EXPECT_EQ(f.windowoffset(p - 1, 1), -1);
  EXPECT_EQ(f.windowoffset(content.data(), 1), -1);
}

// ---------------------------------------------------------- memory blocks

TEST(FileMemory, ALargeBlockSlidesAWindowWithoutCopying) {
  Bytes block = counting(100000);
  ProbeFile f(block.data(), static_cast<int32_t>(block.size()), 0);
  EXPECT_EQ(f.midilength(), 100000);
  EXPECT_EQ(f.bufsize(), 1024) << "as the same file has in mode 0";
  EXPECT_EQ(f.available(0), 1024);
  EXPECT_EQ(f.available(99500), 500);
  EXPECT_EQ(f.window(99000, 1000), block.data() + 99000);
  EXPECT_EQ(f.window(65000, 1024), block.data() + 65000);
  EXPECT_EQ(f.window(5, 3), block.data() + 5);
  EXPECT_EQ(f.window(0, 1025), nullptr);
  EXPECT_EQ(f.window(99990, 20), nullptr);
  EXPECT_EQ(f.fetchbyte(77777), block[77777]);
  EXPECT_EQ(f.file(), nullptr);
  EXPECT_EQ(f.readahead(4), 0) << "nothing to read ahead";
  EXPECT_EQ(f.window(99000, 1000), block.data() + 99000);
}

TEST(FileMemory, RegionsOfABlockAreReadThroughAStream) {
  Bytes block = counting(100000);
  ProbeFile f(block.data(), static_cast<int32_t>(block.size()), 0);
  FILE* region = f.regionfile();
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(f.regionfile(), region) << "one stream";
  EXPECT_EQ(f.file(), nullptr) << "still no file";
  ASSERT_EQ(std::fseek(region, 70000, SEEK_SET), 0);
  unsigned char got[3000];
  ASSERT_EQ(std::fread(got, 1, sizeof got, region), sizeof got);
  EXPECT_EQ(0, std::memcmp(got, block.data() + 70000, sizeof got));
  ASSERT_EQ(std::fseek(region, 0, SEEK_END), 0);
  EXPECT_EQ(std::ftell(region), 100000) << "the writer finds the region's end this way";
  f.close();
  EXPECT_EQ(f.regionfile(), nullptr);

  ProbeFile none(nullptr, nullptr, 0);
  EXPECT_EQ(none.regionfile(), nullptr);
}

}  // namespace
