// Channel messages from the library's cursor (varnix/smfcursor.h), a batch at
// a time: the cursor's own batch call fills raw events, of which the channel
// messages become records.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <memory>
#include <optional>
#include <vector>

#include "gathering.h"
#include "passes.h"
#include "varnix/smfcursor.h"
#include "varnix/smfnotepairer.h"
#include "varnix/smfrunsort.h"

namespace pyvarnix {

namespace {
// Raw events asked of the cursor per call.
constexpr std::size_t kCursorBatch = 4096;
constexpr uint8_t kFirstChannelStatus = 0x80;
constexpr uint8_t kLastChannelStatus = 0xEF;

// The raw events of one batch of the cursor, kept by each thread from pass
// to pass: made afresh, the batch's room (160 KB) costs a small file more
// than reading it.  No pass runs inside another on one thread.
varnix::SmfEvent* rawbatch() {
  thread_local std::vector<varnix::SmfEvent> raw(kCursorBatch);
  return raw.data();
}
}  // namespace

struct EventStream::State {
  std::unique_ptr<varnix::SmfCursor> cursor;
  // With a tempo map the records are timed by it, not by the cursor's clock.
  std::unique_ptr<TempoMap::Cursor> clock;
  std::vector<varnix::SmfEvent> raw = std::vector<varnix::SmfEvent>(kCursorBatch);
  std::size_t reported = 0;  // messages of the cursor passed on
  bool checkedheader = false;
};

EventStream::EventStream(const Input& input, bool merged, std::size_t limit, const TempoMap* tempomap,
                         int16_t division)
    : state_(std::make_unique<State>()), limit_(limit) {
  if (tempomap) state_->clock = std::make_unique<TempoMap::Cursor>(*tempomap, division);
  const unsigned flags = (state_->clock ? 0u : varnix::SmfCursor::milliseconds) | varnix::SmfCursor::keeplongpauses |
                         (merged ? varnix::SmfCursor::merged : 0u);
  if (const Bytes* bytes = input.bytes()) {
    // No bytes are an empty file, which has no header; not a null block.
    static const unsigned char none = 0;
    state_->cursor = std::make_unique<varnix::SmfCursor>(bytes->empty() ? &none : bytes->data(), bytes->size(), flags);
  } else {
    state_->cursor = std::make_unique<varnix::SmfCursor>(input.path().c_str(), flags);
  }
}

EventStream::~EventStream() = default;

int EventStream::fill(Events& out, Diagnostics& diagnostics) {
  if (done_) return 0;
  varnix::SmfCursor& cursor = *state_->cursor;
  const std::size_t want = std::min(limit_, kCursorBatch);
  while (out.size() < limit_ && !done_) {
    const std::size_t asked = std::min(want, limit_ - out.size());
    const std::size_t n = cursor.fill(state_->raw.data(), asked);
    if (!state_->checkedheader && cursor.ntracks() < 0) {
      // 32768 tracks or more read as a negative count: no track is read.
      diagnostics.adderror(toomanytracks(static_cast<int16_t>(cursor.ntracks())).c_str());
      failed_ = done_ = true;
      return 0;
    }
    state_->checkedheader = true;
    TempoMap::Cursor* clock = state_->clock.get();
    for (std::size_t i = 0; i < n; ++i) {
      const varnix::SmfEvent& e = state_->raw[i];
      if (e.status < kFirstChannelStatus || e.status > kLastChannelStatus) continue;
      const auto tick = static_cast<uint32_t>(e.tick);
      out.push_back({static_cast<int16_t>(e.track), {}, tick, clock ? clock->ms(tick) : e.ms, e.status, e.data1,
                     e.data2, {}});
    }
    if (n < asked) done_ = true;
  }
  const auto& messages = cursor.messages();
  for (; state_->reported < messages.size(); ++state_->reported) {
    const varnix::SmfMessage& m = messages[state_->reported];
    if (m.error) {
      diagnostics.adderror(m.text.c_str());
    } else {
      diagnostics.addwarning(m.text.c_str());
    }
  }
  if (done_) failed_ = *cursor.error() != '\0';
  return done_ ? 0 : 1;
}

// The key of an event record in a merge of runs: its tick.
inline uint32_t keyof(const EventRecord& r) { return r.tick; }

namespace {
// A channel message of a file-order pass that the merge will place: its
// track is its run's.  A third the size of a record, so that the pass and
// the merge touch little more memory than the records themselves.
struct Placed {
  uint32_t tick;
  uint8_t status;
  uint8_t data1;
  uint8_t data2;
  uint8_t pad_;
};
inline uint32_t keyof(const Placed& p) { return p.tick; }

// The record of a placed message at `at`, its milliseconds still 0, written
// field by field where it goes: put together elsewhere and copied whole, the
// record is stored in narrow pieces and read back wide, which stalls the
// merge's inner loop.
inline void placerecord(EventRecord* at, const Placed& p, int16_t track) {
  at->track = track;
  at->pad_[0] = at->pad_[1] = 0;
  at->tick = p.tick;
  at->ms = 0;
  at->status = p.status;
  at->data1 = p.data1;
  at->data2 = p.data2;
  std::memset(at->endpad_, 0, sizeof at->endpad_);
}

// Records written by pointer into an array grown by doubling: the pass
// checks the room once per batch of the cursor, not once per event.
template <class Record>
class Column {
public:
  explicit Column(std::size_t expected) { records_.resize(std::max<std::size_t>(expected, kCursorBatch)); }
  Record* room(std::size_t n) {
    if (used_ + n > records_.size()) {
      records_.resize(std::max(records_.size() * 2, used_ + n));
      ready_ = used_;  // a new block: its pages beyond the records are new
    }
    if (used_ + n > ready_) {
      // The pages ahead, a stretch at a time.
      const std::size_t upto = std::min(records_.size(), std::max(used_ + n, ready_ + kAhead / sizeof(Record)));
      prefault(records_.data() + ready_, records_.data() + upto);
      ready_ = upto;
    }
    return records_.data() + used_;
  }
  void commit(std::size_t n) { used_ += n; }
  std::size_t size() const { return used_; }
  const Record* data() const { return records_.data(); }
  // The records alone: the room beyond them costs address space only, but
  // for the last stretch made present.
  std::vector<Record, LargeAllocator<Record>> take() {
    records_.resize(used_);
    return std::move(records_);
  }

private:
  static constexpr std::size_t kAhead = std::size_t{256} << 10;  // bytes
  std::vector<Record, LargeAllocator<Record>> records_;
  std::size_t used_ = 0;
  std::size_t ready_ = 0;  // records whose pages were made present
};

// Below this many bytes an array's pages are made present in one call.
constexpr std::size_t kPrefaultAll = std::size_t{8} << 20;

// The warnings of a pass whose result stands, added to `diagnostics`.
void passon(const Diagnostics& pass, Diagnostics& diagnostics) {
  for (const std::string& text : pass.warnings) diagnostics.addwarning(text.c_str());
  diagnostics.droppedwarnings += pass.droppedwarnings;
}

// At most one channel message per two bytes: a delta time and a data byte.
std::size_t mostevents(const Input& input) {
  const Bytes* bytes = input.bytes();
  return bytes ? bytes->size() / 2 + 1 : 0;
}

// The file-order pass of the cursor: for each channel message,
// put(event, out) writes its record at `out`; where each track's records
// begin goes to `starts`, and a tick below the one before in a track (a
// tick count past 2^32 in 32 bits) clears `ordered`.  Returns 1, or 0
// when the cursor failed; what it reported is added to `diagnostics`.
template <class Record, class Put>
int walkchannel(const Input& input, Column<Record>& column, std::vector<std::size_t>& starts, bool& ordered,
                Diagnostics& diagnostics, Put put) {
  const unsigned flags = varnix::SmfCursor::keeplongpauses;
  static const unsigned char none = 0;
  std::unique_ptr<varnix::SmfCursor> made;
  if (const Bytes* bytes = input.bytes()) {
    // No bytes are an empty file, which has no header; not a null block.
    made = std::make_unique<varnix::SmfCursor>(bytes->empty() ? &none : bytes->data(), bytes->size(), flags);
  } else {
    made = std::make_unique<varnix::SmfCursor>(input.path().c_str(), flags);
  }
  varnix::SmfCursor& cursor = *made;
  varnix::SmfEvent* const raw = rawbatch();
  unsigned track = 0;  // none yet
  uint32_t last = 0;
  for (std::size_t n; (n = cursor.fill(raw, kCursorBatch)) > 0;) {
    Record* out = column.room(n);
    Record* const first = out;
    for (const varnix::SmfEvent* e = raw; e < raw + n; ++e) {
      if (e->status < kFirstChannelStatus || e->status > kLastChannelStatus) continue;
      const auto tick = static_cast<uint32_t>(e->tick);
      if (e->track != track) {
        track = e->track;
        starts.push_back(column.size() + static_cast<std::size_t>(out - first));
      } else if (tick < last) {
        ordered = false;
      }
      last = tick;
      put(*e, out++);
    }
    column.commit(static_cast<std::size_t>(out - first));
    if (n < kCursorBatch) break;
  }
  for (const varnix::SmfMessage& m : cursor.messages()) {
    if (m.error) {
      diagnostics.adderror(m.text.c_str());
    } else {
      diagnostics.addwarning(m.text.c_str());
    }
  }
  if (cursor.ntracks() < 0) {
    // 32768 tracks or more read as a negative count: no track is read.
    diagnostics.adderror(toomanytracks(static_cast<int16_t>(cursor.ntracks())).c_str());
    return 0;
  }
  return *cursor.error() == '\0';
}

// Times the records of one share of the merge, which come in time order:
// one cursor of the tempo map follows them from tempo to tempo.
class EventTimer {
public:
  EventTimer(const TempoMap& map, int16_t division) : clock_(std::make_unique<TempoMap::Cursor>(map, division)) {}
  void operator()(EventRecord* from, EventRecord* to) {
    for (EventRecord* r = from; r < to; ++r) r->ms = clock_->ms(r->tick);
  }

private:
  std::unique_ptr<TempoMap::Cursor> clock_;
};
}  // namespace

int collectevents(const Input& input, bool merged, const TempoMap& tempomap, int16_t division, int ntracks,
                  Events& records, Diagnostics& diagnostics) {
  std::vector<std::size_t> starts;
  bool ordered = true;
  if (!merged || ntracks == 1) {
    // Straight into the records, timed by the tempo map as they come (each
    // track's ticks rise, so the map's cursor seldom looks a tempo up).  The
    // merged order of a single track is its file order.
    Diagnostics plain;
    Column<EventRecord> column(mostevents(input));
    TempoMap::Cursor clock(tempomap, division);
    const int ok = walkchannel(input, column, starts, ordered, merged ? plain : diagnostics,
                               [&clock](const varnix::SmfEvent& e, EventRecord* out) {
                                 const auto tick = static_cast<uint32_t>(e.tick);
                                 *out = {static_cast<int16_t>(e.track), {}, tick, clock.ms(tick), e.status, e.data1,
                                         e.data2, {}};
                               });
    if (!merged) {
      records = column.take();
      return ok;
    }
    if (ok && ordered && starts.size() <= 1) {
      passon(plain, diagnostics);
      records = column.take();
      return 1;
    }
    starts.clear();
    ordered = ordered && ok;  // a damaged file goes to the cursor's merge
  }
  if (ordered) {
    // File order first, the merged order made from its runs, one per track,
    // each in time order (ties keep track order, then file order), which
    // costs less than the cursor's merging step by step.  The records are
    // timed once in order, where the tempo map's cursor only steps on.
    Diagnostics plain;
    Column<Placed> column(mostevents(input));
    std::vector<int16_t> tracks;
    const int ok = walkchannel(input, column, starts, ordered, plain,
                               [&](const varnix::SmfEvent& e, Placed* out) {
                                 if (tracks.size() < starts.size()) tracks.push_back(static_cast<int16_t>(e.track));
                                 *out = {static_cast<uint32_t>(e.tick), e.status, e.data1, e.data2, 0};
                               });
    if (ok && ordered) {
      passon(plain, diagnostics);
      const std::size_t count = column.size();
      records.resize(count);
      // Small records' pages at once; large ones take huge pages, few
      // faults, which the merge's threads share.
      if (count * sizeof(EventRecord) < kPrefaultAll) prefault(records.data(), records.data() + count);
      std::vector<EventTimer> timers;
      for (std::size_t i = varnix::sharesfor(count); i > 0; --i) timers.emplace_back(tempomap, division);
      varnix::sortruns(
          column.data(), count, varnix::nonempty(starts, count, true), records.data(),
          [&tracks](EventRecord* at, const Placed& p, std::size_t run) { placerecord(at, p, tracks[run]); },
          timers);
      return 1;
    }
  }
  // A damaged file (whose merged read delivers what the plain read does, in
  // another order, and fails after it) or ticks past 2^32: the cursor merges.
  records.clear();
  EventStream stream(input, true, std::size_t(-1) / 2, &tempomap, division);
  stream.fill(records, diagnostics);
  return !stream.failed();
}

int summarizebycursor(const Input& input, Summary& summary, Diagnostics& diagnostics, PairedNotes* notes) {
  const Bytes* bytes = input.bytes();
  static const unsigned char none = 0;
  varnix::SmfCursor cursor(bytes && !bytes->empty() ? bytes->data() : &none, bytes ? bytes->size() : 0,
                           varnix::SmfCursor::keeplongpauses);
  constexpr uint8_t kMeta = 0xFF, kTempo = 0x51, kTrackName = 0x03;
  // A pairer only when the notes are asked for: its table of sounding notes
  // costs a small file more than its header.
  std::optional<varnix::SmfNotePairer> made;
  if (notes) {
    made.emplace(*notes);
    if (bytes) notes->notes.reserve(bytes->size() / 6);  // two channel messages of 2 to 4 bytes a note
  }
  varnix::SmfNotePairer* const pairer = made ? &*made : nullptr;
  varnix::SmfEvent* const raw = rawbatch();
  int current = 0;
  uint32_t last = 0;
  bool named = false;
  for (std::size_t n; (n = cursor.fill(raw, kCursorBatch)) > 0;) {
    for (std::size_t i = 0; i < n; ++i) {
      const varnix::SmfEvent& e = raw[i];
      if (e.track != current) {
        if (current && pairer) pairer->endtrack(last);
        // Tracks without an event read all the same: no name.
        while (summary.tracknames.size() < e.track) summary.tracknames.emplace_back();
        current = e.track;
        if (pairer) pairer->begintrack(static_cast<int16_t>(current));
        named = false;
      }
      const auto tick = static_cast<uint32_t>(e.tick);
      last = tick;
      const uint8_t kind = e.status & 0xF0;
      if (kind < 0xA0) {
        if (!pairer) continue;
        if (kind == 0x90 && e.data2) {
          pairer->noteon(e.status & 0x0F, e.data1, e.data2, tick);
        } else {
          // Also a note-on of velocity 0.
          pairer->noteoff(e.status & 0x0F, e.data1, kind == 0x90 ? 0 : e.data2, tick);
        }
      } else if (e.status == kMeta && e.metatype == kTempo && e.length == 3 && e.data) {
        summary.tempos.push_back({static_cast<int16_t>(current), {}, tick, 0,
                                  uint32_t{e.data[0]} << 16 | uint32_t{e.data[1]} << 8 | e.data[2], {}});
      } else if (e.status == kMeta && e.metatype == kTrackName && !named) {
        named = true;
        if (e.data) summary.tracknames.back().assign(reinterpret_cast<const char*>(e.data), e.length);
      }
    }
  }
  const bool failed = *cursor.error() != '\0';
  if (current && !failed && pairer) pairer->endtrack(last);
  summary.format = static_cast<int16_t>(cursor.format());
  summary.ntracks = static_cast<int16_t>(cursor.ntracks());
  summary.division = static_cast<int16_t>(cursor.division());
  if (!failed && summary.ntracks > 0) {
    while (summary.tracknames.size() < static_cast<std::size_t>(summary.ntracks)) summary.tracknames.emplace_back();
  }
  for (const varnix::SmfMessage& m : cursor.messages()) {
    if (m.error) {
      diagnostics.adderror(m.text.c_str());
    } else {
      diagnostics.addwarning(m.text.c_str());
    }
  }
  if (summary.ntracks < 0) {
    diagnostics.adderror(toomanytracks(summary.ntracks).c_str());
    return 0;
  }
  Clock clock;
  clock.setup(summary.division);
  maketempomap(clock, summary);
  return !failed;
}

int64_t countevents(const std::string& path) {
  varnix::SmfCursor cursor(path.c_str());
  std::vector<varnix::SmfEvent> raw(kCursorBatch);
  int64_t count = 0;
  for (std::size_t n; (n = cursor.fill(raw.data(), raw.size())) > 0;) count += static_cast<int64_t>(n);
  return *cursor.error() ? -1 : count;
}

}  // namespace pyvarnix
