// The per-request record shared by the native methods, the acquisition task and
// result delivery.
#pragma once

#include <jni.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "acquisition/async_action.h"
#include "acquisition/live_objects.h"
#include "acquisition/location_platform.h"

namespace orvane {

struct Request {
  Request() noexcept { LiveObjects::requests.fetch_add(1); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request(Request&&) = delete;
  Request& operator=(Request&&) = delete;
  ~Request() { LiveObjects::requests.fetch_sub(1); }

  // Modified UTF-8 bytes of the Java identifier, without the terminating zero.
  std::string requestId;
  jobject callbackTarget = nullptr;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> completed{false};
  std::mutex mutex;
  // Guarded by mutex.
  std::shared_ptr<AsyncAction> action;
  std::shared_ptr<PositionOperation> cachedOperation;
  std::shared_ptr<PositionOperation> freshOperation;
};

}  // namespace orvane
