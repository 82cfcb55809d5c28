// Allocation failures on demand, for the test build of the library only: the
// library's own operator new fails once the calling thread has made a given
// number of allocations.
#pragma once

namespace orvane::scripted {

// After `allocations` more successful allocations on the calling thread, the
// next one fails (and every later one, until cleared). Negative clears.
void FailAllocationsAfter(long allocations) noexcept;

}  // namespace orvane::scripted
