// The Windows side of the check program: the version, the Geolocation
// service, the location consent values and policies, the Geolocator's
// LocationStatus, and the three kinds of thread a request may start from.
#include <io.h>
#include <objbase.h>
#include <roapi.h>
#include <windows.h>
#include <winstring.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/windows/winrt_abi.h"
#include "check.h"

namespace orvane::check {

namespace {

namespace abi = orvane::abi;

// Converts in two passes: the first call, with no buffer, returns the number of UTF-8 bytes, the
// second fills a string of that size. The length is passed explicitly, so no terminator is counted
// or written: four ASCII characters give exactly four bytes. Empty text returns early because the
// conversion rejects a length of 0.
std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) {
    return "";
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

// The counterpart of Narrow, with the same two passes; here the size counts UTF-16 units, not
// bytes.
std::wstring Wide(const std::string& text) {
  if (text.empty()) {
    return L"";
  }
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Pads to eight digits, so 5 becomes "0x00000005". unsigned long has 32 bits on Windows, so the
// text takes ten characters and a terminator, within the 16.
std::string Hex(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", value);
  return text;
}

// Every machine check is reported through here, so that its cause also reaches facts.causes, which
// CauseOfRequest consults later. Only a failure leaves a cause; a skipped or passed check adds
// none. The same cause may be pushed more than once, when several checks find it. The cause is
// read before the check is moved away.
void Add(Checks& checks, MachineFacts& facts, Check check) {
  if (check.result == Result::kFail && check.cause != Cause::kNone) {
    facts.causes.push_back(check.cause);
  }
  checks.push_back(std::move(check));
}

// --- version ------------------------------------------------------------------

// GetVersionEx answers what the program's manifest claims; ntdll tells the truth.
bool ReadVersion(OSVERSIONINFOW& info) {
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  info = OSVERSIONINFOW{};
  // The structure must carry its own size before the call; the line above has just zeroed it.
  info.dwOSVersionInfoSize = sizeof info;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto get = ntdll != nullptr
                       ? reinterpret_cast<RtlGetVersionFunction>(
                             reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")))
                       : nullptr;
  // RtlGetVersion returns an NTSTATUS, where 0 is success. When the function is not found, the
  // test stops before the call.
  return get != nullptr && get(&info) == 0;
}

void CheckVersion(Checks& checks, MachineFacts& facts) {
  OSVERSIONINFOW info{};
  if (!ReadVersion(info)) {
    Add(checks, facts,
        Check{"machine", "Windows version", Result::kSkip, "RtlGetVersion unavailable"});
    return;
  }
  const std::string version = std::to_string(info.dwMajorVersion) + "." +
                              std::to_string(info.dwMinorVersion) + ", build " +
                              std::to_string(info.dwBuildNumber);
  // Built as a pass first and turned into a failure below if need be, so the detail and the facts
  // are the same in both cases. Version 10.0 with build 19045 gives the facts "10.0" and "19045".
  Check check{"machine", "Windows version", Result::kPass, OsName() + " (" + version + ")"};
  check.facts.emplace_back(
      "version", std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion));
  check.facts.emplace_back("build", std::to_string(info.dwBuildNumber));
  // Compares the major version alone: 6.3, which is Windows 8.1, fails, and both Windows 10 and
  // Windows 11 report 10 and pass.
  if (info.dwMajorVersion < 10) {
    check.result = Result::kFail;
    check.cause = Cause::kWindowsTooOld;
  }
  Add(checks, facts, std::move(check));
}

// --- the Geolocation service ------------------------------------------------

const char* StartTypeName(DWORD type) {
  switch (type) {
    case SERVICE_AUTO_START:
      return "automatic";
    case SERVICE_DEMAND_START:
      return "manual";
    case SERVICE_DISABLED:
      return "disabled";
    case SERVICE_BOOT_START:
      return "boot";
    case SERVICE_SYSTEM_START:
      return "system";
    default:
      return "unknown";
  }
}

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "stopped";
    case SERVICE_START_PENDING:
      return "starting";
    case SERVICE_STOP_PENDING:
      return "stopping";
    case SERVICE_RUNNING:
      return "running";
    case SERVICE_PAUSED:
      return "paused";
    default:
      // Takes in the pending states of pausing and continuing, which have no case of their own.
      return "changing";
  }
}

// Tells "cannot ask" from "asked and found bad": a refused manager or an unreadable service is a
// skip and records no cause, while a service that is absent or disabled is a failure with one.
// Only query rights are requested, so nothing here starts or alters the service.
void CheckService(Checks& checks, MachineFacts& facts) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    Add(checks, facts,
        Check{"machine", "Geolocation service (lfsvc)", Result::kSkip,
              "the service manager refused: error " + std::to_string(GetLastError())});
    return;
  }
  SC_HANDLE service = OpenServiceW(manager, L"lfsvc", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    // Saved before the manager's handle is closed, since that call may overwrite the thread's last
    // error.
    const DWORD error = GetLastError();
    CloseServiceHandle(manager);
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
      Add(checks, facts,
          Check{"machine", "Geolocation service (lfsvc)", Result::kFail, "not installed",
                Cause::kWindowsServiceMissing});
    } else {
      Add(checks, facts,
          Check{"machine", "Geolocation service (lfsvc)", Result::kSkip,
                "cannot be queried: error " + std::to_string(error)});
    }
    return;
  }
  DWORD needed = 0;
  // Called with no buffer just to learn the size. The strings the structure points to are stored
  // behind it, so the size needed exceeds sizeof(QUERY_SERVICE_CONFIGW).
  QueryServiceConfigW(service, nullptr, 0, &needed);
  // If the sizing call gave no size, the bare structure is allocated, so config still points at
  // enough memory and the second call decides whether the configuration counts as read.
  std::vector<unsigned char> buffer(needed != 0 ? needed : sizeof(QUERY_SERVICE_CONFIGW));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  const bool configured =
      QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed) != FALSE;
  SERVICE_STATUS status{};
  const bool queried = QueryServiceStatus(service, &status) != FALSE;
  // Both handles can go now: config points into buffer and status is a local copy, so nothing
  // below needs the service any more.
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  // The fallback keeps config from being read when the query failed. It is never reported, because
  // each later use of startType tests configured first.
  const DWORD startType = configured ? config->dwStartType : SERVICE_DEMAND_START;
  Check check{"machine", "Geolocation service (lfsvc)", Result::kPass,
              std::string("installed, start type ") +
                  (configured ? StartTypeName(startType) : "unreadable") + ", " +
                  (queried ? StateName(status.dwCurrentState) : "state unreadable")};
  check.facts.emplace_back("start_type", configured ? StartTypeName(startType) : "unreadable");
  check.facts.emplace_back("state", queried ? StateName(status.dwCurrentState) : "unreadable");
  // Disabled is tested before stopped, because a disabled service is normally stopped too and
  // would otherwise pass with the reassuring note. A stopped service with any other start type
  // remains a pass.
  if (configured && startType == SERVICE_DISABLED) {
    check.result = Result::kFail;
    check.cause = Cause::kWindowsServiceDisabled;
  } else if (queried && status.dwCurrentState == SERVICE_STOPPED) {
    check.detail += " (it starts when a program asks for a location)";
  }
  Add(checks, facts, std::move(check));
}

// --- consent values and policies -------------------------------------------------

struct RegistryValue {
  // True once the value has been read, whatever its type. Only string types fill text and only a
  // four-byte REG_DWORD fills number; otherwise these keep their empty and zero defaults, so a
  // reader must test present to tell a stored 0 from a missing value.
  bool present = false;
  DWORD type = 0;
  std::wstring text;
  DWORD number = 0;
};

// Returns present as false for a missing key, a missing value, a refused access and data too long
// for the buffer alike; callers cannot tell these apart. KEY_WOW64_64KEY makes a 32-bit build read
// the 64-bit view of the registry, not the redirected one.
RegistryValue ReadValue(HKEY root, const wchar_t* path, const wchar_t* name) {
  RegistryValue value;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return value;
  }
  wchar_t data[256] = {};
  // In bytes: 512 less 2 leaves 510, or 255 characters, so the last element of data stays zero.
  // Longer data makes the query fail, and the value counts as not present.
  DWORD size = sizeof data - sizeof(wchar_t);
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) ==
      ERROR_SUCCESS) {
    value.present = true;
    value.type = type;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      // The size is in bytes and usually includes the terminator, though the registry does not
      // guarantee one. "Deny" stored with its terminator is 10 bytes, so 5 characters are taken
      // and the loop strips the last; without that the comparison with L"Deny" in CheckConsent
      // would fail.
      value.text.assign(data, size / sizeof(wchar_t));
      while (!value.text.empty() && value.text.back() == L'\0') {
        value.text.pop_back();
      }
    } else if (type == REG_DWORD && size == sizeof(DWORD)) {
      // Copied bytewise because data is an array of wchar_t, which may not be read through a DWORD
      // pointer under the aliasing rules.
      std::memcpy(&value.number, data, sizeof(DWORD));
    }
  }
  RegCloseKey(key);
  return value;
}

// Relative to a root: CheckMachine reads this path under both HKLM and HKCU, and the NonPackaged
// one below under HKCU only.
constexpr const wchar_t* kConsent =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\locatio"
    L"n";
constexpr const wchar_t* kConsentDesktop =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\location"
    L"\\NonPackaged";

// Only the exact text "Deny", in that case, is a failure; a missing value or any other text passes
// and is merely shown. The caller supplies the cause, because a denial for the device and a denial
// for the user lead to different advice.
void CheckConsent(const char* name, HKEY root, const wchar_t* path, const char* where, Cause denied,
                  Checks& checks, MachineFacts& facts) {
  const RegistryValue value = ReadValue(root, path, L"Value");
  Check check{"machine", name, Result::kPass, ""};
  if (!value.present) {
    check.detail = std::string(where) + " Value not set: Windows' default";
  } else {
    const std::string text = Narrow(value.text);
    check.detail = std::string(where) + " Value " + (text.empty() ? "(not text)" : text);
    check.facts.emplace_back("value", text);
    if (value.text == L"Deny") {
      check.result = Result::kFail;
      check.cause = denied;
    }
  }
  Add(checks, facts, std::move(check));
}

void CheckPolicies(Checks& checks, MachineFacts& facts) {
  constexpr const wchar_t* kSensors = L"SOFTWARE\\Policies\\Microsoft\\Windows\\LocationAndSensors";
  constexpr const wchar_t* kPrivacy = L"SOFTWARE\\Policies\\Microsoft\\Windows\\AppPrivacy";
  {
    // Three values feed one check, so the report has a single line for them and at most one cause
    // is recorded, even if all three are set.
    const RegistryValue machine = ReadValue(HKEY_LOCAL_MACHINE, kSensors, L"DisableLocation");
    const RegistryValue user = ReadValue(HKEY_CURRENT_USER, kSensors, L"DisableLocation");
    const RegistryValue provider =
        ReadValue(HKEY_LOCAL_MACHINE, kSensors, L"DisableWindowsLocationProvider");
    Check check{"machine", "policy DisableLocation", Result::kPass, "not set"};
    std::string set;
    // Appends each value that is present and fails the check on a 1; a later 0 never takes the
    // failure back. With HKLM at 1 and HKCU at 0 the text becomes "HKLM DisableLocation=1, HKCU
    // DisableLocation=0" and the result is a failure. A present value that is not a DWORD is shown
    // as 0.
    const auto note = [&](const RegistryValue& value, const char* where) {
      if (value.present) {
        set += (set.empty() ? "" : ", ") + std::string(where) + "=" + std::to_string(value.number);
        if (value.number == 1) {
          check.result = Result::kFail;
          check.cause = Cause::kWindowsLocationOff;
        }
      }
    };
    note(machine, "HKLM DisableLocation");
    note(user, "HKCU DisableLocation");
    note(provider, "HKLM DisableWindowsLocationProvider");
    if (!set.empty()) {
      check.detail = set;
    }
    Add(checks, facts, std::move(check));
  }
  {
    const RegistryValue value = ReadValue(HKEY_LOCAL_MACHINE, kPrivacy, L"LetAppsAccessLocation");
    Check check{"machine", "policy LetAppsAccessLocation", Result::kPass,
                "not set: the user decides"};
    if (value.present) {
      // 0: the user decides, 1: forced on, 2: forced off.
      check.detail = "HKLM LetAppsAccessLocation=" + std::to_string(value.number) +
                     (value.number == 0   ? ": the user decides"
                      : value.number == 1 ? ": forced on"
                                          : ": forced off");
      // Only forced off blocks the request. It maps to the same cause as a user's own denial,
      // kWindowsAppsDenied.
      if (value.number == 2) {
        check.result = Result::kFail;
        check.cause = Cause::kWindowsAppsDenied;
      }
    }
    Add(checks, facts, std::move(check));
  }
}

// --- LocationStatus ---------------------------------------------------------------

const char* PositionStatusName(abi::PositionStatus status) {
  // Switches on the number, so a status outside the known ones still gets a name.
  // CheckLocationStatus relies on the same numbering when it tests for 3.
  switch (static_cast<int>(status)) {
    case 0:
      return "Ready";
    case 1:
      return "Initializing";
    case 2:
      return "NoData";
    case 3:
      return "Disabled";
    case 4:
      return "NotInitialized";
    case 5:
      return "NotAvailable";
    default:
      return "unknown";
  }
}

template <class T>
void Release(T*& pointer) {
  // Takes the pointer by reference and clears it, and accepts null. The cleanup below can
  // therefore name every pointer, whichever step failed.
  if (pointer != nullptr) {
    pointer->Release();
    pointer = nullptr;
  }
}

// What RequestAccessAsync answers when asked directly, as the library asks.
struct Access {
  // The defaults describe a probe that never ran: CheckLocationStatus calls ProbeAccess only once
  // it holds a factory, and AddAccess otherwise reports this step with E_FAIL. step always points
  // to a literal, so nothing needs to free it.
  const char* step = "RoGetActivationFactory(IGeolocatorStatics)";
  HRESULT failure = E_FAIL;
  bool answered = false;
  // Meaningful only when answered is true.
  abi::GeolocationAccessStatus status{};
};

// AddAccess spells this bound out as "within 5 s", so the two must change together.
constexpr int kAccessBoundMs = 5'000;

// A chain in which each call runs only if the one before succeeded. The first failure stays in
// access.failure and its branch names the step, so the two always describe the same call. The
// factory is borrowed: the caller releases it.
void ProbeAccess(abi::IActivationFactory& factory, Access& access) {
  abi::IGeolocatorStatics* statics = nullptr;
  abi::IAccessStatusOperation* operation = nullptr;
  abi::IAsyncInfo* info = nullptr;
  if (FAILED(access.failure = factory.QueryInterface(abi::IGeolocatorStatics::kIid,
                                                     reinterpret_cast<void**>(&statics)))) {
    access.step = "QueryInterface(IGeolocatorStatics)";
  } else if (FAILED(access.failure = statics->RequestAccessAsync(&operation))) {
    access.step = "RequestAccessAsync";
  } else if (FAILED(access.failure = operation->QueryInterface(abi::IAsyncInfo::kIid,
                                                               reinterpret_cast<void**>(&info)))) {
    access.step = "QueryInterface(IAsyncInfo)";
  } else {
    // Looked at every 20 ms: the answer of a thread in the multithreaded
    // apartment needs no message loop.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAccessBoundMs);
    abi::AsyncStatus state = abi::AsyncStatus::Started;
    // Ends on a failed status call, on any state but Started, or at the deadline. With 5,000 ms
    // and pauses of 20 ms that is at most about 250 looks. The steady clock keeps a change of the
    // system time from stretching or cutting the wait.
    while (SUCCEEDED(access.failure = info->get_Status(&state)) &&
           state == abi::AsyncStatus::Started && std::chrono::steady_clock::now() < deadline) {
      Sleep(20);
    }
    // Set on success as well: every failure from here on, be it of the status call, the results or
    // the operation itself, is reported under this name.
    access.step = "RequestAccessAsync's operation";
    if (SUCCEEDED(access.failure)) {
      if (state == abi::AsyncStatus::Completed) {
        // GetResults may be called only once the operation has completed. Its own failure leaves
        // answered false, so status is not used.
        access.failure = operation->GetResults(&access.status);
        access.answered = SUCCEEDED(access.failure);
      } else if (state == abi::AsyncStatus::Error) {
        // At this point access.failure holds a success code from the loop. If the operation's
        // error cannot be read, or is itself a success code, E_FAIL takes its place, so a failed
        // operation is never reported with a code that means success.
        info->get_ErrorCode(&access.failure);
        access.failure = FAILED(access.failure) ? access.failure : E_FAIL;
      } else {
        // An operation still in Started at the deadline ends up here. The code is 0x800705b4,
        // which AddAccess explains as no answer in time; Cancel then asks the operation to stop
        // before the pointers are released.
        access.failure = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        info->Cancel();
      }
    }
  }
  Release(info);
  Release(operation);
  Release(statics);
}

void AddAccess(const Access& access, Checks& checks, MachineFacts& facts) {
  const char* name = "RequestAccessAsync";
  if (!access.answered) {
    const HRESULT code = access.failure;
    // Two codes have a definite cause: 0x80070422 means the service is disabled, and an
    // unregistered class counts as a missing service. Anything else, the timeout included, is
    // kWindowsUnexplained, which CauseOfRequest tries last.
    const Cause cause = code == HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED)
                            ? Cause::kWindowsServiceDisabled
                        : code == REGDB_E_CLASSNOTREG ? Cause::kWindowsServiceMissing
                                                      : Cause::kWindowsUnexplained;
    Check check{
        "machine", name, Result::kFail,
        std::string(access.step) + " failed with " + Hex(static_cast<unsigned long>(code)) +
            (code == HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED) ? " (ERROR_SERVICE_DISABLED)"
             : code == HRESULT_FROM_WIN32(ERROR_TIMEOUT)        ? " (no answer within 5 s)"
                                                                : ""),
        cause};
    check.facts.emplace_back("hresult", Hex(static_cast<unsigned long>(code)));
    Add(checks, facts, std::move(check));
    return;
  }
  // 1 is Allowed and 2 is Denied. Any other number is shown as Unspecified and passes, since
  // nothing was refused.
  const int value = static_cast<int>(access.status);
  Check check{"machine", name, Result::kPass,
              value == 1   ? "Allowed"
              : value == 2 ? "Denied"
                           : "Unspecified"};
  check.facts.emplace_back("status", check.detail);
  if (value == 2) {
    check.result = Result::kFail;
    check.cause = Cause::kWindowsAppsDenied;
  }
  Add(checks, facts, std::move(check));
}

// Read on a thread of its own in the multithreaded apartment, as the library
// reads it from its pool.
void CheckLocationStatus(Checks& checks, MachineFacts& facts) {
  HRESULT failure = S_OK;
  const char* step = "";
  abi::PositionStatus status{};
  Access access;
  // The lambda writes to the locals above by reference. Joining at once keeps them alive for the
  // thread and makes its writes visible before they are read, so no lock is needed.
  std::thread([&] {
    // A new thread has no apartment yet, so the mode the calling thread chose cannot conflict with
    // this one. On failure the lambda returns before CoUninitialize, which must only balance a
    // successful call.
    if (FAILED(failure = CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
      step = "CoInitializeEx";
      return;
    }
    HSTRING_HEADER header{};
    HSTRING name = nullptr;
    abi::IActivationFactory* factory = nullptr;
    abi::IInspectable* instance = nullptr;
    abi::IGeolocator* geolocator = nullptr;
    // A string reference allocates nothing and needs no WindowsDeleteString, but header and the
    // class name must outlive every use of name. The length excludes the terminator.
    if (FAILED(failure = WindowsCreateStringReference(
                   abi::kGeolocatorClassName,
                   static_cast<UINT32>(std::wcslen(abi::kGeolocatorClassName)), &header, &name))) {
      step = "WindowsCreateStringReference";
    } else if (FAILED(failure = RoGetActivationFactory(name, abi::IActivationFactory::kIid,
                                                       reinterpret_cast<void**>(&factory)))) {
      step = "RoGetActivationFactory";
    } else if (FAILED(failure = factory->ActivateInstance(&instance))) {
      step = "ActivateInstance";
    } else if (FAILED(failure = instance->QueryInterface(abi::IGeolocator::kIid,
                                                         reinterpret_cast<void**>(&geolocator)))) {
      step = "QueryInterface(IGeolocator)";
    } else if (FAILED(failure = geolocator->get_LocationStatus(&status))) {
      step = "get_LocationStatus";
    }
    // Runs even when a later step of the chain above failed: the permission answer needs only the
    // factory, so a failed LocationStatus does not hide it.
    if (factory != nullptr) {
      ProbeAccess(*factory, access);
    }
    // The interfaces must be released before CoUninitialize, since leaving the apartment may
    // unload the code behind them.
    Release(geolocator);
    Release(instance);
    Release(factory);
    CoUninitialize();
  }).join();
  AddAccess(access, checks, facts);
  // failure holds the code of the last call made and step the name of the one that failed; after a
  // full success step is still empty and is not used.
  if (FAILED(failure)) {
    Add(checks, facts,
        Check{"machine", "LocationStatus", Result::kFail,
              std::string(step) + " failed with " + Hex(static_cast<unsigned long>(failure)),
              failure == HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED) ? Cause::kWindowsServiceDisabled
              : failure == REGDB_E_CLASSNOTREG                      ? Cause::kWindowsServiceMissing
                                                                    : Cause::kWindowsUnexplained});
    return;
  }
  Check check{"machine", "LocationStatus", Result::kPass, PositionStatusName(status)};
  check.facts.emplace_back("status", PositionStatusName(status));
  // 3 is Disabled, the only status that fails. The others, NoData and NotAvailable among them,
  // pass and are just shown.
  if (static_cast<int>(status) == 3) {
    check.result = Result::kFail;
    check.cause = Cause::kWindowsLocationOff;
    check.detail += ": location is switched off for the device or for this user";
  }
  Add(checks, facts, std::move(check));
}

}  // namespace

const char* SystemName() noexcept { return "windows"; }

namespace {

// Without it an unhandled exception starts the system's debugger (under Wine
// it ends the program with status 0), and a support desk would see no crash.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info != nullptr ? info->ExceptionRecord : nullptr;
  // Printed and flushed before ReportAbruptEnd, so the code, address and thread are out even if
  // the fuller report fails in a process that has just crashed.
  std::fprintf(stderr, "orvane-check: crashed with exception 0x%08lx at %p on thread %lu\n",
               record != nullptr ? record->ExceptionCode : 0UL,
               record != nullptr ? record->ExceptionAddress : nullptr, GetCurrentThreadId());
  std::fflush(stderr);
  // Static, so it takes no room on a stack that may be exhausted and stays valid after the
  // function. The text needs 46 characters with its terminator.
  static char what[64];
  std::snprintf(what, sizeof what, "the library crashed with exception 0x%08lx",
                record != nullptr ? record->ExceptionCode : 0UL);
  ReportAbruptEnd(what, true);
  // Ends the process without exit handlers or stdio flushing, so whatever must be seen has to be
  // written above. It also fixes the exit status; the return below only completes the signature.
  TerminateProcess(GetCurrentProcess(), kCrashStatus);
  return EXCEPTION_EXECUTE_HANDLER;
}

// The system calls this on a thread of its own while the others still run. Every event other than
// Ctrl-C, such as Ctrl-Break or the closing of the console, gets the shorter text, and all of them
// end the process with kInterruptedStatus.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  ReportAbruptEnd(event == CTRL_C_EVENT ? "interrupted (Ctrl-C)" : "interrupted", false);
  TerminateProcess(GetCurrentProcess(), kInterruptedStatus);
  return TRUE;
}

const char* MachineName(USHORT machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_AMD64:
      return "x64";
    case IMAGE_FILE_MACHINE_I386:
      return "x86";
    case 0xAA64:  // IMAGE_FILE_MACHINE_ARM64
      return "ARM64";
    case IMAGE_FILE_MACHINE_ARMNT:
      return "ARM";
    default:
      return "another";
  }
}

#if defined(__x86_64__) || defined(_M_X64)
// Fixed when the program is built: it says what this program is, not what the machine is. Any
// target that is neither x64 nor ARM64 counts as x86.
constexpr USHORT kProgramMachine = IMAGE_FILE_MACHINE_AMD64;
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr USHORT kProgramMachine = 0xAA64;
#else
constexpr USHORT kProgramMachine = IMAGE_FILE_MACHINE_I386;
#endif

// The machine field of a PE file's header; 0 when it is none.
USHORT DllMachine(const std::string& path) {
  // Opened by its wide name, so a path with characters outside the ANSI code page works too. A
  // file that cannot be opened fails at the first read and gives 0.
  std::ifstream file(Wide(path).c_str(), std::ios::binary);
  unsigned char dos[64] = {};
  if (!file.read(reinterpret_cast<char*>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') {
    return 0;
  }
  // The four bytes at 0x3c hold the offset of the PE header, lowest byte first: f8 00 00 00 gives
  // 248. The top byte is made unsigned before the shift, because moving it into the sign bit of an
  // int would go wrong.
  const std::uint32_t offset =
      dos[0x3c] | dos[0x3d] << 8 | dos[0x3e] << 16 | static_cast<std::uint32_t>(dos[0x3f]) << 24;
  // The four signature bytes, "PE" and two zeros, followed by the two bytes of the machine field.
  // A truncated file or an offset beyond its end fails the read below and gives 0.
  unsigned char header[6] = {};
  if (!file.seekg(offset) || !file.read(reinterpret_cast<char*>(header), sizeof header) ||
      header[0] != 'P' || header[1] != 'E' || header[2] != 0 || header[3] != 0) {
    return 0;
  }
  // Low byte first: 64 86 gives 0x8664, which is x64.
  return static_cast<USHORT>(header[4] | header[5] << 8);
}

// The machine Windows runs on: IsWow64Process2 where it exists (Windows 10
// 1511 and later), else what IsWow64Process implies.
std::string NativeMachine() {
  using IsWow64Process2Function = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto wow2 = kernel != nullptr
                        ? reinterpret_cast<IsWow64Process2Function>(reinterpret_cast<void (*)()>(
                              GetProcAddress(kernel, "IsWow64Process2")))
                        : nullptr;
  USHORT process = 0;
  USHORT native = 0;
  // Looked up at run time, because importing it directly would keep the program from starting on a
  // Windows that lacks it.
  if (wow2 != nullptr && wow2(GetCurrentProcess(), &process, &native) != FALSE) {
    std::string text = MachineName(native);
    // process is 0 when the program does not run under WOW64. An x86 build on x64 Windows gets a
    // nonzero process and reads "x64 (this program runs under WOW64 as x86)". An x64 build on
    // ARM64 gets 0, so only the comparison of native with kProgramMachine reveals the emulation.
    if (process != 0) {
      text += std::string(" (this program runs under WOW64 as ") + MachineName(process) + ")";
    } else if (native != kProgramMachine) {
      text += std::string(" (this program runs emulated as ") + MachineName(kProgramMachine) + ")";
    }
    return text;
  }
  // The older call says only whether the program runs under WOW64; x64 and x86 are inferred from
  // that.
  BOOL wow = FALSE;
  if (IsWow64Process(GetCurrentProcess(), &wow) != FALSE && wow != FALSE) {
    return "x64 (this program runs under WOW64 as x86)";
  }
  return std::string(MachineName(kProgramMachine)) + " (IsWow64Process2 not available)";
}

}  // namespace

void PrepareProcess() noexcept {
  // Without these flags a missing DLL or a crash could open a message box and leave the program
  // waiting for a click. The settings hold for the whole process, so they belong before the
  // library is loaded.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(&ReportCrash);
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

// Loops because _write may take less than it was given. An error, or nothing written, drops the
// rest silently, as there is nowhere left to report it. It bypasses the stdio buffers, so text
// still held there may come out later.
void WriteRaw(int fd, const char* text, std::size_t size) noexcept {
  while (size > 0) {
    const int wrote = _write(fd, text, static_cast<unsigned>(size));
    if (wrote <= 0) {
      return;
    }
    text += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
}

int FileDescriptorOf(std::FILE* file) noexcept { return _fileno(file); }

std::string OsName() {
  OSVERSIONINFOW info{};
  if (!ReadVersion(info)) {
    return "Windows (version unreadable)";
  }
  constexpr const wchar_t* kCurrent = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // ReleaseId is the older name for the same kind of label and is read only when DisplayVersion is
  // absent. With neither, the name simply has no label.
  RegistryValue display = ReadValue(HKEY_LOCAL_MACHINE, kCurrent, L"DisplayVersion");
  if (!display.present) {
    display = ReadValue(HKEY_LOCAL_MACHINE, kCurrent, L"ReleaseId");
  }
  std::string name;
  if (info.dwMajorVersion == 10 && info.dwMinorVersion == 0) {
    // Windows 11 kept the version 10.0: its builds start at 22000.
    name = info.dwBuildNumber >= 22000 ? "Windows 11" : "Windows 10";
  } else if (info.dwMajorVersion == 6 && info.dwMinorVersion == 3) {
    name = "Windows 8.1";
  } else if (info.dwMajorVersion == 6 && info.dwMinorVersion == 2) {
    name = "Windows 8";
  } else if (info.dwMajorVersion == 6 && info.dwMinorVersion == 1) {
    name = "Windows 7";
  } else {
    name = "Windows " + std::to_string(info.dwMajorVersion) + "." +
           std::to_string(info.dwMinorVersion);
  }
  if (display.present && !display.text.empty()) {
    name += " " + Narrow(display.text);
  }
  return name + ", build " + std::to_string(info.dwBuildNumber);
}

std::vector<std::pair<std::string, std::string>> SystemFacts(const std::string& library) {
  const USHORT dll = DllMachine(library);
  std::vector<std::pair<std::string, std::string>> facts = {
      {"os", OsName()},
      {"program_architecture", MachineName(kProgramMachine)},
      {"machine_architecture", NativeMachine()},
      {"library_architecture", dll == 0 ? "unreadable (not a PE file)" : MachineName(dll)}};
  // Reported only when the header was readable; a 0 already shows as unreadable above and says
  // nothing about the architecture.
  if (dll != 0 && dll != kProgramMachine) {
    facts.emplace_back("architecture_mismatch",
                       std::string("the DLL is ") + MachineName(dll) + ", this program " +
                           MachineName(kProgramMachine) + ": neither this program nor a " +
                           MachineName(kProgramMachine) + " Java VM can load it");
  }
  const std::wstring wide = Wide(library);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  std::vector<unsigned char> data(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // size is tested first because it is 0 when the file has no version resource, and data is then
  // empty. fixed points into data, so it must not be used after the vector is gone.
  if (size != 0 && GetFileVersionInfoW(wide.c_str(), 0, size, data.data()) != FALSE &&
      VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) != FALSE &&
      fixed != nullptr) {
    facts.emplace_back("library_version", std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                              std::to_string(HIWORD(fixed->dwFileVersionLS)));
  } else {
    facts.emplace_back("library_version", "no version resource");
  }
  return facts;
}

std::int64_t MachineBoundMs() noexcept { return 8'000; }
// The library puts no bound of its own on the permission answer.
std::int64_t DefaultAccessBoundMs() noexcept { return 0; }
std::int64_t AccessBoundMs(const MachineFacts&) noexcept { return 0; }

std::string DefaultLibraryPath() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = 0;
  // A result equal to the buffer's size means the path was cut, so the buffer doubles, from 260 to
  // 520 to 1,040, until it fits. A failure returns 0, which ends the loop as well and leaves the
  // path empty.
  while ((length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) ==
         path.size()) {
    path.resize(path.size() * 2);
  }
  path.resize(length);
  const std::size_t slash = path.find_last_of(L"\\/");
  // A program at C:\app\check.exe yields C:\app\orvane_location.dll. Without a separator, as with
  // an empty path, the current folder is used.
  return Narrow((slash == std::wstring::npos ? L"." : path.substr(0, slash)) +
                L"\\orvane_location.dll");
}

// Returns the module, or null with error filled in. cause changes only for a DLL of another
// architecture, so the caller must set it beforehand; on success neither is touched. The search
// flags call for an absolute path. The module is not released here.
void* OpenLibrary(const std::string& path, std::string& error, Cause& cause) {
  // The library's folder is searched for what it imports, not the current one.
  HMODULE module =
      LoadLibraryExW(Wide(path).c_str(), nullptr,
                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    // Read first, since opening the file in DllMachine may overwrite it.
    const DWORD code = GetLastError();
    error = "cannot load " + path + ": error " + std::to_string(code);
    // The loader's code alone does not say which architecture the file has, so its header is read
    // to explain the refusal.
    const USHORT machine = DllMachine(path);
    if (code == ERROR_MOD_NOT_FOUND) {
      error += " (file not found, or a DLL it imports)";
    } else if (code == ERROR_BAD_EXE_FORMAT && machine != 0 && machine != kProgramMachine) {
      error += std::string(" (ERROR_BAD_EXE_FORMAT): the DLL is ") + MachineName(machine) +
               ", this program " + MachineName(kProgramMachine);
      cause = Cause::kWindowsWrongArchitecture;
    } else if (code == ERROR_BAD_EXE_FORMAT) {
      // A machine of 0 means no PE header was found. A matching machine means the file is damaged
      // or unsuitable in some other way, so only the code is named.
      error += machine == 0 ? " (ERROR_BAD_EXE_FORMAT): not a DLL" : " (ERROR_BAD_EXE_FORMAT)";
    }
  }
  return module;
}

void* FindSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

// Runs every check whatever the earlier ones found, so one report shows all the causes together.
// CheckLocationStatus comes last and is the one that may wait, up to kAccessBoundMs for the
// permission answer.
void CheckMachine(const Options&, Checks& checks, MachineFacts& facts) {
  CheckVersion(checks, facts);
  CheckService(checks, facts);
  CheckConsent("consent, device", HKEY_LOCAL_MACHINE, kConsent, "HKLM", Cause::kWindowsLocationOff,
               checks, facts);
  CheckConsent("consent, user", HKEY_CURRENT_USER, kConsent, "HKCU", Cause::kWindowsAppsDenied,
               checks, facts);
  CheckConsent("consent, desktop apps", HKEY_CURRENT_USER, kConsentDesktop, "HKCU NonPackaged",
               Cause::kWindowsAppsDenied, checks, facts);
  CheckPolicies(checks, facts);
  CheckLocationStatus(checks, facts);
}

std::vector<StartKind> StartKinds() {
  // The position is the kind that EnterStartKind and LeaveStartKind take: 0 enters no apartment, 1
  // a single-threaded one, 2 a multithreaded one. Reordering the entries means changing both
  // functions. The flag is true only for the kind that pumps messages.
  return {{"a thread in no apartment", false},
          {"a single-threaded apartment that pumps", true},
          {"a multithreaded apartment thread", false}};
}

// Must run on the thread that will start the request, as an apartment belongs to its thread. After
// a false return LeaveStartKind must not be called: there would be no successful CoInitializeEx to
// balance.
bool EnterStartKind(std::size_t kind, std::string& error) {
  if (kind == 0) {
    return true;
  }
  const HRESULT result =
      CoInitializeEx(nullptr, kind == 1 ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
  // S_FALSE, for a thread already initialised in the same mode, counts as success, and it too must
  // be balanced by CoUninitialize.
  if (FAILED(result)) {
    error = "CoInitializeEx failed with " + Hex(static_cast<unsigned long>(result));
    return false;
  }
  return true;
}

void LeaveStartKind(std::size_t kind) {
  // nativeStart made a thread in no apartment single-threaded, and leaves it so.
  if (kind != 0) {
    CoUninitialize();
  }
}

void PumpMessages(int milliseconds) {
  // With no handles to wait for, it returns on a message or after the given time.
  // MWMO_INPUTAVAILABLE makes messages already waiting in the queue count too, even if an earlier
  // call has seen them; otherwise it could sleep through them.
  MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(milliseconds), QS_ALLINPUT,
                              MWMO_INPUTAVAILABLE);
  MSG message;
  // Empties the queue and returns, perhaps well before the time is up, so a caller that wants to
  // wait longer must call again. COM delivers calls to a single-threaded apartment as window
  // messages, so an answer would not arrive there without this dispatch.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    DispatchMessageW(&message);
  }
}

// Weighs the library's status against what the machine checks recorded, from the most specific
// evidence to the least; the first match wins, so the order of the tests is the rule.
Cause CauseOfRequest(const std::string& status, std::int64_t elapsedMs, std::int64_t budgetMs,
                     const MachineFacts& facts) {
  if (status.empty()) {
    return Cause::kNoEnd;
  }
  if (status == "denied") {
    // Location switched off is preferred when both are recorded, since allowing the apps would not
    // help while it is off. With neither recorded, the status itself is evidence enough for
    // kWindowsAppsDenied.
    for (const Cause cause : {Cause::kWindowsLocationOff, Cause::kWindowsAppsDenied}) {
      if (facts.Has(cause)) {
        return cause;
      }
    }
    return Cause::kWindowsAppsDenied;
  }
  if (status == "disabled") {
    return Cause::kWindowsLocationOff;
  }
  // Tested before the elapsed time: a missing or disabled service explains a request that used up
  // its budget better than the lack of a fix does.
  for (const Cause cause :
       {Cause::kWindowsTooOld, Cause::kWindowsServiceMissing, Cause::kWindowsServiceDisabled}) {
    if (facts.Has(cause)) {
      return cause;
    }
  }
  // A request that ran for its whole budget was working but got no position. With a budget of
  // 30,000 ms, an end at 30,000 is kWindowsNoFix, while one at 200 goes on to the causes below.
  if (elapsedMs >= budgetMs) {
    return Cause::kWindowsNoFix;
  }
  // What the platform answered directly, where the library says only "unavailable".
  for (const Cause cause :
       {Cause::kWindowsAppsDenied, Cause::kWindowsLocationOff, Cause::kWindowsUnexplained}) {
    if (facts.Has(cause)) {
      return cause;
    }
  }
  return Cause::kWindowsUnexplained;
}

}  // namespace orvane::check
