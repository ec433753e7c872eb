// One file read three ways: through a file in mode 0, in mode 1, and from a
// block of memory.  Where the windows have the same size the three must
// deliver the same callbacks with the same arguments and messages; regions
// are compared by the bytes they hold.  Window sizes: mode 1 and memory hold
// a small file whole (up to 32767 bytes, a block up to 65535); otherwise the
// window is 1024 bytes, served from read-ahead blocks for a file and as a
// view of the block for memory.  The generated files put long meta events
// and system exclusive across the edges of windows and 64 KiB blocks, and
// are cut short at such edges.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/corpus.h"
#include "support/recorder.h"
#include "varnix/smfwriter.h"

namespace {

using recorder::Bytes;

// The recorder, with every region logged by its length and a digest of its
// bytes, read from the stream the callback received.
class SourceLog : public recorder::Recorder {
public:
  using Recorder::Recorder;

  void fileevent(int16_t status, FILE* file, int32_t pos, int32_t length) override {
    add("fileevent " + hexbyte(status) + " " + content(file, pos, length));
  }
  void filemeta(int16_t type, FILE* file, int32_t pos, int32_t length) override {
    add("filemeta " + hexbyte(type) + " " + content(file, pos, length));
  }
  void filesysex(FILE* file, int32_t pos, int32_t length) override { add("filesysex " + content(file, pos, length)); }

private:
  static std::string content(FILE* file, int32_t pos, int32_t length) {
    std::string line = std::to_string(pos) + " " + std::to_string(length);
    if (!file) return line + " nofile";
    if (std::fseek(file, pos, SEEK_SET) != 0) return line + " unseekable";
    uint64_t digest = 14695981039346656037ull;  // FNV-1a
    int32_t got = 0;
    for (; got < length; ++got) {
      const int c = std::fgetc(file);
      if (c == EOF) break;
      digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return line + " read " + std::to_string(got) + " digest " + std::to_string(digest);
  }
};

std::string readlog(SourceLog& reader) {
  reader.logprogress = true;
  const int ok = reader.read();
  return reader.text() + "read " + std::to_string(ok) + "\n";
}

void expectsameways(const Bytes& bytes) {
  SourceLog mode0(bytes, 0);
  SourceLog mode1(bytes, 1);
  SourceLog memory(recorder::inmemory, bytes);
  const std::string file0 = readlog(mode0);
  const std::string file1 = readlog(mode1);
  const std::string inmemory = readlog(memory);
  ASSERT_GT(file0.size(), 0u);
  if (bytes.empty()) {
    // An empty block is no source at all, an empty file one without a header.
    EXPECT_EQ(inmemory, "read 0\n");
  } else if (bytes.size() <= 32767) {
    EXPECT_EQ(inmemory, file1) << "memory block against mode 1, both whole";
  } else {
    EXPECT_EQ(file1, file0) << "mode 1 falls back to the 1024-byte window";
  }
  if (bytes.size() > 65535) {
    EXPECT_EQ(inmemory, file0) << "memory block against mode 0, 1024-byte windows";
  }
}

// --------------------------------------------------------- generated files

void putvarlen(Bytes& out, uint32_t value) {
  unsigned char groups[4];
  int n = 0;
  do {
    groups[n++] = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
  } while (value != 0 && n < 4);
  while (n-- > 0) out.push_back(static_cast<unsigned char>(groups[n] | (n > 0 ? 0x80 : 0)));
}

// Events of one track: runs of notes (whose lengths move the next long
// item to every kind of offset), tempo changes, and long text, meta and
// system-exclusive data (with a length prefix and without a usable one) of
// lengths around the window and block sizes.
Bytes trackevents(std::mt19937& random, std::size_t target) {
  static constexpr uint32_t kLongLengths[] = {1000,  1022,  1023,  1024,  1025,  4096, 32766,
                                              32767, 32768, 65534, 65535, 65536, 70000};
  Bytes out;
  uint32_t item = 0;
  while (out.size() < target) {
    const int notes = static_cast<int>(random() % 3000);
    out.push_back(0);
    out.push_back(0x90);
    out.push_back(60);
    out.push_back(100);
    for (int i = 0; i < notes; ++i) {
      out.push_back(static_cast<unsigned char>(random() % 100));
      out.push_back(static_cast<unsigned char>(random() % 128));
      out.push_back(static_cast<unsigned char>(i % 2 ? 0 : 90));
    }
    const uint32_t length = kLongLengths[random() % std::size(kLongLengths)];
    out.push_back(static_cast<unsigned char>(random() % 128));
    switch (item++ % 5) {
      case 0:  // text meta
        out.push_back(0xFF);
        out.push_back(0x01);
        putvarlen(out, length);
        for (uint32_t i = 0; i < length; ++i) out.push_back(static_cast<unsigned char>('a' + i % 26));
        break;
      case 1:  // an unknown meta type
        out.push_back(0xFF);
        out.push_back(0x7F);
        putvarlen(out, length);
        for (uint32_t i = 0; i < length; ++i) out.push_back(static_cast<unsigned char>(random()));
        break;
      case 2:  // system exclusive, its length counting the closing F7
        out.push_back(0xF0);
        putvarlen(out, length);
        for (uint32_t i = 1; i < length; ++i) out.push_back(static_cast<unsigned char>(random() % 128));
        out.push_back(0xF7);
        break;
      case 3:  // system exclusive whose length prefix does not lead to
               // an F7: the body runs to its first F7, searched across windows
        out.push_back(0xF0);
        putvarlen(out, length + 5);
        for (uint32_t i = 1; i < length; ++i) out.push_back(static_cast<unsigned char>(random() % 128));
        out.push_back(0xF7);
        break;
      default:  // a tempo change
        out.push_back(0xFF);
        out.push_back(0x51);
        out.push_back(0x03);
        out.push_back(0x07);
        out.push_back(static_cast<unsigned char>(random()));
        out.push_back(0x20);
        break;
    }
  }
  const Bytes end = testutil::hex("00 FF 2F 00");
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

Bytes generated(unsigned seed, int tracks, std::size_t tracksize) {
  std::mt19937 random(seed);
  Bytes out = recorder::mthd(1, static_cast<uint16_t>(tracks), 480);
  for (int t = 0; t < tracks; ++t) recorder::append(out, recorder::mtrk(trackevents(random, tracksize)));
  return out;
}

struct GeneratedRow {
  const char* name;
  unsigned seed;
  int tracks;
  std::size_t tracksize;
  std::size_t cut;  // bytes kept, 0 for all
};

void PrintTo(const GeneratedRow& row, std::ostream* out) { *out << row.name; }

class ReaderSources : public ::testing::TestWithParam<GeneratedRow> {};

TEST_P(ReaderSources, FileAndMemoryDeliverTheSame) {
  const GeneratedRow& row = GetParam();
  Bytes bytes = generated(row.seed, row.tracks, row.tracksize);
  if (row.cut > 0) {
    ASSERT_LT(row.cut, bytes.size());
    bytes.resize(row.cut);
  }
  expectsameways(bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Generated, ReaderSources,
    ::testing::Values(GeneratedRow{"one_track", 1, 1, 400000, 0},
                      GeneratedRow{"three_tracks", 2, 3, 150000, 0},
                      GeneratedRow{"another_mix", 3, 2, 300000, 0},
                      GeneratedRow{"many_small_tracks", 4, 120, 2000, 0},
                      GeneratedRow{"between_the_whole_file_limits", 5, 1, 40000, 0},
                      GeneratedRow{"small_enough_to_hold_whole", 6, 1, 20000, 0},
                      GeneratedRow{"cut_after_a_block_edge", 1, 1, 400000, 65536 + 5},
                      GeneratedRow{"cut_before_a_block_edge", 1, 1, 400000, 131072 - 1},
                      GeneratedRow{"cut_at_a_block_edge", 2, 3, 150000, 196608},
                      GeneratedRow{"cut_in_the_middle", 3, 2, 300000, 250001}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReaderSourcesCorpus, EveryCorpusFileReadsTheSameEveryWay) {
  VARNIX_REQUIRE_CORPUS();
  const std::vector<std::string> files = corpus::midifiles();
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    expectsameways(testutil::readfile(path));
  }
}

// A region of a memory block reaches a writer whole, as one of a file does.
class Forwarder : public SmfReader {
public:
  Forwarder(unsigned char* block, int32_t length, SmfWriter& out) : SmfReader(block, length, 0), out_(out) {}
  void header(int16_t format, int16_t, int16_t unitsperbeat) override { out_.header(format, 1, unitsperbeat); }
  void track(int16_t, int32_t, int16_t) override { out_.track(); }
  void time(uint32_t delta) override { out_.time(delta); }
  void filemeta(int16_t type, FILE* file, int32_t pos, int32_t length) override {
    out_.filemeta(type, file, pos, length);
  }

private:
  SmfWriter& out_;
};

TEST(ReaderSourcesCopy, ALongMetaOfAMemoryBlockIsWrittenWhole) {
  Bytes events = testutil::hex("00 FF 7F 84 A2 70");  // 70000 bytes
  for (int i = 0; i < 70000; ++i) events.push_back(static_cast<unsigned char>(i * 7));
  recorder::append(events, testutil::hex("00 FF 2F 00"));
  Bytes source = recorder::smf({events});
  const std::string path = testutil::tmppath("copied");
  {
    SmfWriter out(path.c_str());
    Forwarder in(source.data(), static_cast<int32_t>(source.size()), out);
    ASSERT_EQ(in.read(), 1);
  }
  EXPECT_EQ(testutil::readfile(path), source);
  std::remove(path.c_str());
}

}  // namespace
