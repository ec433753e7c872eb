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

// The number of decimal digits of `value`.
constexpr std::size_t decimaldigits(uint32_t value) {
  if (value < 100000) {
    if (value < 100) return value < 10 ? 1 : 2;
    if (value < 1000) return 3;
    return value < 10000 ? 4 : 5;
  }
  if (value < 10000000) return value < 1000000 ? 6 : 7;
  if (value < 100000000) return 8;
  return value < 1000000000 ? 9 : 10;
}
static_assert(decimaldigits(0) == 1 && decimaldigits(99999) == 5 && decimaldigits(100000) == 6 &&
              decimaldigits(UINT32_MAX) == 10);

// Rewrites the last two digits of a number of the time text, which end at
// `last`, from `from` to `to`, if both have two digits or more and the same
// digits above the last two; false when they do not.
bool rewritelasttwo(char* last, uint64_t from, uint64_t to) {
  if (to == from) return true;
  if (from < 10 || to < 10 || to / 100 != from / 100) return false;
  const auto pair = static_cast<std::size_t>(to % 100) * 2;
  last[-1] = kDigitPairs[pair];
  last[0] = kDigitPairs[pair + 1];
  return true;
}

}  // namespace

// Decimal digits straight into place, two at a time from the right.
std::size_t CsvSink::writedecimal(char* out, uint32_t value) {
  const std::size_t n = decimaldigits(value);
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
  return n;
}

std::size_t CsvSink::writedecimal(char* out, uint64_t value) {
  if (value <= UINT32_MAX) return writedecimal(out, static_cast<uint32_t>(value));
  char digits[20];
  std::size_t n = 0;
  for (; value > 0; value /= 10) digits[n++] = static_cast<char>('0' + value % 10);
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

// From one record to the next the time mostly advances by a few ticks and
// milliseconds: the text then changes only in the last two digits of each
// number.
void CsvSink::cachetime(uint64_t time, uint64_t ms, bool hasms) {
  if (timevalid_ && hasms == cachedhasms_ &&
      rewritelasttwo(timetext_ + timedigit_, cachedtime_, time) &&
      (!hasms || rewritelasttwo(timetext_ + msdigit_, cachedms_, ms))) {
    cachedtime_ = time;
    cachedms_ = ms;
    return;
  }
  char* out = timetext_;
  *out++ = ',';
  *out++ = ' ';
  out += writedecimal(out, time);
  timedigit_ = static_cast<uint8_t>(out - 1 - timetext_);
  *out++ = ',';
  *out++ = ' ';
  if (hasms) {
    out += writedecimal(out, ms);
    msdigit_ = static_cast<uint8_t>(out - 1 - timetext_);
    *out++ = ',';
    *out++ = ' ';
  }
  timelength_ = static_cast<uint8_t>(out - timetext_);
  cachedtime_ = time;
  cachedms_ = ms;
  cachedhasms_ = hasms;
  timevalid_ = true;
}

char* CsvSink::largefieldat(char* at, int32_t value) {
  *at++ = ',';
  *at++ = ' ';
  if (value < 0) {
    *at++ = '-';
    return at + writedecimal(at, 0u - static_cast<uint32_t>(value));
  }
  return at + writedecimal(at, static_cast<uint32_t>(value));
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
    room(sizeof(Small));
    length_ = static_cast<std::size_t>(smallat(buffer_ + length_, kSmall[data[i]], 0) - buffer_);
  }
}

int CsvSink::flush() {
  if (length_ > 0 && !failed_ && out_ != nullptr) {
    if (std::fwrite(buffer_, 1, length_, out_) != length_ || std::fflush(out_) != 0) failed_ = 1;
  }
  length_ = 0;
  return !failed_;
}
