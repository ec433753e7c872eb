#include "varnix/smffile.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "varnix/internal.h"

namespace varnix_detail {

void assertionfailed(const char* expression, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, "VARNIX", line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace varnix_detail

namespace {

constexpr uint16_t kDefaultBufsize = 1024;
// Mode 1 keeps a whole file in memory only while its size fits this count.
constexpr int32_t kWholeFileLimit = 32767;
constexpr uint8_t kWriteMode = 2;
constexpr uint8_t kWholeFileMode = 1;
constexpr char kWriteError[] = "write error (maybe disk full)";

}  // namespace

SmfFile::SmfFile(const char* name, FILE* file, uint8_t mode)
    : name_(nullptr),
      file_(nullptr),
      buffer_(nullptr),
      bufsize_(0),
      winlen_(0),
      winstart_(0),
      writing_(0),
      internalbuf_{},
      ownsbuffer_(0),
      ownsfile_(0),
      midilength_(0) {
  // Inside a constructor this is SmfFile's own open; derived classes
  // construct this part with no file and then call their own open.
  SmfFile::open(name, file, mode);
}

SmfFile::SmfFile(unsigned char* buffer, int32_t length, uint8_t ownsbuffer)
    : name_(nullptr),
      file_(nullptr),
      buffer_(buffer),
      bufsize_(0),
      winlen_(0),
      winstart_(0),
      writing_(0),
      internalbuf_{},
      ownsbuffer_(ownsbuffer),
      ownsfile_(0),
      midilength_(buffer && length > 0 ? length : 0) {
  bufsize_ = static_cast<uint16_t>(std::min<int32_t>(midilength_, UINT16_MAX));
  winlen_ = bufsize_;
}

SmfFile::~SmfFile() { SmfFile::close(); }

int SmfFile::open(const char* name, FILE* file, uint8_t mode) {
  ownsbuffer_ = 1;
  name_ = name;
  buffer_ = nullptr;
  bufsize_ = 0;
  winlen_ = 0;
  winstart_ = 0;
  writing_ = mode == kWriteMode ? 1 : 0;
  midilength_ = 0;

  if (file) {
    file_ = file;
    ownsfile_ = 0;
  } else {
    ownsfile_ = 1;
    file_ = name ? std::fopen(name, writing_ ? "wb" : "rb") : nullptr;
  }

  if (file_ && !writing_ && std::fseek(file_, 0, SEEK_END) == 0) {
    long size = std::ftell(file_);
    // Unseekable streams report -1; files beyond 2 GiB are read up to the
    // largest offset the 32-bit positions can name.
    midilength_ = size < 0 ? 0 : static_cast<int32_t>(std::min<long>(size, INT32_MAX));
    std::fseek(file_, 0, SEEK_SET);
  }

  if (mode == kWholeFileMode && midilength_ >= 1 && midilength_ <= kWholeFileLimit) {
    bufsize_ = static_cast<uint16_t>(midilength_);
    buffer_ = new (std::nothrow) unsigned char[bufsize_];
    if (buffer_) window(0, bufsize_);
  }
  if (file_ && !buffer_) {
    bufsize_ = kDefaultBufsize;
    buffer_ = new (std::nothrow) unsigned char[bufsize_];
  }
  if (!buffer_) {
    bufsize_ = sizeof internalbuf_;
    buffer_ = internalbuf_;
    ownsbuffer_ = 0;
  }
  return file_ != nullptr;
}

void SmfFile::releasebuffer() {
  if (buffer_ && ownsbuffer_) delete[] buffer_;
  buffer_ = nullptr;
}

void SmfFile::close() {
  flush();
  if (file_ && ownsfile_) {
    // stdio reports most write failures only when it finally writes its own
    // buffer, at fclose; a written file that fails there is incomplete.
    if (std::fclose(file_) != 0 && writing_) error(kWriteError);
    file_ = nullptr;
  } else if (file_ && writing_ && buffer_) {
    // Only the first close hands the window over; after it the adopted
    // stream is its owner's alone, who may already have closed it.
    if (std::fflush(file_) != 0) error(kWriteError);
  }
  releasebuffer();
}

void SmfFile::error(const char* text) { std::fprintf(stderr, "error: %s\n", text); }

void SmfFile::warning(const char* text) { std::fprintf(stderr, "warning: %s\n", text); }

uint16_t SmfFile::available(int32_t pos) const {
  if (pos < 0) return 0;
  if (writing_) return pos <= midilength_ ? bufsize_ : 0;
  if (pos < midilength_) return static_cast<uint16_t>(std::min<int32_t>(bufsize_, midilength_ - pos));
  return 0;
}

unsigned char* SmfFile::placewindow(int32_t pos, uint16_t n) {
  if (pos < 0 || !buffer_ || n > bufsize_) return nullptr;
  const int64_t end = static_cast<int64_t>(pos) + n;
  const int64_t winend = static_cast<int64_t>(winstart_) + winlen_;

  if (writing_) {
    if (pos > midilength_) return nullptr;
    // The window only grows without gaps, so every byte written back was
    // stored by the caller; a range elsewhere or too far moves the window.
    if (pos < winstart_ || pos > winend || end > static_cast<int64_t>(winstart_) + bufsize_) {
      flush();
      winstart_ = pos;
      winlen_ = n;
    } else if (end > winend) {
      winlen_ = static_cast<uint16_t>(end - winstart_);
    }
    if (end > midilength_) midilength_ = static_cast<int32_t>(end);
    return buffer_ + (pos - winstart_);
  }

  if (end > midilength_) return nullptr;
  if (file_ && (pos < winstart_ || end > winend)) {
    winstart_ = pos;
    winlen_ = available(pos);
    if (std::fseek(file_, pos, SEEK_SET) != 0 || std::fread(buffer_, winlen_, 1, file_) != 1) {
      winlen_ = 0;
      return nullptr;
    }
    return buffer_;
  }
  if (pos < winstart_ || end > winend) return nullptr;
  return buffer_ + (pos - winstart_);
}

void SmfFile::flush() {
  if (!writing_ || winlen_ == 0 || !buffer_) return;
  if (file_) {
    if (std::fseek(file_, winstart_, SEEK_SET) != 0 || std::fwrite(buffer_, winlen_, 1, file_) != 1) {
      error(kWriteError);
      return;
    }
  }
  winlen_ = 0;
}

const char* SmfFile::version() { return varnix_detail::kVersion; }
