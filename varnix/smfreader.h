// SmfReader: reads a Standard MIDI File and hands every item it finds to an
// overridable operation of its own.
//
// Use: derive from SmfReader, override the callbacks of interest, construct
// the object on a file and call read().  Every callback that is not
// overridden keeps its default, which for most of them is to do nothing.
//
// Order of the callbacks of one successful read():
//
//   header                                           once
//   for each track 1 .. ntracks:
//     track(number, length, channel)
//     for each event: progress (when the whole percentage of the file read so
//       far changed), time(delta), exactly one event callback
//     endtrack(number)
//   progress(100)                                    only when the read ended
//                                                    exactly at the end of file
//   endoffile
//
// error() and warning() may come at any point.  An error ends the read: no
// endtrack for the track in progress, no endoffile, and read() returns 0.
// A callback that sets abort_ stops the read the same way, without a message.
//
// The reader never copies file data: `data` arguments point into the buffer
// window of SmfFile and are valid only during the call (the next read may move
// the window).  Meta data and system-exclusive bodies that do not fit the
// window arrive as a region of the reader's own file instead (fileevent,
// filemeta, filesysex: file, offset, length); the callee may read that region
// with positioned reads of its own.
//
// The event callbacks carry the names and arguments of the SmfWriter
// operations that write the same events (track, endtrack and text carry more),
// so a copier can forward each one unchanged.
//
// Offsets computed from lengths in the file (chunk ends, the end of a meta
// event) saturate at the largest 32-bit offset, 0x7FFFFFFF; every read beyond
// the end of the file fails cleanly.
//
// Damaged tracks.  No event takes bytes beyond its own track chunk: an event
// (or a delta time) that would run past the chunk's end, and a delta time with
// no event behind it, are reported as "N bytes garbage at end of track T"
// (a system-exclusive body with no F7 left in the chunk as "end of sysex not
// found"), and the track ends there; the next track is read as usual.  A
// chunk that claims more bytes than the file holds delivers every event that
// is complete in the file, then fails with "unexpected end of file".
//
// Time.  With a division in ticks per quarter note the millisecond clock
// follows the tempo events; with a time-code division (its top bit set: minus
// the frames per second, 24, 25, 29 for 30000/1001 or 30, in the high byte,
// the ticks per frame in the low one) it counts real time from the division
// alone, and tempo events do not change it.
#ifndef VARNIX_SMFREADER_H
#define VARNIX_SMFREADER_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "varnix/smffile.h"

class SmfReader : public SmfFile {
public:
  // Option bits of options_.
  // Every control change goes to control(): no shortcuts, no pitch-bend range.
  static constexpr uint16_t plaincontrol = 0x0001;
  // Tracks are located and reported (track, endtrack), events are not read.
  static constexpr uint16_t skipevents = 0x0002;
  // Meta events other than end of track go undecoded to meta()/filemeta().
  static constexpr uint16_t rawmeta = 0x0004;
  // System exclusive is not compared with the four reset messages.
  static constexpr uint16_t plainsysex = 0x0008;
  // Note off and note on go to event().
  static constexpr uint16_t rawnote = 0x0010;
  // Polyphonic key pressure goes to event().
  static constexpr uint16_t rawpolyaftertouch = 0x0020;
  // Control change goes to event() (takes precedence over plaincontrol).
  static constexpr uint16_t rawcontrol = 0x0040;
  // Program change goes to event().
  static constexpr uint16_t rawprogram = 0x0080;
  // Channel pressure goes to event().
  static constexpr uint16_t rawchannelpressure = 0x0100;
  // Pitch bend goes to event().
  static constexpr uint16_t rawpitchbend = 0x0200;
  // System common, real-time and meta messages go to event()/fileevent();
  // system exclusive only together with plainsysex.
  static constexpr uint16_t rawsystem = 0x0400;
  // An unrealistic pause (see largepause) is reported but does not end the
  // track: time() receives the whole delta and the clocks advance by it.
  static constexpr uint16_t keeplongpauses = 0x0800;

  // Opens `name` (or adopts `file`) through the virtual open(); options_ is 0.
  // With mode 1 a file of up to 32767 bytes is held whole in memory.
  SmfReader(const char* name, FILE* file, uint8_t mode);
  // A reader over a block of memory, as the corresponding SmfFile
  // constructor.  There is no file: callbacks that pass a region receive a
  // read-only stream over the block (regionfile()), whose offsets are those
  // of the block.
  SmfReader(unsigned char* buffer, int32_t length, uint8_t ownsbuffer);
  SmfReader(const SmfReader&) = delete;
  SmfReader& operator=(const SmfReader&) = delete;

  // Virtual operations, in slot order (the first five are SmfFile's; the
  // reader replaces only open).
  // Resets the reading state (options_ is kept, channel_ becomes -1), then
  // opens through SmfFile::open and returns its result.
  int open(const char* name, FILE* file, uint8_t mode) override;

  // Machinery.
  // Finds and checks the header, reads tracks 1 .. ntracks in file order and
  // calls endoffile().  Returns 1 when every track was read; 0 after an
  // error, after a callback set abort_, or for a file that could not be
  // opened (then without a message).  May be called again; it starts over.
  virtual int read();
  // Finds the header chunk (also behind up to 1024 bytes of other data),
  // checks it and calls header(); 1 on success, 0 on failure.
  virtual int readheader();
  // Reads the track chunk at the read position: track(), its events,
  // endtrack().  Any failed read, also one during the channel scan before
  // track(), makes it return 0 without endtrack().
  virtual int readtrack(int16_t number);
  // Decodes the event at the read position and calls exactly one callback;
  // `end` is the offset where the track's data end.  Returns the number of
  // bytes the event occupied, 0 when it could not be read (the read ends).
  virtual int32_t readevent(int32_t end);

  // Callbacks.
  // Once per read, after the header chunk passed its checks: the three words
  // as stored (unitsperbeat negative for a time-code division).
  virtual void header(int16_t format, int16_t ntracks, int16_t unitsperbeat);
  // `channel`: the one channel the track's channel messages use (0..15), -1
  // when none was seen or no scan took place, -2 for more than one.
  virtual void track(int16_t number, int32_t length, int16_t channel);
  // After a track's last event, also of a track cut short by a large pause;
  // not after an error.
  virtual void endtrack(int16_t number);
  // Delta time in ticks before each event, 0 .. 0xFFFFFF, or up to 0x0FFFFFFF
  // under keeplongpauses (under SmfMerger the ticks since the previous step,
  // which may be more after a large pause).
  virtual void time(uint32_t delta);
  // An event delivered raw: its whole status byte and its data bytes.
  virtual void event(int16_t status, uint16_t length, const unsigned char* data);
  // fileevent, filemeta and filesysex: the same as event, meta and sysex for
  // bytes that do not fit the buffer window: `length` bytes of the reader's
  // file at `pos` (for a reader over memory a stream over the block).
  virtual void fileevent(int16_t status, FILE* file, int32_t pos, int32_t length);
  // A meta event not decoded further: a type without a callback, a known type
  // of unexpected length, an invalid key signature, or every meta event but
  // end of track under rawmeta.
  virtual void meta(int16_t type, uint16_t length, const unsigned char* data);
  virtual void filemeta(int16_t type, FILE* file, int32_t pos, int32_t length);
  // Meta types 0x01 .. 0x0F; `name` is "text", "copyright", "trackname",
  // "instrument", "lyric", "marker", "cuepoint" for 0x01 .. 0x07, else null.
  virtual void text(int16_t type, uint16_t length, const char* name,
                    const unsigned char* data);
  // FF 2F; bytes after it in the chunk are warned about ("N bytes garbage at
  // end of track T") and read as events.
  virtual void endoftrack();
  virtual void channelprefix(int16_t channel);  // FF 20 01: the data byte
  virtual void port(int16_t port);              // FF 21 01: the data byte
  virtual void sequencenumber(int16_t number);  // FF 00 02: big-endian
  // rate: bits 5..7 of the first byte, hours: its bits 0..4.
  virtual void smpteoffset(int16_t rate, int16_t hours, int16_t minutes,
                           int16_t seconds, int16_t frames, int16_t subframes);
  // denom is 2 to the power of the stored byte, in 16 bits (0 from 16 on).
  virtual void timesignature(int16_t nom, int16_t denom, int16_t clocksperclick,
                             int16_t notated32nds);
  // Microseconds per quarter note; msperbeat_ already holds the new tempo.
  virtual void tempo(uint32_t msperbeat);
  // Only for -7 .. 7 sharps/flats and a mode of 0 or 1; other key signatures
  // go to meta(0x59, 2, data).
  virtual void keysignature(int16_t sharpsflats, int16_t minor);
  virtual void program(int16_t channel, int16_t program);  // Cn program
  // A control change without a shortcut of its own (every one under
  // plaincontrol).  The shortcuts below default to control(channel, n, value).
  virtual void control(int16_t channel, int16_t controller, int16_t value);
  virtual void bankselect(int16_t channel, int16_t value);      // 0
  virtual void modulation(int16_t channel, int16_t value);      // 1
  virtual void breath(int16_t channel, int16_t value);          // 2
  virtual void foot(int16_t channel, int16_t value);            // 4
  virtual void portamentotime(int16_t channel, int16_t value);  // 5
  virtual void dataentry(int16_t channel, int16_t value);       // 6
  virtual void volume(int16_t channel, int16_t value);          // 7
  virtual void pan(int16_t channel, int16_t value);             // 10
  virtual void expression(int16_t channel, int16_t value);      // 11
  virtual void bankselectlsb(int16_t channel, int16_t value);   // 32
  virtual void sustain(int16_t channel, int16_t value);         // 64
  virtual void reverb(int16_t channel, int16_t value);          // 91
  virtual void chorus(int16_t channel, int16_t value);          // 93
  virtual void dataincrement(int16_t channel, int16_t value);   // 96
  virtual void datadecrement(int16_t channel, int16_t value);   // 97
  virtual void rpnlsb(int16_t channel, int16_t value);          // 100
  // Controller 101, unless it opens a pitch-bend-range unit.
  virtual void rpnmsb(int16_t channel, int16_t value);
  // The three control changes 101 = 0, 100 = 0, 6 = semitones on one channel,
  // each with its status byte and the inner delta times 0, as one unit.
  // Default: rpnmsb(channel, 0), time(0), rpnlsb(channel, 0), time(0),
  // dataentry(channel, semitones).
  virtual void pitchbendrange(int16_t channel, int16_t semitones);
  // Note on with a velocity other than 0.
  virtual void noteon(int16_t channel, int16_t note, int16_t velocity);
  // Note off, and note on with velocity 0 (then velocity is 0).
  virtual void noteoff(int16_t channel, int16_t note, int16_t velocity);
  // First data byte + 128 * second (8192 is the centre).
  virtual void pitchbend(int16_t channel, int16_t value);
  virtual void polyaftertouch(int16_t channel, int16_t note, int16_t pressure);  // An
  virtual void channelpressure(int16_t channel, int16_t pressure);               // Dn
  virtual void songposition(int16_t beats);  // F2: lsb + 128 * msb
  virtual void songselect(int16_t song);     // F3
  virtual void tunerequest();                // F6
  virtual void timingclock();                // F8
  virtual void start();                      // FA
  virtual void continueplay();               // FB
  virtual void stop();                       // FC
  virtual void activesensing();              // FE
  // System exclusive (F0 or F7) that is no reset message: the body after the
  // length prefix, its closing F7 included and counted.  A body reaches it
  // only when the window holds more than the body, so one that ends exactly at
  // the end of the file, or one of more than 32767 bytes (a large memory
  // block), arrives through filesysex.
  virtual void sysex(int16_t length, const unsigned char* data);
  virtual void filesysex(FILE* file, int32_t pos, int32_t length);
  // System exclusive equal to that reset message (device numbers 0x10 ..
  // 0x1F all match for GS and XG); not under plainsysex.
  virtual void xgreset();
  virtual void gmreset();
  virtual void gsreset();
  virtual void gsexit();
  // Once, after every track was read.
  virtual void endoffile();
  // A delta time judged unrealistic (2^24 ticks or more, or an hour or more
  // at the tempo in force); the rest of the track is skipped, unless
  // keeplongpauses is set.  Default: warning("Unrealistic large pause found").
  virtual void largepause(uint32_t delta);
  // The share of the file read so far in whole percent, whenever it changed;
  // 100 when the read ended exactly at the end of the file.
  virtual void progress(int16_t percent);
  // Machinery: `length` bytes at the read position without consuming them,
  // or null (beyond the file, more than the buffer holds, failed read).
  virtual unsigned char* peek(uint16_t length);

  // The reading state, for tools and bindings (derived classes may also
  // use the fields).
  // Ticks of the current event since the start of its track (merged: of the
  // file).
  uint32_t ticks() const { return ticks_; }
  // Milliseconds of the current event, in 64 bits: mstime_ does not wrap
  // here after 49.7 days.  Counted by the reader's own clock (the merger's:
  // from the start of the file).
  uint64_t ms() const { return (uint64_t{mshigh_} << 32) | mstime_; }
  int16_t tracknumber() const { return tracknumber_; }
  // File offset of the first byte of the event being decoded.
  int32_t eventstart() const { return eventstart_; }
  uint16_t options() const { return options_; }
  void setoptions(uint16_t options) { options_ = options; }
  // During the callback of a system-exclusive, meta or system message: its
  // status byte as the file has it (F0 or F7 for system exclusive).
  uint8_t eventstatus() const { return eventstatus_; }
  // During the decoded callback of a meta event (text, tempo, time
  // signature and the rest): its data bytes as stored; null otherwise.
  const unsigned char* metabytes() const { return metabytes_; }
  int16_t format() const { return format_; }
  int16_t ntracks() const { return ntracks_; }
  int16_t division() const { return unitsperbeat_; }

  // Header and tracks.
  // Offset of "MThd" among the first bytes of the file, or -1.
  int32_t findheader();
  // Reads the header without checks or callbacks and skips the tracks before
  // `number`; returns the offset of that track's chunk (read position there,
  // ready for readtrack(number)), or -1.
  int32_t seektrack(int16_t number);
  // Sets channel_, the channel reported for the current track.  Requires
  // -1 <= channel <= 15.
  void setchannel(int16_t channel);
  // The channel of the track whose data start at the read position and are
  // `length` bytes long, looked for in the part the buffer window holds: 0..15,
  // -1 when none was seen, -2 for several.  The read position is unchanged.
  int16_t scanchannel(int32_t length);

  // Meta events and system exclusive, right after their status byte: decode
  // the event and call its callback; `end` is where the track's data end.
  // 1 on success, 0 when the read must end (the cause is reported).
  int readmeta(int32_t end);
  int readsysex(int32_t end);
  // Length of the system-exclusive body at the read position, its closing F7
  // included, with or without a variable-length prefix, within `maxlength`
  // bytes; the read position is left on the body's first byte.  0 (position
  // unchanged) when no body ending in F7 was found.
  int32_t sysexlength(int32_t maxlength);

  // Reading primitives: each reads at pos_ and advances past what it consumed.
  // Failures are reported ("unexpected end of file", "out of memory",
  // "midi event larger than internal bufsize ignored").
  unsigned char* getdata(uint16_t length);  // null on failure
  int16_t getbyte();                        // -1 on failure
  int16_t getword();                        // big-endian; 0 on failure
  uint32_t gettriple();                     // 24 bits; 0 on failure
  uint32_t getlong();                       // 0 on failure
  uint32_t getvarlen();                     // at most 4 bytes; 0 on failure
  // Advances pos_ by length when 0 <= length and the result stays within the
  // file; returns 1, else 0 with pos_ unchanged.
  int skip(int32_t length);
  // A negative pos is ignored.
  void setpos(int32_t pos) {
    if (pos >= 0) pos_ = pos;
  }

  // Time conversion.
  // Stores in ms/remainder the millisecond time `delta` ticks after
  // (mstime_, msremainder_) at the tempo in force; remainder is in units of
  // 1/tickdivisor_ ms.  A pause of an hour or more (estimated), or of 2^24
  // ticks or more, calls largepause(delta) and sets trackended_ (not under
  // keeplongpauses, where the clock runs on through the pause).
  void addticks(uint32_t delta, uint32_t& ms, uint32_t& remainder);
  // The tick time of the millisecond time (ms, remainder), counted from
  // ticks_ at (mstime_, msremainder_), on the same clock as addticks.  With a
  // tempo of 0 no distance can be measured and ticks_ is returned.
  uint32_t mstoticks(uint32_t ms, uint32_t remainder);
  // ticks * msperbeat / unitsperbeat_, the larger factor divided first.
  // Requires unitsperbeat_ != 0.
  uint32_t tickstomicros(uint32_t ticks, uint32_t msperbeat);
  // micros * unitsperbeat_ / msperbeat after cancelling factors of two.
  // Requires unitsperbeat_ != 0 and msperbeat > 0.
  uint32_t microstoticks(uint32_t micros, uint32_t msperbeat);

protected:
  // Pieces of the track walk that a class reading tracks in another order
  // (SmfMerger) shares.
  // The offset where the data of a chunk end: `start`, its first data byte,
  // plus its length field, saturating at the largest offset.
  static int32_t trackdataend(int32_t start, uint32_t length);
  // Reads the delta time before the next event of the current track, whose
  // data end at `end`.  1 when an event follows within the track.  0 when
  // the track ends here: the delta time runs past `end`, or nothing follows
  // it (both reported as garbage; the read position is then `end`), or the
  // file ended (reported, abort_ set).
  int readtrackdelta(int32_t end, uint32_t& delta);
  // Warns "N bytes garbage at end of track T" about the bytes from `from` up
  // to `end` that exist in the file; nothing when there are none.
  void trackgarbage(int32_t from, int32_t end);
  // The two rules that decide whether `length` bytes at `pos` reach a
  // callback as a pointer into the window or as a region of the file.
  // fitswindow: the window holds them all, the last one at its very end
  // included; the rule for a whole event under rawsystem and for meta data
  // that are decoded.  fitswithspare: the window holds them and at least one
  // byte more, so data ending exactly at the end of the window (or of the
  // file) go as a region; the rule for meta data under rawmeta and for
  // system-exclusive bodies.
  int fitswindow(int32_t pos, uint32_t length) const;
  int fitswithspare(int32_t pos, uint32_t length) const;
  // Warns about bytes between the read position, after the last track the
  // header announces, and the end of the file: how many, and whether they
  // begin like a track chunk.
  void trailing();

  // The hot path of the event loop, inline for the reader's and the
  // merger's loops alike.
  // At least n bytes at pos_ (n <= kLookLength) in `bytes`: from the look
  // when it holds them, else from a fresh look of kLookLength bytes; 0 when
  // the window cannot give that many (near the end of the file), and the
  // caller reads step by step.  (A result apart from the pointer lets the
  // usual case go without a test of it.)
  int lookat(uint16_t n, const unsigned char*& bytes) {
    const auto offset = static_cast<uint64_t>(int64_t{pos_} - lookpos_);
    if (offset <= static_cast<uint64_t>(kLookLength - n)) {
      bytes = look_ + offset;
      return 1;
    }
    bytes = refilllook();
    return bytes != nullptr;
  }
  // Back to the reader's own look, empty.
  void resetlook() {
    look_ = ownlook_;
    lookpos_ = INT32_MIN;
  }
  // The usual one-byte delta time with its event behind it within the
  // track, seen in the same look as that event; 0 (nothing read) for any
  // other.  Such a delta is never a large pause.
  int shortdelta(int32_t end, uint32_t& delta) {
    const unsigned char* look;
    if (lookat(kEventLook + 1, look) && look[0] < 0x80 && pos_ + 1 < end) {
      delta = look[0];
      ++pos_;
      varlenbytes_ = 1;
      return 1;
    }
    return 0;
  }
  // readtrackdelta, with the usual delta time taken inline.
  int nextdelta(int32_t end, uint32_t& delta) {
    if (shortdelta(end, delta)) return 1;
    // A copy keeps the caller's delta out of memory that the callbacks
    // might reach, so it stays in a register across them.
    uint32_t read = 0;
    const int found = readtrackdelta(end, read);
    delta = read;
    return found;
  }
  // addticks(delta, mstime_, msremainder_), with the usual step below 1000
  // ticks (never a large pause) taken in one exact division.
  // The 32-bit clock passing 2^32 ms counts in mshigh_, so that ms() goes
  // on past 49.7 days; the usual step finds that out from the carry of its
  // own addition.
  // (A pause judged unrealistic, which sets trackended_, leaves the clock
  // where addticks puts it, no time.)
  void advanceclock(uint32_t delta) {
    if (delta < 1000) {
      shortstep(delta);
    } else {
      longstep(delta);
    }
  }
  // advanceclock for a delta below 1000 ticks.
  void shortstep(uint32_t delta) {
    if (msremainder_ < tickdivisor_ && tickdivisor_ <= INT32_MAX) {
      if (__builtin_add_overflow(mstime_, exactstep(delta, tickunit(), msremainder_), &mstime_)) ++mshigh_;
    } else {
      longstep(delta);
    }
  }
  // advanceclock through addticks: long steps, and clocks the exact step
  // does not serve.  One step can last more than 2^32 ms (2^28 ticks at
  // 16.7 s a tick): the carry into mshigh_ is that of the whole step, taken
  // in 64 bits, wherever that sum agrees with addticks' 32-bit result.
  void longstep(uint32_t delta) {
    const uint32_t before = mstime_;
    const uint32_t rest = msremainder_;
    const uint8_t ended = trackended_;
    addticks(delta, mstime_, msremainder_);
    if (trackended_ != ended) return;
    if (tickdivisor_ != 0 && rest < tickdivisor_) {
      const uint64_t end = uint64_t{before} + (uint64_t{delta} * tickunit() + rest) / tickdivisor_;
      if (static_cast<uint32_t>(end) == mstime_) {
        mshigh_ += static_cast<uint32_t>(end >> 32);
        return;
      }
    }
    if (mstime_ < before) ++mshigh_;
  }
  // With the remainder below one millisecond and a divisor below 2^31 the
  // elapsed time is divided exactly in one step: the quotient, the whole
  // milliseconds returned, is what summing the fraction of each tick would
  // give.  delta < 2^28 keeps the product within 60 bits; the 32-bit
  // division serves the usual small sums.
  uint32_t exactstep(uint32_t delta, uint32_t unit, uint32_t& remainder) const {
    const uint64_t total = remainder + uint64_t{unit} * delta;
    const uint64_t whole =
        total <= UINT32_MAX ? static_cast<uint32_t>(total) / tickdivisor_ : total / tickdivisor_;
    remainder = static_cast<uint32_t>(total - whole * tickdivisor_);
    return static_cast<uint32_t>(whole);
  }
  // What one tick lasts, in 1/tickdivisor_ ms: the tempo for a metrical
  // division, a constant of the frame rate for a time-code one.
  uint32_t tickunit() const { return unitsperbeat_ >= 0 ? msperbeat_ : timecodeunit(); }

  uint16_t options_;
  int16_t format_;
  int16_t ntracks_;
  int16_t unitsperbeat_;   // division word; negative for a time-code division
  int16_t tracknumber_;    // from 1
  int16_t channel_;        // result of scanchannel for the current track
  uint32_t ticks_;         // time of the current event since the track start
  uint32_t mstime_;        // the same in whole milliseconds, modulo 2^32
  uint32_t msremainder_;   // below one millisecond, in 1/tickdivisor_ ms
  // unitsperbeat_ * 1000; for a time-code division the frames per second
  // (30 for 29.97) times the ticks per frame; 0 before a header.
  uint32_t tickdivisor_;
  uint32_t msperbeat_;     // tempo in force, microseconds per quarter note
  int16_t percent_;        // last percentage reported through progress
  int16_t runningstatus_;  // -1 for none
  int32_t chunklength_;    // length field of the current chunk
  uint8_t trackended_;     // ends the event loop of the current track
  uint8_t abort_;          // stops the whole read, which then fails
  int32_t chunkstart_;
  int32_t eventstart_;
  int32_t pos_;            // read position
  uint8_t varlenbytes_;    // bytes of the last variable-length quantity

  // The look: a copy of kLookLength bytes of the file from lookpos_, taken
  // with one look at the window, from which the delta times and channel
  // messages of a busy track are read without a call.  Being a copy, it
  // stays right whatever moves the window; lookpos_ is INT32_MIN while it
  // holds nothing.  look_ is the reader's own storage, or that of a reader
  // going round several places of the file (SmfMerger), which keeps a look
  // for each and points look_ and lookpos_ at the one in use.
  static constexpr uint16_t kLookLength = 64;
  // A status byte and up to two data bytes: one look at them serves a
  // channel message.
  static constexpr uint16_t kEventLook = 3;
  unsigned char* look_;
  int32_t lookpos_;

private:
  void resetreading();
  uint32_t mshigh_ = 0;  // times mstime_ passed 2^32 on the clock (see ms())
  uint8_t eventstatus_ = 0;
  const unsigned char* metabytes_ = nullptr;
  void highdata(int16_t byte);
  std::vector<uint8_t> highdatatracks_;  // tracks already warned about by highdata()
  // The header chunk among the file's first bytes: its offset, with the read
  // position behind its length field and `length` holding that field; -1
  // when no "MThd" is found there.
  int32_t headerchunk(uint32_t& length);
  // The track count and the division behind the format word, and the clock
  // the division sets.
  void headerwords();
  // tickdivisor_ and the default tempo for the division just read.
  void setclock();
  uint32_t timecodeunit() const;
  const unsigned char* refilllook();
  inline uint32_t readdelta();
  uint32_t getlongvarlen();
  bool varlenfits(int32_t end);
  inline void channelmessage(int16_t status, const unsigned char* read, int32_t end);
  void decodechannel(int16_t status, const unsigned char* read, int32_t end);
  int32_t readeventstepwise(int32_t end);
  bool boundedbytrack(int32_t start, int32_t end) const;
  int32_t cutevent(int32_t start, int32_t end);
  void controlchange(int16_t status, int16_t controller, int16_t value, int32_t end);
  int systemmessage(int16_t status);
  int hassource() const;

  unsigned char ownlook_[kLookLength];
};

#endif
