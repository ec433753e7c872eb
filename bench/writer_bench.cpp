// Writer throughput: a track of typical events (notes under running status,
// controllers, pitch bend, program changes, tempo and text meta events,
// some system exclusive) written to /dev/null through the 1024-byte window.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "varnix/smfwriter.h"

namespace {

constexpr int kGroups = 200000;
constexpr int kEventsPerGroup = 10;

void writetrack(SmfWriter& writer) {
  static const unsigned char title[] = "benchmark track";
  static const unsigned char body[] = {0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};
  writer.header(1, 1, 480);
  writer.track();
  // The count leaves out the closing null of the array: 15 bytes of text.
  writer.text(3, sizeof title - 1, title);
  for (int i = 0; i < kGroups; ++i) {
    const auto channel = static_cast<int16_t>(i & 15);
    // Notes run from 36 to 83, so the second note of a pair, 4 higher, reaches 87 at most and
    // stays within MIDI's 0 to 127.
    const auto note = static_cast<int16_t>(36 + i % 48);
    writer.noteon(channel, note, 100);
    writer.time(60);
    writer.noteon(channel, static_cast<int16_t>(note + 4), 90);
    writer.time(60);
    writer.noteoff(channel, note, 0);
    writer.noteoff(channel, static_cast<int16_t>(note + 4), 0);
    writer.time(10);
    writer.volume(channel, static_cast<int16_t>(i & 127));
    writer.pitchbend(channel, static_cast<int16_t>(i & 16383));
    writer.program(channel, static_cast<int16_t>(i & 127));
    // Either branch makes one call, so a group makes the same number of calls whichever is taken.
    // The largest tempo is 500000 + 199936 = 699936, which fits the three bytes of a tempo event.
    if (i % 64 == 0) writer.tempo(500000 + static_cast<uint32_t>(i));
    else writer.channelpressure(channel, 64);
    if (i % 256 == 0) writer.sysex(sizeof body, body);
    else writer.polyaftertouch(channel, note, 30);
    writer.time(1000);
  }
  writer.endtrack();
}

// A new writer is made and deleted inside the timed loop, so opening and closing count too. The
// length is read before the delete; every round writes the same track, so the last length stands
// for each of them.
void BM_WriteEvents(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    auto* writer = new SmfWriter("/dev/null");
    writetrack(*writer);
    bytes = writer->midilength();
    delete writer;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.counters["events"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kGroups * kEventsPerGroup, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteEvents)->Unit(benchmark::kMillisecond);

}  // namespace
