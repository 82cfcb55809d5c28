// The acquisition task's action: the handle nativeStart keeps so that
// nativeCancel can mark the task cancelled. Cancel only marks it; the task
// checks the mark before each of its asynchronous waits.
#pragma once

#include <atomic>

#include "acquisition/live_objects.h"
#include "acquisition/location_platform.h"

namespace orvane {

class AsyncAction final : public AsyncInfo {
 public:
  AsyncAction() noexcept { LiveObjects::actions.fetch_add(1); }
  AsyncAction(const AsyncAction&) = delete;
  AsyncAction& operator=(const AsyncAction&) = delete;
  AsyncAction(AsyncAction&&) = delete;
  AsyncAction& operator=(AsyncAction&&) = delete;
  ~AsyncAction() override { LiveObjects::actions.fetch_sub(1); }

  [[nodiscard]] AsyncStatus Status() const override { return status_.load(); }

  HResult Cancel() noexcept override {
    Leave(AsyncStatus::Canceled);
    return kOk;
  }

  // Started becomes `status`; a status already left behind stays.
  void Leave(AsyncStatus status) noexcept {
    AsyncStatus expected = AsyncStatus::Started;
    status_.compare_exchange_strong(expected, status);
  }

 private:
  std::atomic<AsyncStatus> status_{AsyncStatus::Started};
};

}  // namespace orvane
