// Thread-exit hook over a fiber-local storage slot. On Windows its callback
// runs on the ending thread before the loader lock is taken for the
// DLL_THREAD_DETACH notifications, so it may call into the Java VM
// (DetachCurrentThread). A thread_local destructor or DllMain runs under that
// lock, and a detach there can deadlock against a VM thread that is starting
// or loading a library.
#include <windows.h>

#include <new>

#include "acquisition/location_platform.h"

namespace orvane::platform {

namespace {

struct ExitCallback {
  PoolCallback callback;
  void* context;
};

using ShutdownQuery = BOOLEAN(NTAPI*)();
ShutdownQuery g_shutdownInProgress = nullptr;  // written once, before the slot exists

// While the process exits, the slots of the exiting thread are cleaned up
// under the loader lock and the VM may already be gone: the callback is
// skipped then, as the thread does not end on its own.
bool ProcessIsExiting() noexcept {
  return g_shutdownInProgress != nullptr && g_shutdownInProgress() != FALSE;
}

void WINAPI RunExitCallback(PVOID value) {
  if (value == nullptr) {
    return;
  }
  const ExitCallback exit = *static_cast<ExitCallback*>(value);
  delete static_cast<ExitCallback*>(value);
  if (!ProcessIsExiting()) {
    exit.callback(exit.context);
  }
}

// The slot's callback lives in this module, so the module is pinned before the
// slot is made: an unloaded DLL would leave every later thread exit calling
// into unmapped code.
DWORD MakeExitSlot() noexcept {
  static const char anchor = 0;
  HMODULE module = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(&anchor), &module) == FALSE) {
    return FLS_OUT_OF_INDEXES;
  }
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    g_shutdownInProgress = reinterpret_cast<ShutdownQuery>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
  }
  return FlsAlloc(&RunExitCallback);
}

DWORD ExitSlot() noexcept {
  static const DWORD slot = MakeExitSlot();
  return slot;
}

}  // namespace

bool CallAtThreadExit(PoolCallback callback, void* context) noexcept {
  const DWORD slot = ExitSlot();
  if (slot == FLS_OUT_OF_INDEXES || FlsGetValue(slot) != nullptr) {
    return false;
  }
  auto* exit = new (std::nothrow) ExitCallback{callback, context};
  if (exit == nullptr) {
    return false;
  }
  if (FlsSetValue(slot, exit) == FALSE) {
    delete exit;
    return false;
  }
  return true;
}

}  // namespace orvane::platform
