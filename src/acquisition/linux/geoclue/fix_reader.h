// Reads a fix out of the a{sv} that carries it: the properties of GeoClue's
// Location object, or the portal's LocationUpdated. Pure: it looks at the
// message alone, and takes whatever the peer sent without trusting its shape.
#pragma once

#include <systemd/sd-bus.h>

#include "acquisition/linux/geoclue/geoclue_rules.h"

namespace orvane::geoclue {

// Reads the a{sv} at the message's read position into `fix` (its arrival is
// left as it is); false when the message holds no fix: another type there, a
// malformed entry, or no Latitude or Longitude of type d. Accuracy and
// Altitude of another type are left out; Timestamp (tt) is the fix's time, and
// without one the time it was read. Needs LoadSdBus() to have succeeded.
bool ReadFix(sd_bus_message* message, Fix& fix);

}  // namespace orvane::geoclue
