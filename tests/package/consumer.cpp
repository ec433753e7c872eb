// Writes a one-note file and prints the library banner: enough to show that
// the installed headers, library and package files fit together.
#include <cstdio>
#include <cstring>

#include "varnix/smfwriter.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto* writer = new SmfWriter(argv[1]);
  if (!writer->file()) return 1;
  writer->header(0, 0, 96);
  writer->track();
  writer->noteon(0, 60, 100);
  writer->time(96);
  writer->noteoff(0, 60, 0);
  delete writer;
  std::puts(SmfFile::version());
  return 0;
}
