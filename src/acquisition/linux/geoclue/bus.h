// What the loop's clients share of the bus connections: their slots, the
// asynchronous call, and the connections themselves.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdarg>
#include <memory>

#include "acquisition/linux/geoclue/loop_port.h"
#include "acquisition/linux/geoclue/sd_bus_library.h"

namespace orvane::geoclue {

struct SlotRelease {
  void operator()(sd_bus_slot* slot) const noexcept { Sd().slot_unref(slot); }
};
// A pending call or a match; dropping it forgets its callback.
using Slot = std::unique_ptr<sd_bus_slot, SlotRelease>;

// An asynchronous method call on `bus`, counted; false when it could not be
// sent (no bus, or the bus refused it). With `slot` null the reply is ignored.
bool CallAsyncV(LoopPort& port, sd_bus* bus, Slot* slot, const char* destination, const char* path,
                const char* interface, const char* member, sd_bus_message_handler_t callback,
                void* userdata, const char* types, va_list arguments);
bool CallAsync(LoopPort& port, sd_bus* bus, Slot* slot, const char* destination, const char* path,
               const char* interface, const char* member, sd_bus_message_handler_t callback,
               void* userdata, const char* types, ...);

// The loop's bus connections, opened on first use. A connection that fails is
// closed by the loop, which then tells its clients.
class Buses {
 public:
  Buses() = default;
  Buses(const Buses&) = delete;
  Buses& operator=(const Buses&) = delete;
  Buses(Buses&&) = delete;
  Buses& operator=(Buses&&) = delete;

  // The system bus, or null with `error` (an errno value) set.
  virtual sd_bus* SystemBus(int& error) = 0;
  // The session bus, the same way.
  virtual sd_bus* SessionBus(int& error) = 0;

 protected:
  ~Buses() = default;
};

// For a match whose installation may fail unheard: without the name-owner
// match a restart of the service goes unseen until the next request, which is
// no reason to refuse this one.
inline int IgnoreReply(sd_bus_message* /*reply*/, void* /*self*/,
                       sd_bus_error* /*error*/) noexcept {
  return 0;
}

// Runs a C callback's body; nothing may unwind into sd-bus.
template <class Body>
int Guarded(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    // Out of memory on the service thread: that step is dropped; queries
    // still end at their deadlines and the permission request at its bound.
  }
  return 0;
}

}  // namespace orvane::geoclue
