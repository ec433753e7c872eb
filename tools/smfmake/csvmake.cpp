/*
 * Turns CSV records into a MIDI file, one line at a time. Maker::make() loops over readline(),
 * split(), which cuts the line into fields_, and record(), which picks a handler by the type
 * field; the handler checks the fields and calls the writer. Flags shared by the methods hold the
 * order of the file: Header, then tracks from Start_track to End_track, then End_of_file. CSV
 * times count from the start of the track, so handlers pass the writer the difference from time_.
 * A failed event record is reported and skipped unless the options say to stop; a failed
 * structural record ends the run.
 */
#include "csvmake.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "varnix/smfgrammar.h"
#include "varnix/smfwriter.h"
#include "warnings.h"

namespace {

using varnix::kEox;
using varnix::kMaxVarlen;
using varnix::kMeta;
using varnix::kMetaSequencerSpecific;
using varnix::kMetaTimeSignature;
using varnix::kSysex;
using varnix::kSysexEscape;
// A reader takes formats 0, 1 and 2; a file of another format is refused.
constexpr long long kHighestFormat = 2;

// A meta body longer than the writer's in-memory operations take is
// staged in a temporary file and copied from there.
constexpr std::size_t kMaxMemoryMeta = 0xFFFF;
// writesysex() passes the size to the writer as an int16_t, whose highest value is 0x7FFF; longer
// bodies are written in pieces instead.
constexpr std::size_t kMaxMemorySysex = 0x7FFF;

// csvmidi's names of the text meta events 0x01 to 0x07.
constexpr const char* kTextRecords[] = {
    "Text_t", "Copyright_t", "Title_t", "Instrument_name_t", "Lyric_t", "Marker_t", "Cue_point_t",
};
// The position in the table gives the meta type: Title_t is at index 2 and is written as type 3. A
// name added or moved changes the types that metarecord() writes.
static_assert(std::size(kTextRecords) == 7);

// A writer that keeps its reports for the caller and writes every pause the
// CSV asks for: a long pause in a CSV is the file's own.
class CsvWriter : public SmfWriter {
public:
  // No error stream is set up here; reports arrive through the two overrides below, and make()
  // gives the output file to open().
  CsvWriter() : SmfWriter(nullptr) {}
  // Keeps the first report, since later ones often follow from it. Nothing stops at once: make()
  // looks at `failure` after finish().
  void error(const char* text) override {
    if (failure.empty()) failure = text;
  }
  // Goes the same way as an error, so a warning from the writer also makes the run fail.
  void warning(const char* text) override {
    if (failure.empty()) failure = text;
  }
  void largepause(uint32_t) override {}
  // finish() writes trackcount_ into the header: csvmidi keeps the Header
  // record's count, even when it differs from the tracks that follow.
  void keepheadercount(int16_t count) { trackcount_ = count; }
  // The next channel message gets its status byte, running status or not.
  void forgetstatus() { runningstatus_ = -1; }
  std::string failure;
};

// One field of a record, white space around it removed.
struct Field {
  std::string text;   // unquoted and unescaped for a quoted field
  bool quoted = false;
};

// Makes one file from one CSV stream. Methods that return bool report their own failure through
// fail() before they return false, so a caller passes the false on without a second message.
class Maker {
public:
  Maker(FILE* in, const std::string& inname, FILE* out, const std::string& outname, FILE* err,
        const CsvMakeOptions& options)
      : in_(in), inname_(inname), out_(out), outname_(outname), err_(err), options_(options) {}

  int run();

private:
  int make();
  bool readline();
  bool split();
  // Returns true although the text is malformed, so that make() still calls record(). The field
  // being read is not added to fields_, but those before it are, which lets record() find the
  // type.
  bool badtext(const std::string& what) {
    spliterror_ = what;
    return true;
  }
  bool record();
  bool fail(const std::string& what);
  bool needfields(std::size_t count);
  bool number(std::size_t index, const char* name, long long low, long long high, long long& value);
  // A data value: with --clip, one out of range is brought into it.
  bool datum(std::size_t index, const char* name, long long low, long long high, long long& value);
  bool mergeddump() const;
  bool bytes(std::size_t lengthindex, std::vector<unsigned char>& data);
  bool eventtime();
  bool channelmessage(const std::string& type);
  bool metarecord(const std::string& type);
  void writemeta(int16_t type, const std::vector<unsigned char>& data);
  void writesysex(uint8_t status, const std::vector<unsigned char>& data);

  FILE* in_;
  // Held by reference, like outname_: both strings must outlive the Maker.
  const std::string& inname_;
  FILE* out_;
  const std::string& outname_;
  FILE* err_;
  CsvMakeOptions options_;
  CsvWriter writer_;
  cli::Warnings warnings_;
  bool structural_ = false;  // the failed record gives the file's structure
  // Failed records that were passed over; above 0, it turns a finished file's result into
  // kCsvMadeWithErrors.
  long skipped_ = 0;
  std::string line_;
  // Index 0 is the track, 1 the time and 2 the type; a record's own fields start at 3.
  std::vector<Field> fields_;
  // Empty when the line was split to its end; otherwise what is wrong with its text field.
  std::string spliterror_;
  // Counts blank and comment lines too, so that messages give the line number an editor shows.
  long lineno_ = 0;
  // Put before the message by fail(); empty while no type is known.
  std::string type_;
  bool header_ = false;
  // True from Start_track to End_track; event records are accepted only then.
  bool intrack_ = false;
  bool ended_ = false;  // End_of_file seen
  // The number the last Start_track gave. It need not follow on from the track before, but the
  // records inside the track must repeat it.
  long long tracknumber_ = 0;
  uint32_t time_ = 0;  // of the previous event of the track
  uint32_t now_ = 0;   // of the current record
  // The header's 16 bits in signed form: a count of 40000 is held as -25536 and has the same two
  // bytes.
  int16_t headercount_ = 0;
};

// False only when the input ends with nothing more read, so a last line without a newline still
// counts. One carriage return at the end is dropped, which lets CRLF files through.
bool Maker::readline() {
  line_.clear();
  // An int, because a char could not tell EOF from a byte of 0xFF.
  int c;
  while ((c = std::fgetc(in_)) != EOF) {
    if (c == '\n') break;
    line_ += static_cast<char>(c);
  }
  if (c == EOF && line_.empty()) return false;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  ++lineno_;
  return true;
}

// Always returns false, so that a check can report and leave in one statement. A message reads
// like "smfmake: song.csv:12: Tempo: 1 field expected, 0 found".
bool Maker::fail(const std::string& what) {
  std::fprintf(err_, "smfmake: %s:%ld: %s%s%s\n", inname_.c_str(), lineno_, type_.c_str(),
               type_.empty() ? "" : ": ", what.c_str());
  return false;
}

// Splits line_ at the commas outside quotes.  A malformed text field ends
// the fields; record() reports it once it knows the record's type.
bool Maker::split() {
  fields_.clear();
  spliterror_.clear();
  const std::string& s = line_;
  std::size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    Field field;
    if (i < s.size() && s[i] == '"') {
      field.quoted = true;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
          // A doubled quote stands for one quote inside the text; a single one closes it.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field.text += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i + 1 < s.size() && s[i + 1] == '\\') {
            field.text += '\\';
            i += 2;
            continue;
          }
          int value = 0;
          // At most three octal digits are taken: \101 gives 1*64 + 0*8 + 1 = 65, and in \0123 the
          // 3 is already the next character.
          std::size_t digits = 0;
          while (digits < 3 && i + 1 + digits < s.size() && s[i + 1 + digits] >= '0' &&
                 s[i + 1 + digits] <= '7') {
            value = value * 8 + (s[i + 1 + digits] - '0');
            ++digits;
          }
          // Three digits can reach 0777, so a value such as \400 (256), which fits no byte, is
          // refused like an escape without digits.
          if (digits == 0 || value > 0xFF) {
            return badtext(std::string("unknown escape '\\") +
                           (i + 1 < s.size() ? s.substr(i + 1, 1) : std::string()) + "' in text");
          }
          field.text += static_cast<char>(value);
          i += 1 + digits;
          continue;
        }
        field.text += c;
        ++i;
      }
      if (!closed) return badtext("text without its closing quote");
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i < s.size() && s[i] != ',') return badtext("text followed by more than a comma");
    } else {
      const std::size_t start = i;
      while (i < s.size() && s[i] != ',') ++i;
      // Blanks before the comma are dropped here, those before the field at the top of the loop;
      // blanks within the field stay.
      std::size_t end = i;
      while (end > start && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
      field.text = s.substr(start, end - start);
    }
    fields_.push_back(std::move(field));
    // The end is tested before the comma is passed, so a line that ends in a comma goes round once
    // more and gets an empty last field.
    if (i >= s.size()) break;
    ++i;  // the comma
  }
  return true;
}

// Checks the exact count of the record's own fields. record() has made sure of the first three, so
// the subtraction of 3 cannot wrap.
bool Maker::needfields(std::size_t count) {
  // track, time and type come before the record's own fields.
  if (fields_.size() < count + 3)
    return fail(std::to_string(count) + " field" + (count == 1 ? "" : "s") + " expected, " +
                std::to_string(fields_.size() - 3) + " found");
  // One extra field is let through when it is empty and unquoted, which is what a comma at the end
  // of the line leaves.
  if (fields_.size() > count + 3 &&
      !(fields_.size() == count + 4 && fields_.back().text.empty() && !fields_.back().quoted))
    return fail(std::to_string(count) + " field" + (count == 1 ? "" : "s") + " expected, " +
                std::to_string(fields_.size() - 3) + " found");
  return true;
}

// The decimal integer of field `index` (0 is the track), within low..high.
bool Maker::number(std::size_t index, const char* name, long long low, long long high,
                   long long& value) {
  const Field& field = fields_[index];
  const char* text = field.text.c_str();
  char* end = nullptr;
  errno = 0;
  // Base 10 is fixed: "010" is 10, and "0x10" stops at the x and is refused. A quoted field is not
  // parsed and leaves `end` null, so the next test must ask for `quoted` before it reads *end.
  const long long parsed = field.quoted ? 0 : std::strtoll(text, &end, 10);
  if (field.quoted || field.text.empty() || *end != '\0' || errno == ERANGE)
    return fail(std::string(name) + " '" + field.text + "' is not a number");
  if (parsed < low || parsed > high)
    return fail(std::string(name) + " " + field.text + " out of range " + std::to_string(low) +
                "-" + std::to_string(high));
  // Set only on success; after a false return the caller's variable still holds what it held
  // before.
  value = parsed;
  return true;
}

bool Maker::datum(std::size_t index, const char* name, long long low, long long high,
                  long long& value) {
  // Without --clip this is number() and an out-of-range value fails the record.
  if (!options_.clip) return number(index, name, low, high, value);
  long long parsed;
  // The widest range is asked for, so that only text that is no number, or one too large for long
  // long, still fails under --clip.
  if (!number(index, name, LLONG_MIN, LLONG_MAX, parsed)) return false;
  if (parsed >= low && parsed <= high) {
    value = parsed;
    return true;
  }
  // For a velocity of 0 to 127, 200 becomes 127 and -5 becomes 0.
  value = parsed < low ? low : high;
  // The text names the range but not the value, so velocities of 130 and 140 produce the same
  // warning text.
  const std::string kind = std::string(type_) + " " + name + " out of range " +
                           std::to_string(low) + "-" + std::to_string(high) + ", brought into it";
  warnings_.add(kind.c_str(), static_cast<int>(tracknumber_), now_);
  return true;
}

// The merged dump (smfdump -m) has a millisecond field before the type:
// "0, 0, 0, Header, ...".
bool Maker::mergeddump() const {
  // A plain dump has its type at index 2, a merged one at index 3. Asking for digits in the field
  // between keeps a record that merely has "Header" as its first own field from matching.
  if (fields_.size() < 4 || strcasecmp(fields_[3].text.c_str(), "Header") != 0) return false;
  const std::string& ms = fields_[2].text;
  return !fields_[2].quoted && !ms.empty() && ms.find_first_not_of("0123456789") == std::string::npos;
}

// "length, b1, b2, ...": the length at `lengthindex`, then exactly that many
// bytes.
bool Maker::bytes(std::size_t lengthindex, std::vector<unsigned char>& data) {
  // Used in place of needfields(), because the number of fields depends on the length read here.
  if (fields_.size() <= lengthindex) return fail("length expected");
  long long length;
  if (!number(lengthindex, "length", 0, kMaxVarlen, length)) return false;
  const std::size_t found = fields_.size() - lengthindex - 1;
  // The length must agree with the fields present: "3, 1, 2" fails with 2 found. An empty field
  // after a last comma counts as a byte too and is not let through as in needfields().
  if (found != static_cast<std::size_t>(length))
    return fail("length " + std::to_string(length) + " but " + std::to_string(found) + " byte" +
                (found == 1 ? "" : "s") + " given");
  data.clear();
  data.reserve(found);
  for (std::size_t i = lengthindex + 1; i < fields_.size(); ++i) {
    long long byte;
    if (!number(i, "byte", 0, 255, byte)) return false;
    data.push_back(static_cast<unsigned char>(byte));
  }
  return true;
}

// Checks the track and time fields of an event record and hands the delta
// since the previous event to the writer.
bool Maker::eventtime() {
  // Sets now_ and leaves time_ alone; the record's handler passes now_ - time_ to the writer and
  // then moves time_ on.
  if (!intrack_) return fail("record outside a track (no Start_track before it)");
  long long track, time;
  if (!number(0, "track", 0, 65535, track) || !number(1, "time", 0, UINT32_MAX, time))
    return false;
  if (track != tracknumber_)
    return fail("track " + std::to_string(track) + " inside track " +
                std::to_string(tracknumber_));
  now_ = static_cast<uint32_t>(time);
  // Must come before the next check, whose unsigned difference would wrap for an earlier time.
  // Equal times are fine and give a delta of 0.
  if (now_ < time_)
    return fail("time " + std::to_string(now_) + " before the previous event's " +
                std::to_string(time_));
  // A delta is stored as a variable-length number of at most four bytes with seven bits each, 28
  // bits in all.
  if (now_ - time_ > kMaxVarlen)
    return fail("time " + std::to_string(now_) + " is more than 0x0FFFFFFF ticks after " +
                std::to_string(time_));
  return true;
}

int Maker::run() {
  // Warnings are flushed whatever the result, so values brought into range are reported even when
  // the run fails later.
  const int result = make();
  warnings_.flush(err_, "smfmake", inname_.c_str());
  if (result == kCsvMade && skipped_ > 0) {
    std::fprintf(err_, "smfmake: %s: %ld record%s skipped\n", inname_.c_str(), skipped_,
                 skipped_ == 1 ? "" : "s");
    return kCsvMadeWithErrors;
  }
  return result;
}

int Maker::make() {
  writer_.close();
  writer_.open(nullptr, out_, 2);
  writer_.setoptions(SmfWriter::allrunningstatus | SmfWriter::plainnoteoff);
  while (readline()) {
    std::size_t first = line_.find_first_not_of(" \t");
    if (first == std::string::npos || line_[first] == '#') continue;
    // Cleared before the checks below, so that a message about this line does not carry the type
    // of an earlier record.
    type_.clear();
    // Blank lines and comments may still follow End_of_file, since they are passed over above.
    if (ended_) return fail("record after End_of_file");
    // record() sets structural_ anew for each line, so the test below judges this record and not
    // an earlier one.
    if (!split() || !record()) {
      if (options_.stoponerror || structural_) return kCsvFailed;
      ++skipped_;
    }
  }
  // fgetc() returns EOF for a read error as well as for the end, so the two are told apart here,
  // before a cut-off input is blamed on a missing record.
  if (std::ferror(in_)) {
    std::fprintf(err_, "smfmake: %s: %s\n", inname_.c_str(), std::strerror(errno));
    return 0;
  }
  type_.clear();
  if (!header_) {
    std::fprintf(err_, "smfmake: %s: no Header record\n", inname_.c_str());
    return 0;
  }
  if (intrack_) {
    std::fprintf(err_, "smfmake: %s: track %lld has no End_track\n", inname_.c_str(),
                 tracknumber_);
    return 0;
  }
  if (!ended_) {
    std::fprintf(err_, "smfmake: %s: no End_of_file record\n", inname_.c_str());
    return 0;
  }
  // Must come before finish(), which writes the count into the header.
  writer_.keepheadercount(headercount_);
  writer_.finish();
  // Looked at once, after the last write, so a report from any record or from finish() ends up
  // here. The message names the output file, as the CSV line is no longer known.
  if (!writer_.failure.empty()) {
    std::fprintf(err_, "smfmake: %s: %s\n", outname_.c_str(), writer_.failure.c_str());
    return 0;
  }
  return 1;
}

bool Maker::record() {
  structural_ = false;
  // Comes first because in a merged dump the field at index 2 is a time such as "0", which would
  // otherwise be reported as an unknown type.
  if (!header_ && mergeddump()) {
    structural_ = true;
    return fail("a merged dump (smfdump -m, with milliseconds before the type); smfmake reads "
                "the dump of smfdump without -m");
  }
  if (fields_.size() < 3) return fail(spliterror_.empty() ? "\"track, time, type\" expected" : spliterror_);
  type_ = fields_[2].text;
  const std::string& type = type_;
  // Record names match in any mix of upper and lower case.
  auto is = [&](const char* name) { return strcasecmp(type.c_str(), name) == 0; };
  // A record of the file's structure that fails leaves nothing sound to go on
  // with; an event record that fails is skipped (unless -z).
  structural_ = is("Header") || is("Start_track") || is("End_track") || is("End_of_file");
  // Waits until structural_ is set, so that a malformed field in a Start_track ends the run while
  // one in a Lyric_t costs just that record.
  if (!spliterror_.empty()) return fail(spliterror_);
  if (is("Header")) {
    if (header_) return fail("a second Header record");
    if (!needfields(3)) return false;
    long long format, tracks, division;
    if (!number(3, "format", 0, 65535, format)) return false;
    if (format > kHighestFormat)
      return fail("format " + std::to_string(format) +
                  ": invalid midi version (a reader takes formats 0, 1 and 2)");
    if (!number(4, "tracks", 0, 65535, tracks) ||
        !number(5, "division", -32768, 65535, division))
      return false;
    // Set only after the fields have passed; a Header that fails is structural and ends the run.
    header_ = true;
    headercount_ = static_cast<int16_t>(tracks);
    writer_.header(static_cast<int16_t>(format), static_cast<int16_t>(tracks),
                   static_cast<int16_t>(division));
    return true;
  }
  if (!header_) {
    // Without a Header nothing later can be written, so even an event record ends the run here.
    structural_ = true;
    return fail("the first record must be the Header");
  }
  if (is("Start_track")) {
    if (intrack_) return fail("track " + std::to_string(tracknumber_) + " has no End_track");
    if (!needfields(0)) return false;
    long long track;
    if (!number(0, "track", 0, 65535, track)) return false;
    intrack_ = true;
    tracknumber_ = track;
    // Times start again from 0 in each track, so the first event's delta is its whole time.
    time_ = 0;
    writer_.track();
    return true;
  }
  // Only the type and the field count matter here; the track and time fields are not looked at.
  if (is("End_of_file")) {
    if (intrack_) return fail("track " + std::to_string(tracknumber_) + " has no End_track");
    if (!needfields(0)) return false;
    ended_ = true;
    return true;
  }
  // What is left, End_track included, must lie inside a track and not go back in time.
  if (!eventtime()) return false;
  if (is("End_track")) {
    if (!needfields(0)) return false;
    // The end may come later than the last event: after an event at 480, an End_track at 960 gets
    // a delta of 480.
    writer_.time(now_ - time_);
    writer_.endoftrack();
    intrack_ = false;
    return true;
  }
  // The suffix sorts out channel messages; the other types go to metarecord(), which also handles
  // system exclusive and unknown events.
  if (type.size() > 2 && strcasecmp(type.c_str() + type.size() - 2, "_c") == 0)
    return channelmessage(type);
  return metarecord(type);
}

bool Maker::channelmessage(const std::string& type) {
  auto is = [&](const char* name) { return strcasecmp(type.c_str(), name) == 0; };
  long long channel, a, b = 0;
  const bool two = is("Note_on_c") || is("Note_off_c") || is("Control_c") ||
                   is("Poly_aftertouch_c");
  const bool one = is("Program_c") || is("Channel_aftertouch_c") || is("Pitch_bend_c");
  // Tested before anything reaches the writer, so an unknown name leaves the time as it was.
  if (!two && !one) return fail("unknown record type");
  // The channel goes through number(), not datum(): channel 16 fails the record even with --clip.
  if (!needfields(two ? 3 : 2) || !number(3, "channel", 0, 15, channel)) return false;
  const auto ch = static_cast<int16_t>(channel);
  // Passed on before the data values are checked, and time_ moves with it. If a value then fails,
  // the next event's delta counts from this record's time, so the step is not handed over twice.
  writer_.time(now_ - time_);
  time_ = now_;
  if (options_.everystatus) writer_.forgetstatus();
  if (is("Note_on_c") || is("Note_off_c")) {
    if (!datum(4, "note", 0, 127, a) || !datum(5, "velocity", 0, 127, b)) return false;
    if (is("Note_on_c"))
      writer_.noteon(ch, static_cast<int16_t>(a), static_cast<int16_t>(b));
    else
      writer_.noteoff(ch, static_cast<int16_t>(a), static_cast<int16_t>(b));
  } else if (is("Control_c")) {
    if (!datum(4, "controller", 0, 127, a) || !datum(5, "value", 0, 127, b)) return false;
    writer_.control(ch, static_cast<int16_t>(a), static_cast<int16_t>(b));
  } else if (is("Poly_aftertouch_c")) {
    if (!datum(4, "note", 0, 127, a) || !datum(5, "value", 0, 127, b)) return false;
    writer_.polyaftertouch(ch, static_cast<int16_t>(a), static_cast<int16_t>(b));
  } else if (is("Program_c")) {
    if (!datum(4, "program", 0, 127, a)) return false;
    writer_.program(ch, static_cast<int16_t>(a));
  } else if (is("Channel_aftertouch_c")) {
    if (!datum(4, "value", 0, 127, a)) return false;
    writer_.channelpressure(ch, static_cast<int16_t>(a));
  } else {
    // Two data bytes of seven bits make one value here: 127 * 128 + 127 = 16383.
    if (!datum(4, "value", 0, 16383, a)) return false;
    writer_.pitchbend(ch, static_cast<int16_t>(a));
  }
  return true;
}

// Meta data too long for SmfWriter::meta go through a temporary file and
// filemeta, which copies any length.
void Maker::writemeta(int16_t type, const std::vector<unsigned char>& data) {
  // The writer takes the size as a uint16_t; a longer one would lose its upper bits in the cast.
  if (data.size() <= kMaxMemoryMeta) {
    writer_.meta(type, static_cast<uint16_t>(data.size()), data.data());
    return;
  }
  FILE* staged = std::tmpfile();
  if (staged == nullptr || std::fwrite(data.data(), 1, data.size(), staged) != data.size()) {
    // Reported through the writer, so that it lands in `failure` and make() returns it as a failed
    // write; the loop over the records goes on meanwhile.
    writer_.error("cannot stage a long meta event in a temporary file");
  } else {
    writer_.filemeta(type, staged, 0, static_cast<int32_t>(data.size()));
  }
  if (staged) std::fclose(staged);
}

// System exclusive as the CSV gives it: status F0 or F7, the length, the
// bytes.  SmfWriter::sysex takes an F0 message that ends at its one closing
// F7; a packet (F7), an empty body or a body that does not end there is
// written with the writer's emitters, byte for byte as given.
void Maker::writesysex(uint8_t status, const std::vector<unsigned char>& data) {
  // The search leaves out the last byte, where F7 belongs. A body of 43 12 F7 is plain; 43 F7 12
  // F7 holds an earlier F7 and takes the path below, as does a body that starts with F0.
  const bool plain = status == kSysex && !data.empty() && data.size() <= kMaxMemorySysex &&
                     data[0] != kSysex && data.back() == kEox &&
                     std::memchr(data.data(), kEox, data.size() - 1) == nullptr;
  if (plain) {
    writer_.sysex(static_cast<int16_t>(data.size()), data.data());
    return;
  }
  // The order is that of the file format: delta time, status, length, then the data.
  writer_.putdelta();
  writer_.putstatus(status);
  writer_.putvarlen(static_cast<uint32_t>(data.size()));
  for (std::size_t done = 0; done < data.size();) {
    // putdata() takes a 16-bit count, so 70000 bytes go as 65535 and then 4465.
    const std::size_t piece = std::min<std::size_t>(data.size() - done, 0xFFFF);
    writer_.putdata(static_cast<uint16_t>(piece), data.data() + done);
    done += piece;
  }
}

// Each branch checks its fields before it calls writer_.time(), so a record that fails here
// changes neither the writer nor time_, and the next event's delta spans the gap.
bool Maker::metarecord(const std::string& type) {
  auto is = [&](const char* name) { return strcasecmp(type.c_str(), name) == 0; };
  long long a, b, c, d, e;
  std::vector<unsigned char> data;
  for (std::size_t i = 0; i < std::size(kTextRecords); ++i) {
    if (!is(kTextRecords[i])) continue;
    if (!needfields(1)) return false;
    if (!fields_[3].quoted) return fail("text in double quotes expected");
    const std::string& text = fields_[3].text;
    // Copied by range and not as a C string, so a zero byte written as \000 stays in the text.
    data.assign(text.begin(), text.end());
    writer_.time(now_ - time_);
    // This branch returns from inside the loop and never reaches the common update of time_ at the
    // end.
    time_ = now_;
    writemeta(static_cast<int16_t>(i + 1), data);
    return true;
  }
  if (is("Sequence_number")) {
    // Numbers above 32767 turn negative in the cast but keep their 16 bits: 65535 becomes -1, both
    // FF FF.
    if (!needfields(1) || !number(3, "number", 0, 65535, a)) return false;
    writer_.time(now_ - time_);
    writer_.sequencenumber(static_cast<int16_t>(a));
  } else if (is("Channel_prefix")) {
    if (!needfields(1) || !number(3, "channel", 0, 255, a)) return false;
    writer_.time(now_ - time_);
    writer_.channelprefix(static_cast<int16_t>(a));
  } else if (is("MIDI_port")) {
    if (!needfields(1) || !number(3, "port", 0, 255, a)) return false;
    writer_.time(now_ - time_);
    writer_.port(static_cast<int16_t>(a));
  } else if (is("Tempo")) {
    // The tempo has three bytes in the file, hence the limit of 0xFFFFFF.
    if (!needfields(1) || !number(3, "tempo", 0, 0xFFFFFF, a)) return false;
    writer_.time(now_ - time_);
    writer_.tempo(static_cast<uint32_t>(a));
  } else if (is("SMPTE_offset")) {
    // The hour is taken as the whole stored byte: 97 is 0x61, which is split below into rate code
    // 3 and hour 1.
    if (!needfields(5) || !number(3, "hour", 0, 255, a) || !number(4, "minute", 0, 255, b) ||
        !number(5, "second", 0, 255, c) || !number(6, "frame", 0, 255, d) ||
        !number(7, "fraction", 0, 255, e))
      return false;
    writer_.time(now_ - time_);
    // The hour byte holds the frame-rate code in its top three bits.
    writer_.smpteoffset(static_cast<int16_t>(a >> 5), static_cast<int16_t>(a & 0x1F),
                        static_cast<int16_t>(b), static_cast<int16_t>(c), static_cast<int16_t>(d),
                        static_cast<int16_t>(e));
  } else if (is("Time_signature")) {
    if (!needfields(4) || !number(3, "numerator", 0, 255, a) ||
        !number(4, "denominator", 0, 255, b) || !number(5, "clocks", 0, 255, c) ||
        !number(6, "32nds", 0, 255, d))
      return false;
    writer_.time(now_ - time_);
    // The denominator is stored as a power of two; timesignature() names
    // denominators up to 256 (2^8), the others go as the bytes they are.
    if (b <= 8) {
      // The CSV gives the exponent and the writer wants the denominator: 3 becomes 1 << 3 = 8.
      writer_.timesignature(static_cast<int16_t>(a), static_cast<int16_t>(1 << b),
                            static_cast<int16_t>(c), static_cast<int16_t>(d));
    } else {
      data = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
              static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
      writemeta(kMetaTimeSignature, data);
    }
  } else if (is("Key_signature")) {
    // The range is that of a signed byte, not the -7 to 7 of real keys, so an odd signature in a
    // dump is carried over as it stands.
    if (!needfields(2) || !number(3, "key", -128, 127, a)) return false;
    const std::string& mode = fields_[4].text;
    const bool minor = strcasecmp(mode.c_str(), "minor") == 0;
    if (!minor && strcasecmp(mode.c_str(), "major") != 0)
      return fail("mode '" + mode + "' is neither \"major\" nor \"minor\"");
    writer_.time(now_ - time_);
    writer_.keysignature(static_cast<int16_t>(a), minor ? 1 : 0);
  } else if (is("Sequencer_specific")) {
    if (!bytes(3, data)) return false;
    writer_.time(now_ - time_);
    writemeta(kMetaSequencerSpecific, data);
  } else if (is("Unknown_meta_event")) {
    // bytes() checks only from the length onwards, so the type field before it needs its own test.
    if (fields_.size() < 5) return fail("type and length expected");
    if (!number(3, "type", 0, 255, a)) return false;
    if (!bytes(4, data)) return false;
    writer_.time(now_ - time_);
    writemeta(static_cast<int16_t>(a), data);
  } else if (is("System_exclusive") || is("System_exclusive_packet")) {
    if (!bytes(3, data)) return false;
    writer_.time(now_ - time_);
    writesysex(is("System_exclusive") ? kSysex : kSysexEscape, data);
  } else if (is("Unknown_event")) {
    // A status byte as smfdump names it, "F8x", then its data bytes.
    if (fields_.size() < 4) return fail("status expected");
    const std::string& name = fields_[3].text;
    char* end = nullptr;
    // Anything but two characters and an x leaves `digits` empty, which is refused below; "F8x"
    // gives "F8", read as 0xF8.
    const std::string digits = name.size() == 3 && (name[2] == 'x' || name[2] == 'X') ? name.substr(0, 2) : "";
    const unsigned long status = std::strtoul(digits.c_str(), &end, 16);
    // F0, F7 and FF are kept out because in a MIDI file they start system exclusive and meta
    // events, which carry a length and have records of their own.
    if (digits.empty() || *end != '\0' || status < 0x80 || status == kSysex ||
        status == kSysexEscape || status == kMeta)
      return fail("status '" + name + "' is not a message's status byte (80x to FEx, not F0x, F7x)");
    for (std::size_t i = 4; i < fields_.size(); ++i) {
      if (!datum(i, "byte", 0, 127, a)) return false;
      data.push_back(static_cast<unsigned char>(a));
    }
    // event() takes the number of data bytes as a uint16_t.
    if (data.size() > 0xFFFF) return fail("too many data bytes");
    writer_.time(now_ - time_);
    if (options_.everystatus) writer_.forgetstatus();
    writer_.event(static_cast<int16_t>(status), static_cast<uint16_t>(data.size()), data.data());
  } else {
    return fail("unknown record type");
  }
  // Reached only after a record was written; the failing branches have returned with time_
  // unchanged.
  time_ = now_;
  return true;
}

}  // namespace

int csvmake(FILE* in, const std::string& inname, FILE* out, const std::string& outname,
            FILE* err, const CsvMakeOptions& options) {
  Maker maker(in, inname, out, outname, err, options);
  return maker.run();
}
