// Merged reading against plain reading: for every file, the merger's
// callbacks (warnings and errors included) equal the events that the plain
// reader delivers for each track on its own, merged stably by absolute time,
// then track number, then file order.  A track whose read fails ends where
// its plain read ends; the other tracks go on, and the merge then fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/corpus.h"
#include "support/mergerecorder.h"
#include "support/recorder.h"
#include "support/testutil.h"

namespace {

using mergerecorder::RecordingMerger;
using testutil::Bytes;

struct Item {
  uint64_t tick;
  std::string line;
};

bool isline(const std::string& line, const char* word) {
  const std::string w = word;
  return line == w || line.rfind(w + " ", 0) == 0;
}

// Lines that belong to the shape of a read rather than to one event.
bool structural(const std::string& line) {
  for (const char* word : {"header", "track", "endtrack", "time", "endoffile", "progress"})
    if (isline(line, word)) return true;
  return false;
}

std::string lines(const std::vector<Item>& items) {
  std::string all;
  for (const Item& item : items) all += std::to_string(item.tick) + " " + item.line + "\n";
  return all;
}

// What the merger should deliver, from plain reads of one track each.
struct Expected {
  bool located = true;  // every announced track chunk was found
  bool failed = false;  // some track's read fails
  std::vector<Item> items;
};

// Sources of the bytes: a file in mode 0 or 1, or (kMemory) a block of
// memory holding the file.
constexpr uint8_t kMemory = 2;

std::unique_ptr<recorder::Recorder> plainreader(const std::string& path, uint8_t source) {
  if (source == kMemory) return std::make_unique<recorder::Recorder>(recorder::inmemory, testutil::readfile(path));
  return std::make_unique<recorder::Recorder>(path, source);
}

Expected plainmerge(const std::string& path, uint8_t mode, uint16_t options) {
  Expected out;
  // Messages a track gives before its first event (its first delta time
  // cannot be read) come while the merger locates the tracks, before any
  // event; the rest merge by time.
  std::vector<Item> prelude;
  std::vector<std::vector<Item>> bytrack;
  int16_t ntracks = 0;
  {
    // The merger reads the header again when it starts; what that reports
    // comes first.
    const auto header = plainreader(path, mode);
    header->readheader();
    for (const std::string& line : header->log)
      if (!structural(line)) prelude.push_back({0, line});
    // No track to merge: the merger has no tables and delivers nothing.
    if (header->seektrack(1) < 0) out.located = false;
    ntracks = header->ntracks_;
  }
  // A track that fails before its first event ends the merger's search for
  // the tracks: no later track is read.
  bool preludefailed = false;
  for (int16_t number = 1; out.located && !preludefailed && number <= ntracks; ++number) {
    const auto reader = plainreader(path, mode);
    recorder::Recorder& plain = *reader;
    plain.options_ = options;
    if (plain.seektrack(number) < 0) {
      out.located = false;
      break;
    }
    const int32_t chunk = plain.pos_;
    // What finding the track reported is no part of reading it.
    plain.log.clear();
    plain.readtrack(number);
    // A track that runs past the end of the file is the last one there.
    const bool last = int64_t{chunk} + 8 + static_cast<uint32_t>(plain.chunklength_) > plain.midilength();
    std::vector<Item> items;
    uint64_t tick = 0;
    bool started = false;
    for (const std::string& line : plain.log) {
      if (isline(line, "time")) {
        tick += std::stoull(line.substr(5));
        started = true;
      } else if (!structural(line)) {
        (started ? items : prelude).push_back({tick, line});
        preludefailed = preludefailed || (!started && isline(line, "error"));
      }
    }
    bytrack.push_back(items);
    if (last) break;
  }
  // Bytes after the last track are said once every track is located, as
  // the plain read says them after its last track.
  if (!preludefailed && static_cast<int16_t>(bytrack.size()) == ntracks) {
    const auto whole = plainreader(path, mode);
    whole->options_ = options;
    whole->read();
    for (const std::string& line : whole->log)
      if (line.find("bytes after the last track") != std::string::npos) prelude.push_back({0, line});
  }
  std::vector<std::pair<int, Item>> all;
  for (std::size_t t = 0; t < bytrack.size(); ++t)
    for (const Item& item : bytrack[t]) all.push_back({static_cast<int>(t), item});
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.second.tick < b.second.tick; });

  // A track's read stops at its failure; the other tracks go on, and the
  // merge fails once they are through.
  out.items = prelude;
  const auto iserror = [](const Item& item) { return isline(item.line, "error"); };
  for (const auto& item : all) out.items.push_back(item.second);
  out.failed = std::any_of(out.items.begin(), out.items.end(), iserror);
  return out;
}

struct Merged {
  int result;
  std::vector<Item> items;
};

Merged mergedread(const std::string& path, uint8_t mode, uint16_t options) {
  Bytes block = mode == kMemory ? testutil::readfile(path) : Bytes();
  std::unique_ptr<RecordingMerger> made = mode == kMemory
                                              ? std::make_unique<RecordingMerger>(recorder::inmemory, block)
                                              : std::make_unique<RecordingMerger>(path, mode);
  RecordingMerger& merger = *made;
  merger.options_ = options;
  merger.log().clear();
  Merged out{merger.read(), {}};
  uint64_t tick = 0;
  for (const std::string& line : merger.log()) {
    if (isline(line, "time")) {
      tick += std::stoull(line.substr(5));
    } else if (!structural(line)) {
      out.items.push_back({tick, line});
    }
  }
  return out;
}

void expectsame(const std::string& path, uint8_t mode, uint16_t options) {
  SCOPED_TRACE((mode == kMemory ? std::string("memory block") : "mode " + std::to_string(mode)) + " options " +
               std::to_string(options));
  const Expected expected = plainmerge(path, mode, options);
  const Merged merged = mergedread(path, mode, options);
  if (!expected.located) {
    EXPECT_EQ(merged.result, 0);
    for (const Item& item : merged.items) EXPECT_TRUE(isline(item.line, "error")) << item.line;
    return;
  }
  EXPECT_EQ(merged.result, expected.failed ? 0 : 1);
  EXPECT_EQ(lines(merged.items), lines(expected.items));
}

// Option words: none; every raw delivery; raw meta with plain sysex.
constexpr uint16_t kOptionWords[] = {0, 0x07FD, SmfReader::rawmeta | SmfReader::plainsysex};

TEST(MergerDifferential, CorpusFiles) {
  VARNIX_REQUIRE_CORPUS();
  const std::vector<std::string> files = corpus::midifiles();
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    for (uint8_t mode : {0, 1, 2}) expectsame(path, mode, 0);
    expectsame(path, 0, kOptionWords[1]);
  }
}

// ---------------------------------------------------------------- generated

class Lcg {
public:
  explicit Lcg(uint32_t seed) : state_(seed) {}
  uint32_t below(uint32_t n) {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) % n;
  }

private:
  uint32_t state_;
};

void putvarlen(Bytes& out, uint32_t value) {
  unsigned char groups[4];
  int n = 0;
  do {
    groups[n++] = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
  } while (value && n < 4);
  while (n-- > 0) out.push_back(static_cast<unsigned char>(groups[n] | (n ? 0x80 : 0)));
}

struct Shape {
  int tracks;
  int eventspertrack;
  int tempotracks;    // tracks 1 .. tempotracks change the tempo
  uint32_t longdata;  // from time to time a sysex or meta of up to this many bytes
  uint32_t seed;
};

// A format 1 file of busy tracks: notes under running status and with their
// status byte, controllers, pitch bend, text, tempo changes, system
// exclusive, many events due at the same time within and across tracks.
Bytes generate(const Shape& shape) {
  Bytes file = recorder::mthd(1, static_cast<uint16_t>(shape.tracks), 96);
  for (int t = 0; t < shape.tracks; ++t) {
    Lcg random(shape.seed + static_cast<uint32_t>(t) * 7919u);
    const auto channel = static_cast<unsigned char>(t % 16);
    Bytes events;
    // Running status only right after a note, so that every event reads as
    // written.
    bool afternote = false;
    for (int e = 0; e < shape.eventspertrack; ++e) {
      // Deltas on a coarse grid make equal times across tracks common.
      putvarlen(events, random.below(3) == 0 ? 0 : 24 * random.below(5) + random.below(2) * 200);
      const uint32_t kind = random.below(40);
      const bool note = kind < 20;
      if (note) {
        if (kind < 10 || !afternote) events.push_back(static_cast<unsigned char>(0x90 | channel));
        events.push_back(static_cast<unsigned char>(36 + random.below(60)));
        events.push_back(static_cast<unsigned char>(random.below(128)));
      } else if (kind < 26) {
        events.push_back(static_cast<unsigned char>(0xB0 | channel));
        events.push_back(static_cast<unsigned char>(random.below(120)));
        events.push_back(static_cast<unsigned char>(random.below(128)));
      } else if (kind < 29) {
        events.push_back(static_cast<unsigned char>(0xE0 | channel));
        events.push_back(static_cast<unsigned char>(random.below(128)));
        events.push_back(static_cast<unsigned char>(random.below(128)));
      } else if (kind < 31 && t < shape.tempotracks) {
        const uint32_t tempo = 300000 + random.below(400000);
        recorder::append(events, {0xFF, 0x51, 0x03, static_cast<unsigned char>(tempo >> 16),
                                  static_cast<unsigned char>(tempo >> 8), static_cast<unsigned char>(tempo)});
      } else if (kind < 34) {
        recorder::append(events, testutil::hex("FF 05 04 'la-la'"));
        events.pop_back();
      } else if (kind < 36) {
        recorder::append(events, testutil::hex("F0 05 7E 7F 09 01 F7"));
      } else if (kind == 36 && shape.longdata > 0) {
        const uint32_t length = 1 + random.below(shape.longdata);
        events.push_back(0xF0);
        putvarlen(events, length);
        for (uint32_t i = 1; i < length; ++i) events.push_back(static_cast<unsigned char>(random.below(128)));
        events.push_back(0xF7);
      } else if (kind == 37 && shape.longdata > 0) {
        const uint32_t length = random.below(shape.longdata);
        recorder::append(events, {0xFF, 0x01});
        putvarlen(events, length);
        for (uint32_t i = 0; i < length; ++i) events.push_back(static_cast<unsigned char>('a' + random.below(26)));
      } else {
        events.push_back(static_cast<unsigned char>(0xC0 | channel));
        events.push_back(static_cast<unsigned char>(random.below(128)));
      }
      afternote = note;
    }
    recorder::append(events, testutil::hex("00 FF 2F 00"));
    recorder::append(file, recorder::mtrk(events));
  }
  return file;
}

struct GeneratedCase {
  const char* name;
  Bytes file;
};

void PrintTo(const GeneratedCase& c, std::ostream* os) { *os << c.name; }

Bytes cut(Bytes bytes, std::size_t permille) {
  bytes.resize(bytes.size() * permille / 1000);
  return bytes;
}

Bytes droplast(Bytes bytes) {
  bytes.pop_back();
  return bytes;
}

std::vector<GeneratedCase> generatedcases() {
  const Bytes longdata = generate({6, 120, 2, 3000, 11});
  const Bytes huge = generate({3, 60, 1, 90000, 23});
  return {
      {"many_tracks", generate({600, 12, 0, 0, 1})},
      {"tempo_changes_in_several_tracks", generate({12, 400, 8, 0, 5})},
      {"long_sysex_and_meta_across_windows", longdata},
      {"data_longer_than_a_large_block", huge},
      {"one_track", generate({1, 3000, 1, 200, 3})},
      {"truncated_early", cut(longdata, 150)},
      {"truncated_in_the_middle", cut(longdata, 500)},
      {"truncated_near_the_end", cut(longdata, 990)},
      {"truncated_inside_long_data", cut(huge, 600)},
      {"truncated_many_tracks", cut(generate({300, 10, 3, 0, 9}), 700)},
      {"last_byte_missing", droplast(generate({4, 50, 1, 0, 13}))},
  };
}

class MergerGenerated : public testing::TestWithParam<GeneratedCase> {};

TEST_P(MergerGenerated, MatchesStableMergeOfPlainTracks) {
  const std::string path = testutil::tmppath("generated");
  testutil::writefile(path, GetParam().file);
  for (uint8_t mode : {0, 1, 2})
    for (uint16_t options : kOptionWords) expectsame(path, mode, options);
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Merger, MergerGenerated, testing::ValuesIn(generatedcases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
