// The audio file that a rendering is written to, through libsndfile: WAV,
// FLAC or Ogg Vorbis, of 16-bit, 24-bit or float samples.
#ifndef VARNIX_SMFRENDER_AUDIOFILE_H
#define VARNIX_SMFRENDER_AUDIOFILE_H

#include <cstddef>
#include <string>

namespace render {

enum class Container { kWav, kFlac, kOgg };
enum class Samples { k16, k24, kFloat };

// "wav", "flac", "ogg" (any case); false for anything else.
bool containernamed(const std::string& name, Container& container);
// By the suffix of a file name (.wav, .flac, .ogg, .oga); false when it has
// none of them.
bool containerbysuffix(const std::string& path, Container& container);
// "16", "24", "float"; false for anything else.
bool samplesnamed(const std::string& name, Samples& samples);
// Why the container cannot hold such samples, or null: FLAC has no float
// samples.  (Ogg Vorbis is compressed; the choice does not apply to it.)
const char* unsupported(Container container, Samples samples);

class AudioFile {
public:
  AudioFile() = default;
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;
  ~AudioFile();

  // Creates `path` for stereo audio at `rate`; false with the reason in
  // error() on failure.
  bool open(const std::string& path, Container container, Samples samples, int rate);
  // Interleaved stereo float frames; samples beyond -1 .. 1 are clipped.
  bool write(const float* samples, std::size_t frames);
  // Completes the file (its header, the last compressed block); false with
  // the reason in error() when something did not reach the file.
  bool close();
  const std::string& error() const { return error_; }

private:
  void* file_ = nullptr;  // SNDFILE*
  bool failed_ = false;
  std::string error_;
};

}  // namespace render

#endif
