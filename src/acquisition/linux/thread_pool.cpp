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

struct ThreadPool::Launch {
  ThreadPool* pool;
  Work work;
};

HResult ThreadPool::Submit(PoolCallback callback, void* context) noexcept {
  if (!wakeReady_) {
    return kFail;
  }
  const Work work{callback, context};
  std::unique_lock lock(mutex_);
  try {
    if (idle_ > forIdle_.size()) {
      forIdle_.push_back(work);
      // Posted unlocked: a thread woken under the lock would block on it.
      lock.unlock();
      sem_post(&wake_);
      return kOk;
    }
    if (AtCapLocked()) {
      queue_.push_back(work);
      return kOk;  // a running thread takes it
    }
  } catch (...) {
    return kOutOfMemory;
  }
  ++threads_;
  ++starting_;
  peak_ = std::max(peak_, threads_);
  lock.unlock();
  if (StartThread(work)) {
    return kOk;
  }
  // No idle thread and no new one: the running threads are no place to queue
  // it, since any of them may be about to block in a query's wait for up to
  // its budget. Refused now, the request ends at once instead of late.
  lock.lock();
  StartFailedLocked(lock);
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

bool ThreadPool::StartThread(Work work) noexcept {
  auto* launch = new (std::nothrow) Launch{this, work};
  if (launch == nullptr) {
    return false;
  }
  const auto entry = [](void* argument) {
    const Launch started = *static_cast<Launch*>(argument);
    delete static_cast<Launch*>(argument);
    started.pool->RunWorker(started.work);
  };
  if (!startThread_(entry, launch)) {
    delete launch;
    return false;
  }
  return true;
}

void ThreadPool::StartFailedLocked(std::unique_lock<std::mutex>& lock) noexcept {
  --threads_;
  --starting_;
  // While every thread is in a wait that may last a request's budget (so
  // none is idle either), whatever waits for a thread waits for a wait's end.
  // One at a time, unlocked, and nothing allocated: the start may have failed
  // for want of memory.
  while (threads_ == blocked_) {
    std::list<Work>* from = !queue_.empty() ? &queue_ : &forIdle_;
    if (from->empty()) {
      return;
    }
    const Work work = from->front();
    from->pop_front();
    lock.unlock();
    platform::CallRefused(work.callback, work.context);
    lock.lock();
  }
}

void ThreadPool::BeginBlockingWait() noexcept {
  ThreadPool* pool = t_workerOf;
  if (pool == nullptr || t_blocking) {
    return;
  }
  t_blocking = true;
  std::unique_lock lock(pool->mutex_);
  ++pool->blocked_;
  // The slot this thread leaves goes to work that no thread will take: queued
  // at the cap, or passed on by a thread that ended with no idle one left.
  Work work{};
  if (pool->AtCapLocked() || !pool->TakeLocked(false, work)) {
    return;
  }
  ++pool->threads_;
  ++pool->starting_;
  pool->peak_ = std::max(pool->peak_, pool->threads_);
  lock.unlock();
  if (pool->StartThread(work)) {
    return;
  }
  lock.lock();
  // Back at the head, for a thread still outside a wait to take when its own
  // work is done (or to meet here on its way into a wait); refused below when
  // there is none.
  bool requeued = true;
  try {
    pool->queue_.push_front(work);
  } catch (...) {
    requeued = false;
  }
  pool->StartFailedLocked(lock);
  lock.unlock();
  if (!requeued) {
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

bool ThreadPool::TakeLocked(bool woken, Work& work) noexcept {
  std::list<Work>* from = nullptr;
  if (!forIdle_.empty() && (woken || forIdle_.size() > idle_)) {
    from = &forIdle_;
  } else if (!queue_.empty()) {
    from = &queue_;
  } else {
    return false;
  }
  work = from->front();
  from->pop_front();
  return true;
}

void ThreadPool::RunWorker(Work first) noexcept {
  // A new thread takes its creator's name: one started from the service
  // thread would pass for it in a debugger, a profiler or a thread count.
  pthread_setname_np(pthread_self(), kThreadName);
  t_workerOf = this;
  std::unique_lock lock(mutex_);
  --starting_;
  lock.unlock();
  first.callback(first.context);
  lock.lock();
  bool woken = false;  // this round follows a wake-up, which carries an item
  for (;;) {
    if (threads_ - blocked_ > maxThreads_) {
      // Over the cap, which only a thread back from a wait brings about: this
      // one ends rather than take more work. The others, within the cap, get
      // to what is queued; a wake-up meant for this thread goes on to them.
      --threads_;
      const bool passOn = woken && !forIdle_.empty();
      lock.unlock();
      if (passOn) {
        sem_post(&wake_);
      }
      return;
    }
    Work work{};
    if (TakeLocked(woken, work)) {
      woken = false;
      lock.unlock();
      work.callback(work.context);
      lock.lock();
      continue;
    }
    if (woken) {
      woken = false;  // a stray wake-up: its item went to a thread that timed out
    }
    ++idle_;
    const std::chrono::milliseconds timeout = idleTimeout_;
    lock.unlock();
    woken = AwaitWake(timeout);
    if (afterWake_ != nullptr) {
      afterWake_(woken);
    }
    lock.lock();
    --idle_;
    // Timed out: ends, unless work came for the idle threads as the timeout
    // passed and the others will not take it all.
    if (!woken && forIdle_.size() <= idle_ && queue_.empty()) {
      --threads_;
      return;
    }
  }
}

ThreadPool::Stats ThreadPool::GetStats() const {
  const std::scoped_lock lock(mutex_);
  return Stats{threads_, idle_, peak_, queue_.size() + forIdle_.size(), blocked_, starting_};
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
