// SmfMerger over a file (mode 0 or 1), with the option bits taken from the
// input: the whole merged read, then the merge driven step by step with
// readstart and readstep, restarted once part of the way through.  A merge
// restarted from the beginning and run to the end delivers what read()
// delivered.
#include <vector>

#include "fuzz.h"
#include "support.h"
#include "varnix/smfmerger.h"

using Merger = fuzz::Probe<SmfMerger>;

namespace {

// Drives the merge one step at a time, as read() does; at most `limit`
// steps (0: no limit).  Returns what read() would return.
int stepwise(Merger& merger, unsigned limit) {
  if (!merger.readstart()) return 0;
  unsigned steps = 0;
  while (!merger.trackendedflag() && !merger.abortflag() && merger.readstep()) {
    if (++steps == limit) return -1;
  }
  if (merger.abortflag()) return 0;
  return merger.readfinish();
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
  const int result = merger.read();
  const uint64_t delivered = merger.digest();

  // A part of the merge, then the whole merge again from the start.
  stepwise(merger, 1 + (in.extra >> 1));
  merger.resetdigest();
  const int again = stepwise(merger, 0);
  FUZZ_CHECK(again == result && merger.digest() == delivered);
  return 0;
}
