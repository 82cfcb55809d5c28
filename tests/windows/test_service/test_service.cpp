// A scriptable location service, registered in the test prefix as the
// Windows.Devices.Geolocation.Geolocator class. Its objects are laid out by
// hand: each interface is an explicit table of slots written from the binary
// facts, not a C++ class from the adapter's declarations. A declaration of the
// adapter that is off by one slot therefore lands on the wrong function here
// (recorded as a violation, or a wrong value) instead of passing unseen.
#include "test_service.h"

#include <windows.h>
#include <winstring.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "acquisition/hresult.h"
#include "acquisition/location_platform.h"
#include "acquisition/windows/winrt_abi.h"
#include "published.h"

namespace {

namespace abi = orvane::abi;

// The adapter's declarations, and the core's values it converts them to, pinned
// to the published ones.
template <class Published, class... Declared>
constexpr bool Pinned(Published value, Declared... declared) {
  return ((static_cast<std::int32_t>(declared) == static_cast<std::int32_t>(value)) && ...);
}
using PA = published::AsyncStatus;
static_assert(Pinned(PA::Started, abi::AsyncStatus::Started, orvane::AsyncStatus::Started));
static_assert(Pinned(PA::Completed, abi::AsyncStatus::Completed, orvane::AsyncStatus::Completed));
static_assert(Pinned(PA::Canceled, abi::AsyncStatus::Canceled, orvane::AsyncStatus::Canceled));
static_assert(Pinned(PA::Error, abi::AsyncStatus::Error, orvane::AsyncStatus::Error));
using PG = published::GeolocationAccessStatus;
static_assert(Pinned(PG::Unspecified, abi::GeolocationAccessStatus::Unspecified,
                     orvane::AccessStatus::Unspecified));
static_assert(Pinned(PG::Allowed, abi::GeolocationAccessStatus::Allowed,
                     orvane::AccessStatus::Allowed));
static_assert(Pinned(PG::Denied, abi::GeolocationAccessStatus::Denied,
                     orvane::AccessStatus::Denied));
using PP = published::PositionStatus;
static_assert(Pinned(PP::Ready, abi::PositionStatus::Ready, orvane::PositionStatus::Ready));
static_assert(Pinned(PP::Initializing, abi::PositionStatus::Initializing,
                     orvane::PositionStatus::Initializing));
static_assert(Pinned(PP::NoData, abi::PositionStatus::NoData, orvane::PositionStatus::NoData));
static_assert(Pinned(PP::Disabled, abi::PositionStatus::Disabled,
                     orvane::PositionStatus::Disabled));
static_assert(Pinned(PP::NotInitialized, abi::PositionStatus::NotInitialized,
                     orvane::PositionStatus::NotInitialized));
static_assert(Pinned(PP::NotAvailable, abi::PositionStatus::NotAvailable,
                     orvane::PositionStatus::NotAvailable));

// --- scripts ----------------------------------------------------------------

enum class When { Now, Async, Gate, Never, Timeout, Register };
enum class Outcome { Value, Fail, Canceled };
enum class Read { None, Coordinate, Timestamp, Accuracy, Point, Position };
enum class Apartment { None, Mta, Sta };

struct Fix {
  double latitude = 0;
  double longitude = 0;
  double accuracy = 0;
  std::int64_t ticks = 0;
};

struct OperationScript {
  Outcome outcome = Outcome::Value;
  published::GeolocationAccessStatus access = published::GeolocationAccessStatus::Allowed;
  Fix fix;
  HRESULT error = S_OK;
  When when = When::Now;
  std::string gate;
  HRESULT create = S_OK;
  Read read = Read::None;
  HRESULT readError = S_OK;
  bool ignoreCancel = false;  // a service may finish an operation despite Cancel
};

struct Script {
  HRESULT factory = S_OK;
  HRESULT factoryOnce = S_OK;  // only the first activation under this script fails
  HRESULT activation = S_OK;
  bool statics = true;  // false: the factory answers no IGeolocatorStatics
  OperationScript access;
  OperationScript cached;
  OperationScript fresh;
  published::PositionStatus status = published::PositionStatus::Ready;
  HRESULT statusError = S_OK;
  std::string statusGate;
  Apartment threads = Apartment::None;
  // RequestAccessAsync first dispatches the messages queued for its caller, as
  // COM's modal loop does while a single-threaded apartment waits in an
  // outgoing call.
  bool pumpInAccess = false;
};

struct BadScript {
  std::string text;
};

HRESULT ParseHResult(const std::string& text) {
  static const std::map<std::string, HRESULT> kNames = {
      {"S_OK", S_OK},
      {"E_FAIL", E_FAIL},
      {"E_ACCESSDENIED", E_ACCESSDENIED},
      {"E_OUTOFMEMORY", E_OUTOFMEMORY},
      {"E_NOTIMPL", E_NOTIMPL},
      {"E_NOINTERFACE", E_NOINTERFACE},
      // The Geolocation service disabled, as privacy scripts leave it.
      {"ERROR_SERVICE_DISABLED", HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED)},
      {"ERROR_CANCELLED", HRESULT_FROM_WIN32(ERROR_CANCELLED)},
      {"ERROR_TIMEOUT", HRESULT_FROM_WIN32(ERROR_TIMEOUT)},
      {"REGDB_E_CLASSNOTREG", REGDB_E_CLASSNOTREG},
      {"CLASS_E_CLASSNOTAVAILABLE", CLASS_E_CLASSNOTAVAILABLE},
      {"CO_E_NOTINITIALIZED", CO_E_NOTINITIALIZED},
  };
  if (const auto found = kNames.find(text); found != kNames.end()) {
    return found->second;
  }
  unsigned long value = 0;
  if (text.size() > 2 && text.compare(0, 2, "0x") == 0) {
    const auto [end, error] =
        std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
    if (error == std::errc() && end == text.data() + text.size()) {
      return static_cast<HRESULT>(value);
    }
  }
  throw BadScript{"not an HRESULT: " + text};
}

double ParseDouble(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0') {
    throw BadScript{"not a number: " + text};
  }
  return value;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) {
      return parts;
    }
    begin = end + 1;
  }
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

void ParseOutcome(OperationScript& op, const std::string& value, bool isAccess) {
  if (StartsWith(value, "fail:")) {
    op.outcome = Outcome::Fail;
    op.error = ParseHResult(value.substr(5));
  } else if (value == "canceled") {
    op.outcome = Outcome::Canceled;
  } else if (isAccess) {
    static const std::map<std::string, published::GeolocationAccessStatus> kAccess = {
        {"Allowed", published::GeolocationAccessStatus::Allowed},
        {"Denied", published::GeolocationAccessStatus::Denied},
        {"Unspecified", published::GeolocationAccessStatus::Unspecified}};
    const auto found = kAccess.find(value);
    if (found == kAccess.end()) {
      throw BadScript{"not an access answer: " + value};
    }
    op.outcome = Outcome::Value;
    op.access = found->second;
  } else if (StartsWith(value, "fix:")) {
    const std::vector<std::string> fields = Split(value.substr(4), ',');
    if (fields.size() != 4) {
      throw BadScript{"a fix has four fields: " + value};
    }
    op.outcome = Outcome::Value;
    op.fix.latitude = ParseDouble(fields[0]);
    op.fix.longitude = ParseDouble(fields[1]);
    op.fix.accuracy = ParseDouble(fields[2]);
    op.fix.ticks = std::strtoll(fields[3].c_str(), nullptr, 10);
  } else {
    throw BadScript{"not an outcome: " + value};
  }
}

void ParseWhen(OperationScript& op, const std::string& value) {
  if (value == "now") {
    op.when = When::Now;
  } else if (value == "async") {
    op.when = When::Async;
  } else if (value == "never") {
    op.when = When::Never;
  } else if (value == "timeout") {
    op.when = When::Timeout;
  } else if (value == "register") {
    op.when = When::Register;
  } else if (StartsWith(value, "gate:")) {
    op.when = When::Gate;
    op.gate = value.substr(5);
  } else {
    throw BadScript{"not a time: " + value};
  }
}

void ParseRead(OperationScript& op, const std::string& value) {
  static const std::map<std::string, Read> kReads = {{"coordinate", Read::Coordinate},
                                                     {"timestamp", Read::Timestamp},
                                                     {"accuracy", Read::Accuracy},
                                                     {"point", Read::Point},
                                                     {"position", Read::Position}};
  const std::size_t colon = value.find(':');
  const auto found = kReads.find(value.substr(0, colon));
  if (colon == std::string::npos || found == kReads.end()) {
    throw BadScript{"not a read failure: " + value};
  }
  op.read = found->second;
  op.readError = ParseHResult(value.substr(colon + 1));
}

Script ParseScript(const std::string& text) {
  Script script;
  // Unless told otherwise the service has no position to give.
  script.cached.outcome = script.fresh.outcome = Outcome::Fail;
  script.cached.error = script.fresh.error = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  for (const std::string& pair : Split(text, ';')) {
    if (pair.empty()) {
      continue;
    }
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      throw BadScript{"not key=value: " + pair};
    }
    const std::string key = pair.substr(0, equals);
    const std::string value = pair.substr(equals + 1);
    const std::size_t dot = key.find('.');
    const std::string head = key.substr(0, dot);
    const std::string tail = dot == std::string::npos ? "" : key.substr(dot + 1);
    OperationScript* op = head == "access"   ? &script.access
                          : head == "cached" ? &script.cached
                          : head == "fresh"  ? &script.fresh
                                             : nullptr;
    if (op != nullptr && tail.empty()) {
      ParseOutcome(*op, value, op == &script.access);
    } else if (op != nullptr && tail == "when") {
      ParseWhen(*op, value);
    } else if (op != nullptr && tail == "create") {
      op->create = ParseHResult(value);
    } else if (op != nullptr && op != &script.access && tail == "read") {
      ParseRead(*op, value);
    } else if (op != nullptr && tail == "cancel" && value == "ignore") {
      op->ignoreCancel = true;
    } else if (key == "access.pump" && value == "on") {
      script.pumpInAccess = true;
    } else if (key == "factory") {
      script.factory = ParseHResult(value);
    } else if (key == "factory.once") {
      script.factoryOnce = ParseHResult(value);
    } else if (key == "statics" && value == "none") {
      script.statics = false;
    } else if (key == "activation") {
      script.activation = ParseHResult(value);
    } else if (key == "status") {
      static const std::map<std::string, published::PositionStatus> kStatus = {
          {"Ready", published::PositionStatus::Ready},
          {"Initializing", published::PositionStatus::Initializing},
          {"NoData", published::PositionStatus::NoData},
          {"Disabled", published::PositionStatus::Disabled},
          {"NotInitialized", published::PositionStatus::NotInitialized},
          {"NotAvailable", published::PositionStatus::NotAvailable}};
      if (StartsWith(value, "fail:")) {
        script.statusError = ParseHResult(value.substr(5));
      } else if (const auto found = kStatus.find(value); found != kStatus.end()) {
        script.status = found->second;
      } else {
        throw BadScript{"not a position status: " + value};
      }
    } else if (key == "status.gate") {
      script.statusGate = value;
    } else if (key == "threads") {
      script.threads = value == "mta"    ? Apartment::Mta
                       : value == "sta"  ? Apartment::Sta
                       : value == "none" ? Apartment::None
                                         : throw BadScript{"not an apartment: " + value};
    } else {
      throw BadScript{"unknown key: " + key};
    }
  }
  return script;
}

// --- shared state -------------------------------------------------------------

// A program that cannot reach the control table (a program that knows only
// the Geolocator) gets its script from the environment; a bad one serves
// nothing, so that the run fails rather than passes on the default.
std::string InitialScript() {
  char text[4096];
  const DWORD length = GetEnvironmentVariableA("ORVANE_TEST_SERVICE_SCRIPT", text, sizeof text);
  if (length == 0 || length >= sizeof text) {
    return "";
  }
  try {
    ParseScript(text);
    return text;
  } catch (const BadScript&) {
    return "factory=E_FAIL";
  }
}

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<const Script> script = std::make_shared<Script>(ParseScript(InitialScript()));
  std::map<std::string, long> events;
  std::map<std::string, bool> gates;  // opened
  struct Gated {
    std::string gate;
    Apartment apartment;
    std::function<void()> work;
  };
  std::vector<Gated> gated;
  long activations = 0;  // since the script was set
  std::vector<std::thread> threads;
  std::vector<std::string> violations;
  std::vector<std::pair<std::int64_t, std::int64_t>> queries;
  std::map<std::string, DWORD> completionThreads;
  std::set<DWORD> serviceThreads;  // running now
  long live = 0;
};

State& Shared() {
  static State* state = new State();  // outlives every thread of the process
  return *state;
}

void Count(const std::string& event) {
  State& state = Shared();
  {
    const std::scoped_lock lock(state.mutex);
    ++state.events[event];
  }
  state.changed.notify_all();
}

void Violation(std::string text) {
  const std::scoped_lock lock(Shared().mutex);
  Shared().violations.push_back(std::move(text));
}

// Runs work on a thread of the service, in the apartment the script asks for.
// Its threads are known by id, not by a thread_local: the service's code runs
// on its callers' threads too, and under ARM64 Wine a caller may come back
// from one of Wine's own functions with x18 no longer the TEB, where a
// thread_local read faults (see docs/windows.md).
void Spawn(Apartment apartment, std::function<void()> work) {
  State& state = Shared();
  const std::scoped_lock lock(state.mutex);
  state.threads.emplace_back([apartment, work = std::move(work)] {
    State& shared = Shared();
    {
      const std::scoped_lock held(shared.mutex);
      shared.serviceThreads.insert(GetCurrentThreadId());
    }
    const bool com =
        apartment != Apartment::None &&
        SUCCEEDED(CoInitializeEx(nullptr, apartment == Apartment::Sta ? COINIT_APARTMENTTHREADED
                                                                      : COINIT_MULTITHREADED));
    work();
    if (com) {
      CoUninitialize();
    }
    // Ids are reused once a thread has ended.
    const std::scoped_lock held(shared.mutex);
    shared.serviceThreads.erase(GetCurrentThreadId());
  });
}

// Runs work when the gate opens (at once if it is open already).
void WhenGateOpens(const std::string& gate, Apartment apartment, std::function<void()> work) {
  State& state = Shared();
  {
    const std::scoped_lock lock(state.mutex);
    if (!state.gates[gate]) {
      state.gated.push_back({gate, apartment, std::move(work)});
      return;
    }
  }
  Spawn(apartment, std::move(work));
}

void WaitForGate(const std::string& gate) {
  State& state = Shared();
  std::unique_lock lock(state.mutex);
  state.changed.wait(lock, [&] { return state.gates[gate]; });
}

// --- raw COM objects ----------------------------------------------------------

using Slot = void (*)();
template <class Function>
Slot S(Function function) {
  return reinterpret_cast<Slot>(function);
}

struct Object;
// One interface of an object: what an interface pointer points at.
struct Face {
  const Slot* vtable;
  Object* owner;
};

struct Object {
  Object() {
    const std::scoped_lock lock(Shared().mutex);
    ++Shared().live;
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  Object(Object&&) = delete;
  Object& operator=(Object&&) = delete;
  virtual ~Object() {
    State& state = Shared();
    {
      const std::scoped_lock lock(state.mutex);
      --state.live;
    }
    state.changed.notify_all();
  }
  // The face answering iid, or null.
  virtual Face* Find(const GUID& iid) = 0;

  std::atomic<long> refs{1};
};

template <class T>
T* Self(void* face) {
  return static_cast<T*>(static_cast<Face*>(face)->owner);
}

bool IsBase(const GUID& iid) {
  return iid == abi::kIidIUnknown || iid == abi::IInspectable::kIid || iid == abi::kIidIAgileObject;
}

HRESULT STDMETHODCALLTYPE QueryInterfaceSlot(void* self, const GUID& iid, void** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  Object* object = Self<Object>(self);
  Face* face = object->Find(iid);
  *out = face;
  if (face == nullptr) {
    return E_NOINTERFACE;
  }
  object->refs.fetch_add(1);
  return S_OK;
}

ULONG STDMETHODCALLTYPE AddRefSlot(void* self) {
  return static_cast<ULONG>(Self<Object>(self)->refs.fetch_add(1) + 1);
}

ULONG STDMETHODCALLTYPE ReleaseSlot(void* self) {
  Object* object = Self<Object>(self);
  const long left = object->refs.fetch_sub(1) - 1;
  if (left == 0) {
    delete object;
  } else if (left < 0) {
    Violation("an object was released more often than referenced");
  }
  return static_cast<ULONG>(left);
}

HRESULT STDMETHODCALLTYPE GetIidsSlot(void* /*self*/, ULONG* count, GUID** iids) {
  *count = 0;
  *iids = nullptr;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE GetRuntimeClassNameSlot(void* /*self*/, HSTRING* name) {
  *name = nullptr;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE GetTrustLevelSlot(void* /*self*/, abi::TrustLevel* level) {
  *level = abi::TrustLevel::BaseTrust;
  return S_OK;
}

// A slot the adapter has no business calling: if it does, its declaration of
// the interface is out of order (or it uses a method it should not).
template <int Interface, int Index>
HRESULT STDMETHODCALLTYPE UnexpectedSlot(void* /*self*/) {
  static constexpr const char* kNames[] = {
      "IActivationFactory", "IGeolocatorStatics", "IGeolocator",   "IAsyncOperation",
      "IAsyncInfo",         "IGeoposition",       "IGeocoordinate"};
  Violation(std::string(kNames[Interface]) + " slot " + std::to_string(Index) + " called");
  return E_NOTIMPL;
}

#define ORVANE_BASE_SLOTS                                                   \
  S(&QueryInterfaceSlot), S(&AddRefSlot), S(&ReleaseSlot), S(&GetIidsSlot), \
      S(&GetRuntimeClassNameSlot), S(&GetTrustLevelSlot)

// Calls into the adapter's handler, also by slot.
HRESULT CallQueryInterface(void* object, const GUID& iid, void** out) {
  using Function = HRESULT(STDMETHODCALLTYPE*)(void*, const GUID&, void**);
  return reinterpret_cast<Function>((*static_cast<Slot**>(object))[0])(object, iid, out);
}
void CallAddRef(void* object) {
  using Function = ULONG(STDMETHODCALLTYPE*)(void*);
  reinterpret_cast<Function>((*static_cast<Slot**>(object))[1])(object);
}
void CallRelease(void* object) {
  using Function = ULONG(STDMETHODCALLTYPE*)(void*);
  reinterpret_cast<Function>((*static_cast<Slot**>(object))[2])(object);
}
void CallInvoke(void* handler, void* operation, published::AsyncStatus status) {
  using Function = HRESULT(STDMETHODCALLTYPE*)(void*, void*, published::AsyncStatus);
  const HRESULT hr =
      reinterpret_cast<Function>((*static_cast<Slot**>(handler))[3])(handler, operation, status);
  if (FAILED(hr)) {
    Violation("a completion handler failed");
  }
}

// --- fixes --------------------------------------------------------------------

class Point final : public Object {
 public:
  Point(Fix fix, const OperationScript& script) : fix_(fix), script_(script) {}
  Face* Find(const GUID& iid) override {
    return IsBase(iid) || iid == abi::IGeopoint::kIid ? &face_ : nullptr;
  }
  Face* face() { return &face_; }

 private:
  static HRESULT STDMETHODCALLTYPE GetPosition(void* self, abi::BasicGeoposition* value) {
    const Point* point = Self<Point>(self);
    if (point->script_.read == Read::Position) {
      return point->script_.readError;
    }
    *value = abi::BasicGeoposition{point->fix_.latitude, point->fix_.longitude, 0};
    return S_OK;
  }
  static inline const Slot kSlots[] = {ORVANE_BASE_SLOTS, S(&GetPosition)};

  Face face_{kSlots, this};
  Fix fix_;
  OperationScript script_;
};

class Coordinate final : public Object {
 public:
  Coordinate(Fix fix, const OperationScript& script) : fix_(fix), script_(script) {}
  Face* Find(const GUID& iid) override {
    if (IsBase(iid) || iid == abi::IGeocoordinate::kIid) {
      return &coordinate_;
    }
    return iid == abi::IGeocoordinateWithPoint::kIid ? &withPoint_ : nullptr;
  }
  Face* face() { return &coordinate_; }

 private:
  static HRESULT STDMETHODCALLTYPE GetAccuracy(void* self, double* value) {
    const Coordinate* coordinate = Self<Coordinate>(self);
    if (coordinate->script_.read == Read::Accuracy) {
      return coordinate->script_.readError;
    }
    *value = coordinate->fix_.accuracy;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE GetTimestamp(void* self, abi::DateTime* value) {
    const Coordinate* coordinate = Self<Coordinate>(self);
    if (coordinate->script_.read == Read::Timestamp) {
      return coordinate->script_.readError;
    }
    value->UniversalTime = coordinate->fix_.ticks;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE GetPoint(void* self, void** value) {
    const Coordinate* coordinate = Self<Coordinate>(self);
    if (coordinate->script_.read == Read::Point) {
      return coordinate->script_.readError;
    }
    *value = (new Point(coordinate->fix_, coordinate->script_))->face();
    return S_OK;
  }

  static constexpr int kId = 6;
  // IGeocoordinate: Latitude, Longitude and Altitude are deprecated and must
  // not be read; the position comes through IGeocoordinateWithPoint.
  static inline const Slot kCoordinateSlots[] = {ORVANE_BASE_SLOTS,
                                                 S(&UnexpectedSlot<kId, 6>),   // get_Latitude
                                                 S(&UnexpectedSlot<kId, 7>),   // get_Longitude
                                                 S(&UnexpectedSlot<kId, 8>),   // get_Altitude
                                                 S(&GetAccuracy),              // get_Accuracy
                                                 S(&UnexpectedSlot<kId, 10>),  // AltitudeAccuracy
                                                 S(&UnexpectedSlot<kId, 11>),  // get_Heading
                                                 S(&UnexpectedSlot<kId, 12>),  // get_Speed
                                                 S(&GetTimestamp)};            // get_Timestamp
  static inline const Slot kWithPointSlots[] = {ORVANE_BASE_SLOTS, S(&GetPoint)};

  Face coordinate_{kCoordinateSlots, this};
  Face withPoint_{kWithPointSlots, this};
  Fix fix_;
  OperationScript script_;
};

class Position final : public Object {
 public:
  Position(Fix fix, const OperationScript& script) : fix_(fix), script_(script) {}
  Face* Find(const GUID& iid) override {
    return IsBase(iid) || iid == abi::IGeoposition::kIid ? &face_ : nullptr;
  }
  Face* face() { return &face_; }

 private:
  static HRESULT STDMETHODCALLTYPE GetCoordinate(void* self, void** value) {
    const Position* position = Self<Position>(self);
    if (position->script_.read == Read::Coordinate) {
      return position->script_.readError;
    }
    *value = (new Coordinate(position->fix_, position->script_))->face();
    return S_OK;
  }
  static inline const Slot kSlots[] = {ORVANE_BASE_SLOTS, S(&GetCoordinate),
                                       S(&UnexpectedSlot<5, 7>)};  // get_CivicAddress

  Face face_{kSlots, this};
  Fix fix_;
  OperationScript script_;
};

// --- operations ---------------------------------------------------------------

class Operation final : public Object {
 public:
  Operation(std::string name, const OperationScript& script, Apartment threads,
            std::int64_t timeoutTicks)
      : name_(std::move(name)), script_(script), threads_(threads), timeoutTicks_(timeoutTicks) {
    const bool access = name_ == "access";
    operationIid_ = access ? abi::IAccessStatusOperation::kIid : abi::IGeopositionOperation::kIid;
    handlerIid_ =
        access ? abi::IAccessStatusCompletedHandler::kIid : abi::IGeopositionCompletedHandler::kIid;
  }
  ~Operation() override {
    if (handler_ != nullptr) {
      CallRelease(handler_);  // never completed
    }
  }

  Face* Find(const GUID& iid) override {
    if (IsBase(iid) || iid == operationIid_) {
      return &operation_;
    }
    return iid == abi::IAsyncInfo::kIid ? &info_ : nullptr;
  }
  Face* face() { return &operation_; }

  // Arranges the scripted completion; called once, right after creation.
  void Schedule() {
    switch (script_.when) {
      case When::Now:
        Finish(ScriptedStatus());
        break;
      case When::Async:
        refs.fetch_add(1);
        Spawn(threads_, [this] { FinishAndRelease(); });
        break;
      case When::Gate:
        refs.fetch_add(1);
        WhenGateOpens(script_.gate, threads_, [this] { FinishAndRelease(); });
        break;
      case When::Timeout:
        // As the service's own timer: the scripted end once the query's
        // timeout has passed, unless a cancel came first.
        refs.fetch_add(1);
        Spawn(threads_, [this] {
          const auto end = std::chrono::steady_clock::now() +
                           std::chrono::microseconds(std::max<std::int64_t>(timeoutTicks_, 0) / 10);
          while (std::chrono::steady_clock::now() < end && Running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          FinishAndRelease();
        });
        break;
      case When::Never:
      case When::Register:  // see PutCompleted
        break;
    }
  }

 private:
  published::AsyncStatus ScriptedStatus() const {
    switch (script_.outcome) {
      case Outcome::Fail:
        return published::AsyncStatus::Error;
      case Outcome::Canceled:
        return published::AsyncStatus::Canceled;
      case Outcome::Value:
        break;
    }
    return published::AsyncStatus::Completed;
  }

  bool Running() {
    const std::scoped_lock lock(mutex_);
    return status_ == published::AsyncStatus::Started;
  }

  void FinishAndRelease() {
    Finish(ScriptedStatus());
    ReleaseSlot(&operation_);
  }

  // Started becomes `status` once; the handler, if registered, is called on
  // this thread, as a service calls it on its own.
  void Finish(published::AsyncStatus status) {
    void* handler = nullptr;
    {
      const std::scoped_lock lock(mutex_);
      if (status_ != published::AsyncStatus::Started) {
        return;
      }
      status_ = status;
      handler = std::exchange(handler_, nullptr);
    }
    {
      const std::scoped_lock lock(Shared().mutex);
      if (Shared().serviceThreads.count(GetCurrentThreadId()) != 0) {
        Shared().completionThreads[name_] = GetCurrentThreadId();
      }
    }
    Count(name_ + ".completed");
    if (handler != nullptr) {
      refs.fetch_add(1);  // the handler may release the caller's last reference
      CallInvoke(handler, &operation_, status);
      CallRelease(handler);
      ReleaseSlot(&operation_);
    }
  }

  static HRESULT STDMETHODCALLTYPE PutCompleted(void* self, void* handler) {
    Operation* op = Self<Operation>(self);
    if (handler == nullptr) {
      return E_INVALIDARG;
    }
    void* probe = nullptr;
    if (FAILED(CallQueryInterface(handler, abi::kIidIAgileObject, &probe))) {
      Violation(op->name_ + ": the completion handler is not agile");
    } else {
      CallRelease(probe);
    }
    // A handler without the free-threaded marshaler would, once marshalled,
    // be called in the apartment that registered it.
    if (FAILED(CallQueryInterface(handler, abi::kIidIMarshal, &probe))) {
      Violation(op->name_ + ": the completion handler does not answer IMarshal");
    } else {
      CallRelease(probe);
    }
    if (FAILED(CallQueryInterface(handler, op->handlerIid_, &probe))) {
      Violation(op->name_ + ": the completion handler does not answer its own IID");
    } else {
      CallRelease(probe);
    }
    published::AsyncStatus status = published::AsyncStatus::Started;
    {
      const std::scoped_lock lock(op->mutex_);
      if (op->handlerSet_) {
        return orvane::kIllegalDelegateAssignment;
      }
      op->handlerSet_ = true;
      status = op->status_;
      if (status == published::AsyncStatus::Started) {
        CallAddRef(handler);
        op->handler_ = handler;
      }
    }
    if (status == published::AsyncStatus::Started) {
      Count(op->name_ + ".waiting");
      if (op->script_.when == When::Register) {
        // The completion races the registration: another thread completes
        // the operation and calls the handler before put_Completed returns.
        std::promise<void> finished;
        op->refs.fetch_add(1);
        Spawn(op->threads_, [op, &finished] {
          op->FinishAndRelease();
          finished.set_value();
        });
        finished.get_future().wait();
      }
    } else {
      CallInvoke(handler, &op->operation_, status);  // already finished: at once
    }
    return S_OK;
  }

  static HRESULT STDMETHODCALLTYPE GetCompleted(void* /*self*/, void** handler) {
    *handler = nullptr;
    return E_NOTIMPL;
  }

  static HRESULT STDMETHODCALLTYPE GetResults(void* self, void* results) {
    Operation* op = Self<Operation>(self);
    published::AsyncStatus status = published::AsyncStatus::Started;
    {
      const std::scoped_lock lock(op->mutex_);
      status = op->status_;
    }
    if (status == published::AsyncStatus::Started || status == published::AsyncStatus::Canceled) {
      Violation(op->name_ + ": GetResults on an operation that " +
                (status == published::AsyncStatus::Started ? "still runs" : "was cancelled"));
      return orvane::kIllegalMethodCall;
    }
    if (status == published::AsyncStatus::Error) {
      return op->script_.error;
    }
    if (op->name_ == "access") {
      *static_cast<published::GeolocationAccessStatus*>(results) = op->script_.access;
    } else {
      *static_cast<void**>(results) = (new Position(op->script_.fix, op->script_))->face();
    }
    return S_OK;
  }

  static HRESULT STDMETHODCALLTYPE GetId(void* /*self*/, UINT32* id) {
    *id = 1;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE GetStatus(void* self, published::AsyncStatus* status) {
    Operation* op = Self<Operation>(self);
    const std::scoped_lock lock(op->mutex_);
    *status = op->status_;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE GetErrorCode(void* self, HRESULT* code) {
    Operation* op = Self<Operation>(self);
    const std::scoped_lock lock(op->mutex_);
    *code = op->status_ == published::AsyncStatus::Error ? op->script_.error : S_OK;
    return S_OK;
  }
  // Cancelling a running operation completes it at once, on the caller.
  static HRESULT STDMETHODCALLTYPE Cancel(void* self) {
    Operation* op = Self<Operation>(self);
    Count(op->name_ + ".cancel");
    if (!op->script_.ignoreCancel) {
      op->Finish(published::AsyncStatus::Canceled);
    }
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE Close(void* /*self*/) { return S_OK; }

  static inline const Slot kOperationSlots[] = {ORVANE_BASE_SLOTS, S(&PutCompleted),
                                                S(&GetCompleted), S(&GetResults)};
  static inline const Slot kInfoSlots[] = {ORVANE_BASE_SLOTS, S(&GetId),  S(&GetStatus),
                                           S(&GetErrorCode),  S(&Cancel), S(&Close)};

  Face operation_{kOperationSlots, this};
  Face info_{kInfoSlots, this};
  const std::string name_;
  const OperationScript script_;
  const Apartment threads_;
  const std::int64_t timeoutTicks_;
  GUID operationIid_{};
  GUID handlerIid_{};
  std::mutex mutex_;
  published::AsyncStatus status_ = published::AsyncStatus::Started;
  bool handlerSet_ = false;
  void* handler_ = nullptr;
};

HRESULT StartOperation(const std::string& name, const OperationScript& script, Apartment threads,
                       void** out, std::int64_t timeoutTicks = 0) {
  Count(name + ".requested");
  if (FAILED(script.create)) {
    *out = nullptr;
    return script.create;
  }
  auto* op = new Operation(name, script, threads, timeoutTicks);
  Count(name + ".created");
  op->Schedule();
  *out = op->face();
  return S_OK;
}

// --- the geolocator and its factory -------------------------------------------

class Geolocator final : public Object {
 public:
  explicit Geolocator(std::shared_ptr<const Script> script) : script_(std::move(script)) {}
  Face* Find(const GUID& iid) override {
    return IsBase(iid) || iid == abi::IGeolocator::kIid ? &face_ : nullptr;
  }
  Face* face() { return &face_; }

 private:
  static HRESULT STDMETHODCALLTYPE GetLocationStatus(void* self, published::PositionStatus* value) {
    const Script& script = *Self<Geolocator>(self)->script_;
    Count("status.read");
    if (!script.statusGate.empty()) {
      Count("status.blocked");
      WaitForGate(script.statusGate);
    }
    if (FAILED(script.statusError)) {
      return script.statusError;
    }
    *value = script.status;
    return S_OK;
  }

  static HRESULT STDMETHODCALLTYPE GetWithAgeAndTimeout(void* self, abi::TimeSpan maximumAge,
                                                        abi::TimeSpan timeout, void** value) {
    Geolocator* geolocator = Self<Geolocator>(self);
    const int index = geolocator->queries_.fetch_add(1);
    {
      const std::scoped_lock lock(Shared().mutex);
      Shared().queries.emplace_back(maximumAge.Duration, timeout.Duration);
    }
    const Script& script = *geolocator->script_;
    if (index > 1) {
      Violation("a third query on one geolocator");
      return orvane::kIllegalMethodCall;
    }
    return StartOperation(index == 0 ? "cached" : "fresh",
                          index == 0 ? script.cached : script.fresh, script.threads, value,
                          timeout.Duration);
  }

  static constexpr int kId = 2;
  static inline const Slot kSlots[] = {ORVANE_BASE_SLOTS,
                                       S(&UnexpectedSlot<kId, 6>),    // get_DesiredAccuracy
                                       S(&UnexpectedSlot<kId, 7>),    // put_DesiredAccuracy
                                       S(&UnexpectedSlot<kId, 8>),    // get_MovementThreshold
                                       S(&UnexpectedSlot<kId, 9>),    // put_MovementThreshold
                                       S(&UnexpectedSlot<kId, 10>),   // get_ReportInterval
                                       S(&UnexpectedSlot<kId, 11>),   // put_ReportInterval
                                       S(&GetLocationStatus),         // get_LocationStatus
                                       S(&UnexpectedSlot<kId, 13>),   // GetGeopositionAsync
                                       S(&GetWithAgeAndTimeout),      // ...AsyncWithAgeAndTimeout
                                       S(&UnexpectedSlot<kId, 15>),   // add_PositionChanged
                                       S(&UnexpectedSlot<kId, 16>),   // remove_PositionChanged
                                       S(&UnexpectedSlot<kId, 17>),   // add_StatusChanged
                                       S(&UnexpectedSlot<kId, 18>)};  // remove_StatusChanged

  Face face_{kSlots, this};
  std::shared_ptr<const Script> script_;
  std::atomic<int> queries_{0};
};

class Factory final : public Object {
 public:
  explicit Factory(std::shared_ptr<const Script> script) : script_(std::move(script)) {}
  Face* Find(const GUID& iid) override {
    if (IsBase(iid) || iid == abi::IActivationFactory::kIid) {
      return &factory_;
    }
    return iid == abi::IGeolocatorStatics::kIid && script_->statics ? &statics_ : nullptr;
  }
  Face* face() { return &factory_; }

 private:
  static HRESULT STDMETHODCALLTYPE ActivateInstance(void* self, void** instance) {
    const Factory* factory = Self<Factory>(self);
    Count("geolocator.activated");
    if (FAILED(factory->script_->activation)) {
      *instance = nullptr;
      return factory->script_->activation;
    }
    *instance = (new Geolocator(factory->script_))->face();
    return S_OK;
  }

  static HRESULT STDMETHODCALLTYPE RequestAccessAsync(void* self, void** operation) {
    const Script& script = *Self<Factory>(self)->script_;
    if (script.pumpInAccess) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        Count("access.pumped");
        DispatchMessageW(&message);
      }
    }
    return StartOperation("access", script.access, script.threads, operation);
  }

  static inline const Slot kFactorySlots[] = {ORVANE_BASE_SLOTS, S(&ActivateInstance)};
  static inline const Slot kStaticsSlots[] = {ORVANE_BASE_SLOTS,
                                              S(&RequestAccessAsync),     // RequestAccessAsync
                                              S(&UnexpectedSlot<1, 7>),   // history
                                              S(&UnexpectedSlot<1, 8>)};  // history w/ duration

  Face factory_{kFactorySlots, this};
  Face statics_{kStaticsSlots, this};
  std::shared_ptr<const Script> script_;
};

// --- control ------------------------------------------------------------------

int SetScript(const char* text, char* error, int errorSize) {
  try {
    auto script = std::make_shared<const Script>(ParseScript(text));
    const std::scoped_lock lock(Shared().mutex);
    Shared().script = std::move(script);
    Shared().activations = 0;
    return 0;
  } catch (const BadScript& bad) {
    std::snprintf(error, static_cast<std::size_t>(errorSize), "%s", bad.text.c_str());
    return 1;
  }
}

// Opens the gate; what waits on it completes on threads of the service, or,
// `here`, on the calling thread itself.
void Open(const char* name, bool here) {
  State& state = Shared();
  std::vector<State::Gated> ready;
  {
    const std::scoped_lock lock(state.mutex);
    state.gates[name] = true;
    for (auto it = state.gated.begin(); it != state.gated.end();) {
      if (it->gate == name) {
        ready.push_back(std::move(*it));
        it = state.gated.erase(it);
      } else {
        ++it;
      }
    }
  }
  state.changed.notify_all();
  for (State::Gated& each : ready) {
    if (here) {
      each.work();
    } else {
      Spawn(each.apartment, std::move(each.work));
    }
  }
}

void OpenGate(const char* name) { Open(name, false); }
void OpenGateHere(const char* name) { Open(name, true); }

long EventCount(const char* name) {
  const std::scoped_lock lock(Shared().mutex);
  const auto found = Shared().events.find(name);
  return found == Shared().events.end() ? 0 : found->second;
}

bool AwaitEvent(const char* name, long count, int timeoutMs) {
  State& state = Shared();
  std::unique_lock lock(state.mutex);
  return state.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return state.events[name] >= count; });
}

long LiveObjects() {
  const std::scoped_lock lock(Shared().mutex);
  return Shared().live;
}

bool AwaitNoLiveObjects(int timeoutMs) {
  State& state = Shared();
  std::unique_lock lock(state.mutex);
  return state.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return state.live == 0; });
}

bool QueryArguments(int index, std::int64_t* maximumAge, std::int64_t* timeout) {
  const std::scoped_lock lock(Shared().mutex);
  const auto& queries = Shared().queries;
  if (index < 0 || static_cast<std::size_t>(index) >= queries.size()) {
    return false;
  }
  *maximumAge = queries[static_cast<std::size_t>(index)].first;
  *timeout = queries[static_cast<std::size_t>(index)].second;
  return true;
}

unsigned long CompletionThread(const char* operation) {
  const std::scoped_lock lock(Shared().mutex);
  const auto found = Shared().completionThreads.find(operation);
  return found == Shared().completionThreads.end() ? 0 : found->second;
}

int Violations(char* text, int size) {
  const std::scoped_lock lock(Shared().mutex);
  std::string joined;
  for (const std::string& line : Shared().violations) {
    joined += line + "\n";
  }
  std::snprintf(text, static_cast<std::size_t>(size), "%s", joined.c_str());
  return static_cast<int>(Shared().violations.size());
}

void Reset() {
  State& state = Shared();
  std::vector<std::thread> threads;
  {
    const std::scoped_lock lock(state.mutex);
    threads.swap(state.threads);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::scoped_lock lock(state.mutex);
  state.events.clear();
  state.gates.clear();
  state.gated.clear();
  state.violations.clear();
  state.queries.clear();
  state.completionThreads.clear();
}

constexpr TestServiceApi kApi = {
    &SetScript,          &OpenGate,       &OpenGateHere,     &EventCount, &AwaitEvent, &LiveObjects,
    &AwaitNoLiveObjects, &QueryArguments, &CompletionThread, &Violations, &Reset};

}  // namespace

extern "C" __declspec(dllexport) const TestServiceApi* TestServiceGetApi() { return &kApi; }

// The activation entry point that Windows Runtime activation looks up in the
// DLL registered for a class.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    DllGetActivationFactory(HSTRING classId, void** factory) {
  if (factory == nullptr) {
    return E_POINTER;
  }
  *factory = nullptr;
  UINT32 length = 0;
  const wchar_t* name = WindowsGetStringRawBuffer(classId, &length);
  if (std::wstring_view(name, length) != abi::kGeolocatorClassName) {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  // Windows refuses activation on a thread in no apartment; Wine does not.
  APTTYPE type = APTTYPE_STA;
  APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
  if (CoGetApartmentType(&type, &qualifier) == CO_E_NOTINITIALIZED) {
    Count("activation.refused");
    return CO_E_NOTINITIALIZED;
  }
  std::shared_ptr<const Script> script;
  long activation = 0;
  {
    const std::scoped_lock lock(Shared().mutex);
    script = Shared().script;
    activation = Shared().activations++;
  }
  if (FAILED(script->factoryOnce) && activation == 0) {
    Count("factory.failed");
    return script->factoryOnce;
  }
  if (FAILED(script->factory)) {
    Count("factory.failed");
    return script->factory;
  }
  *factory = (new Factory(std::move(script)))->face();
  return S_OK;
}

// Never unloaded: the harness shares the service's state. The system headers
// declare it already; clang warns that adding dllexport there is not what MSVC
// takes, but exports it, as GCC does.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdll-attribute-on-redeclaration"
#endif
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
