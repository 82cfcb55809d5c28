// The acquisition task's coroutine machinery, portable over the platform seam:
// the fire-and-forget task type, the permission awaiter, the move to the pool
// and the blocking get of a position query.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>

#include "acquisition/async_action.h"
#include "acquisition/live_objects.h"
#include "acquisition/location_platform.h"

namespace orvane {

// A coroutine that starts at once and frees its frame when it finishes. Its
// first parameter is the action it reports its end to.
class Task {
 public:
  class promise_type {
   public:
    template <class... Rest>
    explicit promise_type(const std::shared_ptr<AsyncAction>& action,
                          const Rest&... /*rest*/) noexcept
        : action_(action.get()) {
      LiveObjects::tasks.fetch_add(1);
    }
    promise_type(const promise_type&) = delete;
    promise_type& operator=(const promise_type&) = delete;
    promise_type(promise_type&&) = delete;
    promise_type& operator=(promise_type&&) = delete;
    ~promise_type() { LiveObjects::tasks.fetch_sub(1); }

    Task get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept { action_->Leave(AsyncStatus::Completed); }
    void unhandled_exception() noexcept;

   private:
    AsyncAction* action_;  // kept alive by the coroutine's own parameter
  };
};

// Sets up the calling thread's apartment for a start (the raw result). An
// apartment this call made (kOk) is kept for the thread's life and remembered
// as the library's; a call that found one already there (kFalse) is balanced
// before it returns. The origin is decided anew at every start.
HResult EnterStartApartment() noexcept;

// Waits for the permission answer without holding a thread, and continues in
// the execution context that was current when the wait began. A
// single-threaded apartment that the library made has nobody to pump it: there
// the continuation goes to the pool, as it does from a multithreaded one.
class AccessAwaiter {
 public:
  AccessAwaiter(std::shared_ptr<AccessOperation> operation, const AsyncAction& action) noexcept
      : operation_(std::move(operation)), action_(action) {}

  bool await_ready() const;
  bool await_suspend(std::coroutine_handle<> handle);
  AccessStatus await_resume() const;

 private:
  void Continue() noexcept;
  // On failure to queue, the task goes on here and raises the failure.
  void SubmitOrResumeHere(PoolCallback work, void* argument) noexcept;
  void InvokeContext() noexcept;
  static void InvokeContextFromPool(void* awaiter) noexcept;

  std::shared_ptr<AccessOperation> operation_;
  const AsyncAction& action_;
  std::shared_ptr<ExecutionContext> context_;
  bool resumeOnPool_ = false;
  std::coroutine_handle<> handle_;
  // Registration and completion race for this; whoever comes second continues.
  std::atomic<bool> suspending_{true};
  HResult failure_ = kOk;
};

// Moves the rest of the task onto a pool thread, unless the action was
// cancelled.
class ResumeOnPool {
 public:
  explicit ResumeOnPool(const AsyncAction& action) noexcept : action_(action) {}

  bool await_ready() const;
  bool await_suspend(std::coroutine_handle<> handle) noexcept;
  void await_resume() const;

 private:
  const AsyncAction& action_;
  HResult failure_ = kOk;
};

// Waits, without a limit of its own, until the operation leaves Started.
std::shared_ptr<Geoposition> BlockingGet(PositionOperation& operation);

}  // namespace orvane
