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
#ifndef SMFDUMP_CSVSINK_H
#define SMFDUMP_CSVSINK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

class CsvSink {
public:
  explicit CsvSink(FILE* out) : out_(out) {}
  CsvSink(const CsvSink&) = delete;
  CsvSink& operator=(const CsvSink&) = delete;
  ~CsvSink() { flush(); }

  // "track, time, type": the three fields every record begins with.  The
  // time in ticks may pass 2^32 in a long file.
  void begin(int32_t track, uint64_t time, const char* type);
  // "track, time, ms, type": the same with a millisecond field after the time.
  void begin(int32_t track, uint64_t time, uint32_t ms, const char* type);
  // ", value" in decimal.
  void field(int32_t value);
  // ", text" with the text copied unchanged (a record name or a word).
  void word(const char* text);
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
  void separator();
  static constexpr std::size_t kSize = 65536;
  // Longest piece written in one go: a record head or one field.
  static constexpr std::size_t kChunk = 64;

  void room(std::size_t n) {
    if (kSize - length_ < n) flush();
  }
  void put(char c) {
    room(1);
    buffer_[length_++] = c;
  }
  void putnumber(uint32_t value);
  void putnumber(uint64_t value);
  void puttext(const char* text);

  FILE* out_;
  std::size_t length_ = 0;
  int failed_ = 0;
  char buffer_[kSize];
};

#endif
