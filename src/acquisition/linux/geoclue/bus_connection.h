// Opening a bus connection with the authentication taken one line at a time.
//
// sd-bus sends its whole handshake (AUTH, DATA, BEGIN) in one write, before
// the server has answered. The filtering proxy a Flatpak sandbox gets reads
// such a burst, in the versions many hosts still ship, as a message header and
// drops the client. So the library connects the socket itself and speaks the
// handshake with the bus line by line, waiting for each reply. sd-bus cannot
// be told to skip its own handshake on a connected socket, so it is given a
// socket pair whose other end answers that handshake as a server would; once
// it is through, what it wrote after its handshake (its Hello) goes to the
// bus, and the bus's socket takes the place of its end of the pair (dup3 onto
// the same descriptor number). From then on sd-bus reads and writes the bus's
// socket itself: no thread and no copy stand between them.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>

namespace orvane::geoclue {

// The handshake with the bus, and with sd-bus, gets this long in all; the
// service thread waits for it, as for a connect.
inline constexpr std::chrono::milliseconds kHandshakeBound{2000};

enum class BusKind { kSystem, kSession };

// A started connection to the bus named by the usual environment
// (DBUS_SYSTEM_BUS_ADDRESS or its default socket, DBUS_SESSION_BUS_ADDRESS or
// $XDG_RUNTIME_DIR/bus), or a negative errno value. The connection's Hello
// may still be unanswered (sd_bus_is_ready). An address of another transport
// is left to sd-bus.
int OpenBus(BusKind kind, sd_bus** bus) noexcept;

// The same over a socket of a Unix address (`path`, or an abstract name when
// `abstract`); for tests.
int OpenBusAt(const char* path, bool abstract, sd_bus** bus) noexcept;

}  // namespace orvane::geoclue
