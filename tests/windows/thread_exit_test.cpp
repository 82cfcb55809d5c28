// The thread-exit hook that detaches threads from the Java VM: it runs on the
// ending thread, once, after the thread's own work, and on Windows outside the
// loader lock (a detach under that lock can deadlock against a VM thread that
// is starting or loading a library).
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "acquisition/location_platform.h"

namespace {

int failures = 0;

void Expect(const char* what, bool ok) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  failures += ok ? 0 : 1;
}

struct Record {
  std::atomic<int> calls{0};
  std::atomic<DWORD> thread{0};
  std::atomic<bool> threadStarted{false};  // a new thread could start inside the hook
};

void OnExit(void* context) {
  auto* record = static_cast<Record*>(context);
  record->calls.fetch_add(1);
  record->thread.store(GetCurrentThreadId());
}

DWORD WINAPI Noop(LPVOID /*parameter*/) { return 0; }

// Starting a thread needs the loader lock for its attach notifications; under
// that lock, held by this thread, the new thread would never get going.
void OnExitStartThread(void* context) {
  auto* record = static_cast<Record*>(context);
  HANDLE thread = CreateThread(nullptr, 0, &Noop, nullptr, 0, nullptr);
  if (thread != nullptr) {
    record->threadStarted.store(WaitForSingleObject(thread, 10'000) == WAIT_OBJECT_0);
    CloseHandle(thread);
  }
  record->calls.fetch_add(1);
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

int main() {
  {
    Record record;
    DWORD id = 0;
    bool arranged = false;
    bool second = true;
    bool ranEarly = true;
    std::thread([&] {
      id = GetCurrentThreadId();
      arranged = orvane::platform::CallAtThreadExit(&OnExit, &record);
      second = orvane::platform::CallAtThreadExit(&OnExit, &record);
      ranEarly = record.calls.load() != 0;
    }).join();
    Expect("arranged on a new thread", arranged);
    Expect("a second arrangement on the same thread is refused", !second);
    Expect("not run before the thread ends", !ranEarly);
    Expect("run once when the thread ends", record.calls.load() == 1);
    Expect("run on the ending thread", record.thread.load() == id);
  }
  if (UnderWine()) {
    // Wine runs these callbacks under its loader lock; Windows does not.
    std::printf("skip run outside the loader lock (Wine differs from Windows here)\n");
  } else {
    Record record;
    std::thread([&] { orvane::platform::CallAtThreadExit(&OnExitStartThread, &record); }).join();
    Expect("run outside the loader lock", record.calls.load() == 1 && record.threadStarted.load());
  }
  {
    // Each thread has its own arrangement.
    Record first;
    Record second;
    std::thread a([&] { orvane::platform::CallAtThreadExit(&OnExit, &first); });
    std::thread b([&] { orvane::platform::CallAtThreadExit(&OnExit, &second); });
    a.join();
    b.join();
    Expect("one call per arranging thread", first.calls.load() == 1 && second.calls.load() == 1);
  }
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
