// SmfCopier from a file (mode 0 with its 1024-byte window, or mode 1) into a
// writer, with the reader's option bits and a channel map taken from the
// input; the copy is then read again with the probe.  A copy is a file of
// well-formed chunks whatever the source; a source read without an error
// (and without data bytes of 0x80 or more in its channel messages) gives a
// copy that reads without an error, and copying that copy again gives the
// same bytes (unless the copy holds a pause that a reader cuts short).
#include <vector>

#include "fuzz.h"
#include "support.h"
#include "varnix/smfcopier.h"
#include "varnix/smfwriter.h"

using Copier = fuzz::Probe<SmfCopier>;

namespace {

struct Copy {
  int result = 0;
  bool highdata = false;
  std::vector<unsigned char> bytes;
};

// Copies `source` with the given options; the map is chosen by `variant`.
Copy copy(const std::vector<unsigned char>& source, uint16_t options, uint16_t variant, uint8_t mode) {
  Copy out;
  fuzz::MemoryFile input(source.data(), source.size());
  fuzz::MemoryFile output;
  FILE* in = input.open("rb");
  FILE* written = output.open("wb+");
  if (!in || !written) return out;
  auto* writer = new SmfWriter(nullptr);
  writer->close();
  writer->open(nullptr, written, 2);
  {
    Copier copier(&source, nullptr, in, mode);
    copier.options() = options;
    copier.setwriter(writer);
    const int16_t channel = static_cast<int16_t>(variant & 0x0F);
    if (variant != 0) copier.mapchannel(channel, static_cast<int16_t>((channel * 5 + 3) & 0x0F));
    if (variant & 1) copier.dropchannel(static_cast<int16_t>((channel * 3) & 0x0F));
    out.result = copier.read();
    out.highdata = copier.highdata();
  }
  delete writer;  // completes the copy
  out.bytes = output.bytes();
  return out;
}

uint32_t be32(const std::vector<unsigned char>& b, std::size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// A header chunk at 0, then track chunks that end exactly at the end of the
// file, as many as the header counts.
void checkchunks(const std::vector<unsigned char>& b) {
  FUZZ_CHECK(b.size() >= 14);
  FUZZ_CHECK(be32(b, 0) == 0x4D546864 && be32(b, 4) >= 6);
  std::size_t at = 8 + std::size_t{be32(b, 4)};
  FUZZ_CHECK(at <= b.size());
  unsigned tracks = 0;
  while (at < b.size()) {
    FUZZ_CHECK(at + 8 <= b.size() && be32(b, at) == 0x4D54726B);
    at += 8 + std::size_t{be32(b, at + 4)};
    FUZZ_CHECK(at <= b.size());
    ++tracks;
  }
  FUZZ_CHECK(static_cast<unsigned>((b[10] << 8) | b[11]) == tracks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const fuzz::Input in = fuzz::splitinput(data, size);
  const std::vector<unsigned char> source(in.file, in.file + in.size);
  const uint8_t mode = in.extra & 1;
  const uint16_t variant = in.extra >> 1;
  const Copy first = copy(source, in.options, variant, mode);
  if (first.bytes.empty()) return 0;  // no header was copied
  checkchunks(first.bytes);

  // The copy read on its own: the probe checks every callback.
  fuzz::MemoryFile copyfile(first.bytes.data(), first.bytes.size());
  FILE* file = copyfile.open("rb");
  if (!file) return 0;
  fuzz::Probe<SmfReader> reader(&first.bytes, nullptr, file, uint8_t{0});
  reader.options() = in.options;
  const int reread = reader.read();
  // A data byte of 0x80 or more is written unchanged and then reads as a
  // status byte: such a source has no faithful copy.
  if (first.result == 1 && !first.highdata) {
    FUZZ_CHECK(reread == 1 && reader.errors() == 0);
    // A copy joins the delta times around the events it leaves out (a
    // dropped channel, an end of track in the middle), and a joined delta
    // may be long enough for a reader to take it for an unrealistic pause
    // and end the track there, where the source's reader went on.
    if (reader.largepauses() != 0) return 0;
    // Copying is idempotent once the writer has normalized the encoding.
    const Copy second = copy(first.bytes, in.options, 0, mode);
    FUZZ_CHECK(second.result == 1);
    FUZZ_CHECK(second.bytes == first.bytes);
  }
  return 0;
}
