// Calls a function on a thread as it ends, after the thread-exit hooks of the
// libraries it ran (pthread keys and fiber-local slots), so that the function
// sees whether those hooks detached the thread.
#pragma once

#include <cstdint>

namespace orvane::fake {

using ThreadEndFunction = void (*)(std::uint64_t serial);

// Arms the call for the calling thread, once; false when the platform refuses.
bool CallAtThreadEnd(ThreadEndFunction function, std::uint64_t serial) noexcept;

}  // namespace orvane::fake
