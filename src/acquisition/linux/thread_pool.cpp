#include "acquisition/linux/thread_pool.h"

#include <cerrno>
#include <ctime>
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
    // Unlocked first: a thread woken under the lock would block on it at once.
    lock.unlock();
    sem_post(&wake_);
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
    lock.unlock();
    sem_post(&wake_);  // the running threads get to it in turn
    return kOk;
  }
  ++threads_;
  if (threads_ > peak_) {
    peak_ = threads_;
  }
  return kOk;
}

bool ThreadPool::AwaitWake(std::chrono::milliseconds timeout) noexcept {
  // sem_timedwait counts on the realtime clock: a clock step only moves when
  // an idle thread ends.
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  deadline.tv_sec += static_cast<time_t>(seconds.count());
  deadline.tv_nsec += static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - seconds).count());
  if (deadline.tv_nsec >= 1'000'000'000L) {
    ++deadline.tv_sec;
    deadline.tv_nsec -= 1'000'000'000L;
  }
  for (;;) {
    if (sem_timedwait(&wake_, &deadline) == 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

void ThreadPool::RunWorker() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      const std::chrono::milliseconds timeout = idleTimeout_;
      lock.unlock();
      const bool woken = AwaitWake(timeout);
      lock.lock();
      --idle_;
      if (queue_.empty()) {
        if (!woken) {
          --threads_;
          return;
        }
        continue;  // its work was taken by a thread that had just finished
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
