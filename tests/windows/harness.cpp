// Drives orvane_location.dll as a Java VM would, against the test location
// service registered for the Geolocator class in this Wine prefix (or on a
// Windows machine). The DLL is loaded with LoadLibrary and reached only through
// its exports (the three entry points and, in this test build, its live
// counts); the Java side is the recording fake VM.
//
//   harness outcomes|permission|cancel|mta|mta-context
//
// Each case sets a service script, starts one request on a fresh Java thread in
// a chosen apartment, optionally cancels it at a scripted point, and checks the
// callbacks, the threads they came on, what the service saw, and that every
// JNI reference, every service object and every handler and string of the
// adapter was given back. The DLL is the test build, which also exports the
// adapter's live counts. Through the DLL's import table the harness also
// stands between the DLL and the system (dll_doubles.h): context calls go to a
// context object that behaves as Windows documents, every HSTRING is counted,
// and the DLL's holds on the multithreaded apartment are seen.
#include <windows.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/windows/winrt_abi.h"
#include "crash_filter.h"
#include "dll_doubles.h"
#include "fake_jvm.h"
#include "test_service/test_service.h"

namespace {

namespace abi = orvane::abi;
using orvane::fake::Arg;
using orvane::fake::FakeJvm;

constexpr int kWaitMs = 10'000;  // bounds a wait for something that must happen
constexpr int kAbsenceMs = 300;  // how long nothing must happen

constexpr const wchar_t* kClassKey =
    L"Software\\Microsoft\\WindowsRuntime\\ActivatableClassId\\"
    L"Windows.Devices.Geolocation.Geolocator";

// Waits, up to about kWaitMs, for a count that other threads change to reach
// `value`: the doubles' counts have no condition to wait on.
bool AwaitCount(const std::atomic<long>& count, long value) {
  for (int waited = 0; count.load() != value; ++waited) {
    if (waited == kWaitMs) {
      return false;
    }
    Sleep(1);
  }
  return true;
}

using OnLoadFunction = jint(JNICALL*)(JavaVM*, void*);
using StartFunction = void(JNICALL*)(JNIEnv*, jobject, jstring, jlong);
using CancelFunction = void(JNICALL*)(JNIEnv*, jobject, jstring);
using LiveCountsFunction = void (*)(long* handlers, long* strings);

template <class Function>
Function Resolve(HMODULE module, const char* name) {
  // Through void(*)(): the one function type that converts without a warning.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// --- cases ------------------------------------------------------------------

// The Java thread before nativeStart. Only an AlreadySta thread pumps
// messages afterwards, as a UI thread does; the others never do.
enum class Start { Fresh, AlreadySta, Mta };
// What the Java thread did before the case's request: an earlier request,
// refused at once; and then, on a thread whose own code made its apartment,
// the CoUninitialize that balances that code's own call.
// EarlierAnsweredInside: the earlier request's refusal comes later, and its
// context call waits in the thread's queue until the service pumps it inside
// the case's own nativeStart (access.pump=on), as COM does while the thread
// waits in an outgoing call. Both requests' completions then throw.
enum class Before { Nothing, EarlierRequest, EarlierRequestThenLeft, EarlierAnsweredInside };
constexpr const char* kEarlierId = "earlier request";
constexpr const char* kEarlierThrows = "java/lang/IllegalStateException";
constexpr const char* kOwnThrows = "java/lang/IllegalArgumentException";
namespace doubles = orvane::test::doubles;
// Where a start thread whose own code made its apartment goes after nativeStart,
// instead of serving its apartment: it ends, or its code leaves the apartment,
// before the late answer arrives or once its context call is queued.
enum class Away { Stays, EndsFirst, EndsWithCallQueued, LeavesFirst, LeavesWithCallQueued };
enum class Where {
  Any,
  StartThreadInsideStart,
  StartThread,  // after nativeStart has returned
  ServiceThread,
  NotServiceThread,  // nor the start thread: a pool thread
};

struct Case {
  const char* group;
  const char* name;
  const char* script;
  Start start = Start::Fresh;
  // Empty: no cancel. "now": right after nativeStart returns, on the Java
  // thread. "candidate:<source>": inside that callback. Else a service event.
  const char* cancelAt = "";
  int cancels = 1;
  const char* openGate = "";  // opened after the cancel, by the main thread
  std::int64_t timeoutMs = 10'000;
  const char* candidates = "";   // expected sources, in order, ',' between
  const char* status = nullptr;  // expected onNativeComplete word; null: none
  Where where = Where::Any;      // where the completion arrives
  const char* events = "";       // expected service event counts "name=n;..."
  // The permission answer arrives later on a start thread whose own code made
  // its single-threaded apartment: it comes back through one context call.
  // With the system's own context object under Wine, which lacks the call,
  // the request ends "unavailable" (without candidates) on the pool thread
  // that tried it.
  bool needsContextCall = false;
  // The gate is opened by the start thread itself, after nativeStart: the
  // answer completes on the thread that is waiting for it.
  bool openOnStartThread = false;
  Before before = Before::Nothing;
  // The system's own context object instead of the harness's (Wine's answers
  // E_NOTIMPL).
  bool systemContext = false;
  // An AlreadySta thread that starts pumping only once the context call is
  // queued for it and the harness has seen that nothing happens meanwhile.
  // cancelAt "queued": nativeCancel at that point.
  bool pumpLater = false;
  int refuseMtaHolds = 0;  // the first holds the DLL asks for fail
  // A context call whose function ran reports this failure afterwards.
  HRESULT contextFailsAfterRun = S_OK;
  Away away = Away::Stays;
};

#define FIX_C "47.5,-122.25,12.5,133485408000012345"
#define FIX_F "-33.875,151.25,3.5,133485408000000000"
// Out of range, NaN and one tick before the Unix epoch: all pass unchanged.
#define FIX_ODD "95.5,200.25,nan,116444735999999999"
#define BOTH "cached=fix:" FIX_C ";fresh=fix:" FIX_F

const Case kCases[] = {
    // --- outcomes, permission answer already there ---------------------------
    {"outcomes", "fresh fix after cached fix", BOTH, Start::Fresh, "", 1, "", 10'000,
     "cached,fresh", "timeout"},
    {"outcomes", "thread already single-threaded", BOTH, Start::AlreadySta, "", 1, "", 10'000,
     "cached,fresh", "timeout"},
    {"outcomes", "thread in the multithreaded apartment", BOTH, Start::Mta, "", 1, "", 10'000,
     "cached,fresh", "timeout"},
    {"outcomes", "denied on the starting thread", "access=Denied", Start::Fresh, "", 1, "", 10'000,
     "", "denied", Where::StartThreadInsideStart, "geolocator.activated=0"},
    {"outcomes", "unspecified counts as denied", "access=Unspecified", Start::Mta, "", 1, "",
     10'000, "", "denied", Where::StartThreadInsideStart, "geolocator.activated=0"},
    {"outcomes", "service disabled", "status=Disabled", Start::Fresh, "", 1, "", 10'000, "",
     "disabled", Where::Any, "cached.requested=0"},
    {"outcomes", "service not available still queries", "status=NotAvailable;" BOTH, Start::Mta, "",
     1, "", 10'000, "cached,fresh", "timeout"},
    {"outcomes", "cached query cancelled by the service", "cached=canceled", Start::Fresh, "", 1,
     "", 10'000, "", nullptr, Where::Any, "fresh.requested=0"},
    {"outcomes", "cached failure ignored", "cached=fail:E_FAIL;fresh=fix:" FIX_F, Start::Fresh, "",
     1, "", 10'000, "fresh", "timeout", Where::Any, "fresh.created=1"},
    {"outcomes", "cached timeout ignored", "cached=fail:ERROR_TIMEOUT;fresh=fix:" FIX_F, Start::Mta,
     "", 1, "", 10'000, "fresh", "timeout"},
    {"outcomes", "cached access denial ignored", "cached=fail:E_ACCESSDENIED;fresh=fix:" FIX_F,
     Start::Fresh, "", 1, "", 10'000, "fresh", "timeout"},
    {"outcomes", "cached read failure ignored", BOTH ";cached.read=point:E_FAIL", Start::Fresh, "",
     1, "", 10'000, "fresh", "timeout"},
    {"outcomes", "cached creation denied", "cached.create=E_ACCESSDENIED", Start::Fresh, "", 1, "",
     10'000, "", "denied", Where::Any, "fresh.requested=0"},
    {"outcomes", "cached creation fails", "cached.create=E_FAIL", Start::Mta, "", 1, "", 10'000, "",
     "unavailable", Where::Any, "fresh.requested=0"},
    {"outcomes", "out of memory in the cached wait", "cached=fail:E_OUTOFMEMORY", Start::Fresh, "",
     1, "", 10'000, "", "unavailable", Where::Any, "fresh.requested=0"},
    {"outcomes", "fresh query denied", "cached=fix:" FIX_C ";fresh=fail:E_ACCESSDENIED",
     Start::Fresh, "", 1, "", 10'000, "cached", "denied"},
    {"outcomes", "fresh query fails", "cached=fix:" FIX_C ";fresh=fail:E_FAIL", Start::Mta, "", 1,
     "", 10'000, "cached", "unavailable"},
    {"outcomes", "fresh query cancelled by the service", "fresh=canceled", Start::Fresh, "", 1, "",
     10'000, "", nullptr},
    {"outcomes", "fresh query fails as cancelled", "fresh=fail:ERROR_CANCELLED", Start::Fresh, "",
     1, "", 10'000, "", nullptr},
    {"outcomes", "fresh fix unreadable", BOTH ";fresh.read=timestamp:E_FAIL", Start::Fresh, "", 1,
     "", 10'000, "cached", "unavailable"},
    {"outcomes", "values pass unchanged", "fresh=fix:" FIX_ODD, Start::Fresh, "", 1, "", 10'000,
     "fresh", "timeout"},
    {"outcomes", "timeout below zero passed on", BOTH, Start::Fresh, "", 1, "", -5, "cached,fresh",
     "timeout"},
    {"outcomes", "queries completing on service threads",
     BOTH ";cached.when=async;fresh.when=async;threads=mta", Start::Fresh, "", 1, "", 10'000,
     "cached,fresh", "timeout"},
    {"outcomes", "permission cancelled by the service", "access=canceled", Start::Fresh, "", 1, "",
     10'000, "", nullptr, Where::Any, "geolocator.activated=0"},
    {"outcomes", "permission fails with access denied", "access=fail:E_ACCESSDENIED", Start::Fresh,
     "", 1, "", 10'000, "", "denied", Where::StartThreadInsideStart},
    {"outcomes", "permission request fails", "access.create=E_FAIL", Start::Fresh, "", 1, "",
     10'000, "", "unavailable", Where::StartThreadInsideStart},
    {"outcomes", "class not available", "factory=CLASS_E_CLASSNOTAVAILABLE", Start::Mta, "", 1, "",
     10'000, "", "unavailable", Where::StartThreadInsideStart},
    {"outcomes", "activation refused once as in no apartment, then retried",
     "factory.once=CO_E_NOTINITIALIZED;" BOTH, Start::Fresh, "", 1, "", 10'000, "cached,fresh",
     "timeout", Where::Any, "factory.failed=1"},
    {"outcomes", "geolocator activation fails", "activation=E_FAIL", Start::Fresh, "", 1, "",
     10'000, "", "unavailable", Where::Any, "status.read=0"},
    {"outcomes", "service status unreadable", "status=fail:E_ACCESSDENIED", Start::Fresh, "", 1, "",
     10'000, "", "denied", Where::Any, "cached.requested=0"},

    // --- the permission answer arrives later ---------------------------------
    {"permission", "granted later, multithreaded start", BOTH ";access.when=gate:p;threads=mta",
     Start::Mta, "", 1, "p", 10'000, "cached,fresh", "timeout"},
    {"permission", "denied later on a multithreaded service thread",
     "access=Denied;access.when=gate:p;threads=mta", Start::Mta, "", 1, "p", 10'000, "", "denied",
     Where::Any, "geolocator.activated=0"},
    {"permission", "denied later on a single-threaded service thread",
     "access=Denied;access.when=gate:p;threads=sta", Start::Mta, "", 1, "p", 10'000, "", "denied",
     Where::NotServiceThread},
    // A start thread that nobody pumps, in the apartment the library made.
    {"permission", "granted later, library-made single-threaded start", BOTH ";access.when=gate:p",
     Start::Fresh, "", 1, "p", 10'000, "cached,fresh", "timeout", Where::NotServiceThread},
    {"permission", "granted later from a single-threaded service thread, library-made start",
     BOTH ";access.when=gate:p;threads=sta", Start::Fresh, "", 1, "p", 10'000, "cached,fresh",
     "timeout", Where::NotServiceThread},
    {"permission", "denied later, library-made single-threaded start",
     "access=Denied;access.when=gate:p", Start::Fresh, "", 1, "p", 10'000, "", "denied",
     Where::NotServiceThread, "geolocator.activated=0"},
    // A start thread whose own code made its apartment, and pumps it.
    {"permission", "denied later, start thread already single-threaded",
     "access=Denied;access.when=gate:p", Start::AlreadySta, "", 1, "p", 10'000, "", "denied",
     Where::StartThread, "", true},
    {"permission", "granted later, start thread already single-threaded",
     BOTH ";access.when=gate:p", Start::AlreadySta, "", 1, "p", 10'000, "cached,fresh", "timeout",
     Where::NotServiceThread, "", true},
    // The answer completes on the start thread itself: the same context.
    {"permission", "denied later on the multithreaded start thread itself",
     "access=Denied;access.when=gate:p", Start::Mta, "", 1, "p", 10'000, "", "denied",
     Where::StartThread, "", false, true},
    {"permission", "denied later on the single-threaded start thread itself",
     "access=Denied;access.when=gate:p", Start::AlreadySta, "", 1, "p", 10'000, "", "denied",
     Where::StartThread, "", false, true},
    {"permission", "denied later on the library-made start thread itself",
     "access=Denied;access.when=gate:p", Start::Fresh, "", 1, "p", 10'000, "", "denied",
     Where::StartThread, "", false, true},
    {"permission", "granted later on the start thread itself", BOTH ";access.when=gate:p",
     Start::Fresh, "", 1, "p", 10'000, "cached,fresh", "timeout", Where::NotServiceThread, "",
     false, true},

    // A start thread whose own code made its apartment: the late answer comes
    // back through it, and only once the thread pumps.
    {"permission", "granted later, Wine's own context call", BOTH ";access.when=gate:p",
     Start::AlreadySta, "", 1, "p", 10'000, "cached,fresh", "timeout", Where::NotServiceThread, "",
     true, false, Before::Nothing, true},
    {"permission", "granted later, the start thread pumps only later", BOTH ";access.when=gate:p",
     Start::AlreadySta, "", 1, "p", 10'000, "cached,fresh", "timeout", Where::NotServiceThread, "",
     true, false, Before::Nothing, false, true},
    {"permission", "denied later, the start thread pumps only later",
     "access=Denied;access.when=gate:p", Start::AlreadySta, "", 1, "p", 10'000, "", "denied",
     Where::StartThread, "geolocator.activated=0", true, false, Before::Nothing, false, true},
    {"permission", "cancelled while the answer waits for the pump", BOTH ";access.when=gate:p",
     Start::AlreadySta, "queued", 1, "p", 10'000, "", nullptr, Where::Any, "geolocator.activated=0",
     true, false, Before::Nothing, false, true},
    // The context call reports a failure although its function ran: the task
    // went on, and must not go on a second time.
    {"permission", "denied later, the context call fails after running",
     "access=Denied;access.when=gate:p", Start::AlreadySta, "", 1, "p", 10'000, "", "denied",
     Where::StartThread, "geolocator.activated=0", true, false, Before::Nothing, false, false, 0,
     RPC_E_DISCONNECTED},
    {"permission", "granted later, the context call fails after running",
     BOTH ";access.when=gate:p", Start::AlreadySta, "", 1, "p", 10'000, "cached,fresh", "timeout",
     Where::NotServiceThread, "", true, false, Before::Nothing, false, false, 0, E_FAIL},
    // The start thread is gone from its apartment when the answer comes back:
    // the context call fails, and the request ends on the pool thread.
    {"permission",
     "granted later, the start thread has ended",
     BOTH ";access.when=gate:p",
     Start::AlreadySta,
     "",
     1,
     "p",
     10'000,
     "",
     "unavailable",
     Where::NotServiceThread,
     "geolocator.activated=0",
     true,
     false,
     Before::Nothing,
     false,
     false,
     0,
     S_OK,
     Away::EndsFirst},
    {"permission",
     "granted later, the start thread ends with the call queued",
     BOTH ";access.when=gate:p",
     Start::AlreadySta,
     "",
     1,
     "p",
     10'000,
     "",
     "unavailable",
     Where::NotServiceThread,
     "geolocator.activated=0",
     true,
     false,
     Before::Nothing,
     false,
     false,
     0,
     S_OK,
     Away::EndsWithCallQueued},
    {"permission",
     "granted later, the start thread's code has left its apartment",
     BOTH ";access.when=gate:p",
     Start::AlreadySta,
     "",
     1,
     "p",
     10'000,
     "",
     "unavailable",
     Where::NotServiceThread,
     "geolocator.activated=0",
     true,
     false,
     Before::Nothing,
     false,
     false,
     0,
     S_OK,
     Away::LeavesFirst},
    {"permission",
     "denied later, the start thread's code leaves with the call queued",
     "access=Denied;access.when=gate:p",
     Start::AlreadySta,
     "",
     1,
     "p",
     10'000,
     "",
     "unavailable",
     Where::NotServiceThread,
     "geolocator.activated=0",
     true,
     false,
     Before::Nothing,
     false,
     false,
     0,
     S_OK,
     Away::LeavesWithCallQueued},
    // A second request on one thread: the apartment's origin is decided again.
    {"permission", "second request, start thread already single-threaded",
     BOTH ";access.when=gate:p", Start::AlreadySta, "", 1, "p", 10'000, "cached,fresh", "timeout",
     Where::NotServiceThread, "", true, false, Before::EarlierRequest},
    {"permission", "second request, library-made single-threaded start", BOTH ";access.when=gate:p",
     Start::Fresh, "", 1, "p", 10'000, "cached,fresh", "timeout", Where::NotServiceThread, "",
     false, false, Before::EarlierRequest},
    {"permission", "second request after the thread's own code left its apartment",
     BOTH ";access.when=gate:p", Start::AlreadySta, "", 1, "p", 10'000, "cached,fresh", "timeout",
     Where::NotServiceThread, "", false, false, Before::EarlierRequestThenLeft},
    // A late answer delivered into the thread while it is inside the start of
    // another request: its callback's exception is not that start's caller's.
    {"permission", "earlier refusal pumped inside a start refused at once",
     "access=Denied;access.pump=on", Start::AlreadySta, "", 1, "", 10'000, "", "denied",
     Where::StartThreadInsideStart, "geolocator.activated=0", true, false,
     Before::EarlierAnsweredInside},
    {"permission", "earlier refusal pumped inside a start that goes on", BOTH ";access.pump=on",
     Start::AlreadySta, "", 1, "", 10'000, "cached,fresh", "timeout", Where::NotServiceThread, "",
     true, false, Before::EarlierAnsweredInside},
    // The answer completes on another thread while the handler is registered.
    {"permission", "granted while the handler is registered", BOTH ";access.when=register",
     Start::Fresh, "", 1, "", 10'000, "cached,fresh", "timeout", Where::NotServiceThread},
    {"permission", "denied while the handler is registered, multithreaded start",
     "access=Denied;access.when=register;threads=mta", Start::Mta, "", 1, "", 10'000, "", "denied",
     Where::StartThreadInsideStart},
    {"permission", "denied while the handler is registered, own single-threaded start",
     "access=Denied;access.when=register", Start::AlreadySta, "", 1, "", 10'000, "", "denied",
     Where::StartThreadInsideStart},

    // --- what other builds of Windows answer ---------------------------------
    {"outcomes", "factory without the statics interface", "statics=none", Start::Fresh, "", 1, "",
     10'000, "", "unavailable", Where::StartThreadInsideStart, "geolocator.activated=0"},
    {"outcomes", "permission request with the location service disabled",
     "access.create=ERROR_SERVICE_DISABLED", Start::Fresh, "", 1, "", 10'000, "", "unavailable",
     Where::StartThreadInsideStart, "geolocator.activated=0"},
    {"outcomes", "permission answer with the location service disabled",
     "access=fail:ERROR_SERVICE_DISABLED", Start::Mta, "", 1, "", 10'000, "", "unavailable",
     Where::StartThreadInsideStart, "geolocator.activated=0"},
    {"outcomes", "service status not implemented", "status=fail:E_NOTIMPL", Start::Fresh, "", 1, "",
     10'000, "", "unavailable", Where::Any, "cached.requested=0"},
    {"outcomes", "position query not implemented", "cached.create=E_NOTIMPL", Start::Fresh, "", 1,
     "", 10'000, "", "unavailable", Where::Any, "cached.requested=1;fresh.requested=0"},

    // --- the multithreaded apartment, in a process of its own -----------------
    // The first hold fails, so the first pool thread is in no apartment: its
    // activation is refused, and the retry must hold the MTA itself.
    {"mta", "activation refused in no apartment, retried with the MTA held", BOTH, Start::Fresh, "",
     1, "", 10'000, "cached,fresh", "timeout", Where::NotServiceThread, "activation.refused=1",
     false, false, Before::Nothing, false, false, 1},
    // The same for the context call that takes a late answer back into a
    // single-threaded start thread: the pool thread that makes it is the first.
    {"mta-context", "context call refused in no apartment, retried with the MTA held",
     BOTH ";access.when=gate:p", Start::AlreadySta, "", 1, "p", 10'000, "cached,fresh", "timeout",
     Where::NotServiceThread, "activation.refused=0", true, false, Before::Nothing, false, false,
     1},

    // --- nativeCancel, by where the task is ----------------------------------
    {"cancel", "asking permission, then refused", "access=Denied;access.when=gate:p", Start::Mta,
     "now", 1, "p", 10'000, "", nullptr, Where::Any, "geolocator.activated=0"},
    {"cancel", "asking permission, then granted", BOTH ";access.when=gate:p", Start::Mta, "now", 1,
     "p", 10'000, "", nullptr, Where::Any, "geolocator.activated=0"},
    {"cancel", "asking permission on a single-threaded start", BOTH ";access.when=gate:p",
     Start::Fresh, "now", 1, "p", 10'000, "", nullptr, Where::Any, "cached.requested=0"},
    {"cancel", "after the move to the pool, before the cached query", BOTH ";status.gate=s",
     Start::Fresh, "status.blocked", 1, "s", 10'000, "", nullptr, Where::Any,
     "cached.created=1;fresh.created=1;cached.cancel=0;fresh.cancel=0"},
    {"cancel", "waiting for the cached query", "cached.when=never", Start::Fresh, "cached.waiting",
     1, "", 10'000, "", nullptr, Where::Any, "cached.cancel=1;fresh.requested=0"},
    {"cancel", "twice, with a service that finishes the query anyway",
     BOTH ";cached.when=gate:c;cached.cancel=ignore", Start::Fresh, "cached.waiting", 2, "c",
     10'000, "", nullptr, Where::Any, "cached.cancel=2;fresh.created=1"},
    {"cancel", "after the cached wait, before the fresh query", BOTH, Start::Fresh,
     "candidate:cached", 1, "", 10'000, "cached", nullptr, Where::Any,
     "fresh.created=1;fresh.cancel=0"},
    {"cancel", "waiting for the fresh query", "cached=fix:" FIX_C ";fresh.when=never", Start::Mta,
     "fresh.waiting", 1, "", 10'000, "cached", nullptr, Where::Any,
     "cached.cancel=1;fresh.cancel=1"},
    {"cancel", "after the fresh wait", BOTH, Start::Fresh, "candidate:fresh", 1, "", 10'000,
     "cached,fresh", nullptr},
};

// --- expectations -------------------------------------------------------------

struct Fix {
  double latitude;
  double longitude;
  double accuracy;
  std::int64_t timestampMs;
};

// The fix a script gives for a query, with the timestamp converted here
// independently: ticks since 1601 to Unix milliseconds, truncated toward zero.
std::optional<Fix> ScriptedFix(const std::string& script, const std::string& source) {
  const std::string key = source + "=fix:";
  const std::size_t at = script.find(key);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  Fix fix{};
  long long ticks = 0;
  if (std::sscanf(script.c_str() + at + key.size(), "%lf,%lf,%lf,%lld", &fix.latitude,
                  &fix.longitude, &fix.accuracy, &ticks) != 4) {
    return std::nullopt;
  }
  fix.timestampMs = (ticks - 116'444'736'000'000'000LL) / 10'000;
  return fix;
}

bool Same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= text.size() && !text.empty()) {
    const std::size_t end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) {
      break;
    }
    begin = end + 1;
  }
  return parts;
}

const std::string* AsString(const Arg& arg) { return std::get_if<std::string>(&arg); }

// --- the run ----------------------------------------------------------------

struct Delivery {
  std::string method;
  std::vector<Arg> args;
  DWORD thread = 0;
  orvane::fake::ThreadSerial serial = 0;
  bool insideStart = false;
};

class Harness {
 public:
  Harness(const TestServiceApi& service, OnLoadFunction onLoad, StartFunction start,
          CancelFunction cancel, LiveCountsFunction liveCounts)
      : service_(service), start_(start), cancel_(cancel), liveCounts_(liveCounts) {
    cls_ = jvm_.DefineClass("com/velqor/k207/browser/attendance/location/JniNativeLocationBackend",
                            {{"onNativeCandidate", "(Ljava/lang/String;Ljava/lang/String;DDDJ)V"},
                             {"onNativeComplete", "(Ljava/lang/String;Ljava/lang/String;)V"}});
    mainEnv_ = jvm_.AttachAsJavaThread();
    loadResult_ = onLoad(jvm_.vm(), nullptr);
    jvm_.SetCallHook(
        [this](JNIEnv* env, const orvane::fake::Callback& callback) { OnCallback(env, callback); });
  }

  bool LoadedWithVersion() const { return loadResult_ == JNI_VERSION_1_6; }

  // nativeCancel for an identifier that was never started: no call back.
  bool CancelUnknown() {
    jvm_.ClearRecords();
    jobject self = jvm_.NewLocalObject(cls_);
    jstring id = jvm_.NewLocalString("never started");
    cancel_(mainEnv_, self, id);
    return jvm_.Callbacks().empty() && jvm_.Violations().empty() && jvm_.OutstandingUtfChars() == 0;
  }

  std::vector<std::string> Run(const Case& test, bool contextCalls);

 private:
  void OnCallback(JNIEnv* env, const orvane::fake::Callback& callback);
  void JavaThread(const Case& test);
  void CancelOn(JNIEnv* env);
  template <class Fail>
  void CheckNestedDelivery(const std::vector<Delivery>& deliveries, DWORD javaThread,
                           bool ownInsideStart, Fail&& fail);
  template <class Fail>
  void CheckDeliveries(const Case& test, const std::vector<Delivery>& deliveries,
                       const std::string& candidates, const char* status, Where where,
                       DWORD javaThread, DWORD serviceThread, Fail&& fail);

  const TestServiceApi& service_;
  StartFunction start_;
  CancelFunction cancel_;
  LiveCountsFunction liveCounts_;
  FakeJvm jvm_;
  orvane::fake::ClassId cls_ = 0;
  JNIEnv* mainEnv_ = nullptr;
  jint loadResult_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  const Case* case_ = nullptr;
  std::vector<Delivery> deliveries_;
  bool started_ = false;   // nativeStart has returned
  bool finished_ = false;  // the case is over: the Java thread may end
  bool pumping_ = false;   // an AlreadySta Java thread may pump
  DWORD javaThread_ = 0;
  bool inside_ = false;  // the Java thread is inside nativeStart
  HRESULT apartmentAfter_ = S_OK;
  long postedBefore_ = 0;
  bool goAway_ = false;    // an Away thread may go
  bool wentAway_ = false;  // it has left its apartment (or is about to end)
  // The exception nativeStart handed its Java caller (the case's request).
  std::optional<std::string> pendingAfterStart_;
  std::size_t violationsSeen_ = 0;
};

void Harness::CancelOn(JNIEnv* env) {
  jstring id = env->NewStringUTF(case_->name);
  for (int i = 0; i < case_->cancels; ++i) {
    cancel_(env, nullptr, id);  // the object argument is unused
  }
  env->DeleteLocalRef(id);
}

void Harness::OnCallback(JNIEnv* env, const orvane::fake::Callback& callback) {
  Delivery delivery{callback.method, callback.args, GetCurrentThreadId(), callback.thread, false};
  const std::string* source = callback.args.size() > 1 ? AsString(callback.args[1]) : nullptr;
  {
    const std::scoped_lock lock(mutex_);
    delivery.insideStart = inside_ && delivery.thread == javaThread_;
    deliveries_.push_back(delivery);
  }
  changed_.notify_all();
  if (case_->before == Before::EarlierAnsweredInside && callback.method == "onNativeComplete") {
    const std::string* id = AsString(callback.args[0]);
    jvm_.Throw(id != nullptr && *id == kEarlierId ? kEarlierThrows : kOwnThrows);
  }
  const std::string cancelAt = case_->cancelAt;
  if (callback.method == "onNativeCandidate" && source != nullptr &&
      cancelAt == "candidate:" + *source) {
    CancelOn(env);
  }
}

// The Java thread of one case: sets up its apartment, calls nativeStart, and
// then, if its own code made it single-threaded, serves its apartment like a
// UI thread until the case is over; any other waits without pumping, as an
// ordinary Java thread does.
void Harness::JavaThread(const Case& test) {
  if (test.start != Start::Fresh) {
    CoInitializeEx(nullptr,
                   test.start == Start::Mta ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED);
  }
  JNIEnv* env = jvm_.AttachAsJavaThread();
  jobject self = jvm_.NewLocalObject(cls_);
  jstring id = jvm_.NewLocalString(test.name);
  if (test.before != Before::Nothing) {
    char error[256] = {};
    const bool late = test.before == Before::EarlierAnsweredInside;
    service_.SetScript(late ? "access=Denied;access.when=gate:earlier" : "access=Denied", error,
                       sizeof error);
    jstring earlier = jvm_.NewLocalString(kEarlierId);
    start_(env, self, earlier, test.timeoutMs);
    if (late) {
      // The answer's context call is queued for this thread, which has not
      // pumped since; a case whose call never comes finds no nested delivery.
      service_.OpenGate("earlier");
      AwaitCount(doubles::g_callsPosted, postedBefore_ + 1);
    }
    service_.SetScript(test.script, error, sizeof error);
    if (test.before == Before::EarlierRequestThenLeft) {
      CoUninitialize();
      doubles::LeaveApartment();
    }
  }
  {
    const std::scoped_lock lock(mutex_);
    javaThread_ = GetCurrentThreadId();
    inside_ = true;
  }
  start_(env, self, id, test.timeoutMs);
  const std::optional<std::string> pending =
      jvm_.Thread(orvane::fake::CurrentThread()).pendingException;
  env->ExceptionClear();  // as the Java caller would catch it
  // nativeStart leaves the thread in its apartment: asking again for a
  // single-threaded one gives S_FALSE, or RPC_E_CHANGED_MODE in the MTA.
  const HRESULT after = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (SUCCEEDED(after)) {
    CoUninitialize();
  }
  {
    const std::scoped_lock lock(mutex_);
    inside_ = false;
    started_ = true;
    apartmentAfter_ = after;
    pendingAfterStart_ = pending;
  }
  changed_.notify_all();
  if (std::string(test.cancelAt) == "now") {
    CancelOn(env);
  }
  if (test.openOnStartThread) {
    service_.OpenGateHere(test.openGate);
  }
  std::unique_lock lock(mutex_);
  if (test.away != Away::Stays) {
    changed_.wait(lock, [&] { return goAway_; });
    const bool ends = test.away == Away::EndsFirst || test.away == Away::EndsWithCallQueued;
    if (!ends) {
      CoUninitialize();
      doubles::LeaveApartment();
    }
    wentAway_ = true;
    changed_.notify_all();
    if (!ends) {
      changed_.wait(lock, [&] { return finished_; });
    }
    return;
  }
  if (test.start != Start::AlreadySta || test.before == Before::EarlierRequestThenLeft) {
    changed_.wait(lock, [&] { return finished_; });
    return;
  }
  changed_.wait(lock, [&] { return pumping_ || finished_; });
  while (!finished_) {
    lock.unlock();
    MsgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageW(&message);
    }
    lock.lock();
  }
}

std::vector<std::string> Harness::Run(const Case& test, bool contextCalls) {
  std::vector<std::string> failures;
  const auto fail = [&](const std::string& text) { failures.push_back(text); };

  doubles::g_contextDouble.store(!test.systemContext);
  doubles::g_mtaHoldsToRefuse.store(test.refuseMtaHolds);
  doubles::g_failAfterRun.store(test.contextFailsAfterRun);
  const long postedBefore = doubles::g_callsPosted.load();
  const long runBefore = doubles::g_callsRun.load();
  const long refusedBefore = doubles::g_callsRefused.load();
  service_.Reset();
  jvm_.ClearRecords();
  char error[256] = {};
  if (service_.SetScript(test.script, error, sizeof error) != 0) {
    return {std::string("bad script: ") + error};
  }
  {
    const std::scoped_lock lock(mutex_);
    case_ = &test;
    deliveries_.clear();
    pendingAfterStart_.reset();
    postedBefore_ = postedBefore;
    goAway_ = false;
    wentAway_ = false;
    started_ = false;
    finished_ = false;
    pumping_ = !test.pumpLater;
  }

  std::thread java(&Harness::JavaThread, this, std::cref(test));
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
  }
  const std::string cancelAt = test.cancelAt;
  if (!cancelAt.empty() && cancelAt != "now" && cancelAt != "queued" &&
      cancelAt.rfind("candidate:", 0) != 0) {
    if (!service_.AwaitEvent(test.cancelAt, 1, kWaitMs)) {
      fail("the service never saw " + cancelAt);
    }
    CancelOn(mainEnv_);
  }
  const auto sendAway = [&] {
    std::unique_lock lock(mutex_);
    goAway_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return wentAway_; });
    lock.unlock();
    if (test.away == Away::EndsFirst || test.away == Away::EndsWithCallQueued) {
      java.join();
    }
  };
  if (test.away == Away::EndsFirst || test.away == Away::LeavesFirst) {
    sendAway();
  }
  if (*test.openGate != '\0' && !test.openOnStartThread) {
    service_.OpenGate(test.openGate);
  }
  if (test.away == Away::EndsWithCallQueued || test.away == Away::LeavesWithCallQueued) {
    if (!AwaitCount(doubles::g_callsPosted, postedBefore + 1)) {
      fail("no context call was queued for the start thread");
    }
    sendAway();
  }

  if (test.pumpLater) {
    // The call waits in the start thread's queue; nothing happens until the
    // thread pumps.
    if (!AwaitCount(doubles::g_callsPosted, postedBefore + 1)) {
      fail("no context call was queued for the start thread");
    }
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, std::chrono::milliseconds(kAbsenceMs),
                          [&] { return !deliveries_.empty(); })) {
      fail("a callback before the start thread pumped");
    }
    lock.unlock();
    if (service_.EventCount("geolocator.activated") != 0) {
      fail("the task went on before the start thread pumped");
    }
    if (cancelAt == "queued") {
      CancelOn(mainEnv_);
    }
    lock.lock();
    pumping_ = true;
    lock.unlock();
    changed_.notify_all();
  }

  // Where the permission answer needs a context call that is not there, the
  // request ends "unavailable" before any query, on the pool thread that
  // tried the call.
  const bool degraded = test.needsContextCall && test.systemContext && !contextCalls;
  const char* status = degraded && test.status != nullptr ? "unavailable" : test.status;
  const std::string candidates = degraded ? "" : test.candidates;
  const Where where = degraded ? Where::NotServiceThread : test.where;

  if (status != nullptr) {
    std::unique_lock lock(mutex_);
    const bool completed = changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
      for (const Delivery& each : deliveries_) {
        if (each.method == "onNativeComplete") {
          return true;
        }
      }
      return false;
    });
    if (!completed) {
      fail("no onNativeComplete");
    }
  }
  // The single completion deletes the global reference; only after it are no
  // more service objects made, so only then does "none alive" mean the end.
  if (!jvm_.AwaitNoLiveGlobalRefs(kWaitMs)) {
    fail("the request never completed: its global reference is still live");
  }
  if (!service_.AwaitNoLiveObjects(kWaitMs)) {
    fail(std::to_string(service_.LiveObjects()) + " service objects still referenced");
  }
  long handlers = 0;
  long strings = 0;
  liveCounts_(&handlers, &strings);
  if (handlers != 0 || strings != 0) {
    fail(std::to_string(handlers) + " completion handlers and " + std::to_string(strings) +
         " strings of the adapter still alive");
  }
  // Strings live only within a call, so none is left once the service's
  // objects are gone; a leak is reported once, by the case that made it.
  if (const long strings = doubles::g_liveStrings.exchange(0); strings != 0) {
    fail(std::to_string(strings) + " HSTRINGs made and not deleted");
  }
  if (!AwaitCount(doubles::g_liveContexts, 0)) {
    fail(std::to_string(doubles::g_liveContexts.exchange(0)) + " context objects still referenced");
  }
  // The continuation enters the start thread's own apartment exactly where
  // the answer needs it, and nowhere else.
  // A thread gone before the answer takes no call in; one gone with the call
  // queued never runs it.
  const long throughContext = test.needsContextCall && !degraded ? 1 : 0;
  const bool goneFirst = test.away == Away::EndsFirst || test.away == Away::LeavesFirst;
  const long posted = goneFirst ? 0 : throughContext;
  const long run = test.away == Away::Stays ? throughContext : 0;
  if (!test.systemContext && (doubles::g_callsPosted.load() - postedBefore != posted ||
                              doubles::g_callsRun.load() - runBefore != run)) {
    fail("context calls queued " + std::to_string(doubles::g_callsPosted.load() - postedBefore) +
         " and run " + std::to_string(doubles::g_callsRun.load() - runBefore) + ", expected " +
         std::to_string(posted) + " and " + std::to_string(run));
  }
  // Only a pool thread in no apartment (the first hold refused) is refused.
  const long refused = test.refuseMtaHolds > 0 && test.needsContextCall ? 1 : 0;
  if (doubles::g_callsRefused.load() - refusedBefore != refused) {
    fail("context calls refused for a caller in no apartment: " +
         std::to_string(doubles::g_callsRefused.load() - refusedBefore) + ", expected " +
         std::to_string(refused));
  }
  if (doubles::g_submittedBeforeHold.exchange(false)) {
    fail("a pool submission before the MTA was held");
  }
  {
    const std::scoped_lock lock(doubles::g_mutex);
    for (const std::string& misuse : doubles::g_violations) {
      fail(misuse);
    }
    doubles::g_violations.clear();
  }
  {
    const std::scoped_lock lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
  if (java.joinable()) {
    java.join();
  }

  // What the service saw, read before Reset forgets it.
  const DWORD serviceThread = service_.CompletionThread("access");
  // Pool threads are in the MTA before they activate anything.
  if (std::string(test.events).find("activation.refused") == std::string::npos &&
      service_.EventCount("activation.refused") != 0) {
    fail("activation was tried on a thread in no apartment");
  }
  for (const std::string& expectation : Split(test.events, ';')) {
    const std::size_t equals = expectation.find('=');
    const std::string name = expectation.substr(0, equals);
    const long expected = std::atol(expectation.c_str() + equals + 1);
    const long seen = service_.EventCount(name.c_str());
    if (seen != expected) {
      fail(name + " seen " + std::to_string(seen) + " times, expected " + std::to_string(expected));
    }
  }
  std::int64_t maximumAge = 0;
  std::int64_t timeout = 0;
  if (service_.QueryArguments(0, &maximumAge, &timeout) &&
      (maximumAge != 600'000'000 || timeout != 10'000'000)) {
    fail("cached query asked with other age or timeout than 60 s and 1 s");
  }
  if (service_.QueryArguments(1, &maximumAge, &timeout) &&
      (maximumAge != 0 || timeout != test.timeoutMs * 10'000)) {
    fail("fresh query asked with other age or timeout than 0 and the budget");
  }
  char violations[2048] = {};
  if (service_.Violations(violations, sizeof violations) != 0) {
    fail(std::string("the service saw misuse:\n") + violations);
  }
  service_.Reset();  // joins the service's threads

  std::vector<Delivery> deliveries;
  HRESULT apartmentAfter = S_OK;
  DWORD javaThread = 0;
  {
    const std::scoped_lock lock(mutex_);
    deliveries = deliveries_;
    apartmentAfter = apartmentAfter_;
    javaThread = javaThread_;
  }
  CheckDeliveries(test, deliveries, candidates, status, where, javaThread, serviceThread, fail);
  if (test.before == Before::EarlierAnsweredInside) {
    CheckNestedDelivery(deliveries, javaThread,
                        status != nullptr && where == Where::StartThreadInsideStart, fail);
  }

  // The apartment nativeStart leaves behind.
  const HRESULT expectedAfter = test.start == Start::Mta ? RPC_E_CHANGED_MODE : S_FALSE;
  if (apartmentAfter != expectedAfter) {
    fail("the start thread is not in the expected apartment after nativeStart");
  }

  // Every JNI reference and string given back, no misuse.
  const std::vector<std::string> misuse = jvm_.Violations();
  for (std::size_t i = violationsSeen_; i < misuse.size(); ++i) {
    fail("JNI misuse: " + misuse[i]);
  }
  violationsSeen_ = misuse.size();
  if (jvm_.LiveGlobalRefs() != 0) {
    fail("the global reference to the Java object was not deleted");
  }
  if (jvm_.OutstandingUtfChars() != 0) {
    fail("identifier characters not released");
  }
  return failures;
}

template <class Fail>
void Harness::CheckDeliveries(const Case& test, const std::vector<Delivery>& deliveries,
                              const std::string& candidates, const char* status, Where where,
                              DWORD javaThread, DWORD serviceThread, Fail&& fail) {
  std::string sources;
  const Delivery* complete = nullptr;
  for (const Delivery& each : deliveries) {
    const std::string* id = each.args.empty() ? nullptr : AsString(each.args[0]);
    if (id != nullptr && *id == kEarlierId) {
      continue;  // the thread's earlier request, refused inside its start
    }
    if (id == nullptr || *id != test.name) {
      fail("a callback for another identifier");
      continue;
    }
    if (each.method != "onNativeCandidate") {
      if (complete != nullptr) {
        fail("a second onNativeComplete");
      }
      complete = &each;
      continue;
    }
    if (complete != nullptr) {
      fail("a candidate after the completion");
    }
    const std::string source = *AsString(each.args[1]);
    sources += (sources.empty() ? "" : ",") + source;
    const std::optional<Fix> fix = ScriptedFix(test.script, source);
    const double* latitude = std::get_if<double>(&each.args[2]);
    const double* longitude = std::get_if<double>(&each.args[3]);
    const double* accuracy = std::get_if<double>(&each.args[4]);
    const std::int64_t* timestamp = std::get_if<std::int64_t>(&each.args[5]);
    if (!fix || latitude == nullptr || longitude == nullptr || accuracy == nullptr ||
        timestamp == nullptr || !Same(*latitude, fix->latitude) ||
        !Same(*longitude, fix->longitude) || !Same(*accuracy, fix->accuracy) ||
        *timestamp != fix->timestampMs) {
      fail("candidate " + source + " does not carry the service's values");
    }
  }
  if (sources != candidates) {
    fail("candidates [" + sources + "], expected [" + candidates + "]");
  }
  const std::string expected = status != nullptr ? status : "(none)";
  const std::string word = complete != nullptr ? *AsString(complete->args[1]) : "(none)";
  if (word != expected) {
    fail("completion " + word + ", expected " + expected);
  }
  if (complete == nullptr) {
    return;
  }
  const bool onServiceThread = complete->thread == serviceThread;
  // A gate the main thread opens has a service thread answer: without it,
  // "not on a service thread" would hold for want of one.
  if (where == Where::NotServiceThread && *test.openGate != '\0' && !test.openOnStartThread &&
      *test.cancelAt == '\0' && serviceThread == 0) {
    fail("the service answered the permission on no thread of its own");
  }
  const bool placed =
      where == Where::Any ||
      (where == Where::StartThreadInsideStart && complete->thread == javaThread &&
       complete->insideStart) ||
      (where == Where::StartThread && complete->thread == javaThread && !complete->insideStart) ||
      (where == Where::ServiceThread && onServiceThread) ||
      (where == Where::NotServiceThread && !onServiceThread && complete->thread != javaThread);
  if (!placed) {
    fail("the completion arrived on another thread than expected");
  }
  // The service's threads have ended by now: one that the library attached
  // must have been detached as it ended.
  if (onServiceThread) {
    const orvane::fake::ThreadInfo info = jvm_.Thread(complete->serial);
    if (info.attached || info.attaches != 1 || info.detaches != 1) {
      fail("an ended service thread was not detached exactly once");
    }
  }
}

// The earlier request's refusal ran inside the case's nativeStart on the Java
// thread; its exception was reported as uncaught, and nativeStart handed its
// caller only the case's own (when that came inside it).
template <class Fail>
void Harness::CheckNestedDelivery(const std::vector<Delivery>& deliveries, DWORD javaThread,
                                  bool ownInsideStart, Fail&& fail) {
  int nested = 0;
  for (const Delivery& each : deliveries) {
    const std::string* id = each.args.empty() ? nullptr : AsString(each.args[0]);
    if (id != nullptr && *id == kEarlierId && each.method == "onNativeComplete") {
      nested += each.thread == javaThread && each.insideStart ? 1 : 0;
    }
  }
  if (nested != 1) {
    fail("the earlier request's refusal did not arrive once inside the case's nativeStart");
  }
  long described = 0;
  for (const std::string& name : jvm_.DescribedExceptions()) {
    described += name == kEarlierThrows ? 1 : 0;
  }
  if (described != 1) {
    fail("the earlier completion's exception was described " + std::to_string(described) +
         " times, expected once");
  }
  std::optional<std::string> pending;
  {
    const std::scoped_lock lock(mutex_);
    pending = pendingAfterStart_;
  }
  const std::optional<std::string> expected =
      ownInsideStart ? std::optional<std::string>(kOwnThrows) : std::nullopt;
  if (pending != expected) {
    fail("nativeStart handed its caller " + pending.value_or("no exception") + ", expected " +
         expected.value_or("none"));
  }
}

HRESULT STDMETHODCALLTYPE MarkCalled(abi::ComCallData* data) {
  *static_cast<bool*>(data->pUserDefined) = true;
  return S_OK;
}

// Whether this system enters a COM context through IContextCallback (Wine
// answers E_NOTIMPL): decides how a late permission answer on a
// single-threaded start thread ends.
bool ContextCallsWork() {
  bool called = false;
  std::thread([&called] {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
      return;
    }
    abi::IContextCallback* context = nullptr;
    if (SUCCEEDED(
            CoGetObjectContext(abi::IContextCallback::kIid, reinterpret_cast<void**>(&context)))) {
      abi::ComCallData data{0, 0, &called};
      context->ContextCallback(&MarkCalled, &data,
                               abi::kIidICallbackWithNoReentrancyToApplicationSta,
                               abi::kContextCallbackMethod, nullptr);
      context->Release();
    }
    CoUninitialize();
  }).join();
  return called;
}

std::wstring ModuleDirectory() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path);
  return directory.substr(0, directory.find_last_of(L"\\/") + 1);
}

}  // namespace

int main(int argc, char** argv) {
  orvane::test::InstallCrashFilter();
  if (argc != 2) {
    std::fprintf(stderr, "usage: harness outcomes|permission|cancel|mta|mta-context\n");
    return 2;
  }
  const std::string group = argv[1];

  // The service is the DLL the registry names, loaded the way activation
  // loads it, so both share one instance.
  wchar_t servicePath[MAX_PATH] = {};
  DWORD size = sizeof servicePath;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kClassKey, L"DllPath", RRF_RT_REG_SZ, nullptr, servicePath,
                   &size) != ERROR_SUCCESS) {
    std::fprintf(stderr, "the Geolocator class is not registered in this prefix\n");
    return 1;
  }
  HMODULE service = LoadLibraryW(servicePath);
  const auto getApi =
      service ? Resolve<const TestServiceApi* (*)()>(service, "TestServiceGetApi") : nullptr;
  if (getApi == nullptr) {
    std::fprintf(stderr, "the registered DLL is not the test service\n");
    return 1;
  }

  const std::wstring libraryPath = ModuleDirectory() + L"orvane_location.dll";
  HMODULE library = LoadLibraryW(libraryPath.c_str());
  if (library == nullptr) {
    std::fprintf(stderr, "orvane_location.dll not loaded (%lu)\n", GetLastError());
    return 1;
  }
  const auto onLoad = Resolve<OnLoadFunction>(library, "JNI_OnLoad");
  const auto start = Resolve<StartFunction>(
      library,
      "Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeStart");
  const auto cancel = Resolve<CancelFunction>(
      library,
      "Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeCancel");
  const auto liveCounts = Resolve<LiveCountsFunction>(library, "OrvaneLiveCounts");
  std::string missing;
  if (!orvane::test::InstallDllDoubles(library, missing)) {
    std::fprintf(stderr, "orvane_location.dll does not import %s\n", missing.c_str());
    return 1;
  }
  if (onLoad == nullptr || start == nullptr || cancel == nullptr) {
    std::fprintf(stderr, "an entry point is missing\n");
    return 1;
  }
  if (liveCounts == nullptr) {
    std::fprintf(stderr, "orvane_location.dll is not the test build: no live counts\n");
    return 1;
  }

  const bool contextCalls = ContextCallsWork();
  std::printf("context calls %s\n", contextCalls ? "work" : "are not implemented here");

  // Never destroyed: idle pool threads that the library attached may still
  // detach from the fake VM while the process ends.
  auto* harness = new Harness(*getApi(), onLoad, start, cancel, liveCounts);
  int failed = 0;
  int checks = 1;
  if (!harness->LoadedWithVersion()) {
    std::printf("FAIL JNI_OnLoad did not answer JNI_VERSION_1_6\n");
    ++failed;
  }
  if (group == "cancel") {
    const bool quiet = harness->CancelUnknown();
    std::printf("%s nativeCancel of an identifier never started\n", quiet ? "ok  " : "FAIL");
    failed += quiet ? 0 : 1;
    ++checks;
  }
  int ran = 0;
  for (const Case& test : kCases) {
    if (group != test.group) {
      continue;
    }
    ++ran;
    const std::vector<std::string> failures = harness->Run(test, contextCalls);
    std::printf("%s %s\n", failures.empty() ? "ok  " : "FAIL", test.name);
    for (const std::string& failure : failures) {
      std::printf("       %s\n", failure.c_str());
    }
    failed += failures.empty() ? 0 : 1;
    std::fflush(stdout);
  }
  if (ran == 0) {
    std::printf("FAIL no cases in group %s\n", group.c_str());
    return 1;
  }
  return orvane::test::Summarize(checks + ran, failed);
}
