#include "acquisition/linux/thread_pool.h"

#include <thread>

#include "common/no_destructor.h"

namespace orvane {

HResult ThreadPool::Submit(PoolCallback callback, void* context) noexcept {
  std::unique_lock lock(mutex_);
  try {
    queue_.push_back(Work{callback, context});
  } catch (...) {
    return kOutOfMemory;
  }
  if (idle_ >= queue_.size() || threads_ >= maxThreads_) {
    // Unlocked first: a thread woken under the lock would block on it at once
    // and need a second wake-up.
    lock.unlock();
    wake_.notify_one();
    return kOk;
  }
  try {
    std::thread(&ThreadPool::RunWorker, this).detach();
  } catch (...) {
    if (threads_ == 0) {
      // Nobody would ever run it.
      queue_.pop_back();
      return kNotEnoughMemory;
    }
    wake_.notify_one();  // the running threads get to it in turn
    return kOk;
  }
  ++threads_;
  if (threads_ > peak_) {
    peak_ = threads_;
  }
  return kOk;
}

void ThreadPool::RunWorker() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, idleTimeout_, [this] { return !queue_.empty(); });
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
    }
    const Work work = queue_.front();
    queue_.pop_front();
    lock.unlock();
    work.callback(work.context);
    lock.lock();
  }
}

ThreadPool::Stats ThreadPool::GetStats() const {
  const std::scoped_lock lock(mutex_);
  return Stats{threads_, idle_, peak_, queue_.size()};
}

void ThreadPool::ResetPeak() {
  const std::scoped_lock lock(mutex_);
  peak_ = threads_;
}

void ThreadPool::SetIdleTimeout(std::chrono::milliseconds idleTimeout) {
  const std::scoped_lock lock(mutex_);
  idleTimeout_ = idleTimeout;
}

ThreadPool& ThreadPool::Shared() noexcept {
  static NoDestructor<ThreadPool> pool(kMaxThreads, kIdleTimeout);
  return pool.get();
}

}  // namespace orvane
