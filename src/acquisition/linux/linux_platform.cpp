// The linux adapter: no COM, so every thread is in one multithreaded context
// and apartment set-up always succeeds; work goes to the shared thread pool.
// The location service is GeoClue2 when the library is built with it.
#include "acquisition/linux/multithreaded_context.h"
#include "acquisition/linux/thread_pool.h"
#include "acquisition/location_platform.h"
#ifdef ORVANE_WITH_GEOCLUE
#include "acquisition/linux/geoclue/geoclue_service.h"
#endif

namespace orvane::platform {

HResult InitializeApartment() noexcept { return kOk; }

void UninitializeApartment() noexcept {}

#ifdef ORVANE_WITH_GEOCLUE
std::shared_ptr<AccessOperation> RequestAccessAsync() { return geoclue::RequestAccessAsync(); }

std::shared_ptr<Geolocator> CreateGeolocator() { return geoclue::CreateGeolocator(); }
#else
// Built without a location service: activation fails as it does on Windows
// when the runtime class is not registered.
std::shared_ptr<AccessOperation> RequestAccessAsync() { ThrowHResult(kClassNotRegistered); }

std::shared_ptr<Geolocator> CreateGeolocator() { ThrowHResult(kClassNotRegistered); }
#endif

std::shared_ptr<ExecutionContext> CaptureContext() { return MultithreadedContext::Instance(); }

HResult SubmitToPool(PoolCallback callback, void* context) noexcept {
  return ThreadPool::Shared().Submit(callback, context);
}

void BeginBlockingWait() noexcept { ThreadPool::BeginBlockingWait(); }

void EndBlockingWait() noexcept { ThreadPool::EndBlockingWait(); }

}  // namespace orvane::platform
