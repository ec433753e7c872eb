// The bare event walker: the least work that finds every event of a
// Standard MIDI File held whole in memory (the delta time, the status with
// running status, the data skipped by their length), the yardstick for the
// readers.  No checks beyond staying inside the file.
#ifndef VARNIX_BENCH_WALKER_H
#define VARNIX_BENCH_WALKER_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace walker {

// The whole file, or nothing when it cannot be read.
inline std::vector<unsigned char> load(const char* path) {
  std::vector<unsigned char> bytes;
  FILE* f = std::fopen(path, "rb");
  if (!f) return bytes;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
      bytes.resize(static_cast<std::size_t>(size));
      if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    }
  }
  std::fclose(f);
  return bytes;
}

inline uint32_t varlen(const unsigned char*& p, const unsigned char* end) {
  uint32_t value = 0;
  for (int i = 0; i < 4 && p < end; ++i) {
    const unsigned char byte = *p++;
    value = (value << 7) | (byte & 0x7Fu);
    if (byte < 0x80) break;
  }
  return value;
}

inline uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Events in the track chunks of `file`.
inline uint64_t walk(const std::vector<unsigned char>& file) {
  // Data bytes of a channel message by its high nibble, 0x8 .. 0xE.
  static constexpr unsigned char kDataBytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 1, 1, 2, 0};
  uint64_t events = 0;
  const unsigned char* p = file.data();
  const unsigned char* const fileend = p + file.size();
  while (fileend - p >= 8) {
    const uint32_t length = be32(p + 4);
    const bool track = std::memcmp(p, "MTrk", 4) == 0;
    p += 8;
    const unsigned char* end = length > static_cast<std::size_t>(fileend - p) ? fileend : p + length;
    if (!track) {
      p = end;
      continue;
    }
    unsigned char status = 0;
    while (p < end) {
      varlen(p, end);
      if (p >= end) break;
      if (*p >= 0x80) status = *p++;
      ++events;
      if (status < 0xF0) {
        p += kDataBytes[status >> 4];
      } else if (status == 0xFF) {
        ++p;  // type
        const uint32_t n = varlen(p, end);
        p += n;
        if (p > end) p = end;
      } else {  // F0 and F7: a length, then the body
        const uint32_t n = varlen(p, end);
        p += n;
        if (p > end) p = end;
      }
    }
    p = end;
  }
  return events;
}

}  // namespace walker

#endif
