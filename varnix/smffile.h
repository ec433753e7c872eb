// SmfFile: the buffered file object under every reader and writer of varnix.
//
// An SmfFile opens a file by name or adopts one that is already open, in read
// or write mode, and maps ranges of file offsets into one buffer on demand:
// the window.  Readers and writers never touch the file directly; they ask
// window(pos, n) for a pointer to n bytes at an offset and copy out of it
// (read mode) or into it (write mode).
//
//   mode 2      write mode: the file is created or truncated
//   mode 1      read mode; a file of 1 to 32767 bytes is read whole, once
//   any other   read mode with a 1024-byte window
//
// In read mode the 1024-byte window is served from larger read-ahead blocks
// (64 KiB for one reader going through the file), each read with one seek and
// one read of the stream; moving the window inside a block moves a pointer,
// and only a window that straddles two blocks is copied.  The bytes are read
// through the FILE (also an adopted one, whose position the reads move), so
// the file must not change while it is read: bytes that have gone (a file
// cut short) make the windows that need them fail, never more.
//
// If no buffer can be allocated, or no file is open, a 16-byte buffer inside
// the object serves.  Errors and warnings go to the virtual error() and
// warning(), which print "error: %s\n" and "warning: %s\n" on stderr.
#ifndef VARNIX_SMFFILE_H
#define VARNIX_SMFFILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

class SmfFile {
public:
  // Creates the object and calls open(name, file, mode).
  SmfFile(const char* name, FILE* file, uint8_t mode);
  // A read-mode object over a block of memory of any length up to
  // 0x7FFFFFFF bytes; a negative length counts as 0.  A block of up to 65535
  // bytes is one window, as a small file in mode 1 is; over a larger block a
  // 1024-byte window slides without copying, as over a file in mode 0, and
  // ranges longer than that arrive as regions of regionfile().  With
  // ownsbuffer set, close() releases the block with delete[], so it must come
  // from new unsigned char[].
  SmfFile(unsigned char* buffer, int32_t length, uint8_t ownsbuffer);
  SmfFile(const SmfFile&) = delete;
  SmfFile& operator=(const SmfFile&) = delete;

  // Virtual operations, in slot order.
  // Closes the object as close() does.
  virtual ~SmfFile();
  // Opens `name` (or adopts `file`, which then stays the caller's) in `mode`.
  // Expects a closed object.  Returns 1 when a file is open afterwards, 0
  // when none could be opened (nothing is reported; the object then works
  // on its 16-byte internal buffer).
  virtual int open(const char* name, FILE* file, uint8_t mode);
  // Flushes the window, closes a file the object opened, frees its buffer.
  // Harmless twice.  Reports "write error (maybe disk full)" when the final
  // write-back or the closing of a written file fails.
  virtual void close();
  // Report a problem found while reading or writing; by default they print
  // "error: %s\n" and "warning: %s\n" on stderr.  An error ends a read; a
  // write error does not stop writing.
  virtual void error(const char* text);
  virtual void warning(const char* text);

  // The name given to open(), not copied, or null.
  const char* filename() const { return name_; }
  // The open file, or null.
  FILE* file() const { return file_; }
  // Read mode: the file's size; write mode: one past the highest offset
  // written so far.
  int32_t midilength() const { return midilength_; }
  // Capacity of the buffer window.
  uint16_t bufsize() const { return bufsize_; }

  // Bytes that one window may hold at `pos`: 0 for a negative pos; in write
  // mode bufsize() up to midilength(); in read mode what is left of the file,
  // at most bufsize().
  uint16_t available(int32_t pos) const;
  // Pointer to n bytes of the file at pos inside the buffer, or nullptr when
  // the range is refused.  Valid until the next window(), flush() or close().
  unsigned char* window(int32_t pos, uint16_t n) {
    // Most reads fall inside the window as it stands; serve them here,
    // exactly as the general case would, without a call.
    const int64_t offset = static_cast<int64_t>(pos) - winstart_;
    if (!writing_ && buffer_ && offset >= 0 && offset + n <= winlen_) return buffer_ + offset;
    return placewindow(pos, n);
  }
  // Writes the window back (write mode); on failure reports
  // "write error (maybe disk full)" and keeps the window.
  void flush();

  // Read mode: says that the reads go round `streams` places of the file in
  // turn (a merging reader going through every track), so that each keeps a
  // read-ahead block of its own and one to read ahead into.  The blocks are
  // smaller the more streams there are (64 KiB down to 2 KiB) and their total
  // stays bounded (4 MiB, at most 2048 blocks, with a 2-byte index entry per
  // block of the file), so that a file of thousands of tracks is still read
  // in bounded memory.  Call it once the
  // number is known, before reading the streams; the window is emptied (its
  // pointer is no longer valid).  Returns 1 when the blocks are in place, 0
  // when nothing changed: in write mode, over a memory block, on a file read
  // whole, or without memory for them (the blocks there are go on serving).
  int readahead(int32_t streams);
  // The byte at `pos`, or -1 when there is none (beyond the data, or not
  // readable); the window stays where it is, so pointers into it stay valid.
  int16_t fetchbyte(int32_t pos);
  // File offset of the n bytes at `data` when they lie inside the window,
  // else -1.
  int32_t windowoffset(const unsigned char* data, uint16_t n) const;
  // The stream from which regions of the data are read: the open file, or
  // over a memory block a read-only stream over the block (made when first
  // asked for, closed by close()); null when there is neither.
  FILE* regionfile();

  // The library banner, "varnix v1.15 (Oct 05 1999)".
  static const char* version();

protected:
  const char* name_;               // as given to open(), not copied; or null
  FILE* file_;                     // the open file, or null
  unsigned char* buffer_;          // the window's storage; null once closed
  uint16_t bufsize_;               // capacity of buffer_
  uint16_t winlen_;                // valid bytes of the window
  int32_t winstart_;               // file offset of the window's first byte
  uint8_t writing_;                // write mode
  unsigned char internalbuf_[16];  // fallback when no buffer is allocated
  uint8_t ownsbuffer_;             // close() frees buffer_
  uint8_t ownsfile_;               // close() closes file_
  int32_t midilength_;             // see midilength()

  // Write mode: room for n bytes at pos when pos is the window's end and
  // they fit the buffer there, else null; stores exactly what window() would
  // for such a range, without its general checks (the writer's hot path).
  unsigned char* appendwindow(int32_t pos, std::size_t n) {
    if (!writing_ || !buffer_ || int64_t{pos} != int64_t{winstart_} + winlen_ ||
        n > static_cast<std::size_t>(bufsize_ - winlen_))
      return nullptr;
    unsigned char* out = buffer_ + winlen_;
    winlen_ = static_cast<uint16_t>(winlen_ + n);
    const int64_t end = int64_t{pos} + static_cast<int64_t>(n);
    if (end > midilength_) midilength_ = static_cast<int32_t>(end);
    return out;
  }
  // Gives up the allocated buffer for the 16-byte one inside the object, as
  // when none could be allocated (write mode; for tests of that case).
  void usesmallbuffer();
  // 1 until close(): the object still has storage for its window.
  int hasbuffer() const { return buffer_ != nullptr; }
  // 1 when the window works on the 16-byte buffer inside the object (no
  // buffer could be allocated, or there is neither file nor memory block).
  int usesinternalbuffer() const { return buffer_ == internalbuf_; }
  // Write mode: keeps the window from reaching past offset `limit` by
  // shrinking its capacity, which stays shrunk, so that appendwindow() never
  // yields room beyond it (the writer's end of 32-bit offsets).
  void limitwindowend(int32_t limit) {
    if (winstart_ > limit - bufsize_) bufsize_ = static_cast<uint16_t>(limit - winstart_);
  }

private:
  struct ReadAhead;

  unsigned char* placewindow(int32_t pos, uint16_t n);
  unsigned char* readdirect(int32_t pos);
  unsigned char* readblocks(int32_t pos, uint16_t n);
  unsigned char* refuse();
  void releasebuffer();

  unsigned char* storage_ = nullptr;  // allocated buffer or memory block; buffer_ points into it or a block
  std::unique_ptr<ReadAhead> readahead_;  // read-ahead blocks of a file in read mode
  FILE* regionfile_ = nullptr;        // stream over a memory block, made by regionfile()
  uint8_t inmemory_ = 0;              // over a block of memory
};

#endif
