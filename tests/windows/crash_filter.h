// Every Windows test program installs this first. An unhandled exception on
// any thread would otherwise start Wine's automatic debugger, which ends the
// program with status 0; here it prints what and where, and the program ends
// with a status of its own. The runner also demands the closing summary line,
// so a program that dies before it fails whatever its status.
#pragma once

#include <windows.h>

#include <cstdio>

namespace orvane::test {

inline constexpr UINT kCrashStatus = 70;

inline LONG WINAPI ReportCrash(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info != nullptr ? info->ExceptionRecord : nullptr;
  std::fprintf(stderr, "CRASH exception 0x%08lx at %p on thread %lu\n",
               record != nullptr ? record->ExceptionCode : 0UL,
               record != nullptr ? record->ExceptionAddress : nullptr, GetCurrentThreadId());
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), kCrashStatus);
  return EXCEPTION_EXECUTE_HANDLER;
}

inline void InstallCrashFilter() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(&ReportCrash);
}

// The closing line the runner requires, the last the program prints.
inline int Summarize(int checks, int failed) {
  std::printf("summary: %d checks, %d failed\n", checks, failed);
  std::fflush(stdout);
  return failed == 0 ? 0 : 1;
}

}  // namespace orvane::test
