// smfmake: writes a Standard MIDI File from the CSV records that smfdump
// prints (midicsv's record form).
//
// The output is written to a temporary file beside it and renamed into place
// only when the whole CSV was converted, so a bad CSV leaves no output file
// (and an existing one untouched).  "-" reads standard input or writes
// standard output; the file is then built in an unnamed temporary file,
// since the track lengths are patched after their events.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "csvmake.h"
#include "varnix/smffile.h"

namespace {

constexpr char kProgram[] = "smfmake";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage: smfmake [options] input.csv output.mid\n"
    "Writes a Standard MIDI File from CSV records in the form smfdump prints\n"
    "(midicsv's record form, which csvmidi reads): one record\n"
    "\"track, time, type, fields...\" a line, the time in ticks from the start\n"
    "of the track.  \"-\" for either file is standard input or output.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this text and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Exit status: 0 the file was written; 1 the CSV is wrong (the message names\n"
    "the line and field) or a file cannot be read or written, and no output\n"
    "file is left; 2 a wrong command line.\n";

int usageerror(const char* format, const char* argument) {
  std::fprintf(stderr, "%s: ", kProgram);
  std::fprintf(stderr, format, argument);
  std::fprintf(stderr, "\nTry '%s --help' for more information.\n", kProgram);
  return kExitUsage;
}

int fileerror(const std::string& name) {
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, name.c_str(), std::strerror(errno));
  return kExitFailure;
}

// Copies the finished file to standard output.
bool copyout(FILE* from) {
  if (std::fseek(from, 0, SEEK_SET) != 0) return false;
  char block[65536];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, from)) > 0) {
    if (std::fwrite(block, 1, n, stdout) != n) return false;
  }
  return !std::ferror(from) && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* names[2] = {nullptr, nullptr};
  int count = 0;
  bool optionsdone = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!optionsdone && arg[0] == '-' && arg[1] != '\0') {
      if (std::strcmp(arg, "--") == 0) {
        optionsdone = true;
      } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
      } else if (std::strcmp(arg, "--version") == 0) {
        std::printf("%s %s\n", kProgram, SmfFile::version());
        return 0;
      } else {
        return usageerror("unknown option '%s'", arg);
      }
    } else if (count < 2) {
      names[count++] = arg;
    } else {
      return usageerror("extra argument '%s'", arg);
    }
  }
  if (count < 2) return usageerror(count == 0 ? "no input file%s" : "no output file%s", "");

  const std::string inname = std::strcmp(names[0], "-") == 0 ? "(standard input)" : names[0];
  const bool tostdout = std::strcmp(names[1], "-") == 0;
  const std::string outname = tostdout ? "(standard output)" : names[1];

  FILE* in = std::strcmp(names[0], "-") == 0 ? stdin : std::fopen(names[0], "r");
  if (in == nullptr) return fileerror(inname);
  struct stat st;
  if (in != stdin && ::fstat(fileno(in), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(in);
    errno = EISDIR;
    return fileerror(inname);
  }

  std::string temp;
  FILE* out = nullptr;
  if (tostdout) {
    out = std::tmpfile();
    if (out == nullptr) {
      if (in != stdin) std::fclose(in);
      return fileerror("temporary file");
    }
  } else {
    temp = outname + ".XXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0 || (out = ::fdopen(fd, "w+b")) == nullptr) {
      const int saved = errno;
      if (fd >= 0) {
        ::close(fd);
        std::remove(temp.c_str());
      }
      if (in != stdin) std::fclose(in);
      errno = saved;
      return fileerror(outname);
    }
  }

  bool ok = csvmake(in, inname, out, outname, stderr) == 1;
  if (in != stdin) std::fclose(in);
  if (ok && tostdout && !copyout(out)) {
    ok = false;
    fileerror(outname);
  }
  if (ok && !tostdout) {
    // mkstemp creates the file for its owner alone; the output gets the
    // permissions any new file would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fileno(out), 0666 & ~mask) != 0 || std::fclose(out) != 0) {
      out = nullptr;
      ok = false;
      fileerror(outname);
    } else {
      out = nullptr;
      if (std::rename(temp.c_str(), outname.c_str()) != 0) {
        ok = false;
        fileerror(outname);
      }
    }
  }
  if (out != nullptr) std::fclose(out);
  if (!ok && !tostdout) std::remove(temp.c_str());
  return ok ? 0 : kExitFailure;
}
