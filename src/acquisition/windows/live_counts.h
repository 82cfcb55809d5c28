// Live counts of the adapter's own COM objects and strings. The test build of
// the DLL exports them, so every test case can show that it gave all back.
#pragma once

#include <atomic>

namespace orvane::live_counts {

inline std::atomic<long> handlers{0};
inline std::atomic<long> strings{0};

}  // namespace orvane::live_counts
