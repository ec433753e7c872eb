// Helpers shared by the fuzz targets: streams over memory, the option word
// taken from the input, and a reader probe that checks everything the reader
// hands to its callbacks.
#ifndef VARNIX_FUZZ_SUPPORT_H
#define VARNIX_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "varnix/smfreader.h"

namespace fuzz {

// A finding: print what was wrong and crash, so that libFuzzer keeps the
// input and the replay test fails.
extern "C" void __sanitizer_report_error_summary(const char* summary) __attribute__((weak));
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  // Under libFuzzer with -close_fd_mask the target's stderr is closed; the
  // sanitizer's report still reaches the log.
  if (__sanitizer_report_error_summary) __sanitizer_report_error_summary(what);
  std::abort();
}
#define FUZZ_CHECK(expr) ((expr) ? static_cast<void>(0) : ::fuzz::fail(#expr))

// A stdio stream over a byte vector (glibc fopencookie): reads, writes and
// seeks stay in memory, the vector grows on writes past its end, and its
// size is always the file's length.  Cheap enough to make one per input.
class MemoryFile {
public:
  MemoryFile() = default;
  explicit MemoryFile(const uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { close(); }

  // The stream; "rb" for reading, "wb+" for writing (from an empty file).
  FILE* open(const char* mode) {
    cookie_io_functions_t io{&MemoryFile::readcb, &MemoryFile::writecb, &MemoryFile::seekcb, nullptr};
    pos_ = 0;
    file_ = fopencookie(this, mode, io);
    return file_;
  }
  void close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }
  // The bytes as they stand; flushes the stream first.
  const std::vector<unsigned char>& bytes() {
    if (file_) std::fflush(file_);
    return bytes_;
  }

private:
  static ssize_t readcb(void* cookie, char* buf, std::size_t size) {
    auto* self = static_cast<MemoryFile*>(cookie);
    if (self->pos_ >= self->bytes_.size()) return 0;
    const std::size_t n = std::min(size, self->bytes_.size() - self->pos_);
    std::memcpy(buf, self->bytes_.data() + self->pos_, n);
    self->pos_ += n;
    return static_cast<ssize_t>(n);
  }
  static ssize_t writecb(void* cookie, const char* buf, std::size_t size) {
    auto* self = static_cast<MemoryFile*>(cookie);
    if (self->pos_ + size > self->bytes_.size()) self->bytes_.resize(self->pos_ + size);
    std::memcpy(self->bytes_.data() + self->pos_, buf, size);
    self->pos_ += size;
    return static_cast<ssize_t>(size);
  }
  static int seekcb(void* cookie, off64_t* offset, int whence) {
    auto* self = static_cast<MemoryFile*>(cookie);
    off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(self->pos_)
                                                               : static_cast<off64_t>(self->bytes_.size());
    const off64_t target = base + *offset;
    if (target < 0) return -1;
    self->pos_ = static_cast<std::size_t>(target);
    *offset = target;
    return 0;
  }

  std::vector<unsigned char> bytes_;
  std::size_t pos_ = 0;
  FILE* file_ = nullptr;
};

// The first two input bytes (big-endian) choose the reader's options; the
// five bits above the eleven option bits steer the harness.  The rest of
// the input is the file.
struct Input {
  uint16_t options = 0;  // option bits for options_
  uint16_t extra = 0;    // 0..31, harness choices
  const uint8_t* file = nullptr;
  std::size_t size = 0;
};
inline Input splitinput(const uint8_t* data, std::size_t size) {
  Input in;
  if (size >= 2) {
    const uint16_t word = static_cast<uint16_t>((data[0] << 8) | data[1]);
    in.options = word & 0x07FF;
    in.extra = word >> 11;
    data += 2;
    size -= 2;
  }
  in.file = data;
  in.size = size;
  return in;
}

// FNV-1a over everything a reader reports, so that two reads of the same
// bytes can be compared.
class Digest {
public:
  void add(uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      hash_ ^= (value >> (8 * i)) & 0xFF;
      hash_ *= 1099511628211ull;
    }
  }
  void addbytes(const unsigned char* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
      hash_ ^= data[i];
      hash_ *= 1099511628211ull;
    }
  }
  void addtext(const char* text) {
    if (!text) return add(0xFFFF);
    addbytes(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
  }
  uint64_t value() const { return hash_; }

private:
  uint64_t hash_ = 14695981039346656037ull;
};

// A reader (or a class derived from it) whose every callback checks what it
// receives and then hands it on to Base:
//   - every byte of every `data` pointer is read, and the bytes must lie in
//     the buffer window and equal the file's bytes at that offset;
//   - every file region (fileevent, filemeta, filesysex) must lie within the
//     file and is read through the handle with positioned reads; the handle
//     is left somewhere else afterwards, since the reader must position it
//     itself before each of its own reads;
//   - every text is read to its terminator;
// and everything is folded into a digest.  `source` is the file's content.
// With abortafter > 0 the probe sets abort_ in that callback, as a user's
// callback may.
template <class Base>
class Probe : public Base {
public:
  template <class... Args>
  explicit Probe(const std::vector<unsigned char>* source, Args... args)
      : Base(args...), source_(source) {}

  void setabort(unsigned count) { abortafter_ = count; }
  void setmerged() { trackdeltas_ = false; }
  uint64_t digest() const { return digest_.value(); }
  // With recording on, every callback except those that shape a read
  // (header, track, endtrack, time, progress, endoffile) is also kept as one
  // entry: the sum of the delta times delivered before it, and a digest of
  // everything it received.  Turning recording on starts an empty record.
  struct Call {
    uint64_t tick;
    int id;      // the callback, as in the digest (1 error, 2 warning)
    bool timed;  // a delta time came before it since recording began
    Digest digest;
  };
  void setrecording(bool on) {
    recording_ = on;
    record_.clear();
    clock_ = 0;
    timed_ = false;
  }
  const std::vector<Call>& calls() const { return record_; }
  void resetdigest() { digest_ = Digest(); }
  // One digest per event callback (every callback from event to gsexit),
  // of its track number, its time in ticks, its arguments and its bytes:
  // what the events are, whatever order they came in.
  std::vector<uint64_t> events() const {
    std::vector<uint64_t> all = events_;
    if (inevent_) all.push_back(event_.value());
    return all;
  }
  unsigned errors() const { return errors_; }
  unsigned warnings() const { return warnings_; }
  unsigned largepauses() const { return largepauses_; }
  // Data a writer cannot reproduce were delivered: a channel message with a
  // data byte of 0x80 or more (written unchanged, it reads back as a status
  // byte), or a system-exclusive body beginning with F0 (which a writer
  // takes for the status byte and drops).
  bool highdata() const { return highdata_; }

  // Base's members, for targets that drive the reader themselves.
  uint16_t& options() { return this->options_; }
  uint8_t& abortflag() { return this->abort_; }
  uint8_t& trackendedflag() { return this->trackended_; }
  int32_t chunklength() const { return this->chunklength_; }
  // The reader's warning about bytes after the last track, from the read
  // position.
  void saytrailing() { this->trailing(); }
  int16_t tracks() const { return this->ntracks_; }

  void error(const char* text) override {
    ++errors_;
    note(1);
    addtext(text);
  }
  void warning(const char* text) override {
    ++warnings_;
    note(2);
    addtext(text);
  }

  void header(int16_t format, int16_t ntracks, int16_t unitsperbeat) override {
    note(10, format, ntracks, unitsperbeat);
    Base::header(format, ntracks, unitsperbeat);
  }
  void track(int16_t number, int32_t length, int16_t channel) override {
    FUZZ_CHECK(channel >= -2 && channel <= 15);
    note(11, number, length, channel);
    Base::track(number, length, channel);
  }
  void endtrack(int16_t number) override {
    note(12, number);
    Base::endtrack(number);
  }
  void time(uint32_t delta) override {
    // A merger's time steps may span any number of ticks; a track's delta
    // times may not, unless long pauses are kept.
    if (trackdeltas_ && !(this->options_ & SmfReader::keeplongpauses)) FUZZ_CHECK(delta <= 0xFFFFFF);
    note(13, delta);
    clock_ += delta;
    timed_ = true;
    Base::time(delta);
  }
  void event(int16_t status, uint16_t length, const unsigned char* data) override {
    FUZZ_CHECK(status >= 0x80 && status <= 0xFF);
    note(14, status, length);
    // Channel and system messages arrive as a copy of their data bytes.
    checkdata(data, length, status != 0xF0 && status != 0xFF);
    if (status < 0xF0)
      for (uint16_t i = 0; i < length; ++i) highdata_ = highdata_ || data[i] >= 0x80;
    if (status == 0xF0 && length > 0 && data[0] == 0xF0) highdata_ = true;
    Base::event(status, length, data);
  }
  void fileevent(int16_t status, FILE* file, int32_t pos, int32_t length) override {
    FUZZ_CHECK(status >= 0x80 && status <= 0xFF);
    note(15, status, pos, length);
    checkregion(file, pos, length);
    if (status == 0xF0 && length > 0 && (*source_)[pos] == 0xF0) highdata_ = true;
    Base::fileevent(status, file, pos, length);
  }
  void meta(int16_t type, uint16_t length, const unsigned char* data) override {
    note(16, type, length);
    // An invalid key signature arrives as a copy of its two bytes.
    checkdata(data, length, type == 0x59 && length == 2);
    Base::meta(type, length, data);
  }
  void filemeta(int16_t type, FILE* file, int32_t pos, int32_t length) override {
    note(17, type, pos, length);
    checkregion(file, pos, length);
    Base::filemeta(type, file, pos, length);
  }
  void text(int16_t type, uint16_t length, const char* name, const unsigned char* data) override {
    FUZZ_CHECK(type >= 0x01 && type <= 0x0F);
    FUZZ_CHECK((type <= 0x07) == (name != nullptr));
    note(18, type, length);
    addtext(name);
    checkdata(data, length);
    Base::text(type, length, name, data);
  }
  void endoftrack() override {
    note(19);
    Base::endoftrack();
  }
  void channelprefix(int16_t channel) override {
    FUZZ_CHECK(channel >= 0 && channel <= 255);
    note(20, channel);
    Base::channelprefix(channel);
  }
  void port(int16_t port) override {
    FUZZ_CHECK(port >= 0 && port <= 255);
    note(21, port);
    Base::port(port);
  }
  void sequencenumber(int16_t number) override {
    note(22, number);
    Base::sequencenumber(number);
  }
  void smpteoffset(int16_t rate, int16_t hours, int16_t minutes, int16_t seconds, int16_t frames,
                   int16_t subframes) override {
    FUZZ_CHECK(rate >= 0 && rate <= 7 && hours >= 0 && hours <= 31);
    note(23, rate, hours, minutes, seconds, frames, subframes);
    Base::smpteoffset(rate, hours, minutes, seconds, frames, subframes);
  }
  void timesignature(int16_t nom, int16_t denom, int16_t clocksperclick, int16_t notated32nds) override {
    note(24, nom, denom, clocksperclick, notated32nds);
    Base::timesignature(nom, denom, clocksperclick, notated32nds);
  }
  void tempo(uint32_t msperbeat) override {
    FUZZ_CHECK(msperbeat <= 0xFFFFFF && msperbeat == this->msperbeat_);
    note(25, msperbeat);
    Base::tempo(msperbeat);
  }
  void keysignature(int16_t sharpsflats, int16_t minor) override {
    FUZZ_CHECK(sharpsflats >= -7 && sharpsflats <= 7 && (minor == 0 || minor == 1));
    note(26, sharpsflats, minor);
    Base::keysignature(sharpsflats, minor);
  }
  void program(int16_t channel, int16_t program) override {
    checkchannel(channel, program);
    note(27, channel, program);
    Base::program(channel, program);
  }
  void control(int16_t channel, int16_t controller, int16_t value) override {
    checkchannel(channel, controller, value);
    note(28, channel, controller, value);
    Base::control(channel, controller, value);
  }
#define FUZZ_SHORTCUT(name, id)                     \
  void name(int16_t channel, int16_t value) override { \
    checkchannel(channel, value);                   \
    note(id, channel, value);                       \
    Base::name(channel, value);                     \
  }
  FUZZ_SHORTCUT(bankselect, 30)
  FUZZ_SHORTCUT(modulation, 31)
  FUZZ_SHORTCUT(breath, 32)
  FUZZ_SHORTCUT(foot, 33)
  FUZZ_SHORTCUT(portamentotime, 34)
  FUZZ_SHORTCUT(dataentry, 35)
  FUZZ_SHORTCUT(volume, 36)
  FUZZ_SHORTCUT(pan, 37)
  FUZZ_SHORTCUT(expression, 38)
  FUZZ_SHORTCUT(bankselectlsb, 39)
  FUZZ_SHORTCUT(sustain, 40)
  FUZZ_SHORTCUT(reverb, 41)
  FUZZ_SHORTCUT(chorus, 42)
  FUZZ_SHORTCUT(dataincrement, 43)
  FUZZ_SHORTCUT(datadecrement, 44)
  FUZZ_SHORTCUT(rpnlsb, 45)
  FUZZ_SHORTCUT(rpnmsb, 46)
  FUZZ_SHORTCUT(pitchbendrange, 47)
#undef FUZZ_SHORTCUT
  void noteon(int16_t channel, int16_t note_, int16_t velocity) override {
    checkchannel(channel, note_, velocity);
    FUZZ_CHECK(velocity != 0);
    note(50, channel, note_, velocity);
    Base::noteon(channel, note_, velocity);
  }
  void noteoff(int16_t channel, int16_t note_, int16_t velocity) override {
    checkchannel(channel, note_, velocity);
    note(51, channel, note_, velocity);
    Base::noteoff(channel, note_, velocity);
  }
  void pitchbend(int16_t channel, int16_t value) override {
    FUZZ_CHECK(channel >= 0 && channel <= 15);
    note(52, channel, value);
    Base::pitchbend(channel, value);
  }
  void polyaftertouch(int16_t channel, int16_t note_, int16_t pressure) override {
    checkchannel(channel, note_, pressure);
    note(53, channel, note_, pressure);
    Base::polyaftertouch(channel, note_, pressure);
  }
  void channelpressure(int16_t channel, int16_t pressure) override {
    checkchannel(channel, pressure);
    note(54, channel, pressure);
    Base::channelpressure(channel, pressure);
  }
  void songposition(int16_t beats) override {
    note(55, beats);
    Base::songposition(beats);
  }
  void songselect(int16_t song) override {
    note(56, song);
    Base::songselect(song);
  }
  void tunerequest() override { note(57); Base::tunerequest(); }
  void timingclock() override { note(58); Base::timingclock(); }
  void start() override { note(59); Base::start(); }
  void continueplay() override { note(60); Base::continueplay(); }
  void stop() override { note(61); Base::stop(); }
  void activesensing() override { note(62); Base::activesensing(); }
  void sysex(int16_t length, const unsigned char* data) override {
    FUZZ_CHECK(length > 0);
    note(63, length);
    checkdata(data, static_cast<uint16_t>(length));
    // The body counts its closing F7.
    FUZZ_CHECK(data[length - 1] == 0xF7);
    if (data[0] == 0xF0) highdata_ = true;
    Base::sysex(length, data);
  }
  void filesysex(FILE* file, int32_t pos, int32_t length) override {
    FUZZ_CHECK(length > 0);
    note(64, pos, length);
    checkregion(file, pos, length);
    if ((*source_)[pos] == 0xF0) highdata_ = true;
    Base::filesysex(file, pos, length);
  }
  void xgreset() override { note(65); Base::xgreset(); }
  void gmreset() override { note(66); Base::gmreset(); }
  void gsreset() override { note(67); Base::gsreset(); }
  void gsexit() override { note(68); Base::gsexit(); }
  void endoffile() override { note(69); Base::endoffile(); }
  void largepause(uint32_t delta) override {
    ++largepauses_;
    note(70, delta);
    Base::largepause(delta);
  }
  void progress(int16_t percent) override {
    FUZZ_CHECK(percent == this->percent_);
    note(71, percent);
    Base::progress(percent);
  }
  unsigned char* peek(uint16_t length) override {
    unsigned char* data = Base::peek(length);
    if (data && length > 0) checkwindow(data, length, this->pos_);
    return data;
  }

private:
  void checkchannel(int16_t channel, int16_t a, int16_t b = 0) {
    FUZZ_CHECK(channel >= 0 && channel <= 15);
    FUZZ_CHECK(a >= 0 && a <= 255 && b >= 0 && b <= 255);
    if (a >= 0x80 || b >= 0x80) highdata_ = true;
  }

  template <class... V>
  void note(int id, V... values) {
    // The millisecond clock keeps its fraction below one millisecond.
    FUZZ_CHECK(this->tickdivisor_ == 0 || this->msremainder_ < this->tickdivisor_);
    digest_.add(static_cast<uint64_t>(id));
    (digest_.add(static_cast<uint64_t>(static_cast<int64_t>(values))), ...);
    if (inevent_) events_.push_back(event_.value());
    inevent_ = id >= kFirstEvent && id <= kLastEvent;
    if (inevent_) {
      event_ = Digest();
      event_.add(static_cast<uint64_t>(this->tracknumber_));
      event_.add(this->ticks_);
      event_.add(static_cast<uint64_t>(id));
      (event_.add(static_cast<uint64_t>(static_cast<int64_t>(values))), ...);
    }
    const bool shape = id >= 10 && (id <= 13 || id == 69 || id == 71);
    callopen_ = recording_ && !shape;
    if (callopen_) {
      record_.push_back({clock_, id, timed_, Digest()});
      record_.back().digest.add(static_cast<uint64_t>(id));
      (record_.back().digest.add(static_cast<uint64_t>(static_cast<int64_t>(values))), ...);
    }
    if (++calls_ == abortafter_) this->abort_ = 1;
  }
  // Bytes and texts of the callback just noted.
  // Into the digest, the current event's digest and the current record.
  void addbytes(const unsigned char* data, std::size_t length) {
    digest_.addbytes(data, length);
    if (inevent_) event_.addbytes(data, length);
    if (callopen_) record_.back().digest.addbytes(data, length);
  }
  void addtext(const char* text) {
    digest_.addtext(text);
    if (inevent_) event_.addtext(text);
    if (callopen_) record_.back().digest.addtext(text);
  }

  // `data` must point into the buffer window and hold the file's bytes.
  void checkwindow(const unsigned char* data, uint16_t length, int64_t filepos) {
    const int64_t offset = this->windowoffset(data, length);
    FUZZ_CHECK(offset >= 0);
    if (filepos >= 0) FUZZ_CHECK(offset == filepos);
    FUZZ_CHECK(offset >= 0 && offset + length <= static_cast<int64_t>(source_->size()));
    FUZZ_CHECK(std::memcmp(data, source_->data() + offset, length) == 0);
  }

  // Every byte is read; the bytes are the ones just consumed from the file,
  // and unless the reader may hand over a copy they lie in the window.
  void checkdata(const unsigned char* data, uint16_t length, bool copyallowed = false) {
    if (length == 0) return;
    FUZZ_CHECK(data != nullptr);
    addbytes(data, length);
    const int64_t end = this->pos_;
    FUZZ_CHECK(end >= length && end <= static_cast<int64_t>(source_->size()));
    FUZZ_CHECK(std::memcmp(data, source_->data() + end - length, length) == 0);
    if (!copyallowed) checkwindow(data, length, end - length);
  }

  void checkregion(FILE* file, int32_t pos, int32_t length) {
    FUZZ_CHECK(pos >= 0 && length >= 0);
    FUZZ_CHECK(static_cast<int64_t>(pos) + length <= this->midilength());
    if (!file) return;
    FUZZ_CHECK(file == this->regionfile());
    std::vector<unsigned char> got(static_cast<std::size_t>(length));
    FUZZ_CHECK(std::fseek(file, pos, SEEK_SET) == 0);
    FUZZ_CHECK(std::fread(got.data(), 1, got.size(), file) == got.size());
    FUZZ_CHECK(got.empty() || std::memcmp(got.data(), source_->data() + pos, got.size()) == 0);
    // Leave the handle elsewhere: the reader positions it itself.
    std::fseek(file, 0, SEEK_END);
  }

  // The ids of note() from event (14) to gsexit (68) are events.
  static constexpr int kFirstEvent = 14;
  static constexpr int kLastEvent = 68;

  const std::vector<unsigned char>* source_;
  Digest digest_;
  Digest event_;
  std::vector<uint64_t> events_;
  bool inevent_ = false;
  unsigned calls_ = 0;
  unsigned abortafter_ = 0;
  unsigned errors_ = 0;
  unsigned warnings_ = 0;
  unsigned largepauses_ = 0;
  bool trackdeltas_ = true;
  bool highdata_ = false;
  bool recording_ = false;
  bool callopen_ = false;
  uint64_t clock_ = 0;
  bool timed_ = false;
  std::vector<Call> record_;
};

}  // namespace fuzz

#endif
