// Our session at the desktop portal's Location interface, for a sandbox with
// no system bus: created (accuracy exact) and started for the first request,
// its fixes taken while it runs, closed when idle. A session starts once; the
// portal closes it after a refusal. Runs on the service thread only.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>
#include <string>

#include "acquisition/linux/geoclue/bus.h"
#include "acquisition/linux/geoclue/location_client.h"
#include "acquisition/linux/geoclue/loop_port.h"

namespace orvane::geoclue {

class PortalClient final : public LocationClient {
 public:
  enum class State {
    kNone,        // no session
    kConnecting,  // the bus has not answered our Hello yet
    kCreating,    // CreateSession sent
    kStarting,    // the matches and Start sent: the permission is being asked
    kRunning,     // granted: its fixes come in
  };

  PortalClient(Buses& buses, LoopPort& port, ClientEvents& events) noexcept
      : buses_(buses), port_(port), events_(events) {}
  PortalClient(const PortalClient&) = delete;
  PortalClient& operator=(const PortalClient&) = delete;
  PortalClient(PortalClient&&) = delete;
  PortalClient& operator=(PortalClient&&) = delete;
  ~PortalClient() = default;

  void Start() override;
  // Closes the session, even one whose permission is still being asked: its
  // requests have all gone.
  void StopIdle() override;
  // Every request waiting on the start was cancelled: a dialog the portal
  // shows for it is closed (its request), and the session with it.
  void Abandon();
  bool Expire(Clock::time_point now) override;
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const override;
  [[nodiscard]] bool Busy() const noexcept override {
    return state_ != State::kNone || closing_ != nullptr;
  }
  [[nodiscard]] bool Held() const noexcept override { return state_ != State::kNone; }
  [[nodiscard]] State state() const noexcept { return state_; }

  // A new connection to the session bus, its Hello answered: watch the
  // portal's name on it, and go on with a start that waited for it.
  void BusOpened(sd_bus* bus);
  // The connection closed; everything on it is gone.
  void BusLost();

 private:
  [[nodiscard]] bool Starting() const noexcept {
    return state_ == State::kConnecting || state_ == State::kCreating || state_ == State::kStarting;
  }
  void Begin();
  void SessionCreated(sd_bus_message* reply);
  void Started(sd_bus_message* reply);
  void Responded(sd_bus_message* signal);
  void LocationUpdated(sd_bus_message* signal);
  void NameOwnerChanged(const char* oldOwner, const char* newOwner);
  void Finish(std::optional<Outcome> failure);
  [[nodiscard]] Outcome FailureOf(sd_bus_message* reply) const;
  void Close();
  void Forget();
  [[nodiscard]] bool FromPortal(sd_bus_message* message) const;

  static int OnSessionCreated(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int OnStarted(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int OnResponseMatch(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int OnResponse(sd_bus_message* signal, void* self, sd_bus_error* error) noexcept;
  static int OnLocationUpdated(sd_bus_message* signal, void* self, sd_bus_error* error) noexcept;
  static int OnSessionClosed(sd_bus_message* signal, void* self, sd_bus_error* error) noexcept;
  static int OnClosed(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int OnOwnerChanged(sd_bus_message* signal, void* self, sd_bus_error* error) noexcept;

  Buses& buses_;
  LoopPort& port_;
  ClientEvents& events_;
  sd_bus* bus_ = nullptr;
  State state_ = State::kNone;
  Slot ownerMatch_;
  Slot responseMatch_;
  Slot locationMatch_;
  Slot closedMatch_;  // the session's Closed
  Slot call_;         // the CreateSession or Start in flight
  Slot closing_;      // the last Close sent, until answered or kCloseBound
  Clock::time_point closingDeadline_{};
  std::optional<Clock::time_point> probe_;  // a fix is due by then (kSessionProbe)
  std::string session_;                     // the session's object; empty for none
  std::string requestPath_;                 // where Start's Response comes
  std::string sessionToken_;                // of the CreateSession in flight
  std::string owner_;  // the portal's unique name: the only sender we take its signals from
  std::uint64_t lastToken_ = 0;
  Clock::time_point deadline_{};
};

}  // namespace orvane::geoclue
