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
// A memory block up to this size is one window; the window size is a 16-bit
// count.
constexpr int32_t kWholeBlockLimit = UINT16_MAX;
constexpr uint8_t kWriteMode = 2;
constexpr uint8_t kWholeFileMode = 1;
constexpr char kWriteError[] = "write error (maybe disk full)";

// Read-ahead blocks: powers of two between these sizes, at least two
// windows each so that a window touches at most two blocks, and all of them
// together within the budget.
constexpr int kLargestBlockShift = 16;  // 64 KiB
constexpr int kSmallestBlockShift = 11;  // 2 KiB
constexpr int32_t kReadAheadBudget = int32_t{1} << 22;  // 4 MiB
static_assert((int32_t{1} << kSmallestBlockShift) >= 2 * kDefaultBufsize);

template <class T>
std::unique_ptr<T[]> allocate(std::size_t n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

}  // namespace

// Blocks of the file kept in memory, found by their index (offset >> shift)
// through a table over the whole file; the least recently used one is
// replaced when a block is missing.  The blocks stand in a list from the
// most recently used to the least, unused ones last, so that finding the
// one to replace takes no walk over them (a merger of thousands of tracks
// replaces a block every few thousand bytes).
struct SmfFile::ReadAhead {
  struct Block {
    int32_t start = -1;   // file offset of its first byte; -1 when unused
    int32_t length = 0;   // bytes read
    int32_t newer = -1;   // neighbours in the list of uses, -1 at its ends
    int32_t older = -1;
    std::unique_ptr<unsigned char[]> data;
  };

  int shift = kLargestBlockShift;
  int32_t capacity = 0;  // bytes a block holds
  int32_t nblocks = 0;
  int32_t nindex = 0;
  int32_t newest = -1;  // ends of the list of uses
  int32_t oldest = -1;
  std::unique_ptr<Block[]> blocks;
  std::unique_ptr<uint16_t[]> slotof;  // block index -> slot + 1, 0 when not held

  // A cache for a file of `length` bytes read in `streams` places; null
  // without memory for its tables.
  static std::unique_ptr<ReadAhead> make(int32_t length, int32_t streams) {
    std::unique_ptr<ReadAhead> r(new (std::nothrow) ReadAhead);
    if (!r) return r;
    if (streams < 1) streams = 1;
    // Two blocks per stream and one more: a stream whose window nears the end
    // of its block reads the next one ahead (a look of up to a window), and
    // with only one spare block that read pushes out another stream's live
    // block, which then pushes out the next, in chains across all streams.
    const int64_t wanted = std::max<int64_t>(2, 2 * int64_t{streams} + 1);
    int shift = kLargestBlockShift;
    while (shift > kSmallestBlockShift && (wanted << shift) > kReadAheadBudget) --shift;
    r->shift = shift;
    r->capacity = std::min<int32_t>(int32_t{1} << shift, std::max<int32_t>(length, 1));
    r->nblocks = static_cast<int32_t>(std::min<int64_t>(wanted, kReadAheadBudget >> kSmallestBlockShift));
    r->nindex = static_cast<int32_t>((int64_t{length} >> shift) + 1);
    r->blocks = allocate<Block>(static_cast<std::size_t>(r->nblocks));
    r->slotof = allocate<uint16_t>(static_cast<std::size_t>(r->nindex));
    if (!r->blocks || !r->slotof) {
      r.reset();
      return r;
    }
    // The first slot oldest, so that unused blocks are taken up from the
    // first on.
    for (int32_t i = 0; i < r->nblocks; ++i) {
      r->blocks[i].older = i - 1;
      r->blocks[i].newer = i + 1 < r->nblocks ? i + 1 : -1;
    }
    r->oldest = 0;
    r->newest = r->nblocks - 1;
    return r;
  }

  // Takes block `slot` out of the list of uses.
  void unlink(int32_t slot) {
    Block& b = blocks[slot];
    if (b.newer >= 0) {
      blocks[b.newer].older = b.older;
    } else {
      newest = b.older;
    }
    if (b.older >= 0) {
      blocks[b.older].newer = b.newer;
    } else {
      oldest = b.newer;
    }
    b.newer = b.older = -1;
  }
  // Block `slot` was just used: it moves to the newest end.
  void used(int32_t slot) {
    if (slot == newest) return;
    unlink(slot);
    blocks[slot].older = newest;
    if (newest >= 0) blocks[newest].newer = slot; else oldest = slot;
    newest = slot;
  }

  Block* find(int32_t pos) {
    const int32_t index = pos >> shift;
    if (index >= nindex) return nullptr;
    const uint16_t slot = slotof[index];
    if (slot == 0) return nullptr;
    used(slot - 1);
    return &blocks[slot - 1];
  }

  // The block holding `pos`, read from `file` when it is not held; null when
  // nothing of it could be read.
  Block* get(FILE* file, int32_t pos, int32_t midilength) {
    if (Block* b = find(pos)) return b;
    const int32_t index = pos >> shift;
    if (index >= nindex) return nullptr;
    // Unused blocks stand last, so the oldest end is an unused block while
    // there is one, else the least recently used.
    const int32_t slot = oldest;
    Block* victim = &blocks[slot];
    if (victim->start >= 0) {
      slotof[victim->start >> shift] = 0;
      victim->start = -1;
    }
    if (!victim->data) {
      victim->data = allocate<unsigned char>(static_cast<std::size_t>(capacity));
      if (!victim->data) return nullptr;
    }
    const int32_t start = index << shift;
    const int32_t want = std::min<int32_t>(capacity, midilength - start);
    if (want <= 0 || std::fseek(file, start, SEEK_SET) != 0) return nullptr;
    const std::size_t got = std::fread(victim->data.get(), 1, static_cast<std::size_t>(want), file);
    if (got == 0) return nullptr;
    victim->start = start;
    victim->length = static_cast<int32_t>(got);
    used(slot);
    slotof[index] = static_cast<uint16_t>(slot + 1);
    return victim;
  }

  // Whether a block holds all the bytes it should (a short one means the
  // file lost bytes after it was opened).
  bool complete(const Block& b, int32_t midilength) const {
    return b.length == std::min<int32_t>(capacity, midilength - b.start);
  }
};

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
      midilength_(buffer && length > 0 ? length : 0),
      storage_(buffer),
      inmemory_(1) {
  bufsize_ = midilength_ <= kWholeBlockLimit ? static_cast<uint16_t>(midilength_) : kDefaultBufsize;
  winlen_ = bufsize_;
}

SmfFile::~SmfFile() { SmfFile::close(); }

int SmfFile::open(const char* name, FILE* file, uint8_t mode) {
  ownsbuffer_ = 1;
  name_ = name;
  buffer_ = nullptr;
  storage_ = nullptr;
  readahead_.reset();
  regionfile_ = nullptr;
  inmemory_ = 0;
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
    buffer_ = storage_ = new (std::nothrow) unsigned char[bufsize_];
    if (buffer_) window(0, bufsize_);
  }
  if (file_ && !buffer_) {
    bufsize_ = kDefaultBufsize;
    buffer_ = storage_ = new (std::nothrow) unsigned char[bufsize_];
    // Without it the window is read straight from the file.
    if (buffer_ && !writing_ && midilength_ > 0) readahead_ = ReadAhead::make(midilength_, 1);
  }
  if (!buffer_) {
    bufsize_ = sizeof internalbuf_;
    buffer_ = internalbuf_;
    storage_ = nullptr;
    ownsbuffer_ = 0;
  }
  return file_ != nullptr;
}

void SmfFile::releasebuffer() {
  readahead_.reset();
  if (regionfile_) std::fclose(regionfile_);
  regionfile_ = nullptr;
  if (storage_ && ownsbuffer_ && buffer_) delete[] storage_;
  storage_ = nullptr;
  buffer_ = nullptr;
}

void SmfFile::usesmallbuffer() {
  if (buffer_ == internalbuf_ || !buffer_) return;
  flush();
  readahead_.reset();
  if (storage_ && ownsbuffer_) delete[] storage_;
  storage_ = nullptr;
  buffer_ = internalbuf_;
  bufsize_ = sizeof internalbuf_;
  ownsbuffer_ = 0;
  inmemory_ = 0;
  winlen_ = 0;
  winstart_ = 0;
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

unsigned char* SmfFile::refuse() {
  winlen_ = 0;
  return nullptr;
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
  if (pos >= winstart_ && end <= winend) return buffer_ + (pos - winstart_);
  // No byte to deliver: nothing to read, whatever the window holds.
  if (n == 0) return buffer_;
  if (inmemory_) {
    // The block holds every byte: the window only moves.
    winstart_ = pos;
    winlen_ = available(pos);
    buffer_ = storage_ + pos;
    return buffer_;
  }
  if (!file_) return nullptr;
  return readahead_ ? readblocks(pos, n) : readdirect(pos);
}

// The window read from the file into the buffer: a whole file in mode 1, or
// every window when there are no read-ahead blocks.
unsigned char* SmfFile::readdirect(int32_t pos) {
  buffer_ = storage_ ? storage_ : internalbuf_;
  winstart_ = pos;
  winlen_ = available(pos);
  if (std::fseek(file_, pos, SEEK_SET) != 0 || std::fread(buffer_, winlen_, 1, file_) != 1) return refuse();
  return buffer_;
}

unsigned char* SmfFile::readblocks(int32_t pos, uint16_t n) {
  const int64_t end = int64_t{pos} + n;
  // A merger moves the window to another track's block at nearly every
  // event; a window inside a block already held is only a pointer move.
  ReadAhead::Block* first = readahead_->find(pos);
  if (!first || end > int64_t{first->start} + first->length) first = readahead_->get(file_, pos, midilength_);
  if (!first) return refuse();
  const int32_t blockend = first->start + first->length;
  const int32_t want = available(pos);
  if (end <= blockend) {
    // Inside one block: the window is a view of it, up to its end.
    winstart_ = pos;
    winlen_ = static_cast<uint16_t>(std::min<int32_t>(want, blockend - pos));
    buffer_ = first->data.get() + (pos - first->start);
    return buffer_;
  }
  if (!readahead_->complete(*first, midilength_)) return refuse();
  // A window across the edge of two blocks is copied together.
  const int32_t head = blockend - pos;
  std::memcpy(storage_, first->data.get() + (pos - first->start), static_cast<std::size_t>(head));
  ReadAhead::Block* second = readahead_->get(file_, blockend, midilength_);
  if (!second || second->start != blockend) return refuse();
  const int32_t tail = std::min<int32_t>(want - head, second->length);
  std::memcpy(storage_ + head, second->data.get(), static_cast<std::size_t>(tail));
  buffer_ = storage_;
  winstart_ = pos;
  winlen_ = static_cast<uint16_t>(head + tail);
  if (winlen_ < n) return refuse();
  return buffer_;
}

int SmfFile::readahead(int32_t streams) {
  if (writing_ || !readahead_) return 0;
  std::unique_ptr<ReadAhead> fresh = ReadAhead::make(midilength_, streams);
  if (!fresh) return 0;
  readahead_ = std::move(fresh);
  buffer_ = storage_;
  winstart_ = 0;
  winlen_ = 0;
  return 1;
}

int16_t SmfFile::fetchbyte(int32_t pos) {
  if (pos < 0 || !buffer_) return -1;
  const int64_t offset = int64_t{pos} - winstart_;
  if (offset >= 0 && offset < winlen_) return buffer_[offset];
  if (writing_ || pos >= midilength_) return -1;
  if (inmemory_) return storage_ ? storage_[pos] : -1;
  if (readahead_) {
    if (ReadAhead::Block* b = readahead_->find(pos)) {
      if (pos - b->start < b->length) return b->data[pos - b->start];
    }
  }
  if (!file_ || std::fseek(file_, pos, SEEK_SET) != 0) return -1;
  const int c = std::fgetc(file_);
  return c == EOF ? -1 : static_cast<int16_t>(c);
}

int32_t SmfFile::windowoffset(const unsigned char* data, uint16_t n) const {
  if (!buffer_ || !data) return -1;
  // Compared as addresses, so that a pointer from elsewhere is no fault.
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer_);
  if (at < begin || at - begin + n > winlen_) return -1;
  return static_cast<int32_t>(winstart_ + static_cast<int32_t>(at - begin));
}

FILE* SmfFile::regionfile() {
  if (file_) return file_;
  if (!inmemory_ || !storage_ || !buffer_ || midilength_ <= 0) return nullptr;
  // Regions reach their callees as a FILE*, so the block gets a stream of
  // its own: POSIX fmemopen, the one call beyond standard C++ here (a
  // temporary copy of the block would double the memory).
  if (!regionfile_) regionfile_ = fmemopen(storage_, static_cast<std::size_t>(midilength_), "rb");
  return regionfile_;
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
