// What the GeoClue adapter promises, in one place: the name it asks under, its
// time bounds, the failure codes it raises, and the pure rules for fixes and
// for the errors of the D-Bus conversation.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "acquisition/hresult.h"
#include "acquisition/location_platform.h"

namespace orvane::geoclue {

// The desktop id GeoClue sees for every application using this library, and
// under which an administrator allows or denies it in geoclue.conf.
inline constexpr const char* kDesktopId = "orvane-location";

// GeoClue's accuracy level "exact": anything less leaves satellite and NMEA
// sources off.
inline constexpr unsigned kAccuracyExact = 8;

// The permission request (connecting, creating and starting the client) gets
// this long; GeoClue holds a client's GetClient until an agent for the user
// has registered, which may be never.
inline constexpr std::chrono::seconds kAnswerBound{10};

// The client is stopped and deleted once nothing has used it for this long,
// so that the location service does not run for an application that stopped
// asking; the service thread and its bus connection end with it.
inline constexpr std::chrono::seconds kIdleStop{5};

// The permission request fails with these; the task then ends "unavailable".
// No system bus, or no GeoClue service on it.
inline constexpr HResult kServiceNotActive = HResultFromWin32(1062);  // ERROR_SERVICE_NOT_ACTIVE
// No answer within kAnswerBound; also a position query that runs out of time.
inline constexpr HResult kAnswerTimeout = kTimeout;  // HRESULT_FROM_WIN32(ERROR_TIMEOUT)
// Any other failure the bus or the service reports.
inline constexpr HResult kServiceFailure = kFail;

inline constexpr TimeSpan kTicksPerSecond = 10'000'000;
inline constexpr TimeSpan kTicksPerMicrosecond = 10;
// 1601-01-01 to 1970-01-01 in seconds.
inline constexpr std::int64_t kUnixEpochSeconds = 11'644'473'600;

// GeoClue's timestamp (seconds and microseconds since 1970) in 100 ns ticks
// since 1601, exactly: ToUnixMillis gives back seconds * 1000 + microseconds /
// 1000. Values beyond what the ticks can hold saturate.
constexpr UniversalTime ToUniversalTime(std::uint64_t seconds,
                                        std::uint64_t microseconds) noexcept {
  constexpr auto kMax = std::numeric_limits<UniversalTime>::max();
  constexpr auto kMaxSeconds =
      static_cast<std::uint64_t>(kMax / kTicksPerSecond - kUnixEpochSeconds);
  seconds += microseconds / 1'000'000;
  microseconds %= 1'000'000;
  if (seconds >= kMaxSeconds) {
    return kMax;
  }
  return (static_cast<std::int64_t>(seconds) + kUnixEpochSeconds) * kTicksPerSecond +
         static_cast<std::int64_t>(microseconds) * kTicksPerMicrosecond;
}

inline UniversalTime UniversalNow() noexcept {
  const auto sinceUnix = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const auto micros = sinceUnix.count();
  return micros < 0 ? 0
                    : ToUniversalTime(static_cast<std::uint64_t>(micros) / 1'000'000,
                                      static_cast<std::uint64_t>(micros) % 1'000'000);
}

// The clock fixes are judged by: when a fix reached us, never the fix's own
// timestamp. That comes from the receiver's clock (for NMEA, today's date plus
// the sentence's time of day, moved a day back by GeoClue when it lands more
// than 60 s ahead), and an offset receiver clock would make a stale fix look
// fresh or a fresh one stale.
using ArrivalClock = std::chrono::steady_clock;

// One fix as GeoClue's Location object gives it, and when it reached us.
struct Fix {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
  double accuracy = 0;
  UniversalTime timestamp = 0;  // the fix's own, passed to Java unchanged
  ArrivalClock::time_point arrival{};
};

// A query started at `start` takes a fix that reached us no earlier than
// maximumAge before its start: a cached query (60 s) takes a recent stored
// fix, a fresh one (0) only a fix received after it began.
constexpr bool Accepts(ArrivalClock::time_point start, TimeSpan maximumAge,
                       const Fix& fix) noexcept {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  const TimeSpan age = maximumAge < 0 ? 0 : maximumAge;
  const auto sinceEpoch = std::chrono::duration_cast<Ticks>(start.time_since_epoch()).count();
  // An age reaching back past the clock's epoch accepts every fix.
  if (age >= sinceEpoch) {
    return true;
  }
  return fix.arrival >= start - std::chrono::duration_cast<ArrivalClock::duration>(Ticks(age));
}

// The same fix announced again (GeoClue re-sends its current location, for
// example when a client is started once more) is not a new one: it keeps the
// arrival of its first announcement, or a fresh query would take the very fix
// a cached one just had.
constexpr Fix Reannounced(const Fix& latest, const Fix& incoming) noexcept {
  const bool same = latest.timestamp == incoming.timestamp &&
                    latest.latitude == incoming.latitude &&
                    latest.longitude == incoming.longitude && latest.accuracy == incoming.accuracy;
  Fix fix = incoming;
  if (same) {
    fix.arrival = latest.arrival;
  }
  return fix;
}

// What a failed permission request means.
enum class Refusal {
  kDenied,    // GeoClue refuses this application
  kDisabled,  // geolocation is switched off for the user (the agent allows no accuracy)
  kFailed,    // no answer: the request fails with the code alongside
  // No such service here (no bus, no name, no interface): GeoClue's sends the
  // request to the portal; the portal's ends it as kFailed does, with
  // kServiceNotActive. Routing rests on this, never on an error code.
  kNoService,
};

struct Outcome {
  Refusal refusal;
  HResult code;  // for kFailed
};

// A D-Bus error reply to the permission request, by its name and message.
// GeoClue answers both refusals with AccessDenied; only the message tells
// "disabled" (the user's switch: "Geolocation disabled for UID ...") from a
// refusal of this application. No property of the manager, the client or the
// reply tells them apart (the agent's MaxAccuracyLevel is not ours to read),
// so the rule rests on that text.
constexpr Outcome ClassifyError(std::string_view name, std::string_view message) noexcept {
  constexpr std::string_view kPrefix = "org.freedesktop.DBus.Error.";
  if (name.starts_with(kPrefix)) {
    const std::string_view error = name.substr(kPrefix.size());
    if (error == "AccessDenied" || error == "AuthFailed") {
      return {message.find("Geolocation disabled") != std::string_view::npos ? Refusal::kDisabled
                                                                             : Refusal::kDenied,
              kOk};
    }
    if (error == "ServiceUnknown" || error == "NameHasNoOwner" || error == "NoServer" ||
        error == "Disconnected" || error == "FileNotFound" || error == "UnknownObject" ||
        error.starts_with("Spawn.")) {
      return {Refusal::kNoService, kServiceNotActive};
    }
    if (error == "NoReply" || error == "Timeout" || error == "TimedOut") {
      return {Refusal::kFailed, kAnswerTimeout};
    }
  }
  return {Refusal::kFailed, kServiceFailure};
}

// A failure of the connection itself, as an errno value (positive).
constexpr Outcome ClassifyErrno(int error) noexcept {
  switch (error) {
    case ENOENT:        // no socket at the bus address
    case ECONNREFUSED:  // nobody listening on it
    case ECONNRESET:    // the bus went away
    case ENOTCONN:
    case EPIPE:
    case EACCES:  // not ours to connect to, or refused at authentication
    case EPERM:
    case EINVAL:     // a malformed bus address
    case ENOMEDIUM:  // no bus address at all
    case EHOSTDOWN:
      return {Refusal::kNoService, kServiceNotActive};
    case ETIMEDOUT:
      return {Refusal::kFailed, kAnswerTimeout};
    default:
      return {Refusal::kFailed, kServiceFailure};
  }
}

// --- the desktop portal -----------------------------------------------------

// The portal's accuracy EXACT (its own scale: NONE 0 ... STREET 4, EXACT 5).
inline constexpr unsigned kPortalAccuracyExact = 5;

// How long the portal's permission dialog may stay open: a person answers it.
inline constexpr std::chrono::seconds kDialogBound{120};

// A session's Close is waited for this long before the connection may close:
// a filtering proxy between us and the portal drops what a client that has
// gone still had on its way.
inline constexpr std::chrono::milliseconds kCloseBound{1000};

// A running session must show a fix this soon after a request rides on it,
// or it is taken as dead: the portal keeps a session whose GeoClue client has
// gone (GeoClue restarted behind it) and never says so. A new session then
// takes its place; the permission is stored, so no dialog comes again.
inline constexpr std::chrono::milliseconds kSessionProbe{1000};

// The object a portal request of `token` answers on, for the connection of
// unique name `sender` (":1.42" gives "1_42").
inline std::string PortalRequestPath(std::string_view sender, std::string_view token) {
  std::string path = "/org/freedesktop/portal/desktop/request/";
  for (const char c : sender.starts_with(':') ? sender.substr(1) : sender) {
    path.push_back(c == '.' ? '_' : c);
  }
  path.push_back('/');
  path.append(token);
  return path;
}

// The session CreateSession makes for `token`: the portal names it the way it
// names requests, so a session whose creation was given up on can still be
// closed.
inline std::string PortalSessionPath(std::string_view sender, std::string_view token) {
  std::string path = PortalRequestPath(sender, token);
  path.replace(0, std::string_view("/org/freedesktop/portal/desktop/request/").size(),
               "/org/freedesktop/portal/desktop/session/");
  return path;
}

// The outcome of a Request::Response code: granted (none), refused, or any
// other failure, such as no GeoClue behind the portal.
constexpr std::optional<Outcome> ClassifyPortalResponse(std::uint32_t response) noexcept {
  switch (response) {
    case 0:
      return std::nullopt;
    case 1:
      return Outcome{Refusal::kDenied, kOk};
    default:
      return Outcome{Refusal::kNoService, kServiceNotActive};
  }
}

// An error reply of the portal. A desktop locked down refuses with NotAllowed:
// location is switched off, as GeoClue's "disabled". A portal without the
// Location interface (it exports it only with a permission backend) is no
// location service.
constexpr Outcome ClassifyPortalError(std::string_view name, std::string_view message) noexcept {
  if (name == "org.freedesktop.portal.Error.NotAllowed") {
    return {Refusal::kDisabled, kOk};
  }
  if (name == "org.freedesktop.DBus.Error.UnknownMethod" ||
      name == "org.freedesktop.DBus.Error.UnknownInterface" ||
      name == "org.freedesktop.DBus.Error.UnknownObject") {
    return {Refusal::kNoService, kServiceNotActive};
  }
  return ClassifyError(name, message);
}

}  // namespace orvane::geoclue
