/*
 * Matches each note-off to the oldest note still sounding in its slot, through first-in first-out
 * lists threaded through links_. Notes are appended to the output at their note-on and completed
 * in place; endtrack() closes what still sounds, then reorders notes of equal start. Each track
 * needs begintrack(), its notes, then endtrack(), because links_ and the queues hold indices
 * counted from base_.
 */
#include "varnix/smfnotepairer.h"

#include <algorithm>

namespace varnix {

namespace {
// Channel 2, key 60 gives 2 * 128 + 60 = 316; the largest slot, 2047, leaves the kUnended bit
// free.
uint16_t slotof(int16_t channel, int16_t key) {
  return static_cast<uint16_t>(((channel & 0x0F) << 7) | (key & 0x7F));
}
}  // namespace

SmfNotePairer::SmfNotePairer(SmfPairedNotes& out) : out_(out) { queues_.fill(Queue{-1, -1}); }

void SmfNotePairer::begintrack(int16_t number) {
  base_ = out_.notes.size();
  out_.runs.push_back({base_, number});
}

void SmfNotePairer::noteon(int16_t channel, int16_t key, int16_t velocity, uint32_t tick) {
  const auto index = static_cast<int32_t>(out_.notes.size() - base_);
  if (index > 0) {
    const uint32_t previous = out_.notes.back().start;
    // Starts 10, 10, 10, 20 leave one group, {0, 2}; a start that stands alone makes none.
    if (previous == tick) {
      // The first two notes of a group of one start open it.
      if (groups_.empty() || groups_.back().last != index - 1) groups_.push_back({index - 1, index});
      groups_.back().last = index;
    } else if (tick < previous) {
      out_.ordered = false;
    }
  }
  const uint16_t slot = slotof(channel, key);
  out_.notes.push_back({tick, tick, static_cast<uint16_t>(slot | SmfPairedNotes::kUnended),
                        static_cast<uint8_t>(velocity), 0});
  links_.push_back(-1);
  Queue& queue = queues_[slot];
  // A drained queue keeps a stale tail, so head alone tells whether a note is waiting.
  if (queue.head < 0) {
    queue.head = index;
  } else {
    links_[static_cast<std::size_t>(queue.tail)] = index;
  }
  queue.tail = index;
}

void SmfNotePairer::noteoff(int16_t channel, int16_t key, int16_t velocity, uint32_t tick) {
  Queue& queue = queues_[slotof(channel, key)];
  if (queue.head < 0) return;
  const auto index = static_cast<std::size_t>(queue.head);
  SmfPairedNotes::Note& n = out_.notes[base_ + index];
  // The link must be taken before the rank below overwrites the same entry.
  queue.head = links_[index];
  // The clock only runs forward: a note never ends before it began.
  n.end = std::max(tick, n.start);
  n.release = static_cast<uint8_t>(velocity);
  n.slot &= static_cast<uint16_t>(~SmfPairedNotes::kUnended);
  links_[index] = ++ended_;
}

void SmfNotePairer::endtrack(uint32_t tick) {
  const std::size_t count = out_.notes.size() - base_;
  SmfPairedNotes::Note* notes = out_.notes.data() + base_;
  // If every note has ended, each queue has already drained to head -1 and needs no refill.
  if (static_cast<std::size_t>(ended_) < count) {
    // What still sounds ends here, in the order it began.
    for (std::size_t i = 0; i < count; ++i) {
      if (notes[i].slot & SmfPairedNotes::kUnended) {
        notes[i].end = std::max(tick, notes[i].start);
        links_[i] = ++ended_;
      }
    }
    queues_.fill(Queue{-1, -1});
  }
  // Notes of one start: in the order they ended.
  for (const Group& group : groups_) orderrun(notes, group);
  groups_.clear();
  links_.clear();
  ended_ = 0;
}

void SmfNotePairer::orderrun(SmfPairedNotes::Note* notes, const Group& group) {
  const auto first = static_cast<std::size_t>(group.first);
  const auto n = static_cast<std::size_t>(group.last - group.first + 1);
  order_.resize(n);
  for (std::size_t i = 0; i < n; ++i) order_[i] = {links_[first + i], notes[first + i]};
  // Ranks within a track are distinct, so an unstable sort still gives one fixed order.
  std::sort(order_.begin(), order_.end(), [](const Ended& a, const Ended& b) { return a.ended < b.ended; });
  for (std::size_t i = 0; i < n; ++i) notes[first + i] = order_[i].note;
}

}  // namespace varnix
