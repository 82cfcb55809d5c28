// The acquisition task: permission, service state, the cached query and the
// fresh query of one request, ending in exactly one CompleteRequest.
#pragma once

#include <cstdint>
#include <memory>

#include "acquisition/async_action.h"
#include "acquisition/location_platform.h"
#include "request/request.h"

namespace orvane {

inline constexpr TimeSpan kTicksPerSecond = 10'000'000;
inline constexpr TimeSpan kTicksPerMillisecond = 10'000;
inline constexpr TimeSpan kCachedMaximumAge = 60 * kTicksPerSecond;
inline constexpr TimeSpan kCachedTimeout = 1 * kTicksPerSecond;

// timeoutMs in ticks, saturated at the bounds of TimeSpan.
TimeSpan FreshQueryTimeout(std::int64_t timeoutMs) noexcept;

// Runs on the calling thread until the task first waits, then returns the
// task's action. Raises only when the task cannot be allocated.
std::shared_ptr<AsyncAction> AcquireLocation(std::shared_ptr<Request> request,
                                             std::int64_t timeoutMs);

}  // namespace orvane
