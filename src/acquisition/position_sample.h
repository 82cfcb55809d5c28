// The four values Java receives for one fix.
#pragma once

#include <cstdint>

#include "acquisition/location_platform.h"

namespace orvane {

struct PositionSample {
  double latitude = 0;
  double longitude = 0;
  double accuracy = 0;
  std::int64_t timestampMs = 0;
};

// 100 ns ticks since 1601 to Unix milliseconds: (t - epoch) / 10,000,
// truncated toward zero. Computed on the quotient and remainder of t so that
// no value of t overflows the subtraction.
constexpr std::int64_t ToUnixMillis(UniversalTime universalTime) noexcept {
  constexpr std::int64_t kTicksPerMillisecond = 10'000;
  constexpr std::int64_t kUnixEpochMillis = 11'644'473'600'000;  // 1601 to 1970
  const std::int64_t whole = universalTime / kTicksPerMillisecond - kUnixEpochMillis;
  const std::int64_t rest = universalTime % kTicksPerMillisecond;
  if (whole > 0 && rest < 0) {
    return whole - 1;
  }
  if (whole < 0 && rest > 0) {
    return whole + 1;
  }
  return whole;
}

}  // namespace orvane
