/*
 * Forwards the callbacks of a MIDI file read to an SmfWriter, so that the reader's traversal of
 * the source drives the writing of the copy. Two pieces of state steer it: the writer pointer,
 * whose null value turns the forwarding callbacks into no-ops, and the channel map, which channel
 * messages and the channel prefix look up before they are written. Since open() clears the
 * pointer, the writer has to be attached after opening and before the read. The header callback is
 * the one that goes back in the output, to correct a length already written.
 */
#include "varnix/smfcopier.h"

#include <cstdio>

#include <algorithm>

#include "varnix/internal.h"

using varnix_detail::kMeta;

namespace {

// Format, track count and division, two bytes each.
constexpr uint32_t kStandardHeaderLength = 6;

// Args is deduced both from the member pointer and from the trailing arguments, and the two must
// agree exactly: an int expression passed for an int16_t parameter does not compile. A negative
// channel, which is how the map marks a dropped one, ends here without a call.
template <typename... Args>
void writemapped(SmfWriter* writer, int16_t channel, void (SmfWriter::*operation)(int16_t, Args...),
                 Args... args) {
  if (writer && channel >= 0) (writer->*operation)(channel, args...);
}

}  // namespace

// The base gets neither name nor file; the source is opened in the body, once the copier's own
// members exist. The result of open() is not kept here.
SmfCopier::SmfCopier(const char* name, FILE* file, uint8_t mode)
    : SmfReader(nullptr, nullptr, mode), writer_(nullptr), channelmap_{} {
  // Identity map: entry c holds c until mapchannel() or dropchannel() changes it.
  for (int16_t c = 0; c < kChannels; ++c) channelmap_[static_cast<std::size_t>(c)] = c;
  SmfCopier::open(name, file, mode);
}

SmfCopier::SmfCopier(unsigned char* buffer, int32_t length, uint8_t ownsbuffer)
    : SmfReader(buffer, length, ownsbuffer), writer_(nullptr), channelmap_{} {
  for (int16_t c = 0; c < kChannels; ++c) channelmap_[static_cast<std::size_t>(c)] = c;
}

SmfCopier::~SmfCopier() = default;

// A writer attached before this call is forgotten even when opening fails, so setwriter() has to
// follow each open().
int SmfCopier::open(const char* name, FILE* file, uint8_t mode) {
  writer_ = nullptr;
  return SmfReader::open(name, file, mode);
}

// A negative channel comes back negative and so counts as dropped in writemapped(); 200 comes back
// as 200.
int16_t SmfCopier::mapped(int16_t channel) const {
  if (channel < 0 || channel >= kChannels) return channel;
  return channelmap_[static_cast<std::size_t>(channel)];
}

// The reader calls this after the six standard bytes of the header chunk,
// with the read position just behind them and chunklength_ holding the
// chunk's length field.  The writer's header is the standard 14 bytes; extra
// bytes are appended to it and the length field is patched to cover them.
void SmfCopier::header(int16_t format, int16_t /*ntracks*/, int16_t unitsperbeat) {
  if (!writer_) return;
  // The track count is the writer's: it writes the number of tracks it
  // actually wrote when it is destroyed.
  writer_->header(format, 0, unitsperbeat);
  const auto length = static_cast<uint32_t>(chunklength_);
  // The subtraction below is unsigned: without this return a length of 4 would give 4 - 6, a huge
  // count of extra bytes.
  if (length <= kStandardHeaderLength) return;

  // Copy only bytes that exist, so that a length field running past the end
  // of the source neither reads beyond it nor promises bytes never written.
  const int64_t left = std::max<int64_t>(0, static_cast<int64_t>(midilength()) - pos_);
  // With a length field of 20 the header claims 14 extra bytes; if the source ends 4 bytes after
  // pos_, extra is 4.
  const auto extra =
      static_cast<uint32_t>(std::min<int64_t>(length - kStandardHeaderLength, left));
  // The count returned, not the count asked for, goes into the length field, so a short copy still
  // leaves the two in agreement.
  const auto copied = static_cast<uint32_t>(writer_->putfiledata(regionfile(), pos_, static_cast<int32_t>(extra)));
  const uint32_t written = kStandardHeaderLength + copied;
  // Steps back over the chunk's data and its four-byte length field. With 4 extra bytes in a
  // header at offset 0, written is 10 and the position 18, so the seek goes to 18 - 10 - 4 = 4,
  // just behind MThd.
  writer_->seek(static_cast<int32_t>(static_cast<uint32_t>(writer_->tell()) - written - 4));
  writer_->putlong(written);
  // Returns to the end of the chunk, 8 + 10 = 18 in that example; otherwise the first track would
  // overwrite the header's data.
  writer_->seek(static_cast<int32_t>(static_cast<uint32_t>(writer_->tell()) + written));
}

// The source's length is not passed on, because re-encoded events can take a different number of
// bytes.
void SmfCopier::track(int16_t /*number*/, int32_t /*length*/, int16_t /*channel*/) {
  if (writer_) writer_->track();
}

void SmfCopier::endtrack(int16_t /*number*/) {
  if (writer_) writer_->endtrack();
}

// Knows nothing of the channel map: with a delta of 10 before a dropped note and 5 before a kept
// one, the writer receives both and the kept note lies 15 ticks on.
void SmfCopier::time(uint32_t delta) {
  if (writer_) writer_->time(delta);
}

void SmfCopier::event(int16_t status, uint16_t length, const unsigned char* data) {
  if (writer_) writer_->event(status, length, data);
}

// For a source of 100 bytes, position 95 and length 10 give 5, while position 90 gives the full
// 10. The early return keeps pos within the source, so the subtraction stays positive and cannot
// overflow.
int32_t SmfCopier::existing(int32_t pos, int32_t length) const {
  if (pos < 0 || length <= 0 || pos >= midilength()) return 0;
  return std::min(length, midilength() - pos);
}

void SmfCopier::fileevent(int16_t status, FILE* file, int32_t pos, int32_t length) {
  if (!writer_) return;
  // Only raw meta events are held back when incomplete; other statuses go on whatever their
  // region. A length of 0 passes, as 0 is not less than 0.
  if (status == kMeta && existing(pos, length) < length) return;
  writer_->fileevent(status, file, pos, length);
}

void SmfCopier::meta(int16_t type, uint16_t length, const unsigned char* data) {
  if (writer_) writer_->meta(type, length, data);
}

void SmfCopier::filemeta(int16_t type, FILE* file, int32_t pos, int32_t length) {
  if (writer_) writer_->filemeta(type, file, pos, length);
}

void SmfCopier::text(int16_t type, uint16_t length, const char* /*name*/,
                     const unsigned char* data) {
  if (writer_) writer_->text(type, length, data);
}

// The end comes from endtrack() instead, so events that the source places after its end-of-track
// event still precede the one in the copy.
void SmfCopier::endoftrack() {}

void SmfCopier::channelprefix(int16_t channel) {
  if (!writer_) return;
  // The mask keeps the value within 0..255, so a negative result can only come from a dropped map
  // entry: -1 becomes 255 and is written, not taken for a drop.
  const int16_t entry = mapped(static_cast<int16_t>(channel & 0xFF));
  if (entry < 0) return;
  writer_->channelprefix(entry);
}

void SmfCopier::port(int16_t port) {
  if (writer_) writer_->port(port);
}

void SmfCopier::sequencenumber(int16_t number) {
  if (writer_) writer_->sequencenumber(number);
}

void SmfCopier::smpteoffset(int16_t rate, int16_t hours, int16_t minutes, int16_t seconds,
                            int16_t frames, int16_t subframes) {
  if (writer_) writer_->smpteoffset(rate, hours, minutes, seconds, frames, subframes);
}

void SmfCopier::timesignature(int16_t nom, int16_t denom, int16_t clocksperclick,
                              int16_t notated32nds) {
  if (writer_) writer_->timesignature(nom, denom, clocksperclick, notated32nds);
}

void SmfCopier::tempo(uint32_t msperbeat) {
  if (writer_) writer_->tempo(msperbeat);
}

void SmfCopier::keysignature(int16_t sharpsflats, int16_t minor) {
  if (writer_) writer_->keysignature(sharpsflats, minor);
}

// Channel messages go out on the channel that the map gives for theirs; a
// negative entry drops them.
void SmfCopier::program(int16_t channel, int16_t program) {
  writemapped(writer_, mapped(channel), &SmfWriter::program, program);
}
void SmfCopier::control(int16_t channel, int16_t controller, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::control, controller, value);
}
void SmfCopier::bankselect(int16_t channel, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::bankselect, value);
}
void SmfCopier::modulation(int16_t channel, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::modulation, value);
}
void SmfCopier::breath(int16_t channel, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::breath, value);
}
void SmfCopier::foot(int16_t channel, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::foot, value);
}
void SmfCopier::portamentotime(int16_t channel, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::portamentotime, value);
}
void SmfCopier::dataentry(int16_t channel, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::dataentry, value);
}
void SmfCopier::volume(int16_t channel, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::volume, value);
}
void SmfCopier::pan(int16_t channel, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::pan, value);
}
void SmfCopier::expression(int16_t channel, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::expression, value);
}
void SmfCopier::bankselectlsb(int16_t channel, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::bankselectlsb, value);
}
void SmfCopier::sustain(int16_t channel, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::sustain, value);
}
void SmfCopier::reverb(int16_t channel, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::reverb, value);
}
void SmfCopier::chorus(int16_t channel, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::chorus, value);
}
void SmfCopier::dataincrement(int16_t channel, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::dataincrement, value);
}
void SmfCopier::datadecrement(int16_t channel, int16_t value) {
  writemapped(writer_, mapped(channel), &SmfWriter::datadecrement, value);
}
void SmfCopier::noteon(int16_t channel, int16_t note, int16_t velocity) {
  writemapped(writer_, mapped(channel), &SmfWriter::noteon, note, velocity);
}
void SmfCopier::noteoff(int16_t channel, int16_t note, int16_t velocity) {
  writemapped(writer_, mapped(channel), &SmfWriter::noteoff, note, velocity);
}
void SmfCopier::pitchbend(int16_t channel, int16_t value) {
  // Data bytes of 128 or more give values beyond 14 bits, which the writer's
  // two data bytes cannot hold: the copy says what it wrote instead.
  if ((value < 0 || value > 0x3FFF) && writer_) {
    char message[96];
    // Keeps the low 14 bits: 16385 is reported as 1, and -1 as 16383. The longest such text is
    // well below the 96 bytes.
    std::snprintf(message, sizeof message, "pitch bend %d written as %d", value, value & 0x3FFF);
    warning(message);
  }
  // The value goes on unmasked, so the message above is right only while the writer keeps those
  // same low 14 bits.
  writemapped(writer_, mapped(channel), &SmfWriter::pitchbend, value);
}
void SmfCopier::polyaftertouch(int16_t channel, int16_t note, int16_t pressure) {
  writemapped(writer_, mapped(channel), &SmfWriter::polyaftertouch, note, pressure);
}
void SmfCopier::channelpressure(int16_t channel, int16_t pressure) {
  writemapped(writer_, mapped(channel), &SmfWriter::channelpressure, pressure);
}

// System messages such as this one carry no channel, so the map is not consulted and dropchannel()
// cannot remove them.
void SmfCopier::songposition(int16_t beats) {
  if (writer_) writer_->songposition(beats);
}

void SmfCopier::songselect(int16_t song) {
  if (writer_) writer_->songselect(song);
}

void SmfCopier::tunerequest() {
  if (writer_) writer_->tunerequest();
}
void SmfCopier::timingclock() {
  if (writer_) writer_->timingclock();
}
void SmfCopier::start() {
  if (writer_) writer_->start();
}
void SmfCopier::continueplay() {
  if (writer_) writer_->continueplay();
}
void SmfCopier::stop() {
  if (writer_) writer_->stop();
}
void SmfCopier::activesensing() {
  if (writer_) writer_->activesensing();
}

void SmfCopier::sysex(int16_t length, const unsigned char* data) {
  if (writer_) writer_->sysex(length, data);
}

void SmfCopier::filesysex(FILE* file, int32_t pos, int32_t length) {
  if (writer_) writer_->filesysex(file, pos, length);
}

void SmfCopier::xgreset() {
  if (writer_) writer_->xgreset();
}
void SmfCopier::gmreset() {
  if (writer_) writer_->gmreset();
}
void SmfCopier::gsreset() {
  if (writer_) writer_->gsreset();
}
void SmfCopier::gsexit() {
  if (writer_) writer_->gsexit();
}

// Passing null has the same effect as clearwriter(). An attached writer must stay alive as long as
// callbacks may arrive.
void SmfCopier::setwriter(SmfWriter* writer) { writer_ = writer; }

void SmfCopier::clearwriter() { writer_ = nullptr; }

SmfWriter* SmfCopier::writer() const { return writer_; }

// Entries are independent and looked up once, not chained: after mapchannel(0, 1) and
// mapchannel(1, 2), channel 0 goes out on 1, not 2. With the first call alone, source channels 0
// and 1 are merged on channel 1.
void SmfCopier::mapchannel(int16_t channel, int16_t newchannel) {
  VARNIX_REQUIRE(channel >= 0 && channel < 16);
  // Rejects -1 as well, so a channel is dropped through dropchannel() and not by a stray number
  // here.
  VARNIX_REQUIRE(newchannel >= 0 && newchannel < 16);
  channelmap_[static_cast<std::size_t>(channel)] = newchannel;
}

// Overwrites the same entry that mapchannel() sets, so the later call wins: mapchannel(9, 9)
// brings a dropped channel 9 back.
void SmfCopier::dropchannel(int16_t channel) {
  VARNIX_REQUIRE(channel >= 0 && channel < 16);
  channelmap_[static_cast<std::size_t>(channel)] = kDropped;
}
