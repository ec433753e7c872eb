// A byte-comparing fixture for SmfWriter: run writer operations on a fresh
// temporary file, complete the file by destroying the writer, and hand back
// the bytes, the whole file or just the events of its first track.
#ifndef VARNIX_TESTS_BYTEWRITER_H
#define VARNIX_TESTS_BYTEWRITER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "support/testutil.h"
#include "varnix/smfwriter.h"

namespace bytewriter {

using testutil::Bytes;

// A writer that records its warnings and errors instead of printing them, and
// shows the state a test needs to see.  With `smallbuffer` it gives up its
// heap window after opening and works through the 16-byte buffer inside the
// object, as a writer does when no buffer can be allocated.
//
// Reports made while the writer is being destroyed reach SmfFile's own
// error() and warning() (the recording part is gone by then) and are printed.
class TestWriter : public SmfWriter {
public:
  TestWriter(const char* name, bool smallbuffer) : SmfWriter(name) {
    if (smallbuffer) usesmallbuffer();
  }

  void usesmallbuffer() { SmfWriter::usesmallbuffer(); }

  void warning(const char* text) override { warnings.emplace_back(text); }
  void error(const char* text) override { errors.emplace_back(text); }

  int16_t runningstatus() const { return runningstatus_; }
  uint32_t pendingdelta() const { return delta_; }
  int16_t endoftrackwritten() const { return eotwritten_; }
  int32_t trackstart() const { return trackstart_; }

  std::vector<std::string> warnings;
  std::vector<std::string> errors;
};

using Ops = std::function<void(TestWriter&)>;

// What one run of a writer left behind.
struct Written {
  std::string path;
  Bytes bytes;
  std::vector<std::string> warnings;  // reported before destruction
  std::vector<std::string> errors;
};

// Runs `ops` on a new writer at a fresh temporary path, destroys the writer
// (which completes the file) and reads the file back.
inline Written write(const Ops& ops, bool smallbuffer = false) {
  Written w;
  w.path = testutil::tmppath(smallbuffer ? "writer16" : "writer") + ".mid";
  auto* writer = new TestWriter(w.path.c_str(), smallbuffer);
  EXPECT_NE(writer->file(), nullptr) << "cannot create " << w.path;
  ops(*writer);
  w.warnings = writer->warnings;
  w.errors = writer->errors;
  SmfWriter* base = writer;
  delete base;  // through the virtual destructor, as the library's users do
  w.bytes = testutil::readfile(w.path);
  return w;
}

// The event bytes of the first track of a complete file, after checking the
// chunk frame around them: a 14-byte MThd chunk, then an MTrk chunk whose
// length field counts exactly the bytes that follow it up to the end of the
// file or the next chunk.  A broken frame fails the test and gives {}.
inline Bytes firsttrack(const Bytes& file) {
  const Bytes mthd = testutil::hex("'MThd' 00 00 00 06");
  const Bytes mtrk = testutil::hex("'MTrk'");
  if (file.size() < 22 || !std::equal(mthd.begin(), mthd.end(), file.begin()) ||
      !std::equal(mtrk.begin(), mtrk.end(), file.begin() + 14)) {
    ADD_FAILURE() << "no MThd chunk followed by an MTrk chunk: " << testutil::tohex(file);
    return {};
  }
  const uint32_t length = (uint32_t{file[18]} << 24) | (uint32_t{file[19]} << 16) |
                          (uint32_t{file[20]} << 8) | file[21];
  if (length > file.size() - 22) {
    ADD_FAILURE() << "track length " << length << " runs past the end: " << testutil::tohex(file);
    return {};
  }
  return Bytes(file.begin() + 22, file.begin() + 22 + length);
}

// Reads `path` with midicsv, an independent MIDI tool, and fails the test if
// it complains or meets an event it cannot make sense of (midicsv knows no
// system common or real-time messages in a file, so files holding them are
// not given to it).  Without midicsv only this check is left out (in CI that
// is a failure), so the byte checks of the calling test still count.
inline void expectmidicsvreads(const std::string& path) {
  static const bool have = testutil::haveprogram("midicsv");
  if (!have) {
    if (testutil::inci()) ADD_FAILURE() << "required in CI: midicsv is not installed";
    static bool told = false;
    if (!told) std::cerr << "note: midicsv is not installed; its checks are left out\n";
    told = true;
    return;
  }
  testutil::Run r = testutil::run("midicsv " + testutil::shellquote(path));
  EXPECT_EQ(r.status, 0) << "midicsv rejects " << path << ": " << r.err;
  EXPECT_EQ(r.err, "") << "midicsv complains about " << path;
  EXPECT_EQ(r.out.find("Unknown_event"), std::string::npos) << "midicsv misreads " << path << ":\n" << r.out;
  EXPECT_NE(r.out.find("End_of_file"), std::string::npos) << "midicsv stops early in " << path << ":\n" << r.out;
}

// The events of a one-track format 0 file at 96 ticks per quarter note into
// which `ops` wrote after header() and track().  The same operations are
// also run with the 16-byte buffer, and both files must be equal byte for
// byte.  With `validmidi` both files are also given to midicsv.
struct Events {
  Bytes events;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
};

inline Events trackevents(const Ops& ops, bool validmidi = true) {
  auto whole = [&](TestWriter& w) {
    w.header(0, 1, 96);
    w.track();
    ops(w);
  };
  Written normal = write(whole, false);
  Written small = write(whole, true);
  EXPECT_EQ(testutil::tohex(small.bytes), testutil::tohex(normal.bytes))
      << "the 16-byte buffer writes other bytes than the normal one";
  EXPECT_EQ(small.warnings, normal.warnings);
  if (validmidi) expectmidicsvreads(normal.path);
  std::remove(normal.path.c_str());
  std::remove(small.path.c_str());
  return Events{firsttrack(normal.bytes), normal.warnings, normal.errors};
}

// Escapes the text of an assertion message for the regular expression of a
// death test.
inline std::string literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The start of the message of a failed precondition of the library.
inline std::string assertion(const std::string& expression) {
  return literal("Assertion failed: " + expression + ", file VARNIX, line");
}

}  // namespace bytewriter

#endif
