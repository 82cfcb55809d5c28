// The adapter's asynchronous operations: the permission request and the
// position query, their results, and how their handlers run. Their state is
// guarded by the service's one mutex, so an operation ends exactly once
// whichever thread (the service thread, a canceller, a deadline) gets there
// first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "acquisition/linux/geoclue/geoclue_rules.h"
#include "acquisition/location_platform.h"

namespace orvane {
class ThreadPool;
}  // namespace orvane

namespace orvane::geoclue {

using Clock = ArrivalClock;

// One fix as the geolocator hands it out.
class Position final : public Geoposition {
 public:
  explicit Position(const Fix& fix) noexcept : fix_(fix) {}
  std::shared_ptr<Geocoordinate> Coordinate() override;
  [[nodiscard]] const Fix& fix() const noexcept { return fix_; }

 private:
  Fix fix_;
};

// A handler taken out of its operation, with the operation kept alive until
// the handler has run.
struct Ending {
  std::shared_ptr<AsyncInfo> operation;
  CompletionHandler handler;
  AsyncStatus status = AsyncStatus::Started;

  void Run() noexcept;
};

// Runs the ending on the thread pool (the shared one unless given), so that
// the handler (which may call into Java and wait) never holds up the service
// thread; on the calling thread when the pool takes no work.
void RunOnPool(Ending ending) noexcept;
void RunOnPool(Ending ending, ThreadPool& pool) noexcept;

// The deadline of a query begun now with this timeout, saturating.
Clock::time_point DeadlineAfter(TimeSpan timeout) noexcept;

class AccessOp;
class PositionOp;

// Told, with the mutex held, when an operation leaves Started.
class OperationOwner {
 public:
  OperationOwner() = default;
  OperationOwner(const OperationOwner&) = delete;
  OperationOwner& operator=(const OperationOwner&) = delete;
  OperationOwner(OperationOwner&&) = delete;
  OperationOwner& operator=(OperationOwner&&) = delete;

  virtual void AccessEndedLocked(AccessOp& op) noexcept = 0;
  virtual void QueryEndedLocked(PositionOp& op) noexcept = 0;

 protected:
  ~OperationOwner() = default;
};

// State shared by both kinds of operation, guarded by the owner's mutex.
template <class TResult>
class Operation : public AsyncOperation<TResult> {
 public:
  Operation(std::mutex& mutex, OperationOwner& owner) noexcept : mutex_(mutex), owner_(owner) {}

  [[nodiscard]] AsyncStatus Status() const override {
    const std::scoped_lock lock(mutex_);
    return status_;
  }

  void SetCompleted(CompletionHandler handler) override {
    std::unique_lock lock(mutex_);
    if (handlerSet_) {
      ThrowHResult(kIllegalDelegateAssignment);
    }
    handlerSet_ = true;
    if (status_ == AsyncStatus::Started) {
      handler_ = std::move(handler);
      return;
    }
    const AsyncStatus status = status_;
    lock.unlock();
    handler(status);
  }

  TResult GetResults() override {
    const std::scoped_lock lock(mutex_);
    switch (status_) {
      case AsyncStatus::Completed:
        return result_;
      case AsyncStatus::Canceled:
        ThrowHResult(kErrorCancelled);
      case AsyncStatus::Error:
        ThrowHResult(failure_);
      case AsyncStatus::Started:
        break;
    }
    ThrowHResult(kIllegalMethodCall);
  }

  HResult Cancel() noexcept override {
    Ending ending;
    {
      const std::scoped_lock lock(mutex_);
      if (status_ != AsyncStatus::Started) {
        return kOk;
      }
      ending = EndLocked(AsyncStatus::Canceled, TResult{}, kOk);
    }
    ending.Run();
    return kOk;
  }

  // With the mutex held.
  [[nodiscard]] bool StartedLocked() const noexcept { return status_ == AsyncStatus::Started; }

  // With the mutex held: leaves Started; the caller runs the returned ending
  // once the mutex is released.
  Ending EndLocked(AsyncStatus status, TResult result, HResult failure) noexcept {
    status_ = status;
    result_ = std::move(result);
    failure_ = failure;
    OnEndedLocked(owner_);
    return Ending{SharedSelf(), std::move(handler_), status};
  }

 protected:
  virtual void OnEndedLocked(OperationOwner& owner) noexcept = 0;
  virtual std::shared_ptr<AsyncInfo> SharedSelf() noexcept = 0;

 private:
  std::mutex& mutex_;
  OperationOwner& owner_;
  AsyncStatus status_ = AsyncStatus::Started;
  TResult result_{};
  HResult failure_ = kOk;
  CompletionHandler handler_;
  bool handlerSet_ = false;
};

class AccessOp final : public Operation<AccessStatus>,
                       public std::enable_shared_from_this<AccessOp> {
 public:
  using Operation::Operation;

  // With the mutex held: the request holds the service (and its client) until
  // it ends.
  void LeaseLocked() noexcept { leased_ = true; }
  // With the mutex held: true once, for a leased request.
  bool ReturnLeaseLocked() noexcept { return std::exchange(leased_, false); }

 private:
  void OnEndedLocked(OperationOwner& owner) noexcept override { owner.AccessEndedLocked(*this); }
  std::shared_ptr<AsyncInfo> SharedSelf() noexcept override { return weak_from_this().lock(); }

  bool leased_ = false;
};

class PositionOp final : public Operation<std::shared_ptr<Geoposition>>,
                         public std::enable_shared_from_this<PositionOp> {
 public:
  PositionOp(std::mutex& mutex, OperationOwner& owner, Clock::time_point start, TimeSpan maximumAge,
             Clock::time_point deadline) noexcept
      : Operation(mutex, owner), start_(start), maximumAge_(maximumAge), deadline_(deadline) {}

  [[nodiscard]] bool Accepts(const Fix& fix) const noexcept {
    return geoclue::Accepts(start_, maximumAge_, fix);
  }
  [[nodiscard]] Clock::time_point deadline() const noexcept { return deadline_; }
  // With the mutex held: its key among the waiting queries; 0 for none.
  [[nodiscard]] std::uint64_t idLocked() const noexcept { return id_; }
  void SetIdLocked(std::uint64_t id) noexcept { id_ = id; }

 private:
  void OnEndedLocked(OperationOwner& owner) noexcept override { owner.QueryEndedLocked(*this); }
  std::shared_ptr<AsyncInfo> SharedSelf() noexcept override { return weak_from_this().lock(); }

  const Clock::time_point start_;
  const TimeSpan maximumAge_;
  const Clock::time_point deadline_;
  std::uint64_t id_ = 0;
};

}  // namespace orvane::geoclue
