// Our client object at GeoClue: created, configured (kDesktopId, accuracy
// exact) and started for the first request, started again for each later one,
// stopped and deleted when idle. Runs on the service thread only.
#pragma once

#include <systemd/sd-bus.h>

#include <array>
#include <list>
#include <optional>
#include <string>

#include "acquisition/linux/geoclue/bus.h"
#include "acquisition/linux/geoclue/location_client.h"
#include "acquisition/linux/geoclue/loop_port.h"

namespace orvane::geoclue {

class GeoClueClient final : public LocationClient {
 public:
  enum class State {
    kNone,         // no client object
    kConnecting,   // the bus has not answered our Hello yet
    kCreating,     // GetClient sent
    kConfiguring,  // the match, both properties and Start sent
    kStarting,     // Start sent to the client we have
    kRunning,      // started: its fixes come in
    kStopped,      // a client the daemon refused to start
  };

  GeoClueClient(Buses& buses, LoopPort& port, ClientEvents& events) noexcept
      : buses_(buses), port_(port), events_(events) {}
  GeoClueClient(const GeoClueClient&) = delete;
  GeoClueClient& operator=(const GeoClueClient&) = delete;
  GeoClueClient(GeoClueClient&&) = delete;
  GeoClueClient& operator=(GeoClueClient&&) = delete;
  ~GeoClueClient() = default;

  void Start() override;
  // Deleted, not only stopped: a daemon keeps running while any client exists.
  void StopIdle() override;
  // A new connection to the system bus, its Hello answered: watch GeoClue's
  // name on it, and go on with a start that waited for it.
  void BusOpened(sd_bus* bus);
  // The connection closed; everything on it is gone.
  void BusLost();
  bool Expire(Clock::time_point now) override;
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const override;
  [[nodiscard]] bool Busy() const noexcept override { return Starting() || Held(); }
  [[nodiscard]] bool Held() const noexcept override { return !path_.empty(); }
  [[nodiscard]] State state() const noexcept { return state_; }

 private:
  // The replies a start waits for; the first failure in this order is its outcome.
  enum Step : std::size_t { kMatchStep, kDesktopIdStep, kAccuracyStep, kStartStep, kSteps };

  struct PendingFix {
    GeoClueClient* client;
    Clock::time_point arrival;
    Slot slot;
  };

  [[nodiscard]] bool Starting() const noexcept {
    return state_ == State::kConnecting || state_ == State::kCreating ||
           state_ == State::kConfiguring || state_ == State::kStarting;
  }
  void Begin();
  bool Call(Slot* slot, const char* destination, const char* path, const char* interface,
            const char* member, sd_bus_message_handler_t callback, const char* types, ...);
  void Configure();
  void SendStart();
  void StepAnswered(Step step, sd_bus_message* reply);
  void Finish(std::optional<Outcome> failure);
  [[nodiscard]] Outcome FailureOf(sd_bus_message* reply) const;
  void Forget();
  void Recover();
  void NameOwnerChanged(const char* oldOwner, const char* newOwner);
  void LocationUpdated(sd_bus_message* message);
  void FixRead(PendingFix* pending, sd_bus_message* reply);

  static int OnOwnerChanged(sd_bus_message* message, void* self, sd_bus_error* error) noexcept;
  static int OnGotClient(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  template <Step step>
  static int OnStep(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int OnLocationUpdated(sd_bus_message* message, void* self, sd_bus_error* error) noexcept;
  static int OnFixProperties(sd_bus_message* reply, void* pending, sd_bus_error* error) noexcept;

  Buses& buses_;
  LoopPort& port_;
  ClientEvents& events_;
  sd_bus* bus_ = nullptr;  // the connection the client lives on, while it does
  State state_ = State::kNone;
  Slot ownerMatch_;
  Slot locationMatch_;
  std::string path_;   // the client object's; empty for none
  std::string owner_;  // GeoClue's unique name: the only sender we take its signals from
  std::list<PendingFix> pendingFixes_;
  // GeoClue came back while a start talked to the one that left.
  bool ownerChangedWhileStarting_ = false;
  Clock::time_point deadline_{};
  std::array<Slot, kSteps> slots_;
  std::size_t repliesLeft_ = 0;
  std::array<std::optional<Outcome>, kSteps> failures_;
};

}  // namespace orvane::geoclue
