// SmfNotes over a file (mode 0 or 1), with the option bits taken from the
// input: every note-on read becomes exactly one note, no note ends before it
// begins, nothing is left sounding after the read, and reading again
// delivers the same notes.
#include <cstdint>

#include "fuzz.h"
#include "support.h"
#include "varnix/smfnotes.h"

namespace {

class Notes : public SmfNotes {
public:
  Notes(FILE* file, uint8_t mode, uint16_t options) : SmfNotes(nullptr, nullptr, mode) {
    options_ = options;
    open(nullptr, file, mode);
  }
  void error(const char*) override {}
  void warning(const char*) override {}
  void noteon(int16_t channel, int16_t note, int16_t velocity) override {
    ++noteons;
    SmfNotes::noteon(channel, note, velocity);
  }
  void note(const SmfNote& n) override {
    ++notes;
    FUZZ_CHECK(n.start_ <= n.end_ && n.startms_ <= n.endms_);
    FUZZ_CHECK(n.channel_ >= 0 && n.channel_ < 16 && n.key_ >= 0 && n.key_ < 128);
    FUZZ_CHECK(n.track_ >= 1);
    digest = (digest ^ (uint64_t{static_cast<uint16_t>(n.track_)} << 48 ^ uint64_t{n.start_} << 16 ^
                        n.end_ ^ uint64_t{n.endms_} << 24 ^ static_cast<uint64_t>(n.key_))) *
             1099511628211ull;
  }
  uint64_t noteons = 0, notes = 0, digest = 14695981039346656037ull;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const fuzz::Input in = fuzz::splitinput(data, size);
  fuzz::MemoryFile memory(in.file, in.size);
  FILE* file = memory.open("rb");
  if (!file) return 0;

  Notes notes(file, static_cast<uint8_t>(in.extra & 1), in.options);
  const int result = notes.read();
  FUZZ_CHECK(notes.notes == notes.noteons);
  FUZZ_CHECK(notes.notecount() == notes.notes);
  FUZZ_CHECK(notes.sounding() == 0);

  const uint64_t first = notes.digest;
  const uint64_t count = notes.notes;
  notes.noteons = notes.notes = 0;
  notes.digest = 14695981039346656037ull;
  FUZZ_CHECK(notes.read() == result);
  FUZZ_CHECK(notes.notes == count && notes.digest == first);
  return 0;
}
