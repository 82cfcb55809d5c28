// Binary declarations of the few Windows Runtime and COM interfaces the adapter
// uses. The SDK's Windows.Devices.Geolocation headers are not available to the
// cross build, so these are written slot by slot from the published metadata:
// the order of the virtual functions is the vtable, and each IID must be exact.
// A slip here compiles and passes against a fake built from the same text, then
// crashes on Windows; the parameterized IIDs are recomputed by a unit test.
//
// Everything lives in orvane::abi: mingw's headers put AsyncStatus values and
// their own IActivationFactory into the global scope.
#pragma once

#include <hstring.h>
#include <unknwn.h>
#include <windows.h>

#include <cstdint>

namespace orvane::abi {

// 00000000-0000-0000-c000-000000000046
inline constexpr GUID kIidIUnknown = {
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// 94ea2b94-e9cc-49e0-c0ff-ee64ca8f5b90: a marker, no methods. An object that
// answers it may be called from any apartment without marshalling.
inline constexpr GUID kIidIAgileObject = {
    0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
// 00000003-0000-0000-c000-000000000046
inline constexpr GUID kIidIMarshal = {
    0x00000003, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// 0a299774-3e4e-fc42-1d9d-72cee105ca57: the call that a context callback
// simulates; keeps the callback from re-entering an application STA at random.
inline constexpr GUID kIidICallbackWithNoReentrancyToApplicationSta = {
    0x0a299774, 0x3e4e, 0xfc42, {0x1d, 0x9d, 0x72, 0xce, 0xe1, 0x05, 0xca, 0x57}};
inline constexpr int kContextCallbackMethod = 5;

// --- value types ------------------------------------------------------------

enum class AsyncStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };
enum class GeolocationAccessStatus : std::int32_t { Unspecified = 0, Allowed = 1, Denied = 2 };
enum class PositionStatus : std::int32_t {
  Ready = 0,
  Initializing = 1,
  NoData = 2,
  Disabled = 3,
  NotInitialized = 4,
  NotAvailable = 5,
};
enum class PositionAccuracy : std::int32_t { Default = 0, High = 1 };
enum class TrustLevel : std::int32_t { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };

struct TimeSpan {
  std::int64_t Duration;  // 100 ns ticks
};
struct DateTime {
  std::int64_t UniversalTime;  // 100 ns ticks since 1601-01-01 UTC
};
struct BasicGeoposition {
  double Latitude;
  double Longitude;
  double Altitude;
};
struct EventRegistrationToken {
  std::int64_t value;
};

static_assert(sizeof(AsyncStatus) == 4 && sizeof(PositionStatus) == 4);
static_assert(sizeof(TimeSpan) == 8 && sizeof(DateTime) == 8);
static_assert(sizeof(BasicGeoposition) == 24);

// --- interfaces -------------------------------------------------------------
// Slots 0-2 are IUnknown; IInspectable adds slots 3-5.

struct IInspectable : ::IUnknown {
  // af86e2e0-b12d-4c6a-9c5a-d7aa65101e90
  static constexpr GUID kIid = {
      0xaf86e2e0, 0xb12d, 0x4c6a, {0x9c, 0x5a, 0xd7, 0xaa, 0x65, 0x10, 0x1e, 0x90}};
  virtual HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, GUID** iids) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* className) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* trustLevel) = 0;
};

struct IActivationFactory : IInspectable {
  // 00000035-0000-0000-c000-000000000046
  static constexpr GUID kIid = {
      0x00000035, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  virtual HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) = 0;
};

struct IAsyncInfo : IInspectable {
  // 00000036-0000-0000-c000-000000000046
  static constexpr GUID kIid = {
      0x00000036, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* errorCode) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// IIDs of the instantiations used: see the specialisations below.
template <class TResult>
struct AsyncOperationIids;

template <class TResult>
struct IAsyncOperation;

// Derives from IUnknown only: Invoke is slot 3.
template <class TResult>
struct IAsyncOperationCompletedHandler : ::IUnknown {
  static constexpr GUID kIid = AsyncOperationIids<TResult>::kHandler;
  virtual HRESULT STDMETHODCALLTYPE Invoke(IAsyncOperation<TResult>* asyncInfo,
                                           AsyncStatus status) = 0;
};

template <class TResult>
struct IAsyncOperation : IInspectable {
  static constexpr GUID kIid = AsyncOperationIids<TResult>::kOperation;
  virtual HRESULT STDMETHODCALLTYPE
  put_Completed(IAsyncOperationCompletedHandler<TResult>* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  get_Completed(IAsyncOperationCompletedHandler<TResult>** handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResults(TResult* results) = 0;
};

struct IGeopoint : IInspectable {
  // 6bfa00eb-e56e-49bb-9caf-cbaa78a8bcef
  static constexpr GUID kIid = {
      0x6bfa00eb, 0xe56e, 0x49bb, {0x9c, 0xaf, 0xcb, 0xaa, 0x78, 0xa8, 0xbc, 0xef}};
  virtual HRESULT STDMETHODCALLTYPE get_Position(BasicGeoposition* value) = 0;
};

struct IGeocoordinate : IInspectable {
  // ee21a3aa-976a-4c70-803d-083ea55bcbc4
  static constexpr GUID kIid = {
      0xee21a3aa, 0x976a, 0x4c70, {0x80, 0x3d, 0x08, 0x3e, 0xa5, 0x5b, 0xcb, 0xc4}};
  // Latitude, Longitude and Altitude are deprecated: read them via Point.
  virtual HRESULT STDMETHODCALLTYPE get_Latitude(double* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Longitude(double* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Altitude(IInspectable** value) = 0;  // IReference<double>
  virtual HRESULT STDMETHODCALLTYPE get_Accuracy(double* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AltitudeAccuracy(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Heading(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Speed(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Timestamp(DateTime* value) = 0;
};

struct IGeocoordinateWithPoint : IInspectable {
  // feea0525-d22c-4d46-b527-0b96066fc7db
  static constexpr GUID kIid = {
      0xfeea0525, 0xd22c, 0x4d46, {0xb5, 0x27, 0x0b, 0x96, 0x06, 0x6f, 0xc7, 0xdb}};
  virtual HRESULT STDMETHODCALLTYPE get_Point(IGeopoint** value) = 0;
};

struct IGeoposition : IInspectable {
  // c18d0454-7d41-4ff7-a957-9dffb4ef7f5b
  static constexpr GUID kIid = {
      0xc18d0454, 0x7d41, 0x4ff7, {0xa9, 0x57, 0x9d, 0xff, 0xb4, 0xef, 0x7f, 0x5b}};
  virtual HRESULT STDMETHODCALLTYPE get_Coordinate(IGeocoordinate** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CivicAddress(IInspectable** value) = 0;
};

// The result types of the two operations, as they cross the ABI.
using GeopositionResult = IGeoposition*;
using AccessStatusResult = GeolocationAccessStatus;

template <>
struct AsyncOperationIids<GeopositionResult> {
  // pinterface({9fc2b0bb-...};rc(Windows.Devices.Geolocation.Geoposition;{c18d0454-...}))
  static constexpr GUID kOperation = {
      0xee73ecf0, 0x099d, 0x57e5, {0x84, 0x07, 0x5b, 0x32, 0xe5, 0xaf, 0x1c, 0xc4}};
  // The same with the handler's {fcdcf02c-...}.
  static constexpr GUID kHandler = {
      0x7668a704, 0x244e, 0x5e12, {0x8d, 0xcb, 0x92, 0xa3, 0x29, 0x9e, 0xba, 0x26}};
};

template <>
struct AsyncOperationIids<AccessStatusResult> {
  // pinterface({9fc2b0bb-...};enum(Windows.Devices.Geolocation.GeolocationAccessStatus;i4))
  static constexpr GUID kOperation = {
      0xde2b24d0, 0xb726, 0x57b1, {0xa7, 0xc5, 0xe5, 0xa1, 0x39, 0x32, 0xb7, 0xde}};
  static constexpr GUID kHandler = {
      0xf3524c93, 0xe5c7, 0x5b88, {0xbe, 0xdb, 0xd3, 0xe6, 0x37, 0xcf, 0xf2, 0x71}};
};

using IGeopositionOperation = IAsyncOperation<GeopositionResult>;
using IGeopositionCompletedHandler = IAsyncOperationCompletedHandler<GeopositionResult>;
using IAccessStatusOperation = IAsyncOperation<AccessStatusResult>;
using IAccessStatusCompletedHandler = IAsyncOperationCompletedHandler<AccessStatusResult>;

struct IGeolocator : IInspectable {
  // a9c3bf62-4524-4989-8aa9-de019d2e551f
  static constexpr GUID kIid = {
      0xa9c3bf62, 0x4524, 0x4989, {0x8a, 0xa9, 0xde, 0x01, 0x9d, 0x2e, 0x55, 0x1f}};
  virtual HRESULT STDMETHODCALLTYPE get_DesiredAccuracy(PositionAccuracy* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DesiredAccuracy(PositionAccuracy value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MovementThreshold(double* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MovementThreshold(double value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ReportInterval(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ReportInterval(UINT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_LocationStatus(PositionStatus* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGeopositionAsync(IGeopositionOperation** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGeopositionAsyncWithAgeAndTimeout(
      TimeSpan maximumAge, TimeSpan timeout, IGeopositionOperation** value) = 0;
  // The event handlers are never used here; only their slots matter.
  virtual HRESULT STDMETHODCALLTYPE add_PositionChanged(::IUnknown* handler,
                                                        EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PositionChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_StatusChanged(::IUnknown* handler,
                                                      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_StatusChanged(EventRegistrationToken token) = 0;
};

struct IGeolocatorStatics : IInspectable {
  // 9a8e7571-2df5-4591-9f87-eb5fd894e9b7
  static constexpr GUID kIid = {
      0x9a8e7571, 0x2df5, 0x4591, {0x9f, 0x87, 0xeb, 0x5f, 0xd8, 0x94, 0xe9, 0xb7}};
  virtual HRESULT STDMETHODCALLTYPE RequestAccessAsync(IAccessStatusOperation** result) = 0;
  // IAsyncOperation<IVectorView<Geoposition>>; unused.
  virtual HRESULT STDMETHODCALLTYPE GetGeopositionHistoryAsync(DateTime startTime,
                                                               IInspectable** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGeopositionHistoryWithDurationAsync(
      DateTime startTime, TimeSpan duration, IInspectable** result) = 0;
};

struct ComCallData {
  DWORD dwDispid;
  DWORD dwReserved;
  void* pUserDefined;
};
using ContextCallFunction = HRESULT(STDMETHODCALLTYPE*)(ComCallData* data);

struct IContextCallback : ::IUnknown {
  // 000001da-0000-0000-c000-000000000046
  static constexpr GUID kIid = {
      0x000001da, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  virtual HRESULT STDMETHODCALLTYPE ContextCallback(ContextCallFunction callback, ComCallData* data,
                                                    REFIID riid, int method,
                                                    ::IUnknown* reserved) = 0;
};

inline constexpr const wchar_t* kGeolocatorClassName = L"Windows.Devices.Geolocation.Geolocator";

}  // namespace orvane::abi
