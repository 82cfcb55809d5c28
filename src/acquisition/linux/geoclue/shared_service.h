// The service every thread shares: the waiting requests, the latest fix, the
// geolocators' leases, and the service thread's life. Requests come in from
// any thread; the service thread reaches it only through LoopPort.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "acquisition/linux/geoclue/geoclue_service.h"
#include "acquisition/linux/geoclue/loop_port.h"
#include "acquisition/linux/geoclue/operations.h"

namespace orvane::geoclue {

// The detached service thread captures this, and operations are built on mutex_, so the object can
// be neither copied nor moved and must outlive them; its destructor neither stops nor joins the
// thread.
class SharedService final : public LoopPort, public OperationOwner {
 public:
  SharedService() = default;
  SharedService(const SharedService&) = delete;
  SharedService& operator=(const SharedService&) = delete;
  SharedService(SharedService&&) = delete;
  SharedService& operator=(SharedService&&) = delete;
  ~SharedService() = default;

  std::shared_ptr<AccessOperation> RequestAccess();
  std::shared_ptr<PositionOperation> Query(TimeSpan maximumAge, TimeSpan timeout);
  void AddGeolocator() noexcept;
  void ReleaseGeolocator() noexcept;
  PositionStatus LocationStatus();
  [[nodiscard]] Counters GetCounters() const noexcept;

  // LoopPort
  std::optional<Work> TakeWork(Clock::time_point now, bool clientBusy) override;
  bool StartNeeded() override;
  bool AccessAnswered(std::optional<Outcome> failure, bool clientExists) override;
  bool QueriesUnserved() override;
  void ClientLost() override;
  void Deliver(const Fix& fix) override;
  void CountCall() noexcept override { callsSent_.fetch_add(1, std::memory_order_relaxed); }

  // OperationOwner
  void AccessEndedLocked(AccessOp& op) noexcept override;
  void QueryEndedLocked(PositionOp& op) noexcept override;

 private:
  // These three expect the caller to hold mutex_ and do not take it themselves.
  void EnsureThreadLocked();
  void WakeLocked() noexcept;
  void ReleaseLeaseLocked() noexcept;

  // Guards the fields from here to lastQueryId_; the counters below need no lock.
  std::mutex mutex_;
  bool threadRunning_ = false;
  int wakeFd_ = -1;  // the running service thread's
  bool startWanted_ = false;
  bool clientActive_ = false;
  bool disabled_ = false;
  // Geolocators plus access requests that have not returned theirs; queries take none.
  long leases_ = 0;
  std::optional<Clock::time_point> idleAt_;
  std::shared_ptr<Position> latest_;
  std::vector<std::shared_ptr<AccessOp>> permissionWaiters_;
  // A listed query has an entry here and one in deadlines_, under the same id; the set's order
  // puts the earliest deadline first.
  std::map<std::uint64_t, std::shared_ptr<PositionOp>> queries_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
  // Ids start at 1, so an op whose id is 0 was never listed.
  std::uint64_t lastQueryId_ = 0;

  // Tallies only: relaxed increments order nothing else, and a GetCounters snapshot may mix
  // moments.
  std::atomic<std::uint64_t> callsSent_{0};
  std::atomic<std::uint64_t> fixesReceived_{0};
  std::atomic<std::uint64_t> threadsStarted_{0};
};

}  // namespace orvane::geoclue
