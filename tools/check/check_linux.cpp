// The Linux side of the check program: the system bus, GeoClue and its
// configuration, and libsystemd, which the library loads for its D-Bus client.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"

#ifdef ORVANE_CHECK_SD_BUS
#include <systemd/sd-bus.h>
#endif

namespace orvane::check {

namespace {

// Names the section CheckConfig looks up in geoclue.conf. The check titles there spell the same id
// out by hand, so a change here has to be made in those strings too.
constexpr const char* kDesktopId = "orvane-location";
constexpr const char* kStockConfig = "/etc/geoclue/geoclue.conf";

// Takes the folder from the /proc/self/exe link rather than the working directory or argv, so it
// holds however the program was started. For a target of /opt/x/bin/tool it gives /opt/x/bin; a
// failed or empty read gives ".".
std::string ProgramDirectory() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return ".";
  }
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::string text(path, static_cast<std::size_t>(length));
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

// Tests with the process's real user id and also answers false for a missing file, so callers
// treat "absent" and "not permitted" alike.
bool Readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// Runs a program without a shell and returns the first line it prints.
std::string FirstLineOf(const std::string& program, const char* argument) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    return "";
  }
  const pid_t child = fork();
  if (child < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return "";
  }
  if (child == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument), nullptr};
    execv(program.c_str(), argv);
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which would otherwise run or be flushed twice; status 127 then turns into an
    // empty result below.
    _exit(127);
  }
  // The parent has to drop its own write end, or read would never report end of file after the
  // child exits.
  close(pipeFds[1]);
  std::string output;
  char buffer[256];
  ssize_t got = 0;
  // The limit is tested before each read of up to 256 bytes, so the output can reach 4095 + 256 =
  // 4351 bytes. Zero ends the loop at end of file, and a read interrupted by a signal is tried
  // again.
  while (output.size() < 4096 && (got = read(pipeFds[0], buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    output.append(buffer, static_cast<std::size_t>(got));
  }
  // Closed before the wait: a child still writing then gets a broken pipe instead of blocking on a
  // full one, which would leave waitpid waiting forever.
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "";
  }
  // Without a newline, find gives npos and substr returns the whole output.
  return output.substr(0, output.find('\n'));
}

// geoclue.conf as GeoClue reads it: [section] and key=value lines.
struct Ini {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;

  const std::vector<std::pair<std::string, std::string>>* Section(const std::string& name) const {
    for (const auto& section : sections) {
      if (section.first == name) {
        return &section.second;
      }
    }
    return nullptr;
  }
  static const std::string* Value(const std::vector<std::pair<std::string, std::string>>& section,
                                  const std::string& key) {
    for (const auto& entry : section) {
      if (entry.first == key) {
        return &entry.second;
      }
    }
    return nullptr;
  }
};

// Strips spaces, tabs and the carriage return that getline leaves on CRLF lines. For two spaces,
// "a b" and a tab, first is 2 and the last kept index is 4, so 4 - 2 + 1 = 3 characters remain.
std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Returns false only when the file cannot be opened; lines that are neither a section nor
// key=value are passed over. Entries are appended to whatever ini already holds.
bool ReadIni(const std::string& path, Ini& ini) {
  std::ifstream file(path);
  if (!file) {
    return false;
  }
  std::string line;
  while (std::getline(file, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      ini.sections.emplace_back(line.substr(1, line.size() - 2),
                                std::vector<std::pair<std::string, std::string>>{});
    } else if (const std::size_t equals = line.find('=');
               equals != std::string::npos && !ini.sections.empty()) {
      ini.sections.back().second.emplace_back(Trim(line.substr(0, equals)),
                                              Trim(line.substr(equals + 1)));
    }
  }
  return true;
}

// Splits at semicolons and drops blank items, so "1000; 1001;" gives "1000" and "1001", while ";"
// gives an empty list.
std::vector<std::string> List(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ';')) {
    if (!(item = Trim(item)).empty()) {
      items.push_back(item);
    }
  }
  return items;
}

// Each check of this file enters the report through here, which keeps facts.causes in step with
// the failures: CauseOfRequest later sees only causes recorded this way. Skipped and passed checks
// leave no cause. The cause is read before the check is moved from.
void Add(std::vector<Check>& checks, MachineFacts& facts, Check check) {
  if (check.result == Result::kFail && check.cause != Cause::kNone) {
    facts.causes.push_back(check.cause);
  }
  checks.push_back(std::move(check));
}

Check Skip(const char* name, const std::string& why) {
  return Check{"machine", name, Result::kSkip, why};
}

Check FailWith(const char* name, const std::string& detail, Cause cause) {
  return Check{"machine", name, Result::kFail, detail, cause};
}

// The agent whitelist and our desktop id's section.
void CheckConfig(const std::string& path, const std::string& source, std::vector<Check>& checks,
                 MachineFacts& facts) {
  Ini ini;
  if (!ReadIni(path, ini)) {
    Add(checks, facts, Skip("geoclue.conf agents", "cannot read " + path));
    Add(checks, facts, Skip("geoclue.conf [orvane-location]", "cannot read " + path));
    return;
  }
  const std::string where = path + " (" + source + ")";
  const auto* agent = ini.Section("agent");
  const std::string* whitelist = agent != nullptr ? Ini::Value(*agent, "whitelist") : nullptr;
  // A whitelist that is missing, empty or made of separators alone counts as the same failure,
  // since none of them names an agent.
  if (whitelist == nullptr || List(*whitelist).empty()) {
    Add(checks, facts,
        FailWith("geoclue.conf agents", where + ": no [agent] whitelist: no agent can register",
                 Cause::kLinuxNoAgent));
  } else {
    Check check{"machine", "geoclue.conf agents", Result::kPass,
                where + ": whitelist " + *whitelist};
    check.facts.emplace_back("whitelist", *whitelist);
    Add(checks, facts, std::move(check));
  }
  const auto* ours = ini.Section(kDesktopId);
  const char* name = "geoclue.conf [orvane-location]";
  if (ours == nullptr) {
    Add(checks, facts,
        Check{"machine", name, Result::kPass, where + ": no section; the defaults allow it"});
    return;
  }
  const std::string* allowed = Ini::Value(*ours, "allowed");
  const std::string* users = Ini::Value(*ours, "users");
  const std::string uid = std::to_string(getuid());
  // This comes before the user list, so allowed=false denies even a UID that the list names.
  if (allowed != nullptr && *allowed == "false") {
    Add(checks, facts, FailWith(name, where + ": allowed=false", Cause::kLinuxDenied));
    return;
  }
  // An empty list restricts nobody. Otherwise the UID is compared as text: for UID 1000,
  // "1000;1001" passes and "1001" fails.
  if (users != nullptr && !List(*users).empty()) {
    const auto list = List(*users);
    if (std::find(list.begin(), list.end(), uid) == list.end()) {
      Add(checks, facts,
          FailWith(name, where + ": users=" + *users + " leaves out UID " + uid,
                   Cause::kLinuxDenied));
      return;
    }
  }
  Add(checks, facts, Check{"machine", name, Result::kPass, where + ": allows it"});
}

#ifdef ORVANE_CHECK_SD_BUS

// Entry points of libsystemd, found at run time so that the program starts and can report the
// problem on a machine without the library. The types come from the header through decltype, so
// each pointer has the signature of the function it stands for.
struct Sd {
  decltype(&sd_bus_open_system) open_system;
  decltype(&sd_bus_flush_close_unref) flush_close_unref;
  decltype(&sd_bus_message_new_method_call) new_method_call;
  decltype(&sd_bus_message_append) append;
  decltype(&sd_bus_call) call;
  decltype(&sd_bus_message_read) read;
  decltype(&sd_bus_message_unref) message_unref;
  decltype(&sd_bus_error_free) error_free;
  decltype(&sd_bus_message_enter_container) enter_container;
  decltype(&sd_bus_message_exit_container) exit_container;
};

template <class Function>
bool Resolve(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  return out != nullptr;
}

// Fills sd or returns false with a reason. The && chain stops at the first missing symbol and
// leaves the later pointers unset, so sd must not be used after false. The library is not closed,
// because the pointers are valid only while it stays loaded.
bool LoadSd(Sd& sd, std::string& error) {
  void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : "libsystemd.so.0 not found";
    return false;
  }
  const bool all = Resolve(library, "sd_bus_open_system", sd.open_system) &&
                   Resolve(library, "sd_bus_flush_close_unref", sd.flush_close_unref) &&
                   Resolve(library, "sd_bus_message_new_method_call", sd.new_method_call) &&
                   Resolve(library, "sd_bus_message_append", sd.append) &&
                   Resolve(library, "sd_bus_call", sd.call) &&
                   Resolve(library, "sd_bus_message_read", sd.read) &&
                   Resolve(library, "sd_bus_message_unref", sd.message_unref) &&
                   Resolve(library, "sd_bus_error_free", sd.error_free) &&
                   Resolve(library, "sd_bus_message_enter_container", sd.enter_container) &&
                   Resolve(library, "sd_bus_message_exit_container", sd.exit_container);
  if (!all) {
    error = "libsystemd.so.0 lacks part of its D-Bus client";
  }
  return all;
}

constexpr const char* kGeoClue = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kManager = "org.freedesktop.GeoClue2.Manager";
constexpr const char* kBus = "org.freedesktop.DBus";

// One method call with a bound; the reply or null with the error's text.
class Bus {
 public:
  Bus(const Sd& sd, sd_bus* bus) : sd_(sd), bus_(bus) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  Bus(Bus&&) = delete;
  Bus& operator=(Bus&&) = delete;
  ~Bus() { sd_.flush_close_unref(bus_); }

  // Builds the message, sends it and blocks for the reply for at most timeoutUs. A non-null reply
  // belongs to the caller, who must unref it; on null, `error` holds the text. The arguments go
  // through a C variadic call, so they must match `types` exactly: "s" and "o" need a const char*,
  // not a std::string.
  template <class... Args>
  sd_bus_message* Call(const char* destination, const char* path, const char* interface,
                       const char* member, std::uint64_t timeoutUs, std::string& error,
                       const char* types = nullptr, Args... args) {
    sd_bus_message* message = nullptr;
    int result = sd_.new_method_call(bus_, &message, destination, path, interface, member);
    if (result >= 0 && types != nullptr) {
      result = sd_.append(message, types, args...);
    }
    if (result < 0) {
      // new_method_call may have failed before making a message; unref accepts null, so one path
      // serves both failures.
      sd_.message_unref(message);
      error = std::strerror(-result);
      return nullptr;
    }
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    result = sd_.call(bus_, message, timeoutUs, &failure, &reply);
    sd_.message_unref(message);
    if (result < 0) {
      // A D-Bus error name says more than an errno, so it is preferred, with its message when
      // there is one. The text has to be copied before error_free releases it.
      error = failure.name != nullptr
                  ? std::string(failure.name) +
                        (failure.message != nullptr ? std::string(": ") + failure.message : "")
                  : std::strerror(-result);
      sd_.error_free(&failure);
      return nullptr;
    }
    return reply;
  }

  const Sd& sd() const { return sd_; }

 private:
  const Sd& sd_;
  sd_bus* bus_;
};

constexpr std::uint64_t kCallBoundUs = 5'000'000;
// GeoClue holds GetClient until an agent of the caller's user registers.
constexpr std::uint64_t kAgentBoundUs = 3'000'000;

// Works down a chain in which each step needs the one before: libsystemd, the bus, the service,
// then its version, agent and sources. A broken link fails its own check, marks the later ones as
// skipped so the report still lists them, and goes on to the configuration, which needs only a
// file. Only the first broken link therefore records a cause, apart from what CheckConfig adds.
void CheckGeoClue(const Options& options, std::vector<Check>& checks, MachineFacts& facts) {
  Sd sd{};
  std::string error;
  if (!LoadSd(sd, error)) {
    Add(checks, facts, FailWith("libsystemd", error, Cause::kLinuxNoLibsystemd));
    for (const char* name :
         {"system bus", "GeoClue", "GeoClue version", "GeoClue agent", "GeoClue sources"}) {
      Add(checks, facts, Skip(name, "needs libsystemd"));
    }
    CheckConfig(options.geoclueConf.empty() ? kStockConfig : options.geoclueConf,
                options.geoclueConf.empty() ? "the stock path" : "--geoclue-conf", checks, facts);
    return;
  }
  Add(checks, facts,
      Check{"machine", "libsystemd", Result::kPass,
            "libsystemd.so.0 loads, with its D-Bus client"});

  sd_bus* raw = nullptr;
  const int opened = sd.open_system(&raw);
  if (opened < 0) {
    Add(checks, facts,
        FailWith("system bus", std::string("cannot connect: ") + std::strerror(-opened),
                 Cause::kLinuxNoService));
    for (const char* name : {"GeoClue", "GeoClue version", "GeoClue agent", "GeoClue sources"}) {
      Add(checks, facts, Skip(name, "needs the system bus"));
    }
    CheckConfig(options.geoclueConf.empty() ? kStockConfig : options.geoclueConf,
                options.geoclueConf.empty() ? "the stock path" : "--geoclue-conf", checks, facts);
    return;
  }
  Bus bus(sd, raw);
  Add(checks, facts, Check{"machine", "system bus", Result::kPass, "connected"});

  // Owned now, or started by the bus on demand.
  bool owned = false;
  bool activatable = false;
  if (sd_bus_message* reply = bus.Call(kBus, "/org/freedesktop/DBus", kBus, "NameHasOwner",
                                       kCallBoundUs, error, "s", kGeoClue)) {
    // sd-bus stores a D-Bus boolean in an int, so a C++ bool here would be overwritten past its
    // end.
    int has = 0;
    owned = sd.read(reply, "b", &has) >= 0 && has != 0;
    sd.message_unref(reply);
  }
  if (sd_bus_message* reply = bus.Call(kBus, "/org/freedesktop/DBus", kBus, "ListActivatableNames",
                                       kCallBoundUs, error)) {
    if (sd.enter_container(reply, 'a', "s") > 0) {
      const char* name = nullptr;
      // The read returns 0 at the end of the array. Each name points into the reply, so it is
      // compared before the unref.
      while (sd.read(reply, "s", &name) > 0) {
        activatable = activatable || std::strcmp(name, kGeoClue) == 0;
      }
      sd.exit_container(reply);
    }
    sd.message_unref(reply);
  }
  if (!owned && !activatable) {
    Add(checks, facts,
        FailWith("GeoClue",
                 std::string(kGeoClue) + " is neither running nor activatable on the system bus",
                 Cause::kLinuxNoService));
    for (const char* name : {"GeoClue version", "GeoClue agent", "GeoClue sources"}) {
      Add(checks, facts, Skip(name, "needs GeoClue"));
    }
    CheckConfig(options.geoclueConf.empty() ? kStockConfig : options.geoclueConf,
                options.geoclueConf.empty() ? "the stock path" : "--geoclue-conf", checks, facts);
    return;
  }

  // Reading a property starts an activatable daemon; then it has an owner.
  std::uint32_t level = 0;
  std::string levelError;
  bool levelRead = false;
  // This call has to precede the process id query: a daemon that is merely activatable has no
  // process until it is addressed. A failure is kept in levelError and reported later with the
  // sources, so the checks in between still run.
  if (sd_bus_message* reply =
          bus.Call(kGeoClue, kManagerPath, "org.freedesktop.DBus.Properties", "Get", kCallBoundUs,
                   levelError, "ss", kManager, "AvailableAccuracyLevel")) {
    levelRead = sd.enter_container(reply, 'v', "u") > 0 && sd.read(reply, "u", &level) > 0;
    sd.message_unref(reply);
  }
  // Stays 0 when the query fails; the version is then skipped and the configuration is read from
  // the stock path.
  std::uint32_t pid = 0;
  if (sd_bus_message* reply =
          bus.Call(kBus, "/org/freedesktop/DBus", kBus, "GetConnectionUnixProcessID", kCallBoundUs,
                   error, "s", kGeoClue)) {
    sd.read(reply, "u", &pid);
    sd.message_unref(reply);
  }
  // `owned` was read before the property call, so a daemon started by this check is described as
  // activatable, yet with its process id.
  Check service{"machine", "GeoClue", Result::kPass,
                std::string(kGeoClue) + (owned ? " is running" : " is activatable") +
                    (pid != 0 ? " (process " + std::to_string(pid) + ")" : "")};
  Add(checks, facts, std::move(service));

  // The daemon's own word for its version.
  const std::string exe = pid != 0 ? "/proc/" + std::to_string(pid) + "/exe" : "";
  const std::string version = exe.empty() ? "" : FirstLineOf(exe, "--version");
  if (!version.empty()) {
    Check check{"machine", "GeoClue version", Result::kPass, version};
    check.facts.emplace_back("version", version);
    Add(checks, facts, std::move(check));
  } else {
    Add(checks, facts, Skip("GeoClue version", "the daemon's program cannot be asked"));
  }

  // GetClient is held until an agent has registered: ask, and give it back.
  {
    std::string agentError;
    sd_bus_message* reply =
        bus.Call(kGeoClue, kManagerPath, kManager, "GetClient", kAgentBoundUs, agentError);
    if (reply != nullptr) {
      const char* path = nullptr;
      std::string client;
      if (sd.read(reply, "o", &path) > 0 && path != nullptr) {
        // Copied because the path lies inside the reply, which is released before DeleteClient
        // needs it.
        client = path;
      }
      sd.message_unref(reply);
      if (!client.empty()) {
        std::string ignored;
        if (sd_bus_message* deleted = bus.Call(kGeoClue, kManagerPath, kManager, "DeleteClient",
                                               kCallBoundUs, ignored, "o", client.c_str())) {
          sd.message_unref(deleted);
        }
      }
      // The reply alone proves that an agent answers, so neither an unreadable path nor a failed
      // DeleteClient changes the result.
      Add(checks, facts,
          Check{"machine", "GeoClue agent", Result::kPass, "an agent answers for this user"});
    } else if (agentError.find("Timeout") != std::string::npos ||
               agentError.find("timed out") != std::string::npos) {
      Add(checks, facts,
          FailWith("GeoClue agent",
                   "GeoClue held a client request for 3 s: no agent of this user (UID " +
                       std::to_string(getuid()) + ") has registered",
                   Cause::kLinuxNoAgent));
    } else {
      Add(checks, facts,
          FailWith("GeoClue agent", "GetClient failed: " + agentError, Cause::kLinuxNoService));
    }
  }

  if (!levelRead) {
    Add(checks, facts,
        FailWith("GeoClue sources", "AvailableAccuracyLevel unreadable: " + levelError,
                 Cause::kLinuxNoService));
  } else if (level == 0) {
    Add(checks, facts,
        FailWith("GeoClue sources", "AvailableAccuracyLevel 0: no source can give a fix",
                 Cause::kLinuxNoSource));
  } else {
    Check check{"machine", "GeoClue sources", Result::kPass,
                "AvailableAccuracyLevel " + std::to_string(level)};
    check.facts.emplace_back("available_accuracy_level", std::to_string(level));
    Add(checks, facts, std::move(check));
  }

  // The configuration the running daemon reads, as its own mount namespace
  // shows it; else the stock path.
  if (!options.geoclueConf.empty()) {
    CheckConfig(options.geoclueConf, "--geoclue-conf", checks, facts);
  } else if (const std::string seen = "/proc/" + std::to_string(pid) + "/root" + kStockConfig;
             pid != 0 && Readable(seen)) {
    CheckConfig(seen, "the running daemon's", checks, facts);
  } else {
    CheckConfig(kStockConfig, "the stock path", checks, facts);
  }
}

#endif

}  // namespace

const char* SystemName() noexcept { return "linux"; }

void PrepareProcess() noexcept {}  // a crash already ends it with its signal

// Prefers a library beside the program to the installed one. When neither is readable it still
// returns the path beside the program, so the later load error names a concrete file.
std::string DefaultLibraryPath() {
  const std::string here = ProgramDirectory();
  std::string beside = here + "/liborvane_location.so";
  if (Readable(beside)) {
    return beside;
  }
  // Installed: bin/ beside the library folder.
  const std::string installed = here + "/../" ORVANE_INSTALL_LIBDIR "/liborvane_location.so";
  return Readable(installed) ? installed : beside;
}

void* OpenLibrary(const std::string& path, std::string& error) {
  // A path without a slash would be looked up in the library search path.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW resolves all functions here, so a missing dependency shows up as a load error with a
  // reason instead of ending the process at a later call.
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : "cannot load " + path;
  }
  return library;
}

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

// Built without the sd-bus header, the program can judge only the configuration file; the service
// is reported as skipped, so no service cause reaches CauseOfRequest.
void CheckMachine(const Options& options, std::vector<Check>& checks, MachineFacts& facts) {
#ifdef ORVANE_CHECK_SD_BUS
  CheckGeoClue(options, checks, facts);
#else
  Add(checks, facts, Skip("GeoClue", "this program was built without sd-bus.h"));
  CheckConfig(options.geoclueConf.empty() ? kStockConfig : options.geoclueConf,
              options.geoclueConf.empty() ? "the stock path" : "--geoclue-conf", checks, facts);
#endif
}

// There is a single kind here and it needs no preparation, so the functions below ignore the
// index, entering cannot fail, and PumpMessages returns at once without waiting.
std::vector<StartKind> StartKinds() { return {{"a Java thread", false}}; }
bool EnterStartKind(std::size_t, std::string&) { return true; }
void LeaveStartKind(std::size_t) {}
void PumpMessages(int) {}

// The request's own status outranks the machine checks: a missing end, "denied" and "disabled" are
// decided before facts is consulted.
Cause CauseOfRequest(const std::string& status, std::int64_t elapsedMs, std::int64_t budgetMs,
                     const MachineFacts& facts) {
  if (status.empty()) {
    return Cause::kNoEnd;
  }
  if (status == "denied") {
    return Cause::kLinuxDenied;
  }
  if (status == "disabled") {
    return Cause::kLinuxDisabled;
  }
  // Ordered from the base of the chain upwards, so the most basic failure is named when several
  // were recorded. With both kLinuxNoAgent and kLinuxNoSource present, the answer is
  // kLinuxNoAgent.
  for (const Cause cause : {Cause::kLinuxNoLibsystemd, Cause::kLinuxNoService, Cause::kLinuxNoAgent,
                            Cause::kLinuxNoSource}) {
    if (facts.Has(cause)) {
      return cause;
    }
  }
  // Ending after the budget with all else in place: nothing gave a fix.
  return elapsedMs >= budgetMs ? Cause::kLinuxNoSource : Cause::kNone;
}

}  // namespace orvane::check
