// The reader's primitives, the search for the header chunk and its checks,
// and locating single tracks.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/recorder.h"

using recorder::Recorder;
using testutil::Bytes;
using testutil::hex;

namespace {

// The filler is all zeros, so it cannot contain "MThd" itself, and the first match in the result
// lies exactly at `length`.
Bytes withprefix(size_t length, const Bytes& file) {
  Bytes out(length, 0x00);
  recorder::append(out, file);
  return out;
}

// The header chunk takes 14 bytes. The first track follows at offset 14 with 8 bytes of chunk
// header and 8 of events, the second at offset 30 with 8 and 3, so the file is 41 bytes long. The
// seek tests below rely on these offsets, and the header search on the total staying small.
const Bytes kTwoTracks = recorder::smf({hex("00 90 3C 64 60 80 3C 00"), hex("00 C1 05")});

// ---------------------------------------------------------------- primitives

TEST(Primitives, ValueReadersAreBigEndianAndAdvance) {
  // One, two, three and four bytes are read in turn, 10 in all, so a reader that advanced by a
  // wrong width would spoil the next value as well as the final position.
  Recorder reader(hex("12 34 56 78 9A BC DE F0 01 02"));
  EXPECT_EQ(reader.getbyte(), 0x12);
  EXPECT_EQ(reader.getword(), 0x3456);
  EXPECT_EQ(reader.gettriple(), 0x789ABCu);
  EXPECT_EQ(reader.getlong(), 0xDEF00102u);
  EXPECT_EQ(reader.pos_, 10);
  EXPECT_TRUE(reader.log.empty());
}

// A word is returned as a signed 16-bit number: FF FE is 65534, which becomes -2. The header rows
// with FFFF below depend on the same conversion.
TEST(Primitives, WordsAboveThe15BitRangeAreNegative) {
  Recorder reader(hex("FF FE"));
  EXPECT_EQ(reader.getword(), -2);
}

struct VarlenCase {
  const char* name;
  const char* bytes;
  uint32_t value;
  // Compared with both `pos_` and `varlenbytes_`, since each row reads once from offset 0. Most
  // rows carry a byte beyond this count to show that reading stops in time.
  int consumed;
};

class Varlen : public testing::TestWithParam<VarlenCase> {};

TEST_P(Varlen, ReadsAtMostFourBytes) {
  Recorder reader(hex(GetParam().bytes));
  EXPECT_EQ(reader.getvarlen(), GetParam().value);
  EXPECT_EQ(reader.pos_, GetParam().consumed);
  EXPECT_EQ(reader.varlenbytes_, GetParam().consumed);
  EXPECT_TRUE(reader.log.empty());
  EXPECT_EQ(reader.abort_, 0);
}

// Each byte adds seven bits, the highest group first. C0 80 00 gives 0x40 shifted left by 14,
// which is 0x100000, and 88 80 80 00 gives 8 shifted left by 21, which is 0x1000000. Four bytes
// hold 28 bits, hence the limit of 0x0FFFFFFF.
INSTANTIATE_TEST_SUITE_P(Primitives, Varlen,
                         testing::Values(VarlenCase{"zero", "00 FF", 0, 1},
                                         VarlenCase{"largest_of_one_byte", "7F 00", 0x7F, 1},
                                         VarlenCase{"smallest_of_two_bytes", "81 00 00", 0x80, 2},
                                         VarlenCase{"three_bytes", "C0 80 00", 0x100000, 3},
                                         VarlenCase{"four_bytes", "88 80 80 00", 0x1000000, 4},
                                         // The fourth byte ends it whatever its bit 7 says.
                                         VarlenCase{"largest_of_four_bytes", "FF FF FF FF 7F", 0x0FFFFFFF, 4},
                                         VarlenCase{"fourth_byte_ends_it", "80 80 80 80 01", 0, 4},
                                         // Fewer than four bytes left in the file hold it whole.
                                         VarlenCase{"last_bytes_of_the_file", "81 00", 0x80, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both bytes have bit 7 set, so the number asks for a third byte that is not there. The result is
// 0 rather than the partial value 130, while `varlenbytes_` still counts the two bytes that were
// present.
TEST(Primitives, VarlenCutShortReportsTwiceAndAborts) {
  Recorder reader(hex("81 82"));
  EXPECT_EQ(reader.getvarlen(), 0u);
  EXPECT_EQ(reader.text(), "error unexpected end of file\nerror unexpected end of file\n");
  EXPECT_EQ(reader.abort_, 1);
  EXPECT_EQ(reader.varlenbytes_, 2);
}

TEST(Primitives, FailedReadsReportTheirCause) {
  Recorder reader(hex("01 02 03"));
  // The request for 1025 bytes below is one more than this size. With another buffer size it would
  // test something else, so the test stops here if the size differs.
  ASSERT_EQ(reader.bufsize(), 1024);
  // Larger than the buffer: a warning, nothing consumed, no abort.
  EXPECT_EQ(reader.getdata(1025), nullptr);
  EXPECT_EQ(reader.text(), "warning midi event larger than internal bufsize ignored\n");
  EXPECT_EQ(reader.abort_, 0);
  EXPECT_EQ(reader.pos_, 0);
  // Beyond the end of the file: an error that ends track and read.
  reader.log.clear();
  // A failed read consumes nothing, which lets shorter reads still succeed. Four bytes are refused
  // with three left, a word takes two, then a word and a triple fail on the last one, which a
  // single byte read delivers. The read after that fails too, making four messages.
  EXPECT_EQ(reader.getlong(), 0u);
  EXPECT_EQ(reader.getword(), 0x0102);
  EXPECT_EQ(reader.getword(), 0);
  EXPECT_EQ(reader.gettriple(), 0u);
  EXPECT_EQ(reader.getbyte(), 3);
  EXPECT_EQ(reader.getbyte(), -1);
  EXPECT_EQ(reader.text(),
            "error unexpected end of file\nerror unexpected end of file\n"
            "error unexpected end of file\nerror unexpected end of file\n");
  EXPECT_EQ(reader.abort_, 1);
  EXPECT_EQ(reader.trackended_, 1);
  // Nothing asked for, nothing missing.
  reader.log.clear();
  reader.getdata(0);
  EXPECT_TRUE(reader.log.empty());
  EXPECT_EQ(reader.pos_, 3);
}

// An empty block is a different failure from an empty file: the file counts as a source in which
// the header is missing, as the empty_file row below shows.
TEST(Primitives, EmptyMemoryBlockHasNoCapacity) {
  Recorder reader(recorder::inmemory, Bytes());
  EXPECT_EQ(reader.getbyte(), -1);
  EXPECT_EQ(reader.text(), "error out of memory\n");
  EXPECT_EQ(reader.read(), 0);
}

TEST(Primitives, SkipStaysWithinTheFile) {
  Recorder reader(hex("01 02 03 04"));
  EXPECT_EQ(reader.skip(-1), 0);
  EXPECT_EQ(reader.skip(5), 0);
  EXPECT_EQ(reader.pos_, 0);
  // Three bytes and then one lead exactly to the end, position 4 of 4, which is still allowed. A
  // refused skip leaves the position where it was.
  EXPECT_EQ(reader.skip(3), 1);
  EXPECT_EQ(reader.skip(1), 1);
  EXPECT_EQ(reader.pos_, 4);
  EXPECT_EQ(reader.skip(0), 1);
  // At position 4 the sum with INT32_MAX does not fit in 32 bits, so the range check must not let
  // it wrap to a negative position and accept it.
  EXPECT_EQ(reader.skip(INT32_MAX), 0);
  // A negative position is ignored and the old one kept.
  reader.setpos(-3);
  EXPECT_EQ(reader.pos_, 4);
  reader.setpos(1);
  EXPECT_EQ(reader.getbyte(), 2);
  EXPECT_TRUE(reader.log.empty());
}

TEST(PrimitivesDeathTest, SetchannelRequiresAChannelOrMinusOne) {
  Recorder reader(kTwoTracks);
  reader.setchannel(-1);
  reader.setchannel(15);
  EXPECT_EQ(reader.channel_, 15);
  // The first pattern fixes the message from its start through the line number, with the word
  // VARNIX in place of a file name. The second looks only for the condition.
  EXPECT_DEATH(reader.setchannel(16), "^Assertion failed: channel >= -1 && channel <= 15, file VARNIX, line [0-9]+\n$");
  EXPECT_DEATH(reader.setchannel(-2), "Assertion failed: channel >= -1 && channel <= 15");
}

// ---------------------------------------------------------------- header search

TEST(HeaderSearch, PrefixOfOtherDataIsSkipped) {
  Recorder plain(kTwoTracks);
  ASSERT_EQ(plain.read(), 1);
  Recorder prefixed(withprefix(128, kTwoTracks));
  ASSERT_EQ(prefixed.read(), 1);
  EXPECT_EQ(prefixed.text(), plain.text());
  // Reading has already moved the position through the tracks, so this shows that the search does
  // not start from the current position.
  EXPECT_EQ(prefixed.findheader(), 128);
}

struct SearchCase {
  const char* name;
  size_t offset;  // where "MThd" stands
  // Mode 0 searches through the 1024-byte window and mode 1 holds a small file whole. It has no
  // effect in rows where `memory` is set.
  uint8_t mode;
  bool memory;
  bool found;
};

class HeaderSearchRange : public testing::TestWithParam<SearchCase> {};

// With a 1024-byte window every offset up to 2041 is tested; with the whole
// file in the buffer, the whole file.
TEST_P(HeaderSearchRange, FindsTheHeaderWithinTheSearchedRange) {
  const SearchCase& c = GetParam();
  const Bytes file = withprefix(c.offset, kTwoTracks);
  auto reader = c.memory ? std::make_unique<Recorder>(recorder::inmemory, file) : std::make_unique<Recorder>(file, c.mode);
  EXPECT_EQ(reader->findheader(), c.found ? static_cast<int32_t>(c.offset) : -1);
  EXPECT_EQ(reader->read(), c.found ? 1 : 0);
  // Both calls above fail, yet the message appears only once.
  if (!c.found) {
    EXPECT_EQ(reader->text(), "error missing midi header MThd\n");
  }
}

// "MThd" at 1020 ends with byte 1023, the last of the first window. At 1021 its last letter falls
// outside, so it is found only if the next window starts at least three bytes early. A window from
// 1021 ends before 2045, which makes 2041 the last offset where four letters fit.
INSTANTIATE_TEST_SUITE_P(Reader, HeaderSearchRange,
                         testing::Values(SearchCase{"at_0", 0, 0, false, true},
                                         SearchCase{"at_1020", 1020, 0, false, true},
                                         SearchCase{"across_windows_1021", 1021, 0, false, true},
                                         SearchCase{"at_2041", 2041, 0, false, true},
                                         SearchCase{"at_2042", 2042, 0, false, false},
                                         SearchCase{"at_3000", 3000, 0, false, false},
                                         SearchCase{"at_3000_whole_file", 3000, 1, false, true},
                                         SearchCase{"at_3000_memory", 3000, 0, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- header checks

struct HeaderCase {
  const char* name;
  const char* file;
  // The whole log in order, so an extra, missing or misplaced callback or message fails the row.
  const char* expected;
  int result;
};

class HeaderChecks : public testing::TestWithParam<HeaderCase> {};

// A result of 0 does not mean that no callback came: in cut_in_division the header is delivered
// with a division of 0 before the read fails.
TEST_P(HeaderChecks, ReportsTheHeader) {
  Recorder reader(hex(GetParam().file));
  EXPECT_EQ(reader.read(), GetParam().result);
  EXPECT_EQ(reader.text(), GetParam().expected);
}

// Text in single quotes stands for its characters, the rest is hexadecimal. In cut_after_length
// each of the three missing words reports its own error and reads as 0. E728 is passed on as the
// signed word -6360. A wrong chunk name gives one error, as in missing_track, while a chunk that
// lies beyond the end gives two.
INSTANTIATE_TEST_SUITE_P(
    Reader, HeaderChecks,
    testing::Values(
        HeaderCase{"format_0", "'MThd' 00000006 0000 0001 0060 'MTrk' 00000000",
                   "header 0 1 96\ntrack 1 0 -1\nendtrack 1\nendoffile\n", 1},
        HeaderCase{"format_2", "'MThd' 00000006 0002 0001 0060 'MTrk' 00000000",
                   "header 2 1 96\ntrack 1 0 -1\nendtrack 1\nendoffile\n", 1},
        HeaderCase{"format_3", "'MThd' 00000006 0003 0001 0060 'MTrk' 00000000", "error invalid midi version\n", 0},
        HeaderCase{"format_negative", "'MThd' 00000006 FFFF 0001 0060", "error invalid midi version\n", 0},
        HeaderCase{"format_0_two_tracks",
                   "'MThd' 00000006 0000 0002 0060 'MTrk' 00000002 00F8 'MTrk' 00000002 00FC",
                   "warning wrong midi type\nheader 0 2 96\ntrack 1 2 -1\ntime 0\ntimingclock\nendtrack 1\n"
                   "track 2 2 -1\ntime 0\nstop\nendtrack 2\nendoffile\n",
                   1},
        HeaderCase{"length_5", "'MThd' 00000005 0000 0001 0060", "error illegal midi header\n", 0},
        // Header bytes beyond the known six are skipped.
        HeaderCase{"length_8", "'MThd' 00000008 0000 0001 0060 AABB 'MTrk' 00000002 00F8",
                   "header 0 1 96\ntrack 1 2 -1\ntime 0\ntimingclock\nendtrack 1\nendoffile\n", 1},
        HeaderCase{"length_beyond_file", "'MThd' FFFFFFFF 0000 0001 0060 'MTrk' 00000000",
                   "header 0 1 96\nerror unexpected end of file\nerror missing midi track MTrk\n", 0},
        HeaderCase{"cut_after_length", "'MThd' 00000006",
                   "error unexpected end of file\nerror unexpected end of file\nerror unexpected end of file\n"
                   "header 0 0 0\n",
                   0},
        HeaderCase{"cut_in_division", "'MThd' 00000006 0001 0002 00",
                   "error unexpected end of file\nheader 1 2 0\n", 0},
        HeaderCase{"cut_in_length", "'MThd' 0000", "error unexpected end of file\nerror illegal midi header\n", 0},
        HeaderCase{"partial_id", "00 00 'MTh'", "error missing midi header MThd\n", 0},
        HeaderCase{"empty_file", "", "error missing midi header MThd\n", 0},
        HeaderCase{"no_tracks", "'MThd' 00000006 0001 0000 0060", "header 1 0 96\nendoffile\n", 1},
        HeaderCase{"negative_track_count", "'MThd' 00000006 0001 FFFF 0060", "header 1 -1 96\nendoffile\n", 1},
        // A time-code division is passed on as it stands.
        HeaderCase{"timecode_division", "'MThd' 00000006 0000 0001 E728 'MTrk' 00000003 8100 F8",
                   "header 0 1 -6360\ntrack 1 3 -1\ntime 128\ntimingclock\nendtrack 1\nendoffile\n", 1},
        HeaderCase{"missing_track", "'MThd' 00000006 0001 0002 0060 'MTrk' 00000000 'MTrx' 00000000",
                   "header 1 2 96\ntrack 1 0 -1\nendtrack 1\nerror missing midi track MTrk\n", 0},
        HeaderCase{"track_beyond_file", "'MThd' 00000006 0001 0002 0060 'MTrk' 00000000",
                   "header 1 2 96\ntrack 1 0 -1\nendtrack 1\nerror unexpected end of file\n"
                   "error missing midi track MTrk\n",
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

// The time base is zero until the header is read. Then 01E0 gives 480 units a beat, the divisor is
// 480 times 1000, and the tempo starts at 500000 without any tempo event. Position 14 is the 8
// bytes of chunk name and length plus the 6 of data.
TEST(HeaderChecks, HeaderSetsTheTimeBase) {
  Recorder reader(hex("'MThd' 00000006 0001 0000 01E0"));
  EXPECT_EQ(reader.msperbeat_, 0u);
  EXPECT_EQ(reader.tickdivisor_, 0u);
  ASSERT_EQ(reader.readheader(), 1);
  EXPECT_EQ(reader.unitsperbeat_, 480);
  EXPECT_EQ(reader.tickdivisor_, 480000u);
  EXPECT_EQ(reader.msperbeat_, 500000u);
  EXPECT_EQ(reader.chunklength_, 6);
  EXPECT_EQ(reader.pos_, 14);
}

// No message is logged here, so a caller tells this failure from a bad file by the null `file()`.
TEST(HeaderChecks, UnopenedFileFailsWithoutMessage) {
  Recorder reader(std::string("/nonexistent/file.mid"));
  EXPECT_EQ(reader.file(), nullptr);
  EXPECT_EQ(reader.read(), 0);
  EXPECT_TRUE(reader.log.empty());
}

// ---------------------------------------------------------------- seektrack

TEST(SeekTrack, LocatesEachTrackWithoutCallbacks) {
  for (size_t prefix : {size_t{0}, size_t{100}}) {
    Recorder reader(withprefix(prefix, kTwoTracks));
    // Past the 14-byte header, the first track's chunk header and its 8 bytes of events: 30
    // without a prefix, 130 with one.
    const int32_t second = static_cast<int32_t>(prefix) + 14 + 8 + 8;
    EXPECT_EQ(reader.seektrack(1), static_cast<int32_t>(prefix) + 14);
    EXPECT_EQ(reader.seektrack(2), second);
    EXPECT_EQ(reader.pos_, second);
    EXPECT_TRUE(reader.log.empty());
    // The read position is ready for the track.
    EXPECT_EQ(reader.readtrack(2), 1);
    // The track has 3 bytes, and the last number is the channel of its program change. Track 1 was
    // never read, so `readtrack` needs only the position that `seektrack` left.
    EXPECT_EQ(reader.text(), "track 2 3 1\ntime 0\nprogram 1 5\nendtrack 2\n");
    EXPECT_EQ(reader.seektrack(3), -1);
    EXPECT_EQ(reader.seektrack(0), -1);
    EXPECT_EQ(reader.seektrack(-1), -1);
  }
}

TEST(SeekTrack, FailsWithoutHeaderOrTrackChunk) {
  Recorder noheader(hex("00 01 02 03"));
  EXPECT_EQ(noheader.seektrack(1), -1);
  Recorder notrack(hex("'MThd' 00000006 0001 0003 0060 'MTrk' 00000001 00 'XTrk' 00000000"));
  // The first track takes 8 + 1 bytes, so the second chunk starts at 23 and is located although it
  // is named XTrk. Its name matters only when the search has to step over it to track 3. The
  // header announces three tracks, so the failure there does not come from the count.
  EXPECT_EQ(notrack.seektrack(2), 14 + 9);
  EXPECT_EQ(notrack.seektrack(3), -1);
}

}  // namespace
