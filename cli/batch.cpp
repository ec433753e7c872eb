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

// The output and messages of one file, held until its turn.
struct Result {
  std::string out;
  std::string err;
  int status = 0;
  bool done = false;
};

// Runs `job` with its output and messages captured in memory.
void capture(const BatchJob& job, const std::string& name, Result& result) {
  char* outdata = nullptr;
  char* errdata = nullptr;
  std::size_t outsize = 0;
  std::size_t errsize = 0;
  FILE* out = ::open_memstream(&outdata, &outsize);
  FILE* err = ::open_memstream(&errdata, &errsize);
  if (out == nullptr || err == nullptr) {
    result.status = 1;
    result.err = name + ": no memory for its output\n";
  } else {
    result.status = job(name, out, err);
  }
  if (out) std::fclose(out);
  if (err) std::fclose(err);
  if (outdata) result.out.assign(outdata, outsize);
  if (errdata) result.err.append(errdata, errsize);
  std::free(outdata);
  std::free(errdata);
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

  std::deque<Result> results(names.size());
  std::mutex mutex;
  std::condition_variable finished;  // a result is done
  std::condition_variable advanced;  // the result due moved on, or the batch stops
  std::size_t nexttake = 0;          // the next file a thread takes
  std::size_t due = 0;               // the next file to write out
  bool stopping = false;
  const std::size_t ahead = threads * kAheadPerThread;

  auto worker = [&] {
    for (;;) {
      std::size_t index;
      {
        std::unique_lock<std::mutex> lock(mutex);
        advanced.wait(lock, [&] { return stopping || nexttake < due + ahead; });
        if (stopping || nexttake >= names.size()) return;
        index = nexttake++;
      }
      Result result;
      capture(job, names[index], result);
      {
        std::lock_guard<std::mutex> lock(mutex);
        results[index].out = std::move(result.out);
        results[index].err = std::move(result.err);
        results[index].status = result.status;
        results[index].done = true;
      }
      finished.notify_all();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) pool.emplace_back(worker);

  std::size_t failed = 0;
  int status = 0;
  while (due < names.size()) {
    Result result;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Woken now and then to keep the progress line going while one file
      // takes long.
      while (!results[due].done) {
        finished.wait_for(lock, std::chrono::milliseconds(200));
        if (!results[due].done) {
          lock.unlock();
          progress.update(due, failed);
          lock.lock();
        }
      }
      result = std::move(results[due]);
      results[due] = Result();
    }
    progress.clear();
    errno = 0;
    const bool written = writetext(out, result.out) && std::fflush(out) == 0 && !std::ferror(out);
    writetext(err, result.err);
    if (result.status != 0) ++failed;
    if (!written) {
      status = outputfailed(err, settings.program);
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++due;
    }
    advanced.notify_all();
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
