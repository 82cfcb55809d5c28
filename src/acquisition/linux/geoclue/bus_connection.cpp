#include "acquisition/linux/geoclue/bus_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "acquisition/linux/geoclue/sd_bus_library.h"

namespace orvane::geoclue {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() { Reset(); }
  [[nodiscard]] int get() const noexcept { return fd_; }
  int Release() noexcept { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

struct BusUnref {
  void operator()(sd_bus* bus) const noexcept { Sd().flush_close_unref(bus); }
};
using BusRef = std::unique_ptr<sd_bus, BusUnref>;

// The time left until `deadline`, for poll; 0 once it has passed.
int MillisLeft(Clock::time_point deadline) noexcept {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until `deadline`: 0, or a negative errno value.
int Await(int fd, short events, Clock::time_point deadline) noexcept {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, MillisLeft(deadline));
    if (r > 0) {
      return 0;  // readable, writable, or closed: the next call says which
    }
    if (r == 0) {
      return -ETIMEDOUT;
    }
    if (errno != EINTR) {
      return -errno;
    }
  }
}

int SendAll(int fd, std::string_view data, Clock::time_point deadline) noexcept {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      return -errno;
    }
    if (const int r = Await(fd, POLLOUT, deadline); r < 0) {
      return r;
    }
  }
  return 0;
}

// Whatever `fd` holds now, appended to `into`: 0, or -ECONNRESET at its end,
// or another negative errno value.
int ReadAvailable(int fd, std::string& into) noexcept {
  char buffer[512];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      return -ECONNRESET;
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EAGAIN ? 0 : -errno;
  }
}

// The first line of `buffer` without its CR LF, taken off it; none while it
// holds no whole line.
std::optional<std::string> TakeLine(std::string& buffer) {
  const std::size_t end = buffer.find("\r\n");
  if (end == std::string::npos) {
    return std::nullopt;
  }
  std::string line = buffer.substr(0, end);
  buffer.erase(0, end + 2);
  return line;
}

// One reply line of the bus. A server speaks only when spoken to, so nothing
// may follow it.
int ReadLine(int fd, std::string& line, Clock::time_point deadline) noexcept {
  std::string buffer;
  for (;;) {
    const int r = ReadAvailable(fd, buffer);
    if (std::optional<std::string> taken = TakeLine(buffer)) {
      line = std::move(*taken);
      return buffer.empty() ? 0 : -EPROTO;
    }
    if (r < 0) {
      return r;
    }
    if (buffer.size() > 16384) {
      return -EPROTO;
    }
    if (const int w = Await(fd, POLLIN, deadline); w < 0) {
      return w;
    }
  }
}

std::string Hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : text) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0xF]);
  }
  return hex;
}

// EXTERNAL with our uid, as a bus expects of a local client; the server's id
// on success.
int Authenticate(int fd, std::string& guid, Clock::time_point deadline) {
  const std::string auth =
      std::string(1, '\0') + "AUTH EXTERNAL " + Hex(std::to_string(getuid())) + "\r\n";
  if (const int r = SendAll(fd, auth, deadline); r < 0) {
    return r;
  }
  std::string line;
  if (const int r = ReadLine(fd, line, deadline); r < 0) {
    return r;
  }
  if (line.starts_with("REJECTED")) {
    return -EACCES;
  }
  if (!line.starts_with("OK ") || line.size() <= 3) {
    return -EPROTO;
  }
  guid = line.substr(3);
  return 0;
}

// The server's side of sd-bus's handshake, answered line by line on `peer`;
// returns once sd-bus has said BEGIN and written what follows it, which is
// left in `after`.
int AnswerHandshake(sd_bus* bus, int peer, const std::string& guid, std::string& after,
                    Clock::time_point deadline) {
  std::string input;
  bool first = true;
  bool begun = false;
  for (;;) {
    int r = ReadAvailable(peer, input);
    if (r < 0) {
      return r;
    }
    if (first && !input.empty()) {
      if (input[0] != '\0') {
        return -EPROTO;
      }
      input.erase(0, 1);
      first = false;
    }
    bool answered = false;
    while (!begun && !first) {
      std::optional<std::string> line = TakeLine(input);
      if (!line) {
        break;
      }
      if (*line == "BEGIN") {
        begun = true;
        break;
      }
      std::string answer;
      if (*line == "AUTH EXTERNAL") {
        answer = "DATA\r\n";  // a challenge: it answers with its identity, or none
      } else if (line->starts_with("AUTH EXTERNAL ") || line->starts_with("DATA")) {
        answer = "OK " + guid + "\r\n";
      } else {
        answer = "ERROR\r\n";  // no other mechanism, and no descriptors to pass
      }
      if ((r = SendAll(peer, answer, deadline)) < 0) {
        return r;
      }
      answered = true;
    }
    const int processed = Sd().process(bus, nullptr);
    if (processed < 0) {
      return processed;
    }
    std::uint64_t queued = 0;
    if (begun && !input.empty() && processed == 0 && Sd().get_n_queued_write(bus, &queued) >= 0 &&
        queued == 0) {
      after = std::move(input);  // its Hello, written whole
      return 0;
    }
    if (answered || processed > 0) {
      continue;
    }
    if ((r = Await(peer, POLLIN, deadline)) < 0) {
      return r;
    }
  }
}

int Connect(const char* path, bool abstract, Fd& socketFd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  const std::size_t offset = abstract ? 1 : 0;
  if (length == 0 || length + offset >= sizeof address.sun_path) {
    return -EINVAL;
  }
  std::memcpy(address.sun_path + offset, path, length);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + length +
                                           (abstract ? 0 : 1));
  socketFd.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socketFd.get() < 0) {
    return -errno;
  }
  if (connect(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), size) == 0) {
    return 0;
  }
  if (errno != EINPROGRESS && errno != EAGAIN) {
    return -errno;
  }
  return 0;  // the first send waits for it
}

// One entry of a bus address: "unix:path=..." or "unix:abstract=...", its
// value unescaped; none for any other.
struct UnixAddress {
  std::string path;
  bool abstract = false;
};

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::optional<std::string> Unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    if (i + 2 >= value.size()) {
      return std::nullopt;
    }
    const int high = HexValue(value[i + 1]);
    const int low = HexValue(value[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The first entry of `address`, where it is a Unix socket of a path or an
// abstract name.
std::optional<UnixAddress> ParseUnix(std::string_view address) {
  address = address.substr(0, address.find(';'));
  if (!address.starts_with("unix:")) {
    return std::nullopt;
  }
  address.remove_prefix(5);
  std::optional<UnixAddress> found;
  while (!address.empty()) {
    const std::size_t comma = address.find(',');
    const std::string_view pair = address.substr(0, comma);
    address = comma == std::string_view::npos ? std::string_view{} : address.substr(comma + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view key = pair.substr(0, equals);
    if (key != "path" && key != "abstract") {
      if (key == "guid") {
        continue;
      }
      return std::nullopt;  // runtime=, tmpdir= and the like: sd-bus's to read
    }
    std::optional<std::string> value = Unescape(pair.substr(equals + 1));
    if (!value || found) {
      return std::nullopt;
    }
    found = UnixAddress{std::move(*value), key == "abstract"};
  }
  return found;
}

}  // namespace

int OpenBusAt(const char* path, bool abstract, sd_bus** out) noexcept {
  try {
    const Clock::time_point deadline = Clock::now() + kHandshakeBound;
    Fd busFd;
    if (const int r = Connect(path, abstract, busFd); r < 0) {
      return r;
    }
    std::string guid;
    if (const int r = Authenticate(busFd.get(), guid, deadline); r < 0) {
      return r;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) < 0) {
      return -errno;
    }
    Fd ours(pair[0]);
    Fd theirs(pair[1]);
    sd_bus* made = nullptr;
    if (const int r = Sd().bus_new(&made); r < 0) {
      return r;
    }
    BusRef bus(made);
    int r = Sd().set_fd(bus.get(), theirs.get(), theirs.get());
    if (r < 0) {
      return r;
    }
    const int theirsFd = theirs.Release();  // sd-bus's now: it closes it
    if ((r = Sd().set_bus_client(bus.get(), 1)) < 0 || (r = Sd().negotiate_fds(bus.get(), 0)) < 0 ||
        (r = Sd().start(bus.get())) < 0) {
      return r;
    }
    std::string after;
    if ((r = AnswerHandshake(bus.get(), ours.get(), guid, after, deadline)) < 0) {
      return r;
    }
    if ((r = SendAll(busFd.get(), "BEGIN\r\n", deadline)) < 0 ||
        (r = SendAll(busFd.get(), after, deadline)) < 0) {
      return r;
    }
    // The descriptor sd-bus holds becomes the bus's socket; the file's flags
    // (non-blocking) come with it, the close-on-exec flag is set anew.
    if (dup3(busFd.get(), theirsFd, O_CLOEXEC) < 0) {
      return -errno;
    }
    *out = bus.release();
    return 0;
  } catch (...) {
    return -ENOMEM;
  }
}

int OpenBus(BusKind kind, sd_bus** out) noexcept {
  try {
    const char* variable = secure_getenv(kind == BusKind::kSystem ? "DBUS_SYSTEM_BUS_ADDRESS"
                                                                  : "DBUS_SESSION_BUS_ADDRESS");
    std::optional<UnixAddress> address;
    if (variable != nullptr && *variable != '\0') {
      address = ParseUnix(variable);
    } else if (kind == BusKind::kSystem) {
      address = UnixAddress{"/run/dbus/system_bus_socket", false};
    } else if (const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
               runtime != nullptr && *runtime == '/') {
      address = UnixAddress{std::string(runtime) + "/bus", false};
    } else {
      return -ENOMEDIUM;
    }
    if (!address) {
      return kind == BusKind::kSystem ? Sd().open_system(out) : Sd().open_user(out);
    }
    return OpenBusAt(address->path.c_str(), address->abstract, out);
  } catch (...) {
    return -ENOMEM;
  }
}

}  // namespace orvane::geoclue
