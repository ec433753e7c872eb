#include "passes.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>


#include <sys/mman.h>
#include <sys/stat.h>

#include "gathering.h"
#include "varnix/smfmerger.h"
#include "varnix/smfnotes.h"
#include "varnix/smfnotepairer.h"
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

// -------------------------------------------------------------- memory

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
}  // namespace

void* allocatelarge(std::size_t bytes) {
  void* block = nullptr;
  if (bytes >= kLargeBlock && bytes <= std::size_t(-1) - kHugePage) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    block = std::aligned_alloc(kHugePage, rounded);
#ifdef MADV_HUGEPAGE
    // Only a hint: without huge pages the block works as any other.
    if (block) ::madvise(block, rounded, MADV_HUGEPAGE);
#endif
  } else {
    block = std::malloc(bytes == 0 ? 1 : bytes);
  }
  if (!block) throw std::bad_alloc();
  return block;
}

void freelarge(void* block) noexcept { std::free(block); }

// ------------------------------------------------------------------ input

Input Input::frompath(std::string path) {
  Input input;
  input.path_ = std::move(path);
  return input;
}

Input Input::frombytes(Bytes bytes) {
  Input input;
  input.bytes_ = std::make_shared<const Bytes>(std::move(bytes));
  return input;
}

bool Input::load() {
  if (bytes_) return true;
  FilePtr file(std::fopen(path_.c_str(), "rb"));
  if (!file) return false;
  Bytes bytes;
  // A regular file is read at once into a block of its size; anything else
  // (a pipe, a device) as it comes.
  struct stat status;
  if (::fstat(::fileno(file.get()), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
      status.st_size <= std::numeric_limits<int32_t>::max()) {
    bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
  }
  unsigned char chunk[1 << 16];
  std::size_t got;
  while (!std::ferror(file.get()) && bytes.size() <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) &&
         (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  if (std::ferror(file.get())) {
    if (errno == 0) errno = EIO;
    return false;
  }
  // File offsets of the library are 32-bit signed.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    errno = EFBIG;
    return false;
  }
  bytes_ = std::make_shared<const Bytes>(std::move(bytes));
  return true;
}

Opened Input::open() const {
  Opened opened;
  if (!bytes_) {
    // Read through the window of SmfFile and its read-ahead.
    opened.file.reset(std::fopen(path_.c_str(), "rb"));
    return opened;
  }
  // The readers read the bytes where they are; the stream over them serves
  // what reads a stream (the clocks that time events, the counting reader).
  // fmemopen refuses a size of 0.
  if (bytes_->empty()) {
    opened.file.reset(std::tmpfile());
  } else {
    // Read mode never writes through the stream.
    opened.file.reset(::fmemopen(const_cast<unsigned char*>(bytes_->data()), bytes_->size(), "rb"));
  }
  // No bytes: the empty stream serves, and the reader reports it as it
  // reports an empty file.
  if (opened.file && !bytes_->empty()) opened.bytes = bytes_;
  return opened;
}

// --------------------------------------------------------------- readers

namespace {
// The pass that read() makes: the header, each track's first name, the
// tempo changes.
class SummaryReader : public Gathering<SmfReader> {
public:
  SummaryReader(Summary& summary, Diagnostics& diagnostics, const Opened& input)
      : Gathering(diagnostics, input), summary_(summary) {}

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

// The summary's pass that also pairs the notes, track by track, with the
// library's pairer (varnix/smfnotepairer.h): notes() then only times and
// orders them.
class PairingReader : public SummaryReader {
public:
  PairingReader(Summary& summary, Diagnostics& diagnostics, const Opened& input, PairedNotes& out)
      : SummaryReader(summary, diagnostics, input), pairer_(out) {}

  void track(int16_t number, int32_t length, int16_t channel) override {
    SummaryReader::track(number, length, channel);
    pairer_.begintrack(tracknumber_);
  }
  void noteon(int16_t channel, int16_t note, int16_t velocity) override {
    pairer_.noteon(channel, note, velocity, ticks_);
  }
  void noteoff(int16_t channel, int16_t note, int16_t velocity) override {
    pairer_.noteoff(channel, note, velocity, ticks_);
  }
  void endtrack(int16_t) override { pairer_.endtrack(ticks_); }

private:
  varnix::SmfNotePairer pairer_;
};

// Channel messages in file order, track after track, timed by the tempo
// map of the whole file.
class EventReader : public Gathering<SmfReader> {
public:
  EventReader(Events& records, const TempoMap& tempomap, const Opened& input,
              Diagnostics& diagnostics)
      : Gathering(diagnostics, input), records_(records), clock_(tempomap, input.file.get()) {}

  void track(int16_t, int32_t, int16_t) override { tracks_.push_back(records_.size()); }
  void event(int16_t status, uint16_t length, const unsigned char* data) override {
    if (status >= 0xF0 || !data || length == 0) return;
    add(static_cast<uint8_t>(status), data[0], length > 1 ? data[1] : 0);
  }
  // Notes come decoded, the reader's quickest way; the status byte as
  // stored (a note-on of velocity 0 stays one) is the running status.
  void noteon(int16_t, int16_t note, int16_t velocity) override { addnote(note, velocity); }
  void noteoff(int16_t, int16_t note, int16_t velocity) override { addnote(note, velocity); }
  // Where each track's events begin in the records, and whether each
  // track's ticks rose.
  const std::vector<std::size_t>& tracks() const { return tracks_; }
  bool ordered() const { return ordered_; }

private:
  void addnote(int16_t note, int16_t velocity) {
    add(static_cast<uint8_t>(runningstatus_), static_cast<uint8_t>(note), static_cast<uint8_t>(velocity));
  }
  void add(uint8_t status, uint8_t data1, uint8_t data2) {
    if (records_.size() > tracks_.back() && ticks_ < records_.back().tick) ordered_ = false;
    records_.push_back({tracknumber_, {}, ticks_, clock_.ms(ticks_), status, data1, data2, 0});
  }

  std::vector<std::size_t> tracks_;
  bool ordered_ = true;
  Events& records_;
  TempoMap::Cursor clock_;
};

class MetaReader : public Gathering<SmfReader> {
public:
  MetaReader(std::vector<MetaRecord>& records, Diagnostics& diagnostics, const Opened& input)
      : Gathering(diagnostics, input), records_(records) {}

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
  NoteReader(Notes& records, Diagnostics& diagnostics, const Opened& input)
      : Gathering(diagnostics, input), records_(records) {}

  void note(const SmfNote& n) override {
    records_.push_back({n.track_, static_cast<uint8_t>(n.channel_), static_cast<uint8_t>(n.key_),
                        static_cast<uint8_t>(n.velocity_), static_cast<uint8_t>(n.release_), n.unended_, 0,
                        n.start_, n.end_, n.startms_, n.endms_});
  }

private:
  Notes& records_;
};

}  // namespace

// ----------------------------------------------------------------- passes

int summarize(const Opened& input, Summary& summary, Diagnostics& diagnostics, PairedNotes* notes) {
  int result;
  int failed;
  if (notes) {
    PairingReader reader(summary, diagnostics, input, *notes);
    // Channel messages undecoded, but for the notes.
    reader.openfile(input, kRawChannel & ~SmfReader::rawnote);
    // A note takes two channel messages of 2 to 4 bytes each.
    notes->notes.reserve(static_cast<std::size_t>(std::max(reader.midilength(), 0)) / 6);
    result = reader.read();
    failed = reader.readfailed(result);
  } else {
    SummaryReader reader(summary, diagnostics, input);
    reader.openfile(input, kRawChannel);
    result = reader.read();
    failed = reader.readfailed(result);
  }
  Clock clock;
  clock.setup(input.file.get());
  // The changes in the merging reader's order (by tick, ties in track
  // order: a stable sort of the file order), each timed by the map.
  std::stable_sort(summary.tempos.begin(), summary.tempos.end(),
                   [](const TempoRecord& a, const TempoRecord& b) { return a.tick < b.tick; });
  std::vector<varnix::SmfTempoChange> changes;
  changes.reserve(summary.tempos.size());
  for (const TempoRecord& r : summary.tempos) changes.push_back({r.tick, r.tempo, 0});
  summary.tempomap = TempoMap(clock, changes);
  for (std::size_t i = 0; i < changes.size(); ++i) summary.tempos[i].ms = changes[i].ms;
  return !failed;
}

namespace {

// Putting records in time order when they come as runs, each already in
// time order (the tracks of a file, one after the other): by key, ties in
// run order and then in their order within the run, as the merging reader
// delivers them.  The key is a record's tick (`start` of a note, `tick` of an
// event).
inline uint32_t keyof(const PairedNotes::Note& n) { return n.start; }
inline uint32_t keyof(const NoteRecord& r) { return r.start; }
inline uint32_t keyof(const EventRecord& r) { return r.tick; }

// Sorts by key, keeping the order of records of one key.
template <class Record>
void sortbykey(Record* first, Record* last) {
  auto earlier = [](const Record& a, const Record& b) { return keyof(a) < keyof(b); };
  if (last - first > 16) {
    std::stable_sort(first, last, earlier);
    return;
  }
  for (Record* i = first + 1; i < last; ++i) {
    const Record moved = *i;
    Record* k = i;
    for (; k > first && earlier(moved, k[-1]); --k) *k = k[-1];
    *k = moved;
  }
}

// The same for records nearly in order, as long as fewer than `budget`
// moves do it; false (the records partly sorted) when they do not.
template <class Record>
bool insertbykey(Record* first, Record* last, uint64_t budget) {
  for (Record* i = first + 1; i < last; ++i) {
    if (keyof(*i) >= keyof(i[-1])) continue;
    const Record moved = *i;
    Record* k = i;
    for (; k > first && keyof(moved) < keyof(k[-1]); --k) *k = k[-1];
    *k = moved;
    const auto moves = static_cast<uint64_t>(i - k);
    if (moves >= budget) return false;
    budget -= moves;
  }
  return true;
}

// The runs that hold records: where each begins and ends in the input.
struct Runs {
  std::vector<std::size_t> first, last;
  std::vector<std::size_t> index;  // the run's place among all runs, empty ones included
  // Every run in time order: false when a track's tick count wrapped past
  // 2^32, and then the records are simply sorted.
  bool ordered = true;
};

Runs nonempty(const std::vector<std::size_t>& starts, std::size_t total, bool ordered) {
  Runs runs;
  runs.ordered = ordered;
  for (std::size_t run = 0; run < starts.size(); ++run) {
    const std::size_t end = run + 1 < starts.size() ? starts[run + 1] : total;
    if (starts[run] >= end) continue;
    runs.first.push_back(starts[run]);
    runs.last.push_back(end);
    runs.index.push_back(run);
  }
  return runs;
}

// One share of the work, for one thread: the records of a span of time.
struct Span {
  std::vector<std::size_t> next;  // per run: the first record not yet placed
  std::size_t out = 0;            // where the share's records go in the output
  uint64_t from = 0;              // its keys, or for a single run its records by index
  uint64_t to = 0;
};

// Counts the records of each slice of time by bucket of 2^shift ticks,
// places them by bucket, then sorts each bucket by key (stably: with the
// runs taken in order, ties keep run order and then their order).  Each
// slice, once in order, goes to finish(first, last) while still in the
// cache.
constexpr uint64_t kBuckets = 4096;  // per slice

template <class In, class Out, class Convert, class Finish>
void sortslices(const In* in, const Runs& runs, unsigned shift, Span& span, Out* output, Convert convert,
                Finish& finish) {
  std::vector<uint32_t> at(kBuckets);
  std::vector<std::size_t> upto(runs.first.size());
  std::vector<std::size_t>& next = span.next;
  Out* out = output + span.out;
  const uint64_t width = kBuckets << shift;
  for (uint64_t base = span.from; base < span.to; base += width) {
    std::fill(at.begin(), at.end(), 0);
    const uint64_t limit = std::min(base + width, span.to);
    for (std::size_t run = 0; run < next.size(); ++run) {
      std::size_t i = next[run];
      for (; i < runs.last[run] && keyof(in[i]) < limit; ++i) ++at[(keyof(in[i]) - base) >> shift];
      upto[run] = i;
    }
    uint32_t sum = 0;
    for (uint32_t& count : at) sum += std::exchange(count, sum);
    for (std::size_t run = 0; run < next.size(); ++run) {
      for (std::size_t i = next[run]; i < upto[run]; ++i) {
        out[at[(keyof(in[i]) - base) >> shift]++] = convert(in[i], run);
      }
      next[run] = upto[run];
    }
    if (shift > 0 && !insertbykey(out, out + sum, 8 * uint64_t{sum})) {
      // Many records of one bucket out of order: bucket by bucket.
      uint32_t begin = 0;
      for (const uint32_t end : at) {  // each bucket's end, now
        if (end - begin > 1) sortbykey(out + begin, out + end);
        begin = end;
      }
    }
    finish(out, out + sum);
    out += sum;
  }
}

// Puts the `total` records of the runs of `in` in time order into `out`,
// converted by convert(record, run), sharing the work among one thread per
// finisher: finishers[i](first, last) sees each stretch of share i once it
// is in order, stretch after stretch in time order.
template <class In, class Out, class Convert, class Finish>
void sortruns(const In* in, std::size_t total, const Runs& runs, Out* out, Convert convert,
              std::vector<Finish>& finishers) {
  const std::size_t nruns = runs.first.size();
  if (nruns == 0) return;
  uint64_t first = UINT64_MAX, final = 0;
  for (std::size_t run = 0; run < nruns; ++run) {
    first = std::min<uint64_t>(first, keyof(in[runs.first[run]]));
    final = std::max<uint64_t>(final, keyof(in[runs.last[run] - 1]));
  }
  const std::size_t nshares = finishers.size();
  std::vector<Span> spans(nshares);
  // Counting by key in buckets of 2^shift ticks, with about as many buckets
  // as records.
  unsigned shift = 0;
  while (shift < 24 && ((final - first) >> shift) > 2 * uint64_t{total}) ++shift;
  const uint64_t width = kBuckets << shift;
  const uint64_t slices = ((final - first) >> shift) / kBuckets + 1;
  std::function<void(std::size_t)> work;
  if (nruns == 1 && runs.ordered) {
    // One run: in order already.
    for (std::size_t i = 0; i < nshares; ++i) {
      spans[i].from = total * i / nshares;
      spans[i].to = total * (i + 1) / nshares;
    }
    work = [&](std::size_t i) {
      const std::size_t from = runs.first[0] + spans[i].from, to = runs.first[0] + spans[i].to;
      Out* place = out + spans[i].from;
      for (std::size_t k = from; k < to; ++k) place[k - from] = convert(in[k], 0);
      finishers[i](place, place + (to - from));
    };
  } else if (runs.ordered && slices * (kBuckets + nruns) <= 16 * uint64_t{total}) {
    for (std::size_t i = 0; i < nshares; ++i) {
      Span& span = spans[i];
      span.from = first + slices * i / nshares * width;
      span.to = i + 1 == nshares ? final + 1 : first + slices * (i + 1) / nshares * width;
      span.next.resize(nruns);
      for (std::size_t run = 0; run < nruns; ++run) {
        span.next[run] = static_cast<std::size_t>(
            std::lower_bound(in + runs.first[run], in + runs.last[run], span.from,
                             [](const In& r, uint64_t tick) { return keyof(r) < tick; }) -
            in);
        span.out += span.next[run] - runs.first[run];
      }
    }
    work = [&](std::size_t i) { sortslices(in, runs, shift, spans[i], out, convert, finishers[i]); };
  } else {
    // Few records, or records far apart: run after run, then sorted by key.
    Out* place = out;
    for (std::size_t run = 0; run < nruns; ++run) {
      for (std::size_t k = runs.first[run]; k < runs.last[run]; ++k) *place++ = convert(in[k], run);
    }
    sortbykey(out, place);
    finishers[0](out, place);
    return;
  }
  std::vector<std::thread> threads;
  std::vector<std::size_t> here{0};  // the shares this thread does itself
  for (std::size_t i = 1; i < nshares; ++i) {
    try {
      threads.emplace_back(work, i);
    } catch (const std::system_error&) {
      here.push_back(i);  // no thread to be had: done here instead
    }
  }
  for (const std::size_t i : here) work(i);
  for (std::thread& thread : threads) thread.join();
}

// Threads for putting `total` records in order: a large file's share among
// up to four.
std::size_t sharesfor(std::size_t total) {
  constexpr std::size_t kPerShare = std::size_t{1} << 18;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({std::size_t{4}, cores, total / kPerShare + 1});
}

// Notes in order of their start are timed by one cursor that follows the
// starts; most ends are counted on from their start, the others take a
// cursor of their own.
class NoteTimer {
public:
  NoteTimer(const TempoMap& map, FILE* file)
      : starts_(std::make_unique<TempoMap::Cursor>(map, file)), ends_(std::make_unique<TempoMap::Cursor>(map, file)) {}
  void operator()(NoteRecord* from, NoteRecord* to) {
    for (NoteRecord* r = from; r < to; ++r) {
      r->startms = starts_->ms(r->start);
      uint32_t endms;
      if (!starts_->ahead(r->end, endms)) endms = ends_->ms(r->end);
      r->endms = std::max(endms, r->startms);
    }
  }

private:
  std::unique_ptr<TempoMap::Cursor> starts_;
  std::unique_ptr<TempoMap::Cursor> ends_;
};

}  // namespace

Notes ordernotes(const Opened& input, const TempoMap& tempomap, PairedNotes&& paired) {
  using Note = PairedNotes::Note;
  std::vector<std::size_t> starts;
  for (const PairedNotes::Run& run : paired.runs) starts.push_back(run.first);
  const Runs runs = nonempty(starts, paired.notes.size(), paired.ordered);
  std::vector<int16_t> tracks;
  for (const std::size_t run : runs.index) tracks.push_back(paired.runs[run].track);
  Notes records;
  records.resize(paired.notes.size());
  std::vector<NoteTimer> timers;
  for (std::size_t i = sharesfor(records.size()); i > 0; --i) timers.emplace_back(tempomap, input.file.get());
  sortruns(
      paired.notes.data(), paired.notes.size(), runs, records.data(),
      [&tracks](const Note& n, std::size_t run) {
        return NoteRecord{tracks[run], static_cast<uint8_t>((n.slot >> 7) & 0x0F), static_cast<uint8_t>(n.slot & 0x7F),
                          n.velocity, n.release, static_cast<uint8_t>(n.slot & PairedNotes::kUnended ? 1 : 0), 0,
                          n.start, n.end, 0, 0};
      },
      timers);
  // The notes are held twice until here only.
  paired = PairedNotes();
  return records;
}

void mergeruns(Events& records, const std::vector<std::size_t>& starts) {
  Events sorted;
  sorted.resize(records.size());
  auto none = [](EventRecord*, EventRecord*) {};
  std::vector<decltype(none)> finishers(sharesfor(records.size()), none);
  sortruns(records.data(), records.size(), nonempty(starts, records.size(), true), sorted.data(),
           [](const EventRecord& r, std::size_t) { return r; }, finishers);
  records.swap(sorted);
}

int collectmeta(const Opened& input, std::vector<MetaRecord>& records, Diagnostics& diagnostics) {
  MetaReader reader(records, diagnostics, input);
  reader.openfile(input, SmfReader::rawmeta);
  return !reader.readfailed(reader.read());
}

int collectmergednotes(const Opened& input, Notes& records, Diagnostics& diagnostics) {
  NoteReader reader(records, diagnostics, input);
  reader.openfile(input, 0);
  // A note takes two channel messages of 2 to 4 bytes each.
  records.reserve(static_cast<std::size_t>(std::max(reader.midilength(), 0)) / 6);
  const int ok = !reader.readfailed(reader.read());
  // Notes come as they end; order them by their start, ties by track, and
  // notes of one start and track as they ended.
  std::stable_sort(records.begin(), records.end(), [](const NoteRecord& a, const NoteRecord& b) {
    return a.start != b.start ? a.start < b.start
                              : static_cast<uint16_t>(a.track) < static_cast<uint16_t>(b.track);
  });
  return ok;
}

int collectnotes(const Opened& input, const Summary& summary, Notes& records,
                 Diagnostics& diagnostics) {
  Summary again;
  PairedNotes paired;
  const int ok = summarize(input, again, diagnostics, &paired);
  records = ordernotes(input, summary.tempomap, std::move(paired));
  return ok;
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
