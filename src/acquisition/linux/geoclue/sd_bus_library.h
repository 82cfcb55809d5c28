// libsystemd's D-Bus client, loaded when the first request needs it, so that
// the location library loads where it is missing; requests then end
// "unavailable". Only the header's types are used at build time.
#pragma once

#include <systemd/sd-bus.h>

namespace orvane::geoclue {

struct SdBus {
  decltype(&sd_bus_open_system) open_system;
  decltype(&sd_bus_open_user) open_user;
  decltype(&sd_bus_new) bus_new;
  decltype(&sd_bus_set_fd) set_fd;
  decltype(&sd_bus_set_bus_client) set_bus_client;
  decltype(&sd_bus_negotiate_fds) negotiate_fds;
  decltype(&sd_bus_start) start;
  decltype(&sd_bus_is_ready) is_ready;
  decltype(&sd_bus_get_n_queued_write) get_n_queued_write;
  decltype(&sd_bus_get_unique_name) get_unique_name;
  decltype(&sd_bus_flush_close_unref) flush_close_unref;
  decltype(&sd_bus_is_open) is_open;
  decltype(&sd_bus_get_fd) get_fd;
  decltype(&sd_bus_get_events) get_events;
  decltype(&sd_bus_get_timeout) get_timeout;
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_call_method_asyncv) call_method_asyncv;
  decltype(&sd_bus_add_match_async) add_match_async;
  decltype(&sd_bus_match_signal_async) match_signal_async;
  decltype(&sd_bus_slot_unref) slot_unref;
  decltype(&sd_bus_message_get_error) message_get_error;
  decltype(&sd_bus_message_get_errno) message_get_errno;
  decltype(&sd_bus_message_get_sender) message_get_sender;
  decltype(&sd_bus_message_get_path) message_get_path;
  decltype(&sd_bus_message_read) message_read;
  decltype(&sd_bus_message_skip) message_skip;
  decltype(&sd_bus_message_enter_container) message_enter_container;
  decltype(&sd_bus_message_exit_container) message_exit_container;
  decltype(&sd_bus_message_peek_type) message_peek_type;
};

// The loaded library, or null when it or one of its functions is missing.
// Loaded once; never unloaded.
const SdBus* LoadSdBus() noexcept;

// The library once LoadSdBus has succeeded.
const SdBus& Sd() noexcept;

}  // namespace orvane::geoclue
