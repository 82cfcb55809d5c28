// The check program's shared types: the results it collects, the causes it
// names, and the seam to the system it runs on (check_linux.cpp,
// check_windows.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
  bool applies = true;  // false: a skip because the library takes another route
  std::vector<std::pair<std::string, std::string>> facts;  // for --json
};

struct Options {
  std::string library;  // the library file
  std::int64_t budgetMs = 10'000;
  bool json = false;
  bool waitThreads = false;  // wait for the library's idle threads to end
  std::string geoclueConf;   // Linux: geoclue.conf to read; empty: the daemon's
  std::string output;        // --output: the JSON also goes there
};

// The checks made so far. Each is shown as it is added (text output), and a
// report of them is kept ready for an interruption or a crash.
class Checks {
 public:
  void push_back(Check check);
  [[nodiscard]] const std::vector<Check>& all() const { return list_; }
  [[nodiscard]] std::vector<Check>::const_iterator begin() const { return list_.begin(); }
  [[nodiscard]] std::vector<Check>::const_iterator end() const { return list_.end(); }
  [[nodiscard]] std::size_t size() const { return list_.size(); }

 private:
  std::vector<Check> list_;
};

// The step under way, named in the report of an interruption or a crash; a
// string that outlives the program (a literal).
void Step(const char* name) noexcept;
// The same, for a step that may take long: also shown as it starts, with its bound.
void Announce(const char* name, std::int64_t boundMs) noexcept;
// Writes the report of an ending that is not the program's own (`what`: "the
// library crashed with SIGSEGV", say) and the closing line. Async-signal-safe.
void ReportAbruptEnd(const char* what, bool crash) noexcept;
// The status an interruption (Ctrl-C) ends with.
inline constexpr int kInterruptedStatus = 130;
// The status of a run whose report could not be written in full.
inline constexpr int kWriteFailedStatus = 3;
// Raw writes for the abrupt ends: no buffer, no allocation.
void WriteRaw(int fd, const char* text, std::size_t size) noexcept;
// What the system adds to the top of the report: the OS as people name it,
// and the architectures (name, value) of the program, the machine and the library.
std::vector<std::pair<std::string, std::string>> SystemFacts(const std::string& library);

// What the machine checks found that explains a request's end.
struct MachineFacts {
  std::vector<Cause> causes;  // of the machine checks that failed, in order
  std::string route;          // Linux: "GeoClue" or "the desktop portal"
  // A cause found before any request that makes every request end the same
  // way: the requests after the first are not run.
  bool blocking = false;
  bool geoclueNew = false;  // GeoClue 2.7.2 or later: no Wi-Fi service of its own
  bool Has(Cause cause) const {
    return std::find(causes.begin(), causes.end(), cause) != causes.end();
  }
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
// `cause` stays kLibraryNotLoaded unless the system names a sharper one.
void* OpenLibrary(const std::string& path, std::string& error, Cause& cause);
void* FindSymbol(void* library, const char* name);

// The OS as people name it ("Debian GNU/Linux 12 (bookworm), kernel 6.1.0").
std::string OsName();
int FileDescriptorOf(std::FILE* file) noexcept;
// How long the machine checks may take at most, and the library's own bound
// on a request's permission step (before its cached and fresh queries): for
// the route the machine checks found, and before they ran.
std::int64_t MachineBoundMs() noexcept;
std::int64_t DefaultAccessBoundMs() noexcept;
std::int64_t AccessBoundMs(const MachineFacts& facts) noexcept;

void CheckMachine(const Options& options, Checks& checks, MachineFacts& facts);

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

// Linux: whether a Debian package version ("2.7.2-1", "1:2.6.0-2+deb12u1")
// is upstream major.minor.patch or later.
bool VersionAtLeast(const std::string& version, int major, int minor, int patch);

// The cause of a request that did not end with a fresh fix and "timeout".
// `status` is empty when it never ended; `elapsedMs` from nativeStart.
Cause CauseOfRequest(const std::string& status, std::int64_t elapsedMs, std::int64_t budgetMs,
                     const MachineFacts& facts);

}  // namespace orvane::check
