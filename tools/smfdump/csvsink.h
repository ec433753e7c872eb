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

class CsvSink {
public:
  explicit CsvSink(FILE* out) : out_(out) {}
  CsvSink(const CsvSink&) = delete;
  CsvSink& operator=(const CsvSink&) = delete;
  ~CsvSink() { flush(); }

  // "track, time, type": the three fields every record begins with.  The
  // time in ticks may pass 2^32 in a long file.
  void begin(int32_t track, uint64_t time, std::string_view type) {
    head(track, time, 0, false, type);
  }
  // "track, time, ms, type": the same with a millisecond field after the time.
  void begin(int32_t track, uint64_t time, uint32_t ms, std::string_view type) {
    head(track, time, ms, true, type);
  }
  // ", value" in decimal.
  void field(int32_t value) {
    room(kChunk);
    if (static_cast<uint32_t>(value) < kSmall.size()) {
      putsmall(kSmall[static_cast<uint32_t>(value)], 0);
      return;
    }
    largefield(value);
  }
  // ", text" with the text copied unchanged (a record name or a word).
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
  // Longest piece written in one go, fixed-size copies included: a field,
  // or the track and time fields of a record head.
  static constexpr std::size_t kChunk = 64;
  // ", time, ms, ": at most 2 + 20 + 2 + 10 + 2 characters.
  static constexpr std::size_t kTimeText = 40;
  // The head writes the track (ten digits at most) and the whole time text.
  static_assert(10 + kTimeText <= kChunk);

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
  // Copies the bytes of the entry from `skip` on (the caller has made room
  // for eight) and keeps its text from there.
  void putsmall(const Small& s, std::size_t skip) {
    std::memcpy(buffer_ + length_, reinterpret_cast<const char*>(&s) + skip, sizeof s - skip);
    length_ += s.length - skip;
  }
  void puttext(std::string_view text) {
    if (text.size() > kSize) return;  // only record names and words come here
    room(text.size());
    std::memcpy(buffer_ + length_, text.data(), text.size());
    length_ += text.size();
  }

  void head(int32_t track, uint64_t time, uint32_t ms, bool hasms, std::string_view type) {
    room(kChunk);
    const auto number = static_cast<uint32_t>(track);
    if (number < kSmall.size())
      putsmall(kSmall[number], 2);
    else
      length_ += writedecimal(buffer_ + length_, number);
    if (!timevalid_ || time != cachedtime_ || ms != cachedms_ || hasms != cachedhasms_)
      cachetime(time, ms, hasms);
    std::memcpy(buffer_ + length_, timetext_, sizeof timetext_);
    length_ += timelength_;
    puttext(type);
  }
  void cachetime(uint64_t time, uint32_t ms, bool hasms);
  void largefield(int32_t value);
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
  uint32_t cachedms_ = 0;
  uint64_t cachedtime_ = 0;
  char timetext_[kTimeText] = {};
  char buffer_[kSize];
};

#endif
