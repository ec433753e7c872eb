// SmfCopier: copies a Standard MIDI File event by event to an SmfWriter,
// renumbering or dropping MIDI channels on the way.
//
// The copier is a reader whose event operations write what they receive to
// the writer attached with setwriter().  It does not own the writer: the
// caller creates it, attaches it, calls read() and then destroys the copier
// and the writer; destroying the writer completes the output file (open
// track ended, track count written into the header).
//
//   SmfWriter out("copy.mid");
//   SmfCopier in("song.mid", nullptr, 0);
//   in.setwriter(&out);
//   in.mapchannel(0, 1);          // channel 0's events go out on channel 1
//   in.dropchannel(9);            // the General MIDI drums disappear
//   int ok = in.read();
//
// Channel map: 16 entries indexed by the source channel.  An entry of 0..15
// is the channel the events of that source channel are written on; -1 drops
// them.  The map applies to the channel messages the reader decodes and to
// the channel-prefix meta event; events that the reader's options deliver raw
// (event, fileevent) are written unchanged and never dropped.  A channel
// outside 0..15 names no entry of the map: a channel-prefix value of 16..255
// is written unchanged, and so is the channel of a channel operation called
// directly with such a number (the writer's own check then rejects it).
//
// Time: every delta time is passed on, also before a dropped event, so the
// writer carries it into the next event it writes and every written event
// keeps its absolute time; the delta before a source end-of-track event goes
// into the end-of-track event that the writer writes when the track ends.
//
// Header: the output's header chunk is the source's byte for byte, extra
// bytes beyond the standard six included, except the track count, which the
// writer fills in with the number of tracks written.  A header whose length
// field runs past the end of the source gets what exists: the extra bytes up
// to the end of the file, and the length field 6 + the extra bytes copied.
// Likewise a meta event whose data the source file ends in (the read then
// fails) is written with the data bytes that exist and their count as its
// length; such an event delivered raw (fileevent, status FF) is not written,
// as its own length field would promise bytes that do not exist.  So the
// output is a well-formed file whatever the source holds.
//
// What a copy with the identity map changes.  The events and their absolute
// times are the source's; their encoding is the writer's:
//   - running status: a note status byte (0x80..0x9F) equal to the previous
//     one is left out, every other status byte is written out, whatever the
//     source did (so the three control changes of a pitch-bend-range setting
//     that the source wrote under running status read back as one unit);
//   - a note on with velocity 0 and a note off with velocity 0 are the same
//     event to the reader; the writer writes it as a note on with velocity 0
//     after a note-on status and as a note off otherwise;
//   - end of track: each output track ends with exactly one end-of-track
//     event, written when the source track ends, after every event the
//     source track held (events the source placed after its end of track
//     included) and at the time of the source's end-of-track event, or of the
//     last event when the source had none;
//   - delta times are written in their shortest form;
//   - system exclusive is written as F0, a length prefix and the body up to
//     its first F7, also where the source began it with F7 or left out the
//     length prefix; the GS and XG reset messages are written with device
//     number 0x10 whatever device the source named;
//   - a time-signature denominator that is no power of two from 1 to 256
//     is written as a quarter;
//   - pitch bend and song position are written from the 14-bit value the
//     reader forms of their two data bytes, so data bytes of 0x80 or more
//     (which MIDI does not allow there) do not survive;
//   - data before the header chunk, track chunks beyond the header's track
//     count and data after the last track are not copied; a track that the
//     reader ends early (a delta time it judges an unrealistic pause) is
//     copied up to that point.
#ifndef VARNIX_SMFCOPIER_H
#define VARNIX_SMFCOPIER_H

#include <array>
#include <cstdint>
#include <cstdio>

#include "varnix/smfreader.h"
#include "varnix/smfwriter.h"

class SmfCopier : public SmfReader {
public:
  // Opens the source as SmfReader does; no writer, identity map.
  SmfCopier(const char* name, FILE* file, uint8_t mode);
  // A copier over a block of memory, as SmfReader's constructor over memory;
  // no writer, identity map.
  SmfCopier(unsigned char* buffer, int32_t length, uint8_t ownsbuffer);

  // Overrides, in the order of the reader's table of virtual operations.
  // Leaves the writer alone.
  ~SmfCopier() override;
  // Detaches the writer, then opens as the reader does.  Keeps the map.
  int open(const char* name, FILE* file, uint8_t mode) override;
  // Writes the header chunk (see above).
  void header(int16_t format, int16_t ntracks, int16_t unitsperbeat) override;
  // Begins an output track; the writer counts its tracks itself.
  void track(int16_t number, int32_t length, int16_t channel) override;
  // Ends the output track, writing its end-of-track event.
  void endtrack(int16_t number) override;
  void time(uint32_t delta) override;
  void event(int16_t status, uint16_t length, const unsigned char* data) override;
  void fileevent(int16_t status, FILE* file, int32_t pos, int32_t length) override;
  void meta(int16_t type, uint16_t length, const unsigned char* data) override;
  void filemeta(int16_t type, FILE* file, int32_t pos, int32_t length) override;
  void text(int16_t type, uint16_t length, const char* name, const unsigned char* data) override;
  // Writes nothing: the writer ends every track with its own end of track.
  void endoftrack() override;
  void channelprefix(int16_t channel) override;
  void port(int16_t port) override;
  void sequencenumber(int16_t number) override;
  void smpteoffset(int16_t rate, int16_t hours, int16_t minutes, int16_t seconds,
                   int16_t frames, int16_t subframes) override;
  void timesignature(int16_t nom, int16_t denom, int16_t clocksperclick,
                     int16_t notated32nds) override;
  void tempo(uint32_t msperbeat) override;
  void keysignature(int16_t sharpsflats, int16_t minor) override;
  void program(int16_t channel, int16_t program) override;
  void control(int16_t channel, int16_t controller, int16_t value) override;
  void bankselect(int16_t channel, int16_t value) override;
  void modulation(int16_t channel, int16_t value) override;
  void breath(int16_t channel, int16_t value) override;
  void foot(int16_t channel, int16_t value) override;
  void portamentotime(int16_t channel, int16_t value) override;
  void dataentry(int16_t channel, int16_t value) override;
  void volume(int16_t channel, int16_t value) override;
  void pan(int16_t channel, int16_t value) override;
  void expression(int16_t channel, int16_t value) override;
  void bankselectlsb(int16_t channel, int16_t value) override;
  void sustain(int16_t channel, int16_t value) override;
  void reverb(int16_t channel, int16_t value) override;
  void chorus(int16_t channel, int16_t value) override;
  void dataincrement(int16_t channel, int16_t value) override;
  void datadecrement(int16_t channel, int16_t value) override;
  void noteon(int16_t channel, int16_t note, int16_t velocity) override;
  void noteoff(int16_t channel, int16_t note, int16_t velocity) override;
  void pitchbend(int16_t channel, int16_t value) override;
  void polyaftertouch(int16_t channel, int16_t note, int16_t pressure) override;
  void channelpressure(int16_t channel, int16_t pressure) override;
  void songposition(int16_t beats) override;
  void songselect(int16_t song) override;
  void tunerequest() override;
  void timingclock() override;
  void start() override;
  void continueplay() override;
  void stop() override;
  void activesensing() override;
  void sysex(int16_t length, const unsigned char* data) override;
  void filesysex(FILE* file, int32_t pos, int32_t length) override;
  void xgreset() override;
  void gmreset() override;
  void gsreset() override;
  void gsexit() override;

  // Attaches `writer` (not owned); events received from now on go to it.
  void setwriter(SmfWriter* writer);
  // Detaches the writer; events received afterwards are not written.
  void clearwriter();
  // The attached writer, or null.
  SmfWriter* writer() const;
  // Writes the events of source channel `channel` on `newchannel` (both
  // 0..15, checked; a failed check ends the program).
  void mapchannel(int16_t channel, int16_t newchannel);
  // Drops the events of source channel `channel` (0..15, checked).
  void dropchannel(int16_t channel);

protected:
  static constexpr int16_t kChannels = 16;
  static constexpr int16_t kDropped = -1;

  SmfWriter* writer_;
  std::array<int16_t, kChannels> channelmap_;

private:
  // The output channel for `channel`, -1 to drop; a channel outside 0..15
  // is returned unchanged.
  int16_t mapped(int16_t channel) const;
  // Bytes of the source that exist from `pos` on, at most `length`.  A raw
  // meta event is copied from the file only when all of its region exists,
  // one ending at the very end of the source included: its length field
  // counts the bytes that follow, so a part of it would be malformed.
  int32_t existing(int32_t pos, int32_t length) const;
};

#endif
