#include "acquisition/async_task.h"

#include <condition_variable>
#include <mutex>

namespace orvane {

namespace {

void ResumeHandle(void* address) noexcept {
  std::coroutine_handle<>::from_address(address).resume();
}

// The calling thread's apartment is one the library made (kOk) and holds for
// the thread's life: nobody pumps it. Any other apartment is the thread's own.
thread_local bool t_libraryApartment = false;

void ThrowIfCanceled(const AsyncAction& action) {
  if (action.Status() == AsyncStatus::Canceled) {
    throw hresult_canceled();
  }
}

}  // namespace

void Task::promise_type::unhandled_exception() noexcept {
  // Last resort: the body's own guards failed. Only the action records it.
  try {
    throw;
  } catch (const hresult_canceled&) {
    action_->Leave(AsyncStatus::Canceled);
  } catch (...) {
    action_->Leave(AsyncStatus::Error);
  }
}

HResult EnterStartApartment() noexcept {
  const HResult hr = platform::InitializeApartment();
  if (hr == kOk) {
    t_libraryApartment = true;
  } else if (hr == kFalse) {
    // Balanced at once: an apartment the thread's own code made lives exactly
    // as long as that code keeps it. Were this call kept, a thread that later
    // leaves its apartment and stops pumping would stay in it, held only by
    // us, and a later start there would wait for a pump that never comes.
    platform::UninitializeApartment();
  }
  return hr;
}

bool AccessAwaiter::await_ready() const {
  // Cannot fire today: nativeStart stores the action only once the task first
  // waits, so nothing can have cancelled it yet. Kept for what the seam
  // promises: the action's cancellation is checked before each wait.
  ThrowIfCanceled(action_);
  return operation_->Status() != AsyncStatus::Started;
}

bool AccessAwaiter::await_suspend(std::coroutine_handle<> handle) {
  handle_ = handle;
  context_ = platform::CaptureContext();
  // The task runs on the start thread until this first wait.
  resumeOnPool_ = context_->IsMultithreaded() || t_libraryApartment;
  operation_->SetCompleted([this](AsyncStatus /*status*/) {
    if (!suspending_.exchange(false)) {
      Continue();
    }
  });
  // False: the handler already ran, so this thread goes on with the answer.
  return suspending_.exchange(false);
}

AccessStatus AccessAwaiter::await_resume() const {
  // A failed hand-over outranks the answer, even a cancellation: the task did
  // not get where the answer would have taken it.
  if (platform::TakePoolRefusal()) {
    ThrowHResult(kNotEnoughMemory);
  }
  if (Failed(failure_)) {
    ThrowHResult(failure_);
  }
  if (operation_->Status() == AsyncStatus::Canceled) {
    throw hresult_canceled();
  }
  return operation_->GetResults();
}

// Runs on the completing thread. Resuming may finish the task and free this
// awaiter, so nothing of it is touched after a resumption has begun.
void AccessAwaiter::Continue() noexcept {
  const std::shared_ptr<ExecutionContext> context = context_;
  if (context->IsCurrent()) {
    handle_.resume();
    return;
  }
  if (resumeOnPool_) {
    SubmitOrResumeHere(&ResumeHandle, handle_.address());
  } else {
    // The context call blocks until the apartment takes it in: a pool thread
    // waits there, never the service's thread.
    SubmitOrResumeHere(&AccessAwaiter::InvokeContextFromPool, this);
  }
}

void AccessAwaiter::SubmitOrResumeHere(PoolCallback work, void* argument) noexcept {
  const HResult hr = platform::SubmitToPool(work, argument);
  if (Failed(hr)) {
    failure_ = hr;
    handle_.resume();
  }
}

void AccessAwaiter::InvokeContextFromPool(void* awaiter) noexcept {
  static_cast<AccessAwaiter*>(awaiter)->InvokeContext();
}

void AccessAwaiter::InvokeContext() noexcept {
  const std::shared_ptr<ExecutionContext> context = context_;
  const std::coroutine_handle<> handle = handle_;
  // Refused by the pool: the thread that runs this must not wait in the call.
  const HResult hr = platform::TakePoolRefusal() ? kNotEnoughMemory
                                                 : context->Invoke(&ResumeHandle, handle.address());
  if (Failed(hr)) {
    // The task goes on here and raises the kept failure.
    failure_ = hr;
    handle.resume();
  }
}

bool ResumeOnPool::await_ready() const {
  ThrowIfCanceled(action_);
  return false;
}

bool ResumeOnPool::await_suspend(std::coroutine_handle<> handle) noexcept {
  const HResult hr = platform::SubmitToPool(&ResumeHandle, handle.address());
  if (Failed(hr)) {
    failure_ = hr;
    return false;
  }
  return true;  // the pool may already be running the task: touch nothing
}

void ResumeOnPool::await_resume() const {
  if (platform::TakePoolRefusal()) {
    ThrowHResult(kNotEnoughMemory);
  }
  if (Failed(failure_)) {
    ThrowHResult(failure_);
  }
}

std::shared_ptr<Geoposition> BlockingGet(PositionOperation& operation) {
  if (operation.Status() == AsyncStatus::Started) {
    struct Signal {
      std::mutex mutex;
      std::condition_variable done;
      bool completed = false;
    };
    // Shared: the handler may still be signalling when the waiter has woken.
    const auto signal = std::make_shared<Signal>();
    operation.SetCompleted([signal](AsyncStatus /*status*/) {
      {
        const std::scoped_lock lock(signal->mutex);
        signal->completed = true;
      }
      // Unlocked first: a waiter woken under the lock would block on it at once.
      signal->done.notify_all();
    });
    // The pool runs other work while this thread waits, for up to a budget.
    platform::BeginBlockingWait();
    {
      std::unique_lock lock(signal->mutex);
      signal->done.wait(lock, [&] { return signal->completed; });
    }
    platform::EndBlockingWait();
  }
  if (operation.Status() == AsyncStatus::Canceled) {
    throw hresult_canceled();
  }
  return operation.GetResults();
}

}  // namespace orvane
