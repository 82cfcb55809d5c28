// The enumeration values of the location API as published in its metadata,
// written here rather than taken from the adapter's declarations: a value that
// is wrong there must not be shared by the service that tests it.
#pragma once

#include <cstdint>

namespace published {

enum class AsyncStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };
enum class GeolocationAccessStatus : std::int32_t { Unspecified = 0, Allowed = 1, Denied = 2 };
enum class PositionStatus : std::int32_t {
  Ready = 0,
  Initializing = 1,
  NoData = 2,
  Disabled = 3,
  NotInitialized = 4,
  NotAvailable = 5,
};

}  // namespace published
