// The thread-exit hook that detaches threads from the Java VM: it runs on the
// ending thread, once, after the thread's own work, outside the loader lock (a
// detach under that lock can deadlock against a VM thread that is starting or
// loading a library), never while the process exits, and its module stays
// loaded for it.
//
//   thread_exit_test              the checks
//   thread_exit_test exit-child   a child: arranges the hook, then exits
#include <process.h>
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "acquisition/location_platform.h"
#include "crash_filter.h"

namespace {

constexpr DWORD kWaitMs = 10'000;  // bounds a wait for something that must happen

int checks = 0;
int failures = 0;

void Expect(const char* what, bool ok) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  std::fflush(stdout);
  ++checks;
  failures += ok ? 0 : 1;
}

struct Record {
  std::atomic<int> calls{0};
  std::atomic<DWORD> thread{0};
};

void OnExit(void* context) {
  auto* record = static_cast<Record*>(context);
  record->calls.fetch_add(1);
  record->thread.store(GetCurrentThreadId());
}

// --- the loader lock ------------------------------------------------------------

// The process's loader lock: the LoaderLock field of the PEB (ARM64 has the
// x64 layout).
CRITICAL_SECTION* LoaderLock() {
  static CRITICAL_SECTION* const lock = [] {
    using Query = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    if (query == nullptr ||
        query(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0) {
      return static_cast<CRITICAL_SECTION*>(nullptr);
    }
    auto* peb = reinterpret_cast<char*>(basic.PebBaseAddress);
    constexpr std::size_t kLoaderLock = sizeof(void*) == 8 ? 0x110 : 0xa0;
    return *reinterpret_cast<CRITICAL_SECTION**>(peb + kLoaderLock);
  }();
  return lock;
}

// Asks, from a thread of its own, whether the loader lock can be taken: a
// thread that holds it cannot tell, as the lock is recursive. The thread is
// running before the lock is taken anywhere (a starting thread needs the lock),
// so no thread starts inside the hook.
class LoaderLockProbe {
 public:
  LoaderLockProbe()
      : ask_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        answered_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        thread_([this] { Serve(); }) {}
  LoaderLockProbe(const LoaderLockProbe&) = delete;
  LoaderLockProbe& operator=(const LoaderLockProbe&) = delete;
  ~LoaderLockProbe() {
    quit_.store(true);
    SetEvent(ask_);
    thread_.join();
    CloseHandle(ask_);
    CloseHandle(answered_);
  }

  // 1: free, 0: held by another thread, -1: no answer in time.
  int Free() {
    SetEvent(ask_);
    if (WaitForSingleObject(answered_, kWaitMs) != WAIT_OBJECT_0) {
      return -1;
    }
    return free_.load() ? 1 : 0;
  }

 private:
  void Serve() {
    for (;;) {
      WaitForSingleObject(ask_, INFINITE);
      if (quit_.load()) {
        return;
      }
      CRITICAL_SECTION* lock = LoaderLock();
      const bool entered = TryEnterCriticalSection(lock) != FALSE;
      if (entered) {
        LeaveCriticalSection(lock);
      }
      free_.store(entered);
      SetEvent(answered_);
    }
  }

  HANDLE ask_;
  HANDLE answered_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> free_{false};
  std::thread thread_;
};

struct LockSeen {
  LoaderLockProbe* probe;
  std::atomic<int> free{-2};  // -2: the hook did not run
};

void OnExitProbeLock(void* context) {
  auto* seen = static_cast<LockSeen*>(context);
  seen->free.store(seen->probe->Free());
}

// --- how threads are started ------------------------------------------------------

unsigned __stdcall RunFunctionCrt(void* function) {
  (*static_cast<std::function<void()>*>(function))();
  return 0;
}

DWORD WINAPI RunFunctionWin32(void* function) {
  (*static_cast<std::function<void()>*>(function))();
  return 0;
}

// True once the thread has fully ended.
bool WaitAndClose(HANDLE thread) {
  const bool ended = thread != nullptr && WaitForSingleObject(thread, kWaitMs) == WAIT_OBJECT_0;
  if (thread != nullptr) {
    CloseHandle(thread);
  }
  return ended;
}

struct Starter {
  const char* name;
  bool (*run)(std::function<void()> body);
};

const Starter kStarters[] = {
    {"std::thread",
     [](std::function<void()> body) {
       std::thread(std::move(body)).join();
       return true;
     }},
    {"CreateThread",
     [](std::function<void()> body) {
       return WaitAndClose(CreateThread(nullptr, 0, &RunFunctionWin32, &body, 0, nullptr));
     }},
    {"_beginthreadex",
     [](std::function<void()> body) {
       return WaitAndClose(reinterpret_cast<HANDLE>(
           _beginthreadex(nullptr, 0, &RunFunctionCrt, &body, 0, nullptr)));
     }},
};

// --- process exit ---------------------------------------------------------------

void Say(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written,
            nullptr);
}

void OnExitSay(void* context) { Say(static_cast<const char*>(context)); }

// The child: one thread that ends on its own, then the main thread's hook
// while the process exits.
int ExitChild() {
  static const char kEnded[] = "hook ran on an ended thread\n";
  static const char kExiting[] = "hook ran during process exit\n";
  std::thread([] {
    orvane::platform::CallAtThreadExit(&OnExitSay, const_cast<char*>(kEnded));
  }).join();
  if (!orvane::platform::CallAtThreadExit(&OnExitSay, const_cast<char*>(kExiting))) {
    Say("not arranged\n");
  }
  Say("child exits\n");
  ExitProcess(0);
}

// Runs this program as the exit child; its output and exit status.
bool RunExitChild(std::string& output, DWORD& status) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(path) + L"\" exit-child";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (CreatePipe(&read, &write, &inherit, 0) == FALSE) {
    return false;
  }
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write;
  startup.hStdError = write;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  CloseHandle(write);
  if (started == FALSE) {
    CloseHandle(read);
    return false;
  }
  char buffer[512];
  DWORD got = 0;
  while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) != FALSE && got > 0) {
    output.append(buffer, got);
  }
  CloseHandle(read);
  const bool ended = WaitForSingleObject(process.hProcess, kWaitMs) == WAIT_OBJECT_0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return ended;
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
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
  if (argc == 2 && std::strcmp(argv[1], "exit-child") == 0) {
    return ExitChild();
  }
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
  {
    Expect("the loader lock found", LoaderLock() != nullptr);
    LoaderLockProbe probe;
    Expect("the probe sees the loader lock free", probe.Free() == 1);
    EnterCriticalSection(LoaderLock());
    const int whileHeld = probe.Free();
    LeaveCriticalSection(LoaderLock());
    Expect("the probe sees the loader lock held by another thread", whileHeld == 0);
    // The Java VM starts its threads with _beginthreadex; a hook that worked
    // only on winpthreads threads (std::thread) would pass with those alone.
    for (const Starter& starter : kStarters) {
      LockSeen seen{&probe};
      Record record;
      const bool ended = starter.run([&] {
        orvane::platform::CallAtThreadExit(&OnExitProbeLock, &seen);
        orvane::platform::CallAtThreadExit(&OnExit, &record);  // refused: one per thread
      });
      Record once;
      const bool endedAgain =
          starter.run([&] { orvane::platform::CallAtThreadExit(&OnExit, &once); });
      const std::string on = std::string(" on a ") + starter.name + " thread";
      Expect(("run outside the loader lock" + on).c_str(), ended && seen.free.load() == 1);
      Expect(("run once" + on).c_str(),
             endedAgain && once.calls.load() == 1 && record.calls.load() == 0);
    }
  }
  {
    std::string output;
    DWORD status = 1;
    const bool ran = RunExitChild(output, status);
    Expect("the exit child ran and ended with status 0", ran && status == 0);
    Expect("in the child, the hook of an ended thread ran",
           Contains(output, "hook ran on an ended thread"));
    Expect("in the child, the hook was arranged on the exiting thread",
           Contains(output, "child exits") && !Contains(output, "not arranged"));
    Expect("skipped during process exit", !Contains(output, "hook ran during process exit"));
  }
  {
    // Unloaded while a thread still has the module's callback arranged: the
    // pin keeps the code there for the thread's end.
    const std::wstring path = ModuleDirectory() + L"orvane_exit_probe.dll";
    Record record;
    bool arranged = false;
    bool stillLoaded = false;
    std::thread([&] {
      HMODULE probe = LoadLibraryW(path.c_str());
      using Arrange = bool (*)(orvane::PoolCallback, void*);
      const auto arrange = probe == nullptr
                               ? nullptr
                               : reinterpret_cast<Arrange>(reinterpret_cast<void (*)()>(
                                     GetProcAddress(probe, "ProbeCallAtThreadExit")));
      arranged = arrange != nullptr && arrange(&OnExit, &record);
      if (probe != nullptr) {
        FreeLibrary(probe);
      }
      stillLoaded = GetModuleHandleW(path.c_str()) != nullptr;
    }).join();
    Expect("arranged from a loaded module", arranged);
    Expect("the module stays loaded after FreeLibrary", stillLoaded);
    Expect("run once at the thread's end after the unload", record.calls.load() == 1);
  }
  return orvane::test::Summarize(checks, failures);
}
