/*
 * Opens GeoClue's client library at run time and fills one static table of function pointers from
 * it. The first request for the table does the loading, and its result, success or failure, is
 * kept from then on. The table is handed out only when each listed symbol was found, so callers
 * must have seen a non-null pointer before they use the reference accessor, which does not check.
 */
#include "acquisition/linux/geoclue/client_library.h"

#include <dlfcn.h>

namespace orvane::geoclue {

namespace {

template <class Function>
bool Bind(void* handle, const char* name, Function& function) noexcept {
  // Function is deduced from the table's field, whose type comes from geoclue.h, so no signature
  // is repeated here.
  function = reinterpret_cast<Function>(dlsym(handle, name));
  return function != nullptr;
}

const ClientLibrary* Load() noexcept {
  // RTLD_NOW makes an unresolvable function fail this call rather than a later use.
  void* handle = dlopen("libgeoclue-2.so.0", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return nullptr;
  }
  static ClientLibrary library{};
  ClientLibrary& l = library;
  // The chain stops at the first missing symbol and leaves the later fields null.
  const bool bound =
      Bind(handle, "gclue_manager_get_type", l.manager_get_type) &&
      Bind(handle, "gclue_manager_proxy_new", l.manager_proxy_new) &&
      Bind(handle, "gclue_manager_proxy_new_finish", l.manager_proxy_new_finish) &&
      Bind(handle, "gclue_manager_call_get_client", l.manager_call_get_client) &&
      Bind(handle, "gclue_manager_call_get_client_finish", l.manager_call_get_client_finish) &&
      Bind(handle, "gclue_manager_call_delete_client", l.manager_call_delete_client) &&
      Bind(handle, "gclue_client_get_type", l.client_get_type) &&
      Bind(handle, "gclue_client_proxy_new", l.client_proxy_new) &&
      Bind(handle, "gclue_client_proxy_new_finish", l.client_proxy_new_finish) &&
      Bind(handle, "gclue_client_call_start", l.client_call_start) &&
      Bind(handle, "gclue_client_call_start_finish", l.client_call_start_finish) &&
      Bind(handle, "gclue_client_get_active", l.client_get_active) &&
      Bind(handle, "gclue_location_proxy_new", l.location_proxy_new) &&
      Bind(handle, "gclue_location_proxy_new_finish", l.location_proxy_new_finish) &&
      Bind(handle, "gclue_location_get_latitude", l.location_get_latitude) &&
      Bind(handle, "gclue_location_get_longitude", l.location_get_longitude) &&
      Bind(handle, "gclue_location_get_altitude", l.location_get_altitude) &&
      Bind(handle, "gclue_location_get_accuracy", l.location_get_accuracy) &&
      Bind(handle, "gclue_location_get_timestamp", l.location_get_timestamp);
  // The handle stays open: GLib keeps the library's types registered for the
  // life of the process.
  return bound ? &library : nullptr;
}

}  // namespace

const ClientLibrary* LoadClientLibrary() noexcept {
  // Threads racing here still run Load once.
  static const ClientLibrary* const library = Load();
  return library;
}

const ClientLibrary& Client() noexcept { return *LoadClientLibrary(); }

}  // namespace orvane::geoclue
