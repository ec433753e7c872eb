// Threads kept from call to call for the passes that share a file's work
// among several: starting threads anew (with their stacks and their batches
// of raw events) costs a large file's reading about half a millisecond each
// time.
#ifndef PYVARNIX_WORKERS_H
#define PYVARNIX_WORKERS_H

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "varnix/smfrunsort.h"

namespace pyvarnix {

// A pool of helper threads that wait for work.  One call uses it at a
// time: a call that finds it busy (another Python thread reading, or a
// call from within a share) starts threads of its own instead.
class Workers {
public:
  // work(i) for every i below `count`, i = 0 among them on this thread, the
  // others wherever a thread is free; returns once all are done.
  void run(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::unique_lock<std::mutex> busy(busy_, std::defer_lock);
    if (count < 2 || inside() || !busy.try_lock()) {
      varnix::OwnThreads{}(count, work);
      return;
    }
    inside() = true;
    grow(count - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_ = &work;
      count_ = count;
      next_.store(1);
      done_ = 1;  // share 0, done below
      ++generation_;
    }
    wake_.notify_all();
    work(0);
    take(work, count);
    std::unique_lock<std::mutex> lock(mutex_);
    // No helper is left inside this call's shares when it returns.
    finished_.wait(lock, [&] { return done_ == count_ && active_ == 0; });
    work_ = nullptr;
    inside() = false;
  }

  // The process's pool; a new one in a child process after fork(), where
  // the parent's threads do not exist.
  static Workers& pool() {
    static std::atomic<Workers*> current{nullptr};
    static std::mutex making;
    Workers* workers = current.load();
    if (workers && workers->pid_ == ::getpid()) return *workers;
    std::lock_guard<std::mutex> lock(making);
    workers = current.load();
    if (!workers || workers->pid_ != ::getpid()) {
      // Never freed: its threads wait until the process ends.
      workers = new Workers;
      current.store(workers);
    }
    return *workers;
  }

private:
  Workers() : pid_(::getpid()) {}

  // Shares not yet taken, done here; each counted done.
  void take(const std::function<void(std::size_t)>& work, std::size_t count) {
    std::size_t finished = 0;
    for (std::size_t i; (i = next_.fetch_add(1)) < count;) {
      work(i);
      ++finished;
    }
    if (finished == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    done_ += finished;
  }

  void grow(std::size_t helpers) {
    while (threads_ < helpers) {
      try {
        std::thread(&Workers::serve, this, generation_).detach();
      } catch (const std::system_error&) {
        return;  // the shares left over are done by the threads there are
      }
      ++threads_;
    }
  }

  // This thread works for the pool (a share that spreads work of its own
  // gets threads of its own).
  static bool& inside() {
    thread_local bool flag = false;
    return flag;
  }

  void serve(std::size_t seen) {
    inside() = true;
    for (;;) {
      const std::function<void(std::size_t)>* work = nullptr;
      std::size_t count = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (!work_) continue;  // woken after the call ended
        work = work_;
        count = count_;
        ++active_;
      }
      take(*work, count);
      std::lock_guard<std::mutex> lock(mutex_);
      --active_;
      if (done_ == count_ && active_ == 0) finished_.notify_all();
    }
  }

  const pid_t pid_;
  std::mutex busy_;  // held by the call using the pool
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::size_t generation_ = 0;  // one more for each call
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t done_ = 0;
  std::size_t active_ = 0;  // helpers inside the call's shares
  std::size_t threads_ = 0;
};

// The spreader sortruns() takes: the shares on the pool.
struct PoolThreads {
  void operator()(std::size_t count, const std::function<void(std::size_t)>& work) const {
    Workers::pool().run(count, work);
  }
};

}  // namespace pyvarnix

#endif
