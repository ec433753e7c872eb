/*
 * Maps container and sample-format names to libsndfile formats and writes stereo float audio
 * through that library. The lookup functions leave their output argument alone when nothing
 * matches. An AudioFile goes through open(), write() and close() in that order, and the open
 * handle in file_ decides what each call may do. A failed write sets failed_, which refuses later
 * writes and makes close() return false, while error_ keeps the first reason.
 */
#include "audiofile.h"

#include <sndfile.h>

#include <cctype>

namespace render {

namespace {

// The cast matters for bytes above 127: where char is signed they are negative, and tolower() is
// undefined for negative values other than EOF.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct NamedContainer {
  const char* name;
  Container container;
};
constexpr NamedContainer kContainers[] = {
    {"wav", Container::kWav}, {"flac", Container::kFlac}, {"ogg", Container::kOgg}};
// Kept apart from the names above because ".oga" is a second suffix for Ogg, while "oga" is not
// accepted as a container name.
constexpr NamedContainer kSuffixes[] = {{".wav", Container::kWav},
                                        {".flac", Container::kFlac},
                                        {".ogg", Container::kOgg},
                                        {".oga", Container::kOgg}};

// Vorbis has no sample width, so `samples` is ignored for Ogg. FLAC takes anything but k24 as 16
// bits; unsupported() is what tells a caller that FLAC cannot hold float.
int formatof(Container container, Samples samples) {
  switch (container) {
    case Container::kOgg:
      return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case Container::kFlac:
      return SF_FORMAT_FLAC | (samples == Samples::k24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
    case Container::kWav:
      break;
  }
  const int subtype = samples == Samples::kFloat ? SF_FORMAT_FLOAT
                      : samples == Samples::k24  ? SF_FORMAT_PCM_24
                                                 : SF_FORMAT_PCM_16;
  return SF_FORMAT_WAV | subtype;
}

SNDFILE* handle(void* file) { return static_cast<SNDFILE*>(file); }

// libsndfile words a failed system call as "System error : <reason>.": the
// reason alone reads as the other tools' messages do.
std::string reason(const char* text) {
  // A null text must be replaced before a string is built from it. "System error : No space left
  // on device." comes out as "No space left on device".
  std::string out = text ? text : "unknown error";
  const std::string prefix = "System error : ";
  if (out.compare(0, prefix.size(), prefix) == 0) out.erase(0, prefix.size());
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

bool containernamed(const std::string& name, Container& container) {
  const std::string wanted = lower(name);
  for (const NamedContainer& entry : kContainers)
    if (wanted == entry.name) {
      container = entry.container;
      return true;
    }
  return false;
}

bool containerbysuffix(const std::string& path, Container& container) {
  const std::string name = lower(path);
  for (const NamedContainer& entry : kSuffixes) {
    const std::string suffix = entry.name;
    // The size test keeps the subtraction below from wrapping, and being strict it turns down a
    // path that is nothing but ".wav". For "take.FLAC", 9 characters against a suffix of 5, the
    // comparison starts at index 4.
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      container = entry.container;
      return true;
    }
  }
  return false;
}

bool samplesnamed(const std::string& name, Samples& samples) {
  const std::string wanted = lower(name);
  if (wanted == "16") {
    samples = Samples::k16;
  } else if (wanted == "24") {
    samples = Samples::k24;
  } else if (wanted == "float") {
    samples = Samples::kFloat;
  } else {
    return false;
  }
  return true;
}

// Null means the pair can be written; otherwise the text is the reason to show.
const char* unsupported(Container container, Samples samples) {
  if (container == Container::kFlac && samples == Samples::kFloat)
    return "FLAC holds 16- or 24-bit samples, not float";
  return nullptr;
}

// Closes a file that close() has not, but drops the result. Call close() first to learn whether
// the file was completed.
AudioFile::~AudioFile() {
  if (file_) sf_close(handle(file_));
}

bool AudioFile::open(const std::string& path, Container container, Samples samples, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = formatof(container, samples);
  if (!sf_format_check(&info)) {
    error_ = "libsndfile cannot write this format";
    return false;
  }
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    // A failed sf_open() gives no handle to ask, so the library's own last error is read with a
    // null one.
    error_ = reason(sf_strerror(nullptr));
    return false;
  }
  // Without clipping, a sample beyond full scale would wrap around to the
  // opposite sign in integer formats: a loud click instead of a flat top.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  file_ = file;
  return true;
}

// A frame is one sample for each of the two channels, so `samples` must hold twice `frames`
// floats: 512 frames read 1024.
bool AudioFile::write(const float* samples, std::size_t frames) {
  if (!file_ || failed_) return false;
  const auto wanted = static_cast<sf_count_t>(frames);
  // A short count is a failure too, since part of the audio would be missing.
  if (sf_writef_float(handle(file_), samples, wanted) != wanted) {
    error_ = reason(sf_strerror(handle(file_)));
    failed_ = true;
    return false;
  }
  return true;
}

bool AudioFile::close() {
  if (!file_) return !failed_;
  SNDFILE* file = handle(file_);
  // Cleared before the work below, so that a second close() or the destructor cannot close the
  // same handle again.
  file_ = nullptr;
  // The header's sizes and the last block are written now.
  sf_write_sync(file);
  // Must be read before sf_close(), which frees the handle and the error kept in it.
  const int status = sf_error(file);
  if (status != SF_ERR_NO_ERROR && !failed_) {
    error_ = reason(sf_error_number(status));
    failed_ = true;
  }
  // Runs even after a failure, to release the handle, but then leaves the earlier reason in
  // error_.
  if (sf_close(file) != 0 && !failed_) {
    error_ = "the file could not be completed";
    failed_ = true;
  }
  return !failed_;
}

}  // namespace render
