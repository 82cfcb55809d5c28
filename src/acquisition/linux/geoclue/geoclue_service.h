// The linux adapter's location service: GeoClue2 on the system bus, spoken to
// directly over sd-bus; where neither the system bus nor GeoClue on it can be
// reached (a sandbox), the desktop portal's Location interface on the session
// bus, which asks the user and talks to GeoClue itself.
//
// One GeoClue client per process, created, configured (kDesktopId, accuracy
// exact) and started by the first permission request and shared by every
// request after it. All D-Bus traffic goes through one service thread of ours,
// made when first needed; it ends, and its bus connection with it, once the
// client has been deleted for idleness and nothing waits, and is made again by
// the next request. No other thread ever waits for the bus:
// - the permission request completes later, from the service thread by way of
//   the thread pool, so its handler (the task's continuation, which may call
//   into Java) never runs on, or holds up, the service thread;
// - a position query is answered from the fixes the client receives; its
//   completion handler runs on the service thread and must not block (the
//   task's blocking get only signals its waiting pool thread).
//
// Outcomes of the permission request:
// - the client starts: Allowed;
// - GeoClue refuses the application (its configuration or an agent): Denied;
// - GeoClue reports geolocation switched off for the user (the agent allows
//   accuracy 0): Allowed, and the geolocator's LocationStatus is Disabled;
// - no system bus, no GeoClue on it, or no libsystemd: fails with
//   kServiceNotActive (where no portal answers instead);
// - through the portal: its Response 0 Allowed, 1 Denied, 2 kServiceNotActive;
//   a locked-down desktop (NotAllowed) as GeoClue's switch-off;
// - no answer within kAnswerBound: fails with kAnswerTimeout;
// - anything else the bus reports: fails with kServiceFailure.
// A query takes the newest fix that Accepts() allows at once, else waits for
// one until its timeout and then fails with kAnswerTimeout; Cancel ends it
// Canceled at once. When GeoClue leaves the bus and comes back while queries
// wait, or a query begins while no client runs, the client is started again; a
// bus connection lost while queries wait is opened again every kReopenInterval.
// The portal's session is recovered the same way when the portal restarts.
#pragma once

#include <cstdint>
#include <memory>

#include "acquisition/linux/geoclue/geoclue_rules.h"
#include "acquisition/location_platform.h"

namespace orvane::geoclue {

std::shared_ptr<AccessOperation> RequestAccessAsync();
std::shared_ptr<Geolocator> CreateGeolocator();

// What the service has done, for tests and benchmarks.
struct Counters {
  std::uint64_t callsSent = 0;  // method calls, matches included
  std::uint64_t fixesReceived = 0;
  std::uint64_t threadsStarted = 0;
};
Counters GetCounters() noexcept;

}  // namespace orvane::geoclue
