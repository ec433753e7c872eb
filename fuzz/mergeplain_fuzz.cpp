// The same bytes read plainly (SmfReader, track after track) and merged
// (SmfMerger, all tracks in time order), over a file in mode 0 or 1, with
// the option bits taken from the input and long pauses kept or not.  Both
// reads succeed or both fail, damaged files included; when they succeed they
// deliver the same multiset of events, each with its track and its time in
// ticks; when they fail, every event of the plain read is also among the
// merged ones.
//
// Two cases have no common answer and are not compared: skipped events (the
// merger decodes what the plain reader skips), and a pause that ends a track
// by default (the plain reader goes on with the next track, the merger ends
// the merge).
#include <algorithm>
#include <vector>

#include "fuzz.h"
#include "support.h"
#include "varnix/smfmerger.h"

namespace {

struct Outcome {
  int result = -1;
  std::vector<uint64_t> events;
  unsigned largepauses = 0;
  int16_t tracks = 0;
};

template <class Reader>
Outcome readwith(const fuzz::Input& in, const std::vector<unsigned char>& source, uint16_t options,
                 bool merged) {
  Outcome outcome;
  fuzz::MemoryFile memory(in.file, in.size);
  FILE* file = memory.open("rb");
  if (!file) return outcome;
  fuzz::Probe<Reader> reader(&source, nullptr, file, static_cast<uint8_t>(in.extra & 1));
  if (merged) reader.setmerged();
  reader.options() = options;
  outcome.result = reader.read();
  outcome.events = reader.events();
  std::sort(outcome.events.begin(), outcome.events.end());
  outcome.largepauses = reader.largepauses();
  outcome.tracks = reader.tracks();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const fuzz::Input in = fuzz::splitinput(data, size);
  const std::vector<unsigned char> source(in.file, in.file + in.size);
  uint16_t options = in.options & ~SmfReader::skipevents;
  if (in.extra & 2) options |= SmfReader::keeplongpauses;

  const Outcome plain = readwith<SmfReader>(in, source, options, false);
  const Outcome merged = readwith<SmfMerger>(in, source, options, true);
  if (plain.result < 0 || merged.result < 0) return 0;
  const bool pausesend = !(options & SmfReader::keeplongpauses) && (plain.largepauses || merged.largepauses);
  if (pausesend) return 0;
  // Damaged files too: a damaged track ends alike in both, a failure fails
  // both.  (A header that announces no track reads as an empty file plainly
  // and fails merged.)
  FUZZ_CHECK(plain.result == merged.result || plain.tracks <= 0);
  if (plain.result == 1 && merged.result == 1) FUZZ_CHECK(plain.events == merged.events);
  // A failed read loses nothing merged that plain reading delivers: every
  // complete event of the plain read is also in the merged one (the other
  // tracks go on past a damaged one).
  if (plain.result == 0 && plain.tracks > 0)
    FUZZ_CHECK(std::includes(merged.events.begin(), merged.events.end(), plain.events.begin(), plain.events.end()));
  return 0;
}
