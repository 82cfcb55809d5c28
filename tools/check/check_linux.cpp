// The Linux side of the check program: the system bus, GeoClue and its
// configuration, and libsystemd, which the library loads for its D-Bus client.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

// The name of the geoclue.conf section that CheckConfig looks up. The check labels spell the same
// id as "geoclue.conf [orvane-location]" in plain text, so a change here has to reach those
// strings too.
constexpr const char* kDesktopId = "orvane-location";
constexpr const char* kStockConfig = "/etc/geoclue/geoclue.conf";

// Resolves the running program's own link in /proc, so the answer does not depend on argv or the
// working directory. It falls back to "." when the link cannot be read. For a program directly in
// "/" it gives an empty string, to which DefaultLibraryPath still adds a path starting with '/'.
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

bool Readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// The installed package's version from dpkg's database, read as a file: no
// program of the system's is run. Empty where there is none.
std::string PackageVersion(const char* package) {
  // Walks the database stanza by stanza: a blank line ends one package's fields, and the flags
  // gathered so far are judged there and then cleared. The name must match the whole "Package: "
  // line, so a longer package name with the same start is not taken.
  std::ifstream status("/var/lib/dpkg/status");
  std::string line;
  bool ours = false;
  bool installed = false;
  std::string version;
  const std::string name = std::string("Package: ") + package;
  while (std::getline(status, line)) {
    if (line.empty()) {
      if (ours && installed && !version.empty()) {
        // A matching stanza that is not installed, or has no version, does not end the search; a
        // later stanza for the same package, such as another architecture's, can still answer.
        return version;
      }
      ours = installed = false;
      version.clear();
    } else if (line == name) {
      ours = true;
    } else if (line.rfind("Status: ", 0) == 0) {
      // The leading space matters: "install ok installed" matches, while "purge ok not-installed"
      // and "install ok half-installed" do not, because there a hyphen comes before the word.
      installed = line.find(" installed") != std::string::npos;
    } else if (line.rfind("Version: ", 0) == 0) {
      version = line.substr(9);
    }
  }
  // The last stanza may end at the end of the file with no blank line after it, so it is judged
  // once more here.
  return ours && installed ? version : "";
}

// "2.7.2-1" and "2.6.0-2+deb12u1": whether the upstream version is at least
// major.minor.patch.
bool AtLeast(const std::string& version, int major, int minor, int patch) {
  // Drops a Debian epoch: "1:2.6.0-2" becomes "2.6.0-2". Without this the epoch would be read as
  // the major version.
  std::string upstream =
      version.substr(version.find(':') == std::string::npos ? 0 : version.find(':') + 1);
  int parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int& part : parts) {
    std::size_t used = 0;
    try {
      // Parses a number and notes how many characters it took. "2.7.2-1" gives 2, 7, then 2 and
      // stops at '-', so the Debian revision is never compared. Where no number can be read, stoi
      // throws before the assignment and that part stays 0, as do those after it: "2." counts as
      // 2.0.0.
      part = std::stoi(upstream.substr(at), &used);
    } catch (...) {
      break;
    }
    at += used;
    if (at >= upstream.size() || upstream[at] != '.') {
      break;
    }
    ++at;
  }
  const int want[3] = {major, minor, patch};
  // True when the wanted version sorts before the found one or equals it. With 2.7.2 wanted, 2.6.0
  // fails at the second part, 2.7.2 passes as equal and 2.8.0 passes as greater.
  return std::lexicographical_compare(want, want + 3, parts, parts + 3) ||
         std::equal(want, want + 3, parts);
}

// The application id of a sandboxed application, as the sandbox's
// /.flatpak-info names it; empty outside one.
std::string SandboxAppId() {
  std::ifstream info("/.flatpak-info");
  std::string line;
  bool application = false;
  while (std::getline(info, line)) {
    if (!line.empty() && line.front() == '[') {
      // Each section header sets or clears the flag, so a name= line in another section is not
      // taken for the application's id.
      application = line == "[Application]";
    } else if (application && line.rfind("name=", 0) == 0) {
      return line.substr(5);
    }
  }
  // A sandbox whose file names no application still has to count as one: callers treat an empty id
  // as "not sandboxed", so a placeholder is returned whenever the file exists, even if it could
  // not be opened.
  return info.is_open() || access("/.flatpak-info", F_OK) == 0 ? "(no name)" : "";
}

// geoclue.conf as GeoClue reads it: [section] and key=value lines.
struct Ini {
  // Sections and their entries are kept in file order. Section and Value return pointers into this
  // storage, so they hold only while the Ini lives and is not changed.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;

  // Null when there is no such section, which CheckConfig reports differently from a section that
  // exists but lacks a key.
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

// Also strips '\r', so a file with Windows line ends gives the same keys and values. Text of
// blanks alone becomes empty.
std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Empty when read; else why not. A directory or a file that is no text is no
// configuration, not an empty one.
std::string ReadIni(const std::string& path, Ini& ini) {
  struct stat info {};
  // stat comes before the open so that a path that is no regular file is refused with its own
  // reason, and errno still belongs to this call when the text is built.
  if (stat(path.c_str(), &info) != 0) {
    return std::string("cannot read ") + path + ": " + std::strerror(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return path + " is not a file";
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::string("cannot read ") + path + ": " + std::strerror(errno);
  }
  std::string line;
  while (std::getline(file, line)) {
    // Looked for on the raw line, before trimming: a zero byte marks a binary file, and reading
    // ends with an error instead of going on with whatever happens to look like keys.
    if (line.find('\0') != std::string::npos) {
      return path + " is not a text file";
    }
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      // Takes the text between the brackets: "[agent]" has 7 characters, so 5 are copied from
      // position 1. Entries that follow are attached to this section.
      ini.sections.emplace_back(line.substr(1, line.size() - 2),
                                std::vector<std::pair<std::string, std::string>>{});
    } else if (const std::size_t equals = line.find('=');
               equals != std::string::npos && !ini.sections.empty()) {
      ini.sections.back().second.emplace_back(Trim(line.substr(0, equals)),
                                              Trim(line.substr(equals + 1)));
    }
  }
  if (file.bad()) {
    return std::string("cannot read ") + path + ": " + std::strerror(errno);
  }
  return "";
}

// Splits a semicolon list and drops blank items, so the usual closing semicolon adds nothing:
// "1000; 1001;" gives "1000" and "1001", and ";" gives an empty list.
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

// The way this side records a check. Besides storing it, it notes the cause of a failure in
// facts.causes, which CauseOfRequest later consults; a check pushed straight into `checks` would
// be shown but could not explain a request's end. Skips and passes leave the causes alone.
void Add(Checks& checks, MachineFacts& facts, Check check) {
  if (check.result == Result::kFail && check.cause != Cause::kNone) {
    facts.causes.push_back(check.cause);
  }
  checks.push_back(std::move(check));
}

// Builds a skip with no cause, so Add never counts it as an explanation for a failed request.
Check Skip(const char* name, const std::string& why) {
  return Check{"machine", name, Result::kSkip, why};
}

// Only builds the failure. Its cause reaches MachineFacts when the check goes through Add, which
// lets CheckGeoClueRoute prepare failures that the caller may still turn into skips.
Check FailWith(const char* name, const std::string& detail, Cause cause) {
  return Check{"machine", name, Result::kFail, detail, cause};
}

// The agent whitelist and our desktop id's section.
void CheckConfig(const std::string& path, const std::string& source, Checks& checks,
                 MachineFacts& facts) {
  Ini ini;
  // An unreadable file says nothing about what GeoClue allows, so the three configuration checks
  // are skipped with the reason and no cause is recorded. All three names are still reported,
  // which keeps the set of checks the same on each path.
  if (const std::string why = ReadIni(path, ini); !why.empty()) {
    for (const char* name :
         {"geoclue.conf sources", "geoclue.conf agents", "geoclue.conf [orvane-location]"}) {
      Add(checks, facts, Skip(name, why));
    }
    return;
  }
  const std::string where = path + " (" + source + ")";
  {
    // GeoClue runs a source whose section says nothing of it, but for the
    // static one.
    std::string enabled;
    std::string off;
    for (const char* section :
         {"wifi", "3g", "cdma", "modem-gps", "network-nmea", "compass", "static-source"}) {
      const auto* found = ini.Section(section);
      const std::string* enable = found != nullptr ? Ini::Value(*found, "enable") : nullptr;
      // An explicit enable counts as on only when it is exactly "true". Without one, the source is
      // on, except static-source: a file with no [wifi] section lists wifi as enabled, and one
      // with no [static-source] lists that as off.
      const bool on =
          enable != nullptr ? *enable == "true" : std::strcmp(section, "static-source") != 0;
      std::string name = section;
      // A url under [wifi] is marked in the list because it decides which service answers Wi-Fi
      // lookups. The address itself is not printed.
      if (on && name == "wifi" && found != nullptr && Ini::Value(*found, "url") != nullptr) {
        name += " (url set)";
      }
      (on ? enabled : off) += ((on ? enabled : off).empty() ? "" : ", ") + name;
    }
    Check check{"machine", "geoclue.conf sources", Result::kPass,
                where + ": enabled " + (enabled.empty() ? "none" : enabled) +
                    (off.empty() ? "" : "; off " + off)};
    check.facts.emplace_back("enabled", enabled);
    Add(checks, facts, std::move(check));
  }
  const auto* agent = ini.Section("agent");
  const std::string* whitelist = agent != nullptr ? Ini::Value(*agent, "whitelist") : nullptr;
  // A whitelist that is absent and one that holds nothing but separators come to the same thing,
  // so both fail here. The file alone is enough for this cause; CheckGeoClueRoute finds the same
  // cause by asking the running daemon.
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
  // Just the literal value "false" refuses. An absent key, or another value, falls through to the
  // user list.
  if (allowed != nullptr && *allowed == "false") {
    Add(checks, facts, FailWith(name, where + ": allowed=false", Cause::kLinuxDenied));
    return;
  }
  // An empty users list places no limit on who may ask. A list with entries must contain this
  // process's real UID, compared as text: UID 1000 passes with "1000;1001" and fails with "1001".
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

// The sd-bus functions as pointers typed from the header's declarations. The program thus gets the
// compiler's checks on each call without linking to libsystemd, and can still start and report
// where that library does not load.
struct Sd {
  decltype(&sd_bus_open_system) open_system;
  decltype(&sd_bus_open_user) open_user;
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

// Stores the symbol in a pointer whose type is deduced from the member given, so each name in
// LoadSd has to be paired with its own member; the cast would hide a mismatch.
template <class Function>
bool Resolve(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  return out != nullptr;
}

// Loads the client at run time and fills the table. The handle is not closed, because the pointers
// must stay valid for as long as the Sd is used. After a false return some pointers may be null,
// and the caller must not use the table.
bool LoadSd(Sd& sd, std::string& error) {
  void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : "libsystemd.so.0 not found";
    return false;
  }
  // The chain stops at the first symbol not found, leaving the later members as they were.
  const bool all = Resolve(library, "sd_bus_open_system", sd.open_system) &&
                   Resolve(library, "sd_bus_open_user", sd.open_user) &&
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
  // Takes over the open connection, which the destructor flushes, closes and releases; that is why
  // copies and moves are deleted. The Sd is held by reference and has to outlive this object.
  Bus(const Sd& sd, sd_bus* bus) : sd_(sd), bus_(bus) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  Bus(Bus&&) = delete;
  Bus& operator=(Bus&&) = delete;
  ~Bus() { sd_.flush_close_unref(bus_); }

  // Builds the message, sends it and waits up to timeoutUs microseconds. On success the reply
  // belongs to the caller, who must release it with message_unref; strings read from it live no
  // longer than it does. `types` is an sd-bus signature, and the arguments after it must match it,
  // as they pass through a variadic C call unchecked.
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
      // The message is null here if it could not even be created; sd_bus_message_unref accepts
      // that. sd-bus returns errors as negative errno values, hence the sign change before
      // strerror.
      sd_.message_unref(message);
      error = std::strerror(-result);
      return nullptr;
    }
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    result = sd_.call(bus_, message, timeoutUs, &failure, &reply);
    sd_.message_unref(message);
    if (result < 0) {
      // A D-Bus error name is put first, with its message if it has one, because TimedOut searches
      // this text for the name. When no name was filled in, the errno text takes its place.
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

// Calls to the bus daemon itself, which answers at once.
constexpr std::uint64_t kBusBoundUs = 2'000'000;
// GeoClue's first answer: a running daemon's comes at once; one the bus
// starts on demand gets longer.
constexpr std::uint64_t kRunningBoundUs = 3'000'000;
constexpr std::uint64_t kActivationBoundUs = 6'000'000;
// GeoClue holds GetClient until an agent of the caller's user registers.
constexpr std::uint64_t kAgentBoundUs = 3'000'000;
// The portal's first answer.
constexpr std::uint64_t kPortalBoundUs = 3'000'000;

// Works on the text made by Bus::Call, since a timeout can arrive in several shapes: a D-Bus error
// name with "Timeout" or "NoReply" in it, or the errno text "Connection timed out". The callers
// use it to tell silence from a refusal.
bool TimedOut(const std::string& error) {
  return error.find("Timeout") != std::string::npos ||
         error.find("timed out") != std::string::npos || error.find("NoReply") != std::string::npos;
}

// Owned now, or started by the bus on demand.
struct Presence {
  bool owned = false;
  bool activatable = false;
};

// Asks two separate questions, so one failing does not hide the other's answer. A call that fails
// leaves its flag false, and the name then counts as not there.
Presence NameOnBus(Bus& bus, const char* name) {
  Presence presence;
  std::string error;
  const Sd& sd = bus.sd();
  if (sd_bus_message* reply = bus.Call(kBus, "/org/freedesktop/DBus", kBus, "NameHasOwner",
                                       kBusBoundUs, error, "s", name)) {
    // sd-bus stores a D-Bus boolean in an int, so a C++ bool here would be overrun by the read.
    int has = 0;
    presence.owned = sd.read(reply, "b", &has) >= 0 && has != 0;
    sd.message_unref(reply);
  }
  if (sd_bus_message* reply = bus.Call(kBus, "/org/freedesktop/DBus", kBus, "ListActivatableNames",
                                       kBusBoundUs, error)) {
    if (sd.enter_container(reply, 'a', "s") > 0) {
      const char* listed = nullptr;
      // Reads the array to its end. Each string points into the reply, so it is compared at once,
      // before the reply is released.
      while (sd.read(reply, "s", &listed) > 0) {
        presence.activatable = presence.activatable || std::strcmp(listed, name) == 0;
      }
      sd.exit_container(reply);
    }
    sd.message_unref(reply);
  }
  return presence;
}

void CheckConfigFor(const Options& options, std::uint32_t pid, Checks& checks,
                    MachineFacts& facts) {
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

// Also sets facts.geoclueNew, so it must run before the sources are judged in CheckGeoClueRoute.
// Without a readable package version the flag stays false and the older GeoClue's cause is used.
void CheckVersion(Checks& checks, MachineFacts& facts) {
  const std::string version = PackageVersion("geoclue-2.0");
  if (version.empty()) {
    Add(checks, facts,
        Skip("GeoClue version",
             "cannot be read: no package geoclue-2.0 in dpkg's database (the daemon's program is "
             "not run to ask it)"));
    return;
  }
  facts.geoclueNew = AtLeast(version, 2, 7, 2);
  Check check{
      "machine", "GeoClue version", Result::kPass,
      "package geoclue-2.0 " + version +
          (facts.geoclueNew ? ": 2.7.2 or later, with no Wi-Fi location service of its own" : "")};
  check.facts.emplace_back("version", version);
  Add(checks, facts, std::move(check));
}

// GeoClue on the system bus, the library's first route. False when the
// library would not take it: no system bus, or no GeoClue on it.
bool CheckGeoClueRoute(const Sd& sd, const Options& options, Checks& checks, MachineFacts& facts,
                       std::vector<Check>& unreachable) {
  const char* const rest[] = {"GeoClue", "GeoClue version", "GeoClue agent", "GeoClue sources"};
  sd_bus* raw = nullptr;
  Step("connecting to the system bus");
  const int opened = sd.open_system(&raw);
  if (opened < 0) {
    // The reasons go into `unreachable` and not through Add: whether they are failures depends on
    // whether the portal can be used, which CheckGeoClue finds out next. Until then no cause is
    // recorded.
    unreachable.push_back(FailWith("system bus",
                                   std::string("cannot connect: ") + std::strerror(-opened),
                                   Cause::kLinuxNoSystemBus));
    for (const char* name : rest) {
      unreachable.push_back(Skip(name, "needs the system bus"));
    }
    return false;
  }
  // From here on the connection has an owner, so each return below closes it.
  Bus bus(sd, raw);
  Step("GeoClue's name on the system bus");
  const Presence presence = NameOnBus(bus, kGeoClue);
  if (!presence.owned && !presence.activatable) {
    unreachable.push_back(Check{"machine", "system bus", Result::kPass, "connected"});
    unreachable.push_back(FailWith(
        "GeoClue", std::string(kGeoClue) + " is neither running nor activatable on the system bus",
        Cause::kLinuxNoService));
    for (const char* name : {"GeoClue version", "GeoClue agent", "GeoClue sources"}) {
      unreachable.push_back(Skip(name, "needs GeoClue"));
    }
    return false;
  }
  // Settled by the name being present, not by an answer: from this point the function returns
  // true, and the portal is not tried even if the daemon turns out to be silent.
  facts.route = "GeoClue";
  Add(checks, facts, Check{"machine", "route", Result::kPass, "GeoClue on the system bus"});
  Add(checks, facts, Check{"machine", "system bus", Result::kPass, "connected"});

  // Reading a property starts an activatable daemon; a bounded call shows
  // one that does not answer at all.
  Step("GeoClue's first answer");
  std::uint32_t level = 0;
  std::string levelError;
  bool levelRead = false;
  const std::uint64_t firstBound = presence.owned ? kRunningBoundUs : kActivationBoundUs;
  if (sd_bus_message* reply =
          bus.Call(kGeoClue, kManagerPath, "org.freedesktop.DBus.Properties", "Get", firstBound,
                   levelError, "ss", kManager, "AvailableAccuracyLevel")) {
    // The property arrives wrapped in a variant, which has to be entered before its number can be
    // read. levelRead stays false for a failed call and for an unexpected type, so a level of 0
    // that was really read is kept apart from no reading at all.
    levelRead = sd.enter_container(reply, 'v', "u") > 0 && sd.read(reply, "u", &level) > 0;
    sd.message_unref(reply);
  }
  std::uint32_t pid = 0;
  std::string error;
  // Asked after the property, because that call may have been what started the daemon; before it
  // there might be no process to name. If the question fails, pid stays 0, and both the text and
  // CheckConfigFor do without it.
  if (sd_bus_message* reply =
          bus.Call(kBus, "/org/freedesktop/DBus", kBus, "GetConnectionUnixProcessID", kBusBoundUs,
                   error, "s", kGeoClue)) {
    sd.read(reply, "u", &pid);
    sd.message_unref(reply);
  }
  const std::string process = pid != 0 ? " (process " + std::to_string(pid) + ")" : "";
  // Only silence ends the route here. An error reply shows that the daemon does answer, so the
  // checks go on and the unread level is reported under "GeoClue sources".
  if (!levelRead && TimedOut(levelError)) {
    Add(checks, facts,
        FailWith("GeoClue",
                 std::string(kGeoClue) + (presence.owned ? " is running" : " is activatable") +
                     process + " but answered nothing within " +
                     std::to_string(firstBound / 1'000'000) + " s",
                 Cause::kLinuxNoAnswer));
    // Set because the first request already shows what the later ones would meet. The checks that
    // need the daemon are skipped, but the package version and the configuration can still be read
    // from files.
    facts.blocking = true;
    CheckVersion(checks, facts);
    for (const char* name : {"GeoClue agent", "GeoClue sources"}) {
      Add(checks, facts, Skip(name, "GeoClue does not answer"));
    }
    CheckConfigFor(options, pid, checks, facts);
    return true;
  }
  Add(checks, facts,
      Check{
          "machine", "GeoClue", Result::kPass,
          std::string(kGeoClue) + (presence.owned ? " is running" : " is activatable") + process});
  CheckVersion(checks, facts);

  // GetClient is held until an agent has registered: ask, and give it back.
  {
    Step("GeoClue agent");
    std::string agentError;
    sd_bus_message* reply =
        bus.Call(kGeoClue, kManagerPath, kManager, "GetClient", kAgentBoundUs, agentError);
    if (reply != nullptr) {
      const char* path = nullptr;
      std::string client;
      if (sd.read(reply, "o", &path) > 0 && path != nullptr) {
        // Copied before the reply is released, since the object path lives inside the reply;
        // DeleteClient needs it afterwards.
        client = path;
      }
      sd.message_unref(reply);
      if (!client.empty()) {
        // The outcome of giving the client back does not change the result: the GetClient answer
        // has already shown that an agent is there.
        std::string ignored;
        if (sd_bus_message* deleted = bus.Call(kGeoClue, kManagerPath, kManager, "DeleteClient",
                                               kRunningBoundUs, ignored, "o", client.c_str())) {
          sd.message_unref(deleted);
        }
      }
      Add(checks, facts,
          Check{"machine", "GeoClue agent", Result::kPass, "an agent answers for this user"});
    } else if (TimedOut(agentError)) {
      // It answered the property at once: the hold is its wait for an agent.
      Add(checks, facts,
          FailWith("GeoClue agent",
                   "GeoClue held a client request for 3 s: no agent of this user (UID " +
                       std::to_string(getuid()) + ") has registered",
                   Cause::kLinuxNoAgent));
      facts.blocking = true;
    } else {
      Add(checks, facts,
          FailWith("GeoClue agent", "GetClient failed: " + agentError, Cause::kLinuxNoService));
      facts.blocking = true;
    }
  }

  // Depends on CheckVersion having run above. With 2.7.2 or later installed, the cause is the one
  // for a GeoClue that has no Wi-Fi service of its own; otherwise it is the general one.
  const Cause noSource = facts.geoclueNew ? Cause::kLinuxNoSourceNew : Cause::kLinuxNoSource;
  if (!levelRead) {
    Add(checks, facts,
        FailWith("GeoClue sources", "AvailableAccuracyLevel unreadable: " + levelError,
                 Cause::kLinuxNoService));
  } else if (level == 0) {
    Add(checks, facts,
        FailWith("GeoClue sources", "AvailableAccuracyLevel 0: no source can give a fix",
                 noSource));
  } else {
    Check check{"machine", "GeoClue sources", Result::kPass,
                "AvailableAccuracyLevel " + std::to_string(level)};
    check.facts.emplace_back("available_accuracy_level", std::to_string(level));
    Add(checks, facts, std::move(check));
  }
  CheckConfigFor(options, pid, checks, facts);
  return true;
}

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalLocation = "org.freedesktop.portal.Location";

// The desktop portal on the session bus: the library's route where GeoClue
// cannot be reached. True when it is there to take.
bool CheckPortalRoute(const Sd& sd, const std::string& appId, Checks& checks, MachineFacts& facts) {
  // Ends the portal check in one of two ways and returns false so that callers can return it
  // directly. For a sandboxed application the portal is the expected route, so its absence is a
  // failure with a cause; on the host it is a skip, and the GeoClue failures explain the trouble.
  const auto missing = [&](const std::string& why) {
    if (!appId.empty()) {
      Add(checks, facts, FailWith("desktop portal", why, Cause::kPortalMissing));
    } else {
      Add(checks, facts,
          Skip("desktop portal", why + ": no portal for the library to take instead"));
    }
    return false;
  };
  Step("connecting to the session bus");
  sd_bus* raw = nullptr;
  const int opened = sd.open_user(&raw);
  if (opened < 0) {
    return missing(std::string("no session bus: ") + std::strerror(-opened));
  }
  Bus bus(sd, raw);
  Step("the desktop portal");
  const Presence presence = NameOnBus(bus, kPortal);
  if (!presence.owned && !presence.activatable) {
    return missing(std::string(kPortal) + " is neither running nor activatable on the session bus");
  }
  std::string error;
  std::uint32_t version = 0;
  bool read = false;
  if (sd_bus_message* reply = bus.Call(kPortal, kPortalPath, "org.freedesktop.DBus.Properties",
                                       "Get", presence.owned ? kPortalBoundUs : kActivationBoundUs,
                                       error, "ss", kPortalLocation, "version")) {
    read = sd.enter_container(reply, 'v', "u") > 0 && sd.read(reply, "u", &version) > 0;
    sd.message_unref(reply);
  }
  if (!read) {
    return missing(TimedOut(error) ? std::string("the portal answered nothing within 3 s")
                                   : "the portal has no Location interface (" + error + ")");
  }
  // AccessBoundMs and CauseOfRequest compare against exactly this word, so it is a key as well as
  // a label. It is set only once the Location interface has given its version.
  facts.route = "portal";
  Add(checks, facts,
      Check{"machine", "route", Result::kPass,
            "the desktop portal: GeoClue cannot be reached from here"});
  Check check{"machine", "desktop portal", Result::kPass,
              std::string(kPortal) + " on the session bus, its Location interface version " +
                  std::to_string(version)};
  check.facts.emplace_back("location_version", std::to_string(version));
  Add(checks, facts, std::move(check));
  return true;
}

// Tries the routes in order: GeoClue first, the portal only when GeoClue is out of reach. The
// failures held back in `unreachable` are then either turned into skips or recorded as they are,
// depending on what the portal gave.
void CheckGeoClue(const Options& options, Checks& checks, MachineFacts& facts) {
  Sd sd{};
  std::string error;
  const std::string appId = SandboxAppId();
  {
    Check sandbox{
        "machine", "sandbox", Result::kPass,
        appId.empty() ? "none: a host application" : "sandboxed as " + appId + " (/.flatpak-info)"};
    if (!appId.empty()) {
      sandbox.facts.emplace_back("app_id", appId);
    }
    Add(checks, facts, std::move(sandbox));
  }
  Step("libsystemd");
  if (!LoadSd(sd, error)) {
    Add(checks, facts, FailWith("libsystemd", error, Cause::kLinuxNoLibsystemd));
    // Both routes go through sd-bus, so without it no request can end differently from the first.
    // The configuration is still checked, as that needs nothing but the file.
    facts.blocking = true;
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

  std::vector<Check> unreachable;  // why GeoClue's route is not taken
  if (CheckGeoClueRoute(sd, options, checks, facts, unreachable)) {
    return;  // the library does not look for the portal then
  }
  if (CheckPortalRoute(sd, appId, checks, facts)) {
    for (Check& check : unreachable) {
      // With the portal in use, GeoClue's absence is no fault, so the result becomes a skip and
      // the cause is cleared. If the cause were recorded, CauseOfRequest would blame GeoClue for a
      // request that went through the portal.
      check.result = Result::kSkip;
      check.cause = Cause::kNone;
      check.detail = "does not apply: the library takes the portal's route (" + check.detail + ")";
      check.applies = false;
      Add(checks, facts, std::move(check));
    }
    for (const char* name :
         {"geoclue.conf sources", "geoclue.conf agents", "geoclue.conf [orvane-location]"}) {
      Check check =
          Skip(name, "does not apply: the portal asks GeoClue under its own id, on the host");
      check.applies = false;
      Add(checks, facts, std::move(check));
    }
    return;
  }
  // Neither route: in a sandbox the portal is the one to mend, on the host GeoClue.
  facts.blocking = true;
  for (Check& check : unreachable) {
    // In a sandbox, CheckPortalRoute has already recorded kPortalMissing. GeoClue's failures
    // become skips so that one cause remains to act on; on the host they pass through unchanged
    // and their causes are recorded.
    if (!appId.empty() && check.result == Result::kFail) {
      check.result = Result::kSkip;
      check.cause = Cause::kNone;
      check.detail = "not for a sandboxed application (" + check.detail + ")";
    }
    Add(checks, facts, std::move(check));
  }
  CheckConfig(options.geoclueConf.empty() ? kStockConfig : options.geoclueConf,
              options.geoclueConf.empty() ? "the stock path" : "--geoclue-conf", checks, facts);
}

#endif

}  // namespace

const char* SystemName() noexcept { return "linux"; }

namespace {

// Returns string literals and touches no other state, because it runs inside signal handlers,
// where allocating or formatting text is not allowed.
const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "the library crashed with SIGSEGV";
    case SIGBUS:
      return "the library crashed with SIGBUS";
    case SIGILL:
      return "the library crashed with SIGILL";
    case SIGFPE:
      return "the library crashed with SIGFPE";
    case SIGABRT:
      return "the library crashed with SIGABRT";
    case SIGINT:
      return "interrupted (SIGINT)";
    case SIGTERM:
      return "ended by SIGTERM";
    case SIGHUP:
      return "ended by SIGHUP";
    default:
      return "ended by a signal";
  }
}

// Leaves with _exit: running destructors and exit handlers after a crash could fault or hang on
// state the crash left half changed.
void OnCrash(int signal) {
  ReportAbruptEnd(SignalName(signal), true);
  _exit(kCrashStatus);
}

// SIGINT, SIGTERM and SIGHUP all end with the same status; the text from SignalName tells them
// apart.
void OnInterrupt(int signal) {
  ReportAbruptEnd(SignalName(signal), false);
  _exit(kInterruptedStatus);
}

// A stack of its own for the crash report: a crash may come from a stack
// that has no room left.
alignas(16) char g_crashStack[1 << 16];

}  // namespace

void PrepareProcess() noexcept {
  // A standard stream started closed keeps its descriptor taken, so that no file
  // opened later lands on it; standard output is made unwritable, which then
  // fails every write as a closed one would.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open returns the lowest free descriptor, which is often the closed one itself; it is then
      // simply left open. Otherwise it is copied onto the right number and the spare closed.
      // Standard error is opened for writing, so messages sent there vanish without an error.
      const int null = open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
  // A write to a closed pipe is a failed write, reported as such.
  signal(SIGPIPE, SIG_IGN);
  stack_t stack{};
  stack.ss_sp = g_crashStack;
  stack.ss_size = sizeof g_crashStack;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  // SA_ONSTACK moves the handler to g_crashStack, which a stack overflow needs. SA_RESETHAND
  // restores the default action on entry, so a second fault of the same kind inside the handler
  // ends the process and cannot loop.
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  action.sa_handler = &OnCrash;
  for (const int crash : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    sigaction(crash, &action, nullptr);
  }
  action.sa_handler = &OnInterrupt;
  for (const int end : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(end, &action, nullptr);
  }
}

// Goes on after a short write from where it stopped: if 300 of 500 bytes were taken, the next call
// offers the remaining 200. An interrupted call is repeated; on another error, or when nothing was
// written, it gives up without a report, as it serves code that is already ending.
void WriteRaw(int fd, const char* text, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t wrote = write(fd, text, size);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return;
    }
    text += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
}

int FileDescriptorOf(std::FILE* file) noexcept { return fileno(file); }

namespace {

#if defined(__x86_64__)
constexpr const char* kMultiarch = "x86_64-linux-gnu";
constexpr const char* kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kMultiarch = "aarch64-linux-gnu";
constexpr const char* kArchitecture = "aarch64";
#elif defined(__i386__)
constexpr const char* kMultiarch = "i386-linux-gnu";
constexpr const char* kArchitecture = "i386";
#else
constexpr const char* kMultiarch = "";
constexpr const char* kArchitecture = "this build's";
#endif

// The ELF file's class and machine, read from its header.
std::string ElfArchitecture(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char header[20] = {};
  if (!file.read(reinterpret_cast<char*>(header), sizeof header)) {
    return "unreadable";
  }
  if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') {
    return "not an ELF file";
  }
  // The machine number is two bytes at offset 18, in the file's own byte order, which byte 5 gives
  // (2 means big-endian). A little-endian x86_64 library holds 62 and 0 there, and 0 << 8 | 62 is
  // 62.
  const unsigned machine =
      header[5] == 2 ? (header[18] << 8 | header[19]) : (header[19] << 8 | header[18]);
  const char* name = machine == 62    ? "x86_64"
                     : machine == 183 ? "aarch64"
                     : machine == 3   ? "i386"
                     : machine == 40  ? "arm"
                                      : nullptr;
  return (name != nullptr ? std::string(name) : "machine " + std::to_string(machine)) +
         (header[4] == 2 ? " (ELF 64-bit)" : " (ELF 32-bit)");
}

}  // namespace

std::string OsName() {
  std::string name;
  std::ifstream release("/etc/os-release");
  std::string line;
  while (std::getline(release, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      name = line.substr(12);
      // /etc/os-release may quote its values; the first and last characters are then cut off. The
      // size test keeps a lone quote from making the length negative.
      if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) {
        name = name.substr(1, name.size() - 2);
      }
    }
  }
  utsname uts{};
  const std::string kernel = uname(&uts) == 0 ? std::string(uts.release) : "unknown";
  return (name.empty() ? "Linux" : name) + ", kernel " + kernel;
}

std::vector<std::pair<std::string, std::string>> SystemFacts(const std::string& library) {
  // The file carries no version of its own; the package that put it there does.
  std::string version = "not recorded in the file";
  // With a null buffer realpath allocates the result, which must be freed below. It returns null
  // when the file does not exist, and the version then keeps its default text.
  char* real = realpath(library.c_str(), nullptr);
  if (real != nullptr) {
    const std::string packaged =
        std::string("/usr/lib/") + kMultiarch + "/jni/liborvane_location.so";
    // The package's version is credited only when the resolved path is the very file the package
    // installs; a library from a build folder would otherwise be reported with the version of an
    // unrelated installed copy.
    if (packaged == real) {
      const std::string package = PackageVersion("liborvane-location-jni");
      version = package.empty() ? version : package + " (package liborvane-location-jni)";
    }
    std::free(real);
  }
  return {{"os", OsName()},
          {"program_architecture", kArchitecture},
          {"library_architecture", ElfArchitecture(library)},
          {"library_version", version}};
}

// The GeoClue route's calls, one after the other, and the portal's.
std::int64_t MachineBoundMs() noexcept { return 10'000; }
// The library's bound on GeoClue's permission step, and on the portal's dialog.
std::int64_t DefaultAccessBoundMs() noexcept { return 10'000; }
// A portal may show the user a dialog, so its bound is 120 s against GeoClue's 10 s. An empty
// route, as when no route was found, gets the shorter one.
std::int64_t AccessBoundMs(const MachineFacts& facts) noexcept {
  return facts.route == "portal" ? 120'000 : 10'000;
}

// The library's own first, as the Java VM looks for it: beside this program,
// where cmake --install and the packages put it, then the VM's default
// java.library.path.
std::string DefaultLibraryPath() {
  const std::string here = ProgramDirectory();
  const std::string beside = here + "/liborvane_location.so";
  std::vector<std::string> candidates = {
      beside, here + "/../" ORVANE_INSTALL_LIBDIR "/liborvane_location.so",
      here + "/../lib/liborvane_location.so"};
  const std::string multiarch = kMultiarch;
  for (const std::string& folder :
       {std::string("/usr/java/packages/lib"), "/usr/lib/" + multiarch + "/jni",
        "/lib/" + multiarch, "/usr/lib/" + multiarch, std::string("/usr/lib/jni"),
        std::string("/lib"), std::string("/usr/lib")}) {
    // Where the build has no multiarch name, "/usr/lib/" + "" + "/jni" turns into "/usr/lib//jni",
    // which is recognised by its double slash and passed over.
    if (multiarch.empty() && folder.find("//") != std::string::npos) {
      continue;
    }
    candidates.push_back(folder + "/liborvane_location.so");
  }
  for (const std::string& candidate : candidates) {
    if (Readable(candidate)) {
      return candidate;
    }
  }
  // With no readable candidate, the path beside the program is returned all the same, so that the
  // load that follows fails with an error naming a definite place.
  return beside;
}

void* OpenLibrary(const std::string& path, std::string& error, Cause& /*cause*/) {
  // A path without a slash would be looked up in the library search path.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW resolves every function at load, so an unresolved symbol is reported here as a load
  // error and not in the middle of a request.
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    error = why != nullptr ? why : "cannot load " + path;
  }
  return library;
}

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

void CheckMachine(const Options& options, Checks& checks, MachineFacts& facts) {
#ifdef ORVANE_CHECK_SD_BUS
  // Fills `facts`, which AccessBoundMs and CauseOfRequest read afterwards. In a build without
  // sd-bus.h the route stays empty, and both then treat requests as GeoClue's.
  CheckGeoClue(options, checks, facts);
#else
  Add(checks, facts, Skip("GeoClue", "this program was built without sd-bus.h"));
  CheckConfig(options.geoclueConf.empty() ? kStockConfig : options.geoclueConf,
              options.geoclueConf.empty() ? "the stock path" : "--geoclue-conf", checks, facts);
#endif
}

// Linux has a single way to start a request and no message queue to serve, so entering always
// succeeds, and leaving and pumping have nothing to do.
std::vector<StartKind> StartKinds() { return {{"a Java thread", false}}; }
bool EnterStartKind(std::size_t, std::string&) { return true; }
void LeaveStartKind(std::size_t) {}
void PumpMessages(int) {}

bool VersionAtLeast(const std::string& version, int major, int minor, int patch) {
  return AtLeast(version, major, minor, patch);
}

Cause CauseOfRequest(const std::string& status, std::int64_t elapsedMs, std::int64_t budgetMs,
                     const MachineFacts& facts) {
  if (status.empty()) {
    return Cause::kNoEnd;
  }
  const bool portal = facts.route == "portal";
  // The statuses that name their own reason come before the machine's causes: a request that was
  // denied or disabled got that far, so an earlier finding does not explain it.
  if (status == "denied") {
    return portal ? Cause::kPortalDenied : Cause::kLinuxDenied;
  }
  if (status == "disabled") {
    return portal ? Cause::kPortalDisabled : Cause::kLinuxDisabled;
  }
  // Ordered from the foundation upwards, as each entry hides those after it: without libsystemd
  // nothing can be said of the bus, and without an agent the sources do not matter. The first one
  // found is the answer, whatever order the checks recorded them in.
  for (const Cause cause :
       {Cause::kLinuxNoLibsystemd, Cause::kLinuxNoSystemBus, Cause::kLinuxNoService,
        Cause::kPortalMissing, Cause::kLinuxNoAnswer, Cause::kLinuxNoAgent, Cause::kLinuxNoSource,
        Cause::kLinuxNoSourceNew}) {
    if (facts.Has(cause)) {
      return cause;
    }
  }
  const Cause noSource = facts.geoclueNew ? Cause::kLinuxNoSourceNew : Cause::kLinuxNoSource;
  // Nothing gave a fix: the end comes after the cached query and the budget.
  const bool afterBudget = elapsedMs >= budgetMs;
  if (status == "unavailable" && portal && !afterBudget) {
    // The portal answered the permission with no location service behind it.
    return Cause::kPortalNoService;
  }
  // GeoClue answered the machine checks, then left the permission step
  // unanswered until the library's bound: an end at that bound, and not at
  // the cached query's second and the budget, when no source gives a fix.
  const std::int64_t access = AccessBoundMs(facts);
  // With a 10,000 ms budget the window is 9,800 to 11,499 ms, but an end from 10,500 to 11,500 is
  // close to the budget plus the cached query's second and is left out. So 10,200 ms means no
  // answer, and 11,000 ms falls through to no source. With a 5,000 ms budget the two ends lie far
  // apart and the whole window counts.
  if (status == "unavailable" && !portal && elapsedMs >= access - 200 &&
      elapsedMs < access + 1'500 && std::abs(elapsedMs - (budgetMs + 1'000)) > 500) {
    return Cause::kLinuxNoAnswer;
  }
  // A request that used up its budget had sources that gave nothing. One that ended sooner, with
  // none of the causes above, is left without a cause rather than given a guess.
  return afterBudget ? noSource : Cause::kNone;
}

}  // namespace orvane::check
