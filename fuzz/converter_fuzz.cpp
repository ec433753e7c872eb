// The ring-tone conversion on arbitrary text.  Whatever the text, nothing is
// read or written outside a buffer; when the conversion succeeds, the file
// written is a complete format 0 file of one track that the reader reads
// without an error or a warning (other than for a pause of over an hour).
#include <cstdio>
#include <vector>

#include "fuzz.h"
#include "ringtone.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static FILE* trace = std::fopen("/dev/null", "w");
  fuzz::MemoryFile input(data, size);
  fuzz::MemoryFile output;
  FILE* in = input.open("rb");
  FILE* out = output.open("wb+");
  if (!in || !out || !trace) return 0;

  auto* writer = new SmfWriter(nullptr);
  writer->close();
  writer->open(nullptr, out, 2);
  const int status = convertringtone(in, "fuzz.txt", *writer, trace);
  // After an error the converter leaves its writer unfinished; here it is
  // destroyed all the same, and its file is not looked at.
  delete writer;
  if (status != 0) return 0;

  const std::vector<unsigned char> bytes = output.bytes();
  FUZZ_CHECK(bytes.size() >= 26);
  fuzz::MemoryFile written(bytes.data(), bytes.size());
  FILE* file = written.open("rb");
  if (!file) return 0;
  fuzz::Probe<SmfReader> reader(&bytes, nullptr, file, uint8_t{0});
  FUZZ_CHECK(reader.read() == 1);
  // The only warning allowed: pauses that add up to more than an hour at a
  // slow tempo, which the reader takes for an unrealistic pause.
  FUZZ_CHECK(reader.errors() == 0 && reader.warnings() == reader.largepauses());
  FUZZ_CHECK(reader.findheader() == 0);
  return 0;
}
