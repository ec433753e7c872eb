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
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>
#include <set>
#include <system_error>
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

// Many files, each (payload, label, ispath) as MidiFile takes them:
// prepare(p) reads each into a Prepared on `workers` threads without the
// interpreter lock, and finish(p, label) makes each its Python value, in the
// order given, as soon as it is read: the values are made while the other
// files are still being read, and the calling thread, when the next file in
// order is not read yet, reads one itself rather than wait.  A file whose
// finishing raised gives the exception instead.  Each prepared file is freed
// once finished, so that a batch holds at most one file's Python value being
// made beside the results.
template <class Prepared, class Prepare, class Finish>
py::list preparebatch(const py::list& items, int workers, Prepare prepare, Finish finish) {
  const std::size_t count = items.size();
  std::vector<Prepared> prepared(count);
  std::vector<py::object> labels;
  labels.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto item = py::reinterpret_borrow<py::tuple>(items[i]);
    prepared[i].input = toinput(item[0].cast<py::bytes>(), item[2].cast<bool>());
    labels.push_back(item[1]);
  }
  std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[count]);
  for (std::size_t i = 0; i < count; ++i) ready[i].store(false, std::memory_order_relaxed);
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::condition_variable readied;
  // Takes the next file not yet taken and reads it; false when none is left.
  auto readone = [&] {
    const std::size_t i = next.fetch_add(1);
    if (i >= count) return false;
    prepare(prepared[i]);
    {
      std::lock_guard<std::mutex> held(lock);
      ready[i].store(true, std::memory_order_release);
    }
    readied.notify_one();
    return true;
  };
  std::vector<std::thread> threads;
  py::list results;
  try {
    const std::size_t extra = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(workers, 1))) - (count > 0);
    for (std::size_t t = 0; t < extra; ++t) {
      try {
        threads.emplace_back([&] {
          while (readone()) {
          }
        });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the calling one reads the rest
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!ready[i].load(std::memory_order_acquire)) {
        py::gil_scoped_release unlocked;
        while (!ready[i].load(std::memory_order_acquire) && readone()) {
        }
        std::unique_lock<std::mutex> held(lock);
        readied.wait(held, [&] { return ready[i].load(std::memory_order_acquire); });
      }
      try {
        results.append(finish(prepared[i], labels[i]));
      } catch (py::error_already_set& error) {
        results.append(error.value());
      }
      prepared[i] = Prepared();
    }
  } catch (...) {
    // The workers read into `prepared`: they finish before it goes.
    next.store(count);
    py::gil_scoped_release unlocked;
    for (std::thread& thread : threads) thread.join();
    throw;
  }
  {
    py::gil_scoped_release unlocked;
    for (std::thread& thread : threads) thread.join();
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
