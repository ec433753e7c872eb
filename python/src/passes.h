// Reading passes of the Python module: each runs one of the library's readers
// over a whole file (or drives it in bounded steps) and gathers what it
// delivers into plain records.  Nothing here touches Python, so the callers
// run these passes with the interpreter lock released.
#ifndef VARNIX_PYTHON_PASSES_H
#define VARNIX_PYTHON_PASSES_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "varnix/smfreader.h"
#include "varnix/smfwriter.h"

namespace pyvarnix {

// What a reader reported while it ran: its error texts (an error ends the
// read) and its warning texts (reading went on).  A damaged file can warn once
// per event, so only the first warnings are kept; the rest are counted.
struct Diagnostics {
  static constexpr std::size_t kMaxWarnings = 100;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::size_t droppedwarnings = 0;

  void adderror(const char* text);
  void addwarning(const char* text);
  // The errors in the order they came, each distinct text once, joined by
  // "; " (one cause can make several primitives report the same text).
  std::string errortext() const;
};

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Where a reader's bytes come from when not from the window of SmfFile: the
// reader's peek() asks for `n` bytes at `pos` and gets a pointer or null.
class ByteSource {
public:
  virtual ~ByteSource() = default;
  virtual const unsigned char* at(int32_t pos, uint16_t n) = 0;
};

// An input opened for one reader: the stream that SmfFile opens (its length,
// and file regions for data larger than the window) and, where one serves
// better than the window, the source of the reader's bytes.
struct Opened {
  FilePtr file;
  std::unique_ptr<ByteSource> source;
};

// The bytes of one MIDI file: a file on disk, opened afresh for every pass,
// or a block of memory shared by every pass.
class Input {
public:
  static Input frompath(std::string path);
  static Input frombytes(std::vector<unsigned char> bytes);

  bool inmemory() const { return bytes_ != nullptr; }

  // The same file read into memory; false with errno set when it cannot be
  // read.  An input in memory stays as it is.
  bool load();

  // Opens the input for one reader; a null file with errno set on failure.
  // Bytes in memory are read where they are, a file on disk through the
  // window of SmfFile.
  Opened open() const;

private:
  std::string path_;
  std::shared_ptr<const std::vector<unsigned char>> bytes_;
};

// One tempo change: where it stands and the tempo it sets.  `ms` counts from
// the start of the file and follows every earlier tempo change of any track.
//
// The records become NumPy arrays as they are: the bytes between fields are
// named and zero, so that no stray memory reaches Python.
struct TempoRecord {
  int16_t track;
  uint8_t pad_[2];
  uint32_t tick;
  uint32_t ms;
  uint32_t tempo;  // microseconds per quarter note
};

// One channel message: its whole status byte (channel in the low four bits)
// and its data bytes as stored; data2 is 0 for the one-byte messages.
struct EventRecord {
  int16_t track;
  uint8_t pad_[2];
  uint32_t tick;
  uint32_t ms;
  uint8_t status;
  uint8_t data1;
  uint8_t data2;
  uint8_t endpad_;
};

// One meta event with its data bytes as stored.  End of track is type 0x2F
// with no data.
struct MetaRecord {
  int16_t track;
  uint32_t tick;
  int16_t type;
  std::string data;
};

// One paired note.
struct NoteRecord {
  int16_t track;
  uint8_t channel;
  uint8_t key;
  uint8_t velocity;
  uint8_t release;
  uint8_t unended;  // 1: its track ended before a note-off came
  uint8_t pad_;
  uint32_t start;
  uint32_t end;
  uint32_t startms;
  uint32_t endms;
};

// The library's millisecond clock apart from any reading: a reader that has
// read only the header of a file, for its division and its default tempo,
// and then only counts time.
class Clock : public SmfReader {
public:
  Clock() : SmfReader(nullptr, nullptr, 0) {}
  // Reads the header of `file` (the reading that follows reports what is
  // wrong with it); 0 when there is none.
  int setup(FILE* file);
  uint32_t defaulttempo() const { return defaulttempo_; }
  // (ms, remainder) `delta` ticks after (ms, remainder) at `tempo`, in the
  // reader's units.  Counted in steps below 1000 ticks, each well short of a
  // pause the reader would judge unrealistic, as between two events.
  void advance(uint32_t tempo, uint32_t delta, uint32_t& ms, uint32_t& remainder);

  void error(const char*) override {}
  void warning(const char*) override {}
  void largepause(uint32_t) override {}

private:
  uint32_t defaulttempo_ = 0;
};

// Tick to millisecond conversion over the tempo changes of a whole file, in
// the merging reader's order, counted by the library's clock exactly as the
// merging reader counts them.
class TempoMap {
public:
  TempoMap() = default;
  // `changes` in the order the merging reader meets them: by tick, ties in
  // track order.  Fills in their `ms`.
  TempoMap(Clock& clock, std::vector<TempoRecord>& changes);

  // The conversion for ticks that mostly rise, as within a track: each look
  // goes on from the one before.  It sets up a clock of its own on `file`
  // (read before the reading that uses it), so that several may run at once.
  class Cursor {
  public:
    Cursor(const TempoMap& map, FILE* file);
    uint32_t ms(uint32_t tick);

  private:
    void restart();
    const TempoMap& map_;
    Clock clock_;
    bool ready_ = false;
    std::size_t segment_ = 0;
    uint32_t tick_ = 0;
    uint32_t ms_ = 0;
    uint32_t remainder_ = 0;
  };

private:
  struct Segment {
    uint32_t tick;
    uint32_t tempo;
    uint32_t ms;
    uint32_t remainder;
  };
  std::vector<Segment> segments_;  // the first at tick 0 with the default tempo
};

// The header, the tempo changes and the track names, from one plain read.
struct Summary {
  int16_t format = 0;
  int16_t ntracks = 0;
  int16_t division = 0;
  std::vector<TempoRecord> tempos;
  std::vector<std::string> tracknames;  // one per track read; "" for none
  TempoMap tempomap;
};

// Each pass returns 1 when the reader read the whole file and 0 when it
// failed (its messages are in `diagnostics`).
int summarize(const Opened& input, Summary& summary, Diagnostics& diagnostics);
// Channel messages from the plain reader; merged, in the merging reader's
// order (by tick, ties in track order).
int collectevents(const Opened& input, bool merged, const TempoMap& tempomap,
                  std::vector<EventRecord>& records, Diagnostics& diagnostics);
int collectmeta(const Opened& input, std::vector<MetaRecord>& records, Diagnostics& diagnostics);
int collectnotes(const Opened& input, std::vector<NoteRecord>& records, Diagnostics& diagnostics);

// Channel messages in bounded batches.  Merged, they come in time order (a
// step of the merging reader at a time); otherwise track after track, each in
// file order, from the plain reader, with milliseconds from the tempo map.
// Either way at most two batches of about `limit` records are held.
class EventStream {
public:
  EventStream(const Opened& input, bool merged, const TempoMap* tempomap, Diagnostics& diagnostics,
              std::size_t limit);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Fills the empty `out` with the next batch and adds what the reader
  // reported to `diagnostics` (the one given to the constructor).  Returns
  // 1 while more may follow, 0 once the read is over (see failed()); the
  // last batch may come with the 0.
  int fill(std::vector<EventRecord>& out, Diagnostics& diagnostics);
  bool failed() const { return failed_; }

private:
  class Merged;
  class Plain;
  std::unique_ptr<Merged> merged_;
  std::unique_ptr<Plain> plain_;
  std::size_t limit_;
  bool done_ = false;
  bool failed_ = false;
};

// A writer whose errors and warnings are gathered rather than printed.
class GatheringWriter : public SmfWriter {
public:
  GatheringWriter(const char* path, Diagnostics& diagnostics);
  void error(const char* text) override;
  void warning(const char* text) override;

private:
  Diagnostics& diagnostics_;
};

// Writes `count` notes (arrays of that length) into a new file at `path`,
// with the tempo changes given in its first track.  Format 0 when every
// note is in track 1, else format 1 with tracks 1 to the highest track
// number.  Returns 1, or 0 with the writer's messages in `diagnostics` (or
// errno set when the file could not be created).
struct NoteColumns {
  std::size_t count;
  const int16_t* track;
  const uint8_t* channel;
  const uint8_t* key;
  const uint8_t* velocity;
  const uint8_t* release;
  const uint32_t* start;
  const uint32_t* end;
};
struct TempoColumns {
  std::size_t count;
  const uint32_t* tick;
  const uint32_t* tempo;
};
int writenotes(const char* path, int16_t division, const NoteColumns& notes,
               const TempoColumns& tempos, Diagnostics& diagnostics);

// The plain reader alone, counting what it delivers: the reference for the
// module's own cost.  Returns the number of items, or -1 when the read failed.
int64_t countevents(const Opened& input);

}  // namespace pyvarnix

#endif
