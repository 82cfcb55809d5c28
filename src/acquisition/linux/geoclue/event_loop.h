// The service thread: one loop that owns the bus connection, the wake fd and
// the deadlines, and drives the client. Lives on the service thread's stack;
// no other thread touches it.
#pragma once

#include <systemd/sd-bus.h>

#include <optional>

#include "acquisition/linux/geoclue/bus.h"
#include "acquisition/linux/geoclue/geoclue_client.h"
#include "acquisition/linux/geoclue/loop_port.h"

namespace orvane::geoclue {

// While queries wait on a bus connection that was lost, it is opened again
// this often: the bus daemon may come back before they run out of time.
inline constexpr std::chrono::milliseconds kReopenInterval{250};

class EventLoop final : public Buses {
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

 private:
  // One turn; false once the thread may end.
  bool Turn();
  // The turn's steps, in order.
  void ProcessBus();
  bool Act(LoopPort::Work& work, Clock::time_point now);
  void Sleep(Clock::time_point next);

  void CloseBus() noexcept;
  void LoseBus();

  LoopPort& port_;
  const int wakeFd_;
  sd_bus* bus_ = nullptr;
  std::optional<Clock::time_point> reopenAt_;
  GeoClueClient geoclue_;
};

}  // namespace orvane::geoclue
