// render_array(payload, label, ispath, soundfont, rate, gain, tail):
//   the file (its bytes, or its path as bytes) rendered to a float32 array
//   of shape (frames, 2).
// render_file(payload, label, ispath, path, soundfont, rate, gain, tail,
//             format, bits):
//   the same written to an audio file as smfrender writes it: replaced only
//   when complete; a damaged MIDI file is rendered up to the damage, the
//   file kept, and MidiError raised.
// This is the compiled module varnix._audio, apart from varnix._varnix so
// that importing the package does not load FluidSynth, libsndfile and what
// they link; it is built only where both are found.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audiofile.h"
#include "soundfont.h"
#include "tools/smfrender/render.h"

namespace py = pybind11;

namespace pyvarnix {

namespace {

py::object errors() { return py::module_::import("varnix._errors"); }

[[noreturn]] void raisemidi(py::handle label, const std::string& text) {
  py::object error = errors().attr("MidiError")(label, text.empty() ? "the file could not be read" : text);
  PyErr_SetObject(error.get_type().ptr(), error.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raiseos(int error, const std::string& name) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(name).ptr());
  throw py::error_already_set();
}

// The sound font to use, checked; FileNotFoundError when none is found,
// OSError or ValueError when the one named cannot be used.
std::string soundfontof(const py::object& soundfont) {
  std::string named;
  if (!soundfont.is_none()) named = py::str(soundfont);
  const std::vector<std::string> places = render::standardplaces();
  const render::SoundfontChoice choice = render::findsoundfont(
      soundfont.is_none() ? nullptr : named.c_str(), std::getenv(render::kSoundfontVariable), places);
  if (choice.path.empty()) {
    PyErr_SetObject(PyExc_FileNotFoundError,
                    py::make_tuple(ENOENT, render::nosoundfont(places)).ptr());
    throw py::error_already_set();
  }
  int failure = 0;
  const std::string why = render::checksoundfont(choice.path, &failure);
  if (!why.empty()) {
    if (failure) raiseos(failure, choice.path);
    throw py::value_error(choice.path + ": " + why);
  }
  return choice.path;
}

render::Settings settingsof(const py::object& soundfont, int rate, double gain, double tail) {
  if (rate < render::kMinRate || rate > render::kMaxRate)
    throw py::value_error("rate must be from " + std::to_string(render::kMinRate) + " to " +
                          std::to_string(render::kMaxRate) + " Hz");
  if (!(gain >= 0 && gain <= 10)) throw py::value_error("gain must be from 0 to 10");
  if (!(tail >= 0 && tail <= 3600)) throw py::value_error("tail must be from 0 to 3600 seconds");
  render::Settings settings;
  settings.soundfont = soundfontof(soundfont);
  settings.rate = rate;
  settings.gain = gain;
  settings.tail = tail;
  return settings;
}

// The input as the renderer takes it: the open file of a path, or the bytes.
class Source {
public:
  Source(const py::bytes& payload, bool ispath) : payload_(payload) {
    if (ispath) {
      const std::string path = payload;
      file_ = std::fopen(path.c_str(), "rb");
      if (!file_) raiseos(errno, path);
    } else {
      char* bytes = nullptr;
      Py_ssize_t length = 0;
      PyBytes_AsStringAndSize(payload_.ptr(), &bytes, &length);
      if (length > 0x7FFFFFFF) throw py::value_error("a MIDI file holds at most 2147483647 bytes");
      // The reader never writes to its memory block.
      data_ = reinterpret_cast<unsigned char*>(bytes);
      size_ = static_cast<int32_t>(length);
    }
  }
  ~Source() {
    if (file_) std::fclose(file_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  render::Outcome run(const render::Settings& settings, const render::Sink& sink) {
    py::gil_scoped_release unlocked;
    return render::renderfile(settings, file_, data_, size_, sink);
  }

private:
  py::bytes payload_;  // keeps the bytes alive while they are read
  std::FILE* file_ = nullptr;
  unsigned char* data_ = nullptr;
  int32_t size_ = 0;
};

// Warnings to Python's machinery; a failure of the synthesizer or of the
// header raises at once.
void checkstart(py::handle label, const render::Outcome& outcome) {
  // A damaged file can give one warning on thousands of events: each text
  // is passed on once.
  py::object warn = errors().attr("warn");
  std::set<std::string> said;
  for (const render::Warning& warning : outcome.warnings) {
    if (!said.insert(warning.text).second) continue;
    warn(py::str(label) + py::str(": ") + py::str(warning.text));
  }
  if (!outcome.synthready) throw std::runtime_error(outcome.error);
  if (!outcome.headerok) raisemidi(label, outcome.error.empty() ? "not a MIDI file" : outcome.error);
}

py::array_t<float> renderarray(const py::bytes& payload, py::object label, bool ispath,
                               py::object soundfont, int rate, double gain, double tail) {
  const render::Settings settings = settingsof(soundfont, rate, gain, tail);
  auto samples = std::make_unique<std::vector<float>>();
  Source source(payload, ispath);
  std::vector<float>& out = *samples;
  const render::Outcome outcome = source.run(settings, [&out](const float* data, std::size_t frames) {
    out.insert(out.end(), data, data + frames * 2);
    return true;
  });
  checkstart(label, outcome);
  if (!outcome.readok) raisemidi(label, outcome.error);
  samples->shrink_to_fit();
  std::vector<float>* kept = samples.release();
  py::capsule release(kept, [](void* p) { delete static_cast<std::vector<float>*>(p); });
  const auto frames = static_cast<py::ssize_t>(kept->size() / 2);
  return py::array_t<float>({frames, py::ssize_t{2}}, kept->data(), release);
}

std::string folderof(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void renderfile(const py::bytes& payload, py::object label, bool ispath, const py::bytes& target,
                py::object soundfont, int rate, double gain, double tail, const std::string& format,
                const std::string& bits) {
  const render::Settings settings = settingsof(soundfont, rate, gain, tail);
  const std::string path = target;
  render::Container container = render::Container::kWav;
  if (format.empty()) {
    render::containerbysuffix(path, container);
  } else if (!render::containernamed(format, container)) {
    throw py::value_error("unknown format '" + format + "' (wav, flac or ogg)");
  }
  render::Samples samples = render::Samples::k16;
  if (!render::samplesnamed(bits, samples))
    throw py::value_error("bits must be '16', '24' or 'float', not '" + bits + "'");
  if (const char* why = render::unsupported(container, samples)) throw py::value_error(why);

  // Written beside the target and renamed over it when complete.
  std::string temp = folderof(path) + "/.varnix-render.XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) raiseos(errno, path);
  // A new file gets the permissions any new file gets, not mkstemp's 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  temp.assign(name.data());
  struct Remove {
    std::string* path;
    ~Remove() {
      if (!path->empty()) ::unlink(path->c_str());
    }
  } remove{&temp};

  render::AudioFile audio;
  if (!audio.open(temp, container, samples, rate)) throw std::runtime_error(path + ": " + audio.error());
  Source source(payload, ispath);
  const render::Outcome outcome = source.run(
      settings, [&audio](const float* data, std::size_t frames) { return audio.write(data, frames); });
  const bool written = audio.close() && outcome.sinkok;
  checkstart(label, outcome);
  if (!written) throw std::runtime_error(path + ": " + audio.error());
  if (std::rename(temp.c_str(), path.c_str()) != 0) raiseos(errno, path);
  temp.clear();
  if (!outcome.readok) raisemidi(label, outcome.error);
}

}  // namespace

}  // namespace pyvarnix

PYBIND11_MODULE(_audio, m) {
  using namespace pyvarnix;
  m.def("render_array", &renderarray, py::arg("payload"), py::arg("label"), py::arg("ispath"),
        py::arg("soundfont") = py::none(), py::arg("rate") = render::kDefaultRate,
        py::arg("gain") = render::kDefaultGain, py::arg("tail") = render::kDefaultTail);
  m.def("render_file", &renderfile, py::arg("payload"), py::arg("label"), py::arg("ispath"),
        py::arg("path"), py::arg("soundfont") = py::none(), py::arg("rate") = render::kDefaultRate,
        py::arg("gain") = render::kDefaultGain, py::arg("tail") = render::kDefaultTail,
        py::arg("format") = "", py::arg("bits") = "16");
}
