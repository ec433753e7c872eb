// Channel messages from the library's cursor (varnix/smfcursor.h), a batch at
// a time: the cursor's own batch call fills raw events, of which the channel
// messages become records.
#include <algorithm>
#include <memory>
#include <vector>

#include "gathering.h"
#include "passes.h"
#include "varnix/smfcursor.h"
#include "varnix/smfnotepairer.h"

namespace pyvarnix {

namespace {
// Raw events asked of the cursor per call.
constexpr std::size_t kCursorBatch = 4096;
constexpr uint8_t kFirstChannelStatus = 0x80;
constexpr uint8_t kLastChannelStatus = 0xEF;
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
                         FILE* file)
    : state_(std::make_unique<State>()), limit_(limit) {
  if (tempomap && file) state_->clock = std::make_unique<TempoMap::Cursor>(*tempomap, file);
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

int collectevents(const Input& input, bool merged, const TempoMap& tempomap, FILE* file, Events& records,
                  Diagnostics& diagnostics) {
  if (const Bytes* bytes = input.bytes()) records.reserve(bytes->size() / 3);
  {
    // File order first; the merged order is made from its runs, one per
    // track, each in time order (ties keep track order, then file order),
    // which costs less than the cursor's merging step by step.
    Diagnostics plain;
    EventStream stream(input, false, std::size_t(-1) / 2, &tempomap, file);
    stream.fill(records, merged ? plain : diagnostics);
    const int ok = !stream.failed();
    if (!merged) return ok;
    std::vector<std::size_t> starts;
    bool ordered = ok;
    for (std::size_t i = 0; i < records.size() && ordered; ++i) {
      if (i == 0 || records[i].track != records[i - 1].track) {
        starts.push_back(i);
      } else if (records[i].tick < records[i - 1].tick) {
        ordered = false;  // a tick count past 2^32 in the 32 bits of a record
      }
    }
    if (ordered) {
      for (std::string& text : plain.warnings) diagnostics.addwarning(text.c_str());
      diagnostics.droppedwarnings += plain.droppedwarnings;
      mergeruns(records, starts);
      return 1;
    }
  }
  // A damaged file (whose merged read delivers what the plain read does, in
  // another order, and fails after it) or ticks past 2^32: the cursor merges.
  records.clear();
  EventStream stream(input, true, std::size_t(-1) / 2, &tempomap, file);
  stream.fill(records, diagnostics);
  return !stream.failed();
}

int summarizebycursor(const Input& input, Summary& summary, Diagnostics& diagnostics, PairedNotes& notes) {
  const Bytes* bytes = input.bytes();
  static const unsigned char none = 0;
  varnix::SmfCursor cursor(bytes && !bytes->empty() ? bytes->data() : &none, bytes ? bytes->size() : 0,
                           varnix::SmfCursor::keeplongpauses);
  constexpr uint8_t kMeta = 0xFF, kTempo = 0x51, kTrackName = 0x03;
  varnix::SmfNotePairer pairer(notes);
  if (bytes) notes.notes.reserve(bytes->size() / 6);  // two channel messages of 2 to 4 bytes a note
  std::vector<varnix::SmfEvent> raw(kCursorBatch);
  int current = 0;
  uint32_t last = 0;
  bool named = false;
  for (std::size_t n; (n = cursor.fill(raw.data(), raw.size())) > 0;) {
    for (std::size_t i = 0; i < n; ++i) {
      const varnix::SmfEvent& e = raw[i];
      if (e.track != current) {
        if (current) pairer.endtrack(last);
        // Tracks without an event read all the same: no name.
        while (summary.tracknames.size() < e.track) summary.tracknames.emplace_back();
        current = e.track;
        pairer.begintrack(static_cast<int16_t>(current));
        named = false;
      }
      const auto tick = static_cast<uint32_t>(e.tick);
      last = tick;
      const uint8_t kind = e.status & 0xF0;
      if (kind == 0x90) {
        if (e.data2) {
          pairer.noteon(e.status & 0x0F, e.data1, e.data2, tick);
        } else {
          pairer.noteoff(e.status & 0x0F, e.data1, 0, tick);
        }
      } else if (kind == 0x80) {
        pairer.noteoff(e.status & 0x0F, e.data1, e.data2, tick);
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
  if (current && !failed) pairer.endtrack(last);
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
