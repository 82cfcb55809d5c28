// The pool that runs the acquisition task after the permission answer. A
// query's blocking wait holds its thread, so the pool starts another thread
// whenever every thread is busy, up to a high bound beyond which work queues.
#pragma once

#include <semaphore.h>

#include <chrono>
#include <cstddef>
#include <deque>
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
  };

  ThreadPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout) noexcept
      : maxThreads_(maxThreads), idleTimeout_(idleTimeout) {
    sem_init(&wake_, 0, 0);
  }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ThreadPool(ThreadPool&&) = delete;
  ThreadPool& operator=(ThreadPool&&) = delete;
  // Threads are detached; a pool is only destroyed once it is idle.
  ~ThreadPool() { sem_destroy(&wake_); }

  HResult Submit(PoolCallback callback, void* context) noexcept;
  [[nodiscard]] Stats GetStats() const;
  void ResetPeak();
  // Tests shorten it to see idle threads end; a running wait keeps its old bound.
  void SetIdleTimeout(std::chrono::milliseconds idleTimeout);

  // The process-wide pool: at most kMaxThreads threads, idle ones end after
  // kIdleTimeout. Never destroyed, so exit-time destructors cannot pull it
  // from under a running query.
  static constexpr std::size_t kMaxThreads = 1024;
  static constexpr std::chrono::milliseconds kIdleTimeout{10'000};
  static ThreadPool& Shared() noexcept;

 private:
  struct Work {
    PoolCallback callback;
    void* context;
  };

  void RunWorker() noexcept;
  // Takes one count of wake_; false once timeout has passed without one.
  bool AwaitWake(std::chrono::milliseconds timeout) noexcept;

  const std::size_t maxThreads_;
  std::chrono::milliseconds idleTimeout_;  // guarded by mutex_
  mutable std::mutex mutex_;
  // One count per wake-up of an idle thread. A POSIX semaphore wakes exactly
  // one waiter and never blocks the poster; signalling a condition variable
  // that many threads wait on with timeouts can block the signaller (which is
  // nativeStart), and std::counting_semaphore here wakes every waiter.
  sem_t wake_;
  std::deque<Work> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace orvane
