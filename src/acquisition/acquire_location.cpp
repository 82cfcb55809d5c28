#include "acquisition/acquire_location.h"

#include <limits>
#include <mutex>

#include "acquisition/async_task.h"
#include "jni/delivery.h"

namespace orvane {

namespace {

constexpr const char* kDenied = "denied";
constexpr const char* kDisabled = "disabled";
constexpr const char* kTimeout = "timeout";
constexpr const char* kUnavailable = "unavailable";
constexpr const char* kCancelled = "cancelled";

// Starts a query under the request's mutex, so nativeCancel sees either no
// query or the stored one, and keeps the task's own reference to it.
std::shared_ptr<PositionOperation> StartQuery(Request& request, Geolocator& geolocator,
                                              std::shared_ptr<PositionOperation> Request::*slot,
                                              TimeSpan maximumAge, TimeSpan timeout) {
  const std::scoped_lock lock(request.mutex);
  request.*slot = geolocator.GetGeopositionAsync(maximumAge, timeout);
  return request.*slot;
}

// The action is the coroutine's first parameter: its promise reports to it.
Task RunAcquisition(std::shared_ptr<AsyncAction> action, std::shared_ptr<Request> request,
                    std::int64_t timeoutMs) {
  Request& req = *request;
  try {
    // The awaiter owns the permission operation: it is released with this statement.
    const AccessStatus access = co_await AccessAwaiter(platform::RequestAccessAsync(), *action);
    if (access != AccessStatus::Allowed) {
      CompleteRequest(req, kDenied, true);
      co_return;
    }

    co_await ResumeOnPool(*action);

    const std::shared_ptr<Geolocator> geolocator = platform::CreateGeolocator();
    if (geolocator->LocationStatus() == PositionStatus::Disabled) {
      CompleteRequest(req, kDisabled, true);
      co_return;
    }

    const std::shared_ptr<PositionOperation> cached =
        StartQuery(req, *geolocator, &Request::cachedOperation, kCachedMaximumAge, kCachedTimeout);
    try {
      const std::shared_ptr<Geoposition> position = BlockingGet(*cached);
      ReportCandidate(req, "cached", *position);
    } catch (const hresult_canceled&) {
      CompleteRequest(req, kCancelled, false);
      co_return;
    } catch (const hresult_error&) {
      // A cached query that fails while running is no reason to give up.
    }

    const std::shared_ptr<PositionOperation> fresh =
        StartQuery(req, *geolocator, &Request::freshOperation, 0, FreshQueryTimeout(timeoutMs));
    {
      const std::shared_ptr<Geoposition> position = BlockingGet(*fresh);
      ReportCandidate(req, "fresh", *position);
    }
    CompleteRequest(req, kTimeout, true);
  } catch (const hresult_canceled&) {
    CompleteRequest(req, kCancelled, false);
  } catch (const hresult_error& error) {
    CompleteRequest(req, error.code() == kAccessDenied ? kDenied : kUnavailable, true);
  } catch (...) {
    CompleteRequest(req, kUnavailable, true);
  }
}

}  // namespace

TimeSpan FreshQueryTimeout(std::int64_t timeoutMs) noexcept {
  constexpr std::int64_t kMax = std::numeric_limits<TimeSpan>::max();
  constexpr std::int64_t kMin = std::numeric_limits<TimeSpan>::min();
  if (timeoutMs > kMax / kTicksPerMillisecond) {
    return kMax;
  }
  if (timeoutMs < kMin / kTicksPerMillisecond) {
    return kMin;
  }
  return timeoutMs * kTicksPerMillisecond;
}

std::shared_ptr<AsyncAction> AcquireLocation(std::shared_ptr<Request> request,
                                             std::int64_t timeoutMs) {
  auto action = std::make_shared<AsyncAction>();
  RunAcquisition(action, std::move(request), timeoutMs);
  return action;
}

}  // namespace orvane
