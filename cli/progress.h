// The progress line of a long run: one line on standard error, drawn over
// itself, only on a terminal and only once the work has taken a second.
//
//   cli::Progress progress(stderr, "smfinfo", files.size(), cli::isterminal(stderr));
//   ... progress.update(done, failed);   // cheap: draws at most ten times a second
//   progress.clear();                    // before any other message, and at the end
//
// The line reads "smfinfo: 1200 of 100000 files, 3 failed", or for one long
// file "smfrender: song.mid: 42%" (percent()).  clear() erases it, so that
// messages and the output never show a piece of it.
#ifndef VARNIX_CLI_PROGRESS_H
#define VARNIX_CLI_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdio>

namespace cli {

// True when `stream` is a terminal.
bool isterminal(FILE* stream);

class Progress {
public:
  using Clock = std::chrono::steady_clock;

  // `shown` false: every call does nothing (not a terminal).
  Progress(FILE* err, const char* program, std::size_t total, bool shown);
  Progress(FILE* err, const char* program, std::size_t total, bool shown, Clock::time_point start);

  void update(std::size_t done, std::size_t failed) { update(done, failed, Clock::now()); }
  // The same at a given time (for a run that knows its clock).
  void update(std::size_t done, std::size_t failed, Clock::time_point now);
  // One long file, `label`, `done` percent of it (the total is not used);
  // 100 and more draw nothing: the work is over.
  void percent(const char* label, int done) { percent(label, done, Clock::now()); }
  void percent(const char* label, int done, Clock::time_point now);
  // Erases the line if it is drawn.
  void clear();
  bool drawn() const { return drawn_; }

private:
  // Whether a line is to be drawn at `now`; a drawing follows at once.
  bool due(Clock::time_point now);

  FILE* err_;
  const char* program_;
  std::size_t total_;
  bool shown_;
  bool drawn_ = false;
  Clock::time_point start_;
  Clock::time_point last_;
};

}  // namespace cli

#endif
