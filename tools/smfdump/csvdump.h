// CsvDump: a reader that prints every item of a Standard MIDI File as a
// record in the CSV form of midicsv (see docs/smfdump.md for the records).
//
// It is a template over the reader class so that the same records serve the
// track-by-track dump (CsvDump<SmfReader>) and the merged one, in which the
// events of all tracks come in time order and each record carries the
// event's time in milliseconds after its time in ticks.
#ifndef SMFDUMP_CSVDUMP_H
#define SMFDUMP_CSVDUMP_H

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "csvsink.h"
#include "varnix/smfmerger.h"
#include "varnix/smfreader.h"

template <class Reader>
class CsvDump : public Reader {
public:
  // Writes the records to `sink`.  With `merged` set (for SmfMerger),
  // records have the millisecond field, and End_track records come from the
  // end-of-track events instead of the ends of the track chunks.  Messages
  // go to `messages` as "smfdump: <name>: <text>".
  CsvDump(CsvSink& sink, bool merged, const char* name, FILE* messages);
  // The same over the whole file held in memory (`size` bytes at `data`,
  // which stay the caller's and must outlive the object).
  CsvDump(CsvSink& sink, bool merged, const char* name, FILE* messages, unsigned char* data,
          int32_t size);

  // Reads `file`, open for binary reading, which stays the caller's; or,
  // with a null file, the memory given to the constructor.  Returns 1 when
  // the whole file was read.
  int dump(FILE* file);

  // Number of errors reported through error().
  int errors() const { return errors_; }
  // The track count of the header as stored: negative from 32768 on, and
  // then no track is read.
  int16_t announcedtracks() const { return announced_; }

  void error(const char* text) override;
  void warning(const char* text) override;

  void header(int16_t format, int16_t ntracks, int16_t unitsperbeat) override;
  void track(int16_t number, int32_t length, int16_t channel) override;
  void time(uint32_t delta) override;
  void endtrack(int16_t number) override;
  void event(int16_t status, uint16_t length, const unsigned char* data) override;
  void meta(int16_t type, uint16_t length, const unsigned char* data) override;
  void filemeta(int16_t type, FILE* file, int32_t pos, int32_t length) override;
  void text(int16_t type, uint16_t length, const char* name, const unsigned char* data) override;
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
  void endoffile() override;

private:
  // Begins a record of the current event: track, time (and milliseconds).
  void head(const CsvName& type) {
    if (merged_)
      sink_.begin(this->tracknumber_, clock_, this->ms(), type);
    else
      sink_.begin(this->tracknumber_, clock_, type);
  }
  // A whole record of the current event whose fields are all numbers.
  void numbers(const CsvName& type, std::initializer_list<int32_t> fields) {
    sink_.record(this->tracknumber_, clock_, this->ms(), merged_, type, fields);
  }
  // A record of a message that midicsv has no record for: the status byte as
  // midicsv names it ("Unknown_event, F8x") and the data bytes.
  void unknownevent(int status, const unsigned char* data, uint16_t length);
  // The bytes of a meta event in the record that midicsv gives its type.
  void metarecord(int16_t type, uint32_t length, const unsigned char* data, FILE* file,
                  int32_t pos);

  CsvSink& sink_;
  bool merged_;
  const char* name_;
  FILE* messages_;
  // The time in ticks of the current event: from the start of the track, or
  // of the file when merged.  64 bits, as a long file passes 2^32 ticks.
  uint64_t clock_ = 0;
  int16_t announced_ = 0;
  bool headerdone_ = false;
  // Set while a merger's open() reads the header that its read() reads
  // again: the warnings would come twice.
  bool quiet_ = false;
  int errors_ = 0;
};

#endif
