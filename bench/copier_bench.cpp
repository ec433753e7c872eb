// Throughput of copying a file through SmfCopier and of reading a many-track
// file in merged order through SmfMerger (with the plain track-by-track read
// of the same file for comparison).  The files are those of the reading
// benchmark (genmidi.h): 20 MB in 16 or 64 tracks.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "genmidi.h"
#include "varnix/smfcopier.h"
#include "varnix/smfmerger.h"
#include "varnix/smfreader.h"
#include "varnix/smfwriter.h"

namespace {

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
    genmidi::write(path.c_str(), bytes, ntracks);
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
