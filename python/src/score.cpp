#include "score.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "gathering.h"
#include "varnix/smfreader.h"
#include "varnix/smfwriter.h"

namespace pyvarnix {

namespace {

constexpr uint8_t kSysex = 0xF0;
constexpr uint8_t kSysexPacket = 0xF7;
constexpr int16_t kTempo = 0x51;
constexpr int16_t kTimeSignature = 0x58;
constexpr int16_t kKeySignature = 0x59;
constexpr int16_t kLastText = 0x0F;
constexpr int32_t kPitchBendCentre = 8192;

// Every event as stored: channel messages undecoded, meta events raw (the end
// of track apart), every system exclusive as sysex, long pauses read through.
constexpr uint16_t kScoreOptions = kRawChannel | SmfReader::rawmeta | SmfReader::plainsysex;

// Reads a whole file into per-track columns, pairing note-ons with
// note-offs within their track as SmfNotes pairs them: a note-off (or a
// note-on of velocity 0) ends the oldest sounding note of its channel and
// key; one with none sounding is kept as a note-off of its own; what still
// sounds at the track's end is flagged unended and ends at its last event.
class ScoreReader : public Gathering<SmfReader> {
public:
  ScoreReader(ScoreData& score, Diagnostics& diagnostics, const Opened& input)
      : Gathering(diagnostics, input), score_(score) {}

  void header(int16_t format, int16_t ntracks, int16_t unitsperbeat) override {
    score_.format = format;
    score_.ntracks = ntracks;
    score_.division = unitsperbeat;
  }
  void track(int16_t, int32_t, int16_t) override {
    score_.tracks.emplace_back();
    track_ = &score_.tracks.back();
    for (auto& queue : sounding_) queue.clear();
    last_ = 0;
  }
  void endtrack(int16_t) override {
    if (!track_) return;
    // What still sounds ends at the track's last event.
    for (ScoreNote& note : track_->notes) {
      // Packed fields are read by value: no reference to a misaligned one.
      const int32_t start = note.start;
      if (note.unended) note.end = start > last_ ? start : last_;
    }
    // The columns grew by doubling: what they hold, no more, is kept (one
    // track's copy at a time).
    track_->notes.shrink_to_fit();
    track_->noteoffs.shrink_to_fit();
    track_->controls.shrink_to_fit();
    track_->programs.shrink_to_fit();
    track_->pitchbends.shrink_to_fit();
    track_->channelpressures.shrink_to_fit();
    track_->keypressures.shrink_to_fit();
    track_ = nullptr;
  }

  void event(int16_t status, uint16_t length, const unsigned char* data) override {
    if (!track_ || status < 0x80 || status >= 0xF0 || !data || length == 0) return;
    const int32_t t = tick();
    const auto channel = static_cast<uint8_t>(status & 0x0F);
    const uint8_t a = data[0];
    const uint8_t b = length > 1 ? data[1] : 0;
    switch (status & 0xF0) {
      case 0x80:
        noteoff(t, channel, a, b, 0);
        break;
      case 0x90:
        if (b == 0) {
          noteoff(t, channel, a, 0, 1);
        } else {
          sounding_[channel * 128 + (a & 0x7F)].push_back(track_->notes.size());
          track_->notes.push_back({t, t, channel, a, b, 0, 1, 0});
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
  }

  void meta(int16_t type, uint16_t length, const unsigned char* data) override {
    if (!track_) return;
    addmeta(type, data ? std::string(reinterpret_cast<const char*>(data), length) : std::string());
  }
  void filemeta(int16_t type, FILE* file, int32_t pos, int32_t length) override {
    if (!track_) return;
    addmeta(type, fileregion(file, pos, length));
  }
  void endoftrack() override {
    if (!track_) return;
    track_->end = tick();
  }

  void sysex(int16_t length, const unsigned char* data) override {
    if (!track_) return;
    addsystem(sysexstatus(), data && length > 0 ? std::string(reinterpret_cast<const char*>(data),
                                                               static_cast<std::size_t>(length))
                                                 : std::string());
  }
  void filesysex(FILE* file, int32_t pos, int32_t length) override {
    if (!track_) return;
    addsystem(sysexstatus(), fileregion(file, pos, length));
  }
  void songposition(int16_t beats) override {
    const char bytes[2] = {static_cast<char>(beats & 0x7F), static_cast<char>((beats >> 7) & 0x7F)};
    addsystem(0xF2, std::string(bytes, 2));
  }
  void songselect(int16_t song) override { addsystem(0xF3, std::string(1, static_cast<char>(song))); }
  void tunerequest() override { addsystem(0xF6, {}); }
  void timingclock() override { addsystem(0xF8, {}); }
  void start() override { addsystem(0xFA, {}); }
  void continueplay() override { addsystem(0xFB, {}); }
  void stop() override { addsystem(0xFC, {}); }
  void activesensing() override { addsystem(0xFE, {}); }

  // A track whose ticks pass what the score's 32-bit signed columns hold.
  bool overflowed() const { return overflowed_; }

private:
  int32_t tick() {
    if (ticks_ > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      if (!overflowed_) {
        overflowed_ = true;
        diagnostics_.adderror("a track runs past tick 2147483647, the most a score holds");
      }
      abort_ = 1;
      return 0;
    }
    last_ = static_cast<int32_t>(ticks_);
    return last_;
  }

  void noteoff(int32_t t, uint8_t channel, uint8_t key, uint8_t velocity, uint8_t noteon) {
    auto& queue = sounding_[channel * 128 + (key & 0x7F)];
    if (queue.empty()) {
      track_->noteoffs.push_back({t, channel, key, velocity, noteon});
      return;
    }
    ScoreNote& note = track_->notes[queue.front()];
    queue.erase(queue.begin());
    const int32_t start = note.start;
    note.end = t > start ? t : start;
    note.release = velocity;
    note.unended = 0;
    note.offnoteon = noteon;
  }

  void addmeta(int16_t type, std::string data) {
    const int32_t t = tick();
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (type >= 1 && type <= kLastText) {
      track_->texts.push_back({t, static_cast<uint8_t>(type), std::move(data)});
    } else if (type == kTempo && data.size() == 3) {
      track_->tempos.push_back({t, uint32_t{bytes[0]} << 16 | uint32_t{bytes[1]} << 8 | bytes[2]});
    } else if (type == kTimeSignature && data.size() == 4 && bytes[1] <= 7) {
      track_->timesignatures.push_back({t, bytes[0], static_cast<uint8_t>(1u << bytes[1]), bytes[2], bytes[3]});
    } else if (type == kKeySignature && data.size() == 2 && static_cast<int8_t>(bytes[0]) >= -7 &&
               static_cast<int8_t>(bytes[0]) <= 7 && bytes[1] <= 1) {
      track_->keysignatures.push_back({t, static_cast<int8_t>(bytes[0]), bytes[1]});
    } else {
      // Any other meta event, and one of the types above whose data are not
      // what the type prescribes: kept byte for byte.
      track_->metas.push_back({t, static_cast<uint8_t>(type), std::move(data)});
    }
  }

  void addsystem(uint8_t status, std::string data) {
    if (!track_) return;
    track_->sysex.push_back({tick(), status, std::move(data)});
  }

  // F0 begins a message, F7 a packet of a divided one: system exclusive is
  // never under running status, so the event's first byte tells.
  uint8_t sysexstatus() { return fetchbyte(eventstart_) == kSysexPacket ? kSysexPacket : kSysex; }

  ScoreData& score_;
  ScoreTrack* track_ = nullptr;
  // Indexes of the sounding notes of each channel and key, oldest first.
  std::vector<std::size_t> sounding_[16 * 128];
  int32_t last_ = 0;
  bool overflowed_ = false;
};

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
inline uint32_t edgetick(Edge e) { return static_cast<uint32_t>(e >> (kRowBits + kRankBits)); }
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

class StringWriter : public SmfWriter {
public:
  StringWriter(FILE* file, Diagnostics& diagnostics) : SmfWriter(nullptr), diagnostics_(diagnostics) {
    open(nullptr, file, 0);
  }
  void error(const char* text) override { diagnostics_.adderror(text); }
  void warning(const char* text) override { diagnostics_.addwarning(text); }

private:
  Diagnostics& diagnostics_;
};

void writeblob(SmfWriter& writer, Rank rank, const ScoreBlob& blob) {
  const auto* data = reinterpret_cast<const unsigned char*>(blob.data.data());
  const auto length = static_cast<uint16_t>(blob.data.size());
  switch (rank) {
    case kRankText:
      writer.text(blob.type, length, data);
      break;
    case kRankMeta:
      writer.meta(blob.type, length, data);
      break;
    default:
      if (blob.type == kSysex) {
        writer.sysex(static_cast<int16_t>(length), data);
      } else if (blob.type == kSysexPacket) {
        // F7 varlen(n) data, written as the raw event it is.
        std::string packet;
        uint32_t n = length;
        unsigned char groups[4];
        int count = 0;
        do {
          groups[count++] = static_cast<unsigned char>(n & 0x7F);
          n >>= 7;
        } while (n && count < 4);
        while (count-- > 0) packet.push_back(static_cast<char>(groups[count] | (count ? 0x80 : 0)));
        packet += blob.data;
        writer.event(kSysexPacket, static_cast<uint16_t>(packet.size()),
                     reinterpret_cast<const unsigned char*>(packet.data()));
      } else {
        writer.event(blob.type, length, data);
      }
      break;
  }
}

// One track's events in the writer's order, then written.
void writetrack(SmfWriter& writer, const TrackView& track, std::vector<Edge>& edges, std::vector<Edge>& scratch) {
  // Kinds numbered by rank for the column lookups below.
  edges.clear();
  edges.reserve(track.texts.size() + track.metas.size() + track.sysex.size() + 2 * track.notes.size +
                track.noteoffs.size + track.controls.size + track.programs.size + track.pitchbends.size +
                track.channelpressures.size + track.keypressures.size + track.tempos.size +
                track.timesignatures.size + track.keysignatures.size);
  auto add = [&](int32_t tick, Rank rank, std::size_t row) {
    edges.push_back(makeedge(tick, rank, row));
  };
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
  for (std::size_t i = 0; i < track.noteoffs.size; ++i)
    add(track.noteoffs.data[i].tick, kRankStrayNoteOff, i);
  for (std::size_t i = 0; i < track.notes.size; ++i) {
    const ScoreNote& n = track.notes.data[i];
    add(n.start, kRankNoteOn, i);
    if (n.unended) continue;
    add(n.end, n.end > n.start ? kRankNoteOff : kRankEmptyNoteOff, i);
  }
  // Ties keep the order of the columns: a stable sort.
  sortedges(edges, scratch);

  writer.track();
  uint32_t now = 0;
  for (const Edge edge : edges) {
    const uint32_t tick = edgetick(edge);
    const Rank rank = edgerank(edge);
    writer.time(tick - now);
    now = tick;
    const std::size_t i = edgerow(edge);
    switch (rank) {
      case kRankText:
        writeblob(writer, rank, track.texts[i]);
        break;
      case kRankMeta:
        writeblob(writer, rank, track.metas[i]);
        break;
      case kRankSysex:
        writeblob(writer, rank, track.sysex[i]);
        break;
      case kRankTempo:
        writer.tempo(track.tempos.data[i].tempo);
        break;
      case kRankTimeSignature: {
        const ScoreTimeSignature& s = track.timesignatures.data[i];
        int power = 0;
        while (power < 7 && (1 << power) < s.denominator) ++power;
        const unsigned char data[4] = {s.numerator, static_cast<unsigned char>(power), s.clocks, s.notated32nds};
        writer.meta(kTimeSignature, 4, data);
        break;
      }
      case kRankKeySignature: {
        const ScoreKeySignature& s = track.keysignatures.data[i];
        const unsigned char data[2] = {static_cast<unsigned char>(s.sharps), s.minor};
        writer.meta(kKeySignature, 2, data);
        break;
      }
      case kRankProgram:
        writer.program(track.programs.data[i].channel, track.programs.data[i].program);
        break;
      case kRankControl: {
        const ScoreControl& c = track.controls.data[i];
        writer.control(c.channel, c.number, c.value);
        break;
      }
      case kRankPitchBend: {
        const ScorePitchBend& p = track.pitchbends.data[i];
        writer.pitchbend(p.channel, static_cast<int16_t>(p.value + kPitchBendCentre));
        break;
      }
      case kRankChannelPressure:
        writer.channelpressure(track.channelpressures.data[i].channel, track.channelpressures.data[i].value);
        break;
      case kRankKeyPressure: {
        const ScoreKeyPressure& p = track.keypressures.data[i];
        writer.polyaftertouch(p.channel, p.key, p.value);
        break;
      }
      case kRankStrayNoteOff: {
        const ScoreNoteOff& n = track.noteoffs.data[i];
        if (n.noteon) {
          writer.noteon(n.channel, n.key, 0);
        } else {
          writer.noteoff(n.channel, n.key, n.velocity);
        }
        break;
      }
      case kRankNoteOn: {
        const ScoreNote& n = track.notes.data[i];
        writer.noteon(n.channel, n.key, n.velocity);
        break;
      }
      case kRankNoteOff:
      case kRankEmptyNoteOff: {
        const ScoreNote& n = track.notes.data[i];
        if (n.offnoteon) {
          writer.noteon(n.channel, n.key, 0);
        } else {
          writer.noteoff(n.channel, n.key, n.release);
        }
        break;
      }
    }
  }
  if (track.end > static_cast<int64_t>(now)) writer.time(static_cast<uint32_t>(track.end - now));
  writer.endoftrack();
  writer.endtrack();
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

std::string checktrack(const TrackView& t) {
  std::string m;
  for (std::size_t rows : {t.notes.size, t.noteoffs.size, t.controls.size, t.programs.size, t.pitchbends.size,
                           t.channelpressures.size, t.keypressures.size, t.tempos.size, t.timesignatures.size,
                           t.keysignatures.size, t.texts.size(), t.sysex.size(), t.metas.size()}) {
    if (rows >= kMaxRows) return "a track holds at most " + std::to_string(kMaxRows - 1) + " events of one kind";
  }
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

int loadscore(const Opened& input, ScoreData& score, Diagnostics& diagnostics) {
  auto reader = std::make_unique<ScoreReader>(score, diagnostics, input);
  reader->openfile(input, kScoreOptions);
  return !reader->readfailed(reader->read()) && !reader->overflowed();
}

int writescore(int16_t format, int16_t division, const std::vector<TrackView>& tracks, std::string& out,
               Diagnostics& diagnostics) {
  // The writer patches lengths behind what it wrote: a real (temporary)
  // file, read back whole once written.
  FilePtr file(std::tmpfile());
  if (!file) {
    diagnostics.adderror("file could not be created");
    return 0;
  }
  {
    StringWriter writer(file.get(), diagnostics);
    // Every note-off as the file had it: a note-off with velocity 0 stays one.
    writer.setoptions(SmfWriter::plainnoteoff);
    writer.header(format, static_cast<int16_t>(tracks.size()), division);
    std::vector<Edge> edges;
    std::vector<Edge> scratch;
    for (const TrackView& track : tracks) writetrack(writer, track, edges, scratch);
    writer.finish();
  }
  if (!diagnostics.errors.empty()) return 0;
  long size = -1;
  if (std::fflush(file.get()) == 0 && std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
    diagnostics.adderror("write error (maybe disk full)");
    return 0;
  }
  out.resize(static_cast<std::size_t>(size));
  if (size > 0 && std::fread(&out[0], 1, out.size(), file.get()) != out.size()) {
    diagnostics.adderror("write error (maybe disk full)");
    return 0;
  }
  return 1;
}

}  // namespace pyvarnix
