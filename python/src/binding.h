// What every part of the binding shares: the file's name in messages,
// errors as Python exceptions, warnings through Python's warnings, the
// input, and records handed to NumPy without a copy.
#ifndef VARNIX_PYTHON_BINDING_H
#define VARNIX_PYTHON_BINDING_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "passes.h"

namespace pyvarnix {

namespace py = pybind11;

// ------------------------------------------------------ errors, warnings

inline py::object errorsmodule() { return py::module_::import("varnix._errors"); }

// `label` is the file's name as Python gave it (a path may hold bytes that
// are no UTF-8), or "<bytes>".
[[noreturn]] inline void raisemidierror(py::handle label, const std::string& text) {
  py::object error = errorsmodule().attr("MidiError")(label, text.empty() ? "the file could not be read" : text);
  PyErr_SetObject(error.get_type().ptr(), error.ptr());
  throw py::error_already_set();
}

[[noreturn]] inline void raiseoserror(int error, py::handle label) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, label.ptr());
  throw py::error_already_set();
}

// Passes the warnings gathered so far to Python's warnings machinery (which
// may turn them into exceptions) and forgets them.  Every pass over a file
// meets its header again: a text in `issued` was passed on by an earlier pass
// over the same file and is not repeated.
inline void issuewarnings(py::handle label, Diagnostics& diagnostics, std::set<std::string>& issued) {
  if (diagnostics.warnings.empty() && diagnostics.droppedwarnings == 0) return;
  py::object warn = errorsmodule().attr("warn");
  std::vector<std::string> texts = std::move(diagnostics.warnings);
  diagnostics.warnings.clear();
  if (diagnostics.droppedwarnings) {
    texts.push_back(std::to_string(diagnostics.droppedwarnings) + " more warnings");
    diagnostics.droppedwarnings = 0;
  }
  for (const std::string& text : texts) {
    if (!issued.insert(text).second) continue;
    warn(py::str(label) + py::str(": ") + py::str(text));
  }
}

// The input opened for one reader, or OSError.
inline Opened openinput(const Input& input, py::handle label) {
  errno = 0;
  Opened opened = input.open();
  if (!opened.file) raiseoserror(errno ? errno : EIO, label);
  return opened;
}

// A NumPy array that takes over the records without copying them.
template <class Record, class Allocator>
py::array_t<Record> toarray(std::vector<Record, Allocator>&& records) {
  using Vector = std::vector<Record, Allocator>;
  auto owned = std::make_unique<Vector>(std::move(records));
  py::capsule release(owned.get(), [](void* p) { delete static_cast<Vector*>(p); });
  Vector* kept = owned.release();
  return py::array_t<Record>({static_cast<py::ssize_t>(kept->size())}, kept->data(), release);
}

// The file's bytes, or its path (as the file system's bytes) when `ispath`.
inline Input toinput(const py::bytes& payload, bool ispath) {
  char* data = nullptr;
  py::ssize_t length = 0;
  if (PyBytes_AsStringAndSize(payload.ptr(), &data, &length) < 0) throw py::error_already_set();
  if (ispath) return Input::frompath(std::string(data, static_cast<std::size_t>(length)));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  return Input::frombytes(Bytes(bytes, bytes + length));
}

// Runs job(i) for i in 0 .. count - 1 on up to `workers` threads (the
// calling one among them), each taking the next index as it is free.  The
// jobs must not touch Python.
template <class Job>
void runthreads(std::size_t count, int workers, Job job) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) job(i);
  };
  std::vector<std::thread> threads;
  const std::size_t extra = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(workers, 1))) - (count > 0);
  for (std::size_t t = 0; t < extra; ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
}

// Many files, each (payload, label, ispath) as MidiFile takes them:
// prepare(p) reads each into a Prepared on `workers` threads without the
// interpreter lock, then finish(p, label) makes each its Python value, in
// the order given; a file whose finishing raised gives the exception
// instead.  Each prepared file is freed once finished, so that a batch
// holds at most one file's Python value being made beside the results.
template <class Prepared, class Prepare, class Finish>
py::list preparebatch(const py::list& items, int workers, Prepare prepare, Finish finish) {
  std::vector<Prepared> prepared(items.size());
  std::vector<py::object> labels;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    auto item = py::reinterpret_borrow<py::tuple>(items[i]);
    prepared[i].input = toinput(item[0].cast<py::bytes>(), item[2].cast<bool>());
    labels.push_back(item[1]);
  }
  {
    py::gil_scoped_release unlocked;
    runthreads(prepared.size(), workers, [&](std::size_t i) { prepare(prepared[i]); });
  }
  py::list results;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    try {
      results.append(finish(prepared[i], labels[i]));
    } catch (py::error_already_set& error) {
      results.append(error.value());
    }
    prepared[i] = Prepared();
  }
  return results;
}

// The score of a file (scorebinding.cpp): (format, division, tracks), each
// track a tuple of its columns as byte arrays, its blobs as lists and its end.
py::tuple scoreobject(const Input& input, py::handle label, std::set<std::string>& issued);

// Registers the submodule functions of each part of the binding.
void registerscore(py::module_& m);

}  // namespace pyvarnix

#endif
