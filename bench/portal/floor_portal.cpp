// The least a client of the desktop portal's Location interface does for one
// fix, with sd-bus: open the session bus, CreateSession, subscribe to the
// Response of the coming request, Start, wait for the Response, wait for the
// first LocationUpdated, close the session. It is the floor the library's
// first portal request is measured against, and the environment's own check
// that the portal answers as the tests expect.
//
// usage: floor_portal [--timeout-ms N]
// Prints one line "result WORD" (granted, denied, unavailable, disabled,
// timeout, error), then, for a fix, "times open_us=.. session_us=.. response_us=..
// fix_us=.." measured from before opening the bus. Never prints coordinates.
// Exit status: 0 for a fix, 1 for any other result, 2 for bad usage.
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kLocation = "org.freedesktop.portal.Location";

int64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

struct State {
  int response = -1;  // the Request's answer, once it came
  bool fix = false;
  int64_t responseUs = 0;
  int64_t fixUs = 0;
};

int OnResponse(sd_bus_message* message, void* data, sd_bus_error* /*error*/) {
  auto* state = static_cast<State*>(data);
  uint32_t response = 0;
  if (sd_bus_message_read(message, "u", &response) >= 0) {
    state->response = static_cast<int>(response);
    state->responseUs = NowUs();
  }
  return 0;
}

int OnLocation(sd_bus_message* /*message*/, void* data, sd_bus_error* /*error*/) {
  auto* state = static_cast<State*>(data);
  if (!state->fix) {
    state->fix = true;
    state->fixUs = NowUs();
  }
  return 0;
}

// The part of a portal object path that names the caller: its unique name
// without the colon, dots as underscores.
std::string SenderPart(sd_bus* bus) {
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus, &unique) < 0) {
    return {};
  }
  std::string part(unique + 1);
  for (char& c : part) {
    if (c == '.') {
      c = '_';
    }
  }
  return part;
}

int Finish(const char* result, int status) {
  std::printf("result %s\n", result);
  return status;
}

// The word for a failed call: a locked-down desktop refuses with NotAllowed.
int CallFailed(const char* what, const sd_bus_error& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.message != nullptr ? error.message : error.name);
  if (sd_bus_error_has_name(&error, "org.freedesktop.portal.Error.NotAllowed")) {
    return Finish("disabled", 1);
  }
  if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
      sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
      sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD) ||
      sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_OBJECT)) {
    return Finish("unavailable", 1);
  }
  return Finish("error", 1);
}

}  // namespace

int main(int argc, char** argv) {
  long timeoutMs = 10'000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--timeout-ms") == 0 && i + 1 < argc) {
      timeoutMs = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: floor_portal [--timeout-ms N]\n");
      return 2;
    }
  }

  const int64_t began = NowUs();
  const int64_t deadline = began + timeoutMs * 1000;
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_user(&bus); r < 0) {
    std::fprintf(stderr, "session bus: %s\n", std::strerror(-r));
    return Finish("unavailable", 1);
  }
  const int64_t openedUs = NowUs();
  const std::string sender = SenderPart(bus);
  const std::string token = "floor" + std::to_string(getpid());
  State state;

  // CreateSession(a{sv}) -> o
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kPortal, kPath, kLocation, "CreateSession", &error, &reply,
                             "a{sv}", 1, "session_handle_token", "s", token.c_str());
  if (r < 0) {
    const int status = CallFailed("CreateSession", error);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return status;
  }
  const char* session = nullptr;
  sd_bus_message_read(reply, "o", &session);
  const std::string sessionPath = session != nullptr ? session : "";
  sd_bus_message_unref(reply);
  const int64_t sessionUs = NowUs();

  // The answer comes on a path we can name beforehand: subscribe first.
  const std::string requestPath = std::string(kPath) + "/request/" + sender + "/" + token;
  sd_bus_slot* responseSlot = nullptr;
  sd_bus_slot* locationSlot = nullptr;
  sd_bus_match_signal(bus, &responseSlot, kPortal, requestPath.c_str(),
                      "org.freedesktop.portal.Request", "Response", &OnResponse, &state);
  sd_bus_match_signal(bus, &locationSlot, kPortal, kPath, kLocation, "LocationUpdated", &OnLocation,
                      &state);

  // Start(o, s, a{sv}) -> o
  r = sd_bus_call_method(bus, kPortal, kPath, kLocation, "Start", &error, &reply, "osa{sv}",
                         sessionPath.c_str(), "", 1, "handle_token", "s", token.c_str());
  if (r < 0) {
    const int status = CallFailed("Start", error);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return status;
  }
  sd_bus_message_unref(reply);

  while ((state.response < 0 || (state.response == 0 && !state.fix)) && NowUs() < deadline) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      std::fprintf(stderr, "bus: %s\n", std::strerror(-r));
      break;
    }
    if (r == 0) {
      const int64_t left = deadline - NowUs();
      sd_bus_wait(bus, left > 0 ? static_cast<uint64_t>(left) : 0);
    }
  }
  const char* result = "timeout";
  int status = 1;
  if (state.response == 0 && state.fix) {
    result = "granted";
    status = 0;
  } else if (state.response == 1) {
    result = "denied";
  } else if (state.response == 2) {
    result = "unavailable";
  } else if (state.response > 2) {
    result = "error";
  }
  // After a refusal the portal has closed the session itself.
  if (state.response <= 0) {
    sd_bus_error closeError = SD_BUS_ERROR_NULL;
    sd_bus_call_method(bus, kPortal, sessionPath.c_str(), "org.freedesktop.portal.Session", "Close",
                       &closeError, nullptr, "");
    sd_bus_error_free(&closeError);
  }
  sd_bus_slot_unref(responseSlot);
  sd_bus_slot_unref(locationSlot);
  sd_bus_flush_close_unref(bus);
  std::printf("result %s\n", result);
  if (status == 0) {
    std::printf("times open_us=%lld session_us=%lld response_us=%lld fix_us=%lld\n",
                static_cast<long long>(openedUs - began), static_cast<long long>(sessionUs - began),
                static_cast<long long>(state.responseUs - began),
                static_cast<long long>(state.fixUs - began));
  }
  return status;
}
