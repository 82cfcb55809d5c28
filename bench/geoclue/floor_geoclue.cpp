// The least a client of GeoClue does for one fix, with sd-bus alone: open the
// system bus, GetClient, then (sent together) the LocationUpdated match,
// DesktopId, the accuracy and Start, wait for the first LocationUpdated, read
// its Location's properties. It is the floor the library's first request is
// measured against.
//
// usage: floor_geoclue
// Prints "times open_us=.. client_us=.. started_us=.. fix_us=.." measured from
// before opening the bus, or "result WORD" on failure. Never prints
// coordinates. Exit status 0 for a fix.
#include <systemd/sd-bus.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kName = "org.freedesktop.GeoClue2";
constexpr const char* kClient = "org.freedesktop.GeoClue2.Client";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

int64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

struct State {
  sd_bus* bus = nullptr;
  std::string owner;
  std::string path;
  int64_t clientUs = 0;
  int64_t startedUs = 0;
  int64_t fixUs = 0;
  bool failed = false;
};

int OnProperties(sd_bus_message* reply, void* data, sd_bus_error* /*error*/) {
  auto* state = static_cast<State*>(data);
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    return 0;  // replaced before we asked: the next one follows
  }
  state->fixUs = NowUs();
  return 0;
}

int OnLocationUpdated(sd_bus_message* message, void* data, sd_bus_error* /*error*/) {
  auto* state = static_cast<State*>(data);
  const char* oldPath = nullptr;
  const char* newPath = nullptr;
  if (sd_bus_message_read(message, "oo", &oldPath, &newPath) < 0) {
    return 0;
  }
  sd_bus_call_method_async(state->bus, nullptr, state->owner.c_str(), newPath, kProperties,
                           "GetAll", &OnProperties, state, "s",
                           "org.freedesktop.GeoClue2.Location");
  return 0;
}

int OnStarted(sd_bus_message* reply, void* data, sd_bus_error* /*error*/) {
  auto* state = static_cast<State*>(data);
  state->failed = state->failed || sd_bus_message_is_method_error(reply, nullptr);
  state->startedUs = NowUs();
  return 0;
}

int OnClient(sd_bus_message* reply, void* data, sd_bus_error* /*error*/) {
  auto* state = static_cast<State*>(data);
  const char* path = nullptr;
  if (sd_bus_message_is_method_error(reply, nullptr) ||
      sd_bus_message_read(reply, "o", &path) < 0) {
    state->failed = true;
    return 0;
  }
  state->clientUs = NowUs();
  state->path = path;
  state->owner = sd_bus_message_get_sender(reply);
  const char* owner = state->owner.c_str();
  const char* client = state->path.c_str();
  if (sd_bus_match_signal_async(state->bus, nullptr, owner, client, kClient, "LocationUpdated",
                                &OnLocationUpdated, nullptr, state) < 0 ||
      sd_bus_call_method_async(state->bus, nullptr, owner, client, kProperties, "Set", nullptr,
                               nullptr, "ssv", kClient, "DesktopId", "s", "orvane-location") < 0 ||
      sd_bus_call_method_async(state->bus, nullptr, owner, client, kProperties, "Set", nullptr,
                               nullptr, "ssv", kClient, "RequestedAccuracyLevel", "u", 8U) < 0 ||
      sd_bus_call_method_async(state->bus, nullptr, owner, client, kClient, "Start", &OnStarted,
                               state, "") < 0) {
    state->failed = true;
  }
  return 0;
}

}  // namespace

int main() {
  State state;
  const int64_t begin = NowUs();
  if (sd_bus_open_system(&state.bus) < 0) {
    std::puts("result unavailable");
    return 1;
  }
  const int64_t openUs = NowUs();
  if (sd_bus_call_method_async(state.bus, nullptr, kName, "/org/freedesktop/GeoClue2/Manager",
                               "org.freedesktop.GeoClue2.Manager", "GetClient", &OnClient, &state,
                               "") < 0) {
    std::puts("result error");
    return 1;
  }
  const int64_t deadline = begin + 30'000'000;
  while (state.fixUs == 0 && !state.failed && NowUs() < deadline) {
    const int r = sd_bus_process(state.bus, nullptr);
    if (r < 0) {
      state.failed = true;
    } else if (r == 0) {
      sd_bus_wait(state.bus, 100'000);
    }
  }
  if (state.fixUs == 0) {
    std::puts(state.failed ? "result error" : "result timeout");
    return 1;
  }
  std::printf(
      "times open_us=%lld client_us=%lld started_us=%lld fix_us=%lld\n",
      static_cast<long long>(openUs - begin), static_cast<long long>(state.clientUs - begin),
      static_cast<long long>(state.startedUs - begin), static_cast<long long>(state.fixUs - begin));
  // The client is deleted with the connection: GeoClue drops a peer's clients when it leaves.
  sd_bus_flush_close_unref(state.bus);
  return 0;
}
