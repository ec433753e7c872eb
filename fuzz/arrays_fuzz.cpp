// The Python module's reading and writing core (python/src: passes, stream,
// score; no Python in it) on bytes in memory, as varnix.read(bytes) and the
// MidiFile's methods, iter_events and varnix.load run it, checked against
// the library's cursor on the same bytes:
//   - read()'s summary: the header's words, the tempo map (each change with
//     the tick, track and milliseconds of the merged cursor's tempo event),
//     the track names (each track's first name), its result, error text and
//     warnings (the cursor's messages);
//   - events(merged=False) and events(merged=True): the channel messages of
//     the cursor with milliseconds (plain and merged), field for field, the
//     same result and error text; the plain pass's warnings are the plain
//     cursor's; the merged pass's are the cursors' (a merge made from the
//     file order passes on the file order's), and with read()'s they hold
//     every text of the merged cursor's;
//   - iter_events (the stream in batches): the cursor's events and messages;
//   - notes(): what the library's notes reader (_merged_notes) gives, with
//     the same result and error; none ends before it starts, and a file read
//     whole has one note per note-on;
//   - meta(): the cursor's meta events, end of track included (with no
//     data, as documented, where the file gives it some);
//   - load(): the same result, error and warnings as read(); a loaded score
//     passes the writer's checks, is written, reads back without an error
//     into the same columns (but for the documented differences below), and
//     written again gives the same bytes.
// Every reading runs twice: with the thresholds of large files as they are,
// and lowered so that the input takes the paths of large files (each track
// read alone on threads, the merge by stretches of time in shares of a few
// records, the score written on threads); both give the same.
//
// Not compared:
//   - against the cursor, a file whose cursor gives a tick of 2^32 or more:
//     the arrays keep 32 bits of a tick (their handling is another
//     change's); its two readings are still compared with each other;
//   - the score of a file with a tick past 2^31 - 1 (it raises MidiError, as
//     documented), and the writing of a score that Score.dumps() refuses
//     with ValueError: a format above 2, a division of 0, a channel message
//     with a data byte of 0x80 or more (the reader delivers it with the
//     warning "data byte .. above 127"; written, it would read as a status),
//     a tempo of 0 (a score's tempo is 1 to 0xFFFFFF microseconds a quarter);
//   - the end of a note left unended in a file the cursor warns about:
//     notes() ends it at its track's last event delivered, as documented;
//     the library's notes reader (_merged_notes) at the time its reader
//     reached with bytes it did not deliver as an event (bytes garbage at
//     the end of a track, a system exclusive without its end);
//   - warnings beyond the first 100 (the module counts them instead), and
//     the order and count of the merged pass's warnings;
//   - a score read back differs from the one written where the module's
//     documentation says so: a track's end-of-track tick (one is written
//     where a track lacked one, after the track's last event, and events
//     after it in the chunk come before it), and so the end of a note left
//     unended there; and as the library's writer writes a system exclusive
//     message: it ends at its first F7 (the bytes after an F7 inside the
//     body are not written) and gets one where it has none; a leading F0 of
//     its body is taken for the status byte and left out (so a body that
//     begins with several loses one at each writing, and the second writing
//     is not compared: the copier target leaves the same case out).
// The option bits of the input are not used: the module reads with none;
// the harness bits give the records per share of the lowered merge.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz.h"
#include "gathering.h"
#include "passes.h"
#include "score.h"
#include "support.h"
#include "varnix/smfcursor.h"
#include "varnix/smfgrammar.h"

namespace {

using namespace pyvarnix;

// What one pass reported: its result, its error text as MidiError says it,
// and its warnings.
struct Said {
  int ok = 0;
  std::string error;
  std::vector<std::string> warnings;
  std::size_t dropped = 0;
  bool operator==(const Said& o) const {
    return ok == o.ok && error == o.error && warnings == o.warnings && dropped == o.dropped;
  }
};

Said saidof(int ok, const Diagnostics& d) { return {ok, d.errortext(), d.warnings, d.droppedwarnings}; }

using EventRow = std::tuple<int, uint32_t, uint64_t, int, int, int>;
using NoteRow = std::tuple<int, int, int, int, int, int, uint32_t, uint32_t, uint64_t, uint64_t>;
using MetaRow = std::tuple<int, uint32_t, int, std::string>;
using TempoRow = std::tuple<int, uint32_t, uint64_t, uint32_t>;

template <class Records>
std::vector<EventRow> eventrows(const Records& records) {
  std::vector<EventRow> rows;
  for (const EventRecord& r : records) rows.emplace_back(r.track, r.tick, r.ms, r.status, r.data1, r.data2);
  return rows;
}

std::vector<NoteRow> noterows(const Notes& notes) {
  std::vector<NoteRow> rows;
  for (const NoteRecord& n : notes) {
    rows.emplace_back(n.track, n.channel, n.key, n.velocity, n.release, n.unended, n.start, n.end, n.startms,
                      n.endms);
  }
  return rows;
}

// A score's track as plain values, to compare two scores.
struct TrackRows {
  std::vector<std::string> columns;  // each fixed column's bytes
  std::vector<std::tuple<int32_t, int, std::string>> texts, sysex, metas;
  int64_t end = -1;
  bool operator==(const TrackRows& o) const {
    return columns == o.columns && texts == o.texts && sysex == o.sysex && metas == o.metas && end == o.end;
  }
};

template <class Record>
std::string bytesof(const Column<Record>& c) {
  return std::string(reinterpret_cast<const char*>(c.data()), c.size() * sizeof(Record));
}

std::vector<std::tuple<int32_t, int, std::string>> blobrows(const std::vector<ScoreBlob>& blobs) {
  std::vector<std::tuple<int32_t, int, std::string>> rows;
  for (const ScoreBlob& b : blobs) rows.emplace_back(b.tick, b.type, b.data);
  return rows;
}

template <class Record>
ColumnView<Record> viewof(const Column<Record>& c) {
  return {c.data(), c.size()};
}

std::vector<TrackView> viewsof(const ScoreData& score) {
  std::vector<TrackView> views;
  for (const ScoreTrack& t : score.tracks) {
    TrackView v;
    v.notes = viewof(t.notes);
    v.noteoffs = viewof(t.noteoffs);
    v.controls = viewof(t.controls);
    v.programs = viewof(t.programs);
    v.pitchbends = viewof(t.pitchbends);
    v.channelpressures = viewof(t.channelpressures);
    v.keypressures = viewof(t.keypressures);
    v.tempos = viewof(t.tempos);
    v.timesignatures = viewof(t.timesignatures);
    v.keysignatures = viewof(t.keysignatures);
    v.texts = t.texts;
    v.sysex = t.sysex;
    v.metas = t.metas;
    v.end = t.end;
    views.push_back(std::move(v));
  }
  return views;
}

template <class Record, class Visit>
void each(const Column<Record>& column, Visit visit) {
  for (std::size_t i = 0; i < column.size(); ++i) visit(column[i]);
}

// The last tick of a track's events, note ends included; -1 for none.
int64_t lasttick(const ScoreTrack& t) {
  int64_t last = -1;
  auto see = [&last](int64_t tick) { last = std::max(last, tick); };
  const auto at = [&see](const auto& r) { see(r.tick); };
  each(t.notes, [&see](const ScoreNote& n) {
    see(n.start);
    see(n.end);
  });
  each(t.noteoffs, at);
  each(t.controls, at);
  each(t.programs, at);
  each(t.pitchbends, at);
  each(t.channelpressures, at);
  each(t.keypressures, at);
  each(t.tempos, at);
  each(t.timesignatures, at);
  each(t.keysignatures, at);
  for (const auto* blobs : {&t.texts, &t.sysex, &t.metas})
    for (const ScoreBlob& b : *blobs) see(b.tick);
  return last;
}

// A loaded track as it must read back once written: its end-of-track where
// the writer puts it, after the track's last event, and a note left unended
// ending there (an unended note ends at its track's last event, the end of
// track among them).
TrackRows expectedrows(const ScoreTrack& t) {
  TrackRows rows;
  const int64_t last = lasttick(t);
  const int64_t end = std::max<int64_t>({t.end, last, 0});
  Column<ScoreNote> notes;
  each(t.notes, [&](ScoreNote n) {
    if (n.unended) n.end = static_cast<int32_t>(end);
    notes.push_back(n);
  });
  rows.columns = {bytesof(notes),
                  bytesof(t.noteoffs),
                  bytesof(t.controls),
                  bytesof(t.programs),
                  bytesof(t.pitchbends),
                  bytesof(t.channelpressures),
                  bytesof(t.keypressures),
                  bytesof(t.tempos),
                  bytesof(t.timesignatures),
                  bytesof(t.keysignatures)};
  rows.texts = blobrows(t.texts);
  rows.sysex = blobrows(t.sysex);
  // A system exclusive message ends at its first F7: the writer writes the
  // body up to it (a leading F0 left out) and closes one that has none.
  for (auto& [tick, type, data] : rows.sysex) {
    if (type != varnix::kSysex) continue;
    if (!data.empty() && static_cast<unsigned char>(data[0]) == varnix::kSysex) data.erase(0, 1);
    const std::size_t eox = data.find(static_cast<char>(varnix::kEox));
    if (eox == std::string::npos) {
      data += static_cast<char>(varnix::kEox);
    } else {
      data.resize(eox + 1);
    }
  }
  rows.metas = blobrows(t.metas);
  rows.end = end;
  return rows;
}

TrackRows rowsof(const ScoreTrack& t) {
  TrackRows rows;
  rows.columns = {bytesof(t.notes),          bytesof(t.noteoffs),       bytesof(t.controls),
                  bytesof(t.programs),       bytesof(t.pitchbends),     bytesof(t.channelpressures),
                  bytesof(t.keypressures),   bytesof(t.tempos),         bytesof(t.timesignatures),
                  bytesof(t.keysignatures)};
  rows.texts = blobrows(t.texts);
  rows.sysex = blobrows(t.sysex);
  rows.metas = blobrows(t.metas);
  rows.end = t.end;
  return rows;
}

// The score's file as Score.dumps() writes it; empty when it refuses.
std::vector<unsigned char> dumps(const ScoreData& score, Said& said) {
  const std::vector<TrackView> views = viewsof(score);
  for (const TrackView& v : views) {
    const std::string invalid = checktrack(v);
    if (!invalid.empty()) fuzz::fail(("a loaded score fails the writer's checks: " + invalid).c_str());
  }
  std::vector<unsigned char> out(scorebound(views));
  Diagnostics d;
  const std::size_t size = writescore(score.format, score.division, views, out.data(), d);
  said = saidof(size > 0, d);
  FUZZ_CHECK(size <= out.size());
  out.resize(size);
  return out;
}

// A system exclusive of the score whose body begins with F0, which the
// writer takes for the status byte and leaves out.
bool leadingf0(const ScoreData& score) {
  for (const ScoreTrack& t : score.tracks) {
    for (const ScoreBlob& b : t.sysex) {
      if (b.type == varnix::kSysex && !b.data.empty() && static_cast<unsigned char>(b.data[0]) == varnix::kSysex) {
        return true;
      }
    }
  }
  return false;
}

Input inputof(const std::vector<unsigned char>& bytes) { return Input::frombytes(Bytes(bytes.begin(), bytes.end())); }

// Everything the module gives for one file.
struct Reading {
  Said summary;
  int format = 0, ntracks = 0, division = 0;
  std::vector<TempoRow> tempos;
  std::vector<std::string> names;
  Said plain, merged, notes, mergednotes, meta, score, written, reread;
  std::vector<EventRow> plainevents, mergedevents;
  std::vector<NoteRow> noterecords, mergednoterecords;
  std::vector<MetaRow> metas;
  std::vector<TrackRows> scoretracks;
  int scoreformat = 0, scoredivision = 0;
  std::vector<unsigned char> bytes, again;  // the score written, and its reading written
  bool operator==(const Reading& o) const {
    return summary == o.summary && format == o.format && ntracks == o.ntracks && division == o.division &&
           tempos == o.tempos && names == o.names && plain == o.plain && merged == o.merged && notes == o.notes &&
           mergednotes == o.mergednotes && meta == o.meta && score == o.score && written == o.written &&
           reread == o.reread && plainevents == o.plainevents && mergedevents == o.mergedevents &&
           noterecords == o.noterecords && mergednoterecords == o.mergednoterecords && metas == o.metas &&
           scoretracks == o.scoretracks && scoreformat == o.scoreformat && scoredivision == o.scoredivision &&
           bytes == o.bytes && again == o.again;
  }
};

// `unwritable`: the file holds what a score reads but Score.dumps() refuses
// (a channel message with a data byte of 0x80 or more, a tempo of 0).
Reading readall(const std::vector<unsigned char>& file, bool unwritable) {
  Reading r;
  const Input input = inputof(file);
  // varnix.load(bytes): the score, read on its own.
  {
    ScoreData score;
    Diagnostics d;
    int error = 0;
    r.score = saidof(loadscore(input, score, d, error), d);
    FUZZ_CHECK(error == 0);
    if (r.score.ok) {
      r.scoreformat = score.format;
      r.scoredivision = score.division;
      for (const ScoreTrack& t : score.tracks) r.scoretracks.push_back(rowsof(t));
      // Score.dumps() refuses these before the writer sees them.
      if (score.format >= 0 && score.format <= 2 && score.division != 0 && !unwritable) {
        r.bytes = dumps(score, r.written);
        FUZZ_CHECK(r.written.ok && r.written.error.empty());
        ScoreData back;
        Diagnostics rd;
        r.reread = saidof(loadscore(inputof(r.bytes), back, rd, error), rd);
        FUZZ_CHECK(r.reread.ok && r.reread.error.empty());
        FUZZ_CHECK(back.format == score.format && back.division == score.division);
        FUZZ_CHECK(back.tracks.size() == score.tracks.size());
        for (std::size_t i = 0; i < score.tracks.size(); ++i) {
          FUZZ_CHECK(rowsof(back.tracks[i]) == expectedrows(score.tracks[i]));
        }
        Said second;
        r.again = dumps(back, second);
        if (!leadingf0(back)) FUZZ_CHECK(r.again == r.bytes);
      }
    }
  }
  // varnix.read(bytes): the summary; the rest only for a file it read.
  Summary summary;
  Diagnostics d;
  r.summary = saidof(summarizebycursor(input, summary, d), d);
  if (!r.summary.ok) return r;
  r.format = summary.format;
  r.ntracks = summary.ntracks;
  r.division = summary.division;
  for (const TempoRecord& t : summary.tempos) r.tempos.emplace_back(t.track, t.tick, t.ms, t.tempo);
  r.names = summary.tracknames;
  for (const bool merged : {false, true}) {
    Events records;
    Diagnostics e;
    const int ok = collectevents(input, merged, summary, records, e);
    (merged ? r.merged : r.plain) = saidof(ok, e);
    (merged ? r.mergedevents : r.plainevents) = eventrows(records);
  }
  {
    Notes notes;
    Diagnostics n;
    r.notes = saidof(collectnotes(input, summary, notes, n), n);
    r.noterecords = noterows(notes);
  }
  {
    Notes notes;
    Diagnostics n;
    r.mergednotes = saidof(collectmergednotes(input.open(), notes, n), n);
    r.mergednoterecords = noterows(notes);
  }
  {
    std::vector<MetaRecord> metas;
    Diagnostics m;
    r.meta = saidof(collectmeta(input.open(), metas, m), m);
    for (const MetaRecord& x : metas) r.metas.emplace_back(x.track, x.tick, x.type, x.data);
  }
  return r;
}

// The cursor's reading of the same bytes.
struct CursorReading {
  Said said;
  int format = 0, ntracks = 0, division = 0;
  std::vector<EventRow> channel;
  std::vector<TempoRow> tempos;         // merged only
  std::vector<std::string> names;       // plain only
  std::vector<MetaRow> metas;           // plain only
  std::vector<std::string> warnings;    // all of them
  std::size_t noteons = 0;              // of velocity 1 or more
  bool highdata = false;                // a data byte of 0x80 or more
  bool zerotempo = false;               // a tempo event of 0 microseconds
  bool widetick = false;                // a tick of 2^32 or more
  bool scoretick = false;               // a tick past 2^31 - 1
};

CursorReading cursorread(const std::vector<unsigned char>& file, bool merged) {
  CursorReading c;
  static const unsigned char none = 0;
  const unsigned flags = varnix::SmfCursor::keeplongpauses | varnix::SmfCursor::milliseconds |
                         (merged ? varnix::SmfCursor::merged : 0u);
  varnix::SmfCursor cursor(file.empty() ? &none : file.data(), file.size(), flags);
  varnix::SmfEvent e;
  int current = 0;
  bool named = false;
  while (cursor.next(e)) {
    if (e.tick > UINT32_MAX) c.widetick = true;
    if (e.tick > static_cast<uint64_t>(INT32_MAX)) c.scoretick = true;
    if (e.track != current) {
      current = e.track;
      named = false;
      while (c.names.size() < e.track) c.names.emplace_back();
    }
    const auto tick = static_cast<uint32_t>(e.tick);
    if (e.status >= 0x80 && e.status <= 0xEF) {
      c.channel.emplace_back(e.track, tick, e.ms, e.status, e.data1, e.data2);
      if ((e.status & 0xF0) == 0x90 && e.data2 > 0) ++c.noteons;
      if (e.data1 >= 0x80 || e.data2 >= 0x80) c.highdata = true;
      continue;
    }
    if (e.status != varnix::kMeta) continue;
    const std::string data = e.data ? std::string(reinterpret_cast<const char*>(e.data), e.length) : std::string();
    // meta() gives an end of track with no data, as documented: bytes after
    // its length are no part of it.
    c.metas.emplace_back(e.track, tick, e.metatype, e.metatype == varnix::kMetaEndOfTrack ? std::string() : data);
    if (e.metatype == varnix::kMetaTempo && e.length == 3 && e.data) {
      const uint32_t tempo = uint32_t{e.data[0]} << 16 | uint32_t{e.data[1]} << 8 | e.data[2];
      c.tempos.emplace_back(e.track, tick, e.ms, tempo);
      if (tempo == 0) c.zerotempo = true;
    } else if (e.metatype == varnix::kMetaTrackName && !named && !merged) {
      named = true;
      c.names.back() = data;
    }
  }
  c.format = cursor.format();
  c.ntracks = cursor.ntracks();
  c.division = cursor.division();
  Diagnostics d;
  for (const varnix::SmfMessage& m : cursor.messages()) {
    if (m.error) {
      d.adderror(m.text.c_str());
    } else {
      d.addwarning(m.text.c_str());
      c.warnings.push_back(m.text);
    }
  }
  if (static_cast<int16_t>(c.ntracks) < 0) d.adderror(toomanytracks(static_cast<int16_t>(c.ntracks)).c_str());
  c.said = saidof(*cursor.error() == '\0' && static_cast<int16_t>(c.ntracks) >= 0, d);
  if (!c.said.ok) c.names.clear();
  while (c.said.ok && c.names.size() < static_cast<std::size_t>(std::max(c.ntracks, 0))) c.names.emplace_back();
  return c;
}

// The notes with the ends of the unended ones left out.
std::vector<NoteRow> withoutunendedends(std::vector<NoteRow> rows) {
  for (NoteRow& n : rows) {
    if (!std::get<5>(n)) continue;
    std::get<7>(n) = 0;
    std::get<9>(n) = 0;
  }
  return rows;
}

// Every text of `texts` is one of `among`.
bool within(const std::vector<std::string>& texts, std::initializer_list<const std::vector<std::string>*> among) {
  return std::all_of(texts.begin(), texts.end(), [&](const std::string& text) {
    return std::any_of(among.begin(), among.end(),
                       [&](const std::vector<std::string>* list) { return std::count(list->begin(), list->end(), text) > 0; });
  });
}

// iter_events: the stream in batches of `batch`, against the cursor.
void checkstream(const std::vector<unsigned char>& file, bool merged, std::size_t batch, const CursorReading& c) {
  // The stream reads the input's bytes where they are: the input outlives it.
  const Input input = inputof(file);
  EventStream stream(input, merged, batch);
  Events all;
  Diagnostics d;
  for (int more = 1; more;) {
    Events out;
    more = stream.fill(out, d);
    FUZZ_CHECK(out.size() <= batch);
    all.insert(all.end(), out.begin(), out.end());
  }
  FUZZ_CHECK(eventrows(all) == c.channel);
  FUZZ_CHECK(!stream.failed() == static_cast<bool>(c.said.ok));
  FUZZ_CHECK(saidof(!stream.failed(), d) == c.said);
}

void compare(const Reading& r, const CursorReading& plain, const CursorReading& merged) {
  // read() and load() see the same file.
  if (!plain.scoretick) {
    FUZZ_CHECK(r.score.ok == r.summary.ok);
    FUZZ_CHECK(r.score.error == r.summary.error);
    FUZZ_CHECK(r.score.warnings == r.summary.warnings);
  }
  FUZZ_CHECK(r.summary == plain.said);
  if (!r.summary.ok) return;
  FUZZ_CHECK(r.format == plain.format && r.ntracks == plain.ntracks && r.division == plain.division);
  FUZZ_CHECK(r.names == plain.names);
  FUZZ_CHECK(r.tempos == merged.tempos);

  FUZZ_CHECK(r.plain == plain.said);
  FUZZ_CHECK(r.plainevents == plain.channel);
  FUZZ_CHECK(r.merged.ok == merged.said.ok && r.merged.error == merged.said.error);
  if (r.merged.dropped == 0 && merged.said.dropped == 0 && r.summary.dropped == 0) {
    // What read() and events(merged=True) issue between them is what the
    // two cursors say (the merged cursor may leave out what only the file
    // order meets, as bytes after the last track).
    FUZZ_CHECK(within(r.merged.warnings, {&plain.warnings, &merged.warnings}));
    FUZZ_CHECK(within(merged.warnings, {&r.summary.warnings, &r.merged.warnings}));
  }
  FUZZ_CHECK(r.mergedevents == merged.channel);

  FUZZ_CHECK(r.notes.ok == r.mergednotes.ok && r.notes.error == r.mergednotes.error);
  if (r.notes.ok) {
    std::vector<NoteRow> ours = r.noterecords;
    std::vector<NoteRow> theirs = r.mergednoterecords;
    if (!plain.warnings.empty()) {
      ours = withoutunendedends(std::move(ours));
      theirs = withoutunendedends(std::move(theirs));
    }
    FUZZ_CHECK(ours == theirs);
    FUZZ_CHECK(r.noterecords.size() == plain.noteons);
  }
  for (const NoteRow& n : r.noterecords) {
    FUZZ_CHECK(std::get<7>(n) >= std::get<6>(n) && std::get<9>(n) >= std::get<8>(n));  // end, start; in ms
  }

  FUZZ_CHECK(r.meta.ok == plain.said.ok);
  if (r.meta.ok) FUZZ_CHECK(r.metas == plain.metas);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const fuzz::Input in = fuzz::splitinput(data, size);
  const std::vector<unsigned char> file(in.file, in.file + in.size);

  const CursorReading plain = cursorread(file, false);
  const CursorReading merged = cursorread(file, true);
  Thresholds& thresholds = pyvarnix::thresholds();
  const Thresholds saved = thresholds;
  const Reading reading = readall(file, plain.highdata || plain.zerotempo);
  // The paths of large files on this small one.
  thresholds.parallelbytes = 0;
  thresholds.paralleltracks = 2;
  thresholds.sharerecords = 1 + (in.extra & 15);
  thresholds.threadedevents = 0;
  const Reading lowered = readall(file, plain.highdata || plain.zerotempo);
  thresholds = saved;
  FUZZ_CHECK(lowered == reading);

  if (plain.widetick || merged.widetick) return 0;
  checkstream(file, false, 7, plain);
  checkstream(file, true, 7, merged);
  compare(reading, plain, merged);
  return 0;
}
