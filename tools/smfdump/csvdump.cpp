#include "csvdump.h"

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "varnix/smfgrammar.h"

namespace {

using varnix::kMetaKeySignature;
using varnix::kMetaSequencerSpecific;
using varnix::kSysexEscape;

// Hands the `length` bytes of `file` from `pos` on to piece(bytes, count), a
// block at a time.  Reading a region moves the file's position, which does
// not disturb the reader: it seeks its file before each of its own reads.
// Over a memory block the file is the reader's stream over the block.
template <class Piece>
void readregion(FILE* file, int32_t pos, int32_t length, Piece piece) {
  if (file == nullptr || pos < 0 || length <= 0 || std::fseek(file, pos, SEEK_SET) != 0) return;
  unsigned char block[4096];
  for (int32_t done = 0; done < length;) {
    const auto want = static_cast<std::size_t>(std::min<int32_t>(length - done, static_cast<int32_t>(sizeof block)));
    const std::size_t got = std::fread(block, 1, want, file);
    if (got == 0) return;
    done += static_cast<int32_t>(got);
    if (!piece(static_cast<const unsigned char*>(block), got)) return;
  }
}

// midicsv's names of the records.
constexpr CsvName kHeader{"Header"};
constexpr CsvName kStartTrack{"Start_track"};
constexpr CsvName kEndTrack{"End_track"};
constexpr CsvName kEndOfFile{"End_of_file"};
constexpr CsvName kNoteOn{"Note_on_c"};
constexpr CsvName kNoteOff{"Note_off_c"};
constexpr CsvName kUnknownEvent{"Unknown_event"};
constexpr CsvName kSequencerSpecific{"Sequencer_specific"};
constexpr CsvName kUnknownMetaEvent{"Unknown_meta_event"};
constexpr CsvName kKeySignature{"Key_signature"};
constexpr CsvName kChannelPrefix{"Channel_prefix"};
constexpr CsvName kMidiPort{"MIDI_port"};
constexpr CsvName kSequenceNumber{"Sequence_number"};
constexpr CsvName kSmpteOffset{"SMPTE_offset"};
constexpr CsvName kTimeSignature{"Time_signature"};
constexpr CsvName kTempo{"Tempo"};
constexpr CsvName kProgram{"Program_c"};
constexpr CsvName kControl{"Control_c"};
constexpr CsvName kPitchBend{"Pitch_bend_c"};
constexpr CsvName kPolyAftertouch{"Poly_aftertouch_c"};
constexpr CsvName kChannelAftertouch{"Channel_aftertouch_c"};
constexpr CsvName kSystemExclusive{"System_exclusive"};
constexpr CsvName kSystemExclusivePacket{"System_exclusive_packet"};
// The text meta events 0x01 to 0x07.
constexpr CsvName kTextRecords[] = {
    CsvName("Text_t"),  CsvName("Copyright_t"), CsvName("Title_t"),    CsvName("Instrument_name_t"),
    CsvName("Lyric_t"), CsvName("Marker_t"),    CsvName("Cue_point_t"),
};
static_assert(std::size(kTextRecords) == 7);

// log2 of a power of two held in 16 bits; the time-signature denominator.
int log2of(uint16_t power) {
  int n = 0;
  while (power > 1) {
    power >>= 1;
    ++n;
  }
  return n;
}

// Control changes as they stand, resets as the sysex they are, and note-on
// with velocity 0 kept apart from note-off: midicsv prints the file's bytes.
// A long pause is warned about but every event after it printed.
constexpr uint16_t kDumpOptions = SmfReader::plaincontrol | SmfReader::plainsysex |
                                  SmfReader::rawnote | SmfReader::keeplongpauses;

}  // namespace

// The reader is made without a file and opened in dump(), when its
// callbacks are this class's: the merger reads the header while it opens.
template <class Reader>
CsvDump<Reader>::CsvDump(CsvSink& sink, bool merged, const char* name, FILE* messages)
    : Reader(nullptr, nullptr, 1), sink_(sink), merged_(merged), name_(name), messages_(messages) {
  this->options_ = kDumpOptions;
}

template <class Reader>
CsvDump<Reader>::CsvDump(CsvSink& sink, bool merged, const char* name, FILE* messages,
                         unsigned char* data, int32_t size)
    : Reader(data, size, 0), sink_(sink), merged_(merged), name_(name), messages_(messages) {
  this->options_ = kDumpOptions;
}

template <class Reader>
int CsvDump<Reader>::dump(FILE* file) {
  clock_ = 0;
  if (file != nullptr) {
    this->close();
    quiet_ = merged_;
    const int opened = this->open(nullptr, file, 1);
    quiet_ = false;
    return opened && this->read();
  }
  if constexpr (std::is_same_v<Reader, SmfMerger>) {
    // Over memory there is no open(): the header and the track tables come
    // now that this object's callbacks are in place.
    quiet_ = true;
    const int opened = this->opentracks();
    quiet_ = false;
    if (!opened) return 0;
  }
  return this->read();
}

template <class Reader>
void CsvDump<Reader>::error(const char* text) {
  ++errors_;
  // Everything printed before the message goes out before it.
  sink_.flush();
  std::fprintf(messages_, "smfdump: %s: %s\n", name_, text);
}

template <class Reader>
void CsvDump<Reader>::warning(const char* text) {
  if (quiet_) return;
  sink_.flush();
  std::fprintf(messages_, "smfdump: %s: warning: %s\n", name_, text);
}

template <class Reader>
void CsvDump<Reader>::time(uint32_t delta) {
  clock_ += delta;
}

template <class Reader>
void CsvDump<Reader>::header(int16_t format, int16_t ntracks, int16_t unitsperbeat) {
  if (headerdone_) return;
  headerdone_ = true;
  announced_ = ntracks;
  // The count is an unsigned 16-bit field: 32768 and more print as stored.
  sink_.record(0, 0, 0, merged_, kHeader, {format, static_cast<uint16_t>(ntracks), unitsperbeat});
}

template <class Reader>
void CsvDump<Reader>::track(int16_t number, int32_t /*length*/, int16_t /*channel*/) {
  if (merged_) return;
  clock_ = 0;
  sink_.record(number, 0, 0, false, kStartTrack, {});
}

template <class Reader>
void CsvDump<Reader>::endtrack(int16_t number) {
  if (merged_) return;
  sink_.record(number, clock_, 0, false, kEndTrack, {});
}

template <class Reader>
void CsvDump<Reader>::endoftrack() {
  // Track by track the chunk's end closes the track, whatever follows the
  // end-of-track event inside it; merged, the chunks have no place in time.
  if (!merged_) return;
  numbers(kEndTrack, {});
}

template <class Reader>
void CsvDump<Reader>::endoffile() {
  // A header of more tracks than can be read fails the dump: no end of file.
  if (announced_ < 0) return;
  sink_.record(0, 0, 0, merged_, kEndOfFile, {});
}

template <class Reader>
void CsvDump<Reader>::event(int16_t status, uint16_t length, const unsigned char* data) {
  const int kind = status & 0xF0;
  if ((kind == varnix::kNoteOff || kind == varnix::kNoteOn) && length == 2 && data != nullptr) {
    numbers(kind == varnix::kNoteOn ? kNoteOn : kNoteOff, {status & 0x0F, data[0], data[1]});
    return;
  }
  unknownevent(status, data, data != nullptr ? length : 0);
}

template <class Reader>
void CsvDump<Reader>::unknownevent(int status, const unsigned char* data, uint16_t length) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char name[] = {kHex[(status >> 4) & 0x0F], kHex[status & 0x0F], 'x', '\0'};
  head(kUnknownEvent);
  sink_.word(name);
  sink_.bytes(data, length);
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::metarecord(int16_t type, uint32_t length, const unsigned char* data,
                                 FILE* file, int32_t pos) {
  const auto bytes = [&] {
    if (data != nullptr)
      sink_.bytes(data, length);
    else
      readregion(file, pos, static_cast<int32_t>(length),
                 [&](const unsigned char* piece, std::size_t n) {
                   sink_.bytes(piece, n);
                   return true;
                 });
  };
  if (type >= 1 && type <= 7) {
    head(kTextRecords[type - 1]);
    if (data != nullptr) {
      sink_.quoted(data, length);
    } else {
      sink_.quotebegin();
      readregion(file, pos, static_cast<int32_t>(length),
                 [&](const unsigned char* piece, std::size_t n) {
                   sink_.quotepiece(piece, n);
                   return true;
                 });
      sink_.quoteend();
    }
  } else if (type == kMetaSequencerSpecific) {
    head(kSequencerSpecific);
    sink_.field(static_cast<int32_t>(length));
    bytes();
  } else {
    head(kUnknownMetaEvent);
    sink_.field(type);
    sink_.field(static_cast<int32_t>(length));
    bytes();
  }
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::meta(int16_t type, uint16_t length, const unsigned char* data) {
  // A key signature outside -7..7 or with a mode other than 0 and 1: midicsv
  // prints it as it stands, the mode as "major" for 0 and "minor" otherwise.
  if (type == kMetaKeySignature && length == 2 && data != nullptr) {
    head(kKeySignature);
    sink_.field(static_cast<int8_t>(data[0]));
    sink_.word(data[1] != 0 ? "\"minor\"" : "\"major\"");
    sink_.end();
    return;
  }
  metarecord(type, length, data, nullptr, 0);
}

template <class Reader>
void CsvDump<Reader>::filemeta(int16_t type, FILE* file, int32_t pos, int32_t length) {
  metarecord(type, static_cast<uint32_t>(length < 0 ? 0 : length), nullptr, file, pos);
}

template <class Reader>
void CsvDump<Reader>::text(int16_t type, uint16_t length, const char* /*name*/,
                           const unsigned char* data) {
  metarecord(type, length, data, nullptr, 0);
}

template <class Reader>
void CsvDump<Reader>::channelprefix(int16_t channel) {
  numbers(kChannelPrefix, {channel});
}

template <class Reader>
void CsvDump<Reader>::port(int16_t port) {
  numbers(kMidiPort, {port});
}

template <class Reader>
void CsvDump<Reader>::sequencenumber(int16_t number) {
  numbers(kSequenceNumber, {static_cast<uint16_t>(number)});
}

template <class Reader>
void CsvDump<Reader>::smpteoffset(int16_t rate, int16_t hours, int16_t minutes, int16_t seconds,
                                  int16_t frames, int16_t subframes) {
  // midicsv prints the first byte whole, the frame-rate bits included.
  numbers(kSmpteOffset, {(rate << 5) | hours, minutes, seconds, frames, subframes});
}

template <class Reader>
void CsvDump<Reader>::timesignature(int16_t nom, int16_t denom, int16_t clocksperclick,
                                    int16_t notated32nds) {
  // The file stores the denominator as a power of two, and so does midicsv.
  // A power of 16 or more comes as 0: it is then the event's stored byte.
  int power = log2of(static_cast<uint16_t>(denom));
  if (denom == 0 && this->metabytes() != nullptr) power = this->metabytes()[1];
  numbers(kTimeSignature, {nom, power, clocksperclick, notated32nds});
}

template <class Reader>
void CsvDump<Reader>::tempo(uint32_t msperbeat) {
  numbers(kTempo, {static_cast<int32_t>(msperbeat)});
}

template <class Reader>
void CsvDump<Reader>::keysignature(int16_t sharpsflats, int16_t minor) {
  head(kKeySignature);
  sink_.field(sharpsflats);
  sink_.word(minor != 0 ? "\"minor\"" : "\"major\"");
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::program(int16_t channel, int16_t program) {
  numbers(kProgram, {channel, program});
}

template <class Reader>
void CsvDump<Reader>::control(int16_t channel, int16_t controller, int16_t value) {
  numbers(kControl, {channel, controller, value});
}

template <class Reader>
void CsvDump<Reader>::pitchbend(int16_t channel, int16_t value) {
  numbers(kPitchBend, {channel, value});
}

template <class Reader>
void CsvDump<Reader>::polyaftertouch(int16_t channel, int16_t note, int16_t pressure) {
  numbers(kPolyAftertouch, {channel, note, pressure});
}

template <class Reader>
void CsvDump<Reader>::channelpressure(int16_t channel, int16_t pressure) {
  numbers(kChannelAftertouch, {channel, pressure});
}

template <class Reader>
void CsvDump<Reader>::songposition(int16_t beats) {
  const unsigned char data[] = {static_cast<unsigned char>(beats & 0x7F),
                                static_cast<unsigned char>((beats >> 7) & 0xFF)};
  unknownevent(varnix::kSongPosition, data, 2);
}

template <class Reader>
void CsvDump<Reader>::songselect(int16_t song) {
  const unsigned char data[] = {static_cast<unsigned char>(song)};
  unknownevent(varnix::kSongSelect, data, 1);
}

template <class Reader>
void CsvDump<Reader>::tunerequest() { unknownevent(varnix::kTuneRequest, nullptr, 0); }
template <class Reader>
void CsvDump<Reader>::timingclock() { unknownevent(varnix::kTimingClock, nullptr, 0); }
template <class Reader>
void CsvDump<Reader>::start() { unknownevent(varnix::kStart, nullptr, 0); }
template <class Reader>
void CsvDump<Reader>::continueplay() { unknownevent(varnix::kContinue, nullptr, 0); }
template <class Reader>
void CsvDump<Reader>::stop() { unknownevent(varnix::kStop, nullptr, 0); }
template <class Reader>
void CsvDump<Reader>::activesensing() { unknownevent(varnix::kActiveSensing, nullptr, 0); }

template <class Reader>
void CsvDump<Reader>::sysex(int16_t length, const unsigned char* data) {
  // An F7 event is a packet of a divided message; midicsv names it apart.
  const bool packet = this->eventstatus() == kSysexEscape;
  head(packet ? kSystemExclusivePacket : kSystemExclusive);
  sink_.field(length);
  if (data != nullptr && length > 0) sink_.bytes(data, static_cast<std::size_t>(length));
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::filesysex(FILE* file, int32_t pos, int32_t length) {
  const bool packet = this->eventstatus() == kSysexEscape;
  head(packet ? kSystemExclusivePacket : kSystemExclusive);
  sink_.field(length);
  readregion(file, pos, length, [&](const unsigned char* piece, std::size_t n) {
    sink_.bytes(piece, n);
    return true;
  });
  sink_.end();
}

template class CsvDump<SmfReader>;
template class CsvDump<SmfMerger>;
