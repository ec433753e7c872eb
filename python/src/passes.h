// Reading passes of the Python module: each runs one of the library's readers
// over a whole file (or drives it in bounded steps) and gathers what it
// delivers into plain records.  Nothing here touches Python, so the callers
// run these passes with the interpreter lock released.
#ifndef VARNIX_PYTHON_PASSES_H
#define VARNIX_PYTHON_PASSES_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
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

// An allocator for the large arrays of a pass (a file's bytes, its notes
// and events): blocks of 1 MiB or more are rounded up to whole 2 MiB and
// aligned to them and, where the system supports it, marked for transparent
// huge pages, as NumPy marks its own large arrays.  Their first touch then
// costs one page fault per 2 MiB instead of one per 4 KiB, which for arrays
// filled once and read once is much of the cost of making them (at most
// 2 MiB more memory per array).
void* allocatelarge(std::size_t bytes);
void freelarge(void* block) noexcept;

template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocatelarge(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t) noexcept { freelarge(block); }
  // resize() leaves plain records as they are: each is written once anyway.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const LargeAllocator<U>&) const noexcept { return false; }
};

using Bytes = std::vector<unsigned char, LargeAllocator<unsigned char>>;

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// An input opened for one reader: the stream that SmfFile opens (its length,
// and file regions for data larger than the window) and, for bytes in
// memory, those bytes, which the reader then reads where they are.
struct Opened {
  FilePtr file;
  std::shared_ptr<const Bytes> bytes;
};

// The bytes of one MIDI file: a file on disk, opened afresh for every pass,
// or a block of memory shared by every pass.
class Input {
public:
  static Input frompath(std::string path);
  static Input frombytes(Bytes bytes);

  bool inmemory() const { return bytes_ != nullptr; }
  const std::string& path() const { return path_; }
  // The bytes in memory; null for a file on disk not loaded.
  const Bytes* bytes() const { return bytes_.get(); }

  // The same file read into memory; false with errno set when it cannot be
  // read.  An input in memory stays as it is.
  bool load();

  // Opens the input for one reader; a null file with errno set on failure.
  // Bytes in memory are read where they are, a file on disk through the
  // window of SmfFile.
  Opened open() const;

private:
  std::string path_;
  std::shared_ptr<const Bytes> bytes_;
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
using Events = std::vector<EventRecord, LargeAllocator<EventRecord>>;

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
using Notes = std::vector<NoteRecord, LargeAllocator<NoteRecord>>;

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
  // What one tick lasts at `tempo`, in 1/divisor() ms: advance() adds that
  // much per tick, exactly.
  uint32_t unit(uint32_t tempo);
  uint32_t divisor() const { return tickdivisor_; }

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
  // goes on from the one before, and one that goes back starts again from
  // the tempo change before it.  It sets up a clock of its own on `file`
  // (read before the reading that uses it), so that several may run at once.
  class Cursor {
  public:
    Cursor(const TempoMap& map, FILE* file);
    uint32_t ms(uint32_t tick) {
      if (tick == tick_) return ms_;
      if (fast_ && tick > tick_ && tick < nexttick_) {
        ms_ += divide(remainder_ + uint64_t{unit_} * (tick - tick_), remainder_);
        tick_ = tick;
        return ms_;
      }
      return seek(tick);
    }
    // The time of `tick`, at or after the last one looked at, when no tempo
    // change lies between them; the cursor stays where it is.
    bool ahead(uint32_t tick, uint32_t& ms) const {
      if (!fast_ || tick < tick_ || tick >= nexttick_) return false;
      uint32_t remainder;
      ms = ms_ + divide(remainder_ + uint64_t{unit_} * (tick - tick_), remainder);
      return true;
    }

  private:
    // The clock counts a tick as unit_ / divisor_ ms and keeps what is
    // short of a whole millisecond: over any number of ticks at one tempo
    // that sums exactly to this quotient.  Most sums fit 32 bits.
    // Below 2^32 the quotient comes from a multiplication by the inverse,
    // which is off by at most one, then corrected: exact, and faster than a
    // division.
    uint32_t divide(uint64_t total, uint32_t& remainder) const {
      if (total > UINT32_MAX) {
        const uint64_t whole = total / divisor_;
        remainder = static_cast<uint32_t>(total - whole * divisor_);
        return static_cast<uint32_t>(whole);
      }
      auto whole = static_cast<int64_t>(static_cast<double>(total) * inverse_);
      int64_t rest = static_cast<int64_t>(total) - whole * divisor_;
      if (rest < 0) {
        --whole;
        rest += divisor_;
      } else if (rest >= divisor_) {
        ++whole;
        rest -= divisor_;
      }
      remainder = static_cast<uint32_t>(rest);
      return static_cast<uint32_t>(whole);
    }
    uint32_t seek(uint32_t tick);
    void enter(std::size_t segment);
    const TempoMap& map_;
    Clock clock_;
    bool ready_ = false;
    bool entered_ = false;
    // The division of the clock serves: no step needs the reader's own.
    bool fast_ = false;
    uint32_t divisor_ = 0;
    double inverse_ = 0;  // 1 / divisor_
    uint32_t unit_ = 0;  // of the segment's tempo
    std::size_t segment_ = 0;
    uint64_t nexttick_ = 0;  // where the next segment begins; 2^32 for none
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

// Notes paired while a pass reads the file, before they are timed and put in
// their final order: each track's notes in the order they began (ties in the
// order they ended), with ticks only, the tracks one after the other.
struct PairedNotes {
  struct Note {
    uint32_t start;
    uint32_t end;
    uint16_t slot;  // channel * 128 + key, and kUnended
    uint8_t velocity;
    uint8_t release;
  };
  static constexpr uint16_t kUnended = 0x8000;  // its track ended before a note-off came
  struct Run {
    std::size_t first;  // the track's first note in notes
    int16_t track;
  };
  using NoteVector = std::vector<Note, LargeAllocator<Note>>;
  NoteVector notes;
  std::vector<Run> runs;
  // Every track's starts rose: false when its tick count wrapped past 2^32.
  bool ordered = true;
};

// Each pass returns 1 when the reader read the whole file and 0 when it
// failed (its messages are in `diagnostics`).
// With `notes`, the same pass pairs the notes too, so that notes() needs no
// read of its own.
int summarize(const Opened& input, Summary& summary, Diagnostics& diagnostics, PairedNotes* notes = nullptr);
// The notes of a summarizing pass timed by the tempo map and in notes()'s
// order; `input` is the file they were read from (for its division).
Notes ordernotes(const Opened& input, const TempoMap& tempomap, PairedNotes&& notes);
int collectmeta(const Opened& input, std::vector<MetaRecord>& records, Diagnostics& diagnostics);
// Notes ordered by start, ties by track, then as they ended.  They are paired
// track by track over the plain reader and timed by the tempo map, which
// gives what the library's notes reader (SmfNotes) gives, in a fraction of
// its time.
int collectnotes(const Opened& input, const Summary& summary, Notes& records,
                 Diagnostics& diagnostics);
// The same from SmfNotes always: the reference for the track by track pairing.
int collectmergednotes(const Opened& input, Notes& records, Diagnostics& diagnostics);

// Channel messages in bounded batches from the library's cursor: merged,
// in time order over all tracks (ties in track order); otherwise track after
// track, each in file order.  Milliseconds from the start of the file, every
// tempo change of every track counted.  Long pauses are read through.
class EventStream {
public:
  // With `tempomap` (and `file`, the input opened, for its header), the
  // milliseconds come from it: the map's arithmetic is the cursor's, and
  // its steps cost less.
  EventStream(const Input& input, bool merged, std::size_t limit, const TempoMap* tempomap = nullptr,
              FILE* file = nullptr);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Fills the empty `out` with the next batch (at most `limit` records) and
  // adds what the cursor reported to `diagnostics`.  Returns 1 while more
  // may follow, 0 once the read is over (see failed()); the last batch may
  // come with the 0.
  int fill(Events& out, Diagnostics& diagnostics);
  bool failed() const { return failed_; }

private:
  struct State;
  std::unique_ptr<State> state_;
  std::size_t limit_;
  bool done_ = false;
  bool failed_ = false;
};

// Puts records that come as runs, each in time order (`starts`: where each
// run begins), in time order: ties in run order, then in their order within
// the run, as the merging reader delivers them.  Shared among threads for
// many records.
void mergeruns(Events& records, const std::vector<std::size_t>& starts);

// Every channel message of the file in one array, as the stream gives them,
// timed by the file's tempo map.
int collectevents(const Input& input, bool merged, const TempoMap& tempomap, FILE* file, Events& records,
                  Diagnostics& diagnostics);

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
