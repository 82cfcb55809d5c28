#include "acquisition/linux/geoclue/geoclue_service.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acquisition/linux/geoclue/sd_bus_library.h"
#include "acquisition/linux/thread_pool.h"
#include "common/no_destructor.h"

namespace orvane::geoclue {

namespace {

constexpr const char* kBusName = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kManagerInterface = "org.freedesktop.GeoClue2.Manager";
constexpr const char* kClientInterface = "org.freedesktop.GeoClue2.Client";
constexpr const char* kLocationInterface = "org.freedesktop.GeoClue2.Location";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// Only the bus itself may tell us who owns GeoClue's name.
constexpr const char* kOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.GeoClue2'";
constexpr const char* kThreadName = "orvane-geoclue";

using Clock = ArrivalClock;

class Service;
Service& TheService();

// --- values of one fix -----------------------------------------------------

class Point final : public Geopoint {
 public:
  explicit Point(const Fix& fix) noexcept : position_{fix.latitude, fix.longitude, fix.altitude} {}
  BasicGeoposition Position() override { return position_; }

 private:
  BasicGeoposition position_;
};

class Coordinate final : public Geocoordinate {
 public:
  explicit Coordinate(const Fix& fix) noexcept : fix_(fix) {}
  UniversalTime Timestamp() override { return fix_.timestamp; }
  double Accuracy() override { return fix_.accuracy; }
  std::shared_ptr<Geopoint> Point() override { return std::make_shared<geoclue::Point>(fix_); }

 private:
  Fix fix_;
};

class Position final : public Geoposition {
 public:
  explicit Position(const Fix& fix) noexcept : fix_(fix) {}
  std::shared_ptr<Geocoordinate> Coordinate() override {
    return std::make_shared<geoclue::Coordinate>(fix_);
  }
  [[nodiscard]] const Fix& fix() const noexcept { return fix_; }

 private:
  Fix fix_;
};

// --- operations --------------------------------------------------------------

// A handler taken out of its operation, with the operation kept alive until
// the handler has run.
struct Ending {
  std::shared_ptr<AsyncInfo> operation;
  CompletionHandler handler;
  AsyncStatus status = AsyncStatus::Started;

  void Run() noexcept {
    if (handler) {
      try {
        handler(status);
      } catch (...) {
        // A handler that fails has nobody to tell.
      }
    }
  }
};

// State shared by both kinds of operation, guarded by the service's mutex.
template <class TResult>
class Operation : public AsyncOperation<TResult> {
 public:
  explicit Operation(std::mutex& mutex) noexcept : mutex_(mutex) {}

  [[nodiscard]] AsyncStatus Status() const override {
    const std::scoped_lock lock(mutex_);
    return status_;
  }

  void SetCompleted(CompletionHandler handler) override {
    std::unique_lock lock(mutex_);
    if (handlerSet_) {
      ThrowHResult(kIllegalDelegateAssignment);
    }
    handlerSet_ = true;
    if (status_ == AsyncStatus::Started) {
      handler_ = std::move(handler);
      return;
    }
    const AsyncStatus status = status_;
    lock.unlock();
    handler(status);
  }

  TResult GetResults() override {
    const std::scoped_lock lock(mutex_);
    switch (status_) {
      case AsyncStatus::Completed:
        return result_;
      case AsyncStatus::Canceled:
        ThrowHResult(kErrorCancelled);
      case AsyncStatus::Error:
        ThrowHResult(failure_);
      case AsyncStatus::Started:
        break;
    }
    ThrowHResult(kIllegalMethodCall);
  }

  HResult Cancel() noexcept override {
    Ending ending;
    {
      const std::scoped_lock lock(mutex_);
      if (status_ != AsyncStatus::Started) {
        return kOk;
      }
      ending = EndLocked(AsyncStatus::Canceled, TResult{}, kOk);
    }
    ending.Run();
    return kOk;
  }

  // With the mutex held.
  [[nodiscard]] bool StartedLocked() const noexcept { return status_ == AsyncStatus::Started; }

  // With the mutex held: leaves Started; the caller runs the returned ending
  // once the mutex is released.
  Ending EndLocked(AsyncStatus status, TResult result, HResult failure) noexcept {
    status_ = status;
    result_ = std::move(result);
    failure_ = failure;
    OnEndedLocked();
    return Ending{SharedSelf(), std::move(handler_), status};
  }

 protected:
  virtual void OnEndedLocked() noexcept {}
  virtual std::shared_ptr<AsyncInfo> SharedSelf() noexcept = 0;

 private:
  std::mutex& mutex_;
  AsyncStatus status_ = AsyncStatus::Started;
  TResult result_{};
  HResult failure_ = kOk;
  CompletionHandler handler_;
  bool handlerSet_ = false;
};

class AccessOp final : public Operation<AccessStatus>,
                       public std::enable_shared_from_this<AccessOp> {
 public:
  explicit AccessOp(std::mutex& mutex) noexcept : Operation(mutex) {}

 private:
  void OnEndedLocked() noexcept override;
  std::shared_ptr<AsyncInfo> SharedSelf() noexcept override { return weak_from_this().lock(); }

  friend class Service;
  bool leased_ = false;
};

class PositionOp final : public Operation<std::shared_ptr<Geoposition>>,
                         public std::enable_shared_from_this<PositionOp> {
 public:
  PositionOp(std::mutex& mutex, Clock::time_point start, TimeSpan maximumAge,
             Clock::time_point deadline) noexcept
      : Operation(mutex), start_(start), maximumAge_(maximumAge), deadline_(deadline) {}

  [[nodiscard]] bool Accepts(const Fix& fix) const noexcept {
    return geoclue::Accepts(start_, maximumAge_, fix);
  }

 private:
  void OnEndedLocked() noexcept override;
  std::shared_ptr<AsyncInfo> SharedSelf() noexcept override { return weak_from_this().lock(); }

  friend class Service;
  friend class Connection;
  const Clock::time_point start_;
  const TimeSpan maximumAge_;
  const Clock::time_point deadline_;
  std::uint64_t id_ = 0;  // while waiting; 0 for none
};

class GeoClueGeolocator final : public Geolocator {
 public:
  GeoClueGeolocator();
  GeoClueGeolocator(const GeoClueGeolocator&) = delete;
  GeoClueGeolocator& operator=(const GeoClueGeolocator&) = delete;
  GeoClueGeolocator(GeoClueGeolocator&&) = delete;
  GeoClueGeolocator& operator=(GeoClueGeolocator&&) = delete;
  ~GeoClueGeolocator() override;

  PositionStatus LocationStatus() override;
  std::shared_ptr<PositionOperation> GetGeopositionAsync(TimeSpan maximumAge,
                                                         TimeSpan timeout) override;
};

Clock::time_point DeadlineAfter(TimeSpan timeout) noexcept {
  const Clock::time_point now = Clock::now();
  if (timeout <= 0) {
    return now;
  }
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  const auto room = std::chrono::duration_cast<Ticks>(Clock::time_point::max() - now).count();
  if (timeout >= room) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(Ticks(timeout));
}

void RunOnPool(Ending ending) noexcept {
  if (!ending.handler) {
    return;
  }
  Ending* work = nullptr;
  try {
    work = new Ending(std::move(ending));
  } catch (...) {
    ending.Run();
    return;
  }
  const HResult hr = ThreadPool::Shared().Submit(
      [](void* context) {
        const std::unique_ptr<Ending> owned(static_cast<Ending*>(context));
        owned->Run();
      },
      work);
  if (Failed(hr)) {
    const std::unique_ptr<Ending> owned(work);
    owned->Run();
  }
}

// --- the service: what every thread shares -----------------------------------

class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  Service(Service&&) = delete;
  Service& operator=(Service&&) = delete;
  ~Service() = default;

  std::shared_ptr<AccessOperation> RequestAccess();
  void AddGeolocator() noexcept;
  void ReleaseGeolocator() noexcept;
  PositionStatus LocationStatus();
  std::shared_ptr<PositionOperation> Query(TimeSpan maximumAge, TimeSpan timeout);

  void ReleaseLeaseLocked() noexcept;
  void ForgetQueryLocked(const PositionOp& op) noexcept;

  Counters GetCounters() const noexcept {
    return Counters{callsSent_.load(), fixesReceived_.load(), threadsStarted_.load()};
  }

 private:
  void EnsureThreadLocked();
  void WakeLocked() noexcept;

  // Shared with every thread, under mutex_.
  std::mutex mutex_;
  bool threadRunning_ = false;
  int wakeFd_ = -1;  // the running service thread's
  bool startWanted_ = false;
  bool clientActive_ = false;
  bool disabled_ = false;
  long leases_ = 0;
  std::optional<Clock::time_point> idleAt_;
  std::shared_ptr<Position> latest_;
  std::vector<std::shared_ptr<AccessOp>> permissionWaiters_;
  std::map<std::uint64_t, std::shared_ptr<PositionOp>> queries_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
  std::uint64_t lastQueryId_ = 0;

  std::atomic<std::uint64_t> callsSent_{0};
  std::atomic<std::uint64_t> fixesReceived_{0};
  std::atomic<std::uint64_t> threadsStarted_{0};

  friend class AccessOp;
  friend class PositionOp;
  friend class Connection;
};

Service& TheService() {
  static NoDestructor<Service> service;
  return service.get();
}

void AccessOp::OnEndedLocked() noexcept {
  if (leased_) {
    leased_ = false;
    TheService().ReleaseLeaseLocked();
  }
}

void PositionOp::OnEndedLocked() noexcept { TheService().ForgetQueryLocked(*this); }

// --- the service thread's own: the bus and the client -------------------------

struct SlotRelease {
  void operator()(sd_bus_slot* slot) const noexcept { Sd().slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotRelease>;

// The steps of a start of the client that answer separately; the first
// failure in this order is the start's outcome.
enum Step : std::size_t { kMatchStep, kDesktopIdStep, kAccuracyStep, kStartStep, kSteps };

// Lives on the service thread's stack, for as long as the thread runs; no
// other thread touches it.
class Connection {
 public:
  explicit Connection(Service& service) noexcept : service_(service) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&&) = delete;
  Connection& operator=(Connection&&) = delete;
  ~Connection() { CloseBus(); }

  // Until nothing needs the thread.
  void Run(int wakeFd) noexcept;

 private:
  struct PendingFix {
    Connection* connection;
    Clock::time_point arrival;
    Slot slot;
  };

  // One turn of the loop; false once the thread may end.
  bool Turn(int wakeFd);
  void ProcessBus();
  void CloseBus() noexcept;
  void LoseBus();

  void StartClient();
  bool OpenBus();
  bool Call(Slot* slot, const char* destination, const char* path, const char* interface,
            const char* member, sd_bus_message_handler_t callback, void* userdata,
            const char* types, ...);
  void SendConfiguration();
  void SendStart();
  void StepAnswered(Step step, sd_bus_message* reply);
  void FinishStartup(std::optional<Outcome> failure);
  Outcome FailureOf(sd_bus_message* reply) const;
  void DropClient();
  void ForgetClient();
  void StopIdleClient();
  void RecoverLocked(std::unique_lock<std::mutex>& lock);
  void DeliverFix(const Fix& fix);

  static int OnOwnerChanged(sd_bus_message* message, void* self, sd_bus_error* error) noexcept;
  static int OnOwnerMatch(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int OnGotClient(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int OnMatchInstalled(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int OnDesktopIdSet(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int OnAccuracySet(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int OnStarted(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int OnLocationUpdated(sd_bus_message* message, void* self, sd_bus_error* error) noexcept;
  static int OnFixProperties(sd_bus_message* reply, void* pending, sd_bus_error* error) noexcept;

  Service& service_;
  sd_bus* bus_ = nullptr;
  Slot ownerMatch_;
  Slot locationMatch_;
  std::string clientPath_;  // empty while we have no client
  std::string owner_;       // GeoClue's unique name: the only sender we take its signals from
  std::list<PendingFix> pendingFixes_;

  bool starting_ = false;
  bool ownerChangedWhileStarting_ = false;
  Clock::time_point startupDeadline_{};
  std::array<Slot, kSteps> startupSlots_;
  std::size_t repliesLeft_ = 0;
  std::array<std::optional<Outcome>, kSteps> stepFailures_;
};

// Runs a C callback's body; nothing may unwind into sd-bus.
template <class Body>
int Guarded(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    // Out of memory on the service thread: that step is dropped; queries
    // still end at their deadlines and the permission request at its bound.
  }
  return 0;
}

void Connection::Run(int wakeFd) noexcept {
  for (;;) {
    try {
      if (!Turn(wakeFd)) {
        return;
      }
    } catch (...) {
      // As in Guarded: the next turn goes on.
    }
  }
}

bool Connection::Turn(int wakeFd) {
  ProcessBus();
  bool start = false;
  bool idleDue = false;
  bool timedOut = false;
  std::vector<Ending> due;
  Clock::time_point next = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  {
    const std::scoped_lock lock(service_.mutex_);
    start = std::exchange(service_.startWanted_, false);
    while (!service_.deadlines_.empty() && service_.deadlines_.begin()->first <= now) {
      const std::shared_ptr<PositionOp> op =
          service_.queries_.at(service_.deadlines_.begin()->second);
      // Ending it takes it off both lists.
      due.push_back(op->EndLocked(AsyncStatus::Error, nullptr, kAnswerTimeout));
    }
    if (service_.idleAt_ && *service_.idleAt_ <= now) {
      service_.idleAt_.reset();
      idleDue = service_.leases_ == 0 && service_.permissionWaiters_.empty();
    }
    timedOut = starting_ && startupDeadline_ <= now;
    if (!start && due.empty() && !idleDue && !timedOut && !starting_ && clientPath_.empty() &&
        service_.permissionWaiters_.empty() && service_.queries_.empty()) {
      // Nothing left for this thread: the next request makes another.
      service_.threadRunning_ = false;
      service_.wakeFd_ = -1;
      service_.clientActive_ = false;
      return false;
    }
    if (!service_.deadlines_.empty()) {
      next = service_.deadlines_.begin()->first;
    }
    if (service_.idleAt_) {
      next = std::min(next, *service_.idleAt_);
    }
  }
  for (Ending& ending : due) {
    ending.Run();
  }
  if (timedOut) {
    FinishStartup(Outcome{Refusal::kFailed, kAnswerTimeout});
  }
  if (idleDue) {
    StopIdleClient();
  }
  if (start) {
    StartClient();
  }
  if (start || idleDue || timedOut || !due.empty()) {
    return true;  // what they sent is processed before sleeping
  }
  if (starting_) {
    next = std::min(next, startupDeadline_);
  }

  std::array<pollfd, 2> fds{};
  fds[0] = pollfd{wakeFd, POLLIN, 0};
  nfds_t count = 1;
  if (bus_ != nullptr) {
    const int events = Sd().get_events(bus_);
    if (events < 0) {
      LoseBus();
      return true;
    }
    fds[1] = pollfd{Sd().get_fd(bus_), static_cast<short>(events), 0};
    count = 2;
    std::uint64_t busTimeout = 0;
    if (Sd().get_timeout(bus_, &busTimeout) > 0 && busTimeout != UINT64_MAX) {
      const auto busAt = Clock::time_point(std::chrono::microseconds(busTimeout));
      next = std::min(next, busAt);
    }
  }
  int timeoutMs = -1;
  if (next != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
  }
  if (poll(fds.data(), count, timeoutMs) > 0 && (fds[0].revents & POLLIN) != 0) {
    std::uint64_t wakes = 0;
    (void)!read(wakeFd, &wakes, sizeof wakes);
  }
  return true;
}

void Connection::ProcessBus() {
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

void Connection::CloseBus() noexcept {
  if (bus_ != nullptr) {
    // Flushed first: a Stop and DeleteClient just sent still reach the daemon.
    // Closed before the slots go, so that dropping them sends nothing: the
    // bus forgets a closed connection's matches by itself.
    Sd().flush_close_unref(std::exchange(bus_, nullptr));
  }
  pendingFixes_.clear();
  locationMatch_.reset();
  ownerMatch_.reset();
  for (Slot& slot : startupSlots_) {
    slot.reset();
  }
}

// The bus connection failed or closed: everything on it is gone.
void Connection::LoseBus() {
  CloseBus();
  DropClient();
  if (starting_) {
    FinishStartup(ClassifyErrno(ECONNRESET));
  }
}

bool Connection::OpenBus() {
  sd_bus* bus = nullptr;
  const int r = Sd().open_system(&bus);
  if (r < 0) {
    FinishStartup(ClassifyErrno(-r));
    return false;
  }
  bus_ = bus;
  sd_bus_slot* slot = nullptr;
  if (Sd().add_match_async(bus_, &slot, kOwnerMatch, &Connection::OnOwnerChanged,
                           &Connection::OnOwnerMatch, this) >= 0) {
    ownerMatch_.reset(slot);
    service_.callsSent_.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

bool Connection::Call(Slot* slot, const char* destination, const char* path, const char* interface,
                      const char* member, sd_bus_message_handler_t callback, void* userdata,
                      const char* types, ...) {
  if (bus_ == nullptr) {
    return false;
  }
  sd_bus_slot* made = nullptr;
  int r = 0;
  va_list arguments;
  va_start(arguments, types);
  r = Sd().call_method_asyncv(bus_, slot != nullptr ? &made : nullptr, destination, path, interface,
                              member, callback, userdata, types, arguments);
  va_end(arguments);
  if (r < 0) {
    return false;
  }
  if (slot != nullptr) {
    slot->reset(made);
  }
  service_.callsSent_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// --- starting the client ------------------------------------------------------

void Connection::StartClient() {
  if (starting_) {
    return;  // the running attempt answers every waiter
  }
  {
    const std::scoped_lock lock(service_.mutex_);
    if (service_.clientActive_ && service_.permissionWaiters_.empty()) {
      return;
    }
  }
  if (bus_ == nullptr && !OpenBus()) {
    return;
  }
  starting_ = true;
  ownerChangedWhileStarting_ = false;
  startupDeadline_ = Clock::now() + kAnswerBound;
  stepFailures_ = {};
  if (!clientPath_.empty()) {
    repliesLeft_ = 1;
    SendStart();
    return;
  }
  if (!Call(&startupSlots_[kStartStep], kBusName, kManagerPath, kManagerInterface, "GetClient",
            &Connection::OnGotClient, this, "")) {
    FinishStartup(ClassifyErrno(ENOTCONN));
  }
}

int Connection::OnGotClient(sd_bus_message* reply, void* self, sd_bus_error* /*error*/) noexcept {
  return Guarded([&] {
    auto* connection = static_cast<Connection*>(self);
    connection->startupSlots_[kStartStep].reset();
    if (Sd().message_get_error(reply) != nullptr) {
      connection->FinishStartup(connection->FailureOf(reply));
      return;
    }
    const char* path = nullptr;
    const char* sender = Sd().message_get_sender(reply);
    if (Sd().message_read(reply, "o", &path) < 0 || sender == nullptr) {
      connection->FinishStartup(Outcome{Refusal::kFailed, kServiceFailure});
      return;
    }
    connection->clientPath_ = path;
    connection->owner_ = sender;
    connection->SendConfiguration();
  });
}

// Sent together: the daemon handles one peer's calls in order, so the match
// is in place before Start and the properties are set before it.
void Connection::SendConfiguration() {
  repliesLeft_ = kSteps;
  sd_bus_slot* slot = nullptr;
  if (Sd().match_signal_async(bus_, &slot, nullptr, clientPath_.c_str(), kClientInterface,
                              "LocationUpdated", &Connection::OnLocationUpdated,
                              &Connection::OnMatchInstalled, this) < 0) {
    FinishStartup(Outcome{Refusal::kFailed, kServiceFailure});
    return;
  }
  locationMatch_.reset(slot);
  service_.callsSent_.fetch_add(1, std::memory_order_relaxed);
  const bool sent = Call(&startupSlots_[kDesktopIdStep], owner_.c_str(), clientPath_.c_str(),
                         kPropertiesInterface, "Set", &Connection::OnDesktopIdSet, this, "ssv",
                         kClientInterface, "DesktopId", "s", kDesktopId) &&
                    Call(&startupSlots_[kAccuracyStep], owner_.c_str(), clientPath_.c_str(),
                         kPropertiesInterface, "Set", &Connection::OnAccuracySet, this, "ssv",
                         kClientInterface, "RequestedAccuracyLevel", "u", kAccuracyExact);
  if (!sent) {
    FinishStartup(ClassifyErrno(ENOTCONN));
    return;
  }
  SendStart();
}

void Connection::SendStart() {
  if (!Call(&startupSlots_[kStartStep], owner_.c_str(), clientPath_.c_str(), kClientInterface,
            "Start", &Connection::OnStarted, this, "")) {
    FinishStartup(ClassifyErrno(ENOTCONN));
  }
}

int Connection::OnMatchInstalled(sd_bus_message* reply, void* self,
                                 sd_bus_error* /*error*/) noexcept {
  return Guarded([&] { static_cast<Connection*>(self)->StepAnswered(kMatchStep, reply); });
}

int Connection::OnDesktopIdSet(sd_bus_message* reply, void* self,
                               sd_bus_error* /*error*/) noexcept {
  return Guarded([&] { static_cast<Connection*>(self)->StepAnswered(kDesktopIdStep, reply); });
}

int Connection::OnAccuracySet(sd_bus_message* reply, void* self, sd_bus_error* /*error*/) noexcept {
  return Guarded([&] { static_cast<Connection*>(self)->StepAnswered(kAccuracyStep, reply); });
}

int Connection::OnStarted(sd_bus_message* reply, void* self, sd_bus_error* /*error*/) noexcept {
  return Guarded([&] { static_cast<Connection*>(self)->StepAnswered(kStartStep, reply); });
}

void Connection::StepAnswered(Step step, sd_bus_message* reply) {
  if (step != kMatchStep) {
    startupSlots_[step].reset();
  }
  if (!starting_) {
    return;  // a match installed after its start had ended
  }
  if (Sd().message_get_error(reply) != nullptr) {
    stepFailures_[step] = FailureOf(reply);
  }
  if (--repliesLeft_ > 0) {
    return;
  }
  for (const std::optional<Outcome>& failure : stepFailures_) {
    if (failure) {
      FinishStartup(failure);
      return;
    }
  }
  FinishStartup(std::nullopt);
}

Outcome Connection::FailureOf(sd_bus_message* reply) const {
  if (bus_ == nullptr || Sd().is_open(bus_) <= 0) {
    return ClassifyErrno(ECONNRESET);  // sd-bus fails what was in flight when the bus went
  }
  const sd_bus_error* error = Sd().message_get_error(reply);
  if (error == nullptr || error->name == nullptr) {
    return Outcome{Refusal::kFailed, kServiceFailure};
  }
  return ClassifyError(error->name, error->message != nullptr ? error->message : "");
}

void Connection::FinishStartup(std::optional<Outcome> failure) {
  starting_ = false;
  for (Slot& slot : startupSlots_) {
    slot.reset();
  }
  if (failure && failure->refusal == Refusal::kFailed) {
    // Maybe a client of a daemon that has gone: ask for a new one next time.
    DropClient();
  }
  AsyncStatus status = AsyncStatus::Completed;
  AccessStatus answer = AccessStatus::Allowed;
  HResult code = kOk;
  std::vector<std::shared_ptr<AccessOp>> waiters;
  std::vector<Ending> endings;
  {
    std::unique_lock lock(service_.mutex_);
    waiters.swap(service_.permissionWaiters_);
    if (!failure) {
      service_.clientActive_ = true;
      service_.disabled_ = false;
    } else {
      service_.clientActive_ = false;
      switch (failure->refusal) {
        case Refusal::kDisabled:
          service_.disabled_ = true;  // allowed, and the geolocator reports Disabled
          break;
        case Refusal::kDenied:
          answer = AccessStatus::Denied;
          break;
        case Refusal::kFailed:
          status = AsyncStatus::Error;
          answer = AccessStatus::Unspecified;
          code = failure->code;
          break;
      }
    }
    endings.reserve(waiters.size());
    for (const auto& op : waiters) {
      if (op->StartedLocked()) {
        endings.push_back(op->EndLocked(status, answer, code));
      }
    }
    if (service_.leases_ == 0 && !clientPath_.empty()) {
      service_.idleAt_ = Clock::now() + kIdleStop;
    }
    if (failure && std::exchange(ownerChangedWhileStarting_, false)) {
      // GeoClue came back while this attempt talked to the one that left.
      RecoverLocked(lock);
    }
  }
  for (Ending& ending : endings) {
    RunOnPool(std::move(ending));
  }
  bool more = false;
  {
    const std::scoped_lock lock(service_.mutex_);
    more = !service_.permissionWaiters_.empty();
  }
  if (more) {
    StartClient();  // they came while this attempt was ending
  }
}

// --- the client's life ------------------------------------------------------------

void Connection::DropClient() {
  locationMatch_.reset();
  ForgetClient();
}

// The client's match stays until the bus closes or the next client replaces
// it: with the client gone it matches nothing, and the thread usually ends at
// once, the connection with it.
void Connection::ForgetClient() {
  pendingFixes_.clear();
  clientPath_.clear();
  owner_.clear();
  const std::scoped_lock lock(service_.mutex_);
  service_.clientActive_ = false;
}

// Deleted, not only stopped: a daemon keeps running while any client exists.
void Connection::StopIdleClient() {
  if (starting_ || clientPath_.empty()) {
    return;
  }
  Call(nullptr, owner_.c_str(), clientPath_.c_str(), kClientInterface, "Stop", nullptr, nullptr,
       "");
  Call(nullptr, owner_.c_str(), kManagerPath, kManagerInterface, "DeleteClient", nullptr, nullptr,
       "o", clientPath_.c_str());
  ForgetClient();
}

// With the mutex held: queries wait and no client serves them, so one is
// started with nobody waiting on that start; they end at their deadlines if
// it fails.
void Connection::RecoverLocked(std::unique_lock<std::mutex>& lock) {
  if (service_.queries_.empty() || service_.clientActive_ || starting_) {
    return;
  }
  lock.unlock();
  StartClient();
  lock.lock();
}

int Connection::OnOwnerMatch(sd_bus_message* /*reply*/, void* /*self*/,
                             sd_bus_error* /*error*/) noexcept {
  // Without it a restart of GeoClue goes unseen until the next request; that
  // is no reason to refuse this one.
  return 0;
}

int Connection::OnOwnerChanged(sd_bus_message* message, void* self,
                               sd_bus_error* /*error*/) noexcept {
  return Guarded([&] {
    auto* connection = static_cast<Connection*>(self);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (Sd().message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 ||
        std::strcmp(name, kBusName) != 0) {
      return;
    }
    if (!connection->owner_.empty() && connection->owner_ == oldOwner) {
      // GeoClue ended: its client objects went with it, and a start talking
      // to it cannot succeed.
      if (connection->starting_) {
        connection->FinishStartup(ClassifyErrno(ECONNRESET));
      } else {
        connection->DropClient();
      }
    }
    if (*newOwner == '\0') {
      return;
    }
    if (connection->starting_) {
      connection->ownerChangedWhileStarting_ = true;
      return;
    }
    std::unique_lock lock(connection->service_.mutex_);
    connection->RecoverLocked(lock);
  });
}

// --- fixes and queries -----------------------------------------------------------

int Connection::OnLocationUpdated(sd_bus_message* message, void* self,
                                  sd_bus_error* /*error*/) noexcept {
  return Guarded([&] {
    auto* connection = static_cast<Connection*>(self);
    const Clock::time_point arrival = Clock::now();
    const char* sender = Sd().message_get_sender(message);
    if (connection->owner_.empty() || sender == nullptr || connection->owner_ != sender) {
      return;  // only GeoClue's own signal names its locations
    }
    const char* oldPath = nullptr;
    const char* newPath = nullptr;
    if (Sd().message_read(message, "oo", &oldPath, &newPath) < 0 ||
        std::strcmp(newPath, "/") == 0) {
      return;
    }
    auto& pending = connection->pendingFixes_;
    pending.push_back(PendingFix{connection, arrival, nullptr});
    if (!connection->Call(&pending.back().slot, connection->owner_.c_str(), newPath,
                          kPropertiesInterface, "GetAll", &Connection::OnFixProperties,
                          &pending.back(), "s", kLocationInterface)) {
      pending.pop_back();
    }
  });
}

// A variant holding `signature`, read into `values`; false, with the variant
// skipped, when it holds something else.
template <class... Values>
int ReadVariant(sd_bus_message* message, const char* signature, Values*... values) {
  char type = 0;
  const char* contents = nullptr;
  int r = Sd().message_peek_type(message, &type, &contents);
  if (r <= 0) {
    return r < 0 ? r : -EBADMSG;
  }
  if (type != SD_BUS_TYPE_VARIANT || contents == nullptr || std::strcmp(contents, signature) != 0) {
    r = Sd().message_skip(message, "v");
    return r < 0 ? r : 0;
  }
  if ((r = Sd().message_enter_container(message, SD_BUS_TYPE_VARIANT, signature)) < 0 ||
      (r = Sd().message_read(message, signature, values...)) < 0 ||
      (r = Sd().message_exit_container(message)) < 0) {
    return r;
  }
  return 1;
}

// A Location object's properties (a{sv}); false when they are not a fix.
bool ReadFix(sd_bus_message* reply, Fix& fix) {
  const SdBus& sd = Sd();
  if (sd.message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) {
    return false;
  }
  bool latitude = false;
  bool longitude = false;
  bool timestamp = false;
  for (;;) {
    int r = sd.message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r < 0) {
      return false;
    }
    if (r == 0) {
      break;
    }
    const char* key = nullptr;
    if (sd.message_read(reply, "s", &key) < 0) {
      return false;
    }
    if (std::strcmp(key, "Latitude") == 0) {
      r = ReadVariant(reply, "d", &fix.latitude);
      latitude = r > 0;
    } else if (std::strcmp(key, "Longitude") == 0) {
      r = ReadVariant(reply, "d", &fix.longitude);
      longitude = r > 0;
    } else if (std::strcmp(key, "Accuracy") == 0) {
      r = ReadVariant(reply, "d", &fix.accuracy);
    } else if (std::strcmp(key, "Altitude") == 0) {
      r = ReadVariant(reply, "d", &fix.altitude);
    } else if (std::strcmp(key, "Timestamp") == 0) {
      std::uint64_t seconds = 0;
      std::uint64_t microseconds = 0;
      r = ReadVariant(reply, "(tt)", &seconds, &microseconds);
      if (r > 0) {
        timestamp = true;
        fix.timestamp = ToUniversalTime(seconds, microseconds);
      }
    } else {
      r = sd.message_skip(reply, "v");
    }
    if (r < 0 || sd.message_exit_container(reply) < 0) {
      return false;
    }
  }
  if (sd.message_exit_container(reply) < 0) {
    return false;
  }
  if (!timestamp) {
    fix.timestamp = UniversalNow();  // as GeoClue itself does without a measured time
  }
  // A location object replaced before we read it has no properties left.
  return latitude && longitude;
}

int Connection::OnFixProperties(sd_bus_message* reply, void* pending,
                                sd_bus_error* /*error*/) noexcept {
  return Guarded([&] {
    auto* fix = static_cast<PendingFix*>(pending);
    Connection* connection = fix->connection;
    const Clock::time_point arrival = fix->arrival;
    connection->pendingFixes_.remove_if([fix](const PendingFix& p) { return &p == fix; });
    if (Sd().message_get_error(reply) != nullptr) {
      return;  // gone before we asked (UnknownObject): a newer one follows
    }
    Fix read;
    read.arrival = arrival;
    if (ReadFix(reply, read)) {
      connection->DeliverFix(read);
    }
  });
}

void Connection::DeliverFix(const Fix& received) {
  std::vector<Ending> answered;
  {
    const std::scoped_lock lock(service_.mutex_);
    service_.fixesReceived_.fetch_add(1, std::memory_order_relaxed);
    const Fix fix =
        service_.latest_ != nullptr ? Reannounced(service_.latest_->fix(), received) : received;
    const auto position = std::make_shared<Position>(fix);
    service_.latest_ = position;
    answered.reserve(service_.queries_.size());
    for (auto it = service_.queries_.begin(); it != service_.queries_.end();) {
      const std::shared_ptr<PositionOp> op = it->second;
      ++it;  // ending it takes it off the list
      if (op->Accepts(fix)) {
        answered.push_back(op->EndLocked(AsyncStatus::Completed, position, kOk));
      }
    }
  }
  for (Ending& ending : answered) {
    ending.Run();
  }
}

// --- the shared side ----------------------------------------------------------------

void Service::EnsureThreadLocked() {
  if (threadRunning_) {
    return;
  }
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    ThrowHResult(kServiceFailure);
  }
  try {
    std::thread([this, wakeFd] {
      pthread_setname_np(pthread_self(), kThreadName);
      {
        Connection connection(*this);
        connection.Run(wakeFd);
      }
      close(wakeFd);
    }).detach();
  } catch (...) {
    close(wakeFd);
    ThrowHResult(kServiceFailure);
  }
  threadsStarted_.fetch_add(1, std::memory_order_relaxed);
  threadRunning_ = true;
  wakeFd_ = wakeFd;
}

void Service::WakeLocked() noexcept {
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
}

// Every request asks the daemon, even while our client runs: starting a
// running client costs one round trip, and its answer is the daemon's word
// after everything it told us before (a switch-off, say), not our memory.
std::shared_ptr<AccessOperation> Service::RequestAccess() {
  if (LoadSdBus() == nullptr) {
    ThrowHResult(kServiceNotActive);  // libsystemd is not installed
  }
  auto op = std::make_shared<AccessOp>(mutex_);
  const std::scoped_lock lock(mutex_);
  EnsureThreadLocked();
  permissionWaiters_.push_back(op);
  op->leased_ = true;
  ++leases_;
  startWanted_ = true;
  WakeLocked();
  return op;
}

std::shared_ptr<PositionOperation> Service::Query(TimeSpan maximumAge, TimeSpan timeout) {
  auto op = std::make_shared<PositionOp>(mutex_, Clock::now(), maximumAge, DeadlineAfter(timeout));
  const std::scoped_lock lock(mutex_);
  if (latest_ != nullptr && op->Accepts(latest_->fix())) {
    (void)op->EndLocked(AsyncStatus::Completed, latest_, kOk);
    return op;
  }
  if (timeout <= 0) {
    (void)op->EndLocked(AsyncStatus::Error, nullptr, kAnswerTimeout);
    return op;
  }
  EnsureThreadLocked();
  const std::uint64_t id = ++lastQueryId_;
  queries_.emplace(id, op);
  try {
    deadlines_.emplace(op->deadline_, id);
  } catch (...) {
    queries_.erase(id);
    throw;
  }
  op->id_ = id;
  if (!clientActive_) {
    startWanted_ = true;
  }
  WakeLocked();
  return op;
}

void Service::ForgetQueryLocked(const PositionOp& op) noexcept {
  if (op.id_ != 0) {
    deadlines_.erase({op.deadline_, op.id_});
    queries_.erase(op.id_);
  }
}

void Service::AddGeolocator() noexcept {
  const std::scoped_lock lock(mutex_);
  ++leases_;
}

void Service::ReleaseGeolocator() noexcept {
  const std::scoped_lock lock(mutex_);
  ReleaseLeaseLocked();
}

void Service::ReleaseLeaseLocked() noexcept {
  if (--leases_ > 0) {
    return;
  }
  idleAt_ = Clock::now() + kIdleStop;
  WakeLocked();
}

PositionStatus Service::LocationStatus() {
  const std::scoped_lock lock(mutex_);
  if (disabled_) {
    return PositionStatus::Disabled;
  }
  return clientActive_ ? PositionStatus::Ready : PositionStatus::Initializing;
}

GeoClueGeolocator::GeoClueGeolocator() { TheService().AddGeolocator(); }

GeoClueGeolocator::~GeoClueGeolocator() { TheService().ReleaseGeolocator(); }

PositionStatus GeoClueGeolocator::LocationStatus() { return TheService().LocationStatus(); }

std::shared_ptr<PositionOperation> GeoClueGeolocator::GetGeopositionAsync(TimeSpan maximumAge,
                                                                          TimeSpan timeout) {
  return TheService().Query(maximumAge, timeout);
}

}  // namespace

std::shared_ptr<AccessOperation> RequestAccessAsync() { return TheService().RequestAccess(); }

std::shared_ptr<Geolocator> CreateGeolocator() { return std::make_shared<GeoClueGeolocator>(); }

Counters GetCounters() noexcept { return TheService().GetCounters(); }

}  // namespace orvane::geoclue
