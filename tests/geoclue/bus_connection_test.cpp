// The library's own bus handshake against a scripted server that, like the
// filtering proxy of older hosts, takes one line at a time: it drops a client
// that sends its next line before it has had its answer. Also what each way a
// handshake fails gives, and the bus addresses read from the environment.
#include "acquisition/linux/geoclue/bus_connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/linux/geoclue/sd_bus_library.h"

namespace orvane::geoclue {
namespace {

constexpr const char* kGuid = "0123456789abcdef0123456789abcdef";

// What the server does once it has read the client's AUTH line.
enum class Answer { kOk, kRejected, kHangUp, kSilent, kGarbage };

// A listening socket in a fresh folder of its own; serves one client.
class LineServer {
 public:
  explicit LineServer(Answer answer, bool listen = true) : answer_(answer) {
    char folder[] = "/tmp/orvane-bus-XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/bus";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!listen) {
      return;  // bound, nobody listening: connecting is refused
    }
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;
  ~LineServer() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) {
      thread_.join();
    }
    close(listener_);
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }

  [[nodiscard]] const std::string& path() const { return path_; }
  // The handshake's lines it read, and the start of the first message; once
  // the thread has ended.
  std::vector<std::string> Lines() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return lines_;
  }
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] bool pipelined() const { return pipelined_; }

 private:
  // One line, alone: anything after it in the same read was sent before its
  // answer. False at the end, or on a second line. After BEGIN the messages
  // may follow at once (`rest`).
  bool ReadLine(int client, std::string& line, std::string* rest = nullptr) {
    std::string data;
    while (data.find("\r\n") == std::string::npos) {
      char buffer[4096];
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return false;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = data.find("\r\n");
    if (data.size() != end + 2) {
      if (rest == nullptr) {
        pipelined_ = true;
        return false;
      }
      *rest = data.substr(end + 2);
    }
    line = data.substr(0, end);
    lines_.push_back(line);
    return true;
  }

  void Send(int client, const std::string& text) {
    (void)!send(client, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void Serve() {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      return;
    }
    std::string line;
    if (ReadLine(client, line)) {
      switch (answer_) {
        case Answer::kOk:
          Send(client, std::string("OK ") + kGuid + "\r\n");
          if (ReadLine(client, line, &message_) && message_.empty()) {
            // The first message, which follows BEGIN without an answer.
            char buffer[4096];
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n > 0) {
              message_.assign(buffer, static_cast<std::size_t>(n));
            }
          }
          break;
        case Answer::kRejected:
          Send(client, "REJECTED EXTERNAL\r\n");
          break;
        case Answer::kGarbage:
          Send(client, "WHAT\r\n");
          break;
        case Answer::kSilent: {
          pollfd p{client, POLLIN, 0};
          poll(&p, 1, -1);  // until the client gives up and closes
          break;
        }
        case Answer::kHangUp:
          break;
      }
    }
    close(client);
  }

  Answer answer_;
  std::string folder_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
  std::vector<std::string> lines_;
  std::string message_;
  bool pipelined_ = false;
};

class BusConnection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_NE(LoadSdBus(), nullptr); }
};

TEST_F(BusConnection, SpeaksOneLineAtATimeThenHandsTheSocketToSdBus) {
  LineServer server(Answer::kOk);
  sd_bus* bus = nullptr;
  ASSERT_EQ(OpenBusAt(server.path().c_str(), false, &bus), 0);
  const std::vector<std::string> lines = server.Lines();
  EXPECT_FALSE(server.pipelined());
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].substr(0, 15), std::string("\0AUTH EXTERNAL ", 15));
  EXPECT_EQ(lines[1], "BEGIN");
  // sd-bus's Hello, on the bus's own socket.
  ASSERT_FALSE(server.message().empty());
  EXPECT_EQ(server.message()[0], 'l');
  EXPECT_NE(server.message().find("Hello"), std::string::npos);
  EXPECT_GT(Sd().is_open(bus), 0);
  EXPECT_EQ(Sd().is_ready(bus), 0);  // Hello unanswered
  Sd().flush_close_unref(bus);
}

TEST_F(BusConnection, EachFailureOfTheHandshakeHasItsErrno) {
  struct Case {
    const char* name;
    Answer answer;
    int error;
  };
  for (const Case& c :
       {Case{"rejected", Answer::kRejected, EACCES}, Case{"hang-up", Answer::kHangUp, ECONNRESET},
        Case{"garbage", Answer::kGarbage, EPROTO}, Case{"silent", Answer::kSilent, ETIMEDOUT}}) {
    SCOPED_TRACE(c.name);
    LineServer server(c.answer);
    sd_bus* bus = nullptr;
    EXPECT_EQ(OpenBusAt(server.path().c_str(), false, &bus), -c.error);
    EXPECT_EQ(bus, nullptr);
  }
  LineServer refusing(Answer::kOk, /*listen=*/false);
  sd_bus* bus = nullptr;
  EXPECT_EQ(OpenBusAt(refusing.path().c_str(), false, &bus), -ECONNREFUSED);
  EXPECT_EQ(OpenBusAt("/nonexistent/orvane/bus", false, &bus), -ENOENT);
}

// The address as the bus's environment gives it: escaped values, a guid, and
// only the first of several entries.
TEST_F(BusConnection, ReadsTheSessionBusAddressOfTheEnvironment) {
  LineServer first(Answer::kOk);
  std::string escaped;
  for (const char c : first.path()) {
    escaped += c == '-' ? std::string("%2d") : std::string(1, c);
  }
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string restore = saved != nullptr ? saved : "";
  ASSERT_EQ(
      setenv("DBUS_SESSION_BUS_ADDRESS",
             ("unix:path=" + escaped + ",guid=" + kGuid + ";unix:path=/nonexistent").c_str(), 1),
      0);
  sd_bus* bus = nullptr;
  EXPECT_EQ(OpenBus(BusKind::kSession, &bus), 0);
  Sd().flush_close_unref(bus);
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent%zz", 1), 0);
  bus = nullptr;
  EXPECT_LT(OpenBus(BusKind::kSession, &bus), 0);  // malformed: left to sd-bus, which refuses it
  EXPECT_EQ(bus, nullptr);
  if (saved != nullptr) {
    setenv("DBUS_SESSION_BUS_ADDRESS", restore.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace orvane::geoclue
