#include "progress.h"

#include <unistd.h>

namespace cli {

namespace {

// A run shorter than this shows no line at all.
constexpr auto kQuiet = std::chrono::seconds(1);
// Redrawing more often only costs the terminal.
constexpr auto kRedraw = std::chrono::milliseconds(100);

}  // namespace

bool isterminal(FILE* stream) { return stream != nullptr && ::isatty(::fileno(stream)) == 1; }

Progress::Progress(FILE* err, const char* program, std::size_t total, bool shown)
    : Progress(err, program, total, shown, Clock::now()) {}

Progress::Progress(FILE* err, const char* program, std::size_t total, bool shown,
                   Clock::time_point start)
    : err_(err), program_(program), total_(total), shown_(shown), start_(start), last_(start) {}

bool Progress::due(Clock::time_point now) {
  if (!shown_ || now - start_ < kQuiet) return false;
  if (drawn_ && now - last_ < kRedraw) return false;
  last_ = now;
  drawn_ = true;
  return true;
}

// Each line starts with "\r" and an erase to the end of the line: the new
// line may be shorter.
void Progress::update(std::size_t done, std::size_t failed, Clock::time_point now) {
  if (!due(now)) return;
  std::fprintf(err_, "\r\033[K%s: %zu of %zu files", program_, done, total_);
  if (failed > 0) std::fprintf(err_, ", %zu failed", failed);
  std::fflush(err_);
}

void Progress::percent(const char* label, int done, Clock::time_point now) {
  if (done >= 100 || !due(now)) return;
  std::fprintf(err_, "\r\033[K%s: %s: %d%%", program_, label, done);
  std::fflush(err_);
}

void Progress::clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
  drawn_ = false;
}

}  // namespace cli
