#include "varnix/smfmerger.h"

#include <algorithm>
#include <climits>
#include <new>

namespace {

// A delta time from 2^24 ticks on is an unrealistic pause.
constexpr uint32_t kLargeDelta = 0x1000000;
constexpr int32_t kChunkHeadLength = 8;  // "MTrk" and the 32-bit length

template <typename T>
std::unique_ptr<T[]> table(int16_t entries) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<std::size_t>(entries)]());
}

}  // namespace

SmfMerger::SmfMerger(const char* name, FILE* file, uint8_t mode)
    : SmfReader(nullptr, nullptr, mode), longesttrack_(0), longestlength_(0), tableentries_(0) {
  SmfMerger::open(name, file, mode);
}

SmfMerger::SmfMerger(unsigned char* buffer, int32_t length, uint8_t ownsbuffer)
    : SmfReader(buffer, length, ownsbuffer), longesttrack_(0), longestlength_(0), tableentries_(0) {}

SmfMerger::~SmfMerger() { freetracks(); }

int SmfMerger::open(const char* name, FILE* file, uint8_t mode) {
  const int opened = SmfReader::open(name, file, mode);
  return opentracks() ? opened : 0;
}

int SmfMerger::opentracks() {
  freetracks();
  if (!readheader()) return 0;
  if (ntracks_ < 0) {
    ntracks_ = 0;
    return 1;
  }
  if (ntracks_ > 0) {
    trackpos_ = table<int32_t>(ntracks_);
    trackend_ = table<int32_t>(ntracks_);
    tracktime_ = table<uint32_t>(ntracks_);
    trackdone_ = table<uint8_t>(ntracks_);
    trackstatus_ = table<int16_t>(ntracks_);
  }
  if (!trackpos_ || !trackend_ || !tracktime_ || !trackdone_ || !trackstatus_) {
    freetracks();
  } else {
    tableentries_ = ntracks_;
    // The merge reads every track in turn: a read-ahead block for each.
    readahead(ntracks_);
  }
  return 1;
}

void SmfMerger::freetracks() {
  trackpos_.reset();
  trackend_.reset();
  tracktime_.reset();
  trackdone_.reset();
  trackstatus_.reset();
  tableentries_ = 0;
  ntracks_ = 0;
}

int SmfMerger::read() {
  if (!readstart()) return 0;
  while (!trackended_ && !abort_) {
    if (!readstep()) break;
  }
  if (abort_) return 0;
  return readfinish();
}

void SmfMerger::track(int16_t /*number*/, int32_t /*length*/, int16_t /*channel*/) {}

void SmfMerger::endtrack(int16_t /*number*/) {}

// Walks over the track chunks without decoding them (readtrack under
// skipevents checks each chunk, reports it and leaves the position at its
// end) and reads the first delta time of each track.
int16_t SmfMerger::readstart() {
  const uint16_t saved = options_;
  longesttrack_ = 0;
  if (!hastables()) return 0;
  trackended_ = 0;
  pos_ = 0;
  eventstart_ = 0;
  if (!readheader()) return 0;

  const int16_t tracks = mergedtracks();
  for (int16_t i = 0; i < tracks; ++i) {
    trackpos_[i] = 0;
    trackend_[i] = 0;
    tracktime_[i] = 0;
    trackdone_[i] = 0;
    trackstatus_[i] = -1;
  }
  options_ = skipevents;
  longestlength_ = 0;
  for (int16_t i = 0; i < tracks; ++i) {
    // Saturated like every chunk offset: a header length that pushed pos_ to
    // the largest offset must not wrap the data start around.
    trackpos_[i] = static_cast<int32_t>(std::min<int64_t>(int64_t{pos_} + kChunkHeadLength, INT32_MAX));
    tracknumber_ = static_cast<int16_t>(i + 1);
    if (!readtrack(tracknumber_)) {
      options_ = saved;
      return 0;
    }
    const auto length = static_cast<uint32_t>(chunklength_);
    trackend_[i] = static_cast<int32_t>(
        std::min<int64_t>(static_cast<int64_t>(trackpos_[i]) + length, INT32_MAX));
    if (length > longestlength_) {
      longesttrack_ = i;
      longestlength_ = length;
    }
    if (length == 0) {
      trackdone_[i] = 1;
      continue;
    }
    setpos(trackpos_[i]);
    tracktime_[i] = getvarlen();
    // The track stays in the merge with its first event that far away, as
    // after a large delta time between two of its events.
    if (tracktime_[i] >= kLargeDelta) largepause(tracktime_[i]);
    trackpos_[i] = pos_;
    setpos(trackend_[i]);
  }
  options_ = saved;
  percent_ = 0;
  ticks_ = 0;
  return 1;
}

int16_t SmfMerger::readstep() {
  // The smallest time of the unfinished tracks; a track already due at the
  // current time ends the search.
  const int16_t tracks = mergedtracks();
  tracknumber_ = 0;
  uint32_t chosen = 0;
  const auto now = static_cast<uint32_t>(ticks_);
  for (int16_t i = 0; i < tracks; ++i) {
    if (trackdone_[i]) continue;
    if (tracknumber_ != 0 && tracktime_[i] >= chosen) continue;
    tracknumber_ = static_cast<int16_t>(i + 1);
    chosen = tracktime_[i];
    if (chosen == now) break;
  }
  if (tracknumber_ == 0) return 0;

  time(chosen - now);
  addticks(chosen - now, mstime_, msremainder_);

  for (int16_t i = 0; i < tracks; ++i) {
    while (!trackdone_[i] && tracktime_[i] == chosen) {
      if (i == longesttrack_ && longestlength_ != 0) {
        const uint32_t start = static_cast<uint32_t>(trackend_[i]) - longestlength_;
        const auto percent = static_cast<int16_t>(
            (static_cast<uint32_t>(trackpos_[i]) - start) * 100u / longestlength_);
        if (percent > percent_) {
          percent_ = percent;
          progress(percent);
        }
      }
      tracknumber_ = static_cast<int16_t>(i + 1);
      runningstatus_ = trackstatus_[i];
      setpos(trackpos_[i]);
      ticks_ = chosen;
      if (readevent(trackend_[i]) == 0) {
        abort_ = 1;
        return 0;
      }
      if (trackended_ || pos_ >= trackend_[i]) {
        trackdone_[i] = 1;
      } else {
        trackstatus_[i] = runningstatus_;
        const uint32_t delta = getvarlen();
        tracktime_[i] += delta;
        if (delta >= kLargeDelta) largepause(delta);
        trackpos_[i] = pos_;
      }
    }
  }
  return 1;
}

int16_t SmfMerger::readfinish() {
  percent_ = 100;
  progress(100);
  endoffile();
  return 1;
}
