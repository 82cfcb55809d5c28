// The pool that runs the acquisition task after the permission answer. A
// query's blocking wait holds its thread, so the pool starts another thread
// whenever every thread is busy, up to a cap; beyond it, work queues. The cap
// bounds the threads that are not in a blocking wait, idle ones included: a
// thread takes work from the queue only within it. The one excess is a thread
// back from a wait, which finishes the work it carries and then ends.
//
// Work that no idle thread takes and no new thread can start for (the system
// refuses one) is refused at once: the running threads may each be about to
// block for a request's budget, and work queued behind them would end late.
// Work queued at the cap waits for a running thread: one that finishes takes
// it, one that begins a blocking wait starts a thread for it. When that start
// fails and no thread is left outside a wait, nothing would take the queued
// work until a wait ends, so it is refused then (platform::CallRefused), on
// the thread whose start failed (before its own wait): accepted work runs or
// is refused, and never waits on another request's budget.
//
// Work is handed to its thread, never left for whichever thread looks first:
// a thread started for work carries it, and work for an idle thread goes to
// the idle threads' own list, one item per wake-up. Only work at the cap
// waits in the queue. So no submission waits behind work whose threads are
// still starting (a burst of thousands), and neither a submission nor a
// blocking wait starts a second thread for work that one will take. Threads
// start outside the lock, side by side.
#pragma once

#include <semaphore.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

#include "acquisition/location_platform.h"

namespace orvane {

class ThreadPool {
 public:
  struct Stats {
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t peak = 0;
    std::size_t queued = 0;
    std::size_t blocked = 0;   // inside BeginBlockingWait/EndBlockingWait
    std::size_t starting = 0;  // started, not yet running its first work
  };

  // Starts a detached thread running entry(argument); false when none could
  // start. Tests pass one that fails, as at a limit on threads.
  using ThreadStarter = bool (*)(void (*entry)(void*), void* argument) noexcept;
  static bool StartDetachedThread(void (*entry)(void*), void* argument) noexcept;

  // Tests only: called on an idle thread once its wait for a wake-up has
  // ended (woken, or timed out), before it takes the pool's lock again.
  using WakeHook = void (*)(bool woken) noexcept;

  ThreadPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout,
             ThreadStarter startThread = &StartDetachedThread,
             WakeHook afterWake = nullptr) noexcept;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ThreadPool(ThreadPool&&) = delete;
  ThreadPool& operator=(ThreadPool&&) = delete;
  // Threads are detached; a pool is only destroyed once it is idle.
  ~ThreadPool();

  HResult Submit(PoolCallback callback, void* context) noexcept;
  [[nodiscard]] Stats GetStats() const;
  void ResetPeak();
  // Tests shorten it to see idle threads end; a running wait keeps its old bound.
  void SetIdleTimeout(std::chrono::milliseconds idleTimeout);

  // Bracket a wait of the calling thread that may last long. Meanwhile the
  // thread leaves the cap to others, and queued work gets a thread. No effect
  // on a thread that is not a pool's, or inside a bracket already.
  static void BeginBlockingWait() noexcept;
  static void EndBlockingWait() noexcept;

  // The process-wide pool: at most kMaxThreads threads run work, idle ones end
  // after kIdleTimeout. Never destroyed, so exit-time destructors cannot pull
  // it from under a running query.
  static constexpr std::size_t kMaxThreads = 1024;
  // Every pool thread's name, whichever thread started it.
  static constexpr const char* kThreadName = "orvane-pool";
  static constexpr std::chrono::milliseconds kIdleTimeout{10'000};
  static ThreadPool& Shared() noexcept;

 private:
  struct Work {
    PoolCallback callback;
    void* context;
  };

  struct Launch;
  void RunWorker(Work first) noexcept;
  // Starts a thread that runs work first, for a thread already counted in
  // threads_ and starting_; false when none could start (the counts are the
  // caller's to take back). Called without mutex_: starts run side by side.
  bool StartThread(Work work) noexcept;
  // Takes back a start that failed; then, while no thread is left outside a
  // wait, refuses the work waiting for a thread, which nobody would take
  // until a wait ends. Called with lock (of mutex_) held; returns with it.
  void StartFailedLocked(std::unique_lock<std::mutex>& lock) noexcept;
  // The next work for a thread within the cap, if any: the item an idle
  // thread was woken for, one left to the idle threads beyond those that
  // will take theirs, or queued work.
  bool TakeLocked(bool woken, Work& work) noexcept;
  // Takes one count of wake_; false once timeout has passed without one.
  bool AwaitWake(std::chrono::milliseconds timeout) noexcept;
  [[nodiscard]] bool AtCapLocked() const noexcept { return threads_ - blocked_ >= maxThreads_; }

  const std::size_t maxThreads_;
  const ThreadStarter startThread_;
  const WakeHook afterWake_;
  std::chrono::milliseconds idleTimeout_;  // guarded by mutex_
  mutable std::mutex mutex_;
  // One count per wake-up of an idle thread. A POSIX semaphore wakes exactly
  // one waiter and never blocks the poster; signalling a condition variable
  // that many threads wait on with timeouts can block the signaller (which is
  // nativeStart), and std::counting_semaphore here wakes every waiter.
  sem_t wake_;
  const bool wakeReady_;  // sem_init succeeded; without it Submit fails
  // Lists: an empty one allocates nothing, so the pool can be made (and
  // refuse work) where no allocation succeeds.
  std::list<Work> queue_;    // at the cap
  std::list<Work> forIdle_;  // one wake_ count each; at most idle_ long but
                             // for hand-overs an ending thread passed on
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t blocked_ = 0;
  std::size_t starting_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace orvane
