// The cursor against the callback readers on the same bytes in memory:
// track after track against SmfReader, merged against SmfMerger, with long
// pauses kept or not (bit 1 of the harness choices).  Both give the same
// events at the same ticks, the same messages at the same places and the
// same result, damaged input included; and fill() in batches gives what
// next() gives.  The option bits of the input are
// not used: the cursor has none of them.
//
// Not compared: merged reading of a header that is refused or announces no
// track (SmfMerger fails it without a word; the cursor says why, or reads no
// events as the plain reader does).
#include <cstdlib>
#include <vector>

#include "../tests/support/eventlog.h"
#include "fuzz.h"
#include "support.h"
#include "varnix/smfcursor.h"

namespace {

bool same(const eventlog::Log& a, const eventlog::Log& b) {
  return a.result == b.result && a.events == b.events && a.messages == b.messages;
}

// The events of fill() in small batches, with their milliseconds, against
// those of next().
bool batchessame(const std::vector<unsigned char>& block, unsigned flags) {
  flags |= varnix::SmfCursor::milliseconds;
  varnix::SmfCursor one(block.data(), block.size(), flags), batched(block.data(), block.size(), flags);
  std::vector<std::string> a, b;
  varnix::SmfEvent e, batch[7];
  while (one.next(e)) a.push_back(eventlog::eventtext(e) + " " + std::to_string(e.ms));
  for (std::size_t n; (n = batched.fill(batch, 7)) > 0;)
    for (std::size_t i = 0; i < n; ++i) b.push_back(eventlog::eventtext(batch[i]) + " " + std::to_string(batch[i].ms));
  return a == b && one.finished() == batched.finished() && one.messages().size() == batched.messages().size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const fuzz::Input in = fuzz::splitinput(data, size);
  if (in.size == 0) return 0;
  std::vector<unsigned char> block(in.file, in.file + in.size);
  const bool keep = (in.extra & 2) != 0;
  const uint16_t options = keep ? SmfReader::keeplongpauses : 0;
  const unsigned flags = keep ? varnix::SmfCursor::keeplongpauses : 0;

  eventlog::LoggingReader<SmfReader> reader(block.data(), static_cast<int32_t>(block.size()));
  varnix::SmfCursor plain(block.data(), block.size(), flags);
  if (!same(eventlog::cursorlog(plain), reader.run(options))) std::abort();
  if (!batchessame(block, flags) || !batchessame(block, flags | varnix::SmfCursor::merged)) std::abort();

  varnix::SmfCursor probe(block.data(), block.size());
  if (probe.ntracks() <= 0 || *probe.error()) return 0;
  eventlog::LoggingReader<SmfMerger> merger(block.data(), static_cast<int32_t>(block.size()));
  varnix::SmfCursor merged(block.data(), block.size(), flags | varnix::SmfCursor::merged);
  if (!same(eventlog::cursorlog(merged), merger.run(options))) std::abort();
  return 0;
}
