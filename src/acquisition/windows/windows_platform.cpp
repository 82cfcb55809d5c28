// The windows adapter: the seam over the raw Windows Runtime ABI and COM.
// Every interface pointer is held by a ComPtr; every failing HRESULT is raised
// through ThrowHResult, so the task sees the same failure kinds everywhere.
#include <objbase.h>
#include <roapi.h>
#include <windows.h>
#include <winstring.h>

#include <atomic>
#include <cwchar>
#include <memory>
#include <new>
#include <utility>

#include "acquisition/location_platform.h"
#include "acquisition/windows/com_ptr.h"
#include "acquisition/windows/live_counts.h"
#include "acquisition/windows/winrt_abi.h"

namespace orvane {

namespace {

// Takes the interface an out-parameter call returns. A success without an
// object would only crash later, so it is a failure here.
template <class T, class Call>
ComPtr<T> Receive(Call&& call) {
  T* raw = nullptr;
  const HRESULT hr = std::forward<Call>(call)(&raw);
  ComPtr<T> owner = ComPtr<T>::Adopt(raw);
  ThrowIfFailed(hr);
  if (!owner) {
    ThrowHResult(E_POINTER);
  }
  return owner;
}

template <class T, class Source>
ComPtr<T> Query(const ComPtr<Source>& source) {
  return Receive<T>(
      [&](T** out) { return source->QueryInterface(T::kIid, reinterpret_cast<void**>(out)); });
}

// --- completion handlers ----------------------------------------------------

// The object the service calls when an operation completes. It is agile and
// aggregates the free-threaded marshaler, as free-threaded delegates do: a
// service that marshals it, even within the process, still calls it on its own
// thread instead of in the apartment that registered it. The core decides
// where the task goes on.
template <class TResult>
class CompletedHandler final : public abi::IAsyncOperationCompletedHandler<TResult> {
 public:
  using Interface = abi::IAsyncOperationCompletedHandler<TResult>;

  static ComPtr<CompletedHandler> Make(CompletionHandler handler) {
    auto* raw = new CompletedHandler(std::move(handler));
    auto owner = ComPtr<CompletedHandler>::Adopt(raw);
    ThrowIfFailed(CoCreateFreeThreadedMarshaler(raw->Outer(), raw->marshaler_.put()));
    return owner;
  }
  CompletedHandler(const CompletedHandler&) = delete;
  CompletedHandler& operator=(const CompletedHandler&) = delete;
  CompletedHandler(CompletedHandler&&) = delete;
  CompletedHandler& operator=(CompletedHandler&&) = delete;
  ~CompletedHandler() { live_counts::handlers.fetch_sub(1); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    if (iid == Interface::kIid || iid == abi::kIidIUnknown || iid == abi::kIidIAgileObject) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    if (iid == abi::kIidIMarshal && marshaler_) {
      return marshaler_->QueryInterface(iid, object);
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return count_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = count_.fetch_sub(1) - 1;
    if (left == 0) {
      delete this;
    }
    return left;
  }

  HRESULT STDMETHODCALLTYPE Invoke(abi::IAsyncOperation<TResult>* operation,
                                   abi::AsyncStatus status) override {
    // The service may let go of both while the handler runs, and the handler
    // may end the task that holds the operation.
    const ComPtr<CompletedHandler> self(this);
    const ComPtr<abi::IAsyncOperation<TResult>> keep(operation);
    try {
      handler_(static_cast<AsyncStatus>(status));
    } catch (...) {
      return E_UNEXPECTED;  // nothing may unwind into the service
    }
    return S_OK;
  }

 private:
  explicit CompletedHandler(CompletionHandler handler) noexcept : handler_(std::move(handler)) {
    live_counts::handlers.fetch_add(1);
  }

  ::IUnknown* Outer() noexcept { return static_cast<Interface*>(this); }

  std::atomic<ULONG> count_{1};
  CompletionHandler handler_;
  // The marshaler's inner object: it answers IMarshal for this one.
  ComPtr<::IUnknown> marshaler_;
};

// --- fixes ------------------------------------------------------------------

class WinGeopoint final : public Geopoint {
 public:
  explicit WinGeopoint(ComPtr<abi::IGeopoint> point) noexcept : point_(std::move(point)) {}

  BasicGeoposition Position() override {
    abi::BasicGeoposition position{};
    ThrowIfFailed(point_->get_Position(&position));
    return BasicGeoposition{position.Latitude, position.Longitude, position.Altitude};
  }

 private:
  ComPtr<abi::IGeopoint> point_;
};

class WinGeocoordinate final : public Geocoordinate {
 public:
  explicit WinGeocoordinate(ComPtr<abi::IGeocoordinate> coordinate) noexcept
      : coordinate_(std::move(coordinate)) {}

  UniversalTime Timestamp() override {
    abi::DateTime timestamp{};
    ThrowIfFailed(coordinate_->get_Timestamp(&timestamp));
    return timestamp.UniversalTime;
  }

  double Accuracy() override {
    double accuracy = 0;
    ThrowIfFailed(coordinate_->get_Accuracy(&accuracy));
    return accuracy;
  }

  std::shared_ptr<Geopoint> Point() override {
    const auto withPoint = Query<abi::IGeocoordinateWithPoint>(coordinate_);
    auto point =
        Receive<abi::IGeopoint>([&](abi::IGeopoint** out) { return withPoint->get_Point(out); });
    return std::make_shared<WinGeopoint>(std::move(point));
  }

 private:
  ComPtr<abi::IGeocoordinate> coordinate_;
};

class WinGeoposition final : public Geoposition {
 public:
  explicit WinGeoposition(ComPtr<abi::IGeoposition> position) noexcept
      : position_(std::move(position)) {}

  std::shared_ptr<Geocoordinate> Coordinate() override {
    auto coordinate = Receive<abi::IGeocoordinate>(
        [&](abi::IGeocoordinate** out) { return position_->get_Coordinate(out); });
    return std::make_shared<WinGeocoordinate>(std::move(coordinate));
  }

 private:
  ComPtr<abi::IGeoposition> position_;
};

// --- operations -------------------------------------------------------------

template <class TResult, class TAbi>
class WinOperation : public AsyncOperation<TResult> {
 public:
  explicit WinOperation(ComPtr<abi::IAsyncOperation<TAbi>> operation)
      : operation_(std::move(operation)), info_(Query<abi::IAsyncInfo>(operation_)) {}

  [[nodiscard]] AsyncStatus Status() const override {
    abi::AsyncStatus status = abi::AsyncStatus::Started;
    ThrowIfFailed(info_->get_Status(&status));
    return static_cast<AsyncStatus>(status);
  }

  HResult Cancel() noexcept override { return info_->Cancel(); }

  void SetCompleted(CompletionHandler handler) override {
    // The operation takes its own reference; ours ends with this scope.
    const auto completed = CompletedHandler<TAbi>::Make(std::move(handler));
    ThrowIfFailed(operation_->put_Completed(completed.get()));
  }

 protected:
  [[nodiscard]] const ComPtr<abi::IAsyncOperation<TAbi>>& operation() const noexcept {
    return operation_;
  }

 private:
  ComPtr<abi::IAsyncOperation<TAbi>> operation_;
  ComPtr<abi::IAsyncInfo> info_;
};

class WinAccessOperation final : public WinOperation<AccessStatus, abi::AccessStatusResult> {
 public:
  using WinOperation::WinOperation;

  AccessStatus GetResults() override {
    abi::GeolocationAccessStatus access = abi::GeolocationAccessStatus::Unspecified;
    ThrowIfFailed(operation()->GetResults(&access));
    return static_cast<AccessStatus>(access);
  }
};

class WinPositionOperation final
    : public WinOperation<std::shared_ptr<Geoposition>, abi::GeopositionResult> {
 public:
  using WinOperation::WinOperation;

  std::shared_ptr<Geoposition> GetResults() override {
    auto position = Receive<abi::IGeoposition>(
        [&](abi::IGeoposition** out) { return operation()->GetResults(out); });
    return std::make_shared<WinGeoposition>(std::move(position));
  }
};

class WinGeolocator final : public Geolocator {
 public:
  explicit WinGeolocator(ComPtr<abi::IGeolocator> geolocator) noexcept
      : geolocator_(std::move(geolocator)) {}

  PositionStatus LocationStatus() override {
    abi::PositionStatus status = abi::PositionStatus::NotAvailable;
    ThrowIfFailed(geolocator_->get_LocationStatus(&status));
    return static_cast<PositionStatus>(status);
  }

  std::shared_ptr<PositionOperation> GetGeopositionAsync(TimeSpan maximumAge,
                                                         TimeSpan timeout) override {
    auto operation = Receive<abi::IGeopositionOperation>([&](abi::IGeopositionOperation** out) {
      return geolocator_->GetGeopositionAsyncWithAgeAndTimeout(abi::TimeSpan{maximumAge},
                                                               abi::TimeSpan{timeout}, out);
    });
    return std::make_shared<WinPositionOperation>(std::move(operation));
  }

 private:
  ComPtr<abi::IGeolocator> geolocator_;
};

// --- activation -------------------------------------------------------------

// Keeps the MTA alive for the rest of the process, so that pool threads are in
// it (the implicit MTA): a thread in no apartment cannot make the context call
// or activate a class. The cookie is never given back.
HRESULT HoldMultithreadedApartment() noexcept {
  CO_MTA_USAGE_COOKIE cookie = nullptr;
  return CoIncrementMTAUsage(&cookie);
}

// A reference to constant text: no allocation, so nothing to fail or leak.
// The text must outlive it and end with a null character.
class HStringReference {
 public:
  explicit HStringReference(const wchar_t* text) {
    ThrowIfFailed(WindowsCreateStringReference(text, static_cast<UINT32>(std::wcslen(text)),
                                               &header_, &string_));
    live_counts::strings.fetch_add(1);
  }
  HStringReference(const HStringReference&) = delete;
  HStringReference& operator=(const HStringReference&) = delete;
  HStringReference(HStringReference&&) = delete;
  HStringReference& operator=(HStringReference&&) = delete;
  ~HStringReference() {
    WindowsDeleteString(string_);
    live_counts::strings.fetch_sub(1);
  }

  [[nodiscard]] HSTRING get() const noexcept { return string_; }

 private:
  HSTRING_HEADER header_{};
  HSTRING string_ = nullptr;
};

template <class T>
ComPtr<T> GetGeolocatorFactory() {
  const HStringReference name(abi::kGeolocatorClassName);
  const auto activate = [&](T** out) {
    return RoGetActivationFactory(name.get(), T::kIid, reinterpret_cast<void**>(out));
  };
  T* raw = nullptr;
  HRESULT hr = activate(&raw);
  ComPtr<T> factory = ComPtr<T>::Adopt(raw);
  if (hr == CO_E_NOTINITIALIZED) {
    // A thread in no apartment: the MTA that SubmitToPool holds could not be
    // had. Hold it now and try once more.
    ThrowIfFailed(HoldMultithreadedApartment());
    return Receive<T>(activate);
  }
  ThrowIfFailed(hr);
  if (!factory) {
    ThrowHResult(E_POINTER);
  }
  return factory;
}

// --- contexts ---------------------------------------------------------------

// A thread that entered the neutral apartment from a single-threaded one is
// still that apartment's thread: work for it cannot run on any other.
bool IsSingleThreaded(APTTYPE type, APTTYPEQUALIFIER qualifier) noexcept {
  return type == APTTYPE_STA || type == APTTYPE_MAINSTA ||
         (type == APTTYPE_NA &&
          (qualifier == APTTYPEQUALIFIER_NA_ON_STA || qualifier == APTTYPEQUALIFIER_NA_ON_MAINSTA));
}

class ComContext final : public ExecutionContext {
 public:
  ComContext(ComPtr<abi::IContextCallback> callback, ULONG_PTR token, bool multithreaded) noexcept
      : callback_(std::move(callback)), token_(token), multithreaded_(multithreaded) {}

  [[nodiscard]] bool IsCurrent() const override {
    ULONG_PTR token = 0;
    return SUCCEEDED(CoGetContextToken(&token)) && token == token_;
  }

  [[nodiscard]] bool IsMultithreaded() const override { return multithreaded_; }

  HResult Invoke(PoolCallback callback, void* context) noexcept override {
    Call call{callback, context, false};
    abi::ComCallData data{0, 0, &call};
    const auto enter = [&] {
      return callback_->ContextCallback(&ComContext::Enter, &data,
                                        abi::kIidICallbackWithNoReentrancyToApplicationSta,
                                        abi::kContextCallbackMethod, nullptr);
    };
    HRESULT hr = enter();
    if (hr == CO_E_NOTINITIALIZED && !call.ran && SUCCEEDED(HoldMultithreadedApartment())) {
      // A pool thread in no apartment, as for activation: the MTA that
      // SubmitToPool holds could not be had. Hold it now and try once more.
      hr = enter();
    }
    if (call.ran) {
      return kOk;  // whatever the call reports, the callback must not run twice
    }
    return FAILED(hr) ? hr : E_UNEXPECTED;
  }

 private:
  struct Call {
    PoolCallback callback;
    void* context;
    bool ran;
  };

  static HRESULT STDMETHODCALLTYPE Enter(abi::ComCallData* data) {
    auto* call = static_cast<Call*>(data->pUserDefined);
    call->ran = true;
    call->callback(call->context);
    return S_OK;
  }

  ComPtr<abi::IContextCallback> callback_;
  // Identifies the context while callback_ keeps it alive.
  ULONG_PTR token_;
  bool multithreaded_;
};

// --- pool -------------------------------------------------------------------

struct PoolWork {
  PoolCallback callback;
  void* context;
};

void CALLBACK RunPoolWork(PTP_CALLBACK_INSTANCE /*instance*/, PVOID parameter) {
  const PoolWork work = *static_cast<PoolWork*>(parameter);
  delete static_cast<PoolWork*>(parameter);
  work.callback(work.context);
}

}  // namespace

namespace platform {

HResult InitializeApartment() noexcept { return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }

void UninitializeApartment() noexcept { CoUninitialize(); }

std::shared_ptr<AccessOperation> RequestAccessAsync() {
  const auto statics = GetGeolocatorFactory<abi::IGeolocatorStatics>();
  auto operation = Receive<abi::IAccessStatusOperation>(
      [&](abi::IAccessStatusOperation** out) { return statics->RequestAccessAsync(out); });
  return std::make_shared<WinAccessOperation>(std::move(operation));
}

std::shared_ptr<Geolocator> CreateGeolocator() {
  const auto factory = GetGeolocatorFactory<abi::IActivationFactory>();
  const auto instance = Receive<abi::IInspectable>(
      [&](abi::IInspectable** out) { return factory->ActivateInstance(out); });
  return std::make_shared<WinGeolocator>(Query<abi::IGeolocator>(instance));
}

std::shared_ptr<ExecutionContext> CaptureContext() {
  auto callback = Receive<abi::IContextCallback>([](abi::IContextCallback** out) {
    return CoGetObjectContext(abi::IContextCallback::kIid, reinterpret_cast<void**>(out));
  });
  APTTYPE type = APTTYPE_STA;
  APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
  ThrowIfFailed(CoGetApartmentType(&type, &qualifier));
  ULONG_PTR token = 0;
  ThrowIfFailed(CoGetContextToken(&token));
  return std::make_shared<ComContext>(std::move(callback), token,
                                      !IsSingleThreaded(type, qualifier));
}

HResult SubmitToPool(PoolCallback callback, void* context) noexcept {
  // Before the first pool thread runs: a failure here is met again, and
  // handled, by activation on that thread.
  static const bool mtaHeld = SUCCEEDED(HoldMultithreadedApartment());
  static_cast<void>(mtaHeld);
  auto* work = new (std::nothrow) PoolWork{callback, context};
  if (work == nullptr) {
    return kOutOfMemory;
  }
  if (TrySubmitThreadpoolCallback(&RunPoolWork, work, nullptr) == FALSE) {
    const HResult hr = HResultFromWin32(GetLastError());
    delete work;
    // Without an error code the failure would read as success, and the task
    // would wait for a pool thread that never comes.
    return Failed(hr) ? hr : kFail;
  }
  return kOk;
}

// The system pool sizes itself by what its threads do; it needs no word.
void BeginBlockingWait() noexcept {}

void EndBlockingWait() noexcept {}

}  // namespace platform
}  // namespace orvane

#ifdef ORVANE_EXPORT_LIVE_COUNTS
extern "C" __declspec(dllexport) void OrvaneLiveCounts(long* handlers, long* strings) {
  *handlers = orvane::live_counts::handlers.load();
  *strings = orvane::live_counts::strings.load();
}
#endif
