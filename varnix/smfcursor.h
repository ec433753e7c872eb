// SmfCursor: a pull interface over a Standard MIDI File.  Each next() hands
// back one event as a plain record; the caller asks, nothing is called back.
//
//   varnix::SmfCursor cursor("song.mid", varnix::SmfCursor::merged | varnix::SmfCursor::milliseconds);
//   for (const varnix::SmfEvent& e : cursor) ...;
//   if (*cursor.error()) ... the read failed: the message says why
//
// Without `merged` the tracks come one after the other, in file order; with
// it all tracks come as one stream in time order, ties by track number and
// then by file order (the order of SmfMerger).
//
// Events are raw: a channel message is its status (running status resolved)
// and data bytes, system exclusive its status (F0 or F7) and body, a meta
// event FF with its type and data.  Nothing is decoded further, nothing
// grouped: a pitch-bend-range unit comes as its three control changes.
//
// Damaged files are read as SmfReader reads them: the same events, at the same
// ticks, with the same messages (SmfReader's texts), in the same order
// relative to the events; messages are values the caller reads
// (messages(), error()), never printed.  An error ends the read: next() then
// returns false and error() says why.  Merged, an error ends the damaged
// track alone: the others go on, and the read fails once they are through,
// so that every complete event of a plain read also comes merged.
//
// Milliseconds (flag `milliseconds`) count from the start of the file in 64
// bits and follow the tempo events of every track in time order, with the
// arithmetic of SmfMerger (exact: each tick adds tempo / (division * 1000) ms
// and nothing is rounded away).  A pause taken for damaged data is counted as
// it stands.  Track after track the tempo map of the whole file is needed: a
// file of several tracks is then walked once before its events are given.
//
// Sources.  From a path the file is read in blocks (memory stays bounded
// whatever its size; merged, a block per track); "-" is standard input, and
// standard input and pipes are read whole into memory.  A block of memory
// (up to 2^31 - 1 bytes) is read where it lies, without a copy, and must stay
// unchanged while the cursor reads it.
#ifndef VARNIX_SMFCURSOR_H
#define VARNIX_SMFCURSOR_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "varnix/smfgrammar.h"

namespace varnix {

struct SmfEvent {
  uint64_t tick = 0;    // absolute ticks from the start of its track
  uint64_t ms = 0;      // milliseconds from the start of the file (flag milliseconds)
  uint16_t track = 0;   // 1-based
  uint8_t status = 0;   // 80..EF (channel), F0/F7 (sysex), FF (meta), F2..FE (system)
  uint8_t data1 = 0;    // first data byte of a channel or system message
  uint8_t data2 = 0;    // second data byte, 0 for messages with one
  uint8_t metatype = 0; // meta events
  uint32_t length = 0;  // bytes at data: meta data, or the sysex body (its F7 included)
  const unsigned char* data = nullptr;  // valid until the next call of the cursor
};

// A warning or an error met while reading.
struct SmfMessage {
  bool error = false;
  uint16_t track = 0;   // 0 for the header
  uint64_t tick = 0;    // ticks into that track (merged: of the file)
  uint64_t events = 0;  // events delivered before it
  std::string text;     // SmfReader's text for the same bytes
};

class SmfCursor {
public:
  static constexpr unsigned merged = 0x1;
  static constexpr unsigned milliseconds = 0x2;
  // A pause of 2^24 ticks or more (or an hour) is warned about but does not
  // end its track, as SmfReader::keeplongpauses.
  static constexpr unsigned keeplongpauses = 0x4;

  explicit SmfCursor(const char* path, unsigned flags = 0);
  SmfCursor(const unsigned char* data, std::size_t size, unsigned flags = 0);
  ~SmfCursor();
  SmfCursor(const SmfCursor&) = delete;
  SmfCursor& operator=(const SmfCursor&) = delete;

  // The next event; false at the end or on failure (then error() is set).
  bool next(SmfEvent& event);
  // Up to n events into out; the count given, fewer only at the end or on
  // failure.  The data pointers of the whole batch stay valid until the
  // next call.
  std::size_t fill(SmfEvent* out, std::size_t n);

  // The header's words as stored (division negative for time code); 0 when
  // no header was read.
  int format() const { return format_; }
  int ntracks() const { return ntracks_; }
  int division() const { return division_; }
  // The first error, or "" when none was met.
  const char* error() const;
  // Every warning and error so far, in order.
  const std::vector<SmfMessage>& messages() const { return messages_; }
  // True once the last event was given without failure.
  bool finished() const { return state_ == State::finished; }

  class iterator {
  public:
    using value_type = SmfEvent;
    iterator() = default;
    explicit iterator(SmfCursor* cursor) : cursor_(cursor) { ++*this; }
    const SmfEvent& operator*() const { return event_; }
    const SmfEvent* operator->() const { return &event_; }
    iterator& operator++() {
      if (cursor_ && !cursor_->next(event_)) cursor_ = nullptr;
      return *this;
    }
    bool operator==(const iterator& other) const { return cursor_ == other.cursor_; }
    bool operator!=(const iterator& other) const { return cursor_ != other.cursor_; }

  private:
    SmfCursor* cursor_ = nullptr;
    SmfEvent event_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

  struct Track;
  struct Source;
  struct Segment;
  struct Stage;

private:
  enum class State : uint8_t { reading, finished, failed };
  enum class Step : uint8_t { event, skip, fail };

  void start();
  bool nextslow(SmfEvent& event);
  bool nextquick(SmfEvent& event);
  std::size_t quickrun(SmfEvent* out, std::size_t n);
  enum class Clock { none, mapped, stepped };
  template <Clock mode>
  std::size_t quickloop(SmfEvent* out, std::size_t n);
  bool nextstaged(SmfEvent& event);
  bool stage();
  void stagetrack(Track& track, uint64_t limit, std::size_t quota, uint64_t span);
  bool stageevent(Track& track, SmfEvent& event, uint64_t span);
  bool rangeunitmayfollow(const Track& track, uint8_t status, uint32_t size) const;
  bool stagedelta(Track& track, uint32_t& delta);
  std::size_t takestaged(SmfEvent* out, std::size_t n);
  uint64_t safestep(uint32_t tempo) const;
  void advancecurrent();
  bool readheader();
  void locate();
  void damage(Track& track);
  bool nextplain(SmfEvent& event);
  bool nextmerged(SmfEvent& event);
  bool opentrack(Track& track, int64_t at, uint16_t number);
  int readdelta(Track& track, uint32_t& delta);
  Step readevent(Track& track, SmfEvent& event);
  Decoded decodehere(Track& track, DecodedEvent& decoded);
  void afterevent(Track& track, const SmfEvent& event);
  bool span(Track& track, const unsigned char*& p, std::size_t& avail, bool& more);
  bool refill(Track& track, std::size_t want);
  void setwindow(Track& track, const unsigned char* bytes, int64_t at, int64_t length);
  std::size_t quickevent(Track& track, const unsigned char* p, SmfEvent& event);
  void garbage(const Track& track, int64_t from);
  void highdata(Track& track, uint8_t byte);
  void trailing(int64_t at);
  void warn(const Track* track, const char* text);
  void fail(const Track* track, const char* text);
  void message(bool error, const Track* track, const char* text);
  bool largepausecheck(uint32_t delta);
  void advanceclock(uint32_t delta);
  uint32_t tickunit(uint32_t tempo) const;
  uint64_t divide(uint64_t total, uint32_t& remainder) const;
  uint64_t divideshort(uint64_t total, uint32_t& remainder) const;
  void buildtempomap();
  bool tempoelsewhere();
  void growmap(Track& track);
  uint64_t mapms(uint64_t tick);
  // A stretch of the tempo map from a time on: `ms` and `remainder` the
  // clock at `tick`, each tick `unit` / divisor_ ms, up to `boundary`.
  struct Stretch {
    uint64_t tick;
    uint64_t ms;
    uint64_t boundary;
    uint32_t unit;
    uint32_t remainder;
  };
  Stretch stretchat(uint64_t tick);
  uint64_t plainms(Track& track, uint32_t delta);
  // Merged order, one event at a time: a tournament of the tracks (see playoff()).
  static uint64_t key(uint64_t tick, uint32_t track);
  uint64_t playoff(std::size_t node);
  void replay(uint64_t winner);

  unsigned flags_;
  std::unique_ptr<Source> source_;
  State state_ = State::reading;
  int format_ = 0;
  int ntracks_ = 0;
  int division_ = 0;
  int64_t trackstart_ = 0;  // where the next track chunk is looked for
  std::vector<SmfMessage> messages_;
  uint64_t delivered_ = 0;
  std::vector<Track> tracks_;  // merged: one per track; plain: one reused
  std::size_t current_ = 0;    // the track in use
  bool pending_ = false;       // the current track's post-event work is due
  bool damaged_ = false;       // merged: a track ended at damage
  bool quick_ = false;         // plain: next() may take the quick path
  uint8_t quietunit_ = 0;      // events of a pitch-bend-range unit still due
  // The clock.  unit / divisor_ ms a tick; remainder below one ms.
  uint32_t divisor_ = 0;
  uint32_t tempo_ = kDefaultTempo;  // in force in the reader's sense
  double inverse_ = 0;
  uint64_t clockms_ = 0;
  uint32_t clockremainder_ = 0;
  uint64_t now_ = 0;             // merged: time of the current step
  bool stopafterstep_ = false;   // merged: an unrealistic step ends the merge
  bool stepping_ = false;        // merged: a step is in progress; plain: a track is open
  std::vector<uint64_t> tree_;
  std::size_t leaves_ = 0;
  bool treestale_ = false;        // merged: a stage moved the tracks past the tree
  std::unique_ptr<Stage> stage_;  // merged: the events staged for delivery
  std::vector<Segment> segments_;
  std::size_t segment_ = 0;
  // Track after track: the ms (whole and rest) that a delta time of 0 to
  // 127 ticks adds at the tempo unit `stepunit_`.
  uint32_t stepunit_ = 0;
  uint32_t stepms_[128] = {};
  uint32_t steprest_[128] = {};
  bool mapbuilt_ = false;
  bool livemap_ = false;  // the map grows with the first track's tempo events
  // fill(): payloads from a file are copied here, valid for the batch.
  std::vector<std::unique_ptr<unsigned char[]>> arena_;
};

}  // namespace varnix

#endif
