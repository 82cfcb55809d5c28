// Process-wide map from identifier bytes to the live request, so that
// nativeCancel can find what nativeStart started.
#pragma once

#include <memory>
#include <string>

#include "request/request.h"

namespace orvane {

// Adds or replaces the entry under request->requestId.
void RegisterRequest(const std::shared_ptr<Request>& request);
// A copy of the registered reference, or empty. Never inserts.
std::shared_ptr<Request> FindRequest(const std::string& identifier);
// Erases the entry under request.requestId only if it still refers to request:
// a later request under the same identifier stays cancellable.
void UnregisterRequest(const Request& request) noexcept;
// Number of entries; for tests and diagnostics.
std::size_t RegisteredRequestCount() noexcept;

}  // namespace orvane
