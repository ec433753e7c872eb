// Rendering a Standard MIDI File to audio with a FluidSynth synthesizer,
// shared by smfrender and the Python module.
//
// The file is read with the library's merging reader, so the synthesizer
// hears exactly the events the library reads, in time order over all tracks,
// damaged files included: everything delivered before the damage is played.
// Each event is sent at the sample of its exact millisecond time (whole
// milliseconds and the remainder the reader carries), and the samples between
// two events are rendered in one call.  FluidSynth applies an event at the
// start of its next block of 64 samples, so each event is sent at the block
// boundary nearest its sample: within 32 samples, 0.73 ms at 44100 Hz.
//
// The audio goes to a sink as it is rendered, a block at a time, so memory
// stays bounded on a file of any length.
#ifndef VARNIX_SMFRENDER_RENDER_H
#define VARNIX_SMFRENDER_RENDER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace render {

// FluidSynth's own default gain, so that a rendering sounds as loud as
// FluidSynth's file renderer makes it.
constexpr double kDefaultGain = 0.2;
constexpr int kDefaultRate = 44100;
// After the last event the sound rings on until it has died away, but no
// longer than this.
constexpr double kDefaultTail = 3.0;
constexpr int kMinRate = 8000;
constexpr int kMaxRate = 192000;

struct Settings {
  std::string soundfont;  // the SoundFont file (see soundfont.h to find one)
  int rate = kDefaultRate;
  double gain = kDefaultGain;
  double from = 0;   // seconds: the audio starts here
  double to = -1;    // seconds: the audio ends here; negative for the whole file
  double tail = kDefaultTail;  // seconds at most after the last event
  uint16_t channels = 0xFFFF;  // bit c: channel c (0..15) is heard
  std::vector<int> tracks;     // tracks heard (from 1); empty for all
};

// Receives the audio: `frames` interleaved stereo frames (left, right) of
// float samples, nominally within -1 .. 1.  False stops the rendering.
using Sink = std::function<bool(const float* samples, std::size_t frames)>;
// The share of the file read so far, in whole percent, when it rose.
using Progress = std::function<void(int percent)>;

// A warning of the reader and where it came: the track (from 1; 0 for the
// header) and the tick of the merge.
struct Warning {
  std::string text;
  int track;
  uint64_t tick;
};

// How a rendering went.
struct Outcome {
  bool synthready = false;  // the synthesizer and its sound font loaded
  bool headerok = false;    // the file is a MIDI file: its header was read
  bool readok = false;      // every event was read
  bool sinkok = true;       // the sink took every frame
  std::string error;        // the first error of the synthesizer or the reader
  std::vector<Warning> warnings;  // the reader's warnings, in order
  uint64_t frames = 0;      // frames given to the sink
  bool ok() const { return synthready && headerok && readok && sinkok; }
};

// Renders the MIDI file `file` (or, when it is null, the `size` bytes at
// `data`) with `settings` into `sink`.
Outcome renderfile(const Settings& settings, std::FILE* file, unsigned char* data, int32_t size,
                   const Sink& sink, const Progress& progress = {});

// Checks that `path` can be loaded as a sound font before any work is done;
// an empty string when it can, else the reason.  `systemerror` receives the
// errno of a file that cannot be had, 0 for one that is no sound font.
std::string checksoundfont(const std::string& path, int* systemerror = nullptr);

}  // namespace render

#endif
