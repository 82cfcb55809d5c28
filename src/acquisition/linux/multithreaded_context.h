// The one context of a platform without apartments: every thread belongs to it.
#pragma once

#include <memory>

#include "acquisition/location_platform.h"
#include "common/no_destructor.h"

namespace orvane {

class MultithreadedContext final : public ExecutionContext {
 public:
  [[nodiscard]] bool IsCurrent() const override { return true; }
  [[nodiscard]] bool IsMultithreaded() const override { return true; }
  HResult Invoke(PoolCallback callback, void* context) noexcept override {
    callback(context);
    return kOk;
  }

  // Never destroyed: pool threads may capture it during exit.
  static const std::shared_ptr<ExecutionContext>& Instance() {
    static NoDestructor<std::shared_ptr<ExecutionContext>> instance(
        std::make_shared<MultithreadedContext>());
    return instance.get();
  }
};

}  // namespace orvane
