/*
 * Folds incoming warnings into a small list searched linearly by text, then prints that list and
 * resets all the counters for the next round.
 */
#include "warnings.h"

#include <cinttypes>

namespace cli {

void Warnings::add(const char* text, int track, uint64_t tick) {
  ++count_;
  const char* said = text ? text : "";
  for (Entry& entry : entries_) {
    if (entry.text == said) {
      ++entry.more;
      return;
    }
  }
  // Tested after the search, so a full list still counts repeats of its own texts. A text without
  // room isn't remembered: coming three times, it adds 3 to others_.
  if (entries_.size() >= kDistinct) {
    ++others_;
    return;
  }
  entries_.push_back(Entry{said, track, tick, 0});
}

void Warnings::flush(FILE* err, const char* program, const char* label) {
  for (const Entry& entry : entries_) {
    std::fprintf(err, "%s: %s: warning: %s", program, label, entry.text.c_str());
    if (entry.track > 0) std::fprintf(err, ", track %d tick %" PRIu64, entry.track, entry.tick);
    if (entry.more > 0) std::fprintf(err, ", and %zu more", entry.more);
    std::fputc('\n', err);
  }
  if (others_ > 0)
    std::fprintf(err, "%s: %s: warning: and %zu other warning%s\n", program, label, others_,
                 others_ == 1 ? "" : "s");
  entries_.clear();
  others_ = 0;
  count_ = 0;
}

}  // namespace cli
