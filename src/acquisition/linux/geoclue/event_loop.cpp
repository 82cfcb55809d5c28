#include "acquisition/linux/geoclue/event_loop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <utility>

namespace orvane::geoclue {

bool CallAsyncV(LoopPort& port, sd_bus* bus, Slot* slot, const char* destination, const char* path,
                const char* interface, const char* member, sd_bus_message_handler_t callback,
                void* userdata, const char* types, va_list arguments) {
  if (bus == nullptr) {
    return false;
  }
  sd_bus_slot* made = nullptr;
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
    : port_(port), wakeFd_(wakeFd), geoclue_(*this, port) {}

EventLoop::~EventLoop() { CloseBus(); }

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
  ProcessBus();
  const Clock::time_point now = Clock::now();
  std::optional<LoopPort::Work> work = port_.TakeWork(now, geoclue_.Busy() || reopenAt_);
  if (!work) {
    return false;
  }
  if (Act(*work, now)) {
    return true;  // what they sent is processed before sleeping
  }
  Sleep(work->next);
  return true;
}

void EventLoop::ProcessBus() {
  while (bus_ != nullptr) {
    const int r = Sd().process(bus_, nullptr);
    if (r < 0) {
      LoseBus();
      return;
    }
    if (r == 0) {
      return;
    }
  }
}

// True when it did anything.
bool EventLoop::Act(LoopPort::Work& work, Clock::time_point now) {
  for (Ending& ending : work.due) {
    ending.Run();
  }
  const bool expired = geoclue_.Expire(now);
  if (work.idleDue) {
    geoclue_.StopIdle();
  }
  bool reopen = false;
  if (reopenAt_ && *reopenAt_ <= now) {
    reopenAt_.reset();
    reopen = port_.QueriesUnserved();
  }
  if (work.startWanted || reopen) {
    geoclue_.Start();
  }
  if (bus_ == nullptr && !reopenAt_ && port_.QueriesUnserved()) {
    reopenAt_ = now + kReopenInterval;  // lost, or not there yet
  }
  return work.startWanted || reopen || work.idleDue || expired || !work.due.empty();
}

void EventLoop::Sleep(Clock::time_point next) {
  if (const std::optional<Clock::time_point> deadline = geoclue_.Deadline()) {
    next = std::min(next, *deadline);
  }
  if (reopenAt_) {
    next = std::min(next, *reopenAt_);
  }
  std::array<pollfd, 2> fds{};
  fds[0] = pollfd{wakeFd_, POLLIN, 0};
  nfds_t count = 1;
  if (bus_ != nullptr) {
    const int events = Sd().get_events(bus_);
    if (events < 0) {
      LoseBus();
      return;
    }
    fds[1] = pollfd{Sd().get_fd(bus_), static_cast<short>(events), 0};
    count = 2;
    std::uint64_t busTimeout = 0;
    if (Sd().get_timeout(bus_, &busTimeout) > 0 && busTimeout != UINT64_MAX) {
      next = std::min(next, Clock::time_point(std::chrono::microseconds(busTimeout)));
    }
  }
  int timeoutMs = -1;
  if (next != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
  }
  // The wake fd is drained, or every later poll returns at once.
  if (poll(fds.data(), count, timeoutMs) > 0 && (fds[0].revents & POLLIN) != 0) {
    std::uint64_t wakes = 0;
    (void)!read(wakeFd_, &wakes, sizeof wakes);
  }
}

sd_bus* EventLoop::SystemBus(int& error) {
  if (bus_ != nullptr) {
    return bus_;
  }
  sd_bus* bus = nullptr;
  const int r = Sd().open_system(&bus);
  if (r < 0) {
    error = -r;
    return nullptr;
  }
  bus_ = bus;
  geoclue_.BusOpened(bus_);
  return bus_;
}

void EventLoop::CloseBus() noexcept {
  if (bus_ != nullptr) {
    // Flushed first: a Stop and DeleteClient just sent still reach the daemon.
    // Closed before the client drops its slots, so that dropping them sends
    // nothing: the bus forgets a closed connection's matches by itself.
    Sd().flush_close_unref(std::exchange(bus_, nullptr));
  }
}

// The bus connection failed or closed: everything on it is gone.
void EventLoop::LoseBus() {
  CloseBus();
  geoclue_.BusLost();
}

}  // namespace orvane::geoclue
