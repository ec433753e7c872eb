// A merging reader that logs its callbacks in the recording reader's format
// (support/recorder.h): every callback is handed to a recorder::Recorder,
// so that a merged log and a plain one can be compared line by line.
//
// track and endtrack are logged only with `logtracks` set (the merger's own
// versions ignore them); progress only with `sink.logprogress`.
#ifndef VARNIX_TESTS_MERGERECORDER_H
#define VARNIX_TESTS_MERGERECORDER_H

#include <cstdio>
#include <string>
#include <vector>

#include "support/recorder.h"
#include "support/testutil.h"
#include "varnix/smfmerger.h"

namespace mergerecorder {

using testutil::Bytes;

// Turns the callbacks of a merged read into log lines by handing them to a Recorder that is never
// used to read anything itself. A constructor first gives the base class its mode or memory block
// and then opens the input from its own body, leaving the result in `opened`; reading then fills
// the log through the overrides. The overrides replace the base versions without calling them, so
// a callback has no effect here beyond its log line, except that noteon also keeps times and can
// stop the read. Switches such as `logtracks` and `abortonnote` are to be set between construction
// and reading.
class RecordingMerger : public SmfMerger {
public:
  // Over a fresh temporary file holding `bytes`; open() has already called
  // header once when the constructor returns.
  explicit RecordingMerger(const Bytes& bytes, uint8_t mode = 0)
      : SmfMerger(nullptr, nullptr, mode), sink(recorder::inmemory, Bytes()),
        path_(testutil::tmppath("merger")), ownsfile_(true) {
    // The file must be complete on disk before open() looks at it.
    testutil::writefile(path_, bytes);
    // Opening waits for the constructor body because virtual calls made while the base class is
    // being constructed do not reach this class. Passing the path to SmfMerger's constructor would
    // lose the header callback, and `sink` would not exist yet to take it.
    opened = open(path_.c_str(), nullptr, mode);
  }
  // Over an existing file.
  RecordingMerger(const std::string& existing, uint8_t mode)
      : SmfMerger(nullptr, nullptr, mode), sink(recorder::inmemory, Bytes()),
        path_(existing), ownsfile_(false) {
    // The path comes from the member, not the argument, so the pointer stays valid as long as the
    // merger does.
    opened = open(path_.c_str(), nullptr, mode);
  }
  // Over the block of memory `block`, which must outlive the merger;
  // opentracks() has already called header once when the constructor
  // returns.
  RecordingMerger(recorder::InMemory, Bytes& block)
      : SmfMerger(block.data(), static_cast<int32_t>(block.size()), 0),
        sink(recorder::inmemory, Bytes()), ownsfile_(false) {
    // The base class already holds the block's address and size, so only the tracks are left to
    // open. The size has been narrowed to int32_t, so a block must stay below 2 GiB.
    opened = opentracks();
  }
  ~RecordingMerger() override {
    // Closing comes before the removal, since Windows refuses to delete a file that is still open.
    close();
    if (ownsfile_) std::remove(path_.c_str());
  }

  // Built over an empty block only to satisfy its constructor. As a member it is complete before
  // the constructor body runs, which the callbacks made while opening depend on.
  recorder::Recorder sink;
  // What open() or opentracks() returned.
  int opened = 0;
  // Can be set only after construction, so a track callback made while opening would go unlogged.
  bool logtracks = false;
  // Sets abort_ from the noteon callback with this note.
  int16_t abortonnote = -1;
  // mstime_ at each noteon.
  std::vector<uint32_t> noteontimes;

  // A reference, so a test can clear the lines logged while opening before it starts the read.
  std::vector<std::string>& log() { return sink.log; }
  std::string text() const { return sink.text(); }

  using SmfMerger::abort_;
  using SmfMerger::longestlength_;
  using SmfMerger::longesttrack_;
  using SmfMerger::ntracks_;
  using SmfMerger::options_;
  using SmfMerger::tracks_;
  using SmfMerger::trackended_;

  void error(const char* text) override { sink.error(text); }
  void warning(const char* text) override { sink.warning(text); }
  void header(int16_t format, int16_t ntracks, int16_t unitsperbeat) override {
    sink.header(format, ntracks, unitsperbeat);
  }
  void track(int16_t number, int32_t length, int16_t channel) override {
    // The filter has to sit here because Recorder logs track and endtrack unconditionally.
    if (logtracks) sink.track(number, length, channel);
  }
  void endtrack(int16_t number) override {
    if (logtracks) sink.endtrack(number);
  }
  // Recorder widens the delta to long long before printing, so FFFFFFFF is logged as 4294967295
  // and not as -1.
  void time(uint32_t delta) override { sink.time(delta); }
  void event(int16_t status, uint16_t length, const unsigned char* data) override {
    sink.event(status, length, data);
  }
  void fileevent(int16_t status, FILE* file, int32_t pos, int32_t length) override {
    // Only the position and length are logged, as in "fileevent F0 file 22 3000". The file is not
    // read, so its stream position stays where the merger left it.
    sink.fileevent(status, file, pos, length);
  }
  void meta(int16_t type, uint16_t length, const unsigned char* data) override {
    sink.meta(type, length, data);
  }
  void filemeta(int16_t type, FILE* file, int32_t pos, int32_t length) override {
    sink.filemeta(type, file, pos, length);
  }
  void text(int16_t type, uint16_t length, const char* name, const unsigned char* data) override {
    sink.text(type, length, name, data);
  }
  void endoftrack() override { sink.endoftrack(); }
  void channelprefix(int16_t channel) override { sink.channelprefix(channel); }
  void port(int16_t port) override { sink.port(port); }
  void sequencenumber(int16_t number) override { sink.sequencenumber(number); }
  void smpteoffset(int16_t rate, int16_t hours, int16_t minutes, int16_t seconds, int16_t frames,
                   int16_t subframes) override {
    sink.smpteoffset(rate, hours, minutes, seconds, frames, subframes);
  }
  void timesignature(int16_t nom, int16_t denom, int16_t clocksperclick,
                     int16_t notated32nds) override {
    // The denominator arrives as the power of two itself: data bytes 06 03 18 08 give
    // "timesignature 6 8 24 8".
    sink.timesignature(nom, denom, clocksperclick, notated32nds);
  }
  void tempo(uint32_t msperbeat) override { sink.tempo(msperbeat); }
  void keysignature(int16_t sharpsflats, int16_t minor) override {
    sink.keysignature(sharpsflats, minor);
  }
  void program(int16_t channel, int16_t program) override { sink.program(channel, program); }
  void control(int16_t channel, int16_t controller, int16_t value) override {
    sink.control(channel, controller, value);
  }
  void bankselect(int16_t channel, int16_t value) override { sink.bankselect(channel, value); }
  void modulation(int16_t channel, int16_t value) override { sink.modulation(channel, value); }
  void breath(int16_t channel, int16_t value) override { sink.breath(channel, value); }
  void foot(int16_t channel, int16_t value) override { sink.foot(channel, value); }
  void portamentotime(int16_t channel, int16_t value) override {
    sink.portamentotime(channel, value);
  }
  void dataentry(int16_t channel, int16_t value) override { sink.dataentry(channel, value); }
  void volume(int16_t channel, int16_t value) override { sink.volume(channel, value); }
  void pan(int16_t channel, int16_t value) override { sink.pan(channel, value); }
  void expression(int16_t channel, int16_t value) override { sink.expression(channel, value); }
  void bankselectlsb(int16_t channel, int16_t value) override {
    sink.bankselectlsb(channel, value);
  }
  void sustain(int16_t channel, int16_t value) override { sink.sustain(channel, value); }
  void reverb(int16_t channel, int16_t value) override { sink.reverb(channel, value); }
  void chorus(int16_t channel, int16_t value) override { sink.chorus(channel, value); }
  void dataincrement(int16_t channel, int16_t value) override {
    sink.dataincrement(channel, value);
  }
  void datadecrement(int16_t channel, int16_t value) override {
    sink.datadecrement(channel, value);
  }
  void rpnlsb(int16_t channel, int16_t value) override { sink.rpnlsb(channel, value); }
  void rpnmsb(int16_t channel, int16_t value) override { sink.rpnmsb(channel, value); }
  void pitchbendrange(int16_t channel, int16_t semitones) override {
    sink.pitchbendrange(channel, semitones);
  }
  void noteon(int16_t channel, int16_t note, int16_t velocity) override {
    sink.noteon(channel, note, velocity);
    // This is the merger's own clock. The mstime_ inside `sink` does not advance, because the sink
    // reads no events.
    noteontimes.push_back(mstime_);
    // Checked last, so the note that stops the read still has its log line and its time. The
    // default of -1 matches no note, as notes run from 0 to 127.
    if (note == abortonnote) abort_ = 1;
  }
  void noteoff(int16_t channel, int16_t note, int16_t velocity) override {
    sink.noteoff(channel, note, velocity);
  }
  void pitchbend(int16_t channel, int16_t value) override { sink.pitchbend(channel, value); }
  void polyaftertouch(int16_t channel, int16_t note, int16_t pressure) override {
    sink.polyaftertouch(channel, note, pressure);
  }
  void channelpressure(int16_t channel, int16_t pressure) override {
    sink.channelpressure(channel, pressure);
  }
  void songposition(int16_t beats) override { sink.songposition(beats); }
  void songselect(int16_t song) override { sink.songselect(song); }
  void tunerequest() override { sink.tunerequest(); }
  void timingclock() override { sink.timingclock(); }
  void start() override { sink.start(); }
  void continueplay() override { sink.continueplay(); }
  void stop() override { sink.stop(); }
  void activesensing() override { sink.activesensing(); }
  // A negative length is printed as it is, but no data bytes follow it.
  void sysex(int16_t length, const unsigned char* data) override { sink.sysex(length, data); }
  void filesysex(FILE* file, int32_t pos, int32_t length) override {
    sink.filesysex(file, pos, length);
  }
  void xgreset() override { sink.xgreset(); }
  void gmreset() override { sink.gmreset(); }
  void gsreset() override { sink.gsreset(); }
  void gsexit() override { sink.gsexit(); }
  void endoffile() override { sink.endoffile(); }
  // Unlike the LoggingReader in eventlog.h, this does not pass the pause on to the base class.
  void largepause(uint32_t delta) override { sink.largepause(delta); }
  void progress(int16_t percent) override { sink.progress(percent); }

private:
  // Empty when reading from memory.
  std::string path_;
  // True only for the temporary file written by the first constructor; it keeps the destructor
  // from deleting a file that belongs to the caller.
  bool ownsfile_;
};

}  // namespace mergerecorder

#endif
