#include "varnix/smfnotes.h"

#include <algorithm>

namespace {

// Channel and key in one index of the queue table.
std::size_t slot(int16_t channel, int16_t key) {
  return (static_cast<std::size_t>(channel & 0x0F) << 7) | static_cast<std::size_t>(key & 0x7F);
}

// The clock only runs forward, except after a pause judged unrealistic,
// where the reader's millisecond time stops being a time: a note never ends
// before it began.
void setend(SmfNote& note, uint32_t ticks, uint64_t ms) {
  note.end_ = std::max(ticks, note.start_);
  note.endms64_ = std::max(ms, note.startms64_);
  note.endms_ = static_cast<uint32_t>(note.endms64_);
}

}  // namespace

SmfNotes::SmfNotes(const char* name, FILE* file, uint8_t mode) : SmfMerger(name, file, mode) { reset(); }

SmfNotes::SmfNotes(unsigned char* buffer, int32_t length, uint8_t ownsbuffer)
    : SmfMerger(buffer, length, ownsbuffer) {
  reset();
}

SmfNotes::~SmfNotes() = default;

void SmfNotes::reset() {
  pool_.clear();
  free_ = -1;
  queues_.fill(Queue{-1, -1});
  tracktimes_.clear();
  sounding_ = 0;
  strays_ = 0;
  notecount_ = 0;
  order_ = 0;
}

int SmfNotes::open(const char* name, FILE* file, uint8_t mode) {
  reset();
  return SmfMerger::open(name, file, mode);
}

void SmfNotes::note(const SmfNote& /*note*/) {}

SmfNotes::TrackTime* SmfNotes::tracktime(int16_t track) {
  if (track < 1) return nullptr;
  const auto index = static_cast<std::size_t>(track - 1);
  if (index >= tracktimes_.size()) tracktimes_.resize(index + 1, TrackTime{0, 0, 0, -1});
  return &tracktimes_[index];
}

int SmfNotes::read() {
  // A second read starts over: notes of the first are not carried into it.
  reset();
  const int ok = SmfMerger::read();
  // Whatever still sounds ends with its track: at the track's end when the
  // merge got there, else where reading stopped.
  for (std::size_t i = 0; i < tracktimes_.size(); ++i) {
    if (tracktimes_[i].sounding > 0) endtracknotes(static_cast<int16_t>(i + 1));
  }
  return ok;
}

int32_t SmfNotes::readevent(int32_t end) {
  const int32_t length = SmfMerger::readevent(end);
  if (TrackTime* t = tracktime(tracknumber_)) {
    t->ticks = ticks_;
    t->ms = ms();
    // The track's last event: what it left sounding ends here.
    if (length != 0 && (trackended_ || pos_ >= end) && t->sounding > 0) endtracknotes(tracknumber_);
  }
  return length;
}

void SmfNotes::noteon(int16_t channel, int16_t note, int16_t velocity) {
  TrackTime* t = tracktime(tracknumber_);
  if (!t) return;
  int32_t index;
  if (free_ >= 0) {
    index = free_;
    free_ = pool_[static_cast<std::size_t>(index)].next;
  } else {
    index = static_cast<int32_t>(pool_.size());
    pool_.emplace_back();
  }
  Pending& p = pool_[static_cast<std::size_t>(index)];
  p.note = SmfNote{tracknumber_, channel, static_cast<int16_t>(note & 0x7F), velocity, 0, ticks_, ticks_,
                   mstime_,      mstime_, 0,       ms(),   ms()};
  p.order = order_++;
  p.trackprev = -1;
  p.tracknext = t->first;
  if (t->first >= 0) pool_[static_cast<std::size_t>(t->first)].trackprev = index;
  t->first = index;
  Queue& queue = queues_[slot(channel, note)];
  p.next = -1;
  p.prev = queue.tail;
  if (queue.tail < 0) {
    queue.head = index;
  } else {
    pool_[static_cast<std::size_t>(queue.tail)].next = index;
  }
  queue.tail = index;
  ++t->sounding;
  ++sounding_;
}

void SmfNotes::noteoff(int16_t channel, int16_t note, int16_t velocity) {
  TrackTime* t = tracktime(tracknumber_);
  // The oldest note of this key sounding in this track; the queue holds
  // those of other tracks too.
  int32_t index = t ? queues_[slot(channel, note)].head : -1;
  while (index >= 0 && pool_[static_cast<std::size_t>(index)].note.track_ != tracknumber_)
    index = pool_[static_cast<std::size_t>(index)].next;
  if (index < 0) {
    ++strays_;
    return;
  }
  Pending& p = pool_[static_cast<std::size_t>(index)];
  unqueue(index);
  if (p.trackprev >= 0)
    pool_[static_cast<std::size_t>(p.trackprev)].tracknext = p.tracknext;
  else
    t->first = p.tracknext;
  if (p.tracknext >= 0) pool_[static_cast<std::size_t>(p.tracknext)].trackprev = p.trackprev;
  SmfNote done = p.note;
  done.release_ = velocity;
  setend(done, ticks_, ms());
  p.next = free_;
  free_ = index;
  --t->sounding;
  --sounding_;
  ++notecount_;
  this->note(done);
}

void SmfNotes::unqueue(int32_t index) {
  Pending& p = pool_[static_cast<std::size_t>(index)];
  Queue& queue = queues_[slot(p.note.channel_, p.note.key_)];
  if (p.prev >= 0) {
    pool_[static_cast<std::size_t>(p.prev)].next = p.next;
  } else {
    queue.head = p.next;
  }
  if (p.next >= 0) {
    pool_[static_cast<std::size_t>(p.next)].prev = p.prev;
  } else {
    queue.tail = p.prev;
  }
}

// Ends every note still sounding in `track` at the time of its last event,
// in the order the notes began.
void SmfNotes::endtracknotes(int16_t track) {
  TrackTime* t = tracktime(track);
  if (!t || t->sounding == 0) return;
  std::vector<Pending> ended;
  ended.reserve(t->sounding);
  for (int32_t index = t->first; index >= 0;) {
    Pending& p = pool_[static_cast<std::size_t>(index)];
    const int32_t next = p.tracknext;
    ended.push_back(p);
    unqueue(index);
    p.next = free_;
    free_ = index;
    index = next;
  }
  t->first = -1;
  std::sort(ended.begin(), ended.end(),
            [](const Pending& a, const Pending& b) { return a.order < b.order; });
  sounding_ -= ended.size();
  t->sounding = 0;
  const uint32_t endticks = t->ticks;
  const uint64_t endms = t->ms;
  for (const Pending& p : ended) {
    SmfNote done = p.note;
    setend(done, endticks, endms);
    done.unended_ = 1;
    ++notecount_;
    note(done);
  }
}
