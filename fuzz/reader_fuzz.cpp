// The whole read through SmfReader over a block of memory, with the option
// bits taken from the input; then the single-track entry (seektrack and
// readtrack) and the time conversions on whatever state the reads left.
#include <cstring>
#include <vector>

#include "fuzz.h"
#include "support.h"

namespace {

class Reader : public fuzz::Probe<SmfReader> {
public:
  using Probe::Probe;
  // The conversions within their preconditions; a distance of at most one
  // millisecond keeps mstoticks short whatever the tempo.
  void convert(uint32_t step) {
    mstoticks(mstime_ + (step & 1), msremainder_);
    mstoticks(mstime_ > 0 ? mstime_ - 1 : 0, 0);
    if (unitsperbeat_ == 0) return;
    tickstomicros(ticks_ * step, msperbeat_);
    tickstomicros(step, msperbeat_ * step);
    if (msperbeat_ > 0) microstoticks(mstime_ * step, msperbeat_);
    if (step > 0) microstoticks(msperbeat_, step);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const fuzz::Input in = fuzz::splitinput(data, size);
  const std::vector<unsigned char> source(in.file, in.file + in.size);
  // The block is a heap copy of exactly the file's size, so that any read
  // past its end is a heap overflow; the reader owns and frees it.
  unsigned char* block = nullptr;
  if (in.size > 0) {
    block = new unsigned char[in.size];
    std::memcpy(block, in.file, in.size);
  }
  Reader reader(&source, block, static_cast<int32_t>(in.size), uint8_t{1});
  reader.options() = in.options;
  reader.setabort(in.extra * 3);
  reader.read();

  // One track read on its own, after the header walk of seektrack.
  const int16_t number = static_cast<int16_t>(1 + in.extra % 4);
  reader.setabort(0);
  if (reader.seektrack(number) >= 0) reader.readtrack(number);
  reader.convert(in.extra);
  return 0;
}
