// Reading speed of SmfReader and SmfMerger: a generated format-1 file of
// about 20 MB (6 million events) in 16 and in 64 tracks, read by a reader
// that only counts its callbacks, beside the bare event walker on the same
// file in memory (the yardstick: compare the events/s of the rows).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "countingreader.h"
#include "genmidi.h"
#include "walker.h"

namespace {

constexpr uint32_t kFileBytes = 20000000;

// The generated files, written once into a temporary folder and removed at
// the end of the run.
class BenchFiles {
public:
  BenchFiles() {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/varnix-bench-" +
           std::to_string(::getpid());
    ::mkdir(dir_.c_str(), 0700);
  }
  ~BenchFiles() {
    for (const std::string& path : made_) std::remove(path.c_str());
    ::rmdir(dir_.c_str());
  }
  // The file of `ntracks` tracks, generated on first use; empty if it could
  // not be written.
  std::string get(int16_t ntracks) {
    const std::string path = dir_ + "/gen-" + std::to_string(ntracks) + ".mid";
    for (const std::string& made : made_)
      if (made == path) return path;
    if (!genmidi::write(path.c_str(), kFileBytes, ntracks)) return std::string();
    made_.push_back(path);
    return path;
  }

private:
  std::string dir_;
  std::vector<std::string> made_;
};

BenchFiles& files() {
  static BenchFiles instance;
  return instance;
}

long filesize(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size;
}

template <class Reader>
void countingread(benchmark::State& state) {
  const std::string path = files().get(static_cast<int16_t>(state.range(0)));
  if (path.empty()) {
    state.SkipWithError("cannot write the generated file");
    return;
  }
  const long size = filesize(path);
  uint64_t events = 0;
  for (auto _ : state) {
    Reader reader(path.c_str());
    if (!reader.read()) {
      state.SkipWithError("read failed");
      return;
    }
    events = reader.events();
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["events"] = static_cast<double>(events);
  state.counters["events/s"] = benchmark::Counter(
      static_cast<double>(events) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_CountingRead(benchmark::State& state) { countingread<CountingReader>(state); }
void BM_CountingMerge(benchmark::State& state) { countingread<CountingMerger>(state); }

// The walker, the file loaded inside the timing as the readers read it.
void BM_Walker(benchmark::State& state) {
  const std::string path = files().get(static_cast<int16_t>(state.range(0)));
  if (path.empty()) {
    state.SkipWithError("cannot write the generated file");
    return;
  }
  uint64_t events = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    const std::vector<unsigned char> file = walker::load(path.c_str());
    size = file.size();
    events = walker::walk(file);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["events"] = static_cast<double>(events);
  state.counters["events/s"] = benchmark::Counter(
      static_cast<double>(events) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Walker)->ArgName("tracks")->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountingRead)->ArgName("tracks")->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountingMerge)->ArgName("tracks")->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
