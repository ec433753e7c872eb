// SmfWriter: writes a Standard MIDI File event by event.
//
// Layout written (all numbers big-endian):
//
//   offset  size  header chunk            track chunk (at the end of the file)
//   0       4     "MThd"                  "MTrk"
//   4       4     6                       length of the events, back-patched
//   8       2     format                  events: delta time (variable-length
//   10      2     number of tracks          quantity), status byte (left out
//   12      2     ticks per quarter note    under running status), data
//
// Variable-length quantity: 7 bits per byte, most significant group first,
// bit 7 set in every byte but the last; 1 to 4 bytes, values 0 to 0x0FFFFFFF.
//
// Use: construct on a file name, header(), then track() and events for each
// track (time(ticks) before an event places it later), then destroy the
// writer: destruction ends the open track, writes the track count into the
// header and closes the file.
//
// Running status: a status byte of 0x80..0x9F (note off, note on) that equals
// the previous one of the track is left out while userunningstatus is on;
// every other status byte is always written.  A velocity-0 noteoff that
// follows a note-on status is written as a note-on with velocity 0.  Two
// options of setoptions() change this for one writer (both off by default):
// allrunningstatus leaves out the repeated status of every channel message
// (0x80..0xEF), and plainnoteoff writes every noteoff as 8n.  Meta events,
// system exclusive and system messages always end a run, as the file format
// requires.
//
// Channels must be 0..15 (checked; a failed check ends the program).  Data
// arguments are written as their low 8 bits without range checks.
//
// Delta times: a pending delta beyond 0x0FFFFFFF ticks, the largest that a
// variable-length quantity can carry, is written as 0x0FFFFFFF after the
// warning "delta time too large, clipped to 0x0FFFFFFF"; no operation ever
// writes a malformed variable-length quantity.
//
// Failures reach error() (by default printed on stderr); the writer goes on
// taking operations:
//   "write error (maybe disk full)"  a window could not be written to the file
//   "file could not be created"      finish() on a writer without a file
//   "writing before header(): no reader can read this file"
//                                    track() or endtrack() before header(), or
//                                    events before it (told by header() or
//                                    the completion of the file); once
//   "file too large"                 the file would pass 2 GiB - 1 bytes, the
//                                    most that 32-bit offsets name; once, and
//                                    the file is closed where it stands
//
// Threads: a writer belongs to one thread at a time.  userunningstatus is
// process-wide, shared by every writer in every thread; change it only while
// no writer is at work.  The options of setoptions() belong to one writer.
#ifndef VARNIX_SMFWRITER_H
#define VARNIX_SMFWRITER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "varnix/smffile.h"

class SmfWriter : public SmfFile {
public:
  // Opens `name` for binary writing (created or truncated).  If the file
  // cannot be created the writer still accepts every operation; file() is
  // then null and the bytes are discarded.
  explicit SmfWriter(const char* name);

  // Virtual operations, in slot order (the first five are SmfFile's).
  // Completes the file as finish() does, without finish()'s report of a file
  // that was never created.  A failure of these last writes reaches
  // SmfFile::error(), not an override of a derived class, which is gone by
  // then; call finish() first to hear of it.
  ~SmfWriter() override;
  // Resets the writer and opens `name` (or adopts `file`) for writing; `mode`
  // is ignored: a writer always writes.  Returns 1 when a file is open.
  int open(const char* name, FILE* file, uint8_t mode) override;
  // FF 20 01 channel.
  virtual void channelprefix(int16_t channel);
  // FF 21 01 port.
  virtual void port(int16_t port);
  // FF 00 02 number (big-endian).
  virtual void sequencenumber(int16_t number);
  // FF 54 05 (rate << 5) + (hours & 0x1F), minutes, seconds, frames, subframes.
  virtual void smpteoffset(int16_t rate, int16_t hours, int16_t minutes,
                           int16_t seconds, int16_t frames, int16_t subframes);
  // FF 59 02 sharpsflats minor.
  virtual void keysignature(int16_t sharpsflats, int16_t minor);
  // Called by time() for a single argument above 0xFFFFFF; by default warns
  // "generating unrealistic large pause".  The ticks are added all the same.
  virtual void largepause(uint32_t ticks);

  // File structure.
  // Writes the 14-byte header chunk at offset 0 and leaves the position at 14.
  void header(int16_t format, int16_t ntracks, int16_t unitsperbeat);
  // Ends an open track, then begins a new one at the end of the file.
  void track();
  // Writes the end-of-track event if not yet written and patches the length.
  void endtrack();
  // Writes the end-of-track event FF 2F 00 once per track, with the pending
  // delta time.
  void endoftrack();
  // Completes the file now: writes the track count into the header (when a
  // track was begun), ends the open track, writes the last window and closes
  // the file, reporting failures through error(), also that of a writer
  // whose file could not be created.  Afterwards every operation writes
  // nothing, and destruction adds nothing.
  void finish();

  // Timing.
  // Adds `ticks` to the delta time written in front of the next event.  The
  // sum stops at 0xFFFFFFFF instead of wrapping (and is then clipped when
  // written, see above).
  void time(uint32_t ticks);
  // Drops the pending delta time.
  void canceldelta();

  // Tracks begun so far.
  int16_t trackcount() const { return trackcount_; }
  // Ticks per quarter note as given to header().
  int16_t unitsperbeat() const { return unitsperbeat_; }
  // The same banner as SmfFile::version().
  static const char* version();

  // Write position.  seek() requires 0 <= pos <= midilength().
  void seek(int32_t pos);
  int32_t tell() const { return pos_; }

  // Emitters: the only way bytes are written.  Each writes at tell() and
  // advances it.
  void putbyte(int16_t value);                  // low 8 bits
  void putstatus(uint8_t code);                 // requires code >= 0x80
  void putword(int16_t value);                  // 2 bytes
  void puttriple(uint32_t value);               // low 24 bits, 3 bytes
  void putlong(uint32_t value);                 // 4 bytes
  void putvarlen(uint32_t value);               // 1 to 4 bytes
  void putdelta();                              // pending delta, then cleared
  void putdata(uint16_t length, const unsigned char* data);
  // Copies `length` bytes of `file` from `pos`, as far as they exist, and
  // returns how many it copied; the file's own position is restored
  // afterwards.
  int32_t putfiledata(FILE* file, int32_t pos, int32_t length);

  // Core channel events (n = channel).
  void noteoff(int16_t channel, int16_t note, int16_t velocity);      // 8n or 9n, see above
  void noteon(int16_t channel, int16_t note, int16_t velocity);       // 9n note velocity
  void control(int16_t channel, int16_t controller, int16_t value);   // Bn controller value
  void program(int16_t channel, int16_t program);                     // Cn program

  // Controller shortcuts: control(channel, number, value).
  void bankselect(int16_t channel, int16_t value);      // 0
  void modulation(int16_t channel, int16_t value);      // 1
  void breath(int16_t channel, int16_t value);          // 2
  void foot(int16_t channel, int16_t value);            // 4
  void portamentotime(int16_t channel, int16_t value);  // 5
  void dataentry(int16_t channel, int16_t value);       // 6
  void volume(int16_t channel, int16_t value);          // 7
  void pan(int16_t channel, int16_t value);             // 10
  void expression(int16_t channel, int16_t value);      // 11
  void bankselectlsb(int16_t channel, int16_t value);   // 32
  void sustain(int16_t channel, int16_t value);         // 64
  void reverb(int16_t channel, int16_t value);          // 91
  void chorus(int16_t channel, int16_t value);          // 93
  void dataincrement(int16_t channel, int16_t value);   // 96
  void datadecrement(int16_t channel, int16_t value);   // 97
  void rpnlsb(int16_t channel, int16_t value);          // 100
  void rpnmsb(int16_t channel, int16_t value);          // 101

  // Meta events: FF type varlen(length) data.  text() is meta() by another
  // name.  Null data with a nonzero length writes nothing (the length would
  // promise bytes that are not there) and keeps the delta pending.
  // tempo() writes FF 51 03 and the low 24 bits of msperbeat.
  void meta(int16_t type, uint16_t length, const unsigned char* data);
  void text(int16_t type, uint16_t length, const unsigned char* data);
  void tempo(uint32_t msperbeat);

  // Further channel messages.  pitchbend and songposition take a raw 14-bit
  // value (8192 = no bend), written low 7 bits first; bits 14 and 15 drop.
  void polyaftertouch(int16_t channel, int16_t note, int16_t pressure);  // An note pressure
  void channelpressure(int16_t channel, int16_t pressure);               // Dn pressure
  void pitchbend(int16_t channel, int16_t value);                        // En lsb msb
  // rpnmsb(channel, 0), rpnlsb(channel, 0), dataentry(channel, semitones):
  // three control changes, the last two with delta time 0.
  void pitchbendrange(int16_t channel, int16_t semitones);

  // System common and real-time messages, written as track events.
  void songposition(int16_t beats);  // F2 lsb msb
  void songselect(int16_t song);     // F3 song
  void tunerequest();                // F6
  void timingclock();                // F8
  void start();                      // FA
  void continueplay();               // FB
  void stop();                       // FC
  void activesensing();              // FE

  // Raw event: `status` followed by the `length` bytes at `data`.  Status F0
  // goes to sysex(); a raw end of track (FF, length 2, 2F 00) writes nothing
  // and keeps the delta pending.  With null data and a nonzero length nothing
  // is written and the delta stays pending; with length 0 the status byte is
  // written alone.
  void event(int16_t status, uint16_t length, const unsigned char* data);
  // The same with the bytes copied from `file` at `pos`; status F0 goes to
  // filesysex().  Without a file nothing is written.
  void fileevent(int16_t status, FILE* file, int32_t pos, int32_t length);
  // FF type varlen(n), then n bytes copied from `file` at `pos`: the `length`
  // bytes, or those that exist when the region runs past the end of the
  // file.  Without a file nothing is written.
  void filemeta(int16_t type, FILE* file, int32_t pos, int32_t length);
  // FF 58 04 nom log2(denom) clocksperclick notated32nds; a denominator that
  // is not a power of two from 1 to 256 is written as a quarter (2).
  void timesignature(int16_t nom, int16_t denom, int16_t clocksperclick,
                     int16_t notated32nds);

  // System exclusive: F0 varlen(n) body.  A leading F0 in `data` is skipped;
  // the body ends at the first F7 within `length` bytes (with length 0: the
  // first F7 at all, which the data must hold), and an F7 is appended when
  // none was found.  Null data or a negative length writes nothing.
  void sysex(int16_t length, const unsigned char* data);
  // The same for `length` bytes of `file` at `pos`; length 0 is an empty
  // body.  Without a file, or with no byte at pos, nothing is written and the
  // delta stays pending.  A region that runs past the end of the file holds
  // the bytes that exist: the length written counts exactly those (plus the
  // appended F7).
  void filesysex(FILE* file, int32_t pos, int32_t length);
  void gmreset();  // F0 05 7E 7F 09 01 F7
  void gsreset();  // F0 0A 41 10 42 12 40 00 7F 00 41 F7
  void gsexit();   // F0 0A 41 10 42 12 40 00 7F 7F 42 F7
  void xgreset();  // F0 08 43 10 4C 00 00 7E 00 F7

  // Process-wide running-status switch shared by all writers of all threads;
  // 1 from the start.
  static int16_t userunningstatus;

  // Option bits of setoptions().
  // Running status covers every channel message, not only note messages
  // (still only while userunningstatus is on).
  static constexpr uint16_t allrunningstatus = 0x0001;
  // noteoff() always writes status 8n, also with velocity 0 after a note-on.
  static constexpr uint16_t plainnoteoff = 0x0002;
  // Sets the options of this writer; they stay set across open().
  void setoptions(uint16_t options) { options_ = options; }
  uint16_t options() const { return options_; }

protected:
  int32_t trackstart_;      // offset of the open track's "MTrk"; > 0 while one is open
  int32_t pos_;             // write position, never beyond midilength()
  int16_t trackcount_;      // tracks begun with track()
  int16_t runningstatus_;   // last status byte of the track, -1 for none
  int16_t eotwritten_;      // the track's end-of-track event is written
  uint32_t delta_;          // pending delta time in ticks
  int16_t unitsperbeat_;    // as given to header(), 0 until then
  uint16_t options_;        // allrunningstatus, plainnoteoff

private:
  unsigned char* appendroom(std::size_t n);
  void putbytes(const unsigned char* data, std::size_t length);
  void writesysex(const unsigned char* data, std::size_t length, bool unbounded);
  void channelstatus(int16_t channel, uint8_t base);
  void metahead(int16_t type, uint32_t length);
  void complete();
  void headermissing(bool used);
  bool toolarge(std::size_t n);
  void limitwindow();
  int filebyte(FILE* file, int32_t pos);
  static int32_t filebytes(FILE* file, int32_t pos, int32_t length);
};

#endif
