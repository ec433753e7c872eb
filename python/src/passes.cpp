#include "passes.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>


#include "countingreader.h"
#include "varnix/smfmerger.h"
#include "varnix/smfnotes.h"
#include "varnix/smfreader.h"
#include "varnix/smfwriter.h"

namespace pyvarnix {

// ------------------------------------------------------------ diagnostics

void Diagnostics::adderror(const char* text) { errors.emplace_back(text ? text : ""); }

void Diagnostics::addwarning(const char* text) {
  if (warnings.size() < kMaxWarnings) {
    warnings.emplace_back(text ? text : "");
  } else {
    ++droppedwarnings;
  }
}

std::string Diagnostics::errortext() const {
  std::string joined;
  std::vector<const std::string*> seen;
  for (const std::string& text : errors) {
    if (std::any_of(seen.begin(), seen.end(), [&](const std::string* s) { return *s == text; })) continue;
    seen.push_back(&text);
    if (!joined.empty()) joined += "; ";
    joined += text;
  }
  return joined;
}

// ------------------------------------------------------------------ input

Input Input::frompath(std::string path) {
  Input input;
  input.path_ = std::move(path);
  return input;
}

Input Input::frombytes(std::vector<unsigned char> bytes) {
  Input input;
  input.bytes_ = std::make_shared<const std::vector<unsigned char>>(std::move(bytes));
  return input;
}

namespace {

// Bytes in memory, read where they are.
class MemorySource : public ByteSource {
public:
  explicit MemorySource(std::shared_ptr<const std::vector<unsigned char>> bytes) : bytes_(std::move(bytes)) {}
  const unsigned char* at(int32_t pos, uint16_t n) override {
    if (pos < 0 || static_cast<uint64_t>(pos) + n > bytes_->size()) return nullptr;
    return bytes_->data() + pos;
  }

private:
  std::shared_ptr<const std::vector<unsigned char>> bytes_;
};

}  // namespace

bool Input::load() {
  if (bytes_) return true;
  FilePtr file(std::fopen(path_.c_str(), "rb"));
  if (!file) return false;
  std::vector<unsigned char> bytes;
  unsigned char chunk[1 << 16];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  if (std::ferror(file.get())) {
    if (errno == 0) errno = EIO;
    return false;
  }
  // File offsets of the library are 32-bit signed.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    errno = EFBIG;
    return false;
  }
  bytes_ = std::make_shared<const std::vector<unsigned char>>(std::move(bytes));
  return true;
}

Opened Input::open() const {
  Opened opened;
  if (!bytes_) {
    // Read through the window of SmfFile and its read-ahead.
    opened.file.reset(std::fopen(path_.c_str(), "rb"));
    return opened;
  }
  // The stream gives SmfFile the length and serves file regions; the reader's
  // bytes come from memory.  fmemopen refuses a size of 0.
  if (bytes_->empty()) {
    opened.file.reset(std::tmpfile());
  } else {
    // Read mode never writes through the stream.
    opened.file.reset(::fmemopen(const_cast<unsigned char*>(bytes_->data()), bytes_->size(), "rb"));
  }
  if (opened.file) opened.source = std::make_unique<MemorySource>(bytes_);
  return opened;
}

// --------------------------------------------------------------- readers

namespace {

// Mode 1: a small file is held whole in the buffer, a larger one read
// through the window.
constexpr uint8_t kReadMode = 1;

// Every channel message goes to event() with its whole status byte and its
// data bytes as stored, so nothing is lost to the decoded callbacks (a note-on
// of velocity 0 stays a note-on, controller shortcuts stay control changes).
constexpr uint16_t kRawChannel = SmfReader::rawnote | SmfReader::rawpolyaftertouch |
                                 SmfReader::rawcontrol | SmfReader::rawprogram |
                                 SmfReader::rawchannelpressure | SmfReader::rawpitchbend;

// A reader of the library whose errors and warnings are gathered rather than
// printed.  It is constructed without a file and opened afterwards, so that
// what the opening reports (the merger reads the header there) reaches these
// overrides and not the base class's.
template <class Base>
class Gathering : public Base {
public:
  explicit Gathering(Diagnostics& diagnostics) : Base(nullptr, nullptr, 0), diagnostics_(diagnostics) {}

  int openfile(const Opened& input, uint16_t options) {
    this->close();
    this->options_ = options;
    source_ = input.source.get();
    return this->open(nullptr, input.file.get(), kReadMode);
  }

  // Every byte the reader reads comes through here.  With a source, the
  // bytes come from it, in the same ranges as the window would give them:
  // no more than the window holds, nothing beyond the file.
  unsigned char* peek(uint16_t length) override {
    if (!source_) return Base::peek(length);
    if (length > this->bufsize()) return nullptr;
    return const_cast<unsigned char*>(source_->at(this->pos_, length));
  }
  // read() failed for a reason worth an exception.  The merger fails without
  // a message for a header that announces no track; like the plain reader,
  // take that file as read.
  bool readfailed(int result) const {
    if (result) return false;
    return !(diagnostics_.errors.empty() && this->ntracks_ <= 0);
  }

  void error(const char* text) override { diagnostics_.adderror(text); }
  void warning(const char* text) override { diagnostics_.addwarning(text); }

protected:
  Diagnostics& diagnostics_;
  ByteSource* source_ = nullptr;
};

// Reads `length` bytes of `file` at `pos` for a meta event too large for the
// window, leaving the file's position as it was.
std::string fileregion(FILE* file, int32_t pos, int32_t length) {
  std::string bytes;
  if (!file || pos < 0 || length <= 0) return bytes;
  const long saved = std::ftell(file);
  if (std::fseek(file, pos, SEEK_SET) == 0) {
    bytes.resize(static_cast<std::size_t>(length));
    bytes.resize(std::fread(&bytes[0], 1, bytes.size(), file));
  }
  if (saved >= 0) std::fseek(file, saved, SEEK_SET);
  return bytes;
}

class SummaryReader : public Gathering<SmfReader> {
public:
  SummaryReader(Summary& summary, Diagnostics& diagnostics)
      : Gathering(diagnostics), summary_(summary) {}

  void header(int16_t format, int16_t ntracks, int16_t unitsperbeat) override {
    summary_.format = format;
    summary_.ntracks = ntracks;
    summary_.division = unitsperbeat;
  }
  void track(int16_t, int32_t, int16_t) override {
    summary_.tracknames.emplace_back();
    named_ = false;
  }
  void text(int16_t type, uint16_t length, const char*, const unsigned char* data) override {
    constexpr int16_t kTrackName = 0x03;
    if (type != kTrackName || named_ || summary_.tracknames.empty()) return;
    named_ = true;
    if (data) summary_.tracknames.back().assign(reinterpret_cast<const char*>(data), length);
  }
  void tempo(uint32_t msperbeat) override {
    summary_.tempos.push_back({tracknumber_, {}, ticks_, 0, msperbeat});
  }

private:
  Summary& summary_;
  bool named_ = false;
};

// Channel messages in file order, track after track, timed by the tempo
// map of the whole file.
class EventReader : public Gathering<SmfReader> {
public:
  EventReader(std::vector<EventRecord>& records, const TempoMap& tempomap, FILE* file,
              Diagnostics& diagnostics)
      : Gathering(diagnostics), records_(records), clock_(tempomap, file) {}

  void event(int16_t status, uint16_t length, const unsigned char* data) override {
    if (status >= 0xF0 || !data || length == 0) return;
    records_.push_back({tracknumber_, {}, ticks_, clock_.ms(ticks_), static_cast<uint8_t>(status), data[0],
                        static_cast<uint8_t>(length > 1 ? data[1] : 0), 0});
  }

private:
  std::vector<EventRecord>& records_;
  TempoMap::Cursor clock_;
};

class MetaReader : public Gathering<SmfReader> {
public:
  MetaReader(std::vector<MetaRecord>& records, Diagnostics& diagnostics)
      : Gathering(diagnostics), records_(records) {}

  void meta(int16_t type, uint16_t length, const unsigned char* data) override {
    records_.push_back({tracknumber_, ticks_, type,
                        data ? std::string(reinterpret_cast<const char*>(data), length) : std::string()});
  }
  void filemeta(int16_t type, FILE* file, int32_t pos, int32_t length) override {
    records_.push_back({tracknumber_, ticks_, type, fileregion(file, pos, length)});
  }
  void endoftrack() override {
    constexpr int16_t kEndOfTrack = 0x2F;
    records_.push_back({tracknumber_, ticks_, kEndOfTrack, std::string()});
  }

private:
  std::vector<MetaRecord>& records_;
};

class NoteReader : public Gathering<SmfNotes> {
public:
  NoteReader(std::vector<NoteRecord>& records, Diagnostics& diagnostics)
      : Gathering(diagnostics), records_(records) {}

  void note(const SmfNote& n) override {
    records_.push_back({n.track_, static_cast<uint8_t>(n.channel_), static_cast<uint8_t>(n.key_),
                        static_cast<uint8_t>(n.velocity_), static_cast<uint8_t>(n.release_), n.unended_, 0,
                        n.start_, n.end_, n.startms_, n.endms_});
  }

private:
  std::vector<NoteRecord>& records_;
};

}  // namespace

// -------------------------------------------------------------- tempo map

int Clock::setup(FILE* file) {
  close();
  if (!file) return 0;
  open(nullptr, file, kReadMode);
  const int ok = readheader();
  defaulttempo_ = msperbeat_;
  // Only the members the header set are needed from here on.
  close();
  return ok;
}

void Clock::advance(uint32_t tempo, uint32_t delta, uint32_t& ms, uint32_t& remainder) {
  constexpr uint32_t kStep = 999;
  msperbeat_ = tempo;
  while (delta > 0) {
    const uint32_t step = std::min(delta, kStep);
    mstime_ = ms;
    msremainder_ = remainder;
    addticks(step, ms, remainder);
    delta -= step;
  }
}

TempoMap::TempoMap(Clock& clock, std::vector<TempoRecord>& changes) {
  std::stable_sort(changes.begin(), changes.end(),
                   [](const TempoRecord& a, const TempoRecord& b) { return a.tick < b.tick; });
  segments_.push_back({0, clock.defaulttempo(), 0, 0});
  for (TempoRecord& change : changes) {
    Segment next = segments_.back();
    clock.advance(next.tempo, change.tick - next.tick, next.ms, next.remainder);
    next.tick = change.tick;
    next.tempo = change.tempo;
    change.ms = next.ms;
    segments_.push_back(next);
  }
}

TempoMap::Cursor::Cursor(const TempoMap& map, FILE* file) : map_(map) {
  ready_ = !map_.segments_.empty() && clock_.setup(file);
  restart();
}

void TempoMap::Cursor::restart() {
  segment_ = 0;
  tick_ = 0;
  ms_ = 0;
  remainder_ = 0;
}

uint32_t TempoMap::Cursor::ms(uint32_t tick) {
  if (!ready_) return 0;
  const std::vector<Segment>& segments = map_.segments_;
  if (tick < tick_) restart();
  bool moved = false;
  while (segment_ + 1 < segments.size() && segments[segment_ + 1].tick <= tick) {
    ++segment_;
    moved = true;
  }
  if (moved) {
    tick_ = segments[segment_].tick;
    ms_ = segments[segment_].ms;
    remainder_ = segments[segment_].remainder;
  }
  clock_.advance(segments[segment_].tempo, tick - tick_, ms_, remainder_);
  tick_ = tick;
  return ms_;
}

// ----------------------------------------------------------------- passes

int summarize(const Opened& input, Summary& summary, Diagnostics& diagnostics) {
  SummaryReader reader(summary, diagnostics);
  // Channel messages undecoded: the summary needs none of them.
  reader.openfile(input, kRawChannel);
  const int result = reader.read();
  Clock clock;
  clock.setup(input.file.get());
  summary.tempomap = TempoMap(clock, summary.tempos);
  return !reader.readfailed(result);
}

// Sorts `records` by key(record), a 32-bit number, keeping the order of
// records with equal keys: a radix sort, 16 bits at a time, with as many
// passes as the largest key needs (one below 65536).
template <class Record, class Key>
void stablesort(std::vector<Record>& records, Key key) {
  uint32_t largest = 0;
  for (const Record& r : records) largest = std::max<uint32_t>(largest, key(r));
  std::vector<Record> sorted(records.size());
  std::vector<std::size_t> place(1u << 16);
  for (unsigned shift = 0; shift < 32 && (shift == 0 || (largest >> shift) != 0); shift += 16) {
    std::fill(place.begin(), place.end(), 0);
    for (const Record& r : records) ++place[(key(r) >> shift) & 0xFFFFu];
    std::size_t start = 0;
    for (std::size_t& p : place) start += std::exchange(p, start);
    for (const Record& r : records) sorted[place[(key(r) >> shift) & 0xFFFFu]++] = r;
    records.swap(sorted);
  }
}

int collectevents(const Opened& input, bool merged, const TempoMap& tempomap,
                  std::vector<EventRecord>& records, Diagnostics& diagnostics) {
  EventReader reader(records, tempomap, input.file.get(), diagnostics);
  reader.openfile(input, kRawChannel);
  // A channel message takes 2 to 4 bytes: room for most files at once.
  records.reserve(static_cast<std::size_t>(std::max(reader.midilength(), 0)) / 3);
  const int ok = !reader.readfailed(reader.read());
  // File order is track order, so sorted by tick, keeping that order for
  // equal ticks, the events come as the merging reader delivers them.
  if (ok && merged) stablesort(records, [](const EventRecord& r) { return r.tick; });
  return ok;
}

int collectmeta(const Opened& input, std::vector<MetaRecord>& records, Diagnostics& diagnostics) {
  MetaReader reader(records, diagnostics);
  reader.openfile(input, SmfReader::rawmeta);
  return !reader.readfailed(reader.read());
}

int collectnotes(const Opened& input, std::vector<NoteRecord>& records, Diagnostics& diagnostics) {
  NoteReader reader(records, diagnostics);
  reader.openfile(input, 0);
  // A note takes two channel messages of 2 to 4 bytes each.
  records.reserve(static_cast<std::size_t>(std::max(reader.midilength(), 0)) / 6);
  const int ok = !reader.readfailed(reader.read());
  // Notes come as they end; order them by their start, ties by track, and
  // notes of one start and track as they ended.
  stablesort(records, [](const NoteRecord& r) { return static_cast<uint32_t>(static_cast<uint16_t>(r.track)); });
  stablesort(records, [](const NoteRecord& r) { return r.start; });
  return ok;
}

int64_t countevents(const Opened& input) {
  // The benchmark's counting reader, opened on the stream as a program
  // would open it, through the window of SmfFile.
  struct Counting : CountingReader {
    Counting() : CountingReader(nullptr) {}
  } reader;
  reader.close();
  reader.open(nullptr, input.file.get(), kReadMode);
  if (!reader.read()) return -1;
  return static_cast<int64_t>(reader.events());
}

// ---------------------------------------------------------- event stream

// Time order: the merging reader driven one time step at a time.
class EventStream::Merged : public Gathering<SmfMerger> {
public:
  explicit Merged(Diagnostics& diagnostics) : Gathering(diagnostics) {}

  // 1 while more may follow, 0 once the merge is over (see failed()).
  int fill(std::vector<EventRecord>& out, std::size_t limit) {
    if (!started_) {
      started_ = true;
      if (!readstart()) {
        failed_ = readfailed(0);
        return 0;
      }
    }
    out_ = &out;
    int more = 1;
    while (out.size() < limit) {
      if (trackended_ || abort_ || !readstep()) {
        failed_ = abort_ != 0;
        if (!failed_) readfinish();
        more = 0;
        break;
      }
    }
    out_ = nullptr;
    return more;
  }
  bool failed() const { return failed_; }

  void event(int16_t status, uint16_t length, const unsigned char* data) override {
    if (status >= 0xF0 || !data || length == 0 || !out_) return;
    out_->push_back({tracknumber_, {}, ticks_, mstime_, static_cast<uint8_t>(status), data[0],
                     static_cast<uint8_t>(length > 1 ? data[1] : 0), 0});
  }

private:
  bool started_ = false;
  bool failed_ = false;
  std::vector<EventRecord>* out_ = nullptr;
};

// File order: the plain reader reads the whole file on a thread of its own
// and hands its events over a batch at a time, waiting while the last batch
// has not been taken; so it holds two batches at most, and the consumer
// decides how far it reads.  Timed by the tempo map, as events() is.
class EventStream::Plain : public Gathering<SmfReader> {
public:
  Plain(const TempoMap& tempomap, FILE* file, std::size_t limit)
      : Gathering(own_), clock_(tempomap, file), limit_(limit) {}

  ~Plain() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // (Not start(): that is the reader's callback for a Start message.)
  void launch() {
    worker_ = std::thread([this] {
      const int ok = !readfailed(read());
      handover(true, ok);
    });
  }

  int fill(std::vector<EventRecord>& out, Diagnostics& diagnostics) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty() || finished_; });
    out.swap(ready_);
    ready_.clear();
    for (std::string& text : warnings_) diagnostics.addwarning(text.c_str());
    diagnostics.droppedwarnings += std::exchange(dropped_, 0);
    warnings_.clear();
    const bool over = finished_ && ready_.empty();
    if (over) {
      for (std::string& text : errors_) diagnostics.adderror(text.c_str());
      errors_.clear();
    }
    changed_.notify_all();
    return over ? 0 : 1;
  }
  bool failed() const { return failed_; }

  void event(int16_t status, uint16_t length, const unsigned char* data) override {
    if (status >= 0xF0 || !data || length == 0) return;
    batch_.push_back({tracknumber_, {}, ticks_, clock_.ms(ticks_), static_cast<uint8_t>(status), data[0],
                      static_cast<uint8_t>(length > 1 ? data[1] : 0), 0});
    if (batch_.size() >= limit_) handover(false, true);
  }

private:
  // Passes the batch (and what the reader reported) to the consumer once it
  // took the one before; stops the read when the consumer is gone.
  void handover(bool last, bool ok) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ready_.empty() || cancelled_; });
    if (cancelled_) {
      abort_ = 1;
      batch_.clear();
      return;
    }
    ready_.swap(batch_);
    batch_.clear();
    for (std::string& text : own_.warnings) warnings_.push_back(std::move(text));
    own_.warnings.clear();
    dropped_ += std::exchange(own_.droppedwarnings, 0);
    if (last) {
      errors_ = std::move(own_.errors);
      failed_ = !ok;
      finished_ = true;
    }
    changed_.notify_all();
  }

  Diagnostics own_;  // written by the worker alone
  TempoMap::Cursor clock_;
  std::size_t limit_;
  std::vector<EventRecord> batch_;
  std::thread worker_;
  // Shared with the consumer, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EventRecord> ready_;
  std::vector<std::string> warnings_;
  std::vector<std::string> errors_;
  std::size_t dropped_ = 0;
  bool finished_ = false;
  bool failed_ = false;
  bool cancelled_ = false;
};

EventStream::EventStream(const Opened& input, bool merged, const TempoMap* tempomap,
                         Diagnostics& diagnostics, std::size_t limit)
    : limit_(limit) {
  if (merged) {
    merged_ = std::make_unique<Merged>(diagnostics);
    merged_->openfile(input, kRawChannel);
  } else {
    static const TempoMap none;
    plain_ = std::make_unique<Plain>(tempomap ? *tempomap : none, input.file.get(), limit);
    plain_->openfile(input, kRawChannel);
    plain_->launch();
  }
}

EventStream::~EventStream() = default;

int EventStream::fill(std::vector<EventRecord>& out, Diagnostics& diagnostics) {
  if (done_) return 0;
  const int more = merged_ ? merged_->fill(out, limit_) : plain_->fill(out, diagnostics);
  if (!more) {
    done_ = true;
    failed_ = merged_ ? merged_->failed() : plain_->failed();
  }
  return more;
}

// ---------------------------------------------------------------- writing

GatheringWriter::GatheringWriter(const char* path, Diagnostics& diagnostics)
    : SmfWriter(path), diagnostics_(diagnostics) {}
void GatheringWriter::error(const char* text) { diagnostics_.adderror(text); }
void GatheringWriter::warning(const char* text) { diagnostics_.addwarning(text); }

int writenotes(const char* path, int16_t division, const NoteColumns& notes,
               const TempoColumns& tempos, Diagnostics& diagnostics) {
  int16_t ntracks = 1;
  for (std::size_t i = 0; i < notes.count; ++i) ntracks = std::max(ntracks, notes.track[i]);

  // One entry per tempo change, note-on and note-off, sorted by tick.  At
  // equal ticks a tempo change comes first (it governs what sounds then),
  // then the note-offs of notes begun earlier, then the note-ons, and last
  // the note-offs of notes that last no tick: read back, every note-off then
  // ends the note it ended here (the oldest sounding one of its key).
  enum Kind : uint8_t { kTempo, kOff, kOn, kEmptyOff };
  struct Edge {
    uint32_t tick;
    Kind kind;
    std::size_t index;
  };
  std::vector<std::vector<Edge>> edges(static_cast<std::size_t>(ntracks));
  for (std::size_t i = 0; i < tempos.count; ++i) edges[0].push_back({tempos.tick[i], kTempo, i});
  for (std::size_t i = 0; i < notes.count; ++i) {
    if (notes.track[i] < 1) continue;
    std::vector<Edge>& track = edges[static_cast<std::size_t>(notes.track[i] - 1)];
    track.push_back({notes.start[i], kOn, i});
    if (notes.end[i] > notes.start[i]) {
      track.push_back({notes.end[i], kOff, i});
    } else {
      track.push_back({notes.start[i], kEmptyOff, i});
    }
  }

  errno = 0;
  GatheringWriter writer(path, diagnostics);
  if (!writer.file()) {
    if (errno == 0) errno = EIO;
    return 0;
  }
  writer.header(ntracks > 1 ? 1 : 0, ntracks, division);
  for (std::vector<Edge>& track : edges) {
    std::stable_sort(track.begin(), track.end(), [](const Edge& a, const Edge& b) {
      return a.tick != b.tick ? a.tick < b.tick : a.kind < b.kind;
    });
    writer.track();
    uint32_t now = 0;
    for (const Edge& edge : track) {
      writer.time(edge.tick - now);
      now = edge.tick;
      const std::size_t i = edge.index;
      switch (edge.kind) {
        case kTempo:
          writer.tempo(tempos.tempo[i]);
          break;
        case kOff:
        case kEmptyOff:
          writer.noteoff(notes.channel[i], notes.key[i], notes.release[i]);
          break;
        case kOn:
          writer.noteon(notes.channel[i], notes.key[i], notes.velocity[i]);
          break;
      }
    }
    writer.endtrack();
  }
  writer.finish();
  return diagnostics.errors.empty() ? 1 : 0;
}

}  // namespace pyvarnix
