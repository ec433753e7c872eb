// The compiled part of the Python package varnix: the reading passes as
// NumPy arrays and Python objects, the writer, and the General MIDI names.
// The package's __init__.py gives the public names; see docs/python.md.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "passes.h"
#include "varnix/gmnames.h"
#include "varnix/smffile.h"
#include "varnix/smfwriter.h"

namespace py = pybind11;
using namespace pyvarnix;

namespace {

// ------------------------------------------------------------- MidiFile

// What read() does before anything touches Python: the file's bytes into
// memory, then one pass for the header, the tempo map and the track names.
// The notes are paired by the pass of notes() that asks for them: a file
// read for its events or its header alone pays nothing for them.  Every
// pass after it reads the same bytes, from memory: the merging readers move
// from track to track without reading the file again.
struct Prepared {
  Input input;
  Summary summary;
  Diagnostics diagnostics;
  int ok = 0;
  int error = 0;  // errno of a file that could not be read
};

void prepare(Prepared& p) {
  errno = 0;
  if (!p.input.load()) {
    p.error = errno ? errno : EIO;
    return;
  }
  p.ok = summarizebycursor(p.input, p.summary, p.diagnostics);
}

Prepared preparein(Input input) {
  Prepared p;
  p.input = std::move(input);
  py::gil_scoped_release unlocked;
  prepare(p);
  return p;
}

// A file read whole: its header, tempo changes and track names at once, the
// rest on demand from further passes over the same bytes.
class MidiFile {
public:
  MidiFile(const py::bytes& payload, py::object label, bool ispath)
      : MidiFile(preparein(toinput(payload, ispath)), std::move(label)) {}

  // A file read without the interpreter lock (prepare()), made an object
  // here: its failure raised, its warnings issued.
  MidiFile(Prepared&& prepared, py::object label) : input_(std::move(prepared.input)), label_(std::move(label)) {
    if (prepared.error) raiseoserror(prepared.error, label_);
    summary_ = std::move(prepared.summary);
    finish(prepared.ok, prepared.diagnostics);
  }

  py::object filename() const { return label_; }
  int16_t format() const { return summary_.format; }
  int16_t ntracks() const { return summary_.ntracks; }
  int16_t division() const { return summary_.division; }

  py::array_t<TempoRecord> tempomap() const {
    requirerecordticks();
    std::vector<TempoRecord> copy = summary_.tempos;
    return toarray(std::move(copy));
  }

  py::list tracknames() const {
    py::list names;
    for (const std::string& name : summary_.tracknames) {
      names.append(py::reinterpret_steal<py::object>(
          PyUnicode_DecodeLatin1(name.data(), static_cast<py::ssize_t>(name.size()), nullptr)));
    }
    return names;
  }

  py::array_t<EventRecord> events(bool merged) {
    requirerecordticks();
    Events records;
    Diagnostics diagnostics;
    int ok;
    {
      py::gil_scoped_release unlocked;
      ok = collectevents(input_, merged, summary_, records, diagnostics);
    }
    finish(ok, diagnostics);
    return toarray(std::move(records));
  }

  py::array_t<NoteRecord> notes() { return readnotes(false); }
  // The notes as the library's merging notes reader gives them, whatever
  // the file: what notes() must equal.
  py::array_t<NoteRecord> mergednotes() { return readnotes(true); }

  py::tuple score() { return scoreobject(input_, label_, issued_); }

  // The file's bytes, for pickling and comparing.
  py::bytes data() const {
    const Bytes* bytes = input_.bytes();
    if (!bytes) return py::bytes();
    return py::bytes(reinterpret_cast<const char*>(bytes->data()), static_cast<py::ssize_t>(bytes->size()));
  }

  py::list meta() {
    requirerecordticks();
    std::vector<MetaRecord> records;
    runpass([&](const Opened& file, Diagnostics& diagnostics) { return collectmeta(file, records, diagnostics); });
    py::list items;
    for (const MetaRecord& r : records) items.append(py::make_tuple(r.track, r.tick, r.type, py::bytes(r.data)));
    return items;
  }

private:
  py::array_t<NoteRecord> readnotes(bool merged) {
    requirerecordticks();
    Notes records;
    runpass([&](const Opened& file, Diagnostics& diagnostics) {
      if (merged) return collectmergednotes(file, records, diagnostics);
      return collectnotes(input_, summary_, records, diagnostics);
    });
    return toarray(std::move(records));
  }

  // One pass over the file's bytes, pass(file, diagnostics), run without the
  // interpreter lock; what it reported is then issued or raised.
  template <class Pass>
  void runpass(Pass pass) {
    Opened file = openinput(input_, label_);
    Diagnostics diagnostics;
    int ok;
    {
      py::gil_scoped_release unlocked;
      ok = pass(file, diagnostics);
    }
    finish(ok, diagnostics);
  }

  // The records hold 32 bits of a tick, and so do the library's readers
  // that the meta pass runs: a file whose summary saw a track run past
  // them is refused before any pass, instead of giving wrapped ticks.
  void requirerecordticks() const {
    if (summary_.lasttick > kMostRecordTick) raisemidierror(label_, kPastRecordTicks);
  }

  void finish(int ok, Diagnostics& diagnostics) {
    issuewarnings(label_, diagnostics, issued_);
    if (!ok) raisemidierror(label_, diagnostics.errortext());
  }

  Input input_;
  py::object label_;
  Summary summary_;
  std::set<std::string> issued_;
};

// ------------------------------------------------------------ streaming

// Channel messages one at a time, read in batches of a few thousand so that
// the memory used stays the same for a file of any length.
class EventIterator {
public:
  static constexpr std::size_t kBatch = 4096;

  EventIterator(const py::bytes& payload, py::object label, bool ispath, bool merged)
      : input_(toinput(payload, ispath)), label_(std::move(label)) {
    // A file that cannot be opened raises here, before any event.
    openinput(input_, label_);
    stream_ = std::make_unique<EventStream>(input_, merged, kBatch);
  }

  // The next event as a named record (an Event, a tuple of six fields).
  py::object next() {
    if (!refill()) throw py::stop_iteration();
    const EventRecord& r = batch_[index_++];
    // One record per event is most of a stream's cost: built directly.
    PyObject* record = PyStructSequence_New(eventtype());
    if (!record) throw py::error_already_set();
    PyStructSequence_SET_ITEM(record, 0, PyLong_FromLong(r.track));
    PyStructSequence_SET_ITEM(record, 1, PyLong_FromUnsignedLong(r.tick));
    PyStructSequence_SET_ITEM(record, 2, PyLong_FromUnsignedLongLong(r.ms));
    PyStructSequence_SET_ITEM(record, 3, PyLong_FromLong(r.status));
    PyStructSequence_SET_ITEM(record, 4, PyLong_FromLong(r.data1));
    PyStructSequence_SET_ITEM(record, 5, PyLong_FromLong(r.data2));
    for (int i = 0; i < 6; ++i) {
      if (!PyStructSequence_GET_ITEM(record, i)) {
        Py_DECREF(record);
        throw py::error_already_set();
      }
    }
    return py::reinterpret_steal<py::object>(record);
  }

  // The next `count` events (fewer at the end) as an array of records.
  py::array_t<EventRecord> nextbatch(std::size_t count) {
    if (count == 0) throw py::value_error("batch must be at least 1");
    std::vector<EventRecord, LargeAllocator<EventRecord>> out;
    while (out.size() < count && refill()) {
      const std::size_t n = std::min(count - out.size(), batch_.size() - index_);
      out.insert(out.end(), batch_.begin() + static_cast<std::ptrdiff_t>(index_),
                 batch_.begin() + static_cast<std::ptrdiff_t>(index_ + n));
      index_ += n;
    }
    if (out.empty()) throw py::stop_iteration();
    return toarray(std::move(out));
  }

  static PyTypeObject* eventtype() {
    static PyStructSequence_Field fields[] = {
        {"track", "track number, from 1"},
        {"tick", "ticks from the start of the track"},
        {"ms", "whole milliseconds from the start of the file"},
        {"status", "the whole status byte, channel in its low four bits"},
        {"data1", "first data byte"},
        {"data2", "second data byte, 0 for program change and channel pressure"},
        {nullptr, nullptr}};
    static PyStructSequence_Desc desc = {"varnix.Event", "A channel message of iter_events.", fields, 6};
    static PyTypeObject* type = PyStructSequence_NewType(&desc);
    if (!type) throw py::error_already_set();
    return type;
  }

private:
  // Makes sure a record is at index_; false once the stream is over.
  bool refill() {
    while (index_ == batch_.size()) {
      if (!stream_) throw py::stop_iteration();
      // The lock is released while the batch fills: another thread must not
      // step the same stream meanwhile.
      if (filling_) throw py::value_error("iter_events: the iterator is already running in another thread");
      batch_.clear();
      index_ = 0;
      int more;
      {
        struct Filling {
          bool& flag;
          explicit Filling(bool& f) : flag(f) { flag = true; }
          ~Filling() { flag = false; }
        } filling(filling_);
        py::gil_scoped_release unlocked;
        more = stream_->fill(batch_, diagnostics_);
      }
      issuewarnings(label_, diagnostics_, issued_);
      if (!more && batch_.empty()) {
        const bool failed = stream_->failed();
        close();
        if (failed) raisemidierror(label_, diagnostics_.errortext());
        return false;
      }
    }
    return true;
  }

public:
  void close() {
    if (filling_) throw py::value_error("iter_events: the iterator is running in another thread");
    stream_.reset();
    batch_.clear();
    index_ = 0;
  }

private:
  Input input_;
  py::object label_;
  Diagnostics diagnostics_;
  std::set<std::string> issued_;
  std::unique_ptr<EventStream> stream_;
  Events batch_;
  std::size_t index_ = 0;
  bool filling_ = false;
};

// --------------------------------------------------------------- writer

void requirerange(const char* what, long value, long low, long high) {
  if (value < low || value > high) {
    throw py::value_error(std::string(what) + " must be " + std::to_string(low) + " to " +
                          std::to_string(high) + ", not " + std::to_string(value));
  }
}

// SmfWriter for Python: channels and data bytes are checked here, so that a
// wrong argument raises ValueError instead of ending the program or writing
// a byte with its top bit set.
class Writer {
public:
  Writer(const py::bytes& path, py::object label) : path_(path), label_(std::move(label)) {
    errno = 0;
    writer_ = std::make_unique<GatheringWriter>(path_.c_str(), diagnostics_);
    if (!writer_->file()) {
      const int error = errno ? errno : EIO;
      writer_.reset();
      raiseoserror(error, label_);
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A writer never closed completes its file here, where no exception can
  // be raised: a failure to write it becomes a warning.
  ~Writer() {
    if (!writer_) return;
    writer_->finish();
    writer_.reset();
    if (diagnostics_.errors.empty()) return;
    try {
      std::set<std::string> issued;
      diagnostics_.warnings = {diagnostics_.errortext() + " (the writer was not closed)"};
      issuewarnings(label_, diagnostics_, issued);
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable(__func__);
    }
  }

  void header(int format, int ntracks, int division) {
    requirerange("format", format, 0, 2);
    requirerange("ntracks", ntracks, 0, 32767);
    requirerange("division", division, 1, 32767);
    live().header(static_cast<int16_t>(format), static_cast<int16_t>(ntracks), static_cast<int16_t>(division));
  }
  void track() { live().track(); }
  void endtrack() { live().endtrack(); }
  void time(long ticks) {
    requirerange("ticks", ticks, 0, 0x0FFFFFFF);
    live().time(static_cast<uint32_t>(ticks));
  }
  void noteon(int channel, int key, int velocity) {
    channelcheck(channel);
    datacheck("key", key);
    datacheck("velocity", velocity);
    live().noteon(int16_t(channel), int16_t(key), int16_t(velocity));
  }
  void noteoff(int channel, int key, int velocity) {
    channelcheck(channel);
    datacheck("key", key);
    datacheck("velocity", velocity);
    live().noteoff(int16_t(channel), int16_t(key), int16_t(velocity));
  }
  void control(int channel, int controller, int value) {
    channelcheck(channel);
    datacheck("controller", controller);
    datacheck("value", value);
    live().control(int16_t(channel), int16_t(controller), int16_t(value));
  }
  void program(int channel, int program) {
    channelcheck(channel);
    datacheck("program", program);
    live().program(int16_t(channel), int16_t(program));
  }
  void pitchbend(int channel, int value) {
    channelcheck(channel);
    requirerange("value", value, 0, 16383);
    live().pitchbend(int16_t(channel), int16_t(value));
  }
  void tempo(long msperbeat) {
    requirerange("tempo", msperbeat, 1, 0xFFFFFF);
    live().tempo(static_cast<uint32_t>(msperbeat));
  }
  void meta(int type, const std::string& data) {
    requirerange("type", type, 0, 127);
    requirerange("length", static_cast<long>(data.size()), 0, 65535);
    live().meta(int16_t(type), static_cast<uint16_t>(data.size()),
                reinterpret_cast<const unsigned char*>(data.data()));
  }
  void text(int type, const std::string& data) {
    requirerange("type", type, 1, 15);
    requirerange("length", static_cast<long>(data.size()), 0, 65535);
    live().text(int16_t(type), static_cast<uint16_t>(data.size()),
                reinterpret_cast<const unsigned char*>(data.data()));
  }
  void endoftrack() { live().endoftrack(); }

  // Completes the file; raises when writing it failed.
  void close() {
    if (!writer_) return;
    writer_->finish();
    writer_.reset();
    std::set<std::string> issued;
    issuewarnings(label_, diagnostics_, issued);
    if (!diagnostics_.errors.empty()) raisemidierror(label_, diagnostics_.errortext());
  }
  bool closed() const { return !writer_; }

private:
  SmfWriter& live() {
    if (!writer_) throw py::value_error("write to a closed Writer");
    return *writer_;
  }
  static void channelcheck(int channel) { requirerange("channel", channel, 0, 15); }
  static void datacheck(const char* what, int value) { requirerange(what, value, 0, 127); }

  std::string path_;
  py::object label_;
  Diagnostics diagnostics_;
  std::unique_ptr<GatheringWriter> writer_;
};

void writenotesarrays(const py::bytes& pathbytes, py::object label, int division, py::array_t<int16_t> track,
                      py::array_t<uint8_t> channel, py::array_t<uint8_t> key, py::array_t<uint8_t> velocity,
                      py::array_t<uint8_t> release, py::array_t<uint32_t> start, py::array_t<uint32_t> end,
                      py::array_t<uint32_t> tempotick, py::array_t<uint32_t> tempo) {
  requirerange("division", division, 1, 32767);
  const std::string path = pathbytes;
  const std::size_t n = static_cast<std::size_t>(track.size());
  for (const py::array* column : std::initializer_list<const py::array*>{&channel, &key, &velocity, &release, &start, &end}) {
    if (static_cast<std::size_t>(column->size()) != n) throw py::value_error("note columns differ in length");
  }
  if (tempotick.size() != tempo.size()) throw py::value_error("tempo columns differ in length");
  NoteColumns notes{n, track.data(), channel.data(), key.data(), velocity.data(), release.data(), start.data(), end.data()};
  TempoColumns tempos{static_cast<std::size_t>(tempo.size()), tempotick.data(), tempo.data()};
  Diagnostics diagnostics;
  int ok;
  int error = 0;
  {
    py::gil_scoped_release unlocked;
    ok = writenotes(path.c_str(), static_cast<int16_t>(division), notes, tempos, diagnostics);
    if (!ok && diagnostics.errors.empty()) error = errno;
  }
  if (!ok && diagnostics.errors.empty()) raiseoserror(error ? error : EIO, label);
  std::set<std::string> issued;
  issuewarnings(label, diagnostics, issued);
  if (!ok) raisemidierror(label, diagnostics.errortext());
}

// Reads many files (each (payload, label, ispath), as MidiFile takes them)
// in `workers` threads without the interpreter lock; then each becomes a
// MidiFile, or the exception reading it raised, in the order given.
py::list readbatch(const py::list& items, int workers) {
  return preparebatch<Prepared>(items, workers, [](Prepared& p) { prepare(p); },
                                [](Prepared& p, const py::object& label) {
                                  return py::cast(new MidiFile(std::move(p), label),
                                                  py::return_value_policy::take_ownership);
                                });
}

int64_t countpath(const py::bytes& path) {
  const std::string name = path;
  py::gil_scoped_release unlocked;
  return countevents(name);
}

}  // namespace

PYBIND11_MODULE(_varnix, m) {
  m.doc() = "The compiled part of varnix; use the package varnix.";
  PYBIND11_NUMPY_DTYPE(TempoRecord, track, tick, ms, tempo);
  PYBIND11_NUMPY_DTYPE(EventRecord, track, tick, ms, status, data1, data2);
  PYBIND11_NUMPY_DTYPE(NoteRecord, track, channel, key, velocity, release, unended, start, end, startms,
                       endms);

  py::class_<MidiFile>(m, "MidiFile")
      .def(py::init<const py::bytes&, py::object, bool>(), py::arg("payload"), py::arg("label"),
           py::arg("ispath"))
      .def_property_readonly("filename", &MidiFile::filename)
      .def_property_readonly("format", &MidiFile::format)
      .def_property_readonly("ntracks", &MidiFile::ntracks)
      .def_property_readonly("division", &MidiFile::division)
      .def_property_readonly("tempo_map", &MidiFile::tempomap)
      .def_property_readonly("track_names", &MidiFile::tracknames)
      .def("events", &MidiFile::events, py::arg("merged") = true)
      .def("notes", &MidiFile::notes)
      .def("_merged_notes", &MidiFile::mergednotes)
      .def("meta", &MidiFile::meta)
      .def("score", &MidiFile::score)
      .def("data", &MidiFile::data);

  py::class_<EventIterator>(m, "EventIterator")
      .def(py::init<const py::bytes&, py::object, bool, bool>(), py::arg("payload"), py::arg("label"),
           py::arg("ispath"), py::arg("merged"))
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &EventIterator::next)
      .def("next_batch", &EventIterator::nextbatch, py::arg("count"))
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](EventIterator& self, py::args) {
        self.close();
        return false;
      })
      .def("close", &EventIterator::close);
  m.attr("Event") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(EventIterator::eventtype()));

  py::class_<Writer>(m, "Writer")
      .def(py::init<const py::bytes&, py::object>(), py::arg("path"), py::arg("label"))
      .def("header", &Writer::header, py::arg("format"), py::arg("ntracks"), py::arg("division"))
      .def("track", &Writer::track)
      .def("endtrack", &Writer::endtrack)
      .def("time", &Writer::time, py::arg("ticks"))
      .def("noteon", &Writer::noteon, py::arg("channel"), py::arg("key"), py::arg("velocity"))
      .def("noteoff", &Writer::noteoff, py::arg("channel"), py::arg("key"), py::arg("velocity") = 0)
      .def("control", &Writer::control, py::arg("channel"), py::arg("controller"), py::arg("value"))
      .def("program", &Writer::program, py::arg("channel"), py::arg("program"))
      .def("pitchbend", &Writer::pitchbend, py::arg("channel"), py::arg("value"))
      .def("tempo", &Writer::tempo, py::arg("msperbeat"))
      .def("meta", &Writer::meta, py::arg("type"), py::arg("data"))
      .def("text", &Writer::text, py::arg("type"), py::arg("data"))
      .def("endoftrack", &Writer::endoftrack)
      .def("close", &Writer::close)
      .def_property_readonly("closed", &Writer::closed);

  m.def("write_notes", &writenotesarrays);
  m.def("read_batch", &readbatch, py::arg("items"), py::arg("workers"));
  m.def("count_events", &countpath, py::arg("path"),
        "The library's cursor counting the events of a file in file order (for benchmarks).");

  m.def("instrument_name", [](int program, int channel) {
    requirerange("program", program, -32768, 32767);
    requirerange("channel", channel, -32768, 32767);
    return std::string(instrumentname(int16_t(program), int16_t(channel)));
  }, py::arg("program"), py::arg("channel") = 0);
  m.def("drum_name", [](int note) {
    requirerange("note", note, -32768, 32767);
    return std::string(drumname(int16_t(note)));
  }, py::arg("note"));
  m.def("note_name", [](int note) {
    requirerange("note", note, -32768, 32767);
    return std::string(notename(int16_t(note)));
  }, py::arg("note"));
  m.attr("library_version") = SmfFile::version();
  m.attr("__version__") = VARNIX_PYTHON_VERSION;

  registerscore(m);
}
