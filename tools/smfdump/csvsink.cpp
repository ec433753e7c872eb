#include "csvsink.h"

#include <cstring>

namespace {

// Bytes that midicsv writes as an octal escape: the controls of ASCII and of
// ISO 8859-1, DEL, and the no-break space, which is not a graphic character.
constexpr bool needsescape(unsigned char c) { return c < 0x20 || (c >= 0x7F && c <= 0xA0); }

// "00" "01" ... "99": two decimal digits at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
static_assert(sizeof kDigitPairs == 201);

}  // namespace

// Decimal digits straight into the buffer, two at a time from the right.
// Most numbers of a MIDI dump are below 1000; they take the short ways.
void CsvSink::putnumber(uint32_t value) {
  room(10);
  char* out = buffer_ + length_;
  if (value < 10) {
    out[0] = static_cast<char>('0' + value);
    length_ += 1;
    return;
  }
  if (value < 100) {
    out[0] = kDigitPairs[value * 2];
    out[1] = kDigitPairs[value * 2 + 1];
    length_ += 2;
    return;
  }
  std::size_t n = 3;
  for (uint32_t limit = 1000; n < 10 && value >= limit; limit *= 10) ++n;
  char* at = out + n;
  while (value >= 100) {
    const uint32_t pair = (value % 100) * 2;
    value /= 100;
    *--at = kDigitPairs[pair + 1];
    *--at = kDigitPairs[pair];
  }
  if (value >= 10) {
    *--at = kDigitPairs[value * 2 + 1];
    *--at = kDigitPairs[value * 2];
  } else {
    *--at = static_cast<char>('0' + value);
  }
  length_ += n;
}

void CsvSink::puttext(const char* text) {
  const std::size_t n = std::strlen(text);
  if (n > kSize) return;  // only record names and words come here
  room(n);
  std::memcpy(buffer_ + length_, text, n);
  length_ += n;
}

// The ", " between two fields; the caller has made room for it.
void CsvSink::separator() {
  buffer_[length_++] = ',';
  buffer_[length_++] = ' ';
}

void CsvSink::putnumber(uint64_t value) {
  if (value <= UINT32_MAX) {
    putnumber(static_cast<uint32_t>(value));
    return;
  }
  char digits[20];
  std::size_t n = 0;
  for (; value > 0; value /= 10) digits[n++] = static_cast<char>('0' + value % 10);
  room(n);
  while (n > 0) buffer_[length_++] = digits[--n];
}

void CsvSink::begin(int32_t track, uint64_t time, const char* type) {
  room(kChunk);
  putnumber(static_cast<uint32_t>(track));
  separator();
  putnumber(time);
  separator();
  puttext(type);
}

void CsvSink::begin(int32_t track, uint64_t time, uint32_t ms, const char* type) {
  room(kChunk);
  putnumber(static_cast<uint32_t>(track));
  separator();
  putnumber(time);
  separator();
  putnumber(ms);
  separator();
  puttext(type);
}

void CsvSink::field(int32_t value) {
  room(kChunk);
  separator();
  if (value < 0) {
    buffer_[length_++] = '-';
    putnumber(0u - static_cast<uint32_t>(value));
  } else {
    putnumber(static_cast<uint32_t>(value));
  }
}

void CsvSink::word(const char* text) {
  room(2);
  separator();
  puttext(text);
}

void CsvSink::quotebegin() {
  room(3);
  separator();
  buffer_[length_++] = '"';
}

void CsvSink::quotepiece(const unsigned char* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    // An escape takes at most four characters.
    room(4);
    const unsigned char c = data[i];
    if (needsescape(c)) {
      buffer_[length_++] = '\\';
      buffer_[length_++] = static_cast<char>('0' + (c >> 6));
      buffer_[length_++] = static_cast<char>('0' + ((c >> 3) & 7));
      buffer_[length_++] = static_cast<char>('0' + (c & 7));
    } else {
      if (c == '"' || c == '\\') buffer_[length_++] = static_cast<char>(c);
      buffer_[length_++] = static_cast<char>(c);
    }
  }
}

void CsvSink::quoteend() { put('"'); }

void CsvSink::quoted(const unsigned char* data, std::size_t length) {
  quotebegin();
  quotepiece(data, length);
  quoteend();
}

void CsvSink::bytes(const unsigned char* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    // ", " and at most three digits.
    room(5);
    buffer_[length_++] = ',';
    buffer_[length_++] = ' ';
    const unsigned c = data[i];
    if (c >= 100) {
      buffer_[length_++] = static_cast<char>('0' + c / 100);
      buffer_[length_++] = kDigitPairs[(c % 100) * 2];
      buffer_[length_++] = kDigitPairs[(c % 100) * 2 + 1];
    } else if (c >= 10) {
      buffer_[length_++] = kDigitPairs[c * 2];
      buffer_[length_++] = kDigitPairs[c * 2 + 1];
    } else {
      buffer_[length_++] = static_cast<char>('0' + c);
    }
  }
}

int CsvSink::flush() {
  if (length_ > 0 && !failed_ && out_ != nullptr) {
    if (std::fwrite(buffer_, 1, length_, out_) != length_ || std::fflush(out_) != 0) failed_ = 1;
  }
  length_ = 0;
  return !failed_;
}
