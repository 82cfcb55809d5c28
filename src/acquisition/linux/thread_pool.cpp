#include "acquisition/linux/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <thread>

#include "common/no_destructor.h"

namespace orvane {

namespace {

// The pool whose worker this thread is, and whether it is inside a blocking
// wait's bracket.
thread_local ThreadPool* t_workerOf = nullptr;
thread_local bool t_blocking = false;

}  // namespace

ThreadPool::ThreadPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout) noexcept
    : maxThreads_(std::max<std::size_t>(maxThreads, 1)),
      idleTimeout_(idleTimeout),
      wakeReady_(sem_init(&wake_, 0, 0) == 0) {}

ThreadPool::~ThreadPool() {
  if (wakeReady_) {
    sem_destroy(&wake_);
  }
}

HResult ThreadPool::Submit(PoolCallback callback, void* context) noexcept {
  if (!wakeReady_) {
    return kFail;
  }
  std::unique_lock lock(mutex_);
  try {
    queue_.push_back(Work{callback, context});
  } catch (...) {
    return kOutOfMemory;
  }
  if (idle_ >= queue_.size() || AtCapLocked()) {
    // Unlocked first: a thread woken under the lock would block on it at once.
    lock.unlock();
    sem_post(&wake_);
    return kOk;
  }
  if (StartThreadLocked()) {
    return kOk;
  }
  if (threads_ == blocked_) {
    // Nobody would run it before some query's wait ends.
    queue_.pop_back();
    return kNotEnoughMemory;
  }
  lock.unlock();
  sem_post(&wake_);  // the running threads get to it in turn
  return kOk;
}

bool ThreadPool::StartThreadLocked() noexcept {
  try {
    std::thread(&ThreadPool::RunWorker, this).detach();
  } catch (...) {
    return false;
  }
  ++threads_;
  peak_ = std::max(peak_, threads_);
  return true;
}

void ThreadPool::BeginBlockingWait() noexcept {
  ThreadPool* pool = t_workerOf;
  if (pool == nullptr || t_blocking) {
    return;
  }
  t_blocking = true;
  const std::scoped_lock lock(pool->mutex_);
  ++pool->blocked_;
  // The slot this thread leaves goes to work that queued at the cap; if no
  // thread starts, the next thread to finish its work takes it.
  if (pool->queue_.size() > pool->idle_ && !pool->AtCapLocked()) {
    static_cast<void>(pool->StartThreadLocked());
  }
}

void ThreadPool::EndBlockingWait() noexcept {
  ThreadPool* pool = t_workerOf;
  if (pool == nullptr || !t_blocking) {
    return;
  }
  t_blocking = false;
  // The thread goes on at once, even at the cap: the request it carries can
  // go on, and holding it back would stall it behind others. Over the cap it
  // ends instead of idling once its work is done.
  const std::scoped_lock lock(pool->mutex_);
  --pool->blocked_;
}

bool ThreadPool::AwaitWake(std::chrono::milliseconds timeout) noexcept {
  // Monotonic: a step of the wall clock neither ends idle threads early nor
  // keeps them late.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const long long milliseconds = std::max<long long>(timeout.count(), 0);
  const long long seconds = milliseconds / 1000;
  // A timeout beyond what time_t holds is no timeout at all.
  const bool forever =
      seconds >= static_cast<long long>(std::numeric_limits<time_t>::max() - deadline.tv_sec);
  if (!forever) {
    deadline.tv_sec += static_cast<time_t>(seconds);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000L;
    if (deadline.tv_nsec >= 1'000'000'000L) {
      ++deadline.tv_sec;
      deadline.tv_nsec -= 1'000'000'000L;
    }
  }
  for (;;) {
    const int result =
        forever ? sem_wait(&wake_) : sem_clockwait(&wake_, CLOCK_MONOTONIC, &deadline);
    if (result == 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

void ThreadPool::RunWorker() noexcept {
  // A new thread takes its creator's name: one started from the service
  // thread would pass for it in a debugger, a profiler or a thread count.
  pthread_setname_np(pthread_self(), kThreadName);
  t_workerOf = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (threads_ - blocked_ > maxThreads_) {
        // Back from a wait beyond the cap: the others are enough.
        --threads_;
        return;
      }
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
  return Stats{threads_, idle_, peak_, queue_.size(), blocked_};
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
