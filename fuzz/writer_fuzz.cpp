// The writer's raw operations on arbitrary bytes: event() and sysex() take
// status, lengths and data from the input; the file written must stay a
// file our structure describes, and nothing may be read outside the input.
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz.h"
#include "varnix/smfwriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FILE* out = std::tmpfile();
  if (!out) return 0;
  {
    SmfWriter::userunningstatus = 1;
    SmfWriter writer(nullptr);
    writer.open(nullptr, out, 2);
    writer.header(1, 0, 96);
    writer.track();
    std::size_t i = 0;
    while (i + 3 <= size) {
      const uint8_t op = data[i], status = data[i + 1];
      std::size_t length = data[i + 2];
      i += 3;
      if (length > size - i) length = size - i;
      // The input buffer is copied so that any overread past `length` is
      // caught by the sanitizer as a heap overflow.
      std::vector<unsigned char> bytes(data + i, data + i + length);
      const unsigned char* p = bytes.empty() ? nullptr : bytes.data();
      switch (op % 6) {
        case 0:
          if (status >= 0x80) writer.event(status, static_cast<uint16_t>(length), p);
          break;
        case 1:
          // A zero length scans for F7 without bound: only hand over data
          // that holds one, as the operation requires.
          if (length > 0 || (p && std::memchr(p, 0xF7, bytes.size()))) writer.sysex(static_cast<int16_t>(length), p);
          break;
        case 2: writer.time(static_cast<uint32_t>(status) << (op % 29)); break;
        case 3: writer.meta(status, static_cast<uint16_t>(length), p); break;
        case 4: writer.noteoff(status & 0x0F, status, op); break;
        case 5: writer.track(); break;
      }
      i += length;
    }
  }
  std::fclose(out);
  return 0;
}
