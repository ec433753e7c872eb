#include "batch.h"

#include <dirent.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "progress.h"

namespace cli {

int parsejobs(Parser& args, int& jobs) {
  if (cli::parseint(args.value(), 1, kMostJobs, jobs)) return kExitOk;
  return args.badvalue("a number of files at once from 1 to " + std::to_string(kMostJobs));
}

namespace {

constexpr const char* kMidiSuffixes[] = {".mid", ".midi", ".kar", ".rmi", ".smf"};

// How many files a thread may run ahead of the one whose output is due:
// enough that a slow file does not idle the others, few enough that the
// texts held in memory stay bounded.
constexpr std::size_t kAheadPerThread = 8;
// The most memory a result keeps for the next file.
constexpr std::size_t kKeptText = 1 << 20;

// The output and messages of one file, held until its turn.  The texts
// are kept for the next file once written: their memory, grown to the size
// of the files, is taken again instead of being given back and asked for
// anew, which on several threads costs more than the work.
struct Result {
  std::string out;
  std::string err;
  int status = 0;
};

// Two streams of a thread that append to the texts of the file at hand:
// made once per thread, since opening and closing a stream takes a lock
// that every thread shares.
class Capture {
public:
  Capture() : out_(open(&outtext_)), err_(open(&errtext_)) {}
  ~Capture() {
    if (out_) std::fclose(out_);
    if (err_) std::fclose(err_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Runs `job` with its output and messages captured in `result`.
  void run(const BatchJob& job, const std::string& name, Result& result) {
    result.out.clear();
    result.err.clear();
    if (out_ == nullptr || err_ == nullptr) {
      result.status = 1;
      result.err = name + ": no memory for its output\n";
      return;
    }
    outtext_ = &result.out;
    errtext_ = &result.err;
    result.status = job(name, out_, err_);
    std::fflush(out_);
    std::fflush(err_);
    // A job that left an error on a stream made it no text of the next.
    std::clearerr(out_);
    std::clearerr(err_);
    outtext_ = nullptr;
    errtext_ = nullptr;
  }

private:
  static ssize_t append(void* cookie, const char* data, std::size_t size) {
    std::string* text = *static_cast<std::string**>(cookie);
    if (text) text->append(data, size);
    return static_cast<ssize_t>(size);
  }
  static FILE* open(std::string** target) {
    cookie_io_functions_t functions{};
    functions.write = append;
    return ::fopencookie(target, "w", functions);
  }

  std::string* outtext_ = nullptr;
  std::string* errtext_ = nullptr;
  FILE* out_;
  FILE* err_;
};

bool writetext(FILE* stream, const std::string& text) {
  return text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

// Says once that the output failed; the batch stops.
int outputfailed(FILE* err, const char* program) {
  reportwriteerror(err, program, "standard output");
  return 1;
}

}  // namespace

bool ismidiname(const std::string& name) {
  for (const char* suffix : kMidiSuffixes) {
    const std::size_t length = std::strlen(suffix);
    if (name.size() > length && strcasecmp(name.c_str() + name.size() - length, suffix) == 0)
      return true;
  }
  return false;
}

int defaultjobs() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}

bool addtree(const std::string& dir, std::vector<std::string>& names, FILE* err,
             const char* program) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    std::fprintf(err, "%s: %s: %s\n", program, dir.c_str(), std::strerror(errno));
    return false;
  }
  std::vector<std::string> files;
  std::vector<std::string> folders;
  const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    const char* base = entry->d_name;
    if (std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) continue;
    const std::string path = prefix + base;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(path);
    } else if (ismidiname(base)) {
      // A link is taken when it leads to a regular file.
      if (S_ISLNK(st.st_mode) && (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
        continue;
      if (S_ISREG(st.st_mode)) files.push_back(path);
    }
    errno = 0;
  }
  const int code = errno;
  ::closedir(d);
  bool ok = true;
  if (code != 0) {
    std::fprintf(err, "%s: %s: %s\n", program, dir.c_str(), std::strerror(code));
    ok = false;
  }
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  names.insert(names.end(), files.begin(), files.end());
  for (const std::string& folder : folders) ok = addtree(folder, names, err, program) && ok;
  return ok;
}

bool Trees::expand(const std::vector<const char*>& operands, std::vector<std::string>& names,
                   FILE* err, const char* program) const {
  bool ok = true;
  std::size_t tree = 0;
  for (std::size_t i = 0; i <= operands.size(); ++i) {
    // The trees typed before operand i, in the order typed.
    for (; tree < trees_.size() && trees_[tree].before <= i; ++tree)
      ok = addtree(trees_[tree].dir, names, err, program) && ok;
    if (i < operands.size()) names.emplace_back(operands[i]);
  }
  return ok;
}

int runbatch(const std::vector<std::string>& names, const BatchJob& job, FILE* out, FILE* err,
             const BatchSettings& settings) {
  const int wanted = settings.jobs > 0 ? settings.jobs : defaultjobs();
  const std::size_t threads =
      std::min<std::size_t>(static_cast<std::size_t>(wanted), names.size());
  Progress progress(err, settings.program, names.size(),
                    settings.progress && names.size() > 1 && isterminal(err));
  if (threads <= 1) {
    std::size_t failed = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      progress.clear();
      if (job(names[i], out, err) != 0) ++failed;
      errno = 0;
      if (std::fflush(out) != 0 || std::ferror(out)) {
        progress.clear();
        return outputfailed(err, settings.program);
      }
      progress.update(i + 1, failed);
    }
    progress.clear();
    return failed > 0 ? 1 : 0;
  }

  // The results of the files due and ahead, by file; each one's texts
  // come from `spare` and go back there once written.  The thread that
  // completes the file due writes it, and every later one that is ready:
  // no thread waits to write, and none is woken for it.
  std::deque<std::unique_ptr<Result>> results(names.size());
  std::vector<std::unique_ptr<Result>> spare;
  std::mutex mutex;
  std::condition_variable advanced;  // the window moved on, or the batch stops
  std::size_t nexttake = 0;          // the next file a thread takes
  std::size_t due = 0;               // the next file to write out
  std::size_t idle = 0;              // threads waiting for the window to move
  std::size_t failed = 0;
  bool writing = false;              // a thread writes the results due
  bool stopping = false;
  int status = 0;
  const std::size_t ahead = threads * kAheadPerThread;

  // Called with the lock held, which it lets go while it writes.
  auto writeready = [&](std::unique_lock<std::mutex>& lock) {
    if (writing) return;
    writing = true;
    while (!stopping && due < names.size() && results[due]) {
      std::unique_ptr<Result> result = std::move(results[due]);
      lock.unlock();
      progress.clear();
      errno = 0;
      const bool written =
          writetext(out, result->out) && std::fflush(out) == 0 && !std::ferror(out);
      writetext(err, result->err);
      if (result->status != 0) ++failed;
      if (!written) status = outputfailed(err, settings.program);
      progress.update(due + 1, failed);
      lock.lock();
      ++due;
      // The texts of a large file are given back: kept, they would hold
      // its size for the rest of the batch.
      if (result->out.capacity() > kKeptText) std::string().swap(result->out);
      if (result->err.capacity() > kKeptText) std::string().swap(result->err);
      spare.push_back(std::move(result));
      if (!written) stopping = true;
      if (idle > 0 || stopping) advanced.notify_all();
    }
    writing = false;
  };

  auto worker = [&] {
    Capture capture;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      ++idle;
      advanced.wait(lock, [&] { return stopping || nexttake < due + ahead; });
      --idle;
      if (stopping || nexttake >= names.size()) return;
      const std::size_t index = nexttake++;
      std::unique_ptr<Result> result;
      if (!spare.empty()) {
        result = std::move(spare.back());
        spare.pop_back();
      }
      lock.unlock();
      if (!result) result = std::make_unique<Result>();
      capture.run(job, names[index], *result);
      lock.lock();
      results[index] = std::move(result);
      if (index == due) writeready(lock);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(worker);
  // The calling thread works too; the last file done is written by the
  // thread that did it.
  worker();
  for (std::thread& thread : pool) thread.join();
  progress.clear();
  std::fflush(err);
  if (status != 0) return status;
  return failed > 0 ? 1 : 0;
}

}  // namespace cli
