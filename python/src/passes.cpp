#include "passes.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gathering.h"
#include "varnix/smfmerger.h"
#include "varnix/smfnotes.h"
#include "varnix/smfnoteorder.h"
#include "varnix/smfnotepairer.h"
#include "varnix/smfreader.h"
#include "varnix/smfwriter.h"

namespace pyvarnix {

Thresholds& thresholds() {
  static Thresholds current;
  return current;
}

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
constexpr std::size_t kLargeBlock = std::size_t{1} << 23;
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

void prefault(void* first, void* last) noexcept {
#ifdef MADV_POPULATE_WRITE
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(first) / page * page;
  const auto to = reinterpret_cast<std::uintptr_t>(last) / page * page;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)first;
  (void)last;
#endif
}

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

namespace {
// Reads up to `size` bytes, fewer only at the end of the file; false with
// errno set on failure.
bool readfully(int fd, unsigned char* into, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, into + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == 0) errno = EIO;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

bool Input::load() {
  if (bytes_) return true;
  // The descriptor alone, without a stream's buffer: a batch of small files
  // pays for little more than the reading itself.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Bytes bytes;
  // A regular file is read at once into a block of its size (and one byte
  // more, to see its end); anything else (a pipe, a device) as it comes.
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
      status.st_size <= std::numeric_limits<int32_t>::max()) {
    bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t got = 0;
    if (!readfully(fd, bytes.data(), bytes.size(), got)) return false;
    bytes.resize(got);
  }
  constexpr std::size_t kMost = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
  unsigned char chunk[1 << 16];
  for (std::size_t got; bytes.size() <= kMost;) {
    if (!readfully(fd, chunk, sizeof chunk, got)) return false;
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  // File offsets of the library are 32-bit signed.
  if (bytes.size() > kMost) {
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
                        n.start_, n.end_, n.startms64_, n.endms64_});
  }

private:
  Notes& records_;
};

}  // namespace

// ----------------------------------------------------------------- passes

void maketempomap(Clock& clock, Summary& summary) {
  std::stable_sort(summary.tempos.begin(), summary.tempos.end(),
                   [](const TempoRecord& a, const TempoRecord& b) { return a.tick < b.tick; });
  std::vector<varnix::SmfTempoChange> changes;
  changes.reserve(summary.tempos.size());
  for (const TempoRecord& r : summary.tempos) changes.push_back({r.tick, r.tempo, 0});
  summary.tempomap = TempoMap(clock, changes);
  for (std::size_t i = 0; i < changes.size(); ++i) summary.tempos[i].ms = changes[i].ms;
}

Notes ordernotes(const TempoMap& tempomap, int16_t division, PairedNotes&& paired) {
  Notes records(paired.notes.size());
  varnix::ordernotes(paired, tempomap, division, records.data());
  paired = PairedNotes();
  return records;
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

int collectnotes(const Input& input, const Summary& summary, Notes& records, Diagnostics& diagnostics) {
  Summary again;
  PairedNotes paired;
  const int ok = summarizebycursor(input, again, diagnostics, &paired);
  records = ordernotes(summary.tempomap, again.division, std::move(paired));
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
