// The linux adapter's location service over GeoClue2 on the system bus.
//
// One GeoClue client per process, created, configured (kDesktopId, accuracy
// exact) and started by the first permission request and shared by every
// request after it; one thread of ours runs the GLib main context that all
// D-Bus traffic goes through. No other thread ever waits for the bus:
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
// - no system bus, or no GeoClue on it: fails with kServiceNotActive;
// - no answer within kAnswerBound: fails with kAnswerTimeout;
// - anything else the bus reports: fails with kServiceFailure.
// A query takes the newest fix that Accepts() allows at once, else waits for
// one until its timeout and then fails with kAnswerTimeout; Cancel ends it
// Canceled at once.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "acquisition/linux/geoclue/geoclue_rules.h"
#include "acquisition/location_platform.h"

namespace orvane::geoclue {

struct Outcome {
  Refusal refusal;
  HResult code;  // for kFailed
};

// What the error that ended a permission request means; `timedOut` when our
// own bound cut it short.
Outcome ClassifyFailure(const GError* error, bool timedOut) noexcept;

std::shared_ptr<AccessOperation> RequestAccessAsync();
std::shared_ptr<Geolocator> CreateGeolocator();

}  // namespace orvane::geoclue
