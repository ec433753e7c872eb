// The cursor against the callback readers, on the same bytes: track after
// track it delivers what SmfReader delivers, merged what SmfMerger delivers
// (the same events at the same ticks, the same messages at the same places,
// the same result), from a path, from memory and from a pipe; and its
// milliseconds are those of the merged clock, in 64 bits.
//
// Files: every file of the shared corpus, generated files (many tracks, tempo
// changes in several tracks, system exclusive and meta data longer than the
// cursor's read-ahead blocks) and every row of the damaged-files table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/corpus.h"
#include "support/damagedfiles.h"
#include "support/eventlog.h"
#include "support/recorder.h"
#include "support/testutil.h"
#include "varnix/smfcursor.h"

namespace {

using eventlog::Log;
using testutil::Bytes;
using varnix::SmfCursor;

constexpr char kLargePause[] = "Unrealistic large pause found";

// The ms of events up to the first unrealistic pause, where the callback
// clocks jump (the cursor counts the pause as it stands).
std::vector<uint32_t> clockbefore(const Log& log) {
  std::size_t until = log.ms.size();
  for (const std::string& m : log.messages) {
    if (m.find(kLargePause) != std::string::npos) {
      until = std::stoul(m.substr(m.rfind('@') + 1));
      break;
    }
  }
  std::vector<uint32_t> ms;
  for (std::size_t i = 0; i < until && i < log.ms.size(); ++i) ms.push_back(static_cast<uint32_t>(log.ms[i]));
  return ms;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

void expectsame(const Log& cursor, const Log& callbacks, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(cursor.result, callbacks.result);
  EXPECT_EQ(joined(cursor.events), joined(callbacks.events));
  EXPECT_EQ(joined(cursor.messages), joined(callbacks.messages));
}

Log readcursor(SmfCursor&& cursor) { return eventlog::cursorlog(cursor); }

// The events of a read in batches of fill(), with their milliseconds.
std::vector<std::string> batched(const std::string& path, unsigned flags) {
  SmfCursor cursor(path.c_str(), flags);
  std::vector<std::string> events;
  varnix::SmfEvent batch[64];
  for (std::size_t n; (n = cursor.fill(batch, 64)) > 0;)
    for (std::size_t i = 0; i < n; ++i)
      events.push_back(eventlog::eventtext(batch[i]) + " ms" + std::to_string(batch[i].ms));
  return events;
}

// The same read with next() and fill() taken in turn, batches of 1 to 97
// events: both take from the same state, whatever the other left.
std::vector<std::string> mixed(const std::string& path, unsigned flags) {
  SmfCursor cursor(path.c_str(), flags);
  std::vector<std::string> events;
  varnix::SmfEvent batch[97];
  for (std::size_t round = 0;; ++round) {
    std::size_t n = 0;
    if (round % 2 == 0) {
      n = cursor.next(batch[0]) ? 1 : 0;
    } else {
      n = cursor.fill(batch, 1 + (round * 37) % std::size(batch));
    }
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i)
      events.push_back(eventlog::eventtext(batch[i]) + " ms" + std::to_string(batch[i].ms));
  }
  return events;
}

std::vector<std::string> withms(const Log& log) {
  std::vector<std::string> events;
  for (std::size_t i = 0; i < log.events.size(); ++i) events.push_back(log.events[i] + " ms" + std::to_string(log.ms[i]));
  return events;
}

// The file's bytes through a named pipe, which cannot seek.
Log viapipe(const std::string& path, unsigned flags) {
  const std::string fifo = testutil::tmppath("cursor-fifo");
  if (::mkfifo(fifo.c_str(), 0600) != 0) return Log();
  const std::string feed = "cat " + testutil::shellquote(path) + " > " + testutil::shellquote(fifo) + " &";
  if (std::system(feed.c_str()) != 0) return Log();
  Log log = readcursor(SmfCursor(fifo.c_str(), flags));
  std::remove(fifo.c_str());
  return log;
}

// Every comparison for one file.
void compareall(const std::string& path, bool pipe = true) {
  Bytes bytes = testutil::readfile(path);
  for (const unsigned keep : {0u, static_cast<unsigned>(SmfCursor::keeplongpauses)}) {
    SCOPED_TRACE(keep ? "keeplongpauses" : "default");
    const uint16_t options = keep ? SmfReader::keeplongpauses : 0;
    const unsigned ms = SmfCursor::milliseconds;

    eventlog::LoggingReader<SmfReader> reader(path.c_str(), 0);
    const Log plain = reader.run(options);
    const Log frompath = readcursor(SmfCursor(path.c_str(), keep | ms));
    expectsame(frompath, plain, "plain, from a path");
    EXPECT_EQ(batched(path, keep | ms), withms(frompath)) << "in batches";
    // (An empty block has no bytes to point at; the cursor says so, the
    // reader fails without a word.)
    if (!bytes.empty()) {
      eventlog::LoggingReader<SmfReader> memreader(bytes.data(), static_cast<int32_t>(bytes.size()));
      const Log frommemory = readcursor(SmfCursor(bytes.data(), bytes.size(), keep));
      expectsame(frommemory, memreader.run(options), "plain, from memory");
    }
    if (pipe) expectsame(viapipe(path, keep), plain, "plain, from a pipe");

    eventlog::LoggingReader<SmfMerger> merger(path.c_str(), 0);
    const Log mergedlog = merger.run(options);
    const Log mergedpath = readcursor(SmfCursor(path.c_str(), keep | ms | SmfCursor::merged));
    EXPECT_EQ(batched(path, keep | ms | SmfCursor::merged), withms(mergedpath)) << "merged, in batches";
    EXPECT_EQ(mixed(path, keep | ms | SmfCursor::merged), withms(mergedpath)) << "merged, next() and fill() in turn";
    // SmfMerger fails a file whose header is refused or announces no
    // tracks without a word; the cursor says why, or reads a file of no
    // tracks as the plain reader does.
    SmfCursor probe(bytes.data(), bytes.size());
    if (probe.ntracks() > 0 && !*probe.error()) {
      expectsame(mergedpath, mergedlog, "merged, from a path");
      eventlog::LoggingReader<SmfMerger> memmerger(bytes.data(), static_cast<int32_t>(bytes.size()));
      const Log mergedmem = memmerger.run(options);
      expectsame(readcursor(SmfCursor(bytes.data(), bytes.size(), keep | SmfCursor::merged)), mergedmem,
                 "merged, from memory");
    }

    // Milliseconds: merged, the merger's clock (the cursor's does not
    // wrap); a single track read plainly, the reader's.
    const std::vector<uint32_t> mergedclock = clockbefore(mergedpath), plainclock = clockbefore(frompath);
    if (probe.ntracks() > 0 && !*probe.error()) {
      EXPECT_EQ(mergedclock, clockbefore(mergedlog)) << "merged milliseconds";
    }
    if (probe.ntracks() == 1) {
      EXPECT_EQ(plainclock, clockbefore(plain)) << "plain milliseconds";
    }
    // Track after track, each event has the time it has in the merge.
    std::map<std::string, uint64_t> mergedms;
    for (std::size_t i = 0; i < mergedclock.size(); ++i) mergedms.emplace(mergedpath.events[i], mergedpath.ms[i]);
    for (std::size_t i = 0; i < plainclock.size(); ++i) {
      const auto found = mergedms.find(frompath.events[i]);
      if (found != mergedms.end()) {
        EXPECT_EQ(frompath.ms[i], found->second) << frompath.events[i];
      }
    }
  }
}

TEST(CursorDifferential, CorpusFiles) {
  VARNIX_REQUIRE_CORPUS();
  const std::vector<std::string> files = corpus::midifiles();
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    compareall(file);
  }
}

TEST(CursorDifferential, DamagedFiles) {
  for (const damagedfiles::DamagedFile& row : damagedfiles::kDamagedFiles) {
    SCOPED_TRACE(row.name);
    const std::string path = testutil::tmppath("cursor-damaged");
    testutil::writefile(path, testutil::hex(row.bytes));
    compareall(path);
    std::remove(path.c_str());
  }
}

// A generated file: `tracks` tracks of notes under running status,
// controllers, programs, pitch bends and pressure; tempo changes in every
// third track; and, with `bigsysex` / `bigtext`, a system exclusive message
// and a text event that long, at a tick the tracks share.
Bytes generated(int tracks, int events, uint32_t seed, std::size_t bigsysex, std::size_t bigtext) {
  std::mt19937 random(seed);
  Bytes file = recorder::mthd(1, static_cast<uint16_t>(tracks), 96);
  auto varlen = [](Bytes& out, uint32_t v) {
    unsigned char b[4];
    int n = 0;
    do {
      b[n++] = static_cast<unsigned char>(v & 0x7F);
      v >>= 7;
    } while (v);
    while (n-- > 0) out.push_back(static_cast<unsigned char>(b[n] | (n ? 0x80 : 0)));
  };
  for (int t = 0; t < tracks; ++t) {
    Bytes ev;
    const unsigned char channel = static_cast<unsigned char>(t % 16);
    uint8_t running = 0;
    for (int i = 0; i < events; ++i) {
      varlen(ev, random() % 4 == 0 ? 0 : random() % 200);
      const unsigned kind = random() % 20;
      if (kind < 12) {
        const uint8_t status = static_cast<uint8_t>((kind % 2 ? 0x90 : 0x80) | channel);
        if (status != running) ev.push_back(status);
        running = status;
        ev.push_back(static_cast<unsigned char>(random() % 128));
        ev.push_back(static_cast<unsigned char>(random() % 128));
        continue;
      }
      running = 0;
      if (kind == 12 && t % 3 == 0) {
        const uint32_t tempo = 300000 + random() % 700000;
        ev.insert(ev.end(), {0xFF, 0x51, 0x03, static_cast<unsigned char>(tempo >> 16),
                             static_cast<unsigned char>(tempo >> 8), static_cast<unsigned char>(tempo)});
      } else if (kind == 13) {
        ev.insert(ev.end(), {static_cast<unsigned char>(0xB0 | channel), static_cast<unsigned char>(random() % 128),
                             static_cast<unsigned char>(random() % 128)});
      } else if (kind == 14) {
        ev.insert(ev.end(), {static_cast<unsigned char>(0xC0 | channel), static_cast<unsigned char>(random() % 128)});
      } else if (kind == 15) {
        ev.insert(ev.end(), {static_cast<unsigned char>(0xE0 | channel), static_cast<unsigned char>(random() % 128),
                             static_cast<unsigned char>(random() % 128)});
      } else if (kind == 16) {
        ev.insert(ev.end(), {static_cast<unsigned char>(0xD0 | channel), static_cast<unsigned char>(random() % 128)});
      } else if (kind == 17) {
        ev.insert(ev.end(), {0xF0, 0x03, 0x43, 0x10, 0xF7});
      } else if (kind == 18) {
        // Controller 101 at 0: a pitch-bend-range unit follows (its value
        // byte at times above 127, which a unit does not warn of), or the
        // same bytes under running status (no unit), or other events.
        const auto cc = static_cast<unsigned char>(0xB0 | channel);
        ev.insert(ev.end(), {cc, 101, 0});
        switch (random() % 3) {
          case 0: ev.insert(ev.end(), {0x00, cc, 100, 0x00, 0x00, cc, 6, static_cast<unsigned char>(random() % 2 ? random() % 25 : 0x90)});
                  break;
          case 1: ev.insert(ev.end(), {0x00, 100, 0x00, 0x00, 6, 2}); break;
          default: break;
        }
      } else {
        ev.insert(ev.end(), {0xFF, 0x01, 0x04, 'n', 'o', 't', 'e'});
      }
      if (i == events / 2 && bigsysex > 0) {
        ev.insert(ev.end(), {0x00, 0xF0});
        varlen(ev, static_cast<uint32_t>(bigsysex));
        for (std::size_t k = 0; k + 1 < bigsysex; ++k) ev.push_back(static_cast<unsigned char>(k % 128));
        ev.push_back(0xF7);
      }
      if (i == events / 3 && bigtext > 0) {
        ev.insert(ev.end(), {0x00, 0xFF, 0x05});
        varlen(ev, static_cast<uint32_t>(bigtext));
        for (std::size_t k = 0; k < bigtext; ++k) ev.push_back(static_cast<unsigned char>('a' + k % 26));
      }
    }
    ev.insert(ev.end(), {0x00, 0xFF, 0x2F, 0x00});
    recorder::append(file, recorder::mtrk(ev));
  }
  return file;
}

struct Generated {
  const char* name;
  int tracks;
  int events;
  std::size_t bigsysex;
  std::size_t bigtext;
};

class CursorGenerated : public testing::TestWithParam<Generated> {};

TEST_P(CursorGenerated, SameAsTheCallbackReaders) {
  const Generated& row = GetParam();
  const std::string path = testutil::tmppath("cursor-generated");
  testutil::writefile(path, generated(row.tracks, row.events, 7, row.bigsysex, row.bigtext));
  compareall(path, row.tracks <= 4);
  std::remove(path.c_str());
}

// The plain cursor reads a file in blocks of 256 KiB and merged in blocks of
// 4 MiB shared among the tracks: the long events straddle and outgrow them.
const Generated kGenerated[] = {
    {"one_track_many_events", 1, 60000, 0, 0},
    {"sixteen_tracks", 16, 3000, 0, 0},
    {"three_hundred_tracks", 300, 100, 0, 0},
    {"sysex_longer_than_a_block", 3, 20000, 300000, 0},
    {"text_longer_than_a_merged_block", 70, 500, 0, 70000},
};
INSTANTIATE_TEST_SUITE_P(Cursor, CursorGenerated, testing::ValuesIn(kGenerated),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
