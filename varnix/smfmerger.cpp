#include "varnix/smfmerger.h"

#include <new>

#include "varnix/internal.h"

using varnix_detail::kLargeDelta;

namespace {

constexpr int32_t kChunkHeadLength = 8;  // "MTrk" and the 32-bit length

template <typename T>
std::unique_ptr<T[]> table(uint32_t entries) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[entries]());
}

// The smallest power of two that is at least `n` (n <= 32767).
uint32_t places(int16_t n) {
  uint32_t m = 1;
  while (m < static_cast<uint32_t>(n)) m *= 2;
  return m;
}

}  // namespace

SmfMerger::SmfMerger(const char* name, FILE* file, uint8_t mode)
    : SmfReader(nullptr, nullptr, mode),
      longesttrack_(0),
      longestlength_(0),
      tableentries_(0) {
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
    const auto n = static_cast<uint32_t>(ntracks_);
    trackpos_ = table<int32_t>(n);
    trackend_ = table<int32_t>(n);
    tracktime_ = table<uint32_t>(n);
    trackdone_ = table<uint8_t>(n);
    trackstatus_ = table<int16_t>(n);
    due_ = table<uint64_t>(places(ntracks_));
    tree_ = table<uint16_t>(places(ntracks_));
  }
  if (!trackpos_ || !trackend_ || !tracktime_ || !trackdone_ || !trackstatus_ || !due_ || !tree_) {
    freetracks();
  } else {
    tableentries_ = ntracks_;
    leaves_ = places(ntracks_);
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
  due_.reset();
  tree_.reset();
  leaves_ = 0;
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
  // Only a merge whose every track was located has anything to deliver.
  for (uint32_t i = 0; i < leaves_; ++i) due_[i] = kNever;
  tree_[0] = 0;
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
    trackpos_[i] = trackdataend(pos_, kChunkHeadLength);
    tracknumber_ = static_cast<int16_t>(i + 1);
    if (!readtrack(tracknumber_)) {
      options_ = saved;
      return 0;
    }
    const auto length = static_cast<uint32_t>(chunklength_);
    trackend_[i] = trackdataend(trackpos_[i], length);
    if (length > longestlength_) {
      longesttrack_ = i;
      longestlength_ = length;
    }
    if (length == 0) {
      trackdone_[i] = 1;
      continue;
    }
    setpos(trackpos_[i]);
    // A track whose first delta time has no event within the track behind
    // it delivers nothing (the reader has said why).
    if (!readtrackdelta(trackend_[i], tracktime_[i])) trackdone_[i] = 1;
    // The track stays in the merge with its first event that far away, as
    // after a large delta time between two of its events.
    if (tracktime_[i] >= kLargeDelta && !(saved & keeplongpauses)) largepause(tracktime_[i]);
    trackpos_[i] = pos_;
    setpos(trackend_[i]);
  }
  options_ = saved;
  for (int16_t i = 0; i < tracks; ++i) {
    if (!trackdone_[i]) due_[i] = tracktime_[i];
  }
  tree_[0] = leaves_ > 1 ? playoff(1) : 0;
  percent_ = 0;
  ticks_ = 0;
  return 1;
}

// Plays the matches below `node` (1 is the final), stores each loser and
// returns the winner.
uint16_t SmfMerger::playoff(uint32_t node) {
  if (node >= leaves_) return static_cast<uint16_t>(node - leaves_);
  const uint16_t left = playoff(2 * node);
  const uint16_t right = playoff(2 * node + 1);
  const bool leftwins = wins(left, right);
  tree_[node] = leftwins ? right : left;
  return leftwins ? left : right;
}

// The winner's time changed: its matches on the way to the final are played
// again, one per level.
void SmfMerger::replay(uint16_t track) {
  uint16_t winner = track;
  uint64_t winnertime = due_[track];
  for (uint32_t node = (track + leaves_) / 2; node > 0; node /= 2) {
    const uint16_t other = tree_[node];
    const uint64_t othertime = due_[other];
    if (othertime < winnertime || (othertime == winnertime && other < winner)) {
      tree_[node] = winner;
      winner = other;
      winnertime = othertime;
    }
  }
  tree_[0] = winner;
}

int16_t SmfMerger::readstep() {
  tracknumber_ = 0;
  if (!hastables()) return 0;
  // A track that a derived class marked finished leaves the merge here.
  while (due_[tree_[0]] != kNever && trackdone_[tree_[0]]) {
    due_[tree_[0]] = kNever;
    replay(tree_[0]);
  }
  const uint64_t chosen = due_[tree_[0]];
  if (chosen == kNever) return 0;

  // Each track's next event lies at most one delta time (28 bits) after the
  // step before, so the difference of the low 32 bits is the whole step.
  const auto now = static_cast<uint32_t>(ticks_);
  const uint32_t step = static_cast<uint32_t>(chosen) - now;
  tracknumber_ = static_cast<int16_t>(tree_[0] + 1);
  time(step);
  addticks(step, mstime_, msremainder_);

  // Every track due at this time, in track order; all its events due now in
  // file order before the next track's.
  for (uint16_t i = tree_[0]; due_[i] == chosen; i = tree_[0]) {
    uint64_t next = chosen;
    while (!trackdone_[i] && next == chosen) {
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
      ticks_ = static_cast<uint32_t>(chosen);
      if (readevent(trackend_[i]) == 0) {
        abort_ = 1;
        return 0;
      }
      if (trackended_ || pos_ >= trackend_[i]) {
        trackdone_[i] = 1;
      } else {
        trackstatus_[i] = runningstatus_;
        uint32_t delta;
        if (!readtrackdelta(trackend_[i], delta)) {
          // The track ends here; a read that failed ends the merge.
          trackdone_[i] = 1;
          if (abort_) return 0;
        } else {
          tracktime_[i] += delta;
          next += delta;
          if (delta >= kLargeDelta && !(options_ & keeplongpauses)) largepause(delta);
          trackpos_[i] = pos_;
        }
      }
    }
    due_[i] = trackdone_[i] ? kNever : next;
    replay(i);
  }
  return 1;
}

int16_t SmfMerger::readfinish() {
  percent_ = 100;
  progress(100);
  endoffile();
  return 1;
}
