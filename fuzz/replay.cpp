// Runs a fuzz target over stored inputs without libFuzzer, so that every
// seed and every minimized finding stays a regression test of the ordinary
// suite (and runs under the sanitizer build of the tests and valgrind).
//
//   replay_<name> [--prefix HEX[,HEX...]] [--raw] [--lines] path...
//
// Each path is a file or a folder of files (searched recursively); a missing
// path holds no inputs.  Inputs of the targets that take their option bits
// from their first two bytes are stored with them; plain MIDI files (the
// shared corpus) are given those bytes by --prefix: every file of the paths
// that follow is run once with each listed option word (four hex digits,
// big-endian) in front.  --raw runs the paths that follow unchanged again.
// --lines runs every line of the files that follow as an input of its own
// (ring-tone collections hold one tune a line).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {

using Prefixes = std::vector<std::vector<uint8_t>>;
bool perline = false;

void runinput(const std::vector<uint8_t>& bytes, const Prefixes& prefixes, int& count) {
  for (const std::vector<uint8_t>& prefix : prefixes) {
    std::vector<uint8_t> input(prefix);
    input.insert(input.end(), bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
    ++count;
  }
}

int replayfile(const std::string& path, const Prefixes& prefixes, int& count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return 1;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!perline) {
    runinput(bytes, prefixes, count);
    return 0;
  }
  auto start = bytes.begin();
  while (start != bytes.end()) {
    auto end = std::find(start, bytes.end(), '\n');
    runinput(std::vector<uint8_t>(start, end), prefixes, count);
    start = end == bytes.end() ? end : end + 1;
  }
  return 0;
}

int replay(const std::string& path, const Prefixes& prefixes, int& count) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return replayfile(path, prefixes, count);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return 1;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  int failures = 0;
  for (const std::string& name : names) failures += replay(path + "/" + name, prefixes, count);
  return failures;
}

// "0000,07FF" -> {{00 00}, {07 FF}}.
bool parseprefixes(const std::string& text, Prefixes& prefixes) {
  prefixes.clear();
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (word.size() != 4) return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(word.c_str(), &end, 16);
    if (*end != '\0') return false;
    prefixes.push_back({static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0, count = 0;
  Prefixes prefixes{{}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--raw") {
      prefixes = Prefixes{{}};
    } else if (arg == "--lines") {
      perline = true;
    } else if (arg == "--prefix" && i + 1 < argc) {
      if (!parseprefixes(argv[++i], prefixes)) {
        std::fprintf(stderr, "replay: bad option words %s\n", argv[i]);
        return 2;
      }
    } else {
      failures += replay(arg, prefixes, count);
    }
  }
  std::printf("replayed %d inputs\n", count);
  return failures == 0 ? 0 : 1;
}
