// Builds Standard MIDI Files for tests from the hex text of their track
// events, and files with many generated events for the merge and copy tests.
#ifndef VARNIX_TESTS_SMFBUILD_H
#define VARNIX_TESTS_SMFBUILD_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace smfbuild {

using testutil::Bytes;

inline void putlong(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

inline void putword(Bytes& out, uint16_t value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}

inline void putvarlen(Bytes& out, uint32_t value) {
  unsigned char groups[4];
  int n = 0;
  do {
    groups[n++] = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
  } while (value != 0 && n < 4);
  while (n > 1) out.push_back(static_cast<unsigned char>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

// A track chunk around the given event bytes.
inline Bytes trackchunk(const Bytes& events) {
  Bytes out = testutil::hex("'MTrk'");
  putlong(out, static_cast<uint32_t>(events.size()));
  out.insert(out.end(), events.begin(), events.end());
  return out;
}

// "MThd", length 6, the three header words, then one track chunk per entry
// of `tracks` (the hex text of its events, delta times included).
inline Bytes smf(uint16_t format, uint16_t division, const std::vector<std::string>& tracks) {
  Bytes out = testutil::hex("'MThd' 00 00 00 06");
  putword(out, format);
  putword(out, static_cast<uint16_t>(tracks.size()));
  putword(out, division);
  for (const std::string& track : tracks) {
    const Bytes chunk = trackchunk(testutil::hex(track));
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

}  // namespace smfbuild

#endif
