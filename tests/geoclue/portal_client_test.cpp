// The adapter's portal client against a scripted portal of the test's own on a
// private session bus, with no system bus, as in a sandbox: how each answer
// maps, that only the portal's own signals for our request and session count
// (an impostor on the bus sends its own first), that an idle session is
// closed, and what becomes of requests when the bus daemon is killed and
// started again. With ORVANE_PORTAL_SYSTEM_BUS=session the same bus is the
// system bus too, one without GeoClue. The fake portal runs on a thread of its
// own; the library is the process-wide one, so the cases run in order in one
// process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acquisition/linux/geoclue/event_loop.h"
#include "acquisition/linux/geoclue/geoclue_service.h"
#include "acquisition/position_sample.h"

namespace orvane::geoclue {
namespace {

constexpr auto kWait = std::chrono::seconds(30);
constexpr TimeSpan kSecond = kTicksPerSecond;
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kLocation = "org.freedesktop.portal.Location";
constexpr std::uint64_t kFixSeconds = 1'704'067'200;

// What the portal answers to the next Start, and what it has seen.
struct Script {
  const char* createError = nullptr;  // CreateSession fails with this error name
  std::uint32_t response = 0;
  bool holdCreate = false;    // CreateSession is never answered
  bool holdResponse = false;  // Start is answered, its Response never sent: the dialog stays open
  double latitude = 51.5;     // of the grant's fix
};

class FakePortal {
 public:
  FakePortal() = default;
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;
  ~FakePortal() { Stop(); }

  // On the bus in DBUS_SESSION_BUS_ADDRESS; false when it could not start.
  bool Start() {
    if (sd_bus_open_user(&bus_) < 0 || sd_bus_open_user(&impostor_) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, kPath, kLocation, kLocationTable, this) < 0 ||
        sd_bus_add_fallback_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop/session",
                                   "org.freedesktop.portal.Session", kSessionTable, nullptr,
                                   this) < 0 ||
        sd_bus_add_fallback_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop/request",
                                   "org.freedesktop.portal.Request", kRequestTable, nullptr,
                                   this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0) {
      return false;
    }
    // Asked here, before its thread uses the buses: it waits for their Hello.
    for (sd_bus* bus : {bus_, impostor_}) {
      const char* unique = nullptr;
      if (sd_bus_get_unique_name(bus, &unique) < 0) {
        return false;
      }
      ownNames_.emplace_back(unique);
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        if (closeAsked_.exchange(false)) {
          CloseSessionItself();
          continue;
        }
        if (grantAsked_.exchange(false)) {
          std::string request;
          {
            const std::scoped_lock lock(mutex_);
            request = request_;
          }
          Answer(bus_, request, 0, session_.c_str(), 51.5, true);
          continue;
        }
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
          break;  // the bus daemon went
        }
        if (r == 0) {
          sd_bus_wait(bus_, 50'000);  // bounded: lets the test's stop be seen
        }
      }
    });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    held_ = sd_bus_message_unref(held_);
    bus_ = sd_bus_flush_close_unref(bus_);
    impostor_ = sd_bus_flush_close_unref(impostor_);
  }

  void SetScript(Script script) {
    const std::scoped_lock lock(mutex_);
    script_ = script;
  }

  // The portal closes our session itself and says so; returns once the
  // library has taken in what came before its answer to a Ping.
  bool CloseSession() {
    std::unique_lock lock(mutex_);
    sessionClosedDone_ = false;
    closeAsked_ = true;
    return changed_.wait_for(lock, kWait, [&] { return sessionClosedDone_; });
  }
  std::string lastClosed() {
    const std::scoped_lock lock(mutex_);
    return lastClosed_;
  }
  std::string predictedSession() {
    const std::scoped_lock lock(mutex_);
    return predicted_;
  }
  int closed() {
    const std::scoped_lock lock(mutex_);
    return closed_;
  }

  // Until `count` Starts have come; the last one's request path.
  std::string AwaitStarted(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return started_ >= count; });
    return started_ >= count ? request_ : std::string();
  }
  // The held dialog answered: granted, with a fix.
  void Grant() { grantAsked_ = true; }
  // Until `count` held dialogs are open as far as the library knows.
  bool AwaitDialogs(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return dialogs_ >= count; });
  }
  int dialogs() {
    const std::scoped_lock lock(mutex_);
    return dialogs_;
  }
  int startedCount() {
    const std::scoped_lock lock(mutex_);
    return started_;
  }
  bool AwaitRequestClosed(const std::string& path) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      return std::find(requestsClosed_.begin(), requestsClosed_.end(), path) !=
             requestsClosed_.end();
    });
  }

  bool AwaitClosed(int sessions) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return closed_ >= sessions; });
  }
  int created() {
    const std::scoped_lock lock(mutex_);
    return created_;
  }
  // Its connections' unique names: the portal's and the impostor's.
  [[nodiscard]] const std::vector<std::string>& ownNames() const { return ownNames_; }
  bool AwaitCreated(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return created_ >= count; });
  }

 private:
  static int CreateSession(sd_bus_message* call, void* self, sd_bus_error* error) {
    auto* portal = static_cast<FakePortal*>(self);
    Script script;
    {
      const std::scoped_lock lock(portal->mutex_);
      script = portal->script_;
      ++portal->created_;
    }
    portal->changed_.notify_all();
    if (script.createError != nullptr) {
      return sd_bus_error_set(error, script.createError, "Location services are disabled");
    }
    const std::string token = portal->ReadToken(call, "session_handle_token");
    if (script.holdCreate) {
      const std::scoped_lock lock(portal->mutex_);
      portal->predicted_ = "/org/freedesktop/portal/desktop/session/" +
                           Escaped(sd_bus_message_get_sender(call)) + "/" + token;
      sd_bus_message_unref(portal->held_);
      portal->held_ = sd_bus_message_ref(call);
      return 1;  // answered never
    }
    portal->client_ = sd_bus_message_get_sender(call);
    portal->session_ = "/org/freedesktop/portal/desktop/session/" +
                       Escaped(sd_bus_message_get_sender(call)) + "/" + token;
    return sd_bus_reply_method_return(call, "o", portal->session_.c_str());
  }

  // Start's reply goes first; then the impostor's Response and fix, then ours.
  static int Start(sd_bus_message* call, void* self, sd_bus_error* /*error*/) {
    auto* portal = static_cast<FakePortal*>(self);
    const char* session = nullptr;
    const char* parent = nullptr;
    if (sd_bus_message_read(call, "os", &session, &parent) < 0) {
      return -EINVAL;
    }
    const std::string request = "/org/freedesktop/portal/desktop/request/" +
                                Escaped(sd_bus_message_get_sender(call)) + "/" +
                                portal->ReadToken(call, "handle_token");
    std::uint32_t response = 0;
    bool hold = false;
    double latitude = 0;
    {
      const std::scoped_lock lock(portal->mutex_);
      response = portal->script_.response;
      latitude = portal->script_.latitude;
      hold = portal->script_.holdResponse;
      portal->request_ = request;
      ++portal->started_;
    }
    portal->changed_.notify_all();
    int r = sd_bus_reply_method_return(call, "o", request.c_str());
    if (hold) {
      // The library answers a Ping sent after the reply once it has taken the
      // reply in: from then on the dialog is open for it.
      sd_bus_message* pong = nullptr;
      if (r >= 0 &&
          sd_bus_call_method(portal->bus_, sd_bus_message_get_sender(call), "/",
                             "org.freedesktop.DBus.Peer", "Ping", nullptr, &pong, "") >= 0) {
        const std::scoped_lock lock(portal->mutex_);
        ++portal->dialogs_;
      }
      sd_bus_message_unref(pong);
      portal->changed_.notify_all();
      return r;
    }
    // The impostor says the opposite, and sends a fix of its own: both first.
    if (r >= 0) {
      r = Answer(portal->impostor_, request, response == 0 ? 1 : 0, session, 10.0, true);
    }
    // Once the bus has answered the impostor, it has passed on what it sent before.
    sd_bus_message* reply = nullptr;
    if (r >= 0) {
      r = sd_bus_call_method(portal->impostor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetId", nullptr, &reply, "");
      sd_bus_message_unref(reply);
    }
    if (r >= 0) {
      r = Answer(portal->bus_, request, response, session, latitude, response == 0);
    }
    return r;
  }

  static int CloseRequest(sd_bus_message* call, void* self, sd_bus_error* /*error*/) {
    auto* portal = static_cast<FakePortal*>(self);
    {
      const std::scoped_lock lock(portal->mutex_);
      portal->requestsClosed_.push_back(sd_bus_message_get_path(call));
    }
    portal->changed_.notify_all();
    return sd_bus_reply_method_return(call, "");
  }

  static int Close(sd_bus_message* call, void* self, sd_bus_error* /*error*/) {
    auto* portal = static_cast<FakePortal*>(self);
    {
      const std::scoped_lock lock(portal->mutex_);
      ++portal->closed_;
      portal->lastClosed_ = sd_bus_message_get_path(call);
    }
    portal->changed_.notify_all();
    return sd_bus_reply_method_return(call, "");
  }

  // The Response, and maybe one fix with the portal's shape.
  static int Answer(sd_bus* bus, const std::string& request, std::uint32_t response,
                    const char* session, double latitude, bool fix) {
    int r = sd_bus_emit_signal(bus, request.c_str(), "org.freedesktop.portal.Request", "Response",
                               "ua{sv}", response, 0);
    if (r < 0 || !fix) {
      return r;
    }
    return sd_bus_emit_signal(bus, kPath, kLocation, "LocationUpdated", "oa{sv}", session, 5,
                              "Latitude", "d", latitude, "Longitude", "d", -0.125, "Accuracy", "d",
                              3.0, "Altitude", "d", -1.7976931348623157e308, "Timestamp", "(tt)",
                              kFixSeconds, std::uint64_t{0});
  }

  void CloseSessionItself() {
    sd_bus_emit_signal(bus_, session_.c_str(), "org.freedesktop.portal.Session", "Closed", "a{sv}",
                       0);
    sd_bus_message* reply = nullptr;
    sd_bus_call_method(bus_, client_.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr,
                       &reply, "");
    sd_bus_message_unref(reply);
    {
      const std::scoped_lock lock(mutex_);
      sessionClosedDone_ = true;
    }
    changed_.notify_all();
  }

  // The value of `key` in the a{sv} of options that follows.
  std::string ReadToken(sd_bus_message* call, const char* key) {
    std::string token;
    if (sd_bus_message_enter_container(call, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) {
      return token;
    }
    while (sd_bus_message_enter_container(call, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
      const char* name = nullptr;
      const char* value = nullptr;
      if (sd_bus_message_read(call, "s", &name) < 0) {
        break;
      }
      if (std::string(name) == key && sd_bus_message_read(call, "v", "s", &value) >= 0) {
        token = value;
      } else {
        sd_bus_message_skip(call, "v");
      }
      sd_bus_message_exit_container(call);
    }
    sd_bus_message_exit_container(call);
    return token;
  }

  static std::string Escaped(const char* sender) {
    std::string escaped;
    for (const char* c = sender + 1; *c != '\0'; ++c) {
      escaped.push_back(*c == '.' ? '_' : *c);
    }
    return escaped;
  }

  static constexpr sd_bus_vtable kLocationTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("CreateSession", "a{sv}", "o", &FakePortal::CreateSession, 0),
      SD_BUS_METHOD("Start", "osa{sv}", "o", &FakePortal::Start, 0),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kRequestTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Close", "", "", &FakePortal::CloseRequest, 0),
      SD_BUS_VTABLE_END,
  };
  static constexpr sd_bus_vtable kSessionTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Close", "", "", &FakePortal::Close, 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  sd_bus* impostor_ = nullptr;  // another peer on the bus, not the portal
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closeAsked_{false};
  std::atomic<bool> grantAsked_{false};
  sd_bus_message* held_ = nullptr;  // the CreateSession left unanswered
  std::string client_;              // the library's unique name
  std::string predicted_;           // the session the held CreateSession would make
  std::string lastClosed_;
  std::string request_;  // the last Start's
  int started_ = 0;
  int dialogs_ = 0;
  std::vector<std::string> ownNames_;
  std::vector<std::string> requestsClosed_;
  bool sessionClosedDone_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  Script script_;
  std::string session_;
  int created_ = 0;
  int closed_ = 0;
};

// GeoClue's name and manager on the test's bus, taken by the test: it counts
// the clients asked of it and makes none.
class FakeGeoClue {
 public:
  FakeGeoClue() = default;
  FakeGeoClue(const FakeGeoClue&) = delete;
  FakeGeoClue& operator=(const FakeGeoClue&) = delete;
  ~FakeGeoClue() { sd_bus_flush_close_unref(bus_); }

  bool Start() {
    return sd_bus_open_user(&bus_) >= 0 &&
           sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/GeoClue2/Manager",
                                    "org.freedesktop.GeoClue2.Manager", kManagerTable, this) >= 0 &&
           sd_bus_request_name(bus_, "org.freedesktop.GeoClue2", 0) >= 0;
  }

  // Pings every connection of this process but `except`, then takes in what
  // came first: a peer handles its messages in order, so whatever the library
  // did on seeing the name's new owner has arrived by then.
  bool PingLibrary(const std::vector<std::string>& except) {
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListNames", nullptr, &reply, "") < 0) {
      return false;
    }
    std::vector<std::string> names;
    char** strv = nullptr;
    if (sd_bus_message_read_strv(reply, &strv) >= 0 && strv != nullptr) {
      for (char** name = strv; *name != nullptr; ++name) {
        names.emplace_back(*name);
        free(*name);
      }
      free(strv);
    }
    sd_bus_message_unref(reply);
    const char* own = nullptr;
    sd_bus_get_unique_name(bus_, &own);
    int pinged = 0;
    for (const std::string& name : names) {
      if (name[0] != ':' || name == own ||
          std::find(except.begin(), except.end(), name) != except.end()) {
        continue;
      }
      std::uint32_t pid = 0;
      reply = nullptr;
      const bool ours = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                           nullptr, &reply, "s", name.c_str()) >= 0 &&
                        sd_bus_message_read(reply, "u", &pid) >= 0 &&
                        pid == static_cast<std::uint32_t>(getpid());
      sd_bus_message_unref(reply);
      if (!ours) {
        continue;
      }
      reply = nullptr;
      if (sd_bus_call_method(bus_, name.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr,
                             &reply, "") < 0) {
        return false;
      }
      sd_bus_message_unref(reply);
      ++pinged;
    }
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    return pinged > 0;
  }

  [[nodiscard]] int clientsAsked() const { return clientsAsked_; }

 private:
  static int GetClient(sd_bus_message* /*call*/, void* self, sd_bus_error* error) {
    ++static_cast<FakeGeoClue*>(self)->clientsAsked_;
    return sd_bus_error_set(error, "org.freedesktop.DBus.Error.Failed", "no clients here");
  }

  static constexpr sd_bus_vtable kManagerTable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetClient", "", "o", &FakeGeoClue::GetClient, 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  int clientsAsked_ = 0;
};

// A bus that takes each connection's handshake and reads its Hello, then hangs
// up, or never answers: a bus or proxy that goes, or stalls, before the
// connection is ready. Serves connections on a thread of its own until it goes.
class UnreadyBus {
 public:
  UnreadyBus(const std::filesystem::path& path, bool hangUp) : path_(path), hangUp_(hangUp) {
    std::filesystem::remove(path_);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    listening_ = pipe2(stop_, O_CLOEXEC) == 0 &&
                 bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(listener_, 4) == 0;
    if (listening_) {
      thread_ = std::thread([this] { Serve(); });
    }
  }
  UnreadyBus(const UnreadyBus&) = delete;
  UnreadyBus& operator=(const UnreadyBus&) = delete;
  ~UnreadyBus() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (const int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    std::filesystem::remove(path_);
  }

  [[nodiscard]] bool listening() const { return listening_; }
  [[nodiscard]] int hellos() const { return hellos_.load(); }

 private:
  // Waits for `fd` to be readable; false once the bus is told to go.
  bool AwaitReadable(int fd) const {
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
    return poll(fds.data(), fds.size(), -1) > 0 && fds[1].revents == 0;
  }

  // Reads until `data` holds `end`, or something after it when `after`.
  bool ReadUntil(int client, std::string& data, const std::string& end, bool after) const {
    for (;;) {
      const std::size_t at = data.find(end);
      if (at != std::string::npos && (!after || data.size() > at + end.size())) {
        return true;
      }
      char buffer[4096];
      if (!AwaitReadable(client)) {
        return false;
      }
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return false;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void Serve() {
    std::vector<int> silent;
    while (AwaitReadable(listener_)) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      std::string data;
      const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
      // AUTH, answered; BEGIN, and the Hello that follows it.
      if (ReadUntil(client, data, "\r\n", false) &&
          send(client, ok.data(), ok.size(), MSG_NOSIGNAL) > 0 &&
          ReadUntil(client, data, "BEGIN\r\n", true)) {
        hellos_.fetch_add(1);
      }
      if (hangUp_) {
        close(client);
      } else {
        silent.push_back(client);
      }
    }
    for (const int client : silent) {
      close(client);
    }
  }

  std::filesystem::path path_;
  bool hangUp_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  bool listening_ = false;
  std::atomic<int> hellos_{0};
  std::thread thread_;
};

// A private session bus, and no system bus; or, with ORVANE_PORTAL_SYSTEM_BUS
// set to "session", that same bus as the system bus: a bus without GeoClue.
class PortalClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("orvane-portal-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::string address = "unix:path=" + (dir_ / "bus").string();
    // No service directories: nothing on the host is activated in the fake
    // portal's place while it is away.
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    const char* system = std::getenv("ORVANE_PORTAL_SYSTEM_BUS");
    systemIsSession_ = system != nullptr && std::string(system) == "session";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS",
           systemIsSession_ ? address.c_str() : ("unix:path=" + (dir_ / "none").string()).c_str(),
           1);
    StartBus();
  }

  static void TearDownTestSuite() {
    delete portal_;
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // The bus daemon and the fake portal on it.
  static void StartBus(const Script& script = {}) {
    started_ = false;
    // The daemon prints its address once it listens: its socket file alone
    // may be there before it accepts.
    int ready[2] = {-1, -1};
    if (pipe(ready) != 0) {
      return;
    }
    std::filesystem::remove(dir_ / "bus");  // a killed daemon's
    daemon_ = fork();
    if (daemon_ == 0) {
      close(ready[0]);
      execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile",
             ("--config-file=" + (dir_ / "bus.conf").string()).c_str(),
             ("--print-address=" + std::to_string(ready[1])).c_str(), nullptr);
      _exit(127);
    }
    close(ready[1]);
    char c = 0;
    while (read(ready[0], &c, 1) == 1 && c != '\n') {
    }
    close(ready[0]);
    portal_ = new FakePortal;
    portal_->SetScript(script);
    started_ = portal_->Start();
  }

  // The bus daemon killed, with the portal on it: nobody says goodbye.
  static void KillBus() {
    if (daemon_ > 0) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
      daemon_ = -1;
    }
    delete std::exchange(portal_, nullptr);
  }

  void SetUp() override { ASSERT_TRUE(started_) << "no fake portal"; }

  static AsyncStatus Await(const std::shared_ptr<AccessOperation>& op) {
    std::mutex mutex;
    std::condition_variable done;
    bool called = false;
    op->SetCompleted([&](AsyncStatus) {
      const std::scoped_lock lock(mutex);
      called = true;
      done.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, kWait, [&] { return called; }));
    return op->Status();
  }

  static inline std::filesystem::path dir_;
  static inline pid_t daemon_ = -1;
  static inline FakePortal* portal_ = nullptr;
  static inline bool started_ = false;
  static inline bool systemIsSession_ = false;  // the bus is the system bus too
};

HResult FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const hresult_error& error) {
    return error.code();
  }
  return kOk;
}

// Each refusal ends its session at the portal's side: the next case makes another.
TEST_F(PortalClientTest, AnswersMapWhateverAnImpostorSays) {
  struct Case {
    const char* what;
    Script script;
    AsyncStatus status;
    AccessStatus access;
    HResult failure;
    PositionStatus location;  // for an allowed request
  };
  const Case cases[] = {
      {"refused", {nullptr, 1}, AsyncStatus::Completed, AccessStatus::Denied, kOk, {}},
      {"no GeoClue behind it", {nullptr, 2}, AsyncStatus::Error, {}, kServiceNotActive, {}},
      {"locked down",
       {"org.freedesktop.portal.Error.NotAllowed", 0},
       AsyncStatus::Completed,
       AccessStatus::Allowed,
       kOk,
       PositionStatus::Disabled},
  };
  for (const Case& c : cases) {
    portal_->SetScript(c.script);
    const auto op = RequestAccessAsync();
    ASSERT_EQ(Await(op), c.status) << c.what;
    if (c.status == AsyncStatus::Error) {
      EXPECT_EQ(FailureOf([&] { op->GetResults(); }), c.failure) << c.what;
      continue;
    }
    EXPECT_EQ(op->GetResults(), c.access) << c.what;
    if (c.access == AccessStatus::Allowed) {
      EXPECT_EQ(CreateGeolocator()->LocationStatus(), c.location) << c.what;
    }
  }
}

// The grant's first fix serves a query; the impostor's fix, sent first, does
// not. Once nothing uses it, the session is closed.
TEST_F(PortalClientTest, GrantedFixesComeFromThePortalAloneAndTheIdleSessionCloses) {
  portal_->SetScript({nullptr, 0});
  const int before = portal_->created();
  {
    const auto geolocator = CreateGeolocator();
    const auto op = RequestAccessAsync();
    ASSERT_EQ(Await(op), AsyncStatus::Completed);
    ASSERT_EQ(op->GetResults(), AccessStatus::Allowed);
    EXPECT_EQ(geolocator->LocationStatus(), PositionStatus::Ready);
    const auto query = geolocator->GetGeopositionAsync(60 * kSecond, 10 * kSecond);
    std::mutex mutex;
    std::condition_variable done;
    bool called = false;
    query->SetCompleted([&](AsyncStatus) {
      const std::scoped_lock lock(mutex);
      called = true;
      done.notify_all();
    });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(done.wait_for(lock, kWait, [&] { return called; }));
    }
    ASSERT_EQ(query->Status(), AsyncStatus::Completed);
    const auto coordinate = query->GetResults()->Coordinate();
    EXPECT_EQ(coordinate->Point()->Position().latitude, 51.5) << "the impostor's fix was taken";
    EXPECT_EQ(coordinate->Accuracy(), 3.0);
    EXPECT_EQ(ToUnixMillis(coordinate->Timestamp()), static_cast<std::int64_t>(kFixSeconds * 1000));
    // A second request rides on the running session.
    ASSERT_EQ(Await(RequestAccessAsync()), AsyncStatus::Completed);
    EXPECT_EQ(portal_->created(), before + 1);
  }
  EXPECT_TRUE(portal_->AwaitClosed(1)) << "the idle session was not closed";
}

// A session the portal closes itself serves no later request: the next one
// makes a new session.
TEST_F(PortalClientTest, ASessionThePortalClosedIsNotUsedAgain) {
  portal_->SetScript({nullptr, 0});
  const int before = portal_->created();
  const auto geolocator = CreateGeolocator();
  ASSERT_EQ(Await(RequestAccessAsync()), AsyncStatus::Completed);
  ASSERT_EQ(portal_->created(), before + 1);
  ASSERT_TRUE(portal_->CloseSession());
  ASSERT_EQ(Await(RequestAccessAsync()), AsyncStatus::Completed);
  EXPECT_EQ(portal_->created(), before + 2) << "answered from the closed session";
  ASSERT_TRUE(portal_->CloseSession());  // none left for the next case
}

// GeoClue coming to the system bus while the portal's dialog asks: nobody
// waits for GeoClue, so no client of it is started, and the portal answers.
TEST_F(PortalClientTest, AGeoClueThatComesWhileThePortalAsksIsLeftAlone) {
  if (!systemIsSession_) {
    GTEST_SKIP() << "needs a system bus (ORVANE_PORTAL_SYSTEM_BUS=session)";
  }
  Script script;
  script.holdResponse = true;
  portal_->SetScript(script);
  const int dialogs = portal_->dialogs();
  const auto op = RequestAccessAsync();
  ASSERT_TRUE(portal_->AwaitDialogs(dialogs + 1)) << "no dialog";
  {
    FakeGeoClue geoclue;
    ASSERT_TRUE(geoclue.Start()) << "no fake GeoClue";
    ASSERT_TRUE(geoclue.PingLibrary(portal_->ownNames()));
    EXPECT_EQ(geoclue.clientsAsked(), 0) << "a client nobody asked for";
  }
  portal_->Grant();
  ASSERT_EQ(Await(op), AsyncStatus::Completed);
  EXPECT_EQ(op->GetResults(), AccessStatus::Allowed);
  portal_->SetScript({nullptr, 0});
  ASSERT_TRUE(portal_->CloseSession());  // none left for the next case
}

// A start that runs out while CreateSession is unanswered closes the session
// that call would make, by the path the portal gives it.
TEST_F(PortalClientTest, AnUnansweredCreateSessionHasItsSessionClosed) {
  Script script;
  script.holdCreate = true;
  portal_->SetScript(script);
  const int closedBefore = portal_->closed();
  const auto op = RequestAccessAsync();
  ASSERT_EQ(Await(op), AsyncStatus::Error);
  EXPECT_EQ(FailureOf([&] { op->GetResults(); }), kAnswerTimeout);
  ASSERT_TRUE(portal_->AwaitClosed(closedBefore + 1));
  EXPECT_EQ(portal_->lastClosed(), portal_->predictedSession());
  portal_->SetScript({nullptr, 0});
}

// The last request waiting for the portal's dialog cancelled: the dialog is
// closed (the portal's request), and the session with it; the request ends
// as cancelled.
TEST_F(PortalClientTest, CancellingTheLastWaiterClosesTheDialog) {
  Script script;
  script.holdResponse = true;
  portal_->SetScript(script);
  const int closedBefore = portal_->closed();
  const auto op = RequestAccessAsync();
  const std::string request = portal_->AwaitStarted(portal_->startedCount() + 1);
  ASSERT_FALSE(request.empty()) << "no Start";
  op->Cancel();
  EXPECT_TRUE(portal_->AwaitRequestClosed(request)) << "the dialog stayed open";
  EXPECT_TRUE(portal_->AwaitClosed(closedBefore + 1)) << "the session stayed open";
  EXPECT_EQ(op->Status(), AsyncStatus::Canceled);
  portal_->SetScript({nullptr, 0});
}

// A request made after the loop has seen the last waiter cancelled, but before
// it let the start go, is no part of that: it gets a start of its own and the
// portal's answer, not the cancelled requests' end. Deterministic: the
// service thread is held inside a timed-out query's handler (which it runs
// itself) while the waiter is cancelled, and the request is made from the next
// such handler, in the turn that lets the start go.
TEST_F(PortalClientTest, ARequestMadeAsTheLastWaiterIsCancelledGetsAStartOfItsOwn) {
  Script script;
  script.holdResponse = true;
  portal_->SetScript(script);
  const int dialogs = portal_->dialogs();
  const auto cancelled = RequestAccessAsync();
  ASSERT_TRUE(portal_->AwaitDialogs(dialogs + 1)) << "no dialog";
  const auto geolocator = CreateGeolocator();
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  std::shared_ptr<AccessOperation> late;
  // Due soon, not at once: the service thread, woken by the query, would end
  // it before its handler is set, and the handler would then run here, at
  // once, holding nothing. Should that still happen, the query is made again.
  const std::thread::id here = std::this_thread::get_id();
  std::shared_ptr<PositionOperation> first;
  bool ranHere = false;
  for (int attempt = 0; !held; ++attempt) {
    ASSERT_LT(attempt, 20) << "every query ended before its handler was set";
    ranHere = false;
    first = geolocator->GetGeopositionAsync(0, kSecond / 10);
    first->SetCompleted([&](AsyncStatus) {
      std::unique_lock lock(mutex);
      if (std::this_thread::get_id() == here) {
        ranHere = true;
        return;
      }
      held = true;
      changed.notify_all();
      changed.wait_for(lock, kWait, [&] { return released; });
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return held || ranHere; })) << "no deadline";
  }
  const auto second = geolocator->GetGeopositionAsync(0, 1);
  second->SetCompleted([&](AsyncStatus) {
    auto op = RequestAccessAsync();
    const std::scoped_lock lock(mutex);
    late = std::move(op);
    changed.notify_all();
  });
  cancelled->Cancel();
  {
    const std::scoped_lock lock(mutex);
    released = true;
    changed.notify_all();
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return late != nullptr; }));
  }
  ASSERT_TRUE(portal_->AwaitDialogs(dialogs + 2)) << "the late request had no start of its own";
  portal_->Grant();
  ASSERT_EQ(Await(late), AsyncStatus::Completed)
      << "failed with " << FailureOf([&] { late->GetResults(); });
  EXPECT_EQ(late->GetResults(), AccessStatus::Allowed);
  portal_->SetScript({nullptr, 0});
  ASSERT_TRUE(portal_->CloseSession());  // none left for the next case
}

// A person may take longer over the dialog than the bound on the service's
// answers: a grant after that bound still grants.
TEST_F(PortalClientTest, ADialogAnsweredAfterTheAnswerBoundStillGrants) {
  Script script;
  script.holdResponse = true;
  portal_->SetScript(script);
  const auto op = RequestAccessAsync();
  ASSERT_FALSE(portal_->AwaitStarted(portal_->startedCount() + 1).empty()) << "no Start";
  std::mutex mutex;
  std::condition_variable done;
  bool called = false;
  op->SetCompleted([&](AsyncStatus) {
    const std::scoped_lock lock(mutex);
    called = true;
    done.notify_all();
  });
  {
    // Bounded: shows the request does not end at the answer bound.
    std::unique_lock lock(mutex);
    EXPECT_FALSE(done.wait_for(lock, kAnswerBound + std::chrono::seconds(1), [&] {
      return called;
    })) << "the dialog was given the answer bound";
  }
  portal_->Grant();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, kWait, [&] { return called; }));
  }
  EXPECT_EQ(op->Status(), AsyncStatus::Completed);
  EXPECT_EQ(op->GetResults(), AccessStatus::Allowed);
  portal_->SetScript({nullptr, 0});
  ASSERT_TRUE(portal_->CloseSession());  // none left for the next case
}

// A session bus lost while a start waits (on CreateSession, or on the open
// dialog) ends the request "no service", not at a bound, and nothing hangs.
TEST_F(PortalClientTest, ASessionBusLostWhileAStartWaitsEndsTheRequest) {
  struct Case {
    const char* what;
    bool holdCreate;
  };
  for (const Case& c : {Case{"CreateSession unanswered", true}, Case{"the dialog open", false}}) {
    Script script;
    script.holdCreate = c.holdCreate;
    script.holdResponse = !c.holdCreate;
    portal_->SetScript(script);
    const int created = portal_->created();
    const int dialogs = portal_->dialogs();
    const auto op = RequestAccessAsync();
    ASSERT_TRUE(c.holdCreate ? portal_->AwaitCreated(created + 1)
                             : portal_->AwaitDialogs(dialogs + 1))
        << c.what;
    KillBus();
    ASSERT_EQ(Await(op), AsyncStatus::Error) << c.what;
    EXPECT_EQ(FailureOf([&] { op->GetResults(); }), kServiceNotActive) << c.what;
    StartBus();
    ASSERT_TRUE(started_) << "no fake portal again";
  }
}

// The bus goes before it has answered Hello, or never answers it: the start
// that waits for the connection ends, at once or at the answer bound.
TEST_F(PortalClientTest, AStartWaitingForHelloEndsWhenTheBusGoesOrStaysSilent) {
  struct Case {
    const char* what;
    bool hangUp;
    HResult failure;
  };
  for (const Case& c : {Case{"hangs up after Hello", true, kServiceNotActive},
                        Case{"never answers Hello", false, kAnswerTimeout}}) {
    KillBus();
    {
      UnreadyBus bus(dir_ / "bus", c.hangUp);
      ASSERT_TRUE(bus.listening()) << c.what;
      const auto asked = std::chrono::steady_clock::now();
      const auto op = RequestAccessAsync();
      ASSERT_EQ(Await(op), AsyncStatus::Error) << c.what;
      const auto took = std::chrono::steady_clock::now() - asked;
      EXPECT_GE(bus.hellos(), 1) << c.what << ": no connection got as far as Hello";
      EXPECT_EQ(FailureOf([&] { op->GetResults(); }), c.failure) << c.what;
      if (c.hangUp) {
        EXPECT_LT(took, kAnswerBound) << c.what << ": ended only at the bound";
      } else {
        EXPECT_GE(took, kAnswerBound) << c.what << ": ended before the bound";
      }
    }
    StartBus();
    ASSERT_TRUE(started_) << "no fake portal again";
  }
}

// A query waiting while the session bus is away is served once it is back:
// the bus is opened again at the reopen interval, not at some later wake-up
// (the query's deadline is an hour away). The bound only shows lateness.
TEST_F(PortalClientTest, AQueryWaitingOnALostSessionBusIsServedOnceItIsBack) {
  KillBus();
  const auto geolocator = CreateGeolocator();
  const auto query = geolocator->GetGeopositionAsync(0, 3600 * kSecond);
  std::mutex mutex;
  std::condition_variable done;
  bool called = false;
  query->SetCompleted([&](AsyncStatus) {
    const std::scoped_lock lock(mutex);
    called = true;
    done.notify_all();
  });
  // Once a request made after it has failed, the query's start has too.
  const auto failed = RequestAccessAsync();
  ASSERT_EQ(Await(failed), AsyncStatus::Error);
  ASSERT_EQ(query->Status(), AsyncStatus::Started);
  // A fix of its own: the one earlier cases had, announced again, is no fresh one.
  Script script;
  script.latitude = 52.25;
  StartBus(script);
  ASSERT_TRUE(started_) << "no fake portal again";
  const auto back = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, kWait, [&] { return called; })) << "never served";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - back, 12 * kReopenInterval) << "served late";
  ASSERT_EQ(query->Status(), AsyncStatus::Completed);
  EXPECT_EQ(query->GetResults()->Coordinate()->Point()->Position().latitude, 52.25);
}

}  // namespace
}  // namespace orvane::geoclue
