#include "acquisition/linux/geoclue/fix_reader.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "acquisition/linux/geoclue/sd_bus_library.h"

namespace orvane::geoclue {

namespace {

// A variant holding `signature`, read into `values`: 1 when read, 0 with the
// variant skipped when it holds something else, negative on a broken message.
template <class... Values>
int ReadVariant(sd_bus_message* message, const char* signature, Values*... values) {
  const SdBus& sd = Sd();
  char type = 0;
  const char* contents = nullptr;
  int r = sd.message_peek_type(message, &type, &contents);
  if (r <= 0) {
    return r < 0 ? r : -EBADMSG;
  }
  if (type != SD_BUS_TYPE_VARIANT || contents == nullptr || std::strcmp(contents, signature) != 0) {
    r = sd.message_skip(message, "v");
    return r < 0 ? r : 0;
  }
  if ((r = sd.message_enter_container(message, SD_BUS_TYPE_VARIANT, signature)) < 0 ||
      (r = sd.message_read(message, signature, values...)) < 0 ||
      (r = sd.message_exit_container(message)) < 0) {
    return r;
  }
  return 1;
}

}  // namespace

bool ReadFix(sd_bus_message* message, Fix& fix) {
  const SdBus& sd = Sd();
  if (sd.message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) {
    return false;
  }
  bool latitude = false;
  bool longitude = false;
  bool timestamp = false;
  for (;;) {
    int r = sd.message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r < 0) {
      return false;
    }
    if (r == 0) {
      break;
    }
    const char* key = nullptr;
    if (sd.message_read(message, "s", &key) < 0) {
      return false;
    }
    if (std::strcmp(key, "Latitude") == 0) {
      r = ReadVariant(message, "d", &fix.latitude);
      latitude = latitude || r > 0;
    } else if (std::strcmp(key, "Longitude") == 0) {
      r = ReadVariant(message, "d", &fix.longitude);
      longitude = longitude || r > 0;
    } else if (std::strcmp(key, "Accuracy") == 0) {
      r = ReadVariant(message, "d", &fix.accuracy);
    } else if (std::strcmp(key, "Altitude") == 0) {
      r = ReadVariant(message, "d", &fix.altitude);
    } else if (std::strcmp(key, "Timestamp") == 0) {
      std::uint64_t seconds = 0;
      std::uint64_t microseconds = 0;
      r = ReadVariant(message, "(tt)", &seconds, &microseconds);
      if (r > 0) {
        timestamp = true;
        fix.timestamp = ToUniversalTime(seconds, microseconds);
      }
    } else {
      r = sd.message_skip(message, "v");
    }
    if (r < 0 || sd.message_exit_container(message) < 0) {
      return false;
    }
  }
  if (sd.message_exit_container(message) < 0) {
    return false;
  }
  if (!timestamp) {
    fix.timestamp = UniversalNow();  // as GeoClue itself does without a measured time
  }
  // A location object replaced before we read it has no properties left.
  return latitude && longitude;
}

}  // namespace orvane::geoclue
