// Runs a fuzz target over stored inputs without libFuzzer, so that every
// seed and every minimized finding stays a regression test of the ordinary
// suite (and runs under the sanitizer build of the tests).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {

int replayfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

int replay(const std::string& path, int& count) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;  // a missing folder holds no inputs
  if (!S_ISDIR(st.st_mode)) {
    ++count;
    return replayfile(path);
  }
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return 1;
  int failures = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    failures += replay(path + "/" + name, count);
  }
  ::closedir(dir);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0, count = 0;
  for (int i = 1; i < argc; ++i) failures += replay(argv[i], count);
  std::printf("replayed %d inputs\n", count);
  return failures == 0 ? 0 : 1;
}
