#include "csvdump.h"

#include <iterator>
#include <type_traits>

#include "varnix/internal.h"

namespace {

using varnix_detail::kMetaKeySignature;
using varnix_detail::kMetaSequencerSpecific;
using varnix_detail::kSysexEscape;
// Reading a region moves the file's position, which does not disturb the
// reader: it seeks its file before each of its own reads.  Over a memory
// block the file is the reader's stream over the block.
using varnix_detail::readregion;

// midicsv's names of the text meta events 0x01 to 0x07.
constexpr const char* kTextRecords[] = {
    "Text_t", "Copyright_t", "Title_t", "Instrument_name_t", "Lyric_t", "Marker_t", "Cue_point_t",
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
int CsvDump<Reader>::byteat(int32_t pos) {
  return this->fetchbyte(pos);
}

template <class Reader>
void CsvDump<Reader>::header(int16_t format, int16_t ntracks, int16_t unitsperbeat) {
  if (headerdone_) return;
  headerdone_ = true;
  announced_ = ntracks;
  if (merged_)
    sink_.begin(0, 0, 0, "Header");
  else
    sink_.begin(0, 0, "Header");
  sink_.field(format);
  sink_.field(ntracks);
  sink_.field(unitsperbeat);
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::track(int16_t number, int32_t /*length*/, int16_t /*channel*/) {
  if (merged_) return;
  clock_ = 0;
  sink_.begin(number, 0, "Start_track");
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::endtrack(int16_t number) {
  if (merged_) return;
  sink_.begin(number, clock_, "End_track");
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::endoftrack() {
  // Track by track the chunk's end closes the track, whatever follows the
  // end-of-track event inside it; merged, the chunks have no place in time.
  if (!merged_) return;
  head("End_track");
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::endoffile() {
  if (merged_)
    sink_.begin(0, 0, 0, "End_of_file");
  else
    sink_.begin(0, 0, "End_of_file");
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::event(int16_t status, uint16_t length, const unsigned char* data) {
  const int kind = status & 0xF0;
  if ((kind == 0x80 || kind == 0x90) && length == 2 && data != nullptr) {
    // Each name a constant of its own: its length is then known here.
    if (kind == 0x90)
      head("Note_on_c");
    else
      head("Note_off_c");
    sink_.field(status & 0x0F);
    sink_.field(data[0]);
    sink_.field(data[1]);
    sink_.end();
    return;
  }
  unknownevent(status, data, data != nullptr ? length : 0);
}

template <class Reader>
void CsvDump<Reader>::unknownevent(int status, const unsigned char* data, uint16_t length) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char name[] = {kHex[(status >> 4) & 0x0F], kHex[status & 0x0F], 'x', '\0'};
  head("Unknown_event");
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
    head("Sequencer_specific");
    sink_.field(static_cast<int32_t>(length));
    bytes();
  } else {
    head("Unknown_meta_event");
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
    head("Key_signature");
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
  head("Channel_prefix");
  sink_.field(channel);
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::port(int16_t port) {
  head("MIDI_port");
  sink_.field(port);
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::sequencenumber(int16_t number) {
  head("Sequence_number");
  sink_.field(static_cast<uint16_t>(number));
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::smpteoffset(int16_t rate, int16_t hours, int16_t minutes, int16_t seconds,
                                  int16_t frames, int16_t subframes) {
  // midicsv prints the first byte whole, the frame-rate bits included.
  head("SMPTE_offset");
  sink_.field((rate << 5) | hours);
  sink_.field(minutes);
  sink_.field(seconds);
  sink_.field(frames);
  sink_.field(subframes);
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::timesignature(int16_t nom, int16_t denom, int16_t clocksperclick,
                                    int16_t notated32nds) {
  // The file stores the denominator as a power of two, and so does midicsv.
  // A power of 16 or more comes as 0: it is then read back from the event,
  // FF 58 04 nn dd cc bb.
  int power = log2of(static_cast<uint16_t>(denom));
  if (denom == 0) power = byteat(this->eventstart_ + 4);
  head("Time_signature");
  sink_.field(nom);
  sink_.field(power);
  sink_.field(clocksperclick);
  sink_.field(notated32nds);
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::tempo(uint32_t msperbeat) {
  head("Tempo");
  sink_.field(static_cast<int32_t>(msperbeat));
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::keysignature(int16_t sharpsflats, int16_t minor) {
  head("Key_signature");
  sink_.field(sharpsflats);
  sink_.word(minor != 0 ? "\"minor\"" : "\"major\"");
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::program(int16_t channel, int16_t program) {
  head("Program_c");
  sink_.field(channel);
  sink_.field(program);
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::control(int16_t channel, int16_t controller, int16_t value) {
  head("Control_c");
  sink_.field(channel);
  sink_.field(controller);
  sink_.field(value);
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::pitchbend(int16_t channel, int16_t value) {
  head("Pitch_bend_c");
  sink_.field(channel);
  sink_.field(value);
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::polyaftertouch(int16_t channel, int16_t note, int16_t pressure) {
  head("Poly_aftertouch_c");
  sink_.field(channel);
  sink_.field(note);
  sink_.field(pressure);
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::channelpressure(int16_t channel, int16_t pressure) {
  head("Channel_aftertouch_c");
  sink_.field(channel);
  sink_.field(pressure);
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::songposition(int16_t beats) {
  const unsigned char data[] = {static_cast<unsigned char>(beats & 0x7F),
                                static_cast<unsigned char>((beats >> 7) & 0xFF)};
  unknownevent(0xF2, data, 2);
}

template <class Reader>
void CsvDump<Reader>::songselect(int16_t song) {
  const unsigned char data[] = {static_cast<unsigned char>(song)};
  unknownevent(0xF3, data, 1);
}

template <class Reader>
void CsvDump<Reader>::tunerequest() { unknownevent(0xF6, nullptr, 0); }
template <class Reader>
void CsvDump<Reader>::timingclock() { unknownevent(0xF8, nullptr, 0); }
template <class Reader>
void CsvDump<Reader>::start() { unknownevent(0xFA, nullptr, 0); }
template <class Reader>
void CsvDump<Reader>::continueplay() { unknownevent(0xFB, nullptr, 0); }
template <class Reader>
void CsvDump<Reader>::stop() { unknownevent(0xFC, nullptr, 0); }
template <class Reader>
void CsvDump<Reader>::activesensing() { unknownevent(0xFE, nullptr, 0); }

template <class Reader>
void CsvDump<Reader>::sysex(int16_t length, const unsigned char* data) {
  // An F7 event is a packet of a divided message; midicsv names it apart.
  // System exclusive never runs on running status: the event begins with its
  // status byte.
  const bool packet = byteat(this->eventstart_) == kSysexEscape;
  head(packet ? "System_exclusive_packet" : "System_exclusive");
  sink_.field(length);
  if (data != nullptr && length > 0) sink_.bytes(data, static_cast<std::size_t>(length));
  sink_.end();
}

template <class Reader>
void CsvDump<Reader>::filesysex(FILE* file, int32_t pos, int32_t length) {
  const bool packet = byteat(this->eventstart_) == kSysexEscape;
  head(packet ? "System_exclusive_packet" : "System_exclusive");
  sink_.field(length);
  readregion(file, pos, length, [&](const unsigned char* piece, std::size_t n) {
    sink_.bytes(piece, n);
    return true;
  });
  sink_.end();
}

template class CsvDump<SmfReader>;
template class CsvDump<SmfMerger>;
