#include "toolio.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "options.h"

namespace toolio {

namespace {

// The temporary files to remove when a signal ends the program: one slot
// for each Output in progress, on any thread.  A slot is claimed (kClaimed)
// before its name is written and armed (kArmed) after, so the handler, which
// may run on any thread at any moment, reads only complete names.  It takes
// each armed slot (kRemoving) before removing its file, so no other thread
// reuses the slot under it; it does nothing but atomic operations and
// unlink(), all safe in a signal handler.
constexpr std::size_t kTempSlots = 256;
enum SlotState : int { kFree = 0, kClaimed = 1, kArmed = 2, kRemoving = 3 };
struct TempSlot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");
TempSlot tempslots[kTempSlots];

constexpr int kCleanupSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

void onsignal(int sig) {
  for (TempSlot& slot : tempslots) {
    int expected = kArmed;
    if (slot.state.compare_exchange_strong(expected, kRemoving, std::memory_order_acq_rel))
      ::unlink(slot.path);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Blocks the cleanup signals on the calling thread while a temporary file is
// created and registered, so that a signal handled here never finds a file
// made but not yet in its slot.  (Another thread may take a signal in that
// instant of two system calls; the file is then left behind.)
class BlockedSignals {
public:
  BlockedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

private:
  sigset_t old_;
};

// Claims a free slot: its index, or -1 when every slot is in use.
int claimslot() {
  for (std::size_t i = 0; i < kTempSlots; ++i) {
    int expected = kFree;
    if (tempslots[i].state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel))
      return static_cast<int>(i);
  }
  return -1;
}

// Creates an empty file "<dir>/.<base>.XXXXXX" and registers it in a slot
// for the signal handler.  `path` receives its name, `slot` the slot.  With
// more Outputs at once than there are slots the file is made all the same,
// only a signal would leave it behind.
bool maketemp(const std::string& dir, const std::string& base, std::string& path, int& slot) {
  std::string pattern = dir + "/." + base + ".XXXXXX";
  if (pattern.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  BlockedSignals blocked;
  slot = claimslot();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    const int saved = errno;
    if (slot >= 0) tempslots[slot].state.store(kFree, std::memory_order_release);
    slot = -1;
    errno = saved;
    return false;
  }
  ::close(fd);
  path.assign(name.data());
  if (slot >= 0) {
    std::memcpy(tempslots[slot].path, name.data(), name.size());
    tempslots[slot].state.store(kArmed, std::memory_order_release);
  }
  return true;
}

// The temporary file of `slot` is gone or renamed: the handler leaves it.
// A slot the handler has taken stays taken: the program is ending.
void forgettemp(int& slot) {
  if (slot < 0) return;
  for (;;) {
    int expected = kArmed;
    if (tempslots[slot].state.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel)) break;
    sched_yield();
  }
  slot = -1;
}

// Removes a temporary file, keeping the errno of the failure that led here.
void removetemp(const std::string& path, int& slot) {
  const int saved = errno;
  // Removed first: a signal in between finds the name gone, which is harmless.
  ::unlink(path.c_str());
  forgettemp(slot);
  errno = saved;
}

std::string dirname(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string basename(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileId idofstat(const struct stat& st) {
  FileId id;
  id.known = true;
  id.regular = S_ISREG(st.st_mode);
  id.device = st.st_dev;
  id.inode = st.st_ino;
  return id;
}

// A character device such as /dev/null seeks; a terminal does not.
bool canseek(const char* name) {
  const int fd = ::open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool seeks = ::lseek(fd, 0, SEEK_CUR) != -1;
  ::close(fd);
  return seeks;
}

}  // namespace

bool samefile(const FileId& a, const FileId& b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

FileId idof(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return FileId{};
  return idofstat(st);
}

void reportinput(FILE* err, const char* program, const char* label, const Input& input,
                 const char* verb) {
  if (input.failure() == InputFailure::kTooLarge)
    std::fprintf(err, "%s: %s: more than 2 GB from a stream; save it to a file and %s that\n", program,
                 label, verb);
  else
    reportsystem(err, program, label);
}

bool isdash(const char* name) { return name != nullptr && std::strcmp(name, "-") == 0; }

const char* inputlabel(const char* name) { return isdash(name) ? "standard input" : name; }

const char* outputlabel(const char* name) {
  return name == nullptr || isdash(name) ? "standard output" : name;
}

void reportusage(FILE* err, const char* program, const char* format, const char* argument) {
  std::fprintf(err, "%s: ", program);
  std::fprintf(err, format, argument);
  std::fprintf(err, "\nTry '%s --help' for more information.\n", program);
}

void reportsystem(FILE* err, const char* program, const char* label) {
  std::fprintf(err, "%s: %s: %s\n", program, label, std::strerror(errno));
}

namespace {

void reportsame(FILE* err, const char* program, const char* inlabel, const char* outlabel) {
  std::fprintf(err, "%s: %s and %s are the same file; the input is never overwritten\n", program,
               inlabel, outlabel);
}

}  // namespace

bool reportsamefile(FILE* err, const char* program, const FileId& input, const Output& output,
                    const char* inlabel, const char* outlabel) {
  if (!input.regular || !output.target().regular || !samefile(input, output.target())) return false;
  reportsame(err, program, inlabel, outlabel);
  return true;
}

void reportprepare(FILE* err, const char* program, const char* label, const Output& output) {
  if (output.mode() == Output::Mode::kSpool)
    std::fprintf(err, "%s: %s: no temporary file in %s: %s\n", program, label,
                 output.spooldir().c_str(), std::strerror(errno));
  else
    reportsystem(err, program, label);
}

int openinout(FILE* err, const char* program, const char* inname, const char* outname,
              Input& input, Output& output, const char* verb) {
  constexpr int kFailed = cli::kExitFailure;
  constexpr int kSame = cli::kExitUsage;
  const bool fromstdin = inname == nullptr || isdash(inname);
  const bool tostdout = outname == nullptr || isdash(outname);
  const char* inlabel = fromstdin ? "standard input" : inname;
  const char* outlabel = outputlabel(outname);
  // Caught by name before anything is opened, so that the message is the
  // same whether or not the file exists.
  if (!fromstdin && !tostdout && std::strcmp(inname, outname) == 0) {
    reportsame(err, program, inlabel, outlabel);
    return kSame;
  }
  if (!input.open(fromstdin ? nullptr : inname)) {
    reportinput(err, program, inlabel, input);
    return kFailed;
  }
  if (!output.prepare(tostdout ? nullptr : outname, true)) {
    reportprepare(err, program, outlabel, output);
    return kFailed;
  }
  // Any name (a link, /dev/fd/N, standard output redirected) that leads to
  // the input file.
  if (reportsamefile(err, program, input.id(), output, inlabel, outlabel)) return kSame;
  if (!input.load()) {
    reportinput(err, program, inlabel, input, verb);
    return kFailed;
  }
  return 0;
}

bool refuseterminal(FILE* err, const char* program, const char* name, Stream direction,
                    const char* what) {
  if (name != nullptr && !isdash(name)) return false;
  if (direction == Stream::kOutput) {
    if (!::isatty(STDOUT_FILENO)) return false;
    std::fprintf(err,
                 "%s: standard output is a terminal; %s are not written there (name an output "
                 "file or redirect the output)\n",
                 program, what);
  } else {
    if (!::isatty(STDIN_FILENO)) return false;
    std::fprintf(err,
                 "%s: standard input is a terminal; %s are not read from it (name a file or "
                 "redirect the input)\n",
                 program, what);
  }
  std::fprintf(err, "Try '%s --help' for more information.\n", program);
  return true;
}

void installsignalhandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onsignal;
  sigemptyset(&action.sa_mask);
  for (int sig : kCleanupSignals) {
    struct sigaction old;
    // A signal ignored by whoever started us stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
  ::signal(SIGXFSZ, SIG_IGN);
}

// ------------------------------------------------------------------ Input

Input::~Input() {
  if (stream_ && ownsstream_) std::fclose(stream_);
}

bool Input::open(const char* name) {
  stream_ = name ? std::fopen(name, "rb") : stdin;
  ownsstream_ = name != nullptr && stream_ != nullptr;
  if (!stream_) {
    failure_ = InputFailure::kOpen;
    return false;
  }
  struct stat st;
  if (::fstat(::fileno(stream_), &st) != 0) {
    failure_ = InputFailure::kOpen;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    failure_ = InputFailure::kOpen;
    errno = EISDIR;
    return false;
  }
  id_ = idofstat(st);
  return true;
}

bool Input::load(std::size_t limit) {
  if (id_.regular) {
    file_ = stream_;
    return true;
  }
  constexpr std::size_t kBlock = 1 << 16;
  try {
    for (;;) {
      const std::size_t have = memory_.size();
      // One byte past the limit tells a stream of exactly `limit` bytes from
      // a longer one.
      const std::size_t want = std::min(kBlock, limit + 1 - have);
      memory_.resize(have + want);
      const std::size_t got = std::fread(memory_.data() + have, 1, want, stream_);
      memory_.resize(have + got);
      if (memory_.size() > limit) {
        memory_.clear();
        memory_.shrink_to_fit();
        failure_ = InputFailure::kTooLarge;
        errno = EFBIG;
        return false;
      }
      if (got < want) break;
    }
  } catch (const std::bad_alloc&) {
    memory_.clear();
    memory_.shrink_to_fit();
    failure_ = InputFailure::kMemory;
    errno = ENOMEM;
    return false;
  }
  if (std::ferror(stream_)) {
    failure_ = InputFailure::kRead;
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ Output

Output::~Output() {
  if (stream_ && ownsstream_) std::fclose(stream_);
  if (hastemp_) removetemp(path_, slot_);
}

bool Output::prepare(const char* name, bool seekable) {
  if (name == nullptr) {
    target_ = idof(STDOUT_FILENO);
    if (!seekable) {
      mode_ = Mode::kStream;
      return true;
    }
    return spool();
  }
  name_ = name;
  struct stat st;
  if (::stat(name, &st) == 0) {
    target_ = idofstat(st);
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      if (!seekable || canseek(name)) {
        mode_ = Mode::kStream;
        path_ = name_;
        return true;
      }
      return spool();
    }
    // Through a symbolic link (or /dev/fd/N) the file it leads to is
    // replaced, and the link stays.
    char resolved[PATH_MAX];
    if (::realpath(name, resolved) != nullptr) name_ = resolved;
  } else if (errno != ENOENT) {
    return false;
  }
  mode_ = Mode::kReplace;
  if (!maketemp(dirname(name_), basename(name_), path_, slot_)) return false;
  hastemp_ = true;
  return true;
}

bool Output::spool() {
  const char* tmp = std::getenv("TMPDIR");
  mode_ = Mode::kSpool;
  spooldir_ = tmp && *tmp ? tmp : "/tmp";
  if (!maketemp(spooldir_, "smf-output", path_, slot_)) return false;
  hastemp_ = true;
  return true;
}

FILE* Output::openstream() {
  if (mode_ == Mode::kStream && name_.empty()) {
    stream_ = stdout;
    ownsstream_ = false;
  } else {
    stream_ = std::fopen(path_.c_str(), "wb");
    ownsstream_ = stream_ != nullptr;
  }
  return stream_;
}

bool Output::closestream() {
  if (!stream_) return true;
  FILE* stream = stream_;
  stream_ = nullptr;
  if (!ownsstream_) return std::fflush(stream) == 0 && !std::ferror(stream);
  const bool failed = std::ferror(stream) != 0;
  const int code = errno;
  if (std::fclose(stream) != 0) return false;
  errno = code;
  return !failed;
}

bool Output::copyto(FILE* to) {
  FILE* from = std::fopen(path_.c_str(), "rb");
  if (!from) return false;
  char block[1 << 16];
  bool ok = true;
  for (;;) {
    const std::size_t got = std::fread(block, 1, sizeof block, from);
    if (got > 0 && std::fwrite(block, 1, got, to) != got) {
      ok = false;
      break;
    }
    if (got < sizeof block) {
      if (std::ferror(from)) ok = false;
      break;
    }
  }
  const int code = errno;
  std::fclose(from);
  errno = code;
  return ok;
}

bool Output::commit() {
  if (mode_ == Mode::kStream) return true;
  if (mode_ == Mode::kSpool) {
    bool ok;
    if (name_.empty()) {
      ok = copyto(stdout) && std::fflush(stdout) == 0;
    } else {
      FILE* to = std::fopen(name_.c_str(), "wb");
      ok = to != nullptr && copyto(to);
      if (to && std::fclose(to) != 0) ok = false;
    }
    removetemp(path_, slot_);
    hastemp_ = false;
    return ok;
  }
  // A new file gets the permissions that creating it would have given; a
  // replaced one keeps its own.
  struct stat st;
  mode_t permissions;
  if (::stat(name_.c_str(), &st) == 0) {
    permissions = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    permissions = 0666 & ~mask;
  }
  if (::chmod(path_.c_str(), permissions) != 0 ||
      ::rename(path_.c_str(), name_.c_str()) != 0) {
    abandon();
    return false;
  }
  forgettemp(slot_);
  hastemp_ = false;
  return true;
}

void Output::abandon() {
  if (stream_ && ownsstream_) std::fclose(stream_);
  stream_ = nullptr;
  if (hastemp_) removetemp(path_, slot_);
  hastemp_ = false;
}

}  // namespace toolio
