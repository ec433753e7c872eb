// Repeated warnings said once.  A damaged file can give the same warning on
// thousands of events; a user needs the first place and how many followed:
//
//   smfdump: song.mid: warning: invalid note velocity used, track 3 tick 480, and 9 more
//
// The text is the library's own, as its warning() gives it.
//
//   cli::Warnings warnings;
//   void warning(const char* text) override { warnings_.add(text, tracknumber_, ticks_); }
//   ...
//   warnings_.flush(stderr, "smfdump", name);   // at the end, and before an error
//
// flush() says each text once, in the order of their first appearance, and
// forgets them.  A warning outside a track (track 0 or less: the header)
// has no place.  At most kDistinct texts are kept; the texts beyond are
// counted and said as "and N other warnings".
#ifndef VARNIX_CLI_WARNINGS_H
#define VARNIX_CLI_WARNINGS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

class Warnings {
public:
  static constexpr std::size_t kDistinct = 64;

  // One warning with `text` on track `track` (from 1) at `tick` ticks.
  void add(const char* text, int track, uint64_t tick);
  // Says the warnings on `err` as "<program>: <label>: warning: ..." and
  // forgets them.
  void flush(FILE* err, const char* program, const char* label);
  // Warnings noted since the last flush, repeats included.
  std::size_t count() const { return count_; }

private:
  struct Entry {
    std::string text;
    int track;
    uint64_t tick;
    std::size_t more;  // repeats after the first
  };
  std::vector<Entry> entries_;
  std::size_t others_ = 0;  // warnings whose text found no room
  std::size_t count_ = 0;
};

}  // namespace cli

#endif
