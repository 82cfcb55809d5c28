#include "acquisition/linux/geoclue/shared_service.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "acquisition/linux/geoclue/event_loop.h"
#include "acquisition/linux/geoclue/sd_bus_library.h"

namespace orvane::geoclue {

namespace {
constexpr const char* kThreadName = "orvane-geoclue";
}  // namespace

void SharedService::EnsureThreadLocked() {
  if (threadRunning_) {
    return;
  }
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    ThrowHResult(kServiceFailure);
  }
  try {
    // The new thread may run at once, but its first call of TakeWork waits for mutex_, which the
    // caller still holds.
    std::thread([this, wakeFd] {
      pthread_setname_np(pthread_self(), kThreadName);
      {
        EventLoop loop(*this, wakeFd);
        loop.Run();
      }
      // Closes the captured descriptor, not wakeFd_: TakeWork clears that when it ends the thread,
      // and a newer thread may have stored its own.
      close(wakeFd);
    }).detach();
  } catch (...) {
    close(wakeFd);
    ThrowHResult(kServiceFailure);
  }
  threadsStarted_.fetch_add(1, std::memory_order_relaxed);
  threadRunning_ = true;
  wakeFd_ = wakeFd;
}

void SharedService::WakeLocked() noexcept {
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
}

// Every request asks the daemon, even while our client runs: starting a
// running client costs one round trip, and its answer is the daemon's word
// after everything it told us before (a switch-off, say), not our memory.
std::shared_ptr<AccessOperation> SharedService::RequestAccess() {
  if (LoadSdBus() == nullptr) {
    ThrowHResult(kServiceNotActive);  // libsystemd is not installed
  }
  auto op = std::make_shared<AccessOp>(mutex_, *this);
  const std::scoped_lock lock(mutex_);
  // Comes before the op is listed: if no thread can start, this throws and leaves no request or
  // lease behind.
  EnsureThreadLocked();
  permissionWaiters_.push_back(op);
  op->LeaseLocked();
  ++leases_;
  startWanted_ = true;
  WakeLocked();
  return op;
}

std::shared_ptr<PositionOperation> SharedService::Query(TimeSpan maximumAge, TimeSpan timeout) {
  auto op =
      std::make_shared<PositionOp>(mutex_, *this, Clock::now(), maximumAge, DeadlineAfter(timeout));
  const std::scoped_lock lock(mutex_);
  // A good enough fix answers at once, without a thread. The op has no id yet, so ending it
  // touches neither list, and no handler can be set before it is returned.
  if (latest_ != nullptr && op->Accepts(latest_->fix())) {
    (void)op->EndLocked(AsyncStatus::Completed, latest_, kOk);
    return op;
  }
  if (timeout <= 0) {
    (void)op->EndLocked(AsyncStatus::Error, nullptr, kAnswerTimeout);
    return op;
  }
  EnsureThreadLocked();
  const std::uint64_t id = ++lastQueryId_;
  queries_.emplace(id, op);
  try {
    // Both lists or neither: TakeWork looks up a due deadline's id in queries_ with at(), which
    // throws for a missing one.
    deadlines_.emplace(op->deadline(), id);
  } catch (...) {
    queries_.erase(id);
    throw;
  }
  op->SetIdLocked(id);
  if (!clientActive_) {
    startWanted_ = true;
  }
  WakeLocked();
  return op;
}

void SharedService::AccessEndedLocked(AccessOp& op) noexcept {
  if (op.ReturnLeaseLocked()) {
    ReleaseLeaseLocked();
  }
  if (!permissionWaiters_.empty()) {
    WakeLocked();  // maybe the last one waiting on the start: see Work::accessAbandoned
  }
}

void SharedService::QueryEndedLocked(PositionOp& op) noexcept {
  if (op.idLocked() != 0) {
    // The id tells apart queries with equal deadlines. queries_ goes last, as it may hold the last
    // reference to op.
    deadlines_.erase({op.deadline(), op.idLocked()});
    queries_.erase(op.idLocked());
  }
}

void SharedService::AddGeolocator() noexcept {
  const std::scoped_lock lock(mutex_);
  ++leases_;
}

void SharedService::ReleaseGeolocator() noexcept {
  const std::scoped_lock lock(mutex_);
  ReleaseLeaseLocked();
}

// Going from 2 leases to 1 changes nothing; from 1 to 0 sets idleAt_ and wakes the loop so that it
// can take the new time into account.
void SharedService::ReleaseLeaseLocked() noexcept {
  if (--leases_ > 0) {
    return;
  }
  idleAt_ = Clock::now() + kIdleStop;
  WakeLocked();
}

PositionStatus SharedService::LocationStatus() {
  const std::scoped_lock lock(mutex_);
  if (disabled_) {
    return PositionStatus::Disabled;
  }
  return clientActive_ ? PositionStatus::Ready : PositionStatus::Initializing;
}

Counters SharedService::GetCounters() const noexcept {
  return Counters{callsSent_.load(), fixesReceived_.load(), threadsStarted_.load()};
}

// --- the service thread's side ---------------------------------------------------

std::optional<LoopPort::Work> SharedService::TakeWork(Clock::time_point now, bool clientBusy) {
  Work work;
  const std::scoped_lock lock(mutex_);
  work.startWanted = std::exchange(startWanted_, false);
  work.accessAbandoned = !permissionWaiters_.empty() &&
                         std::none_of(permissionWaiters_.begin(), permissionWaiters_.end(),
                                      [](const auto& op) { return op->StartedLocked(); });
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const std::shared_ptr<PositionOp> op = queries_.at(deadlines_.begin()->second);
    // Ending it takes it off both lists.
    work.due.push_back(op->EndLocked(AsyncStatus::Error, nullptr, kAnswerTimeout));
  }
  if (idleAt_ && *idleAt_ <= now) {
    idleAt_.reset();
    // A cancelled permission request waits no more: a portal dialog it left
    // open is closed with the session.
    work.idleDue =
        leases_ == 0 && std::none_of(permissionWaiters_.begin(), permissionWaiters_.end(),
                                     [](const auto& op) { return op->StartedLocked(); });
  }
  if (!work.startWanted && work.due.empty() && !work.idleDue && !clientBusy &&
      permissionWaiters_.empty() && queries_.empty()) {
    threadRunning_ = false;
    wakeFd_ = -1;
    clientActive_ = false;
    return std::nullopt;
  }
  if (!deadlines_.empty()) {
    work.next = deadlines_.begin()->first;
  }
  if (idleAt_) {
    work.next = std::min(work.next, *idleAt_);
  }
  return work;
}

bool SharedService::StartNeeded() {
  const std::scoped_lock lock(mutex_);
  return !clientActive_ || !permissionWaiters_.empty();
}

bool SharedService::AccessAnswered(std::optional<Outcome> failure, bool clientExists) {
  AsyncStatus status = AsyncStatus::Completed;
  AccessStatus answer = AccessStatus::Allowed;
  HResult code = kOk;
  std::vector<std::shared_ptr<AccessOp>> waiters;
  std::vector<Ending> endings;
  {
    const std::scoped_lock lock(mutex_);
    if (failure && failure->code == kErrorCancelled) {
      // Let go because every request waiting on it was cancelled: one that
      // came since is no part of that, and wants a start of its own.
      clientActive_ = false;
      std::erase_if(permissionWaiters_, [](const auto& op) { return !op->StartedLocked(); });
      return !permissionWaiters_.empty();
    }
    waiters.swap(permissionWaiters_);
    if (!failure) {
      clientActive_ = true;
      disabled_ = false;
    } else {
      clientActive_ = false;
      switch (failure->refusal) {
        case Refusal::kDisabled:
          disabled_ = true;  // allowed, and the geolocator reports Disabled
          break;
        case Refusal::kDenied:
          answer = AccessStatus::Denied;
          break;
        case Refusal::kFailed:
        case Refusal::kNoService:
          status = AsyncStatus::Error;
          answer = AccessStatus::Unspecified;
          code = failure->code;
          break;
      }
    }
    endings.reserve(waiters.size());
    for (const auto& op : waiters) {
      if (op->StartedLocked()) {
        endings.push_back(op->EndLocked(status, answer, code));
      }
    }
    if (leases_ == 0 && clientExists) {
      idleAt_ = Clock::now() + kIdleStop;
    }
  }
  for (Ending& ending : endings) {
    RunOnPool(std::move(ending));
  }
  const std::scoped_lock lock(mutex_);
  return !permissionWaiters_.empty();
}

bool SharedService::QueriesUnserved() {
  const std::scoped_lock lock(mutex_);
  return !queries_.empty() && !clientActive_;
}

void SharedService::ClientLost() {
  const std::scoped_lock lock(mutex_);
  clientActive_ = false;
}

void SharedService::Deliver(const Fix& received) {
  std::vector<Ending> answered;
  {
    const std::scoped_lock lock(mutex_);
    fixesReceived_.fetch_add(1, std::memory_order_relaxed);
    const Fix fix = latest_ != nullptr ? Reannounced(latest_->fix(), received) : received;
    const auto position = std::make_shared<Position>(fix);
    latest_ = position;
    answered.reserve(queries_.size());
    for (auto it = queries_.begin(); it != queries_.end();) {
      const std::shared_ptr<PositionOp> op = it->second;
      ++it;  // ending it takes it off the list
      // An op that refuses this fix stays listed for a later one or its deadline.
      if (op->Accepts(fix)) {
        answered.push_back(op->EndLocked(AsyncStatus::Completed, position, kOk));
      }
    }
  }
  // Run outside the lock, so a handler may call back into this service without deadlocking on
  // mutex_.
  for (Ending& ending : answered) {
    ending.Run();
  }
}

}  // namespace orvane::geoclue
