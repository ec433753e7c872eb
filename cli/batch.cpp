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

namespace {

constexpr const char* kMidiSuffixes[] = {".mid", ".midi", ".kar", ".rmi", ".smf"};

// How many files a thread may run ahead of the one whose output is due:
// enough that a slow file does not idle the others, few enough that the
// texts held in memory stay bounded.
constexpr std::size_t kAheadPerThread = 4;

// The output and messages of one file, held until its turn.  The texts
// are kept for the next file once written: their memory, grown to the size
// of the files, is taken again instead of being given back and asked for
// anew, which on several threads costs more than the work.
struct Result {
  std::string out;
  std::string err;
  int status = 0;
};

// A stream that appends to a string.
ssize_t appendto(void* cookie, const char* data, std::size_t size) {
  static_cast<std::string*>(cookie)->append(data, size);
  return static_cast<ssize_t>(size);
}

FILE* openstring(std::string& text) {
  cookie_io_functions_t functions{};
  functions.write = appendto;
  return ::fopencookie(&text, "w", functions);
}

// Runs `job` with its output and messages captured in `result`.
void capture(const BatchJob& job, const std::string& name, Result& result) {
  result.out.clear();
  result.err.clear();
  FILE* out = openstring(result.out);
  FILE* err = openstring(result.err);
  if (out == nullptr || err == nullptr) {
    result.status = 1;
    result.err = name + ": no memory for its output\n";
  } else {
    result.status = job(name, out, err);
  }
  if (out) std::fclose(out);
  if (err) std::fclose(err);
}

bool writetext(FILE* stream, const std::string& text) {
  return text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

// Says once that the output failed; the batch stops.
int outputfailed(FILE* err, const char* program) {
  const int code = errno ? errno : EIO;
  std::fprintf(err, "%s: standard output: write error: %s\n", program, std::strerror(code));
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
  // come from `spare` and go back there once written.
  std::deque<std::unique_ptr<Result>> results(names.size());
  std::vector<std::unique_ptr<Result>> spare;
  std::mutex mutex;
  std::condition_variable finished;  // a result is done
  std::condition_variable advanced;  // the result due moved on, or the batch stops
  std::size_t nexttake = 0;          // the next file a thread takes
  std::size_t due = 0;               // the next file to write out
  std::size_t idle = 0;              // threads waiting for the window to move
  bool stopping = false;
  const std::size_t ahead = threads * kAheadPerThread;

  auto worker = [&] {
    for (;;) {
      std::size_t index;
      std::unique_ptr<Result> result;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++idle;
        advanced.wait(lock, [&] { return stopping || nexttake < due + ahead; });
        --idle;
        if (stopping || nexttake >= names.size()) return;
        index = nexttake++;
        if (!spare.empty()) {
          result = std::move(spare.back());
          spare.pop_back();
        }
      }
      if (!result) result = std::make_unique<Result>();
      capture(job, names[index], *result);
      bool isdue;
      {
        std::lock_guard<std::mutex> lock(mutex);
        results[index] = std::move(result);
        isdue = index == due;
      }
      // Only the writer waits for a result, and only for the one due: a
      // wake-up for each file would cost more than the files.
      if (isdue) finished.notify_one();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) pool.emplace_back(worker);

  std::size_t failed = 0;
  int status = 0;
  while (due < names.size()) {
    std::unique_ptr<Result> result;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Woken now and then to keep the progress line going while one file
      // takes long.
      while (!results[due]) {
        finished.wait_for(lock, std::chrono::milliseconds(200));
        if (!results[due]) {
          lock.unlock();
          progress.update(due, failed);
          lock.lock();
        }
      }
      result = std::move(results[due]);
    }
    progress.clear();
    errno = 0;
    const bool written = writetext(out, result->out) && std::fflush(out) == 0 && !std::ferror(out);
    writetext(err, result->err);
    if (result->status != 0) ++failed;
    if (!written) {
      status = outputfailed(err, settings.program);
      break;
    }
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++due;
      spare.push_back(std::move(result));
      wake = idle > 0;
    }
    if (wake) advanced.notify_one();
    progress.update(due, failed);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  advanced.notify_all();
  for (std::thread& thread : pool) thread.join();
  progress.clear();
  std::fflush(err);
  if (status != 0) return status;
  return failed > 0 ? 1 : 0;
}

}  // namespace cli
