// Result delivery to the Java object of a request.
#pragma once

#include "acquisition/location_platform.h"
#include "request/request.h"

namespace orvane {

// Ends the request once: unregisters it, calls onNativeComplete(id, status)
// when notify is set and it was not cancelled, releases the Java object.
// Later calls do nothing.
void CompleteRequest(Request& request, const char* status, bool notify) noexcept;

// Calls onNativeCandidate(id, source, latitude, longitude, accuracy, timeMs)
// unless the request was cancelled or completed. Raises the failure of a read
// of the fix; then nothing reached Java.
void ReportCandidate(Request& request, const char* source, Geoposition& fix);

}  // namespace orvane
