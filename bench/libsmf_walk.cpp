// libsmf_walk: reads a Standard MIDI File with libsmf the way a user of that
// library reads merged events: smf_load, then smf_get_next_event to the end.
// Prints the number of events.  For bench/compare_readers.sh only; libsmf is
// an independent library (apt-get install libsmf-dev).
// smf.h includes glib inside its extern "C" block; glib must come first.
#include <glib.h>
#include <smf.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: libsmf_walk FILE\n");
    return 2;
  }
  smf_t* smf = smf_load(argv[1]);
  if (!smf) return 1;
  unsigned long long events = 0;
  while (smf_get_next_event(smf) != nullptr) ++events;
  std::printf("%llu\n", events);
  smf_delete(smf);
  return 0;
}
