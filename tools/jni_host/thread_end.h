// Tells which watched threads have ended, after the thread-exit hooks of the
// libraries they ran (pthread keys, fiber-local slots), so that a reader sees
// whether those hooks detached them. On Windows it waits on the threads'
// handles and runs nothing on an ending thread, which would be under the
// loader lock there.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane::fake {

// Arms the note for the calling thread, once; false when the platform refuses.
bool WatchThreadEnd(std::uint64_t serial) noexcept;

// The serials of watched threads that have ended since the last call.
std::vector<std::uint64_t> TakeEndedThreads();

}  // namespace orvane::fake
