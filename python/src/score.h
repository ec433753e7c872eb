// The score of the Python module: a whole file as per-track columns, one
// kind of event per column set, read in one pass and written back whole.
// Nothing here touches Python: the callers run it without the interpreter
// lock and turn the records into NumPy arrays (the layouts below are those of
// the dtypes in varnix/_score.py, field for field).
#ifndef VARNIX_PYTHON_SCORE_H
#define VARNIX_PYTHON_SCORE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "passes.h"

namespace pyvarnix {

// Records handed to NumPy as they are: packed, so that a note takes 14 bytes
// and the dtypes need no padding.  Ticks count from the start of the track.
#pragma pack(push, 1)
struct ScoreNote {
  int32_t start;
  int32_t end;
  uint8_t channel;
  uint8_t key;
  uint8_t velocity;
  uint8_t release;    // the note-off's velocity
  uint8_t unended;    // 1: the track ended first; no note-off is written
  uint8_t offnoteon;  // 1: ended by a note-on of velocity 0, written so again
};
// A note-off (or note-on of velocity 0) that ended no sounding note.
struct ScoreNoteOff {
  int32_t tick;
  uint8_t channel;
  uint8_t key;
  uint8_t velocity;
  uint8_t noteon;
};
struct ScoreControl {
  int32_t tick;
  uint8_t channel;
  uint8_t number;
  uint8_t value;
};
struct ScoreProgram {
  int32_t tick;
  uint8_t channel;
  uint8_t program;
};
struct ScorePitchBend {
  int32_t tick;
  uint8_t channel;
  int16_t value;  // -8192 .. 8191, 0 for no bend
};
struct ScoreChannelPressure {
  int32_t tick;
  uint8_t channel;
  uint8_t value;
};
struct ScoreKeyPressure {
  int32_t tick;
  uint8_t channel;
  uint8_t key;
  uint8_t value;
};
struct ScoreTempo {
  int32_t tick;
  uint32_t tempo;  // microseconds per quarter note
};
struct ScoreTimeSignature {
  int32_t tick;
  uint8_t numerator;
  uint8_t denominator;  // 1, 2, 4, ... 128
  uint8_t clocks;       // MIDI clocks per metronome click
  uint8_t notated32nds;  // notated 32nd notes per quarter note
};
struct ScoreKeySignature {
  int32_t tick;
  int8_t sharps;  // -7 .. 7, flats negative
  uint8_t minor;  // 0 major, 1 minor
};
#pragma pack(pop)

// Events of any length: text events (type 1 .. 15), system exclusive and
// system messages (type = status byte: F0, F7 for a packet, F2 ...; data
// after any length prefix, a closing F7 included), and every other meta
// event (type, data as stored).
struct ScoreBlob {
  int32_t tick;
  uint8_t type;
  std::string data;
};

// A column of plain records in one block of malloc()'s, grown by doubling
// with realloc(): a large block then moves by remapping its pages, never by
// copying them, and only the pages written count towards the process's
// memory.  The block is handed to NumPy as it is (release()), so the records
// are written once and never copied.
template <class Record>
class Column {
  static_assert(std::is_trivially_copyable_v<Record>, "records are moved as bytes");

public:
  Column() = default;
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
  Column(Column&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  Column& operator=(Column&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = other.data_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.data_ = nullptr;
      other.size_ = other.capacity_ = 0;
    }
    return *this;
  }
  ~Column() { std::free(data_); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Record* data() { return data_; }
  const Record* data() const { return data_; }
  Record& operator[](std::size_t i) { return data_[i]; }
  const Record& operator[](std::size_t i) const { return data_[i]; }
  Record* begin() { return data_; }
  Record* end() { return data_ + size_; }

  void push_back(const Record& record) {
    if (size_ == capacity_) resize(capacity_ ? 2 * capacity_ : kFirstCapacity);
    data_[size_++] = record;
  }
  // The block cut to the records it holds (in place where the allocator can).
  void shrink_to_fit() {
    if (capacity_ > size_) resize(size_);
  }
  // The block, to be freed with std::free() by its new owner; the column is
  // left empty.
  Record* release() {
    Record* block = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return block;
  }

private:
  static constexpr std::size_t kFirstCapacity = 16;
  void resize(std::size_t capacity) {
    if (capacity == 0) {
      std::free(data_);
      data_ = nullptr;
      capacity_ = 0;
      return;
    }
    if (capacity > std::size_t(-1) / sizeof(Record)) throw std::bad_alloc();
    void* block = std::realloc(data_, capacity * sizeof(Record));
    if (!block) throw std::bad_alloc();
    data_ = static_cast<Record*>(block);
    capacity_ = capacity;
  }

  Record* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct ScoreTrack {
  Column<ScoreNote> notes;
  Column<ScoreNoteOff> noteoffs;
  Column<ScoreControl> controls;
  Column<ScoreProgram> programs;
  Column<ScorePitchBend> pitchbends;
  Column<ScoreChannelPressure> channelpressures;
  Column<ScoreKeyPressure> keypressures;
  Column<ScoreTempo> tempos;
  Column<ScoreTimeSignature> timesignatures;
  Column<ScoreKeySignature> keysignatures;
  std::vector<ScoreBlob> texts;
  std::vector<ScoreBlob> sysex;
  std::vector<ScoreBlob> metas;
  int64_t end = -1;  // tick of the end-of-track event, -1 when the track had none
};

struct ScoreData {
  int16_t format = 0;
  int16_t ntracks = 0;
  int16_t division = 0;
  std::vector<ScoreTrack> tracks;
};

// Reads every event of every track with the library's cursor, a batch at a
// time.  1 when the whole file was read, 0 when the read failed (its
// messages in `diagnostics`), or when the file could not be read at all
// (then `error` holds errno).
int loadscore(const Input& input, ScoreData& score, Diagnostics& diagnostics, int& error);

// A track to write: the columns as the caller holds them (each checked
// before, every value in range), the blobs copied.
template <class Record>
struct ColumnView {
  const Record* data = nullptr;
  std::size_t size = 0;
};
struct TrackView {
  ColumnView<ScoreNote> notes;
  ColumnView<ScoreNoteOff> noteoffs;
  ColumnView<ScoreControl> controls;
  ColumnView<ScoreProgram> programs;
  ColumnView<ScorePitchBend> pitchbends;
  ColumnView<ScoreChannelPressure> channelpressures;
  ColumnView<ScoreKeyPressure> keypressures;
  ColumnView<ScoreTempo> tempos;
  ColumnView<ScoreTimeSignature> timesignatures;
  ColumnView<ScoreKeySignature> keysignatures;
  std::vector<ScoreBlob> texts;
  std::vector<ScoreBlob> sysex;
  std::vector<ScoreBlob> metas;
  int64_t end = -1;
};

// The first value of `track` out of the range a file can hold, as a message
// such as "notes.key must be 0 to 127: found 200"; "" when every value fits.
std::string checktrack(const TrackView& track);

// The most bytes writescore() writes for these tracks.
std::size_t scorebound(const std::vector<TrackView>& tracks);

// Writes the tracks as a whole file into `out` (room for scorebound()
// bytes), as the library's writer writes it.  Within a tick, events come in
// a fixed order of kinds (see Rank in score.cpp), each kind in the order of
// its column.  The bytes written; 0 on failure, with the messages in
// `diagnostics`.
std::size_t writescore(int16_t format, int16_t division, const std::vector<TrackView>& tracks, unsigned char* out,
                       Diagnostics& diagnostics);

}  // namespace pyvarnix

#endif
