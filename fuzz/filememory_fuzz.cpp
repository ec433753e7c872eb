// SmfReader over a file (mode 0 and mode 1, read-ahead blocks under the
// 1024-byte window) against SmfReader over a block of memory holding the
// same bytes (a window sliding over the block).  The input file is moved
// past the first 64 KiB read-ahead block: a spacer track is put after its
// header (the track count raised to match) so that the input's own tracks
// begin up to 3968 bytes before that block edge (the five harness bits
// choose how far), and zero bytes after the end keep the file larger than
// a memory block that is one window.  Both ways must deliver the same
// callbacks; regions are read through the stream each callback receives.
#include <cstring>
#include <vector>

#include "fuzz.h"
#include "support.h"

using Reader = fuzz::Probe<SmfReader>;

namespace {

constexpr std::size_t kBlockEdge = 65536;
constexpr std::size_t kHeaderLength = 14;

void putvarlen(std::vector<unsigned char>& out, uint32_t value) {
  unsigned char groups[4];
  int n = 0;
  do {
    groups[n++] = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
  } while (value != 0 && n < 4);
  while (n-- > 0) out.push_back(static_cast<unsigned char>(groups[n] | (n > 0 ? 0x80 : 0)));
}

std::vector<unsigned char> stretched(const fuzz::Input& in) {
  const std::size_t head = std::min(in.size, kHeaderLength);
  std::vector<unsigned char> out(in.file, in.file + head);
  const bool header = head == kHeaderLength && std::memcmp(out.data(), "MThd\0\0\0\6", 8) == 0;
  if (header) {
    const unsigned count = ((out[10] << 8) | out[11]) + 1u;
    if (count <= 0xFFFF) {
      out[10] = static_cast<unsigned char>(count >> 8);
      out[11] = static_cast<unsigned char>(count);
    }
  }
  // MTrk, length, then 00 FF 7F <length> <spacer bytes> 00 FF 2F 00: the
  // varlen of the spacer's meta length takes three bytes.
  const std::size_t fixed = 8 + 3 + 3 + 4;
  const std::size_t spacer = kBlockEdge - kHeaderLength - fixed - std::size_t{in.extra} * 128;
  const unsigned char chunk[] = {'M', 'T', 'r', 'k'};
  out.insert(out.end(), chunk, chunk + sizeof chunk);
  const auto length = static_cast<uint32_t>(spacer + 3 + 3 + 4);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(length >> shift));
  out.insert(out.end(), {0x00, 0xFF, 0x7F});
  putvarlen(out, static_cast<uint32_t>(spacer));
  out.resize(out.size() + spacer, 0x55);
  out.insert(out.end(), {0x00, 0xFF, 0x2F, 0x00});
  out.insert(out.end(), in.file + head, in.file + in.size);
  if (out.size() <= kBlockEdge + 16) out.resize(kBlockEdge + 16, 0);
  return out;
}

struct Outcome {
  int result;
  uint64_t digest;
};

Outcome readfile(const fuzz::Input& in, const std::vector<unsigned char>& source, uint8_t mode) {
  fuzz::MemoryFile memory(source.data(), source.size());
  FILE* file = memory.open("rb");
  if (!file) return {-1, 0};
  Reader reader(&source, nullptr, file, mode);
  reader.options() = in.options;
  const int result = reader.read();
  return {result, reader.digest()};
}

Outcome readblock(const fuzz::Input& in, const std::vector<unsigned char>& source) {
  std::vector<unsigned char> block(source);
  Reader reader(&source, block.data(), static_cast<int32_t>(block.size()), uint8_t{0});
  reader.options() = in.options;
  const int result = reader.read();
  return {result, reader.digest()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const fuzz::Input in = fuzz::splitinput(data, size);
  const std::vector<unsigned char> source = stretched(in);
  const Outcome windowed = readfile(in, source, 0);
  if (windowed.result < 0) return 0;
  const Outcome whole = readfile(in, source, 1);
  FUZZ_CHECK(whole.result == windowed.result && whole.digest == windowed.digest);
  const Outcome block = readblock(in, source);
  FUZZ_CHECK(block.result == windowed.result && block.digest == windowed.digest);
  return 0;
}
