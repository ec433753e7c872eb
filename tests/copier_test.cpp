// SmfCopier: what a copy writes, byte for byte, for a source file and a
// channel map.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "support/corpus.h"
#include "support/recorder.h"
#include "support/smfbuild.h"
#include "support/testutil.h"
#include "varnix/smfcopier.h"
#include "varnix/smfreader.h"
#include "varnix/smfwriter.h"

namespace {

using testutil::Bytes;
using testutil::hex;
using smfbuild::smf;

// A copier whose options a test can set and whose messages it can see.
class TestCopier : public SmfCopier {
public:
  using SmfCopier::SmfCopier;
  void setoptions(uint16_t options) { options_ = options; }
  void error(const char* text) override { messages.push_back(std::string("error: ") + text); }
  void warning(const char* text) override { messages.push_back(std::string("warning: ") + text); }
  std::vector<std::string> messages;
};

struct Copy {
  int result = -1;
  Bytes output;
  std::vector<std::string> messages;
};

// Copies `source` through a copier prepared by `setup` into a new file.
// With `attach` clear no writer is attached.
Copy copy(const Bytes& source, const std::function<void(TestCopier&)>& setup, bool attach = true) {
  const std::string in = testutil::tmppath("copier-in"), out = testutil::tmppath("copier-out");
  testutil::writefile(in, source);
  Copy copied;
  {
    auto writer = std::make_unique<SmfWriter>(out.c_str());
    TestCopier copier(in.c_str(), nullptr, 0);
    setup(copier);
    if (attach) copier.setwriter(writer.get());
    EXPECT_EQ(copier.writer(), attach ? writer.get() : nullptr);
    copied.result = copier.read();
    copied.messages = copier.messages;
  }  // destroying the writer completes the output
  copied.output = testutil::readfile(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return copied;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct CopyCase {
  const char* name;
  Bytes source;
  std::function<void(TestCopier&)> setup;
  Bytes expected;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

const auto kIdentity = [](TestCopier&) {};

class CopierCopies : public testing::TestWithParam<CopyCase> {};

TEST_P(CopierCopies, WritesExpectedFile) {
  const CopyCase& c = GetParam();
  const Copy copied = copy(c.source, c.setup);
  EXPECT_EQ(copied.result, 1);
  EXPECT_EQ(testutil::tohex(copied.output), testutil::tohex(c.expected));
}

const Bytes kNoteTrack = smfbuild::trackchunk(hex("00 90 3C 40  60 80 3C 40  00 FF 2F 00"));

INSTANTIATE_TEST_SUITE_P(
    Copier, CopierCopies,
    testing::Values(
        CopyCase{"header_of_six_bytes",
                 smf(1, 96, {"00 90 3C 40  60 80 3C 40  00 FF 2F 00",
                             "00 FF 03 02 'ab'  81 00 FF 2F 00"}),
                 kIdentity,
                 smf(1, 96, {"00 90 3C 40  60 80 3C 40  00 FF 2F 00",
                             "00 FF 03 02 'ab'  81 00 FF 2F 00"})},
        // The two bytes after the division are kept; the first track then
        // begins 16 bytes after "MThd".
        CopyCase{"extra_header_bytes_kept",
                 hex("'MThd' 00 00 00 08  00 01  00 01  00 60  AA BB") + kNoteTrack, kIdentity,
                 hex("'MThd' 00 00 00 08  00 01  00 01  00 60  AA BB") + kNoteTrack},
        // The length field promises 10 extra bytes, the file holds 2: the copy
        // holds those 2 and says so.
        CopyCase{"header_longer_than_file_copies_what_exists",
                 hex("'MThd' 00 00 00 10  00 00  00 00  00 60  AA BB"), kIdentity,
                 hex("'MThd' 00 00 00 08  00 00  00 00  00 60  AA BB")},
        // Program, volume, note, pitch bend, channel pressure, key pressure and
        // a channel prefix on channel 2 vanish; their delta times (0, 16, 32,
        // 48, 5, 5, 6) go into the next event written: 7 + 112 = 0x77.
        CopyCase{"dropped_channel_carries_time_into_next_event",
                 smf(0, 96, {"00 C2 05  10 B2 07 64  20 92 3C 40  30 E2 00 40  05 D2 10"
                             "  05 A2 3C 10  06 FF 20 01 02  07 90 3C 40  00 FF 2F 00"}),
                 [](TestCopier& c) { c.dropchannel(2); },
                 smf(0, 96, {"77 90 3C 40  00 FF 2F 00"})},
        CopyCase{"dropped_channel_carries_time_into_end_of_track",
                 smf(0, 96, {"00 94 3C 40  60 84 3C 00  0A FF 2F 00"}),
                 [](TestCopier& c) { c.dropchannel(4); }, smf(0, 96, {"6A FF 2F 00"})},
        CopyCase{"swapped_channels",
                 smf(0, 96, {"00 90 3C 40  00 91 3E 40  00 B0 07 64  00 FF 20 01 00"
                             "  00 FF 20 01 01  00 FF 2F 00"}),
                 [](TestCopier& c) {
                   c.mapchannel(0, 1);
                   c.mapchannel(1, 0);
                 },
                 smf(0, 96, {"00 91 3C 40  00 90 3E 40  00 B1 07 64  00 FF 20 01 01"
                             "  00 FF 20 01 00  00 FF 2F 00"})},
        // Both channels come out on 9, the second note under running status.
        CopyCase{"two_channels_mapped_onto_one",
                 smf(0, 96, {"00 93 3C 40  00 99 24 40  00 FF 2F 00"}),
                 [](TestCopier& c) { c.mapchannel(3, 9); },
                 smf(0, 96, {"00 99 3C 40  00 24 40  00 FF 2F 00"})},
        // The unit arrives as one callback and leaves as three control changes
        // on the mapped channel, the inner two at delta time 0.
        CopyCase{"pitch_bend_range_on_mapped_channel",
                 smf(0, 96, {"10 B0 65 00  00 B0 64 00  00 B0 06 0C  00 FF 2F 00"}),
                 [](TestCopier& c) { c.mapchannel(0, 5); },
                 smf(0, 96, {"10 B5 65 00  00 B5 64 00  00 B5 06 0C  00 FF 2F 00"})},
        // Notes delivered raw keep their channel; the decoded control change
        // follows the map.
        CopyCase{"raw_notes_ignore_map",
                 smf(0, 96, {"00 90 3C 40  00 B0 07 64  60 80 3C 40  00 FF 2F 00"}),
                 [](TestCopier& c) {
                   c.setoptions(SmfReader::rawnote);
                   c.mapchannel(0, 1);
                 },
                 smf(0, 96, {"00 90 3C 40  00 B1 07 64  60 80 3C 40  00 FF 2F 00"})},
        CopyCase{"raw_notes_never_dropped",
                 smf(0, 96, {"00 90 3C 40  10 B0 07 64  50 80 3C 40  00 FF 2F 00"}),
                 [](TestCopier& c) {
                   c.setoptions(SmfReader::rawnote);
                   c.dropchannel(0);
                 },
                 smf(0, 96, {"00 90 3C 40  60 80 3C 40  00 FF 2F 00"})},
        // A channel prefix of 16 or more names no channel: it is written as it
        // is, also when its low four bits name a dropped channel.
        CopyCase{"channel_prefix_outside_map_unchanged",
                 smf(0, 96, {"00 FF 20 01 10  00 FF 20 01 00  00 FF 20 01 7F  00 FF 2F 00"}),
                 [](TestCopier& c) { c.dropchannel(0); },
                 smf(0, 96, {"00 FF 20 01 10  00 FF 20 01 7F  00 FF 2F 00"})},
        // Events after the source's end of track are copied; the copy's one
        // end of track comes last.
        CopyCase{"end_of_track_moved_behind_trailing_events",
                 smf(0, 96, {"00 90 3C 40  00 FF 2F 00  60 80 3C 40"}), kIdentity,
                 smf(0, 96, {"00 90 3C 40  60 80 3C 40  00 FF 2F 00"})}),
    [](const testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

TEST(Copier, WithoutWriterReadsAndWritesNothing) {
  const Bytes good = smf(0, 96, {"00 90 3C 40  60 80 3C 40  00 FF 2F 00"});
  const Bytes bad = smf(0, 96, {"00 F1 00"});  // an undefined status byte
  for (const Bytes& source : {good, bad}) {
    const Copy copied = copy(source, kIdentity, /*attach=*/false);
    const std::string in = testutil::tmppath("copier-plain");
    testutil::writefile(in, source);
    struct Quiet : SmfReader {
      using SmfReader::SmfReader;
      void error(const char*) override {}
    } reader(in.c_str(), nullptr, 0);
    EXPECT_EQ(copied.result, reader.read());
    EXPECT_TRUE(copied.output.empty()) << testutil::tohex(copied.output);
    std::remove(in.c_str());
  }
}

TEST(Copier, OpenDetachesWriterAndKeepsMap) {
  const std::string in = testutil::tmppath("copier-open");
  testutil::writefile(in, smf(0, 96, {"00 90 3C 40  00 FF 2F 00"}));
  const std::string out = testutil::tmppath("copier-open-out");
  {
    SmfWriter writer(out.c_str());
    TestCopier copier(in.c_str(), nullptr, 0);
    copier.mapchannel(0, 3);
    copier.setwriter(&writer);
    copier.close();
    copier.open(in.c_str(), nullptr, 0);
    EXPECT_EQ(copier.writer(), nullptr);
    copier.setwriter(&writer);
    EXPECT_EQ(copier.read(), 1);
    copier.clearwriter();
    EXPECT_EQ(copier.writer(), nullptr);
  }
  EXPECT_EQ(testutil::tohex(testutil::readfile(out)),
            testutil::tohex(smf(0, 96, {"00 93 3C 40  00 FF 2F 00"})));
  std::remove(in.c_str());
  std::remove(out.c_str());
}

struct PreconditionCase {
  const char* name;
  std::function<void(SmfCopier&)> call;
  const char* expression;
};

void PrintTo(const PreconditionCase& c, std::ostream* os) { *os << c.name; }

class CopierPreconditions : public testing::TestWithParam<PreconditionCase> {};

TEST_P(CopierPreconditions, EndProgramWithExpression) {
  const PreconditionCase& c = GetParam();
  EXPECT_DEATH(
      {
        SmfCopier copier(nullptr, nullptr, 0);
        c.call(copier);
      },
      std::string("^Assertion failed: ") + c.expression + ", file VARNIX, line [0-9]+\n$");
}

INSTANTIATE_TEST_SUITE_P(
    CopierDeathTest, CopierPreconditions,
    testing::Values(
        PreconditionCase{"map_from_sixteen", [](SmfCopier& c) { c.mapchannel(16, 0); },
                         "channel >= 0 && channel < 16"},
        PreconditionCase{"map_from_negative", [](SmfCopier& c) { c.mapchannel(-1, 0); },
                         "channel >= 0 && channel < 16"},
        PreconditionCase{"map_to_sixteen", [](SmfCopier& c) { c.mapchannel(0, 16); },
                         "newchannel >= 0 && newchannel < 16"},
        PreconditionCase{"map_to_negative", [](SmfCopier& c) { c.mapchannel(15, -1); },
                         "newchannel >= 0 && newchannel < 16"},
        PreconditionCase{"drop_sixteen", [](SmfCopier& c) { c.dropchannel(16); },
                         "channel >= 0 && channel < 16"}),
    [](const testing::TestParamInfo<PreconditionCase>& info) {
      return std::string(info.param.name);
    });

// Whatever the source ends in, what was copied up to there forms a file that
// reads back without error.
TEST(Copier, TruncatedSourceStillGivesWellFormedCopy) {
  const Bytes whole =
      hex("'MThd' 00 00 00 08  00 01  00 02  00 60  AA BB") +
      smfbuild::trackchunk(hex("00 FF 03 04 'Lead'  00 FF 51 03 07 A1 20  00 C0 05  00 90 3C 40"
                               "  10 3E 40  00 F0 05 7E 7F 09 01 F7  00 B0 65 00 00 B0 64 00 00 B0 06 0C"
                               "  60 80 3C 40  00 FF 2F 00")) +
      smfbuild::trackchunk(hex("00 F0 03 43 12 F7  30 E1 00 40  81 00 91 24 50  30 24 00  00 FF 2F 00"));
  for (uint16_t options : {0, SmfReader::rawsystem | SmfReader::plainsysex | SmfReader::rawnote})
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE("options " + std::to_string(options) + ", length " + std::to_string(length));
    const Copy copied = copy(Bytes(whole.begin(), whole.begin() + static_cast<long>(length)),
                             [options](TestCopier& c) { c.setoptions(options); });
    if (copied.output.empty()) continue;  // no header found: nothing was written
    const std::string back = testutil::tmppath("copier-back");
    testutil::writefile(back, copied.output);
    recorder::Recorder reader(back);
    EXPECT_EQ(reader.read(), 1) << reader.text();
    EXPECT_EQ(copied.result, length == whole.size() ? 1 : 0);
    std::remove(back.c_str());
  }
}

// ---------------------------------------------------------------- round trip

// The events of a read, per track, each line led by its absolute tick; with
// the placements the copy is documented to change made the copier's way:
// one end of track per track, last, at the time of the source's end of
// track if that was last, else at the time of the track's last event.
// A pitch-bend-range unit counts as its three control changes.  Track
// lengths, warnings and progress are left out.
std::vector<std::string> timedevents(const std::vector<std::string>& log) {
  std::vector<std::vector<std::pair<uint64_t, std::string>>> tracks;
  uint64_t tick = 0;
  for (const std::string& line : log) {
    if (line.rfind("track ", 0) == 0) {
      tracks.emplace_back();
      tick = 0;
    } else if (line.rfind("time ", 0) == 0) {
      tick += std::stoull(line.substr(5));
    } else if (line.rfind("header ", 0) == 0 || line == "endoffile") {
      tracks.emplace_back();
      tracks.back().emplace_back(0, line);
    } else if (line.rfind("pitchbendrange ", 0) == 0) {
      // The same three control changes, recognised as one unit where their
      // status bytes are written out, as in every copy.
      std::istringstream words(line.substr(15));
      int channel = 0, semitones = 0;
      words >> channel >> semitones;
      const std::string c = std::to_string(channel);
      for (const std::string& part : {"rpnmsb " + c + " 0", "rpnlsb " + c + " 0",
                                      "dataentry " + c + " " + std::to_string(semitones)})
        tracks.back().emplace_back(tick, part);
    } else if (!tracks.empty() && line.rfind("endtrack", 0) != 0 &&
               line.rfind("warning ", 0) != 0 && line.rfind("progress ", 0) != 0) {
      tracks.back().emplace_back(tick, line);
    }
  }
  std::vector<std::string> out;
  for (auto& track : tracks) {
    if (track.empty() || track.front().second.rfind("header", 0) == 0 ||
        track.front().second == "endoffile") {
      for (const auto& [t, line] : track) out.push_back(line);
      continue;
    }
    const bool eotlast = track.back().second == "endoftrack";
    const uint64_t end = track.back().first;
    if (eotlast) track.pop_back();
    for (auto& [t, line] : track)
      if (line != "endoftrack") out.push_back(std::to_string(t) + " " + line);
    out.push_back(std::to_string(end) + " endoftrack");
  }
  return out;
}

// Empty when equal, else the first line where `copy` departs from `source`.
std::string firstdifference(const std::vector<std::string>& copy,
                            const std::vector<std::string>& source) {
  for (std::size_t i = 0; i < std::max(copy.size(), source.size()); ++i) {
    const std::string c = i < copy.size() ? copy[i] : "(end)";
    const std::string s = i < source.size() ? source[i] : "(end)";
    if (c != s) return "line " + std::to_string(i) + ": copy '" + c + "', source '" + s + "'";
  }
  return "";
}

bool readsclean(const recorder::Recorder& reader, int result) {
  if (!result) return false;
  for (const std::string& line : reader.log)
    if (line.rfind("error ", 0) == 0) return false;
  return true;
}

// Copies every corpus file that the reader reads without error with the
// identity map, and calls check(source, copy, source's log) for each.
void foreachcopy(const std::function<void(const std::string&, const std::string&,
                                          const recorder::Recorder&)>& check) {
  int copied = 0;
  for (const std::string& path : corpus::midifiles()) {
    SCOPED_TRACE(path);
    recorder::Recorder source(path);
    if (!readsclean(source, source.read())) continue;
    const std::string out = testutil::tmppath("roundtrip") + ".mid";
    {
      SmfWriter writer(out.c_str());
      TestCopier copier(path.c_str(), nullptr, 0);
      copier.setwriter(&writer);
      ASSERT_EQ(copier.read(), 1);
    }
    check(path, out, source);
    std::remove(out.c_str());
    ++copied;
  }
  EXPECT_GT(copied, 0);
}

TEST(CopierCorpus, IdentityCopyKeepsEveryEventAndTime) {
  VARNIX_REQUIRE_CORPUS();
  foreachcopy([](const std::string&, const std::string& copypath, const recorder::Recorder& source) {
    recorder::Recorder copy(copypath);
    ASSERT_TRUE(readsclean(copy, copy.read()));
    EXPECT_EQ(firstdifference(timedevents(copy.log), timedevents(source.log)), "");
  });
}

#ifdef SMFDUMP_PATH
// smfdump prints decoded events and closes each track at the end of its
// chunk, so none of the copier's normalisations shows in its text.
TEST(CopierCorpus, SmfdumpOfCopyEqualsSource) {
  VARNIX_REQUIRE_CORPUS();
  foreachcopy([](const std::string& sourcepath, const std::string& copypath,
                 const recorder::Recorder&) {
    // Both read from standard input, so that their messages name the same file.
    const testutil::Run source = testutil::run(std::string(SMFDUMP_PATH) + " - <" +
                                               testutil::shellquote(sourcepath));
    const testutil::Run copy = testutil::run(std::string(SMFDUMP_PATH) + " - <" +
                                             testutil::shellquote(copypath));
    ASSERT_EQ(copy.status, 0) << copy.err;
    // Bytes after the last track are not copied, so only the source's dump
    // warns about them.
    std::string sourceerr = source.err;
    const std::size_t after = sourceerr.find("bytes after the last track");
    if (after != std::string::npos) {
      const std::size_t begin = sourceerr.rfind('\n', after) == std::string::npos ? 0 : sourceerr.rfind('\n', after) + 1;
      sourceerr.erase(begin, sourceerr.find('\n', after) + 1 - begin);
    }
    EXPECT_EQ(copy.err, sourceerr);
    auto split = [](const std::string& text) {
      std::vector<std::string> lines;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines;
    };
    EXPECT_EQ(firstdifference(split(copy.out), split(source.out)), "");
  });
}
#endif

TEST(CopierCorpus, MidicsvReadsEveryCopy) {
  VARNIX_REQUIRE_CORPUS();
  VARNIX_REQUIRE_MIDICSV();
  foreachcopy([](const std::string&, const std::string& copypath, const recorder::Recorder&) {
    const testutil::Run run = testutil::run("midicsv " + testutil::shellquote(copypath) + " /dev/null");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
  });
}

// A raw meta event handed over as a region of the source is copied only when
// every byte of the region exists: one ending exactly at the end of the
// source is, one running a byte past it is left out.
struct RegionCase {
  const char* name;
  int32_t length;  // of the region from the type byte on
  bool copied;
};

constexpr RegionCase kRegionCases[] = {
    {"region_ending_at_the_end_of_the_source", 5, true},
    {"region_one_byte_past_the_end", 6, false},
};

class CopierRegion : public testing::TestWithParam<RegionCase> {};

TEST_P(CopierRegion, CopiesRawMetaOnlyWhenAllOfItExists) {
  const RegionCase& c = GetParam();
  // The type byte of the text event lies at 24 (header 14, track head 8,
  // delta 1, status 1); its last data byte is the last byte of the file.
  const std::string in = testutil::tmppath("copier-region-in"), out = testutil::tmppath("copier-region-out");
  testutil::writefile(in, smf(0, 96, {"00 FF 01 03 'abc'"}));
  {
    SmfWriter writer(out.c_str());
    TestCopier copier(in.c_str(), nullptr, 0);
    copier.setwriter(&writer);
    writer.header(0, 1, 96);
    writer.track();
    copier.fileevent(0xFF, copier.regionfile(), 24, c.length);
    writer.endtrack();
  }
  const Bytes output = testutil::readfile(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  const Bytes event = hex("00 FF 01 03 'abc'");
  const bool found = std::search(output.begin(), output.end(), event.begin(), event.end()) != output.end();
  EXPECT_EQ(found, c.copied) << testutil::tohex(output);
  EXPECT_EQ(output.size(), 14u + 8u + 4u + (c.copied ? event.size() : 0u)) << testutil::tohex(output);
}

INSTANTIATE_TEST_SUITE_P(Copier, CopierRegion, testing::ValuesIn(kRegionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A source in memory has its extra header bytes copied through the stream
// over the block, as a file source has through its file.
TEST(Copier, MemorySourceKeepsExtraHeaderBytes) {
  Bytes source = hex("'MThd' 00 00 00 08  00 01  00 01  00 60  AA BB") + kNoteTrack;
  const std::string out = testutil::tmppath("copier-memory-out");
  {
    SmfWriter writer(out.c_str());
    TestCopier copier(source.data(), static_cast<int32_t>(source.size()), 0);
    copier.setwriter(&writer);
    EXPECT_EQ(copier.read(), 1);
  }
  EXPECT_EQ(testutil::tohex(testutil::readfile(out)), testutil::tohex(source));
  std::remove(out.c_str());
}

}  // namespace
