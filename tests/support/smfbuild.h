// Standard MIDI Files for tests of a given format, from the hex text of
// their tracks' events (the chunks are the recording reader's helpers).
#ifndef VARNIX_TESTS_SMFBUILD_H
#define VARNIX_TESTS_SMFBUILD_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/recorder.h"
#include "support/testutil.h"

namespace smfbuild {

using testutil::Bytes;

// "MThd", length 6, format, track count, division, then one track chunk per
// entry of `tracks` (delta times included, no end of track added).
inline Bytes smf(uint16_t format, uint16_t division, const std::vector<std::string>& tracks) {
  Bytes out = recorder::mthd(format, static_cast<uint16_t>(tracks.size()), division);
  for (const std::string& track : tracks) recorder::append(out, recorder::mtrk(testutil::hex(track)));
  return out;
}

inline Bytes trackchunk(const Bytes& events) { return recorder::mtrk(events); }

// The file with its last n bytes lost, as a cut download or a full disk
// leaves it: the track length still counts them.
inline Bytes cut(Bytes file, std::size_t n) {
  file.resize(file.size() > n ? file.size() - n : 0);
  return file;
}

}  // namespace smfbuild

#endif
