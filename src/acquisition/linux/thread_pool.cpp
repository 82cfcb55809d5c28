#include "acquisition/linux/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

ThreadPool::ThreadPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout,
                       ThreadStarter startThread, WakeHook afterWake) noexcept
    : maxThreads_(std::max<std::size_t>(maxThreads, 1)),
      startThread_(startThread != nullptr ? startThread : &StartDetachedThread),
      afterWake_(afterWake),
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
  if (queue_.size() <= starting_) {
    return kOk;  // a thread on its way to the queue takes it
  }
  if (!UnclaimedWorkLocked()) {
    // An idle thread takes it. Posted unlocked: a thread woken under the lock
    // would block on it at once.
    lock.unlock();
    sem_post(&wake_);
    return kOk;
  }
  if (AtCapLocked() || StartThreadLocked()) {
    return kOk;  // at the cap, a running thread takes it
  }
  // No idle thread and no new one: the running threads are no place to queue
  // it, since any of them may be about to block in a query's wait for up to
  // its budget. Refused now, the request ends at once instead of late. The
  // lock was held throughout, so the newest item is this one.
  queue_.pop_back();
  return kNotEnoughMemory;
}

bool ThreadPool::StartDetachedThread(void (*entry)(void*), void* argument) noexcept {
  try {
    std::thread(entry, argument).detach();
  } catch (...) {
    return false;
  }
  return true;
}

bool ThreadPool::StartThreadLocked() noexcept {
  if (!startThread_([](void* self) { static_cast<ThreadPool*>(self)->RunWorker(); }, this)) {
    return false;
  }
  ++threads_;
  ++starting_;
  peak_ = std::max(peak_, threads_);
  return true;
}

void ThreadPool::BeginBlockingWait() noexcept {
  ThreadPool* pool = t_workerOf;
  if (pool == nullptr || t_blocking) {
    return;
  }
  t_blocking = true;
  std::unique_lock lock(pool->mutex_);
  ++pool->blocked_;
  // The slot this thread leaves goes to work that queued at the cap.
  if (!pool->UnclaimedWorkLocked() || pool->AtCapLocked() || pool->StartThreadLocked()) {
    return;
  }
  // No thread could start. A thread still outside a wait takes the queued
  // work when its own is done, or comes here on its way into a wait.
  if (pool->threads_ > pool->blocked_) {
    return;
  }
  // Every thread is in a wait that may last a request's budget: refused now,
  // the queued work ends at once instead.
  std::deque<Work> refused;
  refused.swap(pool->queue_);
  lock.unlock();
  for (const Work& work : refused) {
    platform::CallRefused(work.callback, work.context);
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
  // The longest timeout, in seconds, is a thousandth of what a 64-bit time_t
  // holds: added to the clock's seconds it cannot overflow.
  static_assert(sizeof(time_t) >= sizeof(std::int64_t));
  static_assert(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000 <
                std::numeric_limits<time_t>::max() / 2);
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const std::int64_t milliseconds = std::max<std::int64_t>(timeout.count(), 0);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000L;
  if (deadline.tv_nsec >= 1'000'000'000L) {
    ++deadline.tv_sec;
    deadline.tv_nsec -= 1'000'000'000L;
  }
  for (;;) {
    const int result = sem_clockwait(&wake_, CLOCK_MONOTONIC, &deadline);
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
  --starting_;
  for (;;) {
    if (threads_ - blocked_ > maxThreads_) {
      // Over the cap, which only a thread back from a wait brings about: this
      // one ends rather than take more work. The others, within the cap, get
      // to what is queued; a wake-up meant for this thread goes on to them.
      --threads_;
      const bool passOn = !queue_.empty();
      lock.unlock();
      if (passOn) {
        sem_post(&wake_);
      }
      return;
    }
    if (!queue_.empty()) {
      const Work work = queue_.front();
      queue_.pop_front();
      lock.unlock();
      work.callback(work.context);
      lock.lock();
      continue;
    }
    ++idle_;
    const std::chrono::milliseconds timeout = idleTimeout_;
    lock.unlock();
    const bool woken = AwaitWake(timeout);
    if (afterWake_ != nullptr) {
      afterWake_(woken);
    }
    lock.lock();
    --idle_;
    if (!woken && queue_.empty()) {
      --threads_;
      return;
    }
    // Woken, or work came as the timeout passed; a wake-up whose work a thread
    // that had just finished took only brings it back to idle.
  }
}

ThreadPool::Stats ThreadPool::GetStats() const {
  const std::scoped_lock lock(mutex_);
  return Stats{threads_, idle_, peak_, queue_.size(), blocked_, starting_};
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
