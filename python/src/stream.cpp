// Channel messages from the library's cursor (varnix/smfcursor.h), a batch at
// a time: the cursor's own batch call fills raw events, of which the channel
// messages become records.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "gathering.h"
#include "passes.h"
#include "workers.h"
#include "varnix/smfcursor.h"
#include "varnix/smfgrammar.h"
#include "varnix/smfnotepairer.h"
#include "varnix/smfrunsort.h"

namespace pyvarnix {

namespace {
// Raw events asked of the cursor per call.
constexpr std::size_t kCursorBatch = 4096;
constexpr uint8_t kFirstChannelStatus = 0x80;
constexpr uint8_t kLastChannelStatus = 0xEF;
using varnix::kMeta;
constexpr uint8_t kTempo = varnix::kMetaTempo;
constexpr uint8_t kTrackName = varnix::kMetaTrackName;
// The cursor's rules for a pause it warns about: an hour at the tempo in
// force, the tempo of a file until its first tempo change.
using varnix::kLargePauseSeconds;
using varnix::kDefaultTempo;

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
  uint64_t given = 0;        // raw events the cursor delivered before this batch
  // The first event whose tick the records cannot hold: the read ends
  // there, and what the cursor said of later events is not said.
  uint64_t overflowed = ~uint64_t{0};
  bool merged = false;
  bool checkedheader = false;
};

EventStream::EventStream(const Input& input, bool merged, std::size_t limit, const TempoMap* tempomap,
                         int16_t division)
    : state_(std::make_unique<State>()), limit_(limit) {
  state_->merged = merged;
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
      // What the header's reading said comes first, as read() says it.
      passmessages(diagnostics);
      diagnostics.adderror(toomanytracks(static_cast<int16_t>(cursor.ntracks())).c_str());
      failed_ = done_ = true;
      return 0;
    }
    state_->checkedheader = true;
    // A track's ticks never go down, nor do those of the merged order: the
    // last event of a batch that is merged or holds one track is its
    // latest, and only a batch that passes from track to track is looked
    // through for an event past the ticks the records hold.
    const varnix::SmfEvent* const raw = state_->raw.data();
    std::size_t held = n;
    if (n > 0 && (raw[n - 1].tick > kMostRecordTick || (!state_->merged && raw[0].track != raw[n - 1].track))) {
      held = static_cast<std::size_t>(
          std::find_if(raw, raw + n, [](const varnix::SmfEvent& e) { return e.tick > kMostRecordTick; }) - raw);
      if (held < n) {
        state_->overflowed = state_->given + held;
        done_ = true;
      }
    }
    TempoMap::Cursor* clock = state_->clock.get();
    for (std::size_t i = 0; i < held; ++i) {
      const varnix::SmfEvent& e = raw[i];
      if (e.status < kFirstChannelStatus || e.status > kLastChannelStatus) continue;
      const auto tick = static_cast<uint32_t>(e.tick);
      out.push_back({static_cast<int16_t>(e.track), {}, tick, clock ? clock->ms(tick) : e.ms, e.status, e.data1,
                     e.data2, {}});
    }
    state_->given += n;
    if (n < asked) done_ = true;
  }
  passmessages(diagnostics);
  if (state_->overflowed != ~uint64_t{0}) {
    diagnostics.adderror(kPastRecordTicks);
    failed_ = true;
  } else if (done_) {
    failed_ = *cursor.error() != '\0';
  }
  return done_ ? 0 : 1;
}

void EventStream::passmessages(Diagnostics& diagnostics) {
  const auto& messages = state_->cursor->messages();
  for (; state_->reported < messages.size(); ++state_->reported) {
    const varnix::SmfMessage& m = messages[state_->reported];
    if (m.events > state_->overflowed) break;
    if (m.error) {
      diagnostics.adderror(m.text.c_str());
    } else {
      diagnostics.addwarning(m.text.c_str());
    }
  }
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

// The same, timed, written past the cache where the processor can: an array
// this large is not read again while it is made, and each line written
// through the cache is first read from memory for nothing.  Streamed
// stores are ordered by fence() before another thread reads them.
static_assert(offsetof(EventRecord, tick) == 4 && offsetof(EventRecord, ms) == 8 &&
                  offsetof(EventRecord, status) == 16 && sizeof(EventRecord) == 24,
              "the record's words as streamrecord() writes them");
inline void streamrecord(EventRecord* at, const Placed& p, int16_t track, uint64_t ms) {
#if defined(__SSE2__) && defined(__x86_64__)
  const auto first = static_cast<long long>(uint64_t{static_cast<uint16_t>(track)} | uint64_t{p.tick} << 32);
  const auto third = static_cast<long long>(uint64_t{p.status} | uint64_t{p.data1} << 8 | uint64_t{p.data2} << 16);
  auto* const words = reinterpret_cast<long long*>(at);
  _mm_stream_si64(words, first);
  _mm_stream_si64(words + 1, static_cast<long long>(ms));
  _mm_stream_si64(words + 2, third);
#else
  placerecord(at, p, track);
  at->ms = ms;
#endif
}

inline void fence() {
#if defined(__SSE2__) && defined(__x86_64__)
  _mm_sfence();
#endif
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

// ------------------------------------------------- tracks read in parallel

constexpr unsigned kMostThreads = 8;

// The bytes of one track chunk in the file: its 8-byte head and its data.
struct TrackChunk {
  std::size_t at = 0;
  std::size_t length = 0;  // of its data
};

uint32_t bigendian32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The track chunks of a file laid out plainly: a header chunk of 6 bytes,
// then `ntracks` track chunks one after the other, the last ending where
// the file ends.  Any other layout (chunks of other kinds, a longer header,
// bytes after the tracks) is left to the reading of the whole file.
bool plainlayout(const Bytes& bytes, int ntracks, std::vector<TrackChunk>& chunks) {
  constexpr std::size_t kHeader = 14, kChunkHead = 8;
  if (bytes.size() < kHeader || std::memcmp(bytes.data(), "MThd", 4) != 0 || bigendian32(bytes.data() + 4) != 6) {
    return false;
  }
  std::size_t at = kHeader;
  for (int i = 0; i < ntracks; ++i) {
    if (bytes.size() - at < kChunkHead || std::memcmp(bytes.data() + at, "MTrk", 4) != 0) return false;
    const std::size_t length = bigendian32(bytes.data() + at + 4);
    if (length > bytes.size() - at - kChunkHead) return false;
    chunks.push_back({at, length});
    at += kChunkHead + length;
  }
  return at == bytes.size();
}

// Runs work(thread) on `count` threads of the pool, this one among them.
template <class Work>
void onthreads(unsigned count, Work work) {
  Workers::pool().run(count, [&work](std::size_t i) { work(static_cast<unsigned>(i)); });
}

unsigned threadsfor(std::size_t tasks) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::size_t>({cores, kMostThreads, tasks}));
}

// Whether a file of `size` bytes and `ntracks` tracks has its tracks read in
// parallel: a smaller one, or one of fewer tracks, is read on one thread,
// where the threads would cost more than they save.
bool readsinparallel(std::size_t size, int ntracks) {
  const Thresholds& at = thresholds();
  return size >= at.parallelbytes && ntracks > 0 && ntracks >= at.paralleltracks &&
         threadsfor(static_cast<std::size_t>(ntracks)) > 1;
}

// The channel messages of one track, read by a cursor of its own over the
// track alone: the file's header (one track) and the track's chunk.
struct TrackRun {
  std::size_t first = 0;  // where its records begin
  std::size_t room = 0;   // records it may take at most
  std::size_t count = 0;
  bool ok = false;        // read whole without a message, within its room
  bool ordered = true;    // its ticks rise (no tick count past 2^32)
};

// The file of one track: the header, its count of tracks made 1, and the
// track's chunk.
void trackfile(const Bytes& bytes, const TrackChunk& chunk, std::vector<unsigned char>& file) {
  constexpr std::size_t kHeader = 14, kChunkHead = 8;
  file.resize(kHeader + kChunkHead + chunk.length);
  std::memcpy(file.data(), bytes.data(), kHeader);
  file[10] = 0;
  file[11] = 1;
  std::memcpy(file.data() + kHeader, bytes.data() + chunk.at, kChunkHead + chunk.length);
}

// The tracks, largest first, so that no thread is left with a large one at
// the end.
std::vector<std::size_t> largestfirst(const std::vector<TrackChunk>& chunks) {
  std::vector<std::size_t> order(chunks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return chunks[a].length > chunks[b].length; });
  return order;
}

// Reads one track alone: put(event, i) for its i-th channel message, of at
// most run.room; one more leaves the run not ok.
template <class Put>
void readtrack(const Bytes& bytes, const TrackChunk& chunk, std::vector<unsigned char>& file, TrackRun& run,
               Put put) {
  trackfile(bytes, chunk, file);
  varnix::SmfCursor cursor(file.data(), file.size(), varnix::SmfCursor::keeplongpauses);
  varnix::SmfEvent* const raw = rawbatch();
  std::size_t count = 0;
  uint32_t last = 0;
  for (std::size_t n; (n = cursor.fill(raw, kCursorBatch)) > 0;) {
    // The room checked once for a batch that fits whatever it holds, for
    // each message otherwise.
    const bool fits = run.room - count >= n;
    for (const varnix::SmfEvent* e = raw; e < raw + n; ++e) {
      if (e->status < kFirstChannelStatus || e->status > kLastChannelStatus) continue;
      if (!fits && count == run.room) return;
      const auto tick = static_cast<uint32_t>(e->tick);
      if (tick < last) run.ordered = false;
      last = tick;
      put(*e, count++);
    }
    if (n < kCursorBatch) break;
  }
  run.count = count;
  run.ok = cursor.finished() && cursor.messages().empty();
}

constexpr std::size_t kKeptTrackFile = std::size_t{1} << 20;  // bytes

// Runs read(track index) for every track on several threads, largest first.
template <class Read>
void eachtrack(const std::vector<TrackChunk>& chunks, Read read) {
  const std::vector<std::size_t> order = largestfirst(chunks);
  std::atomic<std::size_t> next{0};
  onthreads(threadsfor(chunks.size()), [&](unsigned) {
    // The room of one track's file, kept by each thread from pass to pass
    // (fresh pages cost more than the copy into them) unless a track made
    // it large.
    thread_local std::vector<unsigned char> file;
    for (std::size_t k; (k = next.fetch_add(1)) < chunks.size();) read(order[k], file);
    if (file.capacity() > kKeptTrackFile) std::vector<unsigned char>().swap(file);
  });
}

// The file order of a clean file whose tracks the summary counted: each
// track's records written where they go in the whole array, timed, by the
// thread that reads the track, in one pass.  False when a track read
// otherwise than it was counted (the records are then unfinished).
bool readcountedinparallel(const Bytes& bytes, const std::vector<TrackChunk>& chunks,
                           const std::vector<uint32_t>& counts, const TempoMap& tempomap,
                           int16_t division, Events& records) {
  const std::size_t ntracks = chunks.size();
  std::vector<TrackRun> runs(ntracks);
  std::size_t total = 0;
  for (std::size_t i = 0; i < ntracks; ++i) {
    runs[i].first = total;
    runs[i].room = counts[i];
    total += counts[i];
  }
  records.resize(total);
  EventRecord* const all = records.data();
  eachtrack(chunks, [&](std::size_t i, std::vector<unsigned char>& file) {
    // A clock of each track's own: its ticks rise, so that the clock seldom
    // looks a tempo up.
    TempoMap::Cursor clock(tempomap, division);
    EventRecord* const at = all + runs[i].first;
    const auto track = static_cast<int16_t>(i + 1);
    readtrack(bytes, chunks[i], file, runs[i], [&](const varnix::SmfEvent& e, std::size_t j) {
      const auto tick = static_cast<uint32_t>(e.tick);
      streamrecord(at + j, {tick, e.status, e.data1, e.data2, 0}, track, clock.ms(tick));
    });
    fence();
  });
  for (std::size_t i = 0; i < ntracks; ++i) {
    if (!runs[i].ok || runs[i].count != counts[i]) return false;
  }
  return true;
}

// The runs of sortruns() for records laid out track after track: track
// i's count(i) records from first(i), empty tracks left out; `tracks` gets
// the track number of each run.
template <class First, class Count>
varnix::Runs trackruns(std::size_t ntracks, First first, Count count, std::vector<int16_t>& tracks) {
  varnix::Runs runs;
  for (std::size_t i = 0; i < ntracks; ++i) {
    const std::size_t n = count(i);
    if (n == 0) continue;
    runs.first.push_back(first(i));
    runs.last.push_back(first(i) + n);
    runs.index.push_back(i);
    tracks.push_back(static_cast<int16_t>(i + 1));
  }
  return runs;
}

// The placer of sortruns() for merged records: each share converts with a
// copy of its own, timing its records in time order as they are written;
// the shares' finishing (Fence) orders the streamed stores.
struct TimedPlacer {
  const std::vector<int16_t>& tracks;  // of each run
  const TempoMap& map;
  int16_t division;
  std::unique_ptr<TempoMap::Cursor> clock;  // each copy's own, made at its first record
  TimedPlacer(const std::vector<int16_t>& t, const TempoMap& m, int16_t d) : tracks(t), map(m), division(d) {}
  TimedPlacer(const TimedPlacer& other) : TimedPlacer(other.tracks, other.map, other.division) {}
  void operator()(EventRecord* at, const Placed& p, std::size_t run) {
    if (!clock) clock = std::make_unique<TempoMap::Cursor>(map, division);
    streamrecord(at, p, tracks[run], clock->ms(p.tick));
  }
};
struct Fence {
  void operator()(EventRecord*, EventRecord*) const { fence(); }
};

// The channel messages of a clean file of plainly laid out tracks, each
// track read on its own by one of several threads, into `records` as the
// file-order or the merged pass gives them.  With the summary's counts, each
// track's messages are given just their room.  False (nothing written) when
// a track read alone is not read as cleanly: then the whole file is read.
bool readinparallel(const Bytes& bytes, const std::vector<TrackChunk>& chunks, bool merged,
                    const Summary& summary, Events& records) {
  const TempoMap& tempomap = summary.tempomap;
  const int16_t division = summary.division;
  const std::size_t ntracks = chunks.size();
  const bool counted = summary.channelcounts.size() == ntracks;
  std::vector<TrackRun> runs(ntracks);
  std::size_t rooms = 0;
  for (std::size_t i = 0; i < ntracks; ++i) {
    runs[i].first = rooms;
    // Every event takes two bytes at least (a delta time and a byte).
    runs[i].room = counted ? summary.channelcounts[i] : chunks[i].length / 2 + 1;
    rooms += runs[i].room;
  }
  std::vector<Placed, LargeAllocator<Placed>> placed(rooms);
  Placed* const all = placed.data();
  eachtrack(chunks, [&](std::size_t i, std::vector<unsigned char>& file) {
    Placed* const at = all + runs[i].first;
    readtrack(bytes, chunks[i], file, runs[i], [at](const varnix::SmfEvent& e, std::size_t j) {
      at[j] = {static_cast<uint32_t>(e.tick), e.status, e.data1, e.data2, 0};
    });
  });
  std::size_t total = 0;
  for (const TrackRun& run : runs) {
    if (!run.ok || (merged && !run.ordered)) return false;
    total += run.count;
  }
  records.resize(total);
  if (merged) {
    std::vector<int16_t> tracks;
    const varnix::Runs sorted = trackruns(
        ntracks, [&runs](std::size_t i) { return runs[i].first; }, [&runs](std::size_t i) { return runs[i].count; },
        tracks);
    std::vector<Fence> fences(varnix::sharesfor(total, kMostThreads));
    varnix::sortruns(placed.data(), total, sorted, records.data(), TimedPlacer(tracks, tempomap, division), fences,
                     PoolThreads{});
    return true;
  }
  // File order: each track's records where they go, timed as they come.
  std::vector<std::size_t> out(ntracks);
  for (std::size_t i = 0, sum = 0; i < ntracks; ++i) {
    out[i] = sum;
    sum += runs[i].count;
  }
  eachtrack(chunks, [&](std::size_t i, std::vector<unsigned char>&) {
    TempoMap::Cursor clock(tempomap, division);
    EventRecord* const at = records.data() + out[i];
    const Placed* in = placed.data() + runs[i].first;
    const auto track = static_cast<int16_t>(i + 1);
    for (std::size_t j = 0; j < runs[i].count; ++j) streamrecord(at + j, in[j], track, clock.ms(in[j].tick));
    fence();
  });
  return true;
}

// ------------------------------------------ merged by the summary's cells

// Records of the merged output per share of the merge by cells, about
// (thresholds().sharerecords): a share's placed messages (a quarter of a
// megabyte) stay in the cache while it merges them.  Its default sizes a
// thread's buffer.
constexpr std::size_t kShareRecords = Thresholds{}.sharerecords;
// A thread keeps its buffer of placed messages from share to share, and
// from call to call up to this size (a share of one cell of a file of many
// tracks, coarsely counted, holds more than kShareRecords); a larger one
// is given back at once.  With the track files and slice rooms kept
// alike, a pool thread holds at most about 4 MB between calls.
constexpr std::size_t kKeptBuffer = std::size_t{2} << 20;  // bytes

// One share of the merge by cells: the messages of cells [from, to), which
// go to records out .. out + count of the merged output.
struct CellShare {
  uint32_t from = 0;
  uint32_t to = 0;
  std::size_t out = 0;
  std::size_t count = 0;
};

static_assert(sizeof(Placed) == 8 && 3 * sizeof(Placed) == sizeof(EventRecord),
              "three placed messages to a record, as the merge by cells lays them out");

// A placed message stored at `at` past the cache: it is read again only
// once every track has been read.
static_assert(offsetof(Placed, tick) == 0 && offsetof(Placed, status) == 4 && offsetof(Placed, data1) == 5 &&
                  offsetof(Placed, data2) == 6,
              "the placed message's word as streamplaced() writes it");
inline void streamplaced(unsigned char* at, uint32_t tick, uint8_t status, uint8_t data1, uint8_t data2) {
#if defined(__SSE2__) && defined(__x86_64__)
  // The message's fields as one little-endian word, put together in
  // registers.
  const uint64_t word = uint64_t{tick} | uint64_t{status} << 32 | uint64_t{data1} << 40 | uint64_t{data2} << 48;
  _mm_stream_si64(reinterpret_cast<long long*>(at), static_cast<long long>(word));
#else
  const Placed p{tick, status, data1, data2, 0};
  std::memcpy(at, &p, sizeof p);
#endif
}

// Where the merge by cells places the messages of each track.
struct CellLayout {
  const std::vector<CellShare>& shares;
  const std::vector<std::size_t>& room;   // of track r in share s: [s * ntracks + r]
  const std::vector<std::size_t>& place;  // where they begin, in placed messages from the output's start
  std::size_t ntracks;
  unsigned shift;  // of a cell
};

// Reads track r alone and stores each of its channel messages where the
// layout places it (unfenced); true when the track read whole without a
// message and filled its rooms exactly.  The state stays in registers: the
// loop runs for every message of the file.
bool placetrack(const Bytes& bytes, const TrackChunk& chunk, std::vector<unsigned char>& file, std::size_t r,
                const CellLayout& layout, unsigned char* base) {
  trackfile(bytes, chunk, file);
  varnix::SmfCursor cursor(file.data(), file.size(), varnix::SmfCursor::keeplongpauses);
  varnix::SmfEvent* const raw = rawbatch();
  const std::size_t nshares = layout.shares.size(), ntracks = layout.ntracks;
  // The first tick past the cells below `cell`.
  const auto tickat = [shift = layout.shift](uint64_t cell) {
    return cell > (UINT64_MAX >> shift) ? UINT64_MAX : cell << shift;
  };
  std::size_t s = 0;
  std::size_t next = layout.place[r], end = next + layout.room[r];
  uint64_t limit = tickat(layout.shares[0].to);  // past share s
  for (std::size_t n; (n = cursor.fill(raw, kCursorBatch)) > 0;) {
    for (const varnix::SmfEvent* e = raw; e < raw + n; ++e) {
      if (e->status < kFirstChannelStatus || e->status > kLastChannelStatus) continue;
      const uint64_t tick = e->tick;
      while (tick >= limit) {
        if (next != end || s + 1 == nshares) return false;
        ++s;
        next = layout.place[s * ntracks + r];
        end = next + layout.room[s * ntracks + r];
        limit = tickat(layout.shares[s].to);
      }
      if (next == end) return false;
      streamplaced(base + sizeof(Placed) * next++, static_cast<uint32_t>(tick), e->status, e->data1, e->data2);
    }
    if (n < kCursorBatch) break;
  }
  for (std::size_t later = s + 1; later < nshares; ++later) {
    if (layout.room[later * ntracks + r] != 0) return false;
  }
  return next == end && cursor.finished() && cursor.messages().empty();
}

// The merged order of a clean file whose tracks the summary counted by
// stretch of time, with no array beside the output.  The shares of the
// merge are runs of whole cells, so the place of each share in the output,
// and of each track's messages within it, is known before a message is
// read.  Each track's reader stores its messages of a share in the last
// third of that share's output, track after track; then each share copies
// its messages into a buffer of its thread and merges them into its output
// from the front.  Fresh memory costs more than the copying: its pages are
// cleared and mapped at first touch, and the output is all that is new.
// False when a track read otherwise than it was counted (the records are
// then unfinished).
bool mergebycells(const Bytes& bytes, const std::vector<TrackChunk>& chunks, const Summary& summary,
                  Events& records) {
  const std::size_t ntracks = chunks.size();
  const std::size_t ncells = summary.ncells;
  const std::vector<uint32_t>& cells = summary.cells;
  if (ncells == 0 || cells.size() != ncells * ntracks || summary.channelcounts.size() != ntracks) return false;
  std::vector<std::size_t> incell(ncells, 0);
  for (std::size_t r = 0; r < ntracks; ++r) {
    for (std::size_t c = 0; c < ncells; ++c) incell[c] += cells[r * ncells + c];
  }
  // Cells taken in time order until a share holds enough.
  std::vector<CellShare> shares;
  std::vector<uint32_t> shareof(ncells);
  CellShare share;
  const std::size_t enough = std::max<std::size_t>(thresholds().sharerecords, 1);
  for (std::size_t c = 0; c < ncells; ++c) {
    shareof[c] = static_cast<uint32_t>(shares.size());
    share.count += incell[c];
    if (share.count >= enough || c + 1 == ncells) {
      share.to = static_cast<uint32_t>(c + 1);
      shares.push_back(share);
      share = CellShare{};
      share.from = static_cast<uint32_t>(c + 1);
      share.out = shares.back().out + shares.back().count;
    }
  }
  const std::size_t nshares = shares.size();
  const std::size_t total = shares.back().out + shares.back().count;
  std::size_t counted = 0;
  for (const uint32_t n : summary.channelcounts) counted += n;
  if (counted != total) return false;
  // The messages of track r in share s, room[s * ntracks + r], and where
  // they are placed, counted in placed messages from the output's start.
  std::vector<std::size_t> room(nshares * ntracks, 0);
  for (std::size_t r = 0; r < ntracks; ++r) {
    for (std::size_t c = 0; c < ncells; ++c) room[shareof[c] * ntracks + r] += cells[r * ncells + c];
  }
  std::vector<std::size_t> place(nshares * ntracks);
  for (std::size_t s = 0; s < nshares; ++s) {
    std::size_t at = 3 * shares[s].out + 2 * shares[s].count;
    for (std::size_t r = 0; r < ntracks; ++r) {
      place[s * ntracks + r] = at;
      at += room[s * ntracks + r];
    }
  }
  records.resize(total);
  if (total == 0) return true;
  unsigned char* const base = reinterpret_cast<unsigned char*>(records.data());
  std::vector<unsigned char> placed(ntracks, 0);  // read whole, every room filled, none overrun
  const CellLayout layout{shares, room, place, ntracks, summary.cellshift};
  eachtrack(chunks, [&](std::size_t r, std::vector<unsigned char>& file) {
    placed[r] = placetrack(bytes, chunks[r], file, r, layout, base);
    fence();
  });
  for (const unsigned char ok : placed) {
    if (!ok) return false;
  }
  const TempoMap& tempomap = summary.tempomap;
  const int16_t division = summary.division;
  // The shares taken in turn by as many threads as the tracks' reading had:
  // a thread held up by other work on the machine leaves its shares to the
  // others.
  std::atomic<std::size_t> taken{0};
  const auto merge = [&](std::size_t s) {
    const CellShare& mine = shares[s];
    if (mine.count == 0) return;
    thread_local std::vector<Placed, LargeAllocator<Placed>> kept;
    // Made with room to spare, so that its pages are seldom new.
    if (kept.capacity() < mine.count) kept.reserve(2 * std::max(mine.count, kShareRecords));
    kept.resize(mine.count);
    std::memcpy(kept.data(), base + sizeof(Placed) * (3 * mine.out + 2 * mine.count), sizeof(Placed) * mine.count);
    // The share's rooms lie track after track.
    std::vector<std::size_t> first(ntracks);
    for (std::size_t r = 0, at = 0; r < ntracks; ++r) {
      first[r] = at;
      at += room[s * ntracks + r];
    }
    std::vector<int16_t> tracks;
    const varnix::Runs sorted = trackruns(
        ntracks, [&first](std::size_t r) { return first[r]; },
        [&room, s, ntracks](std::size_t r) { return room[s * ntracks + r]; }, tracks);
    std::vector<Fence> fences(1);
    varnix::sortruns(kept.data(), mine.count, sorted, records.data() + mine.out, TimedPlacer(tracks, tempomap, division),
                     fences, varnix::OwnThreads{});
    if (kept.capacity() * sizeof(Placed) > kKeptBuffer) decltype(kept)().swap(kept);
    kept.clear();
  };
  onthreads(threadsfor(nshares), [&](unsigned) {
    for (std::size_t s; (s = taken.fetch_add(1)) < nshares;) merge(s);
  });
  return true;
}

// Channel messages counted by stretch of time: `size` cells of 2^shift
// ticks at `counts` (zeroed), two cells made one (the shift one more)
// whenever a tick lies past the last, so that a track of any length fits.
// Messages come in rising ticks, many to a cell: the reader counts them
// all, and only a message past the cell's end comes here, with the count
// so far, which marks where the next cell's messages begin.
class TickCells {
public:
  TickCells() = default;
  TickCells(uint32_t* counts, std::size_t size) : counts_(counts), size_(size) {}
  // The message at `tick`, the reader's `counted`-th channel message (from
  // 0), lies past the current cell: the cell's count is made whole, and
  // the message's cell entered.  Returns that cell's end: the first tick
  // past it.
  uint64_t enter(uint64_t tick, uint32_t counted) {
    if (size_ == 0) return UINT64_MAX;  // no cells: nothing counted
    finish(counted);
    if ((tick >> shift_) >= size_) widen(tick);
    cell_ = tick >> shift_;
    entered_ = true;
    const uint64_t next = cell_ + 1;
    return next > (UINT64_MAX >> shift_) ? UINT64_MAX : next << shift_;  // none past 2^64
  }
  // The messages since the cell was entered, `counted` in all, added to it.
  void finish(uint32_t counted) {
    if (entered_ && size_ > 0) counts_[cell_] += counted - mark_;
    mark_ = counted;
  }
  unsigned shift() const { return shift_; }
  // The counts made cells of 2^shift ticks, shift no less than this one's,
  // in place: each wider cell sums cells at its own place or after it.
  void widento(unsigned shift) {
    const unsigned fold = shift - shift_;
    if (fold == 0) return;
    const std::size_t kept = fold < 64 ? ((size_ - 1) >> fold) + 1 : 1;
    for (std::size_t c = 0; c < kept; ++c) {
      uint32_t sum = 0;
      for (std::size_t k = c << fold; k < size_ && k < (c + 1) << fold; ++k) sum += counts_[k];
      counts_[c] = sum;
    }
    std::fill(counts_ + kept, counts_ + size_, 0u);
    shift_ = shift;
  }

private:
  void widen(uint64_t tick) {
    const std::size_t half = size_ / 2;
    while ((tick >> shift_) >= size_) {
      for (std::size_t c = 0; c < half; ++c) counts_[c] = counts_[2 * c] + counts_[2 * c + 1];
      std::fill(counts_ + half, counts_ + size_, 0u);
      ++shift_;
    }
  }

  uint32_t* counts_ = nullptr;
  std::size_t size_ = 0;
  unsigned shift_ = 0;
  uint64_t cell_ = 0;     // the cell being counted
  bool entered_ = false;  // once a message was counted
  uint32_t mark_ = 0;     // the messages before it
};

// Cells per track: about this many counts for the whole file (256 KB, made
// afresh by every summary), within the bounds below per track; none for a
// file of more tracks than kMostCellTracks, whose counts and the merge's
// table of rooms (shares by tracks) would grow large.
constexpr std::size_t kCellCounts = std::size_t{1} << 16;
constexpr std::size_t kFewestCells = 64;
constexpr std::size_t kMostCells = 4096;
constexpr std::size_t kMostCellTracks = 4096;

std::size_t cellsfor(std::size_t ntracks) {
  if (ntracks > kMostCellTracks) return 0;
  std::size_t cells = kMostCells;
  while (cells > kFewestCells && cells * ntracks > kCellCounts) cells /= 2;
  return cells;
}

// What one track read alone gives the summary of the file.
struct TrackSummary {
  std::vector<std::pair<uint32_t, uint32_t>> tempos;  // tick, tempo
  std::string name;
  uint64_t longest = 0;  // the longest step between two events, in ticks
  uint64_t last = 0;     // the tick of its last event
  uint32_t channel = 0;  // channel messages
  TickCells cells;       // the same by stretch of time
  bool ok = false;       // read whole without a message
};

void summarizetrack(const Bytes& bytes, const TrackChunk& chunk, std::vector<unsigned char>& file,
                    TrackSummary& track) {
  trackfile(bytes, chunk, file);
  // Counted here, not in `track`, which shares its cache lines with the
  // tracks that other threads read.
  TickCells cells = track.cells;
  varnix::SmfCursor cursor(file.data(), file.size(), varnix::SmfCursor::keeplongpauses);
  varnix::SmfEvent* const raw = rawbatch();
  bool named = false;
  uint64_t last = 0;
  uint64_t longest = 0;
  uint32_t channel = 0;
  uint64_t cellend = 0;  // the first tick past the cell being counted; none yet
  for (std::size_t n; (n = cursor.fill(raw, kCursorBatch)) > 0;) {
    for (const varnix::SmfEvent* e = raw; e < raw + n; ++e) {
      longest = std::max(longest, e->tick - last);
      last = e->tick;
      if (e->status >= kFirstChannelStatus && e->status <= kLastChannelStatus) {
        if (e->tick >= cellend) cellend = cells.enter(e->tick, channel);
        ++channel;
        continue;
      }
      if (e->status != kMeta) continue;
      if (e->metatype == kTempo && e->length == 3 && e->data) {
        track.tempos.emplace_back(static_cast<uint32_t>(e->tick),
                                  uint32_t{e->data[0]} << 16 | uint32_t{e->data[1]} << 8 | e->data[2]);
      } else if (e->metatype == kTrackName && !named) {
        named = true;
        if (e->data) track.name.assign(reinterpret_cast<const char*>(e->data), e->length);
      }
    }
    if (n < kCursorBatch) break;
  }
  cells.finish(channel);
  track.cells = cells;
  track.longest = longest;
  track.channel = channel;
  track.last = last;
  track.ok = cursor.finished() && cursor.messages().empty();
}

// The summary of a large file of plainly laid out tracks, each read on its
// own by one of several threads: what the reading of the whole file gives
// when it reads the file clean, and false (nothing set) when it might not.
bool summarizeinparallel(const Bytes& bytes, Summary& summary) {
  if (bytes.size() < 14) return false;
  const auto format = static_cast<int16_t>(bytes[8] << 8 | bytes[9]);
  const auto ntracks = static_cast<int16_t>(bytes[10] << 8 | bytes[11]);
  const auto division = static_cast<int16_t>(bytes[12] << 8 | bytes[13]);
  // Time code, a format the reader warns about, a format 0 of several
  // tracks: the whole file is read.
  if (division <= 0 || format < 1 || format > 2 || !readsinparallel(bytes.size(), ntracks)) return false;
  std::vector<TrackChunk> chunks;
  if (!plainlayout(bytes, ntracks, chunks)) return false;
  std::vector<TrackSummary> tracks(chunks.size());
  const std::size_t ncells = cellsfor(chunks.size());
  // Every track's cells in one block, the summary's once widened alike.
  std::vector<uint32_t> cells(ncells * chunks.size(), 0);
  for (std::size_t i = 0; i < tracks.size(); ++i) tracks[i].cells = TickCells(cells.data() + i * ncells, ncells);
  eachtrack(chunks,
            [&](std::size_t i, std::vector<unsigned char>& file) { summarizetrack(bytes, chunks[i], file, tracks[i]); });
  // A pause of an hour is warned about at the tempo in force, which in the
  // whole file comes from the tracks before: none may come near one at the
  // slowest tempo of the file.
  uint64_t longest = 0;
  uint32_t slowest = kDefaultTempo;
  for (const TrackSummary& t : tracks) {
    if (!t.ok) return false;
    longest = std::max(longest, t.longest);
    for (const auto& change : t.tempos) slowest = std::max(slowest, change.second);
  }
  const uint64_t divisor = uint64_t{static_cast<uint16_t>(division)} * 1000;
  if (longest >= 1000 && (longest / 1000) * (slowest / divisor) >= kLargePauseSeconds) return false;
  Summary made;
  made.format = format;
  made.ntracks = ntracks;
  made.division = division;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    for (const auto& change : tracks[i].tempos) {
      made.tempos.push_back({static_cast<int16_t>(i + 1), {}, change.first, 0, change.second, {}});
    }
    made.tracknames.push_back(std::move(tracks[i].name));
    made.channelcounts.push_back(tracks[i].channel);
  }
  // The cells of the whole file: those of the longest track, every
  // track's counts folded into them.
  uint64_t final = 0;
  unsigned shift = 0;
  for (const TrackSummary& t : tracks) {
    final = std::max(final, t.last);
    shift = std::max(shift, t.cells.shift());
  }
  made.lasttick = final;
  if (final <= kMostRecordTick && ncells > 0) {
    for (TrackSummary& t : tracks) t.cells.widento(shift);
    made.ncells = static_cast<uint32_t>(ncells);
    made.cellshift = shift;
    made.cells = std::move(cells);
  }
  made.clean = true;
  Clock clock;
  clock.setup(made.division);
  maketempomap(clock, made);
  summary = std::move(made);
  return true;
}
}  // namespace

int collectevents(const Input& input, bool merged, const Summary& summary, Events& records,
                  Diagnostics& diagnostics) {
  const TempoMap& tempomap = summary.tempomap;
  const int16_t division = summary.division;
  const int ntracks = summary.ntracks;
  if (const Bytes* bytes = input.bytes(); summary.clean && bytes && readsinparallel(bytes->size(), ntracks)) {
    // No message to pass on: the file read clean, and so does each track.
    std::vector<TrackChunk> chunks;
    if (plainlayout(*bytes, ntracks, chunks)) {
      if (!merged && summary.channelcounts.size() == chunks.size() &&
          readcountedinparallel(*bytes, chunks, summary.channelcounts, tempomap, division, records)) {
        return 1;
      }
      records.clear();
      if (merged && mergebycells(*bytes, chunks, summary, records)) return 1;
      records.clear();
      if (readinparallel(*bytes, chunks, merged, summary, records)) return 1;
    }
    records.clear();
  }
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
          timers, PoolThreads{});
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
  // Without notes to pair, a large file's tracks are read in parallel; it
  // has nothing to report then.
  if (!notes && bytes && summarizeinparallel(*bytes, summary)) return 1;
  static const unsigned char none = 0;
  varnix::SmfCursor cursor(bytes && !bytes->empty() ? bytes->data() : &none, bytes ? bytes->size() : 0,
                           varnix::SmfCursor::keeplongpauses);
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
  // The whole tick count of the event before, and the latest of the tracks
  // before: a track's ticks never go down, so its last event is its latest.
  uint64_t last = 0;
  uint64_t latest = 0;
  bool named = false;
  for (std::size_t n; (n = cursor.fill(raw, kCursorBatch)) > 0;) {
    for (std::size_t i = 0; i < n; ++i) {
      const varnix::SmfEvent& e = raw[i];
      if (e.track != current) {
        if (current && pairer) pairer->endtrack(static_cast<uint32_t>(last));
        latest = std::max(latest, last);
        // Tracks without an event read all the same: no name.
        while (summary.tracknames.size() < e.track) summary.tracknames.emplace_back();
        current = e.track;
        if (pairer) pairer->begintrack(static_cast<int16_t>(current));
        named = false;
      }
      const auto tick = static_cast<uint32_t>(e.tick);
      last = e.tick;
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
  if (current && !failed && pairer) pairer->endtrack(static_cast<uint32_t>(last));
  summary.lasttick = std::max(latest, last);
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
  summary.clean = !failed && cursor.messages().empty();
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
