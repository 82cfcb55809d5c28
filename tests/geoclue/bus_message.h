// Messages built in memory, sealed and ready to read, on a connection that is
// never used for traffic: for the readers' unit tests and their fuzzer.
#pragma once

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>

namespace orvane::geoclue::testing {

class MessageFactory {
 public:
  MessageFactory() {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
      return;
    }
    peer_ = fds[1];
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_fd(bus_, fds[0], fds[0]) < 0 ||
        sd_bus_start(bus_) < 0) {
      bus_ = sd_bus_close_unref(bus_);
    }
  }
  MessageFactory(const MessageFactory&) = delete;
  MessageFactory& operator=(const MessageFactory&) = delete;
  ~MessageFactory() {
    sd_bus_close_unref(bus_);
    if (peer_ >= 0) {
      close(peer_);
    }
  }

  [[nodiscard]] bool ok() const { return bus_ != nullptr; }

  // A new signal to fill; null on failure.
  sd_bus_message* New() {
    sd_bus_message* message = nullptr;
    if (bus_ == nullptr || sd_bus_message_new_signal(bus_, &message, "/org/example/Test",
                                                     "org.example.Test", "Filled") < 0) {
      return nullptr;
    }
    return message;
  }

  // Sealed and rewound: read as a received message is. False on failure.
  bool Seal(sd_bus_message* message) {
    return sd_bus_message_seal(message, ++cookie_, 0) >= 0 &&
           sd_bus_message_rewind(message, 1) >= 0;
  }

 private:
  sd_bus* bus_ = nullptr;
  int peer_ = -1;
  std::uint64_t cookie_ = 0;
};

}  // namespace orvane::geoclue::testing
