// The service thread: one loop that owns the bus connections (system and
// session), the wake fd and the deadlines, and drives the clients. Lives on
// the service thread's stack; no other thread touches it.
//
// Which service: GeoClue on the system bus first. Where the system bus, or
// GeoClue's name on it (owned or activatable), cannot be reached, as in a
// sandbox, the desktop portal on the session bus. The choice holds while the
// chosen client holds something at its service, and is made again after.
#pragma once

#include <systemd/sd-bus.h>

#include <optional>
#include <vector>

#include "acquisition/linux/geoclue/bus.h"
#include "acquisition/linux/geoclue/geoclue_client.h"
#include "acquisition/linux/geoclue/location_client.h"
#include "acquisition/linux/geoclue/loop_port.h"
#include "acquisition/linux/geoclue/portal_client.h"

namespace orvane::geoclue {

// While queries wait on a bus connection that was lost, it is opened again
// this often: the bus daemon may come back before they run out of time.
inline constexpr std::chrono::milliseconds kReopenInterval{250};

class EventLoop final : public Buses, public ClientEvents {
 public:
  EventLoop(LoopPort& port, int wakeFd) noexcept;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  EventLoop(EventLoop&&) = delete;
  EventLoop& operator=(EventLoop&&) = delete;
  ~EventLoop();

  // Until nothing needs the thread.
  void Run() noexcept;

  sd_bus* SystemBus(int& error) override;
  sd_bus* SessionBus(int& error) override;
  // Taken up at the next turn: the client that ended is out of its callback
  // by then, and a start of the other client is not made inside it.
  void StartEnded(LocationClient& client, std::optional<Outcome> failure) override;

 private:
  // One turn; false once the thread may end.
  bool Turn();
  // The turn's steps, in order.
  void ProcessBuses();
  bool Act(LoopPort::Work& work, Clock::time_point now);
  void Sleep(Clock::time_point next);

  void StartClient();
  void HandleEnded(LocationClient& client, std::optional<Outcome> failure, bool held);
  [[nodiscard]] bool Busy() const noexcept;
  [[nodiscard]] bool ActiveBusClosed() const noexcept;
  void CloseBuses() noexcept;
  void LoseSystemBus();
  void LoseSessionBus();

  LoopPort& port_;
  const int wakeFd_;
  sd_bus* system_ = nullptr;
  sd_bus* session_ = nullptr;
  bool systemReady_ = false;  // its Hello answered
  bool sessionReady_ = false;
  std::optional<Clock::time_point> reopenAt_;
  GeoClueClient geoclue_;
  PortalClient portal_;
  LocationClient* active_ = &geoclue_;
  struct Ended {
    LocationClient* client;
    std::optional<Outcome> failure;
    bool held;  // the client holds something at its service, as it ended
  };
  std::vector<Ended> ended_;  // starts that ended, for the next turn
};

}  // namespace orvane::geoclue
