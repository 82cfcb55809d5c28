// The seam between the portable core and the operating system. The core calls
// nothing platform-specific except what is declared here; each adapter
// (windows, linux, scripted) defines these functions and classes' behaviour.
//
// Conventions every adapter keeps:
// - Handles are std::shared_ptr: counted, released when the last holder lets go.
// - A failing call raises through ThrowHResult (hresult.h); nothing else throws
//   except std::bad_alloc. A handle returned is never null: an adapter whose
//   platform hands back null raises instead (E_POINTER).
// - An asynchronous operation accepts one completion handler. If the operation
//   has already finished, SetCompleted calls the handler at once on the calling
//   thread; otherwise the thread that finishes it calls the handler exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "acquisition/hresult.h"

namespace orvane {

// 100-nanosecond ticks, signed 64-bit.
using TimeSpan = std::int64_t;
// 100-nanosecond ticks since 1601-01-01 00:00:00 UTC.
using UniversalTime = std::int64_t;

enum class AsyncStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };
enum class AccessStatus : std::int32_t { Unspecified = 0, Allowed = 1, Denied = 2 };
enum class PositionStatus : std::int32_t {
  Ready = 0,
  Initializing = 1,
  NoData = 2,
  Disabled = 3,
  NotInitialized = 4,
  NotAvailable = 5,
};

struct BasicGeoposition {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
};

class AsyncInfo {
 public:
  AsyncInfo() = default;
  AsyncInfo(const AsyncInfo&) = delete;
  AsyncInfo& operator=(const AsyncInfo&) = delete;
  AsyncInfo(AsyncInfo&&) = delete;
  AsyncInfo& operator=(AsyncInfo&&) = delete;
  virtual ~AsyncInfo() = default;

  [[nodiscard]] virtual AsyncStatus Status() const = 0;
  // Never throws: a cancellation that fails has nowhere to be reported.
  virtual HResult Cancel() noexcept = 0;
};

using CompletionHandler = std::function<void(AsyncStatus)>;

template <class TResult>
class AsyncOperation : public AsyncInfo {
 public:
  // Once per operation; see the conventions above.
  virtual void SetCompleted(CompletionHandler handler) = 0;
  // The result of a completed operation; raises the operation's failure.
  virtual TResult GetResults() = 0;
};

class Geopoint {
 public:
  Geopoint() = default;
  Geopoint(const Geopoint&) = delete;
  Geopoint& operator=(const Geopoint&) = delete;
  Geopoint(Geopoint&&) = delete;
  Geopoint& operator=(Geopoint&&) = delete;
  virtual ~Geopoint() = default;

  virtual BasicGeoposition Position() = 0;
};

class Geocoordinate {
 public:
  Geocoordinate() = default;
  Geocoordinate(const Geocoordinate&) = delete;
  Geocoordinate& operator=(const Geocoordinate&) = delete;
  Geocoordinate(Geocoordinate&&) = delete;
  Geocoordinate& operator=(Geocoordinate&&) = delete;
  virtual ~Geocoordinate() = default;

  virtual UniversalTime Timestamp() = 0;
  virtual double Accuracy() = 0;
  virtual std::shared_ptr<Geopoint> Point() = 0;
};

class Geoposition {
 public:
  Geoposition() = default;
  Geoposition(const Geoposition&) = delete;
  Geoposition& operator=(const Geoposition&) = delete;
  Geoposition(Geoposition&&) = delete;
  Geoposition& operator=(Geoposition&&) = delete;
  virtual ~Geoposition() = default;

  virtual std::shared_ptr<Geocoordinate> Coordinate() = 0;
};

using AccessOperation = AsyncOperation<AccessStatus>;
using PositionOperation = AsyncOperation<std::shared_ptr<Geoposition>>;

class Geolocator {
 public:
  Geolocator() = default;
  Geolocator(const Geolocator&) = delete;
  Geolocator& operator=(const Geolocator&) = delete;
  Geolocator(Geolocator&&) = delete;
  Geolocator& operator=(Geolocator&&) = delete;
  virtual ~Geolocator() = default;

  virtual PositionStatus LocationStatus() = 0;
  virtual std::shared_ptr<PositionOperation> GetGeopositionAsync(TimeSpan maximumAge,
                                                                 TimeSpan timeout) = 0;
};

using PoolCallback = void (*)(void* context);

// A captured execution context (a COM context on Windows).
class ExecutionContext {
 public:
  ExecutionContext() = default;
  ExecutionContext(const ExecutionContext&) = delete;
  ExecutionContext& operator=(const ExecutionContext&) = delete;
  ExecutionContext(ExecutionContext&&) = delete;
  ExecutionContext& operator=(ExecutionContext&&) = delete;
  virtual ~ExecutionContext() = default;

  // The calling thread belongs to this context.
  [[nodiscard]] virtual bool IsCurrent() const = 0;
  // Any thread of the multithreaded context may run work for it.
  [[nodiscard]] virtual bool IsMultithreaded() const = 0;
  // Runs callback inside this context and returns once it has run, or returns
  // the failure that kept it from running (then callback was not called).
  virtual HResult Invoke(PoolCallback callback, void* context) noexcept = 0;
};

namespace platform {

// Puts the calling thread into a single-threaded apartment; the raw result:
// kOk when this call made the apartment, kFalse when the thread was in one
// already (made by an earlier call, or by the thread's own code).
HResult InitializeApartment() noexcept;
// Balances one successful InitializeApartment on the calling thread.
void UninitializeApartment() noexcept;

std::shared_ptr<AccessOperation> RequestAccessAsync();
std::shared_ptr<Geolocator> CreateGeolocator();

std::shared_ptr<ExecutionContext> CaptureContext();

// Runs callback(context) once on a pool thread that may block; the failure
// code when it could not be queued.
HResult SubmitToPool(PoolCallback callback, void* context) noexcept;

// Work that a pool accepted and then cannot give a thread (the system refuses
// one, and no thread of the pool is left to take it) is called all the same,
// once, on a thread that must not be held long (one about to wait for a query
// of its own, or a submitter). For that call TakePoolRefusal answers true,
// once, to whichever of the work's steps asks first; the work then goes on as
// after a refused submission, so its task ends at once instead of waiting for
// a thread that may never come. A pool that never refuses accepted work needs
// nothing of its own here.
inline thread_local bool t_poolRefusal = false;
inline bool TakePoolRefusal() noexcept { return std::exchange(t_poolRefusal, false); }
// For a pool: calls accepted work that it refuses.
inline void CallRefused(PoolCallback callback, void* context) noexcept {
  t_poolRefusal = true;
  callback(context);
  t_poolRefusal = false;
}

// Arranges callback(context) on the calling thread when it ends. False when it
// cannot be arranged.
bool CallAtThreadExit(PoolCallback callback, void* context) noexcept;

// Bracket a wait that may hold the calling thread for long (a query's
// blocking get), so that a pool whose thread it is runs other work meanwhile.
// No effect on any other thread.
void BeginBlockingWait() noexcept;
void EndBlockingWait() noexcept;

}  // namespace platform
}  // namespace orvane
