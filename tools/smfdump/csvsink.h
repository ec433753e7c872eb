// CsvSink: the buffered writer of midicsv-style CSV records.
//
// A record is "track, time, Type" followed by its parameter fields, each
// written as ", value", and a newline.  Text fields are written as midicsv
// writes them: enclosed in double quotes, an embedded quote doubled, a
// backslash doubled, and every byte that is not a graphic character of ISO
// 8859-1 (0x00-0x1F, 0x7F-0xA0) as a backslash and three octal digits.
// Other bytes, 0xA1-0xFF included, are copied unchanged.
//
// Output collects in a 64 KiB buffer inside the object and goes to the FILE*
// in whole buffers; a failed write is remembered (failed()) and later output
// is dropped.
//
// A dump prints millions of records, most of them a few small numbers, so
// the common pieces take short ways: a field from 0 to 255 is copied whole
// from a table, and the time fields of a record head are kept as text,
// reused while the time stays the same (in a merged dump, the events of
// every track due at one time follow each other) and changed in their last
// two digits when the time moved on by a little.  The fixed-size copies may
// write past the end of the text into the buffer's reserve; the length
// counts only the text, and the next piece overwrites the rest.
#ifndef SMFDUMP_CSVSINK_H
#define SMFDUMP_CSVSINK_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace csvsink_detail {

// ", n" for n from 0 to 255, padded to eight bytes, with its length.
struct Small {
  char text[7];
  uint8_t length;
};
static_assert(sizeof(Small) == 8);

constexpr std::array<Small, 256> smalltable() {
  std::array<Small, 256> table{};
  for (unsigned n = 0; n < table.size(); ++n) {
    Small& s = table[n];
    std::size_t at = 0;
    s.text[at++] = ',';
    s.text[at++] = ' ';
    if (n >= 100) s.text[at++] = static_cast<char>('0' + n / 100);
    if (n >= 10) s.text[at++] = static_cast<char>('0' + n / 10 % 10);
    s.text[at++] = static_cast<char>('0' + n % 10);
    s.length = static_cast<uint8_t>(at);
  }
  return table;
}
inline constexpr std::array<Small, 256> kSmall = smalltable();

}  // namespace csvsink_detail

// The name of a record ("Note_on_c"), padded to a fixed size so that it is
// copied in one piece.  Names are constants: the constructor is explicit so
// that no name is built anew for each record.
class CsvName {
public:
  static constexpr std::size_t kMax = 24;

  template <std::size_t N>
  constexpr explicit CsvName(const char (&text)[N]) : length_(N - 1) {
    static_assert(N >= 1 && N - 1 <= kMax, "a record name has at most kMax letters");
    for (std::size_t i = 0; i + 1 < N; ++i) text_[i] = text[i];
  }
  const char* padded() const { return text_; }  // kMax bytes
  std::size_t size() const { return length_; }

private:
  char text_[kMax] = {};
  std::size_t length_;
};

class CsvSink {
public:
  explicit CsvSink(FILE* out) : out_(out) {}
  CsvSink(const CsvSink&) = delete;
  CsvSink& operator=(const CsvSink&) = delete;
  ~CsvSink() { flush(); }

  // "track, time, type": the three fields every record begins with.  The
  // time in ticks may pass 2^32 in a long file.
  void begin(int32_t track, uint64_t time, const CsvName& type) {
    room(kHead + CsvName::kMax);
    length_ = static_cast<std::size_t>(nameat(headat(buffer_ + length_, track, time, 0, false), type) -
                                       buffer_);
  }
  // "track, time, ms, type": the same with a millisecond field after the time.
  void begin(int32_t track, uint64_t time, uint64_t ms, const CsvName& type) {
    room(kHead + CsvName::kMax);
    length_ = static_cast<std::size_t>(nameat(headat(buffer_ + length_, track, time, ms, true), type) -
                                       buffer_);
  }
  // ", value" in decimal.
  void field(int32_t value) {
    room(kField);
    length_ = static_cast<std::size_t>(fieldat(buffer_ + length_, value) - buffer_);
  }
  // A whole record whose fields are all numbers: the head (as begin()), the
  // fields (as field()) and the newline in one go.  Most records of a dump
  // are of this kind.
  void record(int32_t track, uint64_t time, uint64_t ms, bool hasms, const CsvName& type,
              std::initializer_list<int32_t> fields) {
    if (fields.size() > kRecordFields) {
      hasms ? begin(track, time, ms, type) : begin(track, time, type);
      for (int32_t value : fields) field(value);
      end();
      return;
    }
    room(kHead + CsvName::kMax + fields.size() * kField + 1);
    char* at = nameat(headat(buffer_ + length_, track, time, ms, hasms), type);
    for (int32_t value : fields) at = fieldat(at, value);
    *at++ = '\n';
    length_ = static_cast<std::size_t>(at - buffer_);
  }
  // ", text" with the text copied unchanged (a word).
  void word(std::string_view text) {
    room(2);
    separator();
    puttext(text);
  }
  // ", \"text\"" with the escapes described above; a text may arrive in
  // pieces between quotebegin() and quoteend().
  void quoted(const unsigned char* data, std::size_t length);
  void quotebegin();
  void quotepiece(const unsigned char* data, std::size_t length);
  void quoteend();
  // ", b1, b2, ..." : each byte in decimal.
  void bytes(const unsigned char* data, std::size_t length);
  // Ends the record.
  void end() { put('\n'); }

  // Hands the buffered output to the file; 0 when this or an earlier write
  // failed.
  int flush();
  int failed() const { return failed_; }

private:
  using Small = csvsink_detail::Small;
  static constexpr const auto& kSmall = csvsink_detail::kSmall;

  static constexpr std::size_t kSize = 65536;
  // ", time, ms, ": at most 2 + 20 + 2 + 20 + 2 characters.
  static constexpr std::size_t kTimeText = 48;
  // The track and time fields of a record head (the track has ten digits
  // at most) and a field (", -2147483648", or a whole entry of the table):
  // the room they take, fixed-size copies included.
  static constexpr std::size_t kHead = 10 + kTimeText;
  static constexpr std::size_t kField = 16;
  // The most fields that record() writes in one go; more go one by one.
  static constexpr std::size_t kRecordFields = 8;
  static_assert(kHead + CsvName::kMax + kRecordFields * kField + 1 <= kSize);

  void room(std::size_t n) {
    if (kSize - length_ < n) flush();
  }
  void put(char c) {
    room(1);
    buffer_[length_++] = c;
  }
  void separator() {
    buffer_[length_++] = ',';
    buffer_[length_++] = ' ';
  }
  void puttext(std::string_view text) {
    if (text.size() > kSize) return;  // only words come here
    room(text.size());
    std::memcpy(buffer_ + length_, text.data(), text.size());
    length_ += text.size();
  }

  // The pieces below write at `at`, where the caller has made room for
  // them, and return the end of what they wrote: between the pieces of a
  // record the position stays in a local variable, not in length_, which
  // every byte written to the buffer might change for all the compiler
  // knows.

  // The bytes of the table entry from `skip` on (eight minus `skip` bytes).
  static char* smallat(char* at, const Small& s, std::size_t skip) {
    std::memcpy(at, reinterpret_cast<const char*>(&s) + skip, sizeof s - skip);
    return at + (s.length - skip);
  }
  // ", value", within kField.
  static char* fieldat(char* at, int32_t value) {
    if (static_cast<uint32_t>(value) < kSmall.size())
      return smallat(at, kSmall[static_cast<uint32_t>(value)], 0);
    return largefieldat(at, value);
  }
  static char* largefieldat(char* at, int32_t value);
  // The record name, within CsvName::kMax.
  static char* nameat(char* at, const CsvName& type) {
    std::memcpy(at, type.padded(), CsvName::kMax);
    return at + type.size();
  }
  // "track, time, " or "track, time, ms, ", within kHead.
  char* headat(char* at, int32_t track, uint64_t time, uint64_t ms, bool hasms) {
    const auto number = static_cast<uint32_t>(track);
    if (number < kSmall.size())
      at = smallat(at, kSmall[number], 2);
    else
      at += writedecimal(at, number);
    if (!timevalid_ || time != cachedtime_ || ms != cachedms_ || hasms != cachedhasms_)
      cachetime(time, ms, hasms);
    std::memcpy(at, timetext_, sizeof timetext_);
    return at + timelength_;
  }
  void cachetime(uint64_t time, uint64_t ms, bool hasms);
  // The decimal digits of `value` at `out`, which has room for 10 (20 for a
  // value past 2^32); returns their number.
  static std::size_t writedecimal(char* out, uint32_t value);
  static std::size_t writedecimal(char* out, uint64_t value);

  FILE* out_;
  std::size_t length_ = 0;
  int failed_ = 0;
  // The text ", time, " or ", time, ms, " of the last record head.
  bool timevalid_ = false;
  bool cachedhasms_ = false;
  uint8_t timelength_ = 0;
  // Where the last digits of the time and of the milliseconds stand in it.
  uint8_t timedigit_ = 0;
  uint8_t msdigit_ = 0;
  uint64_t cachedms_ = 0;
  uint64_t cachedtime_ = 0;
  char timetext_[kTimeText] = {};
  char buffer_[kSize];
};

#endif
