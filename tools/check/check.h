// The check program's shared types: the results it collects, the causes it
// names, and the seam to the system it runs on (check_linux.cpp,
// check_windows.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::check {

#define ORVANE_CHECK_CAUSE_ID(id, system, cause, todo) id,
enum class Cause {
  kNone,
#include "causes.inc"
  ORVANE_CHECK_CAUSES(ORVANE_CHECK_CAUSE_ID)
};
#undef ORVANE_CHECK_CAUSE_ID

struct CauseText {
  const char* system;
  const char* cause;
  const char* todo;
};
// The cause's texts; null ones for kNone.
CauseText TextOf(Cause cause) noexcept;

enum class Result { kPass, kFail, kSkip };

struct Check {
  Check(std::string group_, std::string name_, Result result_ = Result::kPass,
        std::string detail_ = {}, Cause cause_ = Cause::kNone)
      : group(std::move(group_)),
        name(std::move(name_)),
        result(result_),
        detail(std::move(detail_)),
        cause(cause_) {}

  std::string group;  // "machine", "library", "requests"
  std::string name;
  Result result = Result::kPass;
  std::string detail;  // what was found, never a coordinate
  Cause cause = Cause::kNone;
  std::vector<std::pair<std::string, std::string>> facts;  // for --json
};

struct Options {
  std::string library;  // the library file
  std::int64_t budgetMs = 10'000;
  bool json = false;
  std::string geoclueConf;  // Linux: geoclue.conf to read; empty: the daemon's
};

// What the machine checks found that explains a request's end.
struct MachineFacts {
  std::vector<Cause> causes;  // of the machine checks that failed, in order
  bool Has(Cause cause) const;
};

// --- the system's side ------------------------------------------------------
const char* SystemName() noexcept;
// Makes a crash end the program with a status of its own, and say so.
void PrepareProcess() noexcept;
// The status a crash ends with.
inline constexpr int kCrashStatus = 70;
// The library's file name beside the program.
std::string DefaultLibraryPath();
// Loads the library; null with a reason on failure. Never unloaded.
void* OpenLibrary(const std::string& path, std::string& error);
void* FindSymbol(void* library, const char* name);

void CheckMachine(const Options& options, std::vector<Check>& checks, MachineFacts& facts);

// The kinds of Java thread a request is started from: one on Linux; on
// Windows a thread in no apartment, a pumping single-threaded one and a
// multithreaded one.
struct StartKind {
  const char* name;
  bool pumps;
};
std::vector<StartKind> StartKinds();
// Puts the calling thread into that kind; false with a reason when it cannot.
bool EnterStartKind(std::size_t kind, std::string& error);
void LeaveStartKind(std::size_t kind);
// Serves the calling thread's messages for about that long.
void PumpMessages(int milliseconds);

// The cause of a request that did not end with a fresh fix and "timeout".
// `status` is empty when it never ended; `elapsedMs` from nativeStart.
Cause CauseOfRequest(const std::string& status, std::int64_t elapsedMs, std::int64_t budgetMs,
                     const MachineFacts& facts);

}  // namespace orvane::check
