#include "ringtone.h"

#include <cstddef>
#include <iterator>

#include "varnix/smfgrammar.h"

namespace {

constexpr int16_t kTicksPerQuarter = 96;
constexpr int16_t kTicksPerWhole = 4 * kTicksPerQuarter;
constexpr int16_t kTracePerWhole = 32;
constexpr int16_t kChannel = 0;
constexpr int16_t kVelocityOn = 127;
constexpr int16_t kVelocityOff = 0;
constexpr int16_t kProgramVibes = 11;
constexpr int16_t kFullVolume = 127;
constexpr int16_t kMidway = 64;  // reverb and chorus depth, pan centre
constexpr uint16_t kTitleMax = 99;

// A tempo event holds the length of a quarter note in microseconds in 24 bits;
// below 4 beats per minute a quarter note lasts longer than that.
constexpr int16_t kSlowestTempo = 4;
constexpr uint32_t kMicrosecondsPerMinute = 60000000;
static_assert(kMicrosecondsPerMinute / kSlowestTempo <= 0xFFFFFF);

constexpr int16_t kHighestNote = 127;  // a MIDI data byte has 7 bits

struct Letter {
  char letter;
  int16_t semitone;  // above C; -1 for the pause
};
// H is the German name of B; both are accepted.
constexpr Letter kLetters[] = {
    {'P', -1}, {'C', 0}, {'D', 2}, {'E', 4}, {'F', 5},
    {'G', 7},  {'A', 9}, {'H', 11}, {'B', 11},
};
static_assert(std::size(kLetters) == 9);

const Letter* findletter(int ch) {
  for (const Letter& l : kLetters) {
    if (l.letter == ch) return &l;
  }
  return nullptr;
}

// The numbers of a ring tone are 16-bit and wrap around.
int16_t wrap16(int32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

bool isdigitchar(int ch) { return ch >= '0' && ch <= '9'; }
bool isspacechar(int ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }
int upper(int ch) { return (ch >= 'a' && ch <= 'z') ? ch - 'a' + 'A' : ch; }

// The input with one character of look-ahead.  The input is read in blocks;
// the offset of a message is counted from the stream's position at the start.
class Scanner {
public:
  Scanner(FILE* input, const char* name) : input_(input), name_(name) {
    const long start = std::ftell(input);
    base_ = start < 0 ? 0 : start;
  }

  int look() const { return look_; }
  bool readfailed() const { return readfailed_; }

  // Reads the next character into the look-ahead; -1 at the end of the input.
  // A read error is reported once and then looks like the end of the input;
  // the conversion checks readfailed() before it takes anything as complete.
  int nextchar() {
    if (next_ == length_ && !refill()) {
      look_ = -1;
    } else {
      look_ = block_[next_++];
      ++consumed_;
    }
    return look_;
  }

  void skipspace() {
    while (look_ != -1 && isspacechar(look_)) nextchar();
  }

  // Consumes `ch` if it is the look-ahead; otherwise reports where it was
  // missing: the offset just past the look-ahead character.
  bool expect(int ch) {
    if (look_ == ch) {
      nextchar();
      return true;
    }
    if (!readfailed_) {
      const auto pos = static_cast<uint32_t>(base_ + consumed_);
      std::fprintf(stderr, "%s: %c expected at pos %04lx\n", name_, ch,
                   static_cast<unsigned long>(pos));
    }
    return false;
  }

  // A run of decimal digits (none gives 0).
  int16_t number() {
    int16_t value = 0;
    while (isdigitchar(look_)) {
      value = wrap16(value * 10 + (look_ - '0'));
      nextchar();
    }
    return value;
  }

private:
  bool refill() {
    if (readfailed_) return false;
    next_ = 0;
    length_ = std::fread(block_, 1, sizeof block_, input_);
    if (length_ == 0 && std::ferror(input_)) {
      readfailed_ = true;
      std::perror(name_);
    }
    return length_ > 0;
  }

  FILE* input_;
  const char* name_;
  unsigned char block_[4096];
  std::size_t next_ = 0;
  std::size_t length_ = 0;
  long base_ = 0;
  long consumed_ = 0;
  int look_ = -1;
  bool readfailed_ = false;
};

// The trace, gathered in blocks on its way to its stream; whatever is held is
// written out when the conversion ends, by whichever return.
class Trace {
public:
  explicit Trace(FILE* stream) : stream_(stream) {}
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  ~Trace() { flush(); }

  // The picture of one note: 32 characters per whole note.
  void note(int letter, bool pause, bool sharp, bool dotted, int16_t duration) {
    int count = duration > 0 ? kTracePerWhole / duration : 0;
    if (dotted) count += count / 2;
    constexpr int kLongest = kTracePerWhole + kTracePerWhole / 2;  // a dotted whole note
    if (used_ + kLongest > sizeof block_) flush();
    if (pause) {
      for (int i = 0; i < count; ++i) block_[used_++] = '.';
      return;
    }
    int printed = 1;
    block_[used_++] = static_cast<char>(letter);
    if (count >= 2 && sharp) {
      block_[used_++] = '#';
      ++printed;
    }
    for (; printed < count; ++printed) block_[used_++] = '-';
  }

private:
  void flush() {
    if (used_ > 0) std::fwrite(block_, 1, used_, stream_);
    used_ = 0;
  }

  FILE* stream_;
  char block_[4096];
  std::size_t used_ = 0;
};

}  // namespace

TonquilWriter::TonquilWriter(const char* name, uint8_t* failed)
    : SmfWriter(name), failed_(failed) {}

// By the time SmfWriter's destructor runs, this object is a plain SmfWriter
// again and a failure of the last write-back would reach SmfFile::error only,
// unrecorded: so the file is completed while this object still hears of it.
TonquilWriter::~TonquilWriter() { finish(); }

// A full disk fails every later write too: the first failure is said, and
// the conversion stops there.
void TonquilWriter::error(const char* text) {
  if (*failed_) return;
  *failed_ = 1;
  SmfWriter::error(text);
}

int convertringtone(FILE* input, const char* inname, SmfWriter& writer, FILE* trace,
                    const uint8_t* writefailed) {
  Scanner in(input, inname);
  Trace picture(trace);

  // Format 0; the track count is set when the writer completes the file.
  writer.header(0, 0, kTicksPerQuarter);
  writer.track();
  in.nextchar();

  // The title runs up to the first colon, white space and line ends included.
  unsigned char title[kTitleMax + 1];
  uint16_t length = 0;
  while (in.look() != -1 && in.look() != ':') {
    if (length < kTitleMax) title[length++] = static_cast<unsigned char>(in.look());
    in.nextchar();
  }
  title[length] = 0;
  in.expect(':');
  in.skipspace();
  writer.text(varnix::kMetaTrackName, length, title);

  int16_t d = 4;
  int16_t o = 6;
  int16_t b = 63;
  while (in.look() != ':' && in.look() != -1) {
    int key = upper(in.look());
    int16_t* setting = key == 'D' ? &d : key == 'O' ? &o : key == 'B' ? &b : nullptr;
    if (!setting) {
      std::fprintf(stderr, "invalid character %c\n", key);
      return 1;
    }
    in.nextchar();
    if (!in.expect('=')) return 1;
    in.skipspace();
    *setting = in.number();
    in.skipspace();
    if (in.look() == ':') break;
    if (!in.expect(',')) return 1;
  }
  if (!in.expect(':')) return 1;

  if (b < kSlowestTempo) {
    std::fprintf(stderr, "invalid tempo %d\n", b);
    return 1;
  }
  writer.tempo(kMicrosecondsPerMinute / static_cast<uint32_t>(b));
  writer.program(kChannel, kProgramVibes);
  writer.volume(kChannel, kFullVolume);
  writer.reverb(kChannel, kMidway);
  writer.chorus(kChannel, kMidway);
  writer.pan(kChannel, kMidway);
  in.skipspace();

  while (in.look() != -1) {
    if (writefailed && *writefailed) return 1;
    int16_t duration = isdigitchar(in.look()) ? in.number() : d;
    bool dotted = false;
    bool sharp = false;
    int letter = upper(in.look());
    const Letter* entry = findletter(letter);
    if (!entry) {
      in.expect('P');
      return 1;
    }
    // A pause takes the same sharp, dot and octave marks as a note, and stays
    // silent whatever marks it has.
    bool pause = letter == 'P';
    int16_t pitch = entry->semitone;
    in.nextchar();
    if (in.look() == '#') {
      sharp = true;
      if (!pause) pitch = wrap16(pitch + 1);
      in.nextchar();
    }
    if (in.look() == '.') {
      dotted = true;
      in.nextchar();
    }
    if (isdigitchar(in.look())) {
      if (!pause) pitch = wrap16(pitch + 12 * (in.look() - '0'));
      in.nextchar();
    } else if (!pause) {
      pitch = wrap16(pitch + 12 * o);
    }
    if (in.look() == '.') {
      dotted = true;
      in.nextchar();
    }
    if (in.readfailed()) return 1;
    if (!pause && (pitch < 0 || pitch > kHighestNote)) {
      std::fprintf(stderr, "invalid note %d\n", pitch);
      return 1;
    }

    picture.note(letter, pause, sharp, dotted, duration);

    int16_t ticks = duration > 0 ? kTicksPerWhole / duration : 0;
    if (dotted) ticks = static_cast<int16_t>(ticks * 3 / 2);
    if (!pause) writer.noteon(kChannel, pitch, kVelocityOn);
    writer.time(static_cast<uint32_t>(ticks));
    if (!pause) writer.noteoff(kChannel, pitch, kVelocityOff);

    in.skipspace();
    if (in.look() == -1) break;
    // A missing comma is reported, and the character found starts the next note.
    in.expect(',');
  }
  return in.readfailed() ? 1 : 0;
}
