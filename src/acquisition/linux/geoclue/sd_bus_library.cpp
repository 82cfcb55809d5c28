#include "acquisition/linux/geoclue/sd_bus_library.h"

#include <dlfcn.h>

namespace orvane::geoclue {

namespace {

template <class Function>
bool Bind(void* handle, const char* name, Function& function) noexcept {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  return function != nullptr;
}

const SdBus* Load() noexcept {
  void* handle = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return nullptr;
  }
  static SdBus library{};
  SdBus& l = library;
  const bool bound =
      Bind(handle, "sd_bus_open_system", l.open_system) &&
      Bind(handle, "sd_bus_open_user", l.open_user) && Bind(handle, "sd_bus_new", l.bus_new) &&
      Bind(handle, "sd_bus_set_fd", l.set_fd) &&
      Bind(handle, "sd_bus_set_bus_client", l.set_bus_client) &&
      Bind(handle, "sd_bus_negotiate_fds", l.negotiate_fds) &&
      Bind(handle, "sd_bus_start", l.start) && Bind(handle, "sd_bus_is_ready", l.is_ready) &&
      Bind(handle, "sd_bus_get_n_queued_write", l.get_n_queued_write) &&
      Bind(handle, "sd_bus_get_unique_name", l.get_unique_name) &&
      Bind(handle, "sd_bus_flush_close_unref", l.flush_close_unref) &&
      Bind(handle, "sd_bus_is_open", l.is_open) && Bind(handle, "sd_bus_get_fd", l.get_fd) &&
      Bind(handle, "sd_bus_get_events", l.get_events) &&
      Bind(handle, "sd_bus_get_timeout", l.get_timeout) &&
      Bind(handle, "sd_bus_process", l.process) &&
      Bind(handle, "sd_bus_call_method_asyncv", l.call_method_asyncv) &&
      Bind(handle, "sd_bus_add_match_async", l.add_match_async) &&
      Bind(handle, "sd_bus_match_signal_async", l.match_signal_async) &&
      Bind(handle, "sd_bus_slot_unref", l.slot_unref) &&
      Bind(handle, "sd_bus_message_get_error", l.message_get_error) &&
      Bind(handle, "sd_bus_message_get_errno", l.message_get_errno) &&
      Bind(handle, "sd_bus_message_get_sender", l.message_get_sender) &&
      Bind(handle, "sd_bus_message_get_path", l.message_get_path) &&
      Bind(handle, "sd_bus_message_read", l.message_read) &&
      Bind(handle, "sd_bus_message_skip", l.message_skip) &&
      Bind(handle, "sd_bus_message_enter_container", l.message_enter_container) &&
      Bind(handle, "sd_bus_message_exit_container", l.message_exit_container) &&
      Bind(handle, "sd_bus_message_peek_type", l.message_peek_type);
  if (!bound) {
    dlclose(handle);
    return nullptr;
  }
  // The handle stays open: the service thread may run its code at any time.
  return &library;
}

}  // namespace

const SdBus* LoadSdBus() noexcept {
  static const SdBus* const library = Load();
  return library;
}

const SdBus& Sd() noexcept { return *LoadSdBus(); }

}  // namespace orvane::geoclue
