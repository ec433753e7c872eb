#include "varnix/smfwriter.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#include "varnix/internal.h"

using namespace varnix_detail;

namespace {

constexpr uint32_t kChunkMThd = 0x4D546864;  // "MThd"
constexpr uint32_t kChunkMTrk = 0x4D54726B;  // "MTrk"
constexpr uint32_t kHeaderLength = 6;
constexpr int32_t kTrackCountOffset = 10;
// log2 of the time-signature denominators a file can name.
constexpr int16_t kDenominators[] = {1, 2, 4, 8, 16, 32, 64, 128, 256};
constexpr uint8_t kQuarterLog2 = 2;

constexpr char kNotCreated[] = "file could not be created";
constexpr char kNoHeader[] = "writing before header(): no reader can read this file";
constexpr char kTooLarge[] = "file too large";

}  // namespace

int16_t SmfWriter::userunningstatus = 1;

SmfWriter::SmfWriter(const char* name)
    : SmfFile(nullptr, nullptr, 0),
      trackstart_(-1),
      pos_(0),
      trackcount_(0),
      runningstatus_(-1),
      eotwritten_(0),
      delta_(0),
      unitsperbeat_(0),
      options_(0) {
  SmfWriter::open(name, nullptr, 0);
}

SmfWriter::~SmfWriter() { complete(); }

void SmfWriter::finish() {
  // A caller that asks for the file to be completed is told when there is
  // none: every byte given to the writer was discarded.
  if (hasbuffer() && !file_) error(kNotCreated);
  complete();
}

void SmfWriter::complete() {
  if (!hasbuffer()) return;  // finished (or closed) already
  headermissing(midilength() > 0);
  // Without a header (a writer used before header()) the count may lie
  // beyond the end of what was written.
  if (trackcount_ > 0 && midilength() >= kTrackCountOffset + 2) {
    seek(kTrackCountOffset);
    putword(trackcount_);
  }
  if (trackstart_ > 0) endtrack();
  close();
}

int SmfWriter::open(const char* name, FILE* file, uint8_t /*mode*/) {
  trackstart_ = -1;
  pos_ = 0;
  trackcount_ = 0;
  runningstatus_ = -1;
  eotwritten_ = 0;
  delta_ = 0;
  unitsperbeat_ = 0;
  return SmfFile::open(name, file, 2);
}

const char* SmfWriter::version() { return kVersion; }

// ---------------------------------------------------------------- structure

void SmfWriter::header(int16_t format, int16_t ntracks, int16_t unitsperbeat) {
  headermissing(midilength() > 0);  // events went ahead of it
  seek(0);
  putlong(kChunkMThd);
  putlong(kHeaderLength);
  putword(format);
  putword(ntracks);
  unitsperbeat_ = unitsperbeat;
  putword(unitsperbeat);
  trackstart_ = 0;
}

void SmfWriter::track() {
  headermissing(true);
  if (trackstart_ > 0) endtrack();
  eotwritten_ = 0;
  runningstatus_ = -1;
  delta_ = 0;
  trackstart_ = midilength();
  seek(trackstart_);
  putlong(kChunkMTrk);
  putlong(0);  // patched by endtrack
  ++trackcount_;
}

void SmfWriter::endtrack() {
  headermissing(true);
  seek(midilength());
  if (!eotwritten_) endoftrack();
  if (trackstart_ > 0) {
    seek(trackstart_ + 4);
    putlong(static_cast<uint32_t>(midilength() - trackstart_ - 8));
    trackstart_ = 0;
  }
}

void SmfWriter::endoftrack() {
  if (eotwritten_) return;
  eotwritten_ = 1;
  meta(kMetaEndOfTrack, 0, nullptr);
}

// ------------------------------------------------------------------- timing

void SmfWriter::time(uint32_t ticks) {
  if (ticks >= kLargeDelta) largepause(ticks);
  // Saturate rather than wrap: a wrapped sum would place the next event
  // earlier instead of as late as the file can say.
  delta_ = ticks > UINT32_MAX - delta_ ? UINT32_MAX : delta_ + ticks;
}

void SmfWriter::canceldelta() { delta_ = 0; }

void SmfWriter::largepause(uint32_t /*ticks*/) { warning("generating unrealistic large pause"); }

void SmfWriter::seek(int32_t pos) {
  VARNIX_REQUIRE(pos >= 0 && pos <= midilength());
  pos_ = pos;
}

// ----------------------------------------------------------------- emitters

// A file begins with its header chunk; a writer that is used before header()
// writes a file that no reader accepts.  The structure operations tell, not
// the events, which stay free of the test: track() and endtrack() before
// header(), and header() or the completion of the file after bytes were
// written without one.  Said once: afterwards the writer carries on as if the
// header had been written.
void SmfWriter::headermissing(bool used) {
  if (trackstart_ >= 0 || !used) return;
  error(kNoHeader);
  trackstart_ = 0;
}

// File offsets are 32-bit, so a file ends before 2 GiB.  The first write that
// would pass that is reported, and the file is closed where it stands: what
// was written reaches the file, nothing after it does, and every later
// operation writes nothing, as after finish().
//
// Only writes that leave the window are tested here.  Those that append
// inside it (appendroom) stay free of the test because the window never
// reaches past the largest offset: limitwindow() keeps its capacity short of
// it once it is placed that near.
bool SmfWriter::toolarge(std::size_t n) {
  if (n <= static_cast<std::size_t>(INT32_MAX - pos_)) return false;
  if (hasbuffer()) {
    error(kTooLarge);
    close();
  }
  return true;
}

void SmfWriter::limitwindow() { limitwindowend(INT32_MAX); }

// Room for n bytes appended at the write position, or null when the range
// needs window() to place it.  Almost every write appends with room to spare.
inline unsigned char* SmfWriter::appendroom(std::size_t n) {
  unsigned char* out = appendwindow(pos_, n);
  if (out) pos_ += static_cast<int32_t>(n);
  return out;
}

void SmfWriter::putbytes(const unsigned char* data, std::size_t length) {
  if (unsigned char* out = appendroom(length)) {
    std::memcpy(out, data, length);
    return;
  }
  if (toolarge(length)) return;
  while (length > 0) {
    const auto n = static_cast<uint16_t>(std::min<std::size_t>(length, available(pos_)));
    if (n == 0) return;
    unsigned char* out = window(pos_, n);
    if (!out) return;
    limitwindow();
    std::memcpy(out, data, n);
    pos_ += n;
    data += n;
    length -= n;
  }
}

void SmfWriter::putdata(uint16_t length, const unsigned char* data) {
  if (length == 0 || !data) return;
  putbytes(data, length);
}

void SmfWriter::putbyte(int16_t value) {
  const unsigned char byte = static_cast<unsigned char>(value & 0xFF);
  if (unsigned char* out = appendroom(1)) {
    *out = byte;
    return;
  }
  putbytes(&byte, 1);
}

void SmfWriter::putstatus(uint8_t code) {
  VARNIX_REQUIRE(code >= 0x80);
  const uint8_t lastrunning = (options_ & allrunningstatus) ? 0xEF : 0x9F;
  if (!(userunningstatus && code == runningstatus_ && code <= lastrunning)) putbyte(code);
  runningstatus_ = code;
}

void SmfWriter::putword(int16_t value) {
  const auto v = static_cast<uint16_t>(value);
  const unsigned char bytes[] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  putbytes(bytes, sizeof bytes);
}

void SmfWriter::puttriple(uint32_t value) {
  const unsigned char bytes[] = {static_cast<unsigned char>(value >> 16),
                                 static_cast<unsigned char>(value >> 8),
                                 static_cast<unsigned char>(value)};
  putbytes(bytes, sizeof bytes);
}

void SmfWriter::putlong(uint32_t value) {
  const unsigned char bytes[] = {
      static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
      static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  putbytes(bytes, sizeof bytes);
}

// Groups of 7 bits, most significant first, bit 7 set on all but the last.
// Four bytes carry at most 28 bits; larger values are written as the
// largest, so that the quantity itself is never malformed.
void SmfWriter::putvarlen(uint32_t value) {
  if (value < 0x80) {
    putbyte(static_cast<int16_t>(value));
    return;
  }
  value = std::min(value, kMaxVarlen);
  unsigned char bytes[4];
  std::size_t first = 3;
  bytes[3] = static_cast<unsigned char>(value & 0x7F);
  while (first > 0 && (value >>= 7) != 0) bytes[--first] = static_cast<unsigned char>((value & 0x7F) | 0x80);
  putbytes(bytes + first, 4 - first);
}

void SmfWriter::putdelta() {
  if (delta_ > kMaxVarlen) {
    warning("delta time too large, clipped to 0x0FFFFFFF");
    delta_ = kMaxVarlen;
  }
  putvarlen(delta_);
  delta_ = 0;
}

int32_t SmfWriter::putfiledata(FILE* file, int32_t pos, int32_t length) {
  if (!file) return 0;
  const long saved = std::ftell(file);
  const int32_t copied = readregion(file, pos, length, [this](const unsigned char* bytes, std::size_t n) {
    putbytes(bytes, n);
    return true;
  });
  if (saved >= 0) std::fseek(file, saved, SEEK_SET);
  return copied;
}

// ------------------------------------------------------------ channel events

void SmfWriter::channelstatus(int16_t channel, uint8_t base) {
  putdelta();
  putstatus(static_cast<uint8_t>(base + channel));
}

void SmfWriter::noteoff(int16_t channel, int16_t note, int16_t velocity) {
  VARNIX_REQUIRE(channel >= 0 && channel < 16);
  // A velocity-0 note-off after any note-on status is a note-on with
  // velocity 0, which keeps runs of notes under one status byte.
  const bool asnoteon = !(options_ & plainnoteoff) && velocity == 0 && runningstatus_ != -1 &&
                        (runningstatus_ & 0xF0) == 0x90;
  channelstatus(channel, asnoteon ? 0x90 : 0x80);
  putbyte(note);
  putbyte(velocity);
}

void SmfWriter::noteon(int16_t channel, int16_t note, int16_t velocity) {
  VARNIX_REQUIRE(channel >= 0 && channel < 16);
  channelstatus(channel, 0x90);
  putbyte(note);
  putbyte(velocity);
}

void SmfWriter::control(int16_t channel, int16_t controller, int16_t value) {
  VARNIX_REQUIRE(channel >= 0 && channel < 16);
  channelstatus(channel, 0xB0);
  putbyte(controller);
  putbyte(value);
}

void SmfWriter::program(int16_t channel, int16_t program) {
  VARNIX_REQUIRE(channel >= 0 && channel < 16);
  channelstatus(channel, 0xC0);
  putbyte(program);
}

void SmfWriter::polyaftertouch(int16_t channel, int16_t note, int16_t pressure) {
  VARNIX_REQUIRE(channel >= 0 && channel < 16);
  channelstatus(channel, 0xA0);
  putbyte(note);
  putbyte(pressure);
}

void SmfWriter::channelpressure(int16_t channel, int16_t pressure) {
  VARNIX_REQUIRE(channel >= 0 && channel < 16);
  channelstatus(channel, 0xD0);
  putbyte(pressure);
}

void SmfWriter::pitchbend(int16_t channel, int16_t value) {
  VARNIX_REQUIRE(channel >= 0 && channel < 16);
  channelstatus(channel, 0xE0);
  putbyte(value & 0x7F);
  putbyte((value >> 7) & 0x7F);
}

void SmfWriter::pitchbendrange(int16_t channel, int16_t semitones) {
  // Registered parameter 0/0 is the pitch-bend sensitivity in semitones.
  rpnmsb(channel, 0);
  rpnlsb(channel, 0);
  dataentry(channel, semitones);
}

void SmfWriter::bankselect(int16_t channel, int16_t value) { control(channel, kBankSelect, value); }
void SmfWriter::modulation(int16_t channel, int16_t value) { control(channel, kModulation, value); }
void SmfWriter::breath(int16_t channel, int16_t value) { control(channel, kBreath, value); }
void SmfWriter::foot(int16_t channel, int16_t value) { control(channel, kFoot, value); }
void SmfWriter::portamentotime(int16_t channel, int16_t value) { control(channel, kPortamentoTime, value); }
void SmfWriter::dataentry(int16_t channel, int16_t value) { control(channel, kDataEntry, value); }
void SmfWriter::volume(int16_t channel, int16_t value) { control(channel, kVolume, value); }
void SmfWriter::pan(int16_t channel, int16_t value) { control(channel, kPan, value); }
void SmfWriter::expression(int16_t channel, int16_t value) { control(channel, kExpression, value); }
void SmfWriter::bankselectlsb(int16_t channel, int16_t value) { control(channel, kBankSelectLsb, value); }
void SmfWriter::sustain(int16_t channel, int16_t value) { control(channel, kSustain, value); }
void SmfWriter::reverb(int16_t channel, int16_t value) { control(channel, kReverb, value); }
void SmfWriter::chorus(int16_t channel, int16_t value) { control(channel, kChorus, value); }
void SmfWriter::dataincrement(int16_t channel, int16_t value) { control(channel, kDataIncrement, value); }
void SmfWriter::datadecrement(int16_t channel, int16_t value) { control(channel, kDataDecrement, value); }
void SmfWriter::rpnlsb(int16_t channel, int16_t value) { control(channel, kRpnLsb, value); }
void SmfWriter::rpnmsb(int16_t channel, int16_t value) { control(channel, kRpnMsb, value); }

// ----------------------------------------------------------- system messages

void SmfWriter::songposition(int16_t beats) {
  putdelta();
  putstatus(0xF2);
  putbyte(beats & 0x7F);
  putbyte((beats >> 7) & 0x7F);
}

void SmfWriter::songselect(int16_t song) {
  putdelta();
  putstatus(0xF3);
  putbyte(song);
}

void SmfWriter::tunerequest() { event(0xF6, 0, nullptr); }
void SmfWriter::timingclock() { event(0xF8, 0, nullptr); }
void SmfWriter::start() { event(0xFA, 0, nullptr); }
void SmfWriter::continueplay() { event(0xFB, 0, nullptr); }
void SmfWriter::stop() { event(0xFC, 0, nullptr); }
void SmfWriter::activesensing() { event(0xFE, 0, nullptr); }

// ------------------------------------------------------------- meta events

// Every meta event begins alike: the pending delta time, FF, the type and the
// length of the data.  FF always writes its status byte, so the next channel
// message writes its own again.
void SmfWriter::metahead(int16_t type, uint32_t length) {
  putdelta();
  putstatus(kMeta);
  putbyte(type);
  putvarlen(length);
}

void SmfWriter::meta(int16_t type, uint16_t length, const unsigned char* data) {
  // A length without its bytes would corrupt the track: write nothing.
  if (length > 0 && !data) return;
  metahead(type, length);
  putdata(length, data);
}

void SmfWriter::text(int16_t type, uint16_t length, const unsigned char* data) { meta(type, length, data); }

void SmfWriter::tempo(uint32_t msperbeat) {
  metahead(kMetaTempo, 3);
  puttriple(msperbeat);
}

void SmfWriter::sequencenumber(int16_t number) {
  metahead(kMetaSequenceNumber, 2);
  putword(number);
}

void SmfWriter::channelprefix(int16_t channel) {
  metahead(kMetaChannelPrefix, 1);
  putbyte(channel);
}

void SmfWriter::port(int16_t port) {
  metahead(kMetaPort, 1);
  putbyte(port);
}

void SmfWriter::smpteoffset(int16_t rate, int16_t hours, int16_t minutes, int16_t seconds,
                            int16_t frames, int16_t subframes) {
  metahead(kMetaSmpteOffset, 5);
  // Frame-rate code in bits 5..7, hours in bits 0..4 of one byte.
  putbyte(static_cast<uint8_t>((rate << 5) + (hours & 0x1F)));
  putbyte(minutes);
  putbyte(seconds);
  putbyte(frames);
  putbyte(subframes);
}

void SmfWriter::timesignature(int16_t nom, int16_t denom, int16_t clocksperclick, int16_t notated32nds) {
  const auto found = std::find(std::begin(kDenominators), std::end(kDenominators), denom);
  const int16_t log2denom = found == std::end(kDenominators)
                                ? kQuarterLog2
                                : static_cast<int16_t>(found - std::begin(kDenominators));
  metahead(kMetaTimeSignature, 4);
  putbyte(nom);
  putbyte(log2denom);
  putbyte(clocksperclick);
  putbyte(notated32nds);
}

void SmfWriter::keysignature(int16_t sharpsflats, int16_t minor) {
  metahead(kMetaKeySignature, 2);
  putbyte(sharpsflats);
  putbyte(minor);
}

// Bytes of `file` that exist from `pos` on, at most `length`; the file's
// position is left as it was.
int32_t SmfWriter::filebytes(FILE* file, int32_t pos, int32_t length) {
  if (pos < 0 || length <= 0) return 0;
  const long saved = std::ftell(file);
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (saved >= 0) std::fseek(file, saved, SEEK_SET);
  if (size <= pos) return 0;
  return static_cast<int32_t>(std::min<long>(length, size - pos));
}

void SmfWriter::filemeta(int16_t type, FILE* file, int32_t pos, int32_t length) {
  if (!file) return;
  // The length field must count exactly the bytes that follow it, also for a
  // region that runs past the end of the file.
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(filebytes(file, pos, length)), kMaxVarlen);
  metahead(type, n);
  putfiledata(file, pos, static_cast<int32_t>(n));
}

// ---------------------------------------------------------------- raw events

void SmfWriter::event(int16_t status, uint16_t length, const unsigned char* data) {
  if (status == kSysex) {
    if (data) writesysex(data, length, length == 0);
    return;
  }
  if (length > 0 && !data) return;
  // The writer ends every track itself; a raw end of track would be a second.
  if (status == kMeta && length == 2 && data[0] == kMetaEndOfTrack && data[1] == 0x00) return;
  putdelta();
  putstatus(static_cast<uint8_t>(status));
  putdata(length, data);
}

void SmfWriter::fileevent(int16_t status, FILE* file, int32_t pos, int32_t length) {
  if (status == kSysex) {
    filesysex(file, pos, length);
    return;
  }
  if (!file) return;
  putdelta();
  putstatus(static_cast<uint8_t>(status));
  putfiledata(file, pos, length);
}

// --------------------------------------------------------- system exclusive

// Writes F0, the body length and the body.  The body is `data` without a
// leading F0, up to and including its first F7 within `length` bytes (with
// `unbounded`, up to the first F7 at all); an F7 is appended when the body
// has none, so the message always ends with F7 and the length counts it.
void SmfWriter::writesysex(const unsigned char* data, std::size_t length, bool unbounded) {
  putdelta();
  if (data[0] == kSysex) {
    ++data;
    if (length > 0) --length;
  }
  putstatus(kSysex);
  std::size_t n;
  bool closed;
  if (unbounded) {
    n = 0;
    while (data[n] != kEox) ++n;
    ++n;
    closed = true;
  } else {
    const void* eox = std::memchr(data, kEox, length);
    closed = eox != nullptr;
    n = closed ? static_cast<std::size_t>(static_cast<const unsigned char*>(eox) - data) + 1 : length;
  }
  putvarlen(static_cast<uint32_t>(std::min<std::size_t>(closed ? n : n + 1, kMaxVarlen)));
  putbytes(data, n);
  if (!closed) putbyte(kEox);
}

void SmfWriter::sysex(int16_t length, const unsigned char* data) {
  if (!data || length < 0) return;
  writesysex(data, static_cast<std::size_t>(length), length == 0);
}

int SmfWriter::filebyte(FILE* file, int32_t pos) {
  if (pos < 0 || std::fseek(file, pos, SEEK_SET) != 0) return EOF;
  return std::fgetc(file);
}

void SmfWriter::filesysex(FILE* file, int32_t pos, int32_t length) {
  if (!file) return;
  const long saved = std::ftell(file);
  const int first = filebyte(file, pos);
  if (first == EOF) {
    if (saved >= 0) std::fseek(file, saved, SEEK_SET);
    return;
  }
  putdelta();
  if (length < 0) length = 0;
  if (first == kSysex) {
    ++pos;
    if (length > 0) --length;
  }
  putstatus(kSysex);

  // Look for the closing F7 within the region.  A region that runs past the
  // end of the file holds only the bytes that exist: the length written must
  // count exactly the bytes that follow it.
  int32_t n = 0;
  bool closed = false;
  readregion(file, pos, length, [&n, &closed](const unsigned char* chunk, std::size_t got) {
    const void* eox = std::memchr(chunk, kEox, got);
    closed = eox != nullptr;
    n += closed ? static_cast<int32_t>(static_cast<const unsigned char*>(eox) - chunk) + 1 : static_cast<int32_t>(got);
    return !closed;
  });
  n = std::min<int32_t>(n, static_cast<int32_t>(kMaxVarlen) - 1);
  putvarlen(static_cast<uint32_t>(closed ? n : n + 1));
  putfiledata(file, pos, n);
  if (!closed) putbyte(kEox);
  if (saved >= 0) std::fseek(file, saved, SEEK_SET);
}

void SmfWriter::gmreset() { sysex(0, kResetMessages[kResetGm].bytes); }
void SmfWriter::gsreset() { sysex(0, kResetMessages[kResetGs].bytes); }
void SmfWriter::gsexit() { sysex(0, kResetMessages[kResetGsExit].bytes); }
void SmfWriter::xgreset() { sysex(0, kResetMessages[kResetXg].bytes); }
