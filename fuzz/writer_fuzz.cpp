// The writer's operations on arbitrary bytes: a stream of operations whose
// status bytes, lengths, data and file regions come from the input.  The
// caller's rules are kept (events only inside a track, regions of filemeta
// and fileevent within their file, an F7 in the data of a sysex of length
// 0); within them the file written must be well-formed chunks that count as
// many tracks as were begun, nothing may be read outside the input, the
// file must be byte for byte the same when the writer has only its 16-byte
// fallback buffer, and the reader must be able to walk the result under the
// probe.
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz.h"
#include "support.h"
#include "varnix/smfwriter.h"

namespace {

uint32_t be32(const std::vector<unsigned char>& b, std::size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

void checkchunks(const std::vector<unsigned char>& b, int16_t tracks) {
  FUZZ_CHECK(b.size() >= 14);
  FUZZ_CHECK(be32(b, 0) == 0x4D546864 && be32(b, 4) == 6);
  std::size_t at = 14;
  int16_t found = 0;
  while (at < b.size()) {
    FUZZ_CHECK(at + 8 <= b.size() && be32(b, at) == 0x4D54726B);
    at += 8 + std::size_t{be32(b, at + 4)};
    FUZZ_CHECK(at <= b.size());
    ++found;
  }
  FUZZ_CHECK(found == tracks);
  if (tracks > 0) FUZZ_CHECK(((b[10] << 8) | b[11]) == tracks);
}

// A writer that gives up its 1024-byte buffer for the 16-byte fallback
// inside the object, as when no buffer could be allocated.
class SmallWriter : public SmfWriter {
public:
  SmallWriter() : SmfWriter(nullptr) {}
  void usefallback() { usesmallbuffer(); }
};

struct Result {
  std::vector<unsigned char> bytes;
  int16_t tracks = 0;
};

Result runops(const uint8_t* data, std::size_t size, bool small) {
  Result result;
  fuzz::MemoryFile output;
  fuzz::MemoryFile regions(data, size);  // the source of the file operations
  FILE* out = output.open("wb+");
  FILE* in = regions.open("rb");
  if (!out || !in) return result;
  SmfWriter::userunningstatus = 1;
  auto* writer = new SmallWriter;
  writer->close();
  writer->open(nullptr, out, 2);
  if (small) writer->usefallback();
  writer->header(1, 0, 96);
  bool open = false;  // a track is open for events

  std::size_t i = 0;
  while (i + 3 <= size) {
    const uint8_t op = data[i], status = data[i + 1];
    std::size_t length = data[i + 2];
    if (op & 0x80) length |= static_cast<std::size_t>(op & 0x0F) << 8;  // up to 4095 bytes
    i += 3;
    if (length > size - i) length = size - i;
    // A copy of exactly `length` bytes: reading past it is a heap overflow.
    std::vector<unsigned char> bytes(data + i, data + i + length);
    const unsigned char* p = bytes.empty() ? nullptr : bytes.data();
    const auto n = static_cast<uint16_t>(length);
    // File regions: start and length within the input file.
    const auto pos = static_cast<int32_t>(size == 0 ? 0 : (std::size_t{status} * 31 + length) % size);
    const auto span = static_cast<int32_t>(std::min<std::size_t>(length, size - pos));
    const int16_t channel = status & 0x0F;
    const int16_t a = p ? p[0] : status, b = length > 1 ? p[1] : op;
    const uint8_t kind = (op & 0x7F) % 17;
    if (kind != 5 && kind != 9 && !open) {
      writer->track();
      open = true;
    }
    switch (kind) {
      case 0:
        if (status >= 0x80) writer->event(status, n, p);
        break;
      case 1:
        // With length 0 the scan for F7 has no bound: hand over data that
        // hold one, as the operation requires.
        if (length > 0 || (p && std::memchr(p, 0xF7, bytes.size())))
          writer->sysex(static_cast<int16_t>(length), p);
        break;
      case 2: writer->time(static_cast<uint32_t>(status) << (op % 29)); break;
      case 3: writer->meta(status, n, p); break;
      case 4:
        if (op & 0x40) writer->noteon(channel, a, b); else writer->noteoff(channel, a, b);
        break;
      case 5:
        writer->track();
        open = true;
        break;
      case 6:
        if (status >= 0x80) writer->fileevent(status, in, pos, span);
        break;
      case 7: writer->filemeta(status, in, pos, span); break;
      // filesysex copies what exists of any region.
      case 8: writer->filesysex(in, pos, static_cast<int32_t>(length)); break;
      case 9:
        // Only an open track is ended; no event may follow before the next.
        if (open) writer->endtrack();
        open = false;
        break;
      case 10: writer->endoftrack(); break;
      case 11: writer->text(status, n, p); break;
      case 12:
        switch (op % 7) {
          case 0: writer->control(channel, a, b); break;
          case 1: writer->program(channel, a); break;
          case 2: writer->pitchbend(channel, static_cast<int16_t>((a << 8) | b)); break;
          case 3: writer->polyaftertouch(channel, a, b); break;
          case 4: writer->channelpressure(channel, a); break;
          case 5: writer->pitchbendrange(channel, a); break;
          default: writer->rpnmsb(channel, a); break;
        }
        break;
      case 13:
        switch (status % 8) {
          case 0: writer->songposition(static_cast<int16_t>((a << 8) | b)); break;
          case 1: writer->songselect(a); break;
          case 2: writer->tunerequest(); break;
          case 3: writer->timingclock(); break;
          case 4: writer->start(); break;
          case 5: writer->continueplay(); break;
          case 6: writer->stop(); break;
          default: writer->activesensing(); break;
        }
        break;
      case 14:
        switch (status % 7) {
          case 0: writer->sequencenumber(static_cast<int16_t>((a << 8) | b)); break;
          case 1: writer->channelprefix(a); break;
          case 2: writer->port(a); break;
          case 3: writer->smpteoffset(a >> 5, a, b, op, status, a ^ b); break;
          case 4: writer->timesignature(a, b, op, status); break;
          case 5: writer->keysignature(static_cast<int8_t>(a), b); break;
          default: writer->tempo((uint32_t{status} << 16) | (a << 8) | b); break;
        }
        break;
      case 15:
        switch (status % 4) {
          case 0: writer->gmreset(); break;
          case 1: writer->gsreset(); break;
          case 2: writer->gsexit(); break;
          default: writer->xgreset(); break;
        }
        break;
      default: writer->canceldelta(); break;
    }
    i += length;
  }
  result.tracks = writer->trackcount();
  delete writer;  // completes the file
  result.bytes = output.bytes();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const Result normal = runops(data, size, false);
  if (normal.bytes.empty()) return 0;
  checkchunks(normal.bytes, normal.tracks);
  const Result small = runops(data, size, true);
  FUZZ_CHECK(small.bytes == normal.bytes);
  const std::vector<unsigned char>& bytes = normal.bytes;

  // Whatever the events hold, reading them stays within the file.
  fuzz::MemoryFile written(bytes.data(), bytes.size());
  FILE* file = written.open("rb");
  if (!file) return 0;
  fuzz::Probe<SmfReader> reader(&bytes, nullptr, file, uint8_t{0});
  reader.read();
  return 0;
}
