// Throughput of the ring-tone conversion: a generated ring tone of a million
// notes, read from memory, written as MIDI to /dev/null, trace discarded.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "ringtone.h"

namespace {

constexpr int kNotes = 1000000;

// Every kind of note the grammar has: durations, sharps, dots before and
// after the octave, octave digits, pauses, the German H.
constexpr const char* kPattern[] = {"c", "16d#6", "e.", "4p", "f#", "32g7", "a", "8h.", "p", "2c.6."};
static_assert(std::size(kPattern) == 10);

std::string ringtone(int notes) {
  std::string text = "Generated melody:d=8,o=5,b=140:";
  for (int i = 0; i < notes; ++i) {
    if (i) text += ',';
    text += kPattern[i % std::size(kPattern)];
  }
  return text + "\n";
}

void BM_ConvertMillionNotes(benchmark::State& state) {
  std::string text = ringtone(kNotes);
  FILE* trace = std::fopen("/dev/null", "w");
  if (!trace) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  for (auto _ : state) {
    FILE* input = ::fmemopen(text.data(), text.size(), "r");
    auto* writer = new SmfWriter("/dev/null");
    const int status = input && writer->file() ? convertringtone(input, "generated", *writer, trace) : 1;
    delete writer;
    if (input) std::fclose(input);
    if (status != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
  std::fclose(trace);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["notes"] = benchmark::Counter(static_cast<double>(state.iterations()) * kNotes,
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertMillionNotes)->Unit(benchmark::kMillisecond);

}  // namespace
