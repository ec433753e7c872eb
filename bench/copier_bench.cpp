// Throughput of copying a file through SmfCopier and of reading a many-track
// file in merged order through SmfMerger (with the plain track-by-track read
// of the same file for comparison).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "varnix/smfcopier.h"
#include "varnix/smfmerger.h"
#include "varnix/smfreader.h"
#include "varnix/smfwriter.h"

namespace {

// Deterministic pseudo-random numbers: every run works on the same file.
class Lcg {
public:
  explicit Lcg(uint32_t seed) : state_(seed) {}
  int16_t below(uint32_t n) {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<int16_t>((state_ >> 8) % n);
  }

private:
  uint32_t state_;
};

// A format 1 file of `ntracks` tracks of about `bytes` / `ntracks` bytes:
// notes under running status, controllers, pitch bend, some text, tempo
// changes in the first track and now and then a system exclusive.
void generate(const std::string& path, uint32_t bytes, int16_t ntracks) {
  static const unsigned char kLyric[] = "la-la";
  static const unsigned char kSysex[] = {0x43, 0x10, 0x4C, 0x02, 0x01, 0x00, 0x01, 0x10, 0xF7};
  auto writer = std::make_unique<SmfWriter>(path.c_str());
  writer->header(1, ntracks, 480);
  const uint32_t pertrack = bytes / static_cast<uint32_t>(ntracks);
  for (int16_t t = 0; t < ntracks; ++t) {
    Lcg random(0xC0DE0000u + static_cast<uint32_t>(t));
    const auto channel = static_cast<int16_t>(t % 16);
    writer->track();
    const int32_t start = writer->tell();
    while (static_cast<uint32_t>(writer->tell() - start) < pertrack) {
      const int16_t pick = random.below(100);
      const auto note = static_cast<int16_t>(36 + random.below(48));
      if (pick < 70) {
        writer->noteon(channel, note, static_cast<int16_t>(1 + random.below(127)));
        writer->time(static_cast<uint32_t>(random.below(120)));
        writer->noteoff(channel, note, 0);
      } else if (pick < 85) {
        writer->control(channel, static_cast<int16_t>(random.below(120)), random.below(128));
      } else if (pick < 95) {
        writer->pitchbend(channel, random.below(16384));
      } else if (pick < 98) {
        writer->text(5, sizeof kLyric - 1, kLyric);
      } else if (pick < 99 && t == 0) {
        writer->tempo(static_cast<uint32_t>(400000 + random.below(200000)));
      } else {
        writer->sysex(sizeof kSysex, kSysex);
      }
      writer->time(static_cast<uint32_t>(random.below(60)));
    }
  }
}

long filesize(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size;
}

// Generated once per process, removed at exit.
struct Generated {
  Generated(const char* stem, uint32_t bytes, int16_t ntracks)
      : path(std::string("/tmp/varnix-bench-") + stem + "-" + std::to_string(::getpid()) + ".mid") {
    generate(path, bytes, ntracks);
    size = filesize(path);
  }
  ~Generated() { std::remove(path.c_str()); }
  std::string path;
  long size;
};

const Generated& sixteentracks() {
  static const Generated file("copy16", 20u << 20, 16);
  return file;
}

const Generated& sixtyfourtracks() {
  static const Generated file("merge64", 20u << 20, 64);
  return file;
}

// Small enough for mode 1 to hold it whole in the buffer.
const Generated& sixtyfourtrackssmall() {
  static const Generated file("merge64small", 30000, 64);
  return file;
}

// Counts the events decoded, whatever callbacks they reach.
template <class Reader>
class Counting : public Reader {
public:
  using Reader::Reader;
  int32_t readevent(int32_t end) override {
    ++events;
    return Reader::readevent(end);
  }
  int64_t events = 0;
};

void reportrates(benchmark::State& state, long bytes, int64_t events) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}

// Reads the 16-track file and writes every event to a new file; the rate is
// of source bytes.
void BM_CopyIdentity(benchmark::State& state) {
  const Generated& source = sixteentracks();
  const std::string out = source.path + ".copy";
  int64_t events = 0;
  for (auto _ : state) {
    auto writer = std::make_unique<SmfWriter>(out.c_str());
    Counting<SmfCopier> copier(source.path.c_str(), nullptr, 0);
    copier.setwriter(writer.get());
    if (!copier.read()) state.SkipWithError("copy failed");
    events += copier.events;
    writer.reset();
  }
  std::remove(out.c_str());
  reportrates(state, source.size, events);
}
BENCHMARK(BM_CopyIdentity)->Unit(benchmark::kMillisecond);

// The same with four channels moved and two dropped.
void BM_CopyMapped(benchmark::State& state) {
  const Generated& source = sixteentracks();
  const std::string out = source.path + ".mapped";
  int64_t events = 0;
  for (auto _ : state) {
    auto writer = std::make_unique<SmfWriter>(out.c_str());
    Counting<SmfCopier> copier(source.path.c_str(), nullptr, 0);
    for (int16_t c = 0; c < 4; ++c) copier.mapchannel(c, static_cast<int16_t>(15 - c));
    copier.dropchannel(9);
    copier.dropchannel(10);
    copier.setwriter(writer.get());
    if (!copier.read()) state.SkipWithError("copy failed");
    events += copier.events;
    writer.reset();
  }
  std::remove(out.c_str());
  reportrates(state, source.size, events);
}
BENCHMARK(BM_CopyMapped)->Unit(benchmark::kMillisecond);

// All 64 tracks in time order: each event is read after a jump to its
// track.  Through the 1024-byte window of mode 0 nearly every jump refills
// the window from the file; a file that mode 1 holds whole is served from
// memory.  Argument: 0 for the 20 MB file in mode 0, 1 for a 30 KB file in
// mode 1.
const Generated& mergesource(const benchmark::State& state) {
  return state.range(0) == 0 ? sixtyfourtracks() : sixtyfourtrackssmall();
}

void BM_MergedRead64(benchmark::State& state) {
  const Generated& source = mergesource(state);
  const auto mode = static_cast<uint8_t>(state.range(0));
  int64_t events = 0;
  for (auto _ : state) {
    Counting<SmfMerger> merger(source.path.c_str(), nullptr, mode);
    if (!merger.read()) state.SkipWithError("merged read failed");
    events += merger.events;
  }
  reportrates(state, source.size, events);
}
BENCHMARK(BM_MergedRead64)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same files track by track, for comparison.
void BM_PlainRead64(benchmark::State& state) {
  const Generated& source = mergesource(state);
  const auto mode = static_cast<uint8_t>(state.range(0));
  int64_t events = 0;
  for (auto _ : state) {
    Counting<SmfReader> reader(source.path.c_str(), nullptr, mode);
    if (!reader.read()) state.SkipWithError("read failed");
    events += reader.events;
  }
  reportrates(state, source.size, events);
}
BENCHMARK(BM_PlainRead64)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
