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
// If no buffer can be allocated, or no file is open, a 16-byte buffer inside
// the object serves.  Errors and warnings go to the virtual error() and
// warning(), which print "error: %s\n" and "warning: %s\n" on stderr.
#ifndef VARNIX_SMFFILE_H
#define VARNIX_SMFFILE_H

#include <cstdint>
#include <cstdio>

class SmfFile {
public:
  // Creates the object and calls open(name, file, mode).
  SmfFile(const char* name, FILE* file, uint8_t mode);
  // A read-mode object over a block of memory: the whole block is the window
  // and ranges outside it are refused.  A block holds at most 65535 bytes (the
  // window size is a 16-bit count); a negative length counts as 0.  With
  // ownsbuffer set, close() releases the block with delete[], so it must come
  // from new unsigned char[].
  SmfFile(unsigned char* buffer, int32_t length, uint8_t ownsbuffer);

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

private:
  unsigned char* placewindow(int32_t pos, uint16_t n);
  void releasebuffer();
};

#endif
