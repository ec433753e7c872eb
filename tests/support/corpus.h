// The MIDI files of the shared corpus, in name order.
#ifndef VARNIX_TESTS_CORPUS_H
#define VARNIX_TESTS_CORPUS_H

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace corpus {

// Scans one directory without descending into subdirectories; if it cannot be opened, the result
// is empty and no error is reported.
inline std::vector<std::string> midifiles() {
  std::vector<std::string> files;
  const std::string dir = testutil::shareddir() + "/corpus/midi";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      // The size test keeps the subtraction from wrapping and drops a bare ".mid"; the match is
      // case-sensitive, so "A.MID" is skipped.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mid") == 0) files.push_back(dir + "/" + name);
    }
    ::closedir(d);
  }
  // readdir promises no order, so sorting keeps runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace corpus

#endif
