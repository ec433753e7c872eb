// tonquil: converts a ring-tone text file to a Standard MIDI File.
//
//   tonquil [-version] filename.txt filename.mid
//
// Exit status 0 on success, 1 on every error, a trace that cannot be written
// on standard output among them.  The output file appears, or
// replaces an existing one, only when the conversion succeeded: a failed run
// leaves no half-written file that build tools would take as up to date.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "ringtone.h"
#include "toolio.h"

namespace {

constexpr char kBanner[] = "tonquil v1.0 (Oct 07 1999)";

void usage() {
  std::fputs("tonquil converts a RTTI text file to a midi file\n", stdout);
  std::fputs("usage: tonquil filename.txt filename.mid\n", stdout);
}

// True when `outname` already exists and is the very file open as `input`,
// whatever the names say: creating the output would truncate the input.
bool samefile(FILE* input, const char* outname) {
  struct stat in;
  struct stat out;
  return ::fstat(::fileno(input), &in) == 0 && ::stat(outname, &out) == 0 &&
         in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

}  // namespace

// After an error the writer is never destroyed, since destroying it would
// complete the file; its temporary file is removed instead.  Held here, it is
// still reachable at exit and is not taken for a leak.
SmfWriter* unfinishedwriter = nullptr;

int main(int argc, char** argv) {
  toolio::installsignalhandlers();
  int next = 1;
  while (next < argc && argv[next][0] == '-') {
    if (std::strncmp(argv[next], "-ver", 4) != 0) {
      std::fprintf(stderr, "invalid option %s\n", argv[next]);
      usage();
      return 1;
    }
    std::fprintf(stderr, "%s\n", kBanner);
    if (++next == argc) return 0;
  }
  if (argc - next < 2) {
    usage();
    return 1;
  }
  const char* inname = argv[next];
  const char* outname = argv[next + 1];

  if (std::strcmp(inname, outname) == 0) {
    std::fputs("cannot convert .txt to same file\n", stderr);
    return 1;
  }
  FILE* input = std::fopen(inname, "r");
  if (!input) {
    std::perror(inname);
    return 1;
  }
  if (samefile(input, outname)) {
    std::fputs("cannot convert .txt to same file\n", stderr);
    return 1;
  }

  // A regular file (or a new one) is written beside its place and renamed
  // over it at the end; anything else (a device) is written directly.
  toolio::Output output;
  if (!output.prepare(outname, false)) {
    std::perror(outname);
    return 1;
  }
  uint8_t writefailed = 0;
  TonquilWriter* writer = new (std::nothrow) TonquilWriter(output.path().c_str(), &writefailed);
  if (!writer) {
    std::fputs("out of memory\n", stderr);
    return 1;
  }
  unfinishedwriter = writer;
  if (!writer->file()) {
    std::perror(outname);
    output.abandon();
    return 1;
  }
  if (convertringtone(input, inname, *writer, stdout, &writefailed) != 0) {
    output.abandon();
    return 1;
  }

  unfinishedwriter = nullptr;
  delete writer;  // completes the file
  std::fclose(input);
  if (writefailed) {
    output.abandon();
    return 1;
  }
  // The trace is the program's output too: a trace that could not be
  // written (a full disk, a closed pipe) is a failed run.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::perror("standard output");
    output.abandon();
    return 1;
  }
  if (!output.commit()) {
    std::perror(outname);
    return 1;
  }
  return 0;
}
