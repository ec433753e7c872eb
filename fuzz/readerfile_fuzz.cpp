// The whole read through SmfReader over a file: mode 0 with its 1024-byte
// window and mode 1 with the whole file in memory, the option bits taken
// from the input.  A file that fits one window must yield the same
// callbacks, byte for byte, in both modes and over a block of memory.
#include <cstring>
#include <vector>

#include "fuzz.h"
#include "support.h"

using Reader = fuzz::Probe<SmfReader>;

namespace {

struct Outcome {
  int result;
  uint64_t digest;
};

Outcome readfile(const fuzz::Input& in, const std::vector<unsigned char>& source, uint8_t mode) {
  fuzz::MemoryFile memory(in.file, in.size);
  FILE* file = memory.open("rb");
  if (!file) return {-1, 0};
  Reader reader(&source, nullptr, file, mode);
  reader.options() = in.options;
  reader.setabort(in.extra * 3);
  const int result = reader.read();
  return {result, reader.digest()};
}

Outcome readblock(const fuzz::Input& in, const std::vector<unsigned char>& source) {
  unsigned char* block = new unsigned char[in.size];
  std::memcpy(block, in.file, in.size);
  Reader reader(&source, block, static_cast<int32_t>(in.size), uint8_t{1});
  reader.options() = in.options;
  reader.setabort(in.extra * 3);
  const int result = reader.read();
  return {result, reader.digest()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const fuzz::Input in = fuzz::splitinput(data, size);
  const std::vector<unsigned char> source(in.file, in.file + in.size);
  const Outcome windowed = readfile(in, source, 0);
  const Outcome whole = readfile(in, source, 1);
  if (in.size > 0 && in.size <= 1024 && windowed.result >= 0 && whole.result >= 0) {
    FUZZ_CHECK(windowed.result == whole.result && windowed.digest == whole.digest);
    const Outcome block = readblock(in, source);
    FUZZ_CHECK(block.result == whole.result && block.digest == whole.digest);
  }
  return 0;
}
