// The files of the command-line programs: inputs that may be pipes, outputs
// that replace a file only when they are complete.
//
// The standard input and output are named by a null name.  A regular file is read where it is;
// anything else (a pipe, a FIFO, a terminal, a socket, /dev/fd/N of a
// pipe) cannot seek, which the reader needs, so its bytes are read into
// memory first, up to kMemoryLimit.
//
// An output replaces a regular file (or creates a new one) atomically: the
// bytes go to a temporary file in the same folder, which is renamed over the
// target only when everything was written.  Until then an existing file
// stays exactly as it was, and a failure, or a signal that ends the program,
// removes the temporary file.  An output that is not a regular file
// (standard output, /dev/null, a pipe, a terminal) is written as a stream;
// a program whose output must seek produces it in a temporary file first and
// then copies it to the stream.
//
// Binary data (a MIDI file) are never written to a terminal nor read from
// one: refuseterminal() says so, as gzip does for compressed data.
//
// The operations report failures by returning 0 (or false) with errno set;
// the program words the message.
#ifndef VARNIX_TOOLIO_H
#define VARNIX_TOOLIO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace toolio {

// The most a memory block of the library holds: a pipe gives at most this.
constexpr std::size_t kMemoryLimit = 0x7FFFFFFF;

// Device and inode of an open file, to tell whether two names are one file.
struct FileId {
  bool known = false;
  bool regular = false;
  dev_t device = 0;
  ino_t inode = 0;
};
bool samefile(const FileId& a, const FileId& b);
FileId idof(int fd);

// Why an input could not be had, beyond errno.
enum class InputFailure {
  kNone,
  kOpen,      // errno: the system's reason (also EISDIR for a folder)
  kRead,      // errno: the system's reason
  kTooLarge,  // more than the limit came from a stream
  kMemory,    // no memory for the bytes of a stream
};

class Input {
public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  // Opens `name` (null: standard input) and finds what it is.  False on
  // failure (a folder fails with EISDIR); failure() and errno say why.
  bool open(const char* name);
  // A stream is read to its end into memory, at most `limit` bytes; a file
  // stays where it is.  False on failure; failure() and errno say why.
  bool load(std::size_t limit = kMemoryLimit);

  // The seekable file to read, or null when the bytes are in memory.
  FILE* file() const { return file_; }
  // The bytes of a stream (empty for a file).
  unsigned char* data() { return memory_.data(); }
  int32_t size() const { return static_cast<int32_t>(memory_.size()); }
  bool inmemory() const { return file_ == nullptr; }
  const FileId& id() const { return id_; }
  InputFailure failure() const { return failure_; }

private:
  FILE* file_ = nullptr;  // the seekable file, once load() kept it
  FILE* stream_ = nullptr;
  bool ownsstream_ = false;
  std::vector<unsigned char> memory_;
  FileId id_;
  InputFailure failure_ = InputFailure::kNone;
};

// Where an output goes and how it gets there.
class Output {
public:
  enum class Mode {
    kReplace,  // a temporary file beside the target, renamed over it
    kStream,   // written straight to standard output or a non-regular file
    kSpool,    // written to a temporary file, then copied to the stream
  };

  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Removes a temporary file that was not committed.
  ~Output();

  // Prepares the output `name` (null: standard output).  With
  // `seekable` the producer needs a file it can seek in: a stream is then
  // spooled through a temporary file; a non-regular named file that can
  // seek (/dev/null, /dev/full) is written directly.  Creates the temporary
  // file, if one is needed.  False with errno set on failure.
  bool prepare(const char* name, bool seekable);

  Mode mode() const { return mode_; }
  // The file the producer writes by name: the temporary file, or the target
  // itself when it is written directly.  Empty for standard output in
  // kStream mode (use stream()).
  const std::string& path() const { return path_; }
  // The folder of the temporary file of kSpool ($TMPDIR or /tmp), for the
  // message when it cannot be made there.
  const std::string& spooldir() const { return spooldir_; }
  // The identity of what the output would overwrite (unknown when nothing).
  const FileId& target() const { return target_; }
  // For a producer that writes a stream (it does not seek): opens what it
  // writes, standard output, the named file or the temporary file.  Null
  // with errno set on failure.
  FILE* openstream();
  // Closes (or, for standard output, flushes) that stream; false with errno
  // set when something written did not reach its file.
  bool closestream();

  // The producer has written and closed path() (or stream()) successfully:
  // rename the temporary file over the target, or copy it to the stream.
  // False with errno set on failure; the target is then untouched (kReplace).
  bool commit();
  // Something failed: drop the temporary file; the target stays as it was.
  void abandon();

private:
  bool copyto(FILE* to);
  bool spool();

  Mode mode_ = Mode::kStream;
  std::string name_;  // the target; empty for standard output
  std::string path_;
  std::string spooldir_;
  FileId target_;
  FILE* stream_ = nullptr;
  bool ownsstream_ = false;
  bool hastemp_ = false;
  int slot_ = -1;  // its entry for the signal handler, or -1
};

// Signals that end the program remove the temporary files of every Output in
// progress, on whatever thread (up to 256 at once); a file size limit (SIGXFSZ) makes writes fail instead, so the
// failure is reported.  Called once by each program before any Output.
void installsignalhandlers();

// Says on `err` why `input` could not be opened or loaded, as
// "<program>: <label>: <reason>": the system's reason (errno, so call it
// right after the failure), or for a stream beyond the memory limit the
// advice to save it first, then "<verb> that" ("read", "copy").
void reportinput(FILE* err, const char* program, const char* label, const Input& input,
                 const char* verb = "read");

// True for "-", the name of the standard input or output on a command line.
bool isdash(const char* name);
// The name a message gives a file named on the command line: "standard
// input" for "-", else the name itself.
const char* inputlabel(const char* name);
// The same for an output: "standard output" for "-" or no name at all.
const char* outputlabel(const char* name);

// Says on `err` "<program>: " and `format` (which holds one %s for
// `argument`), then the hint to try --help.
void reportusage(FILE* err, const char* program, const char* format, const char* argument);
// Says on `err` "<program>: <label>: <reason>" with the system's reason
// (errno, so call it right after the failure).
void reportsystem(FILE* err, const char* program, const char* label);
// Says on `err` why `output.prepare()` failed, as "<program>: <label>: ...":
// for a stream that goes through a temporary file, the folder that could not
// hold it; else the system's reason (errno, so call it right after).
void reportprepare(FILE* err, const char* program, const char* label, const Output& output);
// When `output` would overwrite the regular file `input` (by whatever name),
// says so on `err` and returns true: the program then stops.
bool reportsamefile(FILE* err, const char* program, const FileId& input, const Output& output,
                    const char* inlabel, const char* outlabel);

// For a program that reads one MIDI file and writes one file of its own
// (smfcopy, smfrender): refuses an output named as the input, opens `input`
// (null or "-": standard input), prepares `output` (null or "-": standard
// output; a file the producer can seek in), refuses an output that is the
// input by another name, and loads the input; `verb` ends the message of an
// input too large to hold ("copy" that).  Each failure is said on `err` as
// "<program>: <label>: <reason>".  Returns 0 when both are ready, 1 when a
// file failed, 2 when the output is the input: the program's exit status.
int openinout(FILE* err, const char* program, const char* inname, const char* outname,
              Input& input, Output& output, const char* verb);

// What every tool says, as a warning, of a file whose header announces no
// track: an empty song, which is read (and copied) as such.
constexpr char kNoTrack[] = "the header announces no track: an empty song";

// The direction of a standard stream.
enum class Stream { kInput, kOutput };
// When `name` (null or "-": the standard stream of `direction`) is a
// terminal, says on `err` that the program's binary data (`what`, such as
// "MIDI data" or "audio data") are not written to it (or read from it) and
// how to go on, and returns true: the program then ends with status 2.  A
// named file is taken as asked for.
bool refuseterminal(FILE* err, const char* program, const char* name, Stream direction,
                    const char* what = "MIDI data");

}  // namespace toolio

#endif
