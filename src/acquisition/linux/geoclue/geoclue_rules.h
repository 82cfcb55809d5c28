// What the GeoClue adapter promises, in one place: the name it asks under, its
// time bounds, the failure codes it raises, and the pure rules for fixes.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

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
// this long; GeoClue holds a client's first call until an agent for the user
// has registered, which may be never.
inline constexpr std::chrono::seconds kAnswerBound{10};

// The client is stopped once nothing has used it for this long, so that the
// location service does not run for an application that stopped asking.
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

// One fix as GeoClue's Location object gives it.
struct Fix {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
  double accuracy = 0;
  UniversalTime timestamp = 0;
};

// A query started at `start` takes a fix measured no earlier than maximumAge
// before its start: a cached query (60 s) takes a recent stored fix, a fresh
// one (0) only a fix newer than itself. Compared on the fix's own timestamp.
constexpr bool Accepts(UniversalTime start, TimeSpan maximumAge, const Fix& fix) noexcept {
  const TimeSpan age = maximumAge < 0 ? 0 : maximumAge;
  const UniversalTime oldest = start < std::numeric_limits<UniversalTime>::min() + age
                                   ? std::numeric_limits<UniversalTime>::min()
                                   : start - age;
  return fix.timestamp >= oldest;
}

// What a failed permission request means.
enum class Refusal {
  kDenied,    // GeoClue refuses this application
  kDisabled,  // geolocation is switched off for the user (the agent allows no accuracy)
  kFailed,    // no answer: the request fails with the code alongside
};

}  // namespace orvane::geoclue
