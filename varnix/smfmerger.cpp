#include "varnix/smfmerger.h"

#include <algorithm>
#include <new>

#include "varnix/internal.h"

using varnix_detail::kChunkHeadLength;
using varnix_detail::kLargeDelta;

namespace {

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
    tracks_ = table<Track>(n);
    tree_ = table<uint64_t>(places(ntracks_));
  }
  if (!tracks_ || !tree_) {
    freetracks();
  } else {
    tableentries_ = ntracks_;
    leaves_ = places(ntracks_);
    for (int16_t i = 0; i < ntracks_; ++i) tracks_[i].lookpos = INT32_MIN;
    // The merge reads every track in turn: a read-ahead block for each.
    readahead(ntracks_);
  }
  return 1;
}

void SmfMerger::freetracks() {
  tree_.reset();
  // The reader's own look again, before the tracks' go.
  resetlook();
  tracks_.reset();
  leaves_ = 0;
  tableentries_ = 0;
  ++generation_;
  ntracks_ = 0;
}

int SmfMerger::read() {
  if (!readstart()) return 0;
  while (!trackended_ && !abort_) {
    if (!readstep()) break;
  }
  // Every complete event of every track has come; a damaged track still
  // fails the read, as it fails a plain read.
  if (abort_ || damaged_) return 0;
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
  tree_[0] = key(kNeverOffset, 0);
  base_ = 0;
  damaged_ = 0;
  trackended_ = 0;
  pos_ = 0;
  eventstart_ = 0;
  const uint32_t generation = generation_;
  if (!readheader() || generation != generation_) return 0;

  const int16_t tracks = mergedtracks();
  for (int16_t i = 0; i < tracks; ++i) {
    tracks_[i].pos = 0;
    tracks_[i].end = 0;
    tracks_[i].time = 0;
    tracks_[i].done = 0;
    tracks_[i].status = -1;
    tracks_[i].lookpos = INT32_MIN;
  }
  options_ = skipevents;
  longestlength_ = 0;
  bool located = true;
  for (int16_t i = 0; i < tracks; ++i) {
    // Saturated like every chunk offset: a header length that pushed pos_ to
    // the largest offset must not wrap the data start around.
    tracks_[i].pos = trackdataend(pos_, kChunkHeadLength);
    tracknumber_ = static_cast<int16_t>(i + 1);
    const int chunkfound = readtrack(tracknumber_);
    if (generation != generation_) {
      options_ = saved;
      return 0;
    }
    if (!chunkfound) {
      // The tracks before it are merged; the read fails after them.
      for (int16_t k = i; k < tracks; ++k) tracks_[k].done = 1;
      damage(static_cast<uint32_t>(i), 0);
      located = false;
      break;
    }
    const auto length = static_cast<uint32_t>(chunklength_);
    tracks_[i].end = trackdataend(tracks_[i].pos, length);
    if (length > longestlength_) {
      longesttrack_ = i;
      longestlength_ = length;
    }
    if (length == 0) {
      tracks_[i].done = 1;
      continue;
    }
    setpos(tracks_[i].pos);
    uint32_t first = 0;
    const int found = readtrackdelta(tracks_[i].end, first);
    if (generation != generation_) {
      options_ = saved;
      return 0;
    }
    tracks_[i].time = first;
    if (!found && abort_) {
      // The file ends in the track's first delta time: no later track is
      // in the file either.
      for (int16_t k = i; k < tracks; ++k) tracks_[k].done = 1;
      damage(static_cast<uint32_t>(i), 0);
      located = false;
      break;
    }
    if (!found) {
      // No event within the track behind its first delta time: the track
      // delivers nothing (the reader has said why).
      tracks_[i].done = 1;
    } else if (first >= kLargeDelta && !(saved & keeplongpauses)) {
      // The track stays in the merge with its first event that far away,
      // as after a large delta time between two of its events.
      largepause(first);
      if (generation != generation_) {
        options_ = saved;
        return 0;
      }
    }
    tracks_[i].pos = pos_;
    setpos(tracks_[i].end);
    if (tracks_[i].end > midilength()) {
      // The track runs past the end of the file, where the read of its
      // events fails: no later track is in the file.
      for (int16_t k = static_cast<int16_t>(i + 1); k < tracks; ++k) tracks_[k].done = 1;
      located = false;
      break;
    }
  }
  options_ = saved;
  if (located) {
    trailing();
    if (generation != generation_) return 0;
  }
  tree_[0] = playoff(1);
  percent_ = 0;
  ticks_ = 0;
  return 1;
}

// Plays the matches below `node` (1 is the final) with the tracks' first
// times, stores each loser's key and returns the winner's.
uint64_t SmfMerger::playoff(uint32_t node) {
  if (node >= leaves_) {
    const uint32_t place = node - leaves_;
    const bool plays = place < static_cast<uint32_t>(mergedtracks()) && !tracks_[place].done;
    return key(plays ? tracks_[place].time : kNeverOffset, place);
  }
  const uint64_t left = playoff(2 * node);
  const uint64_t right = playoff(2 * node + 1);
  tree_[node] = std::max(left, right);
  return std::min(left, right);
}

// The winner plays again with its new key, one match per level on the way
// to the final.  Which key wins is as good as random, so each match is a
// minimum and a maximum, not a branch the processor would guess wrong.
inline uint64_t SmfMerger::replay(uint64_t winner) {
  return varnix_detail::playagain<kTrackBits>(tree_.get(), leaves_, winner);
}

// Keeps where the look of a track now stands, unless a callback pointed the
// reader at another look; its bytes then no longer match, and the track
// takes a fresh look next time.
inline void SmfMerger::savelook(uint32_t i, const unsigned char* bytes) {
  tracks_[i].lookpos = look_ == bytes ? lookpos_ : INT32_MIN;
}

// Moves base_ up by `shift`, the winner's offset: every track still due is
// at least that far beyond base_, and keeps its order.
void SmfMerger::rebase(uint64_t shift) {
  base_ += shift;
  for (uint32_t node = 0; node < leaves_; ++node) {
    if ((tree_[node] >> kTrackBits) != kNeverOffset) tree_[node] -= shift << kTrackBits;
  }
}

int16_t SmfMerger::readstep() {
  tracknumber_ = 0;
  if (!hastables()) return 0;
  uint64_t top = tree_[0];
  // A track that a derived class marked finished leaves the merge here.
  while ((top >> kTrackBits) != kNeverOffset && tracks_[top & kTrackMask].done) {
    replay(key(kNeverOffset, static_cast<uint32_t>(top & kTrackMask)));
    top = tree_[0];
  }
  if ((top >> kTrackBits) == kNeverOffset) return 0;
  if ((top >> kTrackBits) >= kRebaseOffset) rebase(top >> kTrackBits);
  const uint64_t offset = tree_[0] >> kTrackBits;
  const uint64_t chosen = base_ + offset;

  // Each track's next event lies at most one delta time (28 bits) after the
  // step before, so the difference of the low 32 bits is the whole step.
  const auto now = static_cast<uint32_t>(ticks_);
  const uint32_t step = static_cast<uint32_t>(chosen) - now;
  tracknumber_ = static_cast<int16_t>((tree_[0] & kTrackMask) + 1);
  const uint32_t generation = generation_;
  time(step);
  if (generation != generation_) return static_cast<int16_t>(released());
  advanceclock(step);
  if (generation != generation_) return static_cast<int16_t>(released());
  stopstep_ = trackended_;

  // Every track due at this time, in track order; all its events due now in
  // file order before the next track's.
  for (uint64_t winner = tree_[0]; (winner >> kTrackBits) == offset;) {
    const auto i = static_cast<uint32_t>(winner & kTrackMask);
    const uint64_t next = deliver(i, chosen);
    if (next == kFailed) return 0;
    winner = replay(tracks_[i].done ? key(kNeverOffset, i) : key(next - base_, i));
  }
  return 1;
}

// The events of track i due at `chosen`, in file order; the absolute time of
// the track's next event, or kFailed when the merge ends in failure.
inline uint64_t SmfMerger::deliver(uint32_t i, uint64_t chosen) {
  const uint32_t generation = generation_;
  // The track's own look: its next events come from the same copy as its
  // last ones, without moving the window back to the track.
  unsigned char* const bytes = tracks_[i].look;
  look_ = bytes;
  lookpos_ = tracks_[i].lookpos;
  uint64_t next = chosen;
  while (!tracks_[i].done && next == chosen) {
    if (i == static_cast<uint32_t>(longesttrack_) && longestlength_ != 0) {
      const uint32_t start = static_cast<uint32_t>(tracks_[i].end) - longestlength_;
      const auto percent = static_cast<int16_t>(
          (static_cast<uint32_t>(tracks_[i].pos) - start) * 100u / longestlength_);
      if (percent > percent_) {
        percent_ = percent;
        progress(percent);
        if (generation != generation_) return released();
      }
    }
    tracknumber_ = static_cast<int16_t>(i + 1);
    runningstatus_ = tracks_[i].status;
    setpos(tracks_[i].pos);
    ticks_ = static_cast<uint32_t>(chosen);
    const int32_t length = readevent(tracks_[i].end);
    if (generation != generation_) return released();
    if (length == 0) {
      savelook(i, bytes);
      // A byte that makes no event fails without abort_, a read cut by the
      // end of the file sets it with trackended_: either ends this track
      // alone (see damage()).  abort_ alone is a stop asked for by a
      // callback, which ends the merge.
      if (abort_ && !trackended_) return kFailed;
      damage(i, stopstep_);
      return next;
    }
    if (trackended_ || pos_ >= tracks_[i].end) {
      tracks_[i].done = 1;
      break;
    }
    tracks_[i].status = runningstatus_;
    uint32_t delta;
    const int more = nextdelta(tracks_[i].end, delta);
    if (generation != generation_) return released();
    if (!more) {
      // The track ends here, also when the file ended inside its delta time.
      tracks_[i].done = 1;
      savelook(i, bytes);
      if (abort_) damage(i, stopstep_);
      return next;
    }
    tracks_[i].time += delta;
    next += delta;
    if (delta >= kLargeDelta && !(options_ & keeplongpauses)) {
      largepause(delta);
      if (generation != generation_) return released();
    }
    tracks_[i].pos = pos_;
  }
  savelook(i, bytes);
  return next;
}

// Track i could not be read on (the file ends inside it, or a byte there
// makes no event): it ends at its damage and the other tracks go on; the
// merge fails once they are through.  `stop` is trackended_ as the step had
// it, which the failed read must not change for the other tracks.
void SmfMerger::damage(uint32_t i, uint8_t stop) {
  tracks_[i].done = 1;
  damaged_ = 1;
  abort_ = 0;
  trackended_ = stop;
}

int16_t SmfMerger::readfinish() {
  percent_ = 100;
  progress(100);
  endoffile();
  return 1;
}
