// SmfMerger over a file (mode 0 or 1), with the option bits taken from the
// input: the whole merged read, then the merge driven step by step with
// readstart and readstep, restarted once part of the way through.  A merge
// restarted from the beginning and run to the end delivers what read()
// delivered.
//
// The merged read is also held against plain reading: the plain reader
// reads each track on its own, and the stable merge of those reads (by
// absolute time, then track number, then file order) must equal what the
// merger delivered, messages included; a track whose read fails ends there
// and the others go on.
// Two cases stay out of that comparison: a large pause (the merger keeps a
// track going past it where plain reading ends the track, and judges the
// pauses between its steps, not a track's delta times), and skipevents
// (which plain reading honours and the merger's steps do not).
#include <algorithm>
#include <vector>

#include "fuzz.h"
#include "support.h"
#include "varnix/smfmerger.h"

using Merger = fuzz::Probe<SmfMerger>;

namespace {

class Plain : public fuzz::Probe<SmfReader> {
public:
  using fuzz::Probe<SmfReader>::Probe;
  int16_t ntracks() const { return ntracks_; }
};

constexpr int kErrorCall = 1;

// Drives the merge one step at a time, as read() does; at most `limit`
// steps (0: no limit).  Returns what read() would return.
int stepwise(Merger& merger, unsigned limit) {
  if (!merger.readstart()) return 0;
  unsigned steps = 0;
  while (!merger.trackendedflag() && !merger.abortflag() && merger.readstep()) {
    if (++steps == limit) return -1;
  }
  if (merger.abortflag() || merger.damaged()) return 0;
  return merger.readfinish();
}

struct Entry {
  uint64_t tick;
  uint64_t digest;
  bool operator==(const Entry& other) const { return tick == other.tick && digest == other.digest; }
};

// What the merger must deliver, from plain reads of one track at a time.
struct Expected {
  bool merges = true;   // the header is sound and every track chunk is found
  bool failed = false;  // the read of some track fails
  bool paused = false;  // some track has a large pause
  std::vector<Entry> entries;
};

Expected plainmerge(const std::vector<unsigned char>& source, uint8_t mode, uint16_t options) {
  Expected out;
  fuzz::MemoryFile memory(source.data(), source.size());
  FILE* file = memory.open("rb");
  Plain plain(&source, nullptr, file, mode);
  plain.options() = options;
  // The merger reads the header again as it starts: its messages come first,
  // then those a track gives before its first event (while the merger
  // locates the tracks), then the events merged by time.
  plain.setrecording(true);
  if (!file || !plain.readheader() || plain.ntracks() <= 0) {
    out.merges = false;
    return out;
  }
  std::vector<Entry> prelude;
  for (const auto& call : plain.calls()) {
    prelude.push_back({0, call.digest.value()});
    out.failed = out.failed || call.id == kErrorCall;
  }
  struct Timed {
    int16_t track;
    int id;
    Entry entry;
  };
  std::vector<Timed> timed;
  const int16_t ntracks = plain.ntracks();
  // A track that fails before its first event ends the merger's search for
  // the tracks: no later track is read.
  for (int16_t number = 1; number <= ntracks && !out.failed; ++number) {
    plain.abortflag() = 0;
    const int32_t chunk = plain.seektrack(number);
    if (chunk < 0) {
      out.merges = false;
      return out;
    }
    // What finding the track reported is no part of reading it.
    plain.setrecording(true);
    const unsigned pauses = plain.largepauses();
    plain.readtrack(number);
    // A track that runs past the end of the file is the last one there.
    const bool last = int64_t{chunk} + 8 + static_cast<uint32_t>(plain.chunklength()) > plain.midilength();
    out.paused = out.paused || plain.largepauses() != pauses;
    for (const auto& call : plain.calls()) {
      const Entry entry{call.tick, call.digest.value()};
      if (call.timed) {
        timed.push_back({number, call.id, entry});
      } else {
        prelude.push_back(entry);
        out.failed = out.failed || call.id == kErrorCall;
      }
    }
    if (last) break;
    if (number == ntracks && !out.failed) {
      // Every track located: the merger says what lies after the last one.
      const int64_t end = int64_t{chunk} + 8 + static_cast<uint32_t>(plain.chunklength());
      plain.setpos(static_cast<int32_t>(end));
      plain.setrecording(true);
      plain.saytrailing();
      for (const auto& call : plain.calls()) prelude.push_back({0, call.digest.value()});
    }
  }
  std::stable_sort(timed.begin(), timed.end(),
                   [](const Timed& a, const Timed& b) { return a.entry.tick < b.entry.tick; });
  // A track's read stops at its failure; the other tracks go on, and the
  // merge fails once they are through.
  out.entries = prelude;
  for (const Timed& t : timed) {
    out.entries.push_back(t.entry);
    out.failed = out.failed || t.id == kErrorCall;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const fuzz::Input in = fuzz::splitinput(data, size);
  const std::vector<unsigned char> source(in.file, in.file + in.size);
  const uint8_t mode = in.extra & 1;
  fuzz::MemoryFile memory(in.file, in.size);
  FILE* file = memory.open("rb");
  if (!file) return 0;

  Merger merger(&source, nullptr, file, mode);
  merger.setmerged();
  merger.options() = in.options;
  merger.setrecording(true);
  const unsigned pauses = merger.largepauses();
  const int result = merger.read();
  const uint64_t delivered = merger.digest();
  std::vector<Entry> merged;
  for (const auto& call : merger.calls()) merged.push_back({call.tick, call.digest.value()});
  merger.setrecording(false);

  const Expected expected = plainmerge(source, mode, in.options);
  if (!expected.merges) {
    FUZZ_CHECK(result == 0);
  } else if (!expected.paused && merger.largepauses() == pauses && !(in.options & SmfReader::skipevents)) {
    FUZZ_CHECK(result == (expected.failed ? 0 : 1));
    FUZZ_CHECK(merged == expected.entries);
  }

  // A part of the merge, then the whole merge again from the start.
  stepwise(merger, 1 + (in.extra >> 1));
  merger.resetdigest();
  const int again = stepwise(merger, 0);
  FUZZ_CHECK(again == result && merger.digest() == delivered);
  return 0;
}
