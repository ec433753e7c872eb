// genmidi: writes the benchmark's generated MIDI files, and reads one with
// the counting reader, the counting merger or the bare walker, for timing,
// peak memory and instruction counts next to other readers.
//
//   genmidi write FILE MEGABYTES TRACKS   generate (1 MB = 1000000 bytes)
//   genmidi count FILE                    read, print "events deltas"
//   genmidi merge FILE                    read merged, print "events deltas"
//   genmidi walk FILE                     walk the file in memory, print "events"
//   genmidi floor FILE                    the floor of a callback reader
//                                         (floorreader.h), print "events deltas"
//   genmidi floormerge FILE               the same floor, merged
//   genmidi cursor FILE                   varnix::SmfCursor from the path,
//                                         track after track, print "events"
//   genmidi cursorms FILE                 the same with milliseconds
//   genmidi cursormerge FILE              the cursor merging all tracks
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "countingreader.h"
#include "varnix/smfcursor.h"
#include "floorreader.h"
#include "genmidi.h"
#include "walker.h"

template <class Reader>
int count(const char* path) {
  Reader reader(path);
  if (!reader.read()) return 1;
  std::printf("%llu %llu\n", static_cast<unsigned long long>(reader.events()),
              static_cast<unsigned long long>(reader.deltas()));
  return 0;
}

template <class Reader>
int countfloor(const char* path) {
  Reader reader(walker::load(path));
  if (!reader.read()) return 1;
  std::printf("%llu %llu\n", static_cast<unsigned long long>(reader.events()),
              static_cast<unsigned long long>(reader.deltas()));
  return 0;
}

// Events of the cursor, taken in batches as a binding takes them; a
// checksum of what each carries keeps the fields read.  Fails when the read
// fails.
int cursor(const char* path, unsigned flags) {
  varnix::SmfCursor cursor(path, flags);
  unsigned long long events = 0, sum = 0;
  static varnix::SmfEvent batch[4096];
  for (std::size_t n; (n = cursor.fill(batch, std::size(batch))) > 0;) {
    events += n;
    for (std::size_t i = 0; i < n; ++i) sum += batch[i].status + batch[i].data1 + batch[i].ms;
  }
  if (!cursor.finished()) return 1;
  std::printf("%llu\n", events);
  std::fprintf(stderr, "%llu\n", sum);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "write") == 0) {
    const long megabytes = std::strtol(argv[3], nullptr, 10);
    const long tracks = std::strtol(argv[4], nullptr, 10);
    if (megabytes < 1 || megabytes > 2000 || tracks < 1 || tracks > 32767) {
      std::fprintf(stderr, "genmidi: 1 to 2000 megabytes, 1 to 32767 tracks\n");
      return 2;
    }
    if (!genmidi::write(argv[2], static_cast<uint32_t>(megabytes) * 1000000u,
                        static_cast<int16_t>(tracks))) {
      std::perror(argv[2]);
      return 1;
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "count") == 0) return count<CountingReader>(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "merge") == 0) return count<CountingMerger>(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "floor") == 0) {
    return countfloor<floorreader::Counter<floorreader::Reader>>(argv[2]);
  }
  if (argc == 3 && std::strcmp(argv[1], "floormerge") == 0) {
    return countfloor<floorreader::Counter<floorreader::Merger>>(argv[2]);
  }
  if (argc == 3 && std::strcmp(argv[1], "cursor") == 0) return cursor(argv[2], 0);
  if (argc == 3 && std::strcmp(argv[1], "cursorms") == 0) return cursor(argv[2], varnix::SmfCursor::milliseconds);
  if (argc == 3 && std::strcmp(argv[1], "cursormerge") == 0) return cursor(argv[2], varnix::SmfCursor::merged);
  if (argc == 3 && std::strcmp(argv[1], "walk") == 0) {
    const std::vector<unsigned char> file = walker::load(argv[2]);
    if (file.empty()) return 1;
    std::printf("%llu\n", static_cast<unsigned long long>(walker::walk(file)));
    return 0;
  }
  std::fprintf(stderr, "usage: genmidi write FILE MEGABYTES TRACKS | genmidi count|merge|walk|floor|floormerge|cursor|cursorms|cursormerge FILE\n");
  return 2;
}
