// The score's conversions: the per-track columns of score.h to NumPy arrays
// of bytes (varnix/_score.py views them with its dtypes) and back.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "binding.h"
#include "score.h"

namespace pyvarnix {

namespace {

template <class Record>
py::object bytesof(Column<Record>&& column) {
  // An empty column is made in Python (most of a track's are empty).
  if (column.empty()) return py::none();
  // The records as bytes, without a copy: the column's block becomes the
  // array's.
  const auto bytes = static_cast<py::ssize_t>(column.size() * sizeof(Record));
  Record* block = column.release();
  py::capsule release(block, [](void* p) { std::free(p); });
  return py::array(py::dtype("u1"), {bytes}, reinterpret_cast<const unsigned char*>(block), release);
}

// A column of blobs as (ticks as bytes, types, data), the data as str (text
// events, Latin-1) or bytes; None when empty.
py::object blobsof(const std::vector<ScoreBlob>& blobs, bool texts) {
  if (blobs.empty()) return py::none();
  const auto n = static_cast<py::ssize_t>(blobs.size());
  py::array_t<int32_t> ticks(n);
  py::array_t<uint8_t> types(n);
  int32_t* tick = ticks.mutable_data();
  uint8_t* type = types.mutable_data();
  py::list data(n);
  for (py::ssize_t i = 0; i < n; ++i) {
    const ScoreBlob& b = blobs[static_cast<std::size_t>(i)];
    tick[i] = b.tick;
    type[i] = b.type;
    PyObject* item = texts ? PyUnicode_DecodeLatin1(b.data.data(), static_cast<py::ssize_t>(b.data.size()), nullptr)
                           : PyBytes_FromStringAndSize(b.data.data(), static_cast<py::ssize_t>(b.data.size()));
    if (!item) throw py::error_already_set();
    PyList_SET_ITEM(data.ptr(), i, item);
  }
  return py::make_tuple(ticks, types, data);
}

template <class Record>
ColumnView<Record> viewof(const py::handle& object, const char* what) {
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(object).request();
  if (info.ndim != 1 || info.itemsize != static_cast<py::ssize_t>(sizeof(Record)) ||
      (info.shape[0] > 1 && info.strides[0] != info.itemsize)) {
    throw py::value_error(std::string(what) + ": not a contiguous array of the score's records");
  }
  return {static_cast<const Record*>(info.ptr), static_cast<std::size_t>(info.shape[0])};
}

std::vector<ScoreBlob> blobsfrom(const py::handle& object) {
  std::vector<ScoreBlob> blobs;
  for (py::handle item : object) {
    auto t = py::reinterpret_borrow<py::tuple>(item);
    blobs.push_back({t[0].cast<int32_t>(), t[1].cast<uint8_t>(), t[2].cast<std::string>()});
  }
  return blobs;
}

}  // namespace

namespace {

py::tuple tupleof(ScoreData& score) {
  py::list tracks(score.tracks.size());
  std::size_t i = 0;
  for (ScoreTrack& t : score.tracks) {
    py::tuple track = py::make_tuple(
        bytesof(std::move(t.notes)), bytesof(std::move(t.noteoffs)), bytesof(std::move(t.controls)),
        bytesof(std::move(t.programs)), bytesof(std::move(t.pitchbends)), bytesof(std::move(t.channelpressures)),
        bytesof(std::move(t.keypressures)), bytesof(std::move(t.tempos)), bytesof(std::move(t.timesignatures)),
        bytesof(std::move(t.keysignatures)), blobsof(t.texts, true), blobsof(t.sysex, false),
        blobsof(t.metas, false), t.end);
    // Each track's blobs are freed once they are Python objects.
    t = ScoreTrack();
    PyList_SET_ITEM(tracks.ptr(), static_cast<py::ssize_t>(i++), track.release().ptr());
  }
  return py::make_tuple(score.format, score.division, tracks);
}

// A score read without the interpreter lock.
struct PreparedScore {
  Input input;
  ScoreData score;
  Diagnostics diagnostics;
  int ok = 0;
  int error = 0;  // errno of a file that could not be read
};

void prepare(PreparedScore& p) { p.ok = loadscore(p.input, p.score, p.diagnostics, p.error); }

py::tuple finished(PreparedScore& p, py::handle label) {
  if (p.error) raiseoserror(p.error, label);
  std::set<std::string> issued;
  issuewarnings(label, p.diagnostics, issued);
  if (!p.ok) raisemidierror(label, p.diagnostics.errortext());
  return tupleof(p.score);
}

}  // namespace

py::tuple scoreobject(const Input& input, py::handle label, std::set<std::string>& issued) {
  ScoreData score;
  Diagnostics diagnostics;
  int ok, error;
  {
    py::gil_scoped_release unlocked;
    ok = loadscore(input, score, diagnostics, error);
  }
  if (error) raiseoserror(error, label);
  issuewarnings(label, diagnostics, issued);
  if (!ok) raisemidierror(label, diagnostics.errortext());
  return tupleof(score);
}

namespace {

py::tuple loadscorefrom(const py::bytes& payload, py::object label, bool ispath) {
  PreparedScore p;
  p.input = toinput(payload, ispath);
  {
    py::gil_scoped_release unlocked;
    prepare(p);
  }
  return finished(p, label);
}

// Many files, as read_batch in module.cpp: the scores' tuples, or the
// exceptions their reading raised.
py::list loadscorebatch(const py::list& items, int workers) {
  return preparebatch<PreparedScore>(items, workers, [](PreparedScore& p) { prepare(p); },
                                     [](PreparedScore& p, const py::object& label) { return finished(p, label); });
}

// (format, division, tracks) as _score.py gives them, checked there, to the
// file's bytes.
py::bytes dumpscore(int format, int division, const py::list& tracks) {
  std::vector<TrackView> views;
  for (py::handle item : tracks) {
    auto t = py::reinterpret_borrow<py::tuple>(item);
    if (t.size() != 14) throw py::value_error("a track holds 14 columns");
    TrackView v;
    v.notes = viewof<ScoreNote>(t[0], "notes");
    v.noteoffs = viewof<ScoreNoteOff>(t[1], "note_offs");
    v.controls = viewof<ScoreControl>(t[2], "controls");
    v.programs = viewof<ScoreProgram>(t[3], "programs");
    v.pitchbends = viewof<ScorePitchBend>(t[4], "pitch_bends");
    v.channelpressures = viewof<ScoreChannelPressure>(t[5], "channel_pressures");
    v.keypressures = viewof<ScoreKeyPressure>(t[6], "key_pressures");
    v.tempos = viewof<ScoreTempo>(t[7], "tempos");
    v.timesignatures = viewof<ScoreTimeSignature>(t[8], "time_signatures");
    v.keysignatures = viewof<ScoreKeySignature>(t[9], "key_signatures");
    v.texts = blobsfrom(t[10]);
    v.sysex = blobsfrom(t[11]);
    v.metas = blobsfrom(t[12]);
    v.end = t[13].cast<int64_t>();
    const std::string invalid = checktrack(v);
    if (!invalid.empty()) throw py::value_error(invalid);
    views.push_back(std::move(v));
  }
  // The file's bytes are written straight into the bytes object, made at
  // their largest size and cut to what was written: pages never written
  // are never touched.
  const std::size_t bound = scorebound(views);
  PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(bound));
  if (!made) throw py::error_already_set();
  auto out = py::reinterpret_steal<py::object>(made);
  auto* data = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(made));
  Diagnostics diagnostics;
  std::size_t size;
  {
    py::gil_scoped_release unlocked;
    size = writescore(static_cast<int16_t>(format), static_cast<int16_t>(division), views, data, diagnostics);
  }
  std::set<std::string> issued;
  py::str label("<score>");
  issuewarnings(label, diagnostics, issued);
  if (size == 0) raisemidierror(label, diagnostics.errortext());
  PyObject* cut = out.release().ptr();
  if (_PyBytes_Resize(&cut, static_cast<py::ssize_t>(size)) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(cut);
}

}  // namespace

void registerscore(py::module_& m) {
  m.def("load_score", &loadscorefrom, py::arg("payload"), py::arg("label"), py::arg("ispath"));
  m.def("dump_score", &dumpscore, py::arg("format"), py::arg("division"), py::arg("tracks"));
  m.def("load_score_batch", &loadscorebatch, py::arg("items"), py::arg("workers"));
}

}  // namespace pyvarnix
