#include "acquisition/linux/geoclue/event_loop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <utility>

#include "acquisition/linux/geoclue/bus_connection.h"

namespace orvane::geoclue {

bool CallAsyncV(LoopPort& port, sd_bus* bus, Slot* slot, const char* destination, const char* path,
                const char* interface, const char* member, sd_bus_message_handler_t callback,
                void* userdata, const char* types, va_list arguments) {
  if (bus == nullptr) {
    return false;
  }
  sd_bus_slot* made = nullptr;
  // With no slot asked for, sd-bus itself keeps the pending call; otherwise the call lives as long
  // as the caller's Slot.
  const int r = Sd().call_method_asyncv(bus, slot != nullptr ? &made : nullptr, destination, path,
                                        interface, member, callback, userdata, types, arguments);
  if (r < 0) {
    return false;
  }
  if (slot != nullptr) {
    slot->reset(made);
  }
  port.CountCall();
  return true;
}

bool CallAsync(LoopPort& port, sd_bus* bus, Slot* slot, const char* destination, const char* path,
               const char* interface, const char* member, sd_bus_message_handler_t callback,
               void* userdata, const char* types, ...) {
  va_list arguments;
  va_start(arguments, types);
  const bool sent = CallAsyncV(port, bus, slot, destination, path, interface, member, callback,
                               userdata, types, arguments);
  va_end(arguments);
  return sent;
}

EventLoop::EventLoop(LoopPort& port, int wakeFd) noexcept
    : port_(port), wakeFd_(wakeFd), geoclue_(*this, port, *this), portal_(*this, port, *this) {}

// A destructor's body runs before its members are destroyed, which gives the order CloseBuses
// relies on.
EventLoop::~EventLoop() { CloseBuses(); }

void EventLoop::Run() noexcept {
  for (;;) {
    try {
      if (!Turn()) {
        return;
      }
    } catch (...) {
      // As in Guarded: the next turn goes on.
    }
  }
}

bool EventLoop::Turn() {
  ProcessBuses();
  // Read after the buses were processed and used for the whole turn, so TakeWork and Act judge
  // what is due at the same instant.
  const Clock::time_point now = Clock::now();
  std::optional<LoopPort::Work> work = port_.TakeWork(now, Busy());
  if (!work) {
    return false;
  }
  if (Act(*work, now)) {
    return true;  // what they sent is processed before sleeping
  }
  Sleep(work->next);
  return true;
}

bool EventLoop::Busy() const noexcept {
  return geoclue_.Busy() || portal_.Busy() || reopenAt_.has_value() || !ended_.empty();
}

void EventLoop::ProcessBuses() {
  for (sd_bus** bus : {&system_, &session_}) {
    while (*bus != nullptr) {
      const int r = Sd().process(*bus, nullptr);
      if (r < 0) {
        bus == &system_ ? LoseSystemBus() : LoseSessionBus();
        break;
      }
      if (r == 0) {
        break;
      }
    }
  }
  // Until the bus has answered Hello nothing else is sent: a filtering proxy
  // renumbers the serials of the calls that follow its own, and a call that
  // reached it before that answer would get a reply sd-bus never matches.
  if (system_ != nullptr && !systemReady_ && Sd().is_ready(system_) > 0) {
    systemReady_ = true;
    geoclue_.BusOpened(system_);
  }
  if (session_ != nullptr && !sessionReady_ && Sd().is_ready(session_) > 0) {
    sessionReady_ = true;
    portal_.BusOpened(session_);
  }
}

// True when it did anything.
bool EventLoop::Act(LoopPort::Work& work, Clock::time_point now) {
  const bool anyEnded = !ended_.empty();
  for (const Ended& ended : std::exchange(ended_, {})) {
    HandleEnded(*ended.client, ended.failure, ended.held);
  }
  for (Ending& ending : work.due) {
    ending.Run();
  }
  const bool geoclueExpired = geoclue_.Expire(now);
  const bool expired = portal_.Expire(now) || geoclueExpired;
  if (work.accessAbandoned) {
    portal_.Abandon();
  }
  if (work.idleDue) {
    geoclue_.StopIdle();
    portal_.StopIdle();
  }
  bool reopen = false;
  if (reopenAt_ && *reopenAt_ <= now) {
    reopenAt_.reset();
    reopen = port_.QueriesUnserved();
  }
  if (work.startWanted || reopen) {
    StartClient();
  }
  if (!reopenAt_ && ActiveBusClosed() && port_.QueriesUnserved()) {
    reopenAt_ = now + kReopenInterval;  // lost, or not there yet
  }
  // A start that ended during this turn is taken up by the next, unslept.
  return work.startWanted || reopen || work.idleDue || expired || !work.due.empty() || anyEnded ||
         !ended_.empty();
}

bool EventLoop::ActiveBusClosed() const noexcept {
  return active_ == &portal_ ? session_ == nullptr : system_ == nullptr;
}

// The portal while it holds a session; otherwise GeoClue first.
void EventLoop::StartClient() {
  if (active_ != &portal_ || !portal_.Held()) {
    active_ = &geoclue_;
  }
  active_->Start();
}

void EventLoop::StartEnded(LocationClient& client, std::optional<Outcome> failure) {
  ended_.push_back(Ended{&client, failure, client.Held()});
}

void EventLoop::HandleEnded(LocationClient& client, std::optional<Outcome> failure, bool held) {
  if (&client == &geoclue_ && failure && failure->refusal == Refusal::kNoService) {
    // No GeoClue to reach: the portal answers instead.
    active_ = &portal_;
    portal_.Start();
    return;
  }
  if (port_.AccessAnswered(failure, held)) {
    StartClient();  // they came while this attempt was ending
  }
}

void EventLoop::Sleep(Clock::time_point next) {
  for (const LocationClient* client : {static_cast<const LocationClient*>(&geoclue_),
                                       static_cast<const LocationClient*>(&portal_)}) {
    if (const std::optional<Clock::time_point> deadline = client->Deadline()) {
      next = std::min(next, *deadline);
    }
  }
  if (reopenAt_) {
    next = std::min(next, *reopenAt_);
  }
  // Room for the wake fd and both buses; closed buses are left out and count tells poll how many
  // entries are used.
  std::array<pollfd, 3> fds{};
  fds[0] = pollfd{wakeFd_, POLLIN, 0};
  nfds_t count = 1;
  for (sd_bus* bus : {system_, session_}) {
    if (bus == nullptr) {
      continue;
    }
    const int events = Sd().get_events(bus);
    if (events < 0) {
      bus == system_ ? LoseSystemBus() : LoseSessionBus();
      // Skips the poll, so that the next turn deals at once with whatever the loss left to do.
      return;
    }
    fds[count++] = pollfd{Sd().get_fd(bus), static_cast<short>(events), 0};
    std::uint64_t busTimeout = 0;
    if (Sd().get_timeout(bus, &busTimeout) > 0 && busTimeout != UINT64_MAX) {
      // sd-bus gives an absolute CLOCK_MONOTONIC time, not a span, so it becomes a time point
      // directly; this needs Clock to share that epoch.
      next = std::min(next, Clock::time_point(std::chrono::microseconds(busTimeout)));
    }
  }
  int timeoutMs = -1;
  if (next != Clock::time_point::max()) {
    // Rounded up: with 0.4 ms left, poll waits 1 ms, where 0 would spin until the deadline. A
    // deadline already past gives a negative value, clamped to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
  }
  // The wake fd is drained, or every later poll returns at once.
  if (poll(fds.data(), count, timeoutMs) > 0 && (fds[0].revents & POLLIN) != 0) {
    std::uint64_t wakes = 0;
    (void)!read(wakeFd_, &wakes, sizeof wakes);
  }
}

namespace {

// The connection once the bus has answered its Hello; until then null with
// EINPROGRESS, and the client is told when it is ready (BusOpened).
sd_bus* ReadyBus(BusKind kind, sd_bus*& bus, bool& ready, int& error) {
  if (bus == nullptr) {
    const int r = OpenBus(kind, &bus);
    if (r < 0) {
      bus = nullptr;
      error = -r;
      return nullptr;
    }
    ready = false;
  }
  if (!ready) {
    error = EINPROGRESS;
    return nullptr;
  }
  return bus;
}

}  // namespace

sd_bus* EventLoop::SystemBus(int& error) {
  return ReadyBus(BusKind::kSystem, system_, systemReady_, error);
}

sd_bus* EventLoop::SessionBus(int& error) {
  return ReadyBus(BusKind::kSession, session_, sessionReady_, error);
}

// Flushed first: a Stop and DeleteClient, or a Close, just sent still reach
// the service. Closed before the clients drop their slots, so that dropping
// them sends nothing: the bus forgets a closed connection's matches by itself.
void EventLoop::CloseBuses() noexcept {
  for (sd_bus** bus : {&system_, &session_}) {
    if (*bus != nullptr) {
      Sd().flush_close_unref(std::exchange(*bus, nullptr));
    }
  }
}

// A bus connection failed or closed: everything on it is gone.
void EventLoop::LoseSystemBus() {
  if (system_ != nullptr) {
    Sd().flush_close_unref(std::exchange(system_, nullptr));
  }
  systemReady_ = false;
  geoclue_.BusLost();
}

void EventLoop::LoseSessionBus() {
  if (session_ != nullptr) {
    Sd().flush_close_unref(std::exchange(session_, nullptr));
  }
  sessionReady_ = false;
  portal_.BusLost();
}

}  // namespace orvane::geoclue
