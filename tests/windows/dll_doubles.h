// What the harness puts between orvane_location.dll and the system, through
// the DLL's import table (import_patch.h):
// - a context object in place of the one CoGetObjectContext returns, whose
//   ContextCallback behaves as Windows documents it (Wine's answers E_NOTIMPL);
// - a count of the HSTRINGs the DLL makes and deletes;
// - the DLL's holds on the multithreaded apartment, a way to refuse the first
//   of them, and whether one was asked for before the first pool submission.
#pragma once

#include <objbase.h>
#include <windows.h>
#include <winstring.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "acquisition/windows/winrt_abi.h"
#include "import_patch.h"

namespace orvane::test {

namespace doubles {

namespace abi = orvane::abi;

inline std::mutex g_mutex;
inline std::vector<std::string> g_violations;  // misuse seen, one line each

inline void Violation(std::string text) {
  const std::scoped_lock lock(g_mutex);
  g_violations.push_back(std::move(text));
}

// --- the context double -------------------------------------------------------

inline std::atomic<bool> g_contextDouble{true};  // false: the system's own context
inline std::atomic<long> g_callsPosted{0};       // queued for a single-threaded thread
inline std::atomic<long> g_callsRun{0};
inline std::atomic<long> g_liveContexts{0};
inline std::atomic<long> g_callsRefused{0};  // from a thread in no apartment
// A failure that a call whose function ran reports afterwards; S_OK: none.
inline std::atomic<HRESULT> g_failAfterRun{S_OK};

using GetObjectContextFunction = HRESULT(WINAPI*)(REFIID, void**);
inline GetObjectContextFunction g_getObjectContext = nullptr;

constexpr UINT kCallMessage = WM_APP + 0x18;

struct PostedCall {
  abi::ContextCallFunction function;
  abi::ComCallData* data;
  HRESULT result = E_UNEXPECTED;
  HANDLE done = nullptr;
  bool ran = false;
};

// One single-threaded apartment as the double sees it: its thread, the window
// through which calls reach it when it pumps, and whether its own code has
// left it (then calls into it are refused, as for a disconnected apartment).
struct Apartment {
  DWORD thread = 0;
  HANDLE threadHandle = nullptr;
  HWND window = nullptr;
  std::mutex mutex;
  bool left = false;
  ~Apartment() { CloseHandle(threadHandle); }
};

inline LRESULT CALLBACK CallWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != kCallMessage) {
    return DefWindowProcW(window, message, wParam, lParam);
  }
  auto* call = reinterpret_cast<PostedCall*>(lParam);
  call->result = call->function(call->data);
  call->ran = true;
  g_callsRun.fetch_add(1);
  SetEvent(call->done);
  return 0;
}

// The calling thread's single-threaded apartment; a new one once its code has
// left the last (LeaveApartment).
inline thread_local std::shared_ptr<Apartment> t_apartment;

inline std::shared_ptr<Apartment> ThisApartment() {
  std::shared_ptr<Apartment>& apartment = t_apartment;
  if (apartment == nullptr) {
    static const ATOM kClass = [] {
      WNDCLASSW windowClass{};
      windowClass.lpfnWndProc = &CallWindow;
      windowClass.hInstance = GetModuleHandleW(nullptr);
      windowClass.lpszClassName = L"OrvaneTestContextCalls";
      return RegisterClassW(&windowClass);
    }();
    apartment = std::make_shared<Apartment>();
    apartment->thread = GetCurrentThreadId();
    apartment->threadHandle = OpenThread(SYNCHRONIZE, FALSE, apartment->thread);
    apartment->window = CreateWindowExW(0, reinterpret_cast<LPCWSTR>(kClass), L"", 0, 0, 0, 0, 0,
                                        HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  return apartment;
}

// Called by the test thread right after the CoUninitialize that ends its
// single-threaded apartment: calls still queued, and calls made later, fail.
inline void LeaveApartment() {
  const std::shared_ptr<Apartment> apartment = std::exchange(t_apartment, nullptr);
  if (apartment == nullptr) {
    return;
  }
  {
    const std::scoped_lock lock(apartment->mutex);
    apartment->left = true;
  }
  MSG message;
  while (PeekMessageW(&message, apartment->window, kCallMessage, kCallMessage, PM_REMOVE)) {
    auto* call = reinterpret_cast<PostedCall*>(message.lParam);
    call->result = RPC_E_DISCONNECTED;
    SetEvent(call->done);
  }
  DestroyWindow(apartment->window);
}

inline bool IsMultithreaded() {
  APTTYPE type = APTTYPE_STA;
  APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
  return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && type == APTTYPE_MTA;
}

class Context final : public abi::IContextCallback {
 public:
  Context() : multithreaded_(IsMultithreaded()) {
    if (!multithreaded_) {
      apartment_ = ThisApartment();
    }
    // The system's context object is what its context token names: held, as
    // the real context callback (that object itself) holds it, so that the
    // token cannot name another thread's context once this thread has ended.
    if (FAILED(g_getObjectContext(abi::kIidIUnknown, reinterpret_cast<void**>(&system_)))) {
      system_ = nullptr;
    }
    g_liveContexts.fetch_add(1);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  Context(Context&&) = delete;
  Context& operator=(Context&&) = delete;
  ~Context() {
    if (system_ != nullptr) {
      system_->Release();
    }
    g_liveContexts.fetch_sub(1);
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    if (iid == abi::kIidIUnknown || iid == abi::IContextCallback::kIid) {
      *object = static_cast<abi::IContextCallback*>(this);
      AddRef();
      return S_OK;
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

  // As documented: riid must not be IID_IUnknown, iMethod not below 3, pUnk
  // is reserved and null; the result is the callback's unless the call could
  // not be made. Into a single-threaded apartment from another thread, the
  // call waits in the thread's queue until the thread pumps, and the caller
  // blocks until it has run (pumping, if it is single-threaded itself). A
  // caller in no apartment is refused, as COM refuses a thread without one.
  // g_failAfterRun: a call whose function ran reports that failure instead.
  HRESULT STDMETHODCALLTYPE ContextCallback(abi::ContextCallFunction function,
                                            abi::ComCallData* data, REFIID iid, int method,
                                            ::IUnknown* reserved) override {
    if (function == nullptr || data == nullptr || iid == abi::kIidIUnknown || method < 3 ||
        reserved != nullptr) {
      Violation("ContextCallback called with arguments its documentation does not allow");
      return E_INVALIDARG;
    }
    APTTYPE type = APTTYPE_STA;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    if (FAILED(CoGetApartmentType(&type, &qualifier))) {
      g_callsRefused.fetch_add(1);
      return CO_E_NOTINITIALIZED;
    }
    bool ran = false;
    const HRESULT hr = Call(function, data, ran);
    const HRESULT late = g_failAfterRun.load();
    return ran && FAILED(late) ? late : hr;
  }

 private:
  HRESULT Call(abi::ContextCallFunction function, abi::ComCallData* data, bool& ran) {
    if (multithreaded_) {
      if (!IsMultithreaded()) {
        Violation("ContextCallback into the multithreaded apartment from outside it");
        return E_UNEXPECTED;
      }
      g_callsRun.fetch_add(1);
      ran = true;
      return function(data);
    }
    if (GetCurrentThreadId() == apartment_->thread) {
      g_callsRun.fetch_add(1);
      ran = true;
      return function(data);
    }
    PostedCall call{function, data};
    call.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
      const std::scoped_lock lock(apartment_->mutex);
      // An ended thread's window may outlive it for a while: its end decides.
      if (apartment_->left || WaitForSingleObject(apartment_->threadHandle, 0) == WAIT_OBJECT_0 ||
          PostMessageW(apartment_->window, kCallMessage, 0, reinterpret_cast<LPARAM>(&call)) ==
              FALSE) {
        CloseHandle(call.done);
        return RPC_E_DISCONNECTED;
      }
    }
    g_callsPosted.fetch_add(1);
    const HANDLE waits[] = {call.done, apartment_->threadHandle};
    const bool pumping = !IsMultithreaded();
    for (;;) {
      const DWORD woken = pumping
                              ? MsgWaitForMultipleObjects(2, waits, FALSE, INFINITE, QS_ALLINPUT)
                              : WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (woken == WAIT_OBJECT_0) {
        break;
      }
      if (woken == WAIT_OBJECT_0 + 1) {
        call.result = RPC_E_DISCONNECTED;  // the thread ended without running it
        break;
      }
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
      }
    }
    CloseHandle(call.done);
    ran = call.ran;
    return call.result;
  }

  std::atomic<ULONG> count_{1};
  bool multithreaded_;
  std::shared_ptr<Apartment> apartment_;
  ::IUnknown* system_ = nullptr;
};

inline HRESULT WINAPI GetObjectContext(REFIID iid, void** object) {
  if (!g_contextDouble.load() || iid != abi::IContextCallback::kIid || object == nullptr) {
    return g_getObjectContext(iid, object);
  }
  APTTYPE type = APTTYPE_STA;
  APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
  if (FAILED(CoGetApartmentType(&type, &qualifier))) {
    *object = nullptr;
    return CO_E_NOTINITIALIZED;
  }
  *object = static_cast<abi::IContextCallback*>(new Context());
  return S_OK;
}

// --- strings ------------------------------------------------------------------

inline std::atomic<long> g_liveStrings{0};

using CreateReferenceFunction = HRESULT(WINAPI*)(PCWSTR, UINT32, HSTRING_HEADER*, HSTRING*);
using CreateFunction = HRESULT(WINAPI*)(PCWSTR, UINT32, HSTRING*);
using DuplicateFunction = HRESULT(WINAPI*)(HSTRING, HSTRING*);
using DeleteFunction = HRESULT(WINAPI*)(HSTRING);
inline CreateReferenceFunction g_createReference = nullptr;
inline CreateFunction g_create = nullptr;
inline DuplicateFunction g_duplicate = nullptr;
inline DeleteFunction g_delete = nullptr;

inline HRESULT WINAPI CreateStringReference(PCWSTR text, UINT32 length, HSTRING_HEADER* header,
                                            HSTRING* string) {
  const HRESULT hr = g_createReference(text, length, header, string);
  if (SUCCEEDED(hr) && string != nullptr && *string != nullptr) {
    g_liveStrings.fetch_add(1);
  }
  return hr;
}
inline HRESULT WINAPI CreateString(PCWSTR text, UINT32 length, HSTRING* string) {
  const HRESULT hr = g_create(text, length, string);
  if (SUCCEEDED(hr) && string != nullptr && *string != nullptr) {
    g_liveStrings.fetch_add(1);
  }
  return hr;
}
inline HRESULT WINAPI DuplicateString(HSTRING original, HSTRING* string) {
  const HRESULT hr = g_duplicate(original, string);
  if (SUCCEEDED(hr) && string != nullptr && *string != nullptr) {
    g_liveStrings.fetch_add(1);
  }
  return hr;
}
inline HRESULT WINAPI DeleteString(HSTRING string) {
  if (string != nullptr) {
    g_liveStrings.fetch_sub(1);
  }
  return g_delete(string);
}

// --- the multithreaded apartment and the pool ---------------------------------

inline std::atomic<long> g_mtaHoldsAsked{0};
inline std::atomic<long> g_mtaHoldsToRefuse{0};
inline std::atomic<bool> g_submittedBeforeHold{false};

using IncrementMtaFunction = HRESULT(WINAPI*)(CO_MTA_USAGE_COOKIE*);
using SubmitFunction = BOOL(WINAPI*)(PTP_SIMPLE_CALLBACK, PVOID, PTP_CALLBACK_ENVIRON);
inline IncrementMtaFunction g_incrementMta = nullptr;
inline SubmitFunction g_submit = nullptr;

inline HRESULT WINAPI IncrementMtaUsage(CO_MTA_USAGE_COOKIE* cookie) {
  g_mtaHoldsAsked.fetch_add(1);
  long refuse = g_mtaHoldsToRefuse.load();
  while (refuse > 0 && !g_mtaHoldsToRefuse.compare_exchange_weak(refuse, refuse - 1)) {
  }
  if (refuse > 0) {
    *cookie = nullptr;
    return E_OUTOFMEMORY;
  }
  return g_incrementMta(cookie);
}

inline BOOL WINAPI TrySubmit(PTP_SIMPLE_CALLBACK callback, PVOID context,
                             PTP_CALLBACK_ENVIRON environment) {
  if (g_mtaHoldsAsked.load() == 0) {
    g_submittedBeforeHold.store(true);
  }
  return g_submit(callback, context, environment);
}

}  // namespace doubles

// Puts the doubles in place for `library`. False, with the missing import
// named, when the DLL does not import what the doubles must see.
inline bool InstallDllDoubles(HMODULE library, std::string& missing) {
  using namespace doubles;
  const auto patch = [&](const char* dll, const char* function, void* replacement, auto& original,
                         bool required) {
    void* previous = PatchImport(library, dll, function, replacement);
    if (previous != nullptr) {
      original = reinterpret_cast<std::remove_reference_t<decltype(original)>>(previous);
    } else if (required) {
      missing += std::string(missing.empty() ? "" : ", ") + function;
    }
  };
  constexpr const char* kStrings = "api-ms-win-core-winrt-string-l1-1-0.dll";
  patch("ole32.dll", "CoGetObjectContext", reinterpret_cast<void*>(&GetObjectContext),
        g_getObjectContext, true);
  patch("ole32.dll", "CoIncrementMTAUsage", reinterpret_cast<void*>(&IncrementMtaUsage),
        g_incrementMta, true);
  patch("kernel32.dll", "TrySubmitThreadpoolCallback", reinterpret_cast<void*>(&TrySubmit),
        g_submit, true);
  patch(kStrings, "WindowsDeleteString", reinterpret_cast<void*>(&DeleteString), g_delete, true);
  // Whichever ways of making a string the DLL imports, each is counted.
  patch(kStrings, "WindowsCreateStringReference", reinterpret_cast<void*>(&CreateStringReference),
        g_createReference, false);
  patch(kStrings, "WindowsCreateString", reinterpret_cast<void*>(&CreateString), g_create, false);
  patch(kStrings, "WindowsDuplicateString", reinterpret_cast<void*>(&DuplicateString), g_duplicate,
        false);
  return missing.empty();
}

}  // namespace orvane::test
