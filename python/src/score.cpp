#include "score.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/stat.h>

#include "gathering.h"
#include "varnix/smfcursor.h"
#include "varnix/smfgrammar.h"

namespace pyvarnix {

namespace {

constexpr int32_t kPitchBendCentre = 8192;
constexpr std::size_t kHeaderBytes = 14;    // "MThd", its length 6, three words
constexpr std::size_t kChunkHeadBytes = 8;  // "MTrk" and its length

// Events asked of the cursor per call: large batches keep its quick path
// running and the loop below free of calls.
constexpr std::size_t kCursorBatch = 1024;

// A file on disk larger than this is read by the cursor in blocks from the
// file itself, so that its bytes are never all in memory beside the score;
// a smaller one is read into memory first.  (Up to this size the library's
// reader looks for the header through the whole file when it is in memory,
// beyond it through the same first 1024 bytes either way.)
constexpr long kReadInBlocks = 65535;

constexpr int32_t kNoNote = -1;

// Fills a score's columns from the cursor's raw events, pairing note-ons
// with note-offs within their track as SmfNotes pairs them: a note-off (or a
// note-on of velocity 0) ends the oldest sounding note of its channel and
// key; one with none sounding is kept as a note-off of its own; what still
// sounds at the track's end is flagged unended and ends at its last event.
class ScoreBuilder {
public:
  explicit ScoreBuilder(ScoreData& score) : score_(score) {
    std::fill(std::begin(head_), std::end(head_), kNoNote);
    std::fill(std::begin(tail_), std::end(tail_), kNoNote);
  }

  // The track an event belongs to (1-based): tracks without an event of
  // their own are read all the same, as empty tracks.
  void entertrack(uint16_t number) {
    finishtrack();
    while (score_.tracks.size() < number) score_.tracks.emplace_back();
    track_ = &score_.tracks.back();
    last_ = 0;
  }

  void finishtrack() {
    if (!track_) return;
    // What still sounds ends at the track's last event.  A sounding note's
    // end holds the index of the next one of its key (see noteon()).
    ScoreNote* notes = track_->notes.data();
    for (const uint16_t q : used_) {
      for (int32_t i = head_[q]; i != kNoNote;) {
        ScoreNote& note = notes[i];
        const int32_t next = note.end;
        const int32_t start = note.start;
        note.end = start > last_ ? start : last_;
        i = next;
      }
      head_[q] = tail_[q] = kNoNote;
      queued_[q] = false;
    }
    used_.clear();
    // The columns grew by doubling: what they hold, no more, is kept.
    track_->notes.shrink_to_fit();
    track_->noteoffs.shrink_to_fit();
    track_->controls.shrink_to_fit();
    track_->programs.shrink_to_fit();
    track_->pitchbends.shrink_to_fit();
    track_->channelpressures.shrink_to_fit();
    track_->keypressures.shrink_to_fit();
    track_->tempos.shrink_to_fit();
    track_->timesignatures.shrink_to_fit();
    track_->keysignatures.shrink_to_fit();
    track_ = nullptr;
  }

  void event(const varnix::SmfEvent& e, int32_t t) {
    last_ = t;
    const uint8_t status = e.status;
    if (status < 0xF0) {
      const auto channel = static_cast<uint8_t>(status & 0x0F);
      const uint8_t a = e.data1;
      const uint8_t b = e.data2;
      switch (status & 0xF0) {
        case 0x80:
          noteoff(t, channel, a, b, 0);
          break;
        case 0x90:
          if (b == 0) {
            noteoff(t, channel, a, 0, 1);
          } else {
            noteon(t, channel, a, b);
          }
          break;
        case 0xA0:
          track_->keypressures.push_back({t, channel, a, b});
          break;
        case 0xB0:
          track_->controls.push_back({t, channel, a, b});
          break;
        case 0xC0:
          track_->programs.push_back({t, channel, a});
          break;
        case 0xD0:
          track_->channelpressures.push_back({t, channel, a});
          break;
        default:
          track_->pitchbends.push_back({t, channel, static_cast<int16_t>(a + 128 * b - kPitchBendCentre)});
          break;
      }
      return;
    }
    const auto* data = e.data;
    const std::size_t length = data ? e.length : 0;
    switch (status) {
      case varnix::kMeta:
        if (e.metatype == varnix::kMetaEndOfTrack) {
          track_->end = t;
        } else {
          addmeta(t, e.metatype, data, length);
        }
        break;
      case varnix::kSysex:
      case varnix::kSysexEscape:
        track_->sysex.push_back({t, status, std::string(reinterpret_cast<const char*>(data), length)});
        break;
      case varnix::kSongPosition: {
        // Song position: 14 bits, low 7 first, as the reader adds them up.
        const int beats = e.data1 + 128 * e.data2;
        const char bytes[2] = {static_cast<char>(beats & 0x7F), static_cast<char>((beats >> 7) & 0x7F)};
        track_->sysex.push_back({t, status, std::string(bytes, 2)});
        break;
      }
      case varnix::kSongSelect:
        track_->sysex.push_back({t, status, std::string(1, static_cast<char>(e.data1))});
        break;
      default:
        // Tune request and the real-time messages carry no data.
        track_->sysex.push_back({t, status, std::string()});
        break;
    }
  }

private:
  void noteon(int32_t t, uint8_t channel, uint8_t key, uint8_t velocity) {
    Column<ScoreNote>& notes = track_->notes;
    const auto index = static_cast<int32_t>(notes.size());
    // While it sounds, a note's end links it to the next sounding note of
    // its key: the queues cost no memory of their own.
    notes.push_back({t, kNoNote, channel, key, velocity, 0, 1, 0});
    const int q = channel * 128 + (key & 0x7F);
    if (tail_[q] == kNoNote) {
      if (!queued_[q]) {
        queued_[q] = true;
        used_.push_back(static_cast<uint16_t>(q));
      }
      head_[q] = index;
    } else {
      notes[tail_[q]].end = index;
    }
    tail_[q] = index;
  }

  void noteoff(int32_t t, uint8_t channel, uint8_t key, uint8_t velocity, uint8_t noteon) {
    const int q = channel * 128 + (key & 0x7F);
    const int32_t index = head_[q];
    if (index == kNoNote) {
      track_->noteoffs.push_back({t, channel, key, velocity, noteon});
      return;
    }
    ScoreNote& note = track_->notes[index];
    head_[q] = note.end;
    if (head_[q] == kNoNote) tail_[q] = kNoNote;
    const int32_t start = note.start;
    note.end = t > start ? t : start;
    note.release = velocity;
    note.unended = 0;
    note.offnoteon = noteon;
  }

  void addmeta(int32_t t, uint8_t type, const unsigned char* bytes, std::size_t length) {
    std::string data(reinterpret_cast<const char*>(bytes), length);
    if (type >= 1 && type <= varnix::kMetaTextLast) {
      track_->texts.push_back({t, type, std::move(data)});
    } else if (type == varnix::kMetaTempo && length == 3) {
      track_->tempos.push_back({t, uint32_t{bytes[0]} << 16 | uint32_t{bytes[1]} << 8 | bytes[2]});
    } else if (type == varnix::kMetaTimeSignature && length == 4 && bytes[1] <= 7) {
      track_->timesignatures.push_back({t, bytes[0], static_cast<uint8_t>(1u << bytes[1]), bytes[2], bytes[3]});
    } else if (type == varnix::kMetaKeySignature && length == 2 && static_cast<int8_t>(bytes[0]) >= -7 &&
               static_cast<int8_t>(bytes[0]) <= 7 && bytes[1] <= 1) {
      track_->keysignatures.push_back({t, static_cast<int8_t>(bytes[0]), bytes[1]});
    } else {
      // Any other meta event, and one of the types above whose data are not
      // what the type prescribes: kept byte for byte.
      track_->metas.push_back({t, type, std::move(data)});
    }
  }

  ScoreData& score_;
  ScoreTrack* track_ = nullptr;
  // The sounding notes of each channel and key, oldest first: the first and
  // last index of each queue, linked through the notes' ends.
  int32_t head_[16 * 128];
  int32_t tail_[16 * 128];
  // The queues the track used, to be emptied at its end (a track uses few).
  std::vector<uint16_t> used_;
  bool queued_[16 * 128] = {};
  int32_t last_ = 0;
};

// Runs the cursor over the whole file of `size` bytes into `score`.
int readscore(varnix::SmfCursor& cursor, std::size_t size, ScoreData& score, Diagnostics& diagnostics) {
  ScoreBuilder builder(score);
  // An event takes at least two bytes: a small file asks for no more room
  // than its events can fill.
  std::vector<varnix::SmfEvent> raw(std::clamp<std::size_t>(size / 2, 64, kCursorBatch));
  uint16_t current = 0;
  uint64_t given = 0;            // events taken before this batch
  uint64_t overflowed = ~uint64_t{0};  // the event whose tick a score cannot hold
  constexpr auto kMaxTick = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  for (std::size_t n; overflowed == ~uint64_t{0} && (n = cursor.fill(raw.data(), raw.size())) > 0; given += n) {
    for (std::size_t i = 0; i < n; ++i) {
      const varnix::SmfEvent& e = raw[i];
      if (e.track != current) {
        current = e.track;
        builder.entertrack(current);
      }
      if (e.tick > kMaxTick) {
        overflowed = given + i;
        break;
      }
      builder.event(e, static_cast<int32_t>(e.tick));
    }
  }
  // The messages in the order they came; past a tick the score cannot hold
  // the read stops, and what the cursor said of later events is not said.
  for (const varnix::SmfMessage& m : cursor.messages()) {
    if (m.events > overflowed) break;
    if (m.error) {
      diagnostics.adderror(m.text.c_str());
    } else {
      diagnostics.addwarning(m.text.c_str());
    }
  }
  if (overflowed != ~uint64_t{0}) {
    diagnostics.adderror("a track runs past tick 2147483647, the most a score holds");
    return 0;
  }
  const bool failed = *cursor.error() != '\0';
  builder.finishtrack();
  score.format = static_cast<int16_t>(cursor.format());
  score.ntracks = static_cast<int16_t>(cursor.ntracks());
  score.division = static_cast<int16_t>(cursor.division());
  if (score.ntracks < 0) {
    diagnostics.adderror(toomanytracks(score.ntracks).c_str());
    return 0;
  }
  if (failed) return 0;
  while (score.tracks.size() < static_cast<std::size_t>(score.ntracks)) score.tracks.emplace_back();
  return 1;
}

// The order of the kinds of events within one tick: the meta events that set
// the scene, system exclusive, the channel setup, the end of notes begun
// earlier, then new notes, and last the ends of notes that last no tick (so
// that each note-off, read back, ends the note it ended here).
enum Rank : uint8_t {
  kRankText,
  kRankMeta,
  kRankTempo,
  kRankTimeSignature,
  kRankKeySignature,
  kRankSysex,
  kRankProgram,
  kRankControl,
  kRankPitchBend,
  kRankChannelPressure,
  kRankKeyPressure,
  kRankNoteOff,
  kRankStrayNoteOff,
  kRankNoteOn,
  kRankEmptyNoteOff,
};

// One event to write, in 64 bits: its tick (31 bits), its rank (4) and its
// row in its column (29); sorted by the top 35 bits.
using Edge = uint64_t;
constexpr int kRowBits = 29;
constexpr int kRankBits = 4;
constexpr std::size_t kMaxRows = std::size_t{1} << kRowBits;
static_assert(kRankEmptyNoteOff < (1 << kRankBits), "a rank takes 4 bits");

inline Edge makeedge(int32_t tick, Rank rank, std::size_t row) {
  return static_cast<uint64_t>(static_cast<uint32_t>(tick)) << (kRowBits + kRankBits) |
         static_cast<uint64_t>(rank) << kRowBits | row;
}
inline Rank edgerank(Edge e) { return static_cast<Rank>((e >> kRowBits) & ((1u << kRankBits) - 1)); }
inline std::size_t edgerow(Edge e) { return static_cast<std::size_t>(e & (kMaxRows - 1)); }

// Sorts by key, ties in the order they came: a least-significant-digit radix
// sort (stable by its nature) in 11-bit digits, the digits above the largest
// key skipped.  A track's edges come mostly as runs of ascending ticks, one
// per kind, which a comparison sort gains little from; this takes a few
// passes over them whatever their order.
void sortedges(std::vector<Edge>& edges, std::vector<Edge>& scratch) {
  constexpr int kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  if (edges.size() < 2) return;
  uint64_t most = 0;
  bool sorted = true;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const uint64_t key = edges[i] >> kRowBits;
    most = std::max(most, key);
    if (i && key < (edges[i - 1] >> kRowBits)) sorted = false;
  }
  if (sorted) return;
  scratch.resize(edges.size());
  std::vector<std::size_t> counts(kBuckets);
  for (int shift = 0; shift < 64 && (most >> shift) != 0; shift += kBits) {
    std::fill(counts.begin(), counts.end(), 0);
    for (const Edge e : edges) ++counts[(e >> (kRowBits + shift)) & (kBuckets - 1)];
    std::size_t total = 0;
    for (std::size_t& c : counts) {
      const std::size_t n = c;
      c = total;
      total += n;
    }
    for (const Edge e : edges) scratch[counts[(e >> (kRowBits + shift)) & (kBuckets - 1)]++] = e;
    edges.swap(scratch);
  }
}

// A track's bytes as the library's writer writes them with its option
// plainnoteoff: running status only for a repeated note status (80 .. 9F),
// every note-off as 8n, delta times as variable-length numbers of at most
// four bytes, the writer's warnings for long pauses.  Written straight into
// a block sized by scorebound(), so the file's bytes are made once, in one
// pass, with no call per byte.
class TrackEncoder {
public:
  TrackEncoder(unsigned char* out, Diagnostics& diagnostics) : p_(out), diagnostics_(diagnostics) {}

  unsigned char* position() const { return p_; }

  void begin() {
    put4(kTrackChunk);
    length_ = p_;
    p_ += 4;  // the chunk's length, once the track is written
    runningstatus_ = -1;
    now_ = 0;
  }
  void finish(int64_t end) {
    // The end of track at the track's end tick, or after its last event.
    delta(end > static_cast<int64_t>(now_) ? static_cast<uint32_t>(end) : now_);
    status(varnix::kMeta);
    *p_++ = varnix::kMetaEndOfTrack;
    *p_++ = 0;
    const auto length = static_cast<uint32_t>(p_ - length_ - 4);
    unsigned char* at = p_;
    p_ = length_;
    put4(length);
    p_ = at;
  }

  void channel(uint32_t tick, uint8_t status, uint8_t a, uint8_t b) {
    delta(tick);
    this->status(status);
    *p_++ = a;
    *p_++ = b;
  }
  void channel(uint32_t tick, uint8_t status, uint8_t a) {
    delta(tick);
    this->status(status);
    *p_++ = a;
  }
  void meta(uint32_t tick, uint8_t type, std::size_t length, const void* data) {
    delta(tick);
    status(varnix::kMeta);
    *p_++ = type;
    varlen(static_cast<uint32_t>(length));
    copy(data, length);
  }
  void system(uint32_t tick, const ScoreBlob& blob) {
    const std::size_t length = blob.data.size();
    const auto* data = reinterpret_cast<const unsigned char*>(blob.data.data());
    delta(tick);
    if (blob.type == varnix::kSysex) {
      sysex(data, length);
      return;
    }
    status(blob.type);
    // An escape packet is F7 and its length before its bytes; the other
    // system messages are their status and data bytes.
    if (blob.type == varnix::kSysexEscape) varlen(static_cast<uint32_t>(length));
    copy(data, length);
  }

private:
  static constexpr uint32_t kTrackChunk = 0x4D54726B;  // "MTrk"

  void put4(uint32_t v) {
    p_[0] = static_cast<unsigned char>(v >> 24);
    p_[1] = static_cast<unsigned char>(v >> 16);
    p_[2] = static_cast<unsigned char>(v >> 8);
    p_[3] = static_cast<unsigned char>(v);
    p_ += 4;
  }
  void copy(const void* data, std::size_t length) {
    if (length) std::memcpy(p_, data, length);
    p_ += length;
  }
  void varlen(uint32_t v) {
    if (v < 0x80) {
      *p_++ = static_cast<unsigned char>(v);
      return;
    }
    v = std::min(v, varnix::kMaxVarlen);
    unsigned char bytes[4];
    std::size_t first = 3;
    bytes[3] = static_cast<unsigned char>(v & 0x7F);
    while (first > 0 && (v >>= 7) != 0) bytes[--first] = static_cast<unsigned char>((v & 0x7F) | 0x80);
    copy(bytes + first, 4 - first);
  }
  void delta(uint32_t tick) {
    uint32_t d = tick - now_;
    now_ = tick;
    if (d < 0x80) {
      *p_++ = static_cast<unsigned char>(d);
      return;
    }
    if (d >= varnix::kLargeDelta) diagnostics_.addwarning("generating unrealistic large pause");
    if (d > varnix::kMaxVarlen) {
      diagnostics_.addwarning("delta time too large, clipped to 0x0FFFFFFF");
      d = varnix::kMaxVarlen;
    }
    varlen(d);
  }
  void status(uint8_t code) {
    if (code != runningstatus_ || code > kLastRunning) *p_++ = code;
    runningstatus_ = code;
  }
  // F0, the body's length, the body up to and including its first F7 (a
  // leading F0 of the data left out), and an F7 where the data hold none.
  void sysex(const unsigned char* data, std::size_t length) {
    if (length > 0 && data[0] == varnix::kSysex) {
      ++data;
      --length;
    }
    status(varnix::kSysex);
    const void* eox = length ? std::memchr(data, varnix::kEox, length) : nullptr;
    const std::size_t n = eox ? static_cast<std::size_t>(static_cast<const unsigned char*>(eox) - data) + 1 : length;
    varlen(static_cast<uint32_t>(eox ? n : n + 1));
    copy(data, n);
    if (!eox) *p_++ = varnix::kEox;
  }

  static constexpr int kLastRunning = 0x9F;
  unsigned char* p_;
  unsigned char* length_ = nullptr;
  int runningstatus_ = -1;
  uint32_t now_ = 0;
  Diagnostics& diagnostics_;
};

// Writes the event of `rank` at `row` of its column.
void writeedge(TrackEncoder& out, const TrackView& track, Rank rank, std::size_t i) {
  switch (rank) {
    case kRankText: {
      const ScoreBlob& b = track.texts[i];
      out.meta(static_cast<uint32_t>(b.tick), b.type, b.data.size(), b.data.data());
      break;
    }
    case kRankMeta: {
      const ScoreBlob& b = track.metas[i];
      out.meta(static_cast<uint32_t>(b.tick), b.type, b.data.size(), b.data.data());
      break;
    }
    case kRankSysex:
      out.system(static_cast<uint32_t>(track.sysex[i].tick), track.sysex[i]);
      break;
    case kRankTempo: {
      const ScoreTempo& t = track.tempos.data[i];
      const uint32_t tempo = t.tempo;
      const unsigned char data[3] = {static_cast<unsigned char>(tempo >> 16), static_cast<unsigned char>(tempo >> 8),
                                     static_cast<unsigned char>(tempo)};
      out.meta(static_cast<uint32_t>(t.tick), varnix::kMetaTempo, 3, data);
      break;
    }
    case kRankTimeSignature: {
      const ScoreTimeSignature& s = track.timesignatures.data[i];
      int power = 0;
      while (power < 7 && (1 << power) < s.denominator) ++power;
      const unsigned char data[4] = {s.numerator, static_cast<unsigned char>(power), s.clocks, s.notated32nds};
      out.meta(static_cast<uint32_t>(s.tick), varnix::kMetaTimeSignature, 4, data);
      break;
    }
    case kRankKeySignature: {
      const ScoreKeySignature& s = track.keysignatures.data[i];
      const unsigned char data[2] = {static_cast<unsigned char>(s.sharps), s.minor};
      out.meta(static_cast<uint32_t>(s.tick), varnix::kMetaKeySignature, 2, data);
      break;
    }
    case kRankProgram: {
      const ScoreProgram& r = track.programs.data[i];
      out.channel(static_cast<uint32_t>(r.tick), static_cast<uint8_t>(varnix::kProgramChange | r.channel), r.program);
      break;
    }
    case kRankControl: {
      const ScoreControl& c = track.controls.data[i];
      out.channel(static_cast<uint32_t>(c.tick), static_cast<uint8_t>(varnix::kControlChange | c.channel), c.number,
                  c.value);
      break;
    }
    case kRankPitchBend: {
      const ScorePitchBend& r = track.pitchbends.data[i];
      const int value = r.value + kPitchBendCentre;
      out.channel(static_cast<uint32_t>(r.tick), static_cast<uint8_t>(varnix::kPitchBend | r.channel),
                  static_cast<uint8_t>(value & 0x7F), static_cast<uint8_t>((value >> 7) & 0x7F));
      break;
    }
    case kRankChannelPressure: {
      const ScoreChannelPressure& r = track.channelpressures.data[i];
      out.channel(static_cast<uint32_t>(r.tick), static_cast<uint8_t>(varnix::kChannelPressure | r.channel), r.value);
      break;
    }
    case kRankKeyPressure: {
      const ScoreKeyPressure& r = track.keypressures.data[i];
      out.channel(static_cast<uint32_t>(r.tick), static_cast<uint8_t>(varnix::kPolyAftertouch | r.channel), r.key,
                  r.value);
      break;
    }
    case kRankStrayNoteOff: {
      const ScoreNoteOff& n = track.noteoffs.data[i];
      if (n.noteon) {
        out.channel(static_cast<uint32_t>(n.tick), static_cast<uint8_t>(varnix::kNoteOn | n.channel), n.key, 0);
      } else {
        out.channel(static_cast<uint32_t>(n.tick), static_cast<uint8_t>(varnix::kNoteOff | n.channel), n.key,
                    n.velocity);
      }
      break;
    }
    case kRankNoteOn: {
      const ScoreNote& n = track.notes.data[i];
      out.channel(static_cast<uint32_t>(n.start), static_cast<uint8_t>(varnix::kNoteOn | n.channel), n.key,
                  n.velocity);
      break;
    }
    case kRankNoteOff:
    case kRankEmptyNoteOff: {
      const ScoreNote& n = track.notes.data[i];
      if (n.offnoteon) {
        out.channel(static_cast<uint32_t>(n.end), static_cast<uint8_t>(varnix::kNoteOn | n.channel), n.key, 0);
      } else {
        out.channel(static_cast<uint32_t>(n.end), static_cast<uint8_t>(varnix::kNoteOff | n.channel), n.key,
                    n.release);
      }
      break;
    }
  }
}

// The tick of each column's rows.
inline int32_t rowtick(const ScoreBlob& b) { return b.tick; }
inline int32_t rowtick(const ScoreNote& n) { return n.start; }
template <class Record>
inline int32_t rowtick(const Record& r) {
  return r.tick;
}

template <class Record>
bool ascending(const Record* rows, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i)
    if (rowtick(rows[i]) < rowtick(rows[i - 1])) return false;
  return true;
}

// One track's events in the order of the kinds within a tick (by tick, then
// rank, then row), then written.  Columns in the order of their ticks (as
// loaded from a file) are merged as they stand through a small heap of each
// kind's next event and each sounding note's end; otherwise every event's
// key is sorted.
void writetrack(TrackEncoder& out, const TrackView& track, std::vector<Edge>& edges, std::vector<Edge>& scratch) {
  out.begin();
  const bool merge = ascending(track.texts.data(), track.texts.size()) &&
                     ascending(track.metas.data(), track.metas.size()) &&
                     ascending(track.tempos.data, track.tempos.size) &&
                     ascending(track.timesignatures.data, track.timesignatures.size) &&
                     ascending(track.keysignatures.data, track.keysignatures.size) &&
                     ascending(track.sysex.data(), track.sysex.size()) &&
                     ascending(track.programs.data, track.programs.size) &&
                     ascending(track.controls.data, track.controls.size) &&
                     ascending(track.pitchbends.data, track.pitchbends.size) &&
                     ascending(track.channelpressures.data, track.channelpressures.size) &&
                     ascending(track.keypressures.data, track.keypressures.size) &&
                     ascending(track.noteoffs.data, track.noteoffs.size) &&
                     ascending(track.notes.data, track.notes.size) && track.notes.size < kMaxRows;
  if (!merge) {
    edges.clear();
    edges.reserve(track.texts.size() + track.metas.size() + track.sysex.size() + 2 * track.notes.size +
                  track.noteoffs.size + track.controls.size + track.programs.size + track.pitchbends.size +
                  track.channelpressures.size + track.keypressures.size + track.tempos.size +
                  track.timesignatures.size + track.keysignatures.size);
    auto add = [&](int32_t tick, Rank rank, std::size_t row) { edges.push_back(makeedge(tick, rank, row)); };
    for (std::size_t i = 0; i < track.texts.size(); ++i) add(track.texts[i].tick, kRankText, i);
    for (std::size_t i = 0; i < track.metas.size(); ++i) add(track.metas[i].tick, kRankMeta, i);
    for (std::size_t i = 0; i < track.tempos.size; ++i) add(track.tempos.data[i].tick, kRankTempo, i);
    for (std::size_t i = 0; i < track.timesignatures.size; ++i)
      add(track.timesignatures.data[i].tick, kRankTimeSignature, i);
    for (std::size_t i = 0; i < track.keysignatures.size; ++i)
      add(track.keysignatures.data[i].tick, kRankKeySignature, i);
    for (std::size_t i = 0; i < track.sysex.size(); ++i) add(track.sysex[i].tick, kRankSysex, i);
    for (std::size_t i = 0; i < track.programs.size; ++i) add(track.programs.data[i].tick, kRankProgram, i);
    for (std::size_t i = 0; i < track.controls.size; ++i) add(track.controls.data[i].tick, kRankControl, i);
    for (std::size_t i = 0; i < track.pitchbends.size; ++i) add(track.pitchbends.data[i].tick, kRankPitchBend, i);
    for (std::size_t i = 0; i < track.channelpressures.size; ++i)
      add(track.channelpressures.data[i].tick, kRankChannelPressure, i);
    for (std::size_t i = 0; i < track.keypressures.size; ++i)
      add(track.keypressures.data[i].tick, kRankKeyPressure, i);
    for (std::size_t i = 0; i < track.noteoffs.size; ++i) add(track.noteoffs.data[i].tick, kRankStrayNoteOff, i);
    for (std::size_t i = 0; i < track.notes.size; ++i) {
      const ScoreNote& n = track.notes.data[i];
      add(n.start, kRankNoteOn, i);
      if (n.unended) continue;
      add(n.end, n.end > n.start ? kRankNoteOff : kRankEmptyNoteOff, i);
    }
    // Ties keep the order of the columns: a stable sort.
    sortedges(edges, scratch);
    for (const Edge edge : edges) writeedge(out, track, edgerank(edge), edgerow(edge));
    out.finish(track.end);
    return;
  }

  const ScoreNote* notes = track.notes.data;
  auto tickof = [&](Rank rank, std::size_t i) -> int32_t {
    switch (rank) {
      case kRankText: return track.texts[i].tick;
      case kRankMeta: return track.metas[i].tick;
      case kRankTempo: return track.tempos.data[i].tick;
      case kRankTimeSignature: return track.timesignatures.data[i].tick;
      case kRankKeySignature: return track.keysignatures.data[i].tick;
      case kRankSysex: return track.sysex[i].tick;
      case kRankProgram: return track.programs.data[i].tick;
      case kRankControl: return track.controls.data[i].tick;
      case kRankPitchBend: return track.pitchbends.data[i].tick;
      case kRankChannelPressure: return track.channelpressures.data[i].tick;
      case kRankKeyPressure: return track.keypressures.data[i].tick;
      case kRankStrayNoteOff: return track.noteoffs.data[i].tick;
      default: return notes[i].start;  // note-ons and the ends of notes that last no tick
    }
  };
  const std::size_t sizes[kRankEmptyNoteOff + 1] = {
      track.texts.size(),          track.metas.size(),    track.tempos.size,     track.timesignatures.size,
      track.keysignatures.size,    track.sysex.size(),    track.programs.size,   track.controls.size,
      track.pitchbends.size,       track.channelpressures.size, track.keypressures.size, 0,
      track.noteoffs.size,         track.notes.size,      track.notes.size};
  // Notes that last no tick end after the note-ons of their tick, in the
  // order of their rows.
  auto emptyend = [&](std::size_t i) {
    while (i < track.notes.size && (notes[i].unended || notes[i].end != notes[i].start)) ++i;
    return i;
  };
  // The next row of each kind, and the end of each sounding note, as edges
  // in one min-heap: taken smallest first, they come in the order written.
  // It holds one edge a kind and one a sounding note: a few dozen.
  std::vector<Edge>& queue = edges;
  queue.clear();
  for (int r = kRankText; r <= kRankEmptyNoteOff; ++r) {
    const auto rank = static_cast<Rank>(r);
    if (rank == kRankNoteOff) continue;
    const std::size_t first = rank == kRankEmptyNoteOff ? emptyend(0) : 0;
    if (first < sizes[rank]) queue.push_back(makeedge(tickof(rank, first), rank, first));
  }
  const auto later = std::greater<Edge>();
  std::make_heap(queue.begin(), queue.end(), later);
  while (!queue.empty()) {
    const Edge top = queue.front();
    const Rank rank = edgerank(top);
    const std::size_t i = edgerow(top);
    writeedge(out, track, rank, i);
    const std::size_t next = rank == kRankEmptyNoteOff ? emptyend(i + 1) : i + 1;
    if (rank != kRankNoteOff && next < sizes[rank]) {
      // The kind's next row takes its place at the top, sifted down.
      const Edge edge = makeedge(tickof(rank, next), rank, next);
      const std::size_t n = queue.size();
      std::size_t at = 0;
      for (std::size_t child; (child = 2 * at + 1) < n; at = child) {
        if (child + 1 < n && queue[child + 1] < queue[child]) ++child;
        if (queue[child] >= edge) break;
        queue[at] = queue[child];
      }
      queue[at] = edge;
    } else {
      std::pop_heap(queue.begin(), queue.end(), later);
      queue.pop_back();
    }
    if (rank == kRankNoteOn && !notes[i].unended && notes[i].end > notes[i].start) {
      queue.push_back(makeedge(notes[i].end, kRankNoteOff, i));
      std::push_heap(queue.begin(), queue.end(), later);
    }
  }
  out.finish(track.end);
}

// The first record of `column` whose field is outside [low, high].
template <class Record, class Field>
bool checkfield(const ColumnView<Record>& column, const char* name, Field field, long low, long high,
                std::string& message) {
  for (std::size_t i = 0; i < column.size; ++i) {
    const long value = field(column.data[i]);
    if (value < low || value > high) {
      message = std::string(name) + " must be " + std::to_string(low) + " to " + std::to_string(high) +
                ": found " + (value < 0 && std::strstr(name, "tick") ? std::string("negative ticks")
                                                                       : std::to_string(value));
      return false;
    }
  }
  return true;
}

constexpr long kMaxTick = std::numeric_limits<int32_t>::max();

}  // namespace

// Whether every record of `column` passes `ok`: one pass, no branch a
// record; the checks below name the first failure.
template <class Record, class Ok>
bool allrecords(const ColumnView<Record>& column, Ok ok) {
  bool good = true;
  for (std::size_t i = 0; i < column.size; ++i) good &= ok(column.data[i]);
  return good;
}

// The checks of checktrack() at once, for the scores that pass (almost all).
bool plainlyvalid(const TrackView& t) {
  // As ints, so that the checks of a record are joined by & without a
  // branch each.
  auto tick = [](int32_t v) { return int{v >= 0}; };
  auto seven = [](uint8_t v) { return int{v <= 127}; };
  return allrecords(t.notes,
                    [&](const ScoreNote& r) {
                      const int32_t start = r.start, end = r.end;
                      return tick(start) & (end >= start) & (r.channel <= 15) & seven(r.key) & (r.velocity >= 1) &
                             seven(r.velocity) & seven(r.release) & (r.unended <= 1) & (r.offnoteon <= 1);
                    }) &&
         allrecords(t.noteoffs,
                    [&](const ScoreNoteOff& r) {
                      return tick(r.tick) & (r.channel <= 15) & seven(r.key) & seven(r.velocity) & (r.noteon <= 1);
                    }) &&
         allrecords(t.controls,
                    [&](const ScoreControl& r) {
                      return tick(r.tick) & (r.channel <= 15) & seven(r.number) & seven(r.value);
                    }) &&
         allrecords(t.programs,
                    [&](const ScoreProgram& r) { return tick(r.tick) & (r.channel <= 15) & seven(r.program); }) &&
         allrecords(t.pitchbends,
                    [&](const ScorePitchBend& r) {
                      const int16_t value = r.value;
                      return tick(r.tick) & (r.channel <= 15) & (value >= -8192) & (value <= 8191);
                    }) &&
         allrecords(t.channelpressures,
                    [&](const ScoreChannelPressure& r) { return tick(r.tick) & (r.channel <= 15) & seven(r.value); }) &&
         allrecords(t.keypressures,
                    [&](const ScoreKeyPressure& r) {
                      return tick(r.tick) & (r.channel <= 15) & seven(r.key) & seven(r.value);
                    }) &&
         allrecords(t.tempos,
                    [&](const ScoreTempo& r) {
                      const uint32_t tempo = r.tempo;
                      return tick(r.tick) & (tempo >= 1) & (tempo <= 0xFFFFFF);
                    }) &&
         allrecords(t.timesignatures,
                    [&](const ScoreTimeSignature& r) {
                      return tick(r.tick) & (r.denominator >= 1) & ((r.denominator & (r.denominator - 1)) == 0);
                    }) &&
         allrecords(t.keysignatures, [&](const ScoreKeySignature& r) {
           return tick(r.tick) & (r.sharps >= -7) & (r.sharps <= 7) & (r.minor <= 1);
         });
}

std::string checktrack(const TrackView& t) {
  std::string m;
  const bool screened = plainlyvalid(t);
  for (std::size_t rows : {t.notes.size, t.noteoffs.size, t.controls.size, t.programs.size, t.pitchbends.size,
                           t.channelpressures.size, t.keypressures.size, t.tempos.size, t.timesignatures.size,
                           t.keysignatures.size, t.texts.size(), t.sysex.size(), t.metas.size()}) {
    if (rows >= kMaxRows) return "a track holds at most " + std::to_string(kMaxRows - 1) + " events of one kind";
  }
  if (screened) return m;
  auto tick = [](const auto& r) { return static_cast<long>(r.tick); };
  // Each check in the order of the columns, the first failure reported.
  (void)(checkfield(t.notes, "notes.start (tick)", [](const ScoreNote& r) { return long{r.start}; }, 0, kMaxTick, m) &&
         checkfield(t.notes, "notes.end (tick)", [](const ScoreNote& r) { return long{r.end}; }, 0, kMaxTick, m) &&
         checkfield(t.notes, "notes.channel", [](const ScoreNote& r) { return long{r.channel}; }, 0, 15, m) &&
         checkfield(t.notes, "notes.key", [](const ScoreNote& r) { return long{r.key}; }, 0, 127, m) &&
         checkfield(t.notes, "notes.velocity", [](const ScoreNote& r) { return long{r.velocity}; }, 1, 127, m) &&
         checkfield(t.notes, "notes.release", [](const ScoreNote& r) { return long{r.release}; }, 0, 127, m) &&
         checkfield(t.notes, "notes.unended", [](const ScoreNote& r) { return long{r.unended}; }, 0, 1, m) &&
         checkfield(t.notes, "notes.off_as_on", [](const ScoreNote& r) { return long{r.offnoteon}; }, 0, 1, m) &&
         checkfield(t.notes, "notes: a note ends before it starts; end - start",
                    [](const ScoreNote& r) { return long{r.end} - r.start; }, 0, 2 * kMaxTick, m) &&
         checkfield(t.noteoffs, "note_offs.tick", tick, 0, kMaxTick, m) &&
         checkfield(t.noteoffs, "note_offs.channel", [](const ScoreNoteOff& r) { return long{r.channel}; }, 0, 15, m) &&
         checkfield(t.noteoffs, "note_offs.key", [](const ScoreNoteOff& r) { return long{r.key}; }, 0, 127, m) &&
         checkfield(t.noteoffs, "note_offs.velocity", [](const ScoreNoteOff& r) { return long{r.velocity}; }, 0, 127, m) &&
         checkfield(t.noteoffs, "note_offs.as_on", [](const ScoreNoteOff& r) { return long{r.noteon}; }, 0, 1, m) &&
         checkfield(t.controls, "controls.tick", tick, 0, kMaxTick, m) &&
         checkfield(t.controls, "controls.channel", [](const ScoreControl& r) { return long{r.channel}; }, 0, 15, m) &&
         checkfield(t.controls, "controls.number", [](const ScoreControl& r) { return long{r.number}; }, 0, 127, m) &&
         checkfield(t.controls, "controls.value", [](const ScoreControl& r) { return long{r.value}; }, 0, 127, m) &&
         checkfield(t.programs, "programs.tick", tick, 0, kMaxTick, m) &&
         checkfield(t.programs, "programs.channel", [](const ScoreProgram& r) { return long{r.channel}; }, 0, 15, m) &&
         checkfield(t.programs, "programs.program", [](const ScoreProgram& r) { return long{r.program}; }, 0, 127, m) &&
         checkfield(t.pitchbends, "pitch_bends.tick", tick, 0, kMaxTick, m) &&
         checkfield(t.pitchbends, "pitch_bends.channel", [](const ScorePitchBend& r) { return long{r.channel}; }, 0, 15, m) &&
         checkfield(t.pitchbends, "pitch_bends.value", [](const ScorePitchBend& r) { return long{r.value}; }, -8192, 8191, m) &&
         checkfield(t.channelpressures, "channel_pressures.tick", tick, 0, kMaxTick, m) &&
         checkfield(t.channelpressures, "channel_pressures.channel",
                    [](const ScoreChannelPressure& r) { return long{r.channel}; }, 0, 15, m) &&
         checkfield(t.channelpressures, "channel_pressures.value",
                    [](const ScoreChannelPressure& r) { return long{r.value}; }, 0, 127, m) &&
         checkfield(t.keypressures, "key_pressures.tick", tick, 0, kMaxTick, m) &&
         checkfield(t.keypressures, "key_pressures.channel", [](const ScoreKeyPressure& r) { return long{r.channel}; }, 0, 15, m) &&
         checkfield(t.keypressures, "key_pressures.key", [](const ScoreKeyPressure& r) { return long{r.key}; }, 0, 127, m) &&
         checkfield(t.keypressures, "key_pressures.value", [](const ScoreKeyPressure& r) { return long{r.value}; }, 0, 127, m) &&
         checkfield(t.tempos, "tempos.tick", tick, 0, kMaxTick, m) &&
         checkfield(t.tempos, "tempos.tempo", [](const ScoreTempo& r) { return static_cast<long>(r.tempo); }, 1, 0xFFFFFF, m) &&
         checkfield(t.timesignatures, "time_signatures.tick", tick, 0, kMaxTick, m) &&
         checkfield(t.timesignatures, "time_signatures.denominator (a power of two)",
                    [](const ScoreTimeSignature& r) {
                      return (r.denominator & (r.denominator - 1)) ? -1L : long{r.denominator};
                    }, 1, 128, m) &&
         checkfield(t.keysignatures, "key_signatures.tick", tick, 0, kMaxTick, m) &&
         checkfield(t.keysignatures, "key_signatures.sharps", [](const ScoreKeySignature& r) { return long{r.sharps}; }, -7, 7, m) &&
         checkfield(t.keysignatures, "key_signatures.minor", [](const ScoreKeySignature& r) { return long{r.minor}; }, 0, 1, m));
  return m;
}

int loadscore(const Input& input, ScoreData& score, Diagnostics& diagnostics, int& error) {
  error = 0;
  constexpr unsigned kFlags = varnix::SmfCursor::keeplongpauses;
  static const unsigned char none = 0;
  if (const Bytes* bytes = input.bytes()) {
    varnix::SmfCursor cursor(bytes->empty() ? &none : bytes->data(), bytes->size(), kFlags);
    return readscore(cursor, bytes->size(), score, diagnostics);
  }
  // Whether the path names a regular file large enough to read in blocks;
  // whatever cannot be looked at is left to the reading below to report.
  struct stat status;
  if (::stat(input.path().c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > kReadInBlocks &&
      status.st_size <= std::numeric_limits<int32_t>::max()) {
    errno = 0;
    if (!FilePtr(std::fopen(input.path().c_str(), "rb"))) {
      error = errno ? errno : EIO;
      return 0;
    }
    varnix::SmfCursor cursor(input.path().c_str(), kFlags);
    return readscore(cursor, static_cast<std::size_t>(status.st_size), score, diagnostics);
  }
  // Anything else (a small file, a pipe, a device) is read whole first.
  Input loaded = input;
  errno = 0;
  if (!loaded.load()) {
    error = errno ? errno : EIO;
    return 0;
  }
  const Bytes* bytes = loaded.bytes();
  varnix::SmfCursor cursor(bytes && !bytes->empty() ? bytes->data() : &none, bytes ? bytes->size() : 0, kFlags);
  return readscore(cursor, bytes ? bytes->size() : 0, score, diagnostics);
}

namespace {

// A delta time takes at most 4 bytes, a length at most 3 (65535), and a
// system exclusive may gain its closing F7.
std::size_t trackbound(const TrackView& t) {
  constexpr std::size_t kDelta = 4;
  std::size_t bound = kChunkHeadBytes + kDelta + 3;  // the chunk's head, the end of track
  bound += (kDelta + 3) * (2 * t.notes.size + t.noteoffs.size + t.controls.size + t.pitchbends.size +
                           t.keypressures.size + t.programs.size + t.channelpressures.size);
  bound += (kDelta + 2 + 1 + 3) * t.tempos.size + (kDelta + 2 + 1 + 4) * t.timesignatures.size +
           (kDelta + 2 + 1 + 2) * t.keysignatures.size;
  for (const auto* blobs : {&t.texts, &t.metas, &t.sysex})
    for (const ScoreBlob& b : *blobs) bound += kDelta + 2 + 3 + b.data.size() + 1;
  return bound;
}

std::size_t eventcount(const TrackView& t) {
  return 2 * t.notes.size + t.noteoffs.size + t.controls.size + t.pitchbends.size + t.keypressures.size +
         t.programs.size + t.channelpressures.size + t.tempos.size + t.timesignatures.size + t.keysignatures.size +
         t.texts.size() + t.metas.size() + t.sysex.size();
}

// A score of more events than thresholds().threadedevents has its tracks
// written on up to kWriterThreads threads, as notes() shares its work.
constexpr std::size_t kWriterThreads = 4;

// Writes each track at its own place in `out` (offsets[i], room for its
// bound), on several threads; the sizes written in `sizes`, each track's
// messages in its own Diagnostics.
void writetracks(const std::vector<TrackView>& tracks, unsigned char* out, const std::vector<std::size_t>& offsets,
                 std::vector<std::size_t>& sizes, std::vector<Diagnostics>& messages, std::size_t threads) {
  std::atomic<std::size_t> next{0};
  std::mutex failing;
  std::exception_ptr failure;
  auto work = [&] {
    std::vector<Edge> edges;
    std::vector<Edge> scratch;
    for (std::size_t i; (i = next.fetch_add(1)) < tracks.size();) {
      try {
        TrackEncoder encoder(out + offsets[i], messages[i]);
        writetrack(encoder, tracks[i], edges, scratch);
        sizes[i] = static_cast<std::size_t>(encoder.position() - (out + offsets[i]));
      } catch (...) {
        const std::lock_guard<std::mutex> lock(failing);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: those started and this one do the work.
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::size_t scorebound(const std::vector<TrackView>& tracks) {
  std::size_t bound = kHeaderBytes;
  for (const TrackView& t : tracks) bound += trackbound(t);
  return bound;
}

std::size_t writescore(int16_t format, int16_t division, const std::vector<TrackView>& tracks, unsigned char* out,
                       Diagnostics& diagnostics) {
  const auto ntracks = static_cast<uint16_t>(tracks.size());
  const unsigned char header[kHeaderBytes] = {'M', 'T', 'h', 'd', 0, 0, 0, 6,
                                              static_cast<unsigned char>(static_cast<uint16_t>(format) >> 8),
                                              static_cast<unsigned char>(format),
                                              static_cast<unsigned char>(ntracks >> 8),
                                              static_cast<unsigned char>(ntracks),
                                              static_cast<unsigned char>(static_cast<uint16_t>(division) >> 8),
                                              static_cast<unsigned char>(division)};
  std::memcpy(out, header, sizeof header);
  std::size_t events = 0;
  for (const TrackView& t : tracks) events += eventcount(t);
  const std::size_t threads = std::min<std::size_t>({kWriterThreads, tracks.size(),
                                                     std::max(1u, std::thread::hardware_concurrency())});
  std::size_t size;
  if (events > thresholds().threadedevents && threads > 1) {
    // Each track written at the place its bound leaves it, then the tracks
    // moved up against each other in order (each only ever moves towards
    // the start, past no track not yet moved).
    std::vector<std::size_t> offsets(tracks.size()), sizes(tracks.size());
    std::vector<Diagnostics> messages(tracks.size());
    std::size_t at = kHeaderBytes;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      offsets[i] = at;
      at += trackbound(tracks[i]);
    }
    writetracks(tracks, out, offsets, sizes, messages, threads);
    size = kHeaderBytes;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      std::memmove(out + size, out + offsets[i], sizes[i]);
      size += sizes[i];
      // The warnings in the order one writer would have given them.
      for (const std::string& text : messages[i].warnings) diagnostics.addwarning(text.c_str());
      diagnostics.droppedwarnings += messages[i].droppedwarnings;
    }
  } else {
    TrackEncoder encoder(out + sizeof header, diagnostics);
    std::vector<Edge> edges;
    std::vector<Edge> scratch;
    for (const TrackView& track : tracks) writetrack(encoder, track, edges, scratch);
    size = static_cast<std::size_t>(encoder.position() - out);
  }
  // File offsets are 32-bit: the library's writer refuses a larger file.
  if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    diagnostics.adderror("file too large");
    return 0;
  }
  return size;
}

}  // namespace pyvarnix
