// Live-object counters: they let tests prove that finished requests are freed.
#pragma once

#include <atomic>

namespace orvane {

struct LiveObjects {
  static inline std::atomic<long> requests{0};
  static inline std::atomic<long> tasks{0};
  static inline std::atomic<long> actions{0};
};

}  // namespace orvane
