// Reading passes of the Python module: each runs one of the library's readers
// over a whole file (or drives it in bounded steps) and gathers what it
// delivers into plain records.  Nothing here touches Python, so the callers
// run these passes with the interpreter lock released.
#ifndef VARNIX_PYTHON_PASSES_H
#define VARNIX_PYTHON_PASSES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

#include "varnix/smfnoteorder.h"
#include "varnix/smfnotepairer.h"
#include "varnix/smfreader.h"
#include "varnix/smftempomap.h"
#include "varnix/smfwriter.h"

namespace pyvarnix {

// The sizes from which the passes share a large file's work among threads.
// The defaults are where the threads begin to pay; the tests and the fuzz
// target lower them, so that small files take the same paths as large ones
// and must give the same results.  Every pass reads them: change them only
// while no pass runs.
struct Thresholds {
  // A file read track by track, each track by a cursor of its own: at least
  // this many bytes and tracks (and a second core).
  std::size_t parallelbytes = std::size_t{1} << 20;
  int paralleltracks = 4;
  // Merged records per share of the merge by stretches of time.
  std::size_t sharerecords = std::size_t{1} << 14;
  // A score of more events than this is written on several threads.
  std::size_t threadedevents = 262144;
};
Thresholds& thresholds();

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
// and events): blocks of 8 MiB or more are rounded up to whole 2 MiB and
// aligned to them and, where the system supports it, marked for transparent
// huge pages, as NumPy marks its own large arrays.  Their first touch then
// costs one page fault per 2 MiB instead of one per 4 KiB, which for arrays
// filled once and read once is much of the cost of making them (at most
// 2 MiB more memory per array).  Smaller blocks stay on ordinary pages: a
// huge page the kernel must first free by compacting memory costs a small
// file more than its faults (a 200 KB file's events took 13 ms instead of
// 5 on a busy machine).
void* allocatelarge(std::size_t bytes);
void freelarge(void* block) noexcept;
// Makes the pages of [first, last) present and writable at once, where the
// system can: one call instead of a page fault per page that the filling
// then meets, each of which costs several times the call's share of a page.
// Only a hint, as allocatelarge's.
void prefault(void* first, void* last) noexcept;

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

// The records keep a tick in 32 bits, as the module's arrays lay it out.  A
// track running past the most they hold (each delta time is at most
// 0x0FFFFFFF, so it takes seventeen pauses of that length or more, read
// through as every pass reads long pauses) is refused with this text rather
// than given with wrapped ticks, and milliseconds and an order made from
// them: by a file's arrays before any pass runs (Summary::lasttick), by the
// stream of events when it reaches the first such event.
inline constexpr uint64_t kMostRecordTick = UINT32_MAX;
inline constexpr char kPastRecordTicks[] = "a track runs past tick 4294967295, the most these arrays hold";

// One tempo change: where it stands and the tempo it sets.  `ms` counts from
// the start of the file and follows every earlier tempo change of any track.
//
// The records become NumPy arrays as they are: the bytes between fields are
// named and zero, so that no stray memory reaches Python.
struct TempoRecord {
  int16_t track;
  uint8_t pad_[2];
  uint32_t tick;
  uint64_t ms;
  uint32_t tempo;  // microseconds per quarter note
  uint8_t endpad_[4];
};

// One channel message: its whole status byte (channel in the low four bits)
// and its data bytes as stored; data2 is 0 for the one-byte messages.
struct EventRecord {
  int16_t track;
  uint8_t pad_[2];
  uint32_t tick;
  uint64_t ms;
  uint8_t status;
  uint8_t data1;
  uint8_t data2;
  uint8_t endpad_[5];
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

// One paired note: varnix/smfnoteorder.h's record, as NumPy gets it.
using NoteRecord = varnix::SmfNoteRecord;
using Notes = std::vector<NoteRecord, LargeAllocator<NoteRecord>>;

// The library's clock and tempo map (varnix/smftempomap.h).
using Clock = varnix::SmfClock;
using TempoMap = varnix::SmfTempoMap;

// The header, the tempo changes and the track names, from one plain read.
struct Summary {
  int16_t format = 0;
  int16_t ntracks = 0;
  int16_t division = 0;
  std::vector<TempoRecord> tempos;
  std::vector<std::string> tracknames;  // one per track read; "" for none
  TempoMap tempomap;
  // The tick of the latest event of any track (end of track included),
  // counted in full: past kMostRecordTick, no pass of records may run.
  uint64_t lasttick = 0;
  // Read whole without a warning or an error: each track then reads alone
  // as it reads in the file, and the passes may read the tracks in parallel.
  bool clean = false;
  // The channel messages of each track, when the summary read each track
  // alone (a large clean file; empty otherwise): a pass of events then
  // knows where each track's records go before it reads any, and writes
  // them there as it reads.  Four bytes a track (a track's chunk of at most
  // 2^32 bytes holds fewer messages, each of two bytes or more).
  std::vector<uint32_t> channelcounts;
  // Where in time those messages lie, counted with them: the messages of
  // track r (0-based) whose tick >> cellshift is c number
  // cells[r * ncells + c].  A merge then knows, before it reads a message,
  // where each stretch of time begins in the merged order and how much of
  // it each track holds.  Empty when a track's ticks pass 2^32 (the records
  // keep 32 bits of a tick), for a file of more than 4096 tracks, or when
  // the messages were not counted.
  std::vector<uint32_t> cells;
  uint32_t ncells = 0;
  unsigned cellshift = 0;
};

// Sorts the summary's tempo changes into the merging reader's order (by
// tick, ties in track order: a stable sort of the file order), makes the
// tempo map of them on `clock` (set up on the file's header) and times each.
void maketempomap(Clock& clock, Summary& summary);

// Notes paired while a pass reads the file, before they are timed and put in
// their final order (varnix/smfnotepairer.h).
using PairedNotes = varnix::SmfPairedNotes;

// Each pass returns 1 when the reader read the whole file and 0 when it
// failed (its messages are in `diagnostics`).
// The notes of a summarizing pass timed by the tempo map and in notes()'s
// order; `input` is the file they were read from (for its division).
Notes ordernotes(const TempoMap& tempomap, int16_t division, PairedNotes&& notes);
int collectmeta(const Opened& input, std::vector<MetaRecord>& records, Diagnostics& diagnostics);
// Notes ordered by start, ties by track, then as they ended.  They are paired
// track by track over the cursor and timed by the tempo map, which
// gives what the library's notes reader (SmfNotes) gives, in a fraction of
// its time.
int collectnotes(const Input& input, const Summary& summary, Notes& records, Diagnostics& diagnostics);
// The same from SmfNotes always: the reference for the track by track pairing.
int collectmergednotes(const Opened& input, Notes& records, Diagnostics& diagnostics);

// Channel messages in bounded batches from the library's cursor: merged,
// in time order over all tracks (ties in track order); otherwise track after
// track, each in file order.  Milliseconds from the start of the file, every
// tempo change of every track counted.  Long pauses are read through.
class EventStream {
public:
  // With `tempomap` (of a file of `division`, the header's word), the
  // milliseconds come from it: the map's arithmetic is the cursor's, and
  // its steps cost less.
  EventStream(const Input& input, bool merged, std::size_t limit, const TempoMap* tempomap = nullptr,
              int16_t division = 0);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Fills the empty `out` with the next batch (at most `limit` records) and
  // adds what the cursor reported to `diagnostics`.  An event past
  // kMostRecordTick ends the read there as an error.  Returns 1 while more
  // may follow, 0 once the read is over (see failed()); the last batch may
  // come with the 0.
  int fill(Events& out, Diagnostics& diagnostics);
  bool failed() const { return failed_; }

private:
  // The cursor's messages not yet passed on, added to `diagnostics`.
  void passmessages(Diagnostics& diagnostics);

  struct State;
  std::unique_ptr<State> state_;
  std::size_t limit_;
  bool done_ = false;
  bool failed_ = false;
};

// Every channel message of the file in one array, as the stream gives them,
// timed by the file's tempo map, as `summary` (the file's own) has it.  A
// large clean file of several tracks has its tracks read in parallel.  The
// ticks of a file whose summary's lasttick passes kMostRecordTick would
// wrap: the caller refuses such a file first, as it does for the notes and
// the meta events.
int collectevents(const Input& input, bool merged, const Summary& summary, Events& records,
                  Diagnostics& diagnostics);

// The header, the tempo changes and the track names of an input in memory,
// from one pass of the library's cursor; with `notes`, the same pass pairs
// the notes too.
int summarizebycursor(const Input& input, Summary& summary, Diagnostics& diagnostics, PairedNotes* notes = nullptr);

// The library's cursor alone, counting every event of a file in file order:
// the reference for the module's own cost.  -1 when the read failed.
int64_t countevents(const std::string& path);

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


}  // namespace pyvarnix

#endif
