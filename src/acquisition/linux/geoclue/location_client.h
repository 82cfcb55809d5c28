// What the loop asks of a client of a location service (GeoClue directly, or
// the desktop portal), and what a client tells the loop.
#pragma once

#include <optional>

#include "acquisition/linux/geoclue/geoclue_rules.h"
#include "acquisition/linux/geoclue/operations.h"

namespace orvane::geoclue {

class LocationClient {
 public:
  LocationClient() = default;
  LocationClient(const LocationClient&) = delete;
  LocationClient& operator=(const LocationClient&) = delete;
  LocationClient(LocationClient&&) = delete;
  LocationClient& operator=(LocationClient&&) = delete;

  // Starts it unless a start is under way or nothing needs one; the outcome
  // goes to ClientEvents::StartEnded.
  virtual void Start() = 0;
  // Nothing has needed it for kIdleStop: the service's side is let go.
  virtual void StopIdle() = 0;
  // Ends a start that outlived its bound; true when it did.
  virtual bool Expire(Clock::time_point now) = 0;
  [[nodiscard]] virtual std::optional<Clock::time_point> Deadline() const = 0;
  // A start under way, or something at the service to let go: the thread stays.
  [[nodiscard]] virtual bool Busy() const noexcept = 0;
  // Something at the service that an idle stop lets go.
  [[nodiscard]] virtual bool Held() const noexcept = 0;

 protected:
  ~LocationClient() = default;
};

class ClientEvents {
 public:
  ClientEvents() = default;
  ClientEvents(const ClientEvents&) = delete;
  ClientEvents& operator=(const ClientEvents&) = delete;
  ClientEvents(ClientEvents&&) = delete;
  ClientEvents& operator=(ClientEvents&&) = delete;

  // A start of `client` ended: running (no failure) or not.
  virtual void StartEnded(LocationClient& client, std::optional<Outcome> failure) = 0;

 protected:
  ~ClientEvents() = default;
};

}  // namespace orvane::geoclue
