// The score's conversions: the per-track columns of score.h to NumPy arrays
// of bytes (varnix/_score.py views them with its dtypes) and back.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <string>
#include <vector>

#include "binding.h"
#include "score.h"

namespace pyvarnix {

namespace {

template <class Record>
py::array bytesof(Column<Record>&& column) {
  // The records as bytes, without a copy: the column's storage becomes the
  // array's.
  using Vector = Column<Record>;
  auto owned = std::make_unique<Vector>(std::move(column));
  Vector* kept = owned.get();
  py::capsule release(kept, [](void* p) { delete static_cast<Vector*>(p); });
  owned.release();
  return py::array(py::dtype("u1"), {static_cast<py::ssize_t>(kept->size() * sizeof(Record))},
                   reinterpret_cast<const unsigned char*>(kept->data()), release);
}

py::list blobsof(const std::vector<ScoreBlob>& blobs) {
  py::list items;
  for (const ScoreBlob& b : blobs) items.append(py::make_tuple(b.tick, b.type, py::bytes(b.data)));
  return items;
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
  py::list tracks;
  for (ScoreTrack& t : score.tracks) {
    tracks.append(py::make_tuple(
        bytesof(std::move(t.notes)), bytesof(std::move(t.noteoffs)), bytesof(std::move(t.controls)),
        bytesof(std::move(t.programs)), bytesof(std::move(t.pitchbends)), bytesof(std::move(t.channelpressures)),
        bytesof(std::move(t.keypressures)), bytesof(std::move(t.tempos)), bytesof(std::move(t.timesignatures)),
        bytesof(std::move(t.keysignatures)), blobsof(t.texts), blobsof(t.sysex), blobsof(t.metas), t.end));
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

void prepare(PreparedScore& p) {
  // The file's bytes in memory, read where they lie: quicker than the
  // reader's window.
  errno = 0;
  if (!p.input.load()) {
    p.error = errno ? errno : EIO;
    return;
  }
  errno = 0;
  Opened file = p.input.open();
  if (!file.file) {
    p.error = errno ? errno : EIO;
    return;
  }
  p.ok = loadscore(file, p.score, p.diagnostics);
}

py::tuple finished(PreparedScore& p, py::handle label) {
  if (p.error) raiseoserror(p.error, label);
  std::set<std::string> issued;
  issuewarnings(label, p.diagnostics, issued);
  if (!p.ok) raisemidierror(label, p.diagnostics.errortext());
  return tupleof(p.score);
}

}  // namespace

py::tuple scoreobject(const Input& input, py::handle label, std::set<std::string>& issued) {
  Opened file = openinput(input, label);
  ScoreData score;
  Diagnostics diagnostics;
  int ok;
  {
    py::gil_scoped_release unlocked;
    ok = loadscore(file, score, diagnostics);
  }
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
  std::string out;
  Diagnostics diagnostics;
  int ok;
  {
    py::gil_scoped_release unlocked;
    ok = writescore(static_cast<int16_t>(format), static_cast<int16_t>(division), views, out, diagnostics);
  }
  std::set<std::string> issued;
  py::str label("<score>");
  issuewarnings(label, diagnostics, issued);
  if (!ok) raisemidierror(label, diagnostics.errortext());
  return py::bytes(out);
}

}  // namespace

void registerscore(py::module_& m) {
  m.def("load_score", &loadscorefrom, py::arg("payload"), py::arg("label"), py::arg("ispath"));
  m.def("dump_score", &dumpscore, py::arg("format"), py::arg("division"), py::arg("tracks"));
  m.def("load_score_batch", &loadscorebatch, py::arg("items"), py::arg("workers"));
}

}  // namespace pyvarnix
