// Notes that a thread has ended, after the thread-exit hooks of the libraries
// it ran (pthread keys and fiber-local slots), so that a reader sees whether
// those hooks detached it. On Windows the note is taken under the loader lock:
// it takes no lock and allocates nothing there.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane::fake {

// Arms the note for the calling thread, once; false when the platform refuses.
bool WatchThreadEnd(std::uint64_t serial) noexcept;

// The serials of watched threads that have ended since the last call.
std::vector<std::uint64_t> TakeEndedThreads();

}  // namespace orvane::fake
