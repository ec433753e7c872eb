// The library's readers as the module's passes use them: their messages
// gathered rather than printed, over a file on disk or bytes in memory.
#ifndef VARNIX_PYTHON_GATHERING_H
#define VARNIX_PYTHON_GATHERING_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

#include "passes.h"
#include "varnix/smfmerger.h"
#include "varnix/smfreader.h"

namespace pyvarnix {

inline std::string toomanytracks(int16_t ntracks) {
  return "the header announces " + std::to_string(static_cast<uint16_t>(ntracks)) +
         " tracks, more than the 32767 that can be read; no track was read";
}

// Mode 1: a small file is held whole in the buffer, a larger one read
// through the window.
constexpr uint8_t kReadMode = 1;

// Every channel message goes to event() with its whole status byte and its
// data bytes as stored, so nothing is lost to the decoded callbacks (a note-on
// of velocity 0 stays a note-on, controller shortcuts stay control changes).
constexpr uint16_t kRawChannel = SmfReader::rawnote | SmfReader::rawpolyaftertouch |
                                 SmfReader::rawcontrol | SmfReader::rawprogram |
                                 SmfReader::rawchannelpressure | SmfReader::rawpitchbend;

// A reader of the library whose errors and warnings are gathered rather than
// printed.  Over bytes in memory it is the library's reader over that block,
// which reads them where they are; otherwise it is opened on the stream
// afterwards, so that what the opening reports (the merger reads the header
// there) reaches these overrides and not the base class's.
template <class Base>
class Gathering : public Base {
public:
  Gathering(Diagnostics& diagnostics, const Opened& input)
      : Base(memory(input), input.bytes ? static_cast<int32_t>(input.bytes->size()) : 0, 0),
        diagnostics_(diagnostics) {}

  // Every pass reads through pauses the reader judges unrealistic, as
  // smfdump and smfcopy do: a long silence is music, and cutting the track
  // there would lose every event after it.
  int openfile(const Opened& input, uint16_t options) {
    options |= SmfReader::keeplongpauses;
    if (input.bytes) {
      this->options_ = options;
      // The merger over memory reads its header once the object is whole.
      if constexpr (std::is_base_of_v<SmfMerger, Base>) return this->opentracks();
      return 1;
    }
    this->close();
    this->options_ = options;
    return this->open(nullptr, input.file.get(), kReadMode);
  }

  // read() failed for a reason worth an exception.  The merger fails without
  // a message for a header that announces no track; like the plain reader,
  // take that file as read.
  bool readfailed(int result) const {
    if (result) return false;
    return !(diagnostics_.errors.empty() && this->ntracks_ <= 0);
  }

  // A count of 32768 tracks or more reads as negative 16 bits and no track
  // would be read: a failure, as the tools report it, not an empty song.
  int readheader() override {
    const int ok = Base::readheader();
    if (ok && this->ntracks_ < 0) {
      diagnostics_.adderror(toomanytracks(this->ntracks_).c_str());
      return 0;
    }
    return ok;
  }

  void error(const char* text) override { diagnostics_.adderror(text); }
  void warning(const char* text) override { diagnostics_.addwarning(text); }

protected:
  Diagnostics& diagnostics_;

private:
  // The reader over memory only reads: it never writes through the pointer.
  static unsigned char* memory(const Opened& input) {
    return input.bytes ? const_cast<unsigned char*>(input.bytes->data()) : nullptr;
  }
};

// Reads `length` bytes of `file` at `pos` for a meta event too large for the
// window, leaving the file's position as it was.
inline std::string fileregion(FILE* file, int32_t pos, int32_t length) {
  std::string bytes;
  if (!file || pos < 0 || length <= 0) return bytes;
  const long saved = std::ftell(file);
  if (std::fseek(file, pos, SEEK_SET) == 0) {
    bytes.resize(static_cast<std::size_t>(length));
    bytes.resize(std::fread(&bytes[0], 1, bytes.size(), file));
  }
  if (saved >= 0) std::fseek(file, saved, SEEK_SET);
  return bytes;
}

}  // namespace pyvarnix

#endif
