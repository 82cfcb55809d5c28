// GeoClue's client library, loaded when the first request needs it, so that
// the location library itself loads where GeoClue is not installed; requests
// then end "unavailable".
#pragma once

#include <geoclue.h>

namespace orvane::geoclue {

struct ClientLibrary {
  decltype(&gclue_manager_get_type) manager_get_type;
  decltype(&gclue_manager_proxy_new) manager_proxy_new;
  decltype(&gclue_manager_proxy_new_finish) manager_proxy_new_finish;
  decltype(&gclue_manager_call_get_client) manager_call_get_client;
  decltype(&gclue_manager_call_get_client_finish) manager_call_get_client_finish;
  decltype(&gclue_manager_call_delete_client) manager_call_delete_client;
  decltype(&gclue_client_get_type) client_get_type;
  decltype(&gclue_client_proxy_new) client_proxy_new;
  decltype(&gclue_client_proxy_new_finish) client_proxy_new_finish;
  decltype(&gclue_client_call_start) client_call_start;
  decltype(&gclue_client_call_start_finish) client_call_start_finish;
  decltype(&gclue_client_get_active) client_get_active;
  decltype(&gclue_location_proxy_new) location_proxy_new;
  decltype(&gclue_location_proxy_new_finish) location_proxy_new_finish;
  decltype(&gclue_location_get_latitude) location_get_latitude;
  decltype(&gclue_location_get_longitude) location_get_longitude;
  decltype(&gclue_location_get_altitude) location_get_altitude;
  decltype(&gclue_location_get_accuracy) location_get_accuracy;
  decltype(&gclue_location_get_timestamp) location_get_timestamp;

  GClueManager* AsManager(gpointer object) const {
    return G_TYPE_CHECK_INSTANCE_CAST(object, manager_get_type(), GClueManager);
  }
  GClueClient* AsClient(gpointer object) const {
    return G_TYPE_CHECK_INSTANCE_CAST(object, client_get_type(), GClueClient);
  }
};

// The loaded library, or null when it or one of its functions is missing.
// Loaded once; never unloaded.
const ClientLibrary* LoadClientLibrary() noexcept;

// The library once LoadClientLibrary has succeeded.
const ClientLibrary& Client() noexcept;

}  // namespace orvane::geoclue
