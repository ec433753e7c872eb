// readsong: lists the contents of a Standard MIDI File with a class derived
// from SmfReader.
//
//   readsong song.mid
//
// SmfReader decodes the file and calls one virtual operation per item it
// finds; a program overrides those it cares about.  This one lists the
// header, the tracks, names, tempos, programs and notes, each with its time
// in ticks from the start of its track, and counts the notes.
#include <cstdio>
#include <string>

#include "varnix/smfreader.h"

class SongListing : public SmfReader {
public:
  // Mode 0: read through the normal 1024-byte buffer window.
  explicit SongListing(const char* name) : SmfReader(name, nullptr, 0) {}

  int notes() const { return notes_; }
  int problems() const { return problems_; }

  // Errors end the read (read() then returns 0); warnings do not.  Both
  // would go to standard error as "error: ..." / "warning: ..." by default.
  void error(const char* text) override {
    ++problems_;
    std::fprintf(stderr, "%s: error: %s\n", filename(), text);
  }
  void warning(const char* text) override {
    ++problems_;
    std::fprintf(stderr, "%s: warning: %s\n", filename(), text);
  }

  void header(int16_t format, int16_t ntracks, int16_t unitsperbeat) override {
    std::printf("format %d, %d track%s, %d ticks per quarter note\n", format, ntracks,
                ntracks == 1 ? "" : "s", unitsperbeat);
  }
  // `channel` is what a quick scan of the track found: the one channel its
  // channel messages use, -1 for none, -2 for several.
  void track(int16_t number, int32_t length, int16_t channel) override {
    std::printf("track %d: %ld bytes", number, static_cast<long>(length));
    if (channel >= 0) std::printf(", channel %d", channel);
    std::printf("\n");
  }
  void endtrack(int16_t number) override { std::printf("end of track %d\n", number); }

  // `data` points into the reader's buffer window and is valid only during
  // this call: copy what must outlive it.
  void text(int16_t /*type*/, uint16_t length, const char* name,
            const unsigned char* data) override {
    const std::string text(reinterpret_cast<const char*>(data), length);
    std::printf("%6lu  %s \"%s\"\n", ticks(), name ? name : "text", text.c_str());
  }
  void tempo(uint32_t msperbeat) override {
    std::printf("%6lu  tempo %lu microseconds per quarter note\n", ticks(),
                static_cast<unsigned long>(msperbeat));
  }
  void timesignature(int16_t nom, int16_t denom, int16_t, int16_t) override {
    std::printf("%6lu  time signature %d/%d\n", ticks(), nom, denom);
  }
  void program(int16_t channel, int16_t program) override {
    std::printf("%6lu  program %d on channel %d\n", ticks(), program, channel);
  }
  void noteon(int16_t channel, int16_t note, int16_t velocity) override {
    ++notes_;
    std::printf("%6lu  note on  %d, channel %d, velocity %d\n", ticks(), note, channel,
                velocity);
  }
  // A note-on with velocity 0 arrives here too, as noteoff(channel, note, 0).
  void noteoff(int16_t channel, int16_t note, int16_t) override {
    std::printf("%6lu  note off %d, channel %d\n", ticks(), note, channel);
  }

private:
  // ticks_ is the time of the event being delivered, counted from the start
  // of its track.
  unsigned long ticks() const { return ticks_; }

  int notes_ = 0;
  int problems_ = 0;
};

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: readsong file.mid\n");
    return 2;
  }
  SongListing song(argv[1]);
  // A file that cannot be opened makes read() fail without a message.
  if (!song.file()) {
    std::perror(argv[1]);
    return 1;
  }
  if (!song.read()) {
    std::fprintf(stderr, "%s: not read to the end\n", argv[1]);
    return 1;
  }
  std::printf("%d notes, %d problems\n", song.notes(), song.problems());
  return 0;
}
