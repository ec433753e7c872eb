#include "render.h"

#include <fluidsynth.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "varnix/smfgrammar.h"
#include "varnix/smfmerger.h"

namespace render {

namespace {

// Frames rendered by one call of the synthesizer between two events at
// most, and given to the sink at once: big enough that a call's cost is
// spread, small enough to stay in the cache.
constexpr std::size_t kChunkFrames = 4096;
// The tail ends once no voice sounds and a block stays below half the
// least step of 16-bit audio.
constexpr float kSilence = 1.0f / 65536;

// FluidSynth reports through one process-wide log function.  Its errors are
// kept for the outcome (the first one names the cause, as "not a SoundFont
// or ..."); its warnings and chatter are not the user's business.
thread_local std::string* logtarget = nullptr;
constexpr int kLogLevels = FLUID_DBG + 1;

void onlog(int level, const char* message, void*) {
  if ((level == FLUID_PANIC || level == FLUID_ERR) && logtarget && logtarget->empty() && message)
    *logtarget = message;
}

// Takes FluidSynth's reports while it lives, then gives them back to the
// handlers that had them (a process that uses FluidSynth otherwise keeps its
// own logging); captures may nest.
class LogCapture {
public:
  explicit LogCapture(std::string* target) : outer_(logtarget) {
    logtarget = target;
    for (int level = FLUID_PANIC; level < kLogLevels; ++level)
      previous_[level] = fluid_set_log_function(level, onlog, nullptr);
  }
  ~LogCapture() {
    logtarget = outer_;
    for (int level = FLUID_PANIC; level < kLogLevels; ++level)
      fluid_set_log_function(level, previous_[level], nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

private:
  std::string* outer_;
  fluid_log_function_t previous_[kLogLevels] = {};
};

struct SettingsDeleter {
  void operator()(fluid_settings_t* s) const { delete_fluid_settings(s); }
};
struct SynthDeleter {
  void operator()(fluid_synth_t* s) const { delete_fluid_synth(s); }
};

// Plays the merged events into the synthesizer, rendering up to each
// event's time before it is sent.
class Player : public SmfMerger {
public:
  // Over a file given to load(), or over the `size` bytes at `data`.
  Player(fluid_synth_t* synth, const Settings& settings, const Sink& sink, const Progress& progress)
      : SmfMerger(nullptr, nullptr, 0),
        synth_(synth), settings_(settings), sink_(sink), progress_(progress),
        rate_(static_cast<uint64_t>(settings.rate)), block_(blockof(synth)),
        fromframe_(framesat(settings.from)), toframe_(lastframe(settings)) {
    setup();
  }
  Player(fluid_synth_t* synth, const Settings& settings, const Sink& sink, const Progress& progress,
         unsigned char* data, int32_t size)
      : SmfMerger(data, size, 0),
        synth_(synth), settings_(settings), sink_(sink), progress_(progress),
        rate_(static_cast<uint64_t>(settings.rate)), block_(blockof(synth)),
        fromframe_(framesat(settings.from)), toframe_(lastframe(settings)) {
    setup();
  }

  // Opens the file (or the memory block) and reads its header.
  bool load(std::FILE* file) {
    quiet_ = true;  // the header is read here and again when the merge starts
    const int opened = file ? open(nullptr, file, 0) : opentracks();
    quiet_ = false;
    return opened != 0;
  }

  // Plays the whole file; false when the read failed.
  bool play() {
    if (!readstart()) return false;
    while (!stopped_ && !trackended_ && !abort_ && readstep()) {
    }
    if ((abort_ || damaged()) && !stopped_) return false;
    return true;
  }

  // After the last event: the audio reaches the time of the last step, then
  // rings on until it has died away (at most `tail` seconds), unless it was
  // cut at settings.to.
  void finish() {
    if (!stopped_) renderto(nearestboundary());
    if (stopped_) return;
    const uint64_t end = rendered_ + framesat(settings_.tail);
    while (!stopped_ && rendered_ < end) {
      const uint64_t before = rendered_;
      const float peak = renderto(std::min(end, rendered_ + kChunkFrames), true);
      if (rendered_ == before) break;
      if (peak < kSilence && fluid_synth_get_active_voice_count(synth_) == 0) break;
    }
  }

  void error(const char* text) override {
    if (error_.empty() && text) error_ = text;
  }
  void warning(const char* text) override {
    if (!quiet_ && text) warnings_.push_back({text, tracknumber_, ticks_});
  }
  void progress(int16_t percent) override {
    if (progress_) progress_(percent);
  }

  void noteon(int16_t channel, int16_t note, int16_t velocity) override {
    if (heard(channel)) fluid_synth_noteon(synth_, channel, note, velocity);
  }
  void noteoff(int16_t channel, int16_t note, int16_t) override {
    if (heard(channel)) fluid_synth_noteoff(synth_, channel, note);
  }
  void program(int16_t channel, int16_t program) override {
    if (heard(channel)) fluid_synth_program_change(synth_, channel, program);
  }
  void control(int16_t channel, int16_t controller, int16_t value) override {
    if (heard(channel)) fluid_synth_cc(synth_, channel, controller, value);
  }
  void pitchbend(int16_t channel, int16_t value) override {
    if (heard(channel)) fluid_synth_pitch_bend(synth_, channel, value);
  }
  void polyaftertouch(int16_t channel, int16_t note, int16_t pressure) override {
    if (heard(channel)) fluid_synth_key_pressure(synth_, channel, note, pressure);
  }
  void channelpressure(int16_t channel, int16_t pressure) override {
    if (heard(channel)) fluid_synth_channel_pressure(synth_, channel, pressure);
  }
  // The body after its length, closing F7 included; the synthesizer takes
  // the bytes between F0 and F7.
  void sysex(int16_t length, const unsigned char* data) override {
    if (length <= 0 || !data || !heard(-1)) return;
    int bytes = length;
    if (data[bytes - 1] == varnix::kEox) --bytes;
    if (bytes > 0)
      fluid_synth_sysex(synth_, reinterpret_cast<const char*>(data), bytes, nullptr, nullptr,
                        nullptr, 0);
  }

  const std::string& firsterror() const { return error_; }
  std::vector<Warning>& warnings() { return warnings_; }
  uint64_t frames() const { return given_; }
  bool sinkfailed() const { return sinkfailed_; }

private:
  static uint64_t blockof(fluid_synth_t* synth) {
    return static_cast<uint64_t>(std::max(1, fluid_synth_get_internal_bufsize(synth)));
  }
  uint64_t framesat(double seconds) const {
    if (!(seconds > 0)) return 0;
    const double frames = std::floor(seconds * static_cast<double>(settings_.rate) + 0.5);
    return frames >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(frames);
  }
  uint64_t lastframe(const Settings& settings) const {
    return settings.to < 0 ? UINT64_MAX : framesat(settings.to);
  }
  void setup() {
    buffer_.resize(kChunkFrames * 2);
    // Every control change reaches the synthesizer as it stands in the file
    // (it keeps its own RPN state); reset messages are system exclusive like
    // any other.
    options_ = plaincontrol | plainsysex;
    for (int track : settings_.tracks)
      if (track >= 1 && track <= 0x7FFF) {
        if (heardtracks_.size() <= static_cast<std::size_t>(track)) heardtracks_.resize(track + 1);
        heardtracks_[track] = true;
      }
  }

  // The block boundary nearest the exact time of the current step.  The
  // clock holds whole milliseconds and a remainder in 1/tickdivisor_ ms;
  // the time is taken in thousandths of a frame, exact to one of them.
  uint64_t nearestboundary() const {
    const uint64_t part =
        tickdivisor_ ? static_cast<uint64_t>(msremainder_) * rate_ / tickdivisor_ : 0;
    const uint64_t milliframes = ms() * rate_ + part;
    const uint64_t unit = 1000 * block_;
    return (milliframes + unit / 2) / unit * block_;
  }

  // An event of this channel (-1: a message for every channel) in the
  // current track is heard: the synthesizer is brought to its time first.
  bool heard(int16_t channel) {
    if (stopped_) return false;
    if (channel >= 0 && !(settings_.channels >> (channel & 0x0F) & 1)) return false;
    if (!heardtracks_.empty() &&
        (tracknumber_ <= 0 || static_cast<std::size_t>(tracknumber_) >= heardtracks_.size() ||
         !heardtracks_[tracknumber_]))
      return false;
    const uint64_t due = nearestboundary();
    if (due > rendered_) renderto(due);
    return !stopped_;
  }

  // Renders up to frame `target` (or settings.to), giving the frames from
  // settings.from on to the sink; the peak of what was rendered when
  // `measure` asks for it (the tail), else 0.
  float renderto(uint64_t target, bool measure = false) {
    float peak = 0;
    target = std::min(target, toframe_);
    while (rendered_ < target && !stopped_) {
      const auto frames = static_cast<int>(std::min<uint64_t>(kChunkFrames, target - rendered_));
      float* out = buffer_.data();
      fluid_synth_write_float(synth_, frames, out, 0, 2, out, 1, 2);
      if (measure)
        for (int i = 0; i < frames * 2; ++i) peak = std::max(peak, std::fabs(out[i]));
      const uint64_t start = rendered_;
      rendered_ += static_cast<uint64_t>(frames);
      if (rendered_ > fromframe_) {
        const uint64_t skip = fromframe_ > start ? fromframe_ - start : 0;
        const std::size_t count = static_cast<std::size_t>(rendered_ - start - skip);
        if (!sink_(out + skip * 2, count)) {
          sinkfailed_ = true;
          stopped_ = true;
        }
        given_ += count;
      }
      if (rendered_ >= toframe_) stopped_ = true;
    }
    return peak;
  }

  fluid_synth_t* synth_;
  const Settings& settings_;
  const Sink& sink_;
  const Progress& progress_;
  const uint64_t rate_;
  const uint64_t block_;
  const uint64_t fromframe_;
  const uint64_t toframe_;
  std::vector<float> buffer_;
  std::vector<bool> heardtracks_;
  uint64_t rendered_ = 0;  // frames rendered from the start of the file
  uint64_t given_ = 0;     // frames given to the sink
  bool stopped_ = false;   // settings.to reached, or the sink failed
  bool sinkfailed_ = false;
  bool quiet_ = false;
  std::string error_;
  std::vector<Warning> warnings_;
};

}  // namespace

std::string checksoundfont(const std::string& path, int* systemerror) {
  int unused = 0;
  int& failure = systemerror ? *systemerror : unused;
  failure = 0;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    failure = errno;
    return std::strerror(failure);
  }
  if (S_ISDIR(st.st_mode)) {
    failure = EISDIR;
    return std::strerror(failure);
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    failure = errno;
    return std::strerror(failure);
  }
  std::fclose(file);
  std::string ignored;
  LogCapture capture(&ignored);
  if (!fluid_is_soundfont(path.c_str())) return "not a SoundFont file (SF2 or SF3)";
  return std::string();
}

Outcome renderfile(const Settings& settings, std::FILE* file, unsigned char* data, int32_t size,
                   const Sink& sink, const Progress& progress) {
  Outcome outcome;
  LogCapture capture(&outcome.error);
  std::unique_ptr<fluid_settings_t, SettingsDeleter> fsettings(new_fluid_settings());
  if (!fsettings) {
    if (outcome.error.empty()) outcome.error = "the synthesizer could not be made";
    return outcome;
  }
  fluid_settings_setnum(fsettings.get(), "synth.sample-rate", settings.rate);
  fluid_settings_setnum(fsettings.get(), "synth.gain", settings.gain);
  // One thread drives the synthesizer: its calls need no lock.
  fluid_settings_setint(fsettings.get(), "synth.threadsafe-api", 0);
  std::unique_ptr<fluid_synth_t, SynthDeleter> synth(new_fluid_synth(fsettings.get()));
  if (!synth) {
    if (outcome.error.empty()) outcome.error = "the synthesizer could not be made";
    return outcome;
  }
  if (fluid_synth_sfload(synth.get(), settings.soundfont.c_str(), 1) == FLUID_FAILED) {
    const std::string reason = checksoundfont(settings.soundfont);
    outcome.error = settings.soundfont + ": " +
                    (reason.empty() ? "the sound font could not be loaded" : reason);
    return outcome;
  }
  outcome.synthready = true;
  outcome.error.clear();

  std::unique_ptr<Player> made =
      file ? std::make_unique<Player>(synth.get(), settings, sink, progress)
           : std::make_unique<Player>(synth.get(), settings, sink, progress, data, size);
  Player& player = *made;
  outcome.headerok = player.load(file);
  if (outcome.headerok) {
    outcome.readok = player.play();
    player.finish();
  }
  outcome.error = player.firsterror();
  outcome.warnings = std::move(player.warnings());
  outcome.frames = player.frames();
  outcome.sinkok = !player.sinkfailed();
  return outcome;
}

}  // namespace render
