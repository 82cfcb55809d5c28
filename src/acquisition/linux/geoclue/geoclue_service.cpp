#include "acquisition/linux/geoclue/geoclue_service.h"

#include <geoclue.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "acquisition/linux/geoclue/client_library.h"
#include "acquisition/linux/geoclue/sigpipe_guard.h"
#include "acquisition/linux/thread_pool.h"
#include "common/no_destructor.h"

namespace orvane::geoclue {

namespace {

constexpr const char* kBusName = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kClientInterface = "org.freedesktop.GeoClue2.Client";
// Timers longer than this are re-armed, so no deadline overflows a GLib timer.
constexpr std::chrono::milliseconds kLongestTimer{24L * 3600 * 1000};

using Clock = std::chrono::steady_clock;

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
    AfterCancel();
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
  virtual void AfterCancel() noexcept {}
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
  PositionOp(std::mutex& mutex, UniversalTime start, TimeSpan maximumAge,
             Clock::time_point deadline) noexcept
      : Operation(mutex), start_(start), maximumAge_(maximumAge), deadline_(deadline) {}
  PositionOp(const PositionOp&) = delete;
  PositionOp& operator=(const PositionOp&) = delete;
  PositionOp(PositionOp&&) = delete;
  PositionOp& operator=(PositionOp&&) = delete;
  // Normally disarmed on the service thread; this only covers a disarm that
  // could not be posted.
  ~PositionOp() override {
    if (timer_ != nullptr) {
      g_source_destroy(timer_);
      g_source_unref(timer_);
    }
  }

  [[nodiscard]] bool Accepts(const Fix& fix) const noexcept {
    return geoclue::Accepts(start_, maximumAge_, fix);
  }

 private:
  void AfterCancel() noexcept override;
  std::shared_ptr<AsyncInfo> SharedSelf() noexcept override { return weak_from_this().lock(); }

  friend class Service;
  const UniversalTime start_;
  const TimeSpan maximumAge_;
  const Clock::time_point deadline_;
  GSource* timer_ = nullptr;  // service thread only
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

// --- the service ---------------------------------------------------------------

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
  void DisarmLater(std::shared_ptr<PositionOp> op) noexcept;

 private:
  using Work = std::function<void()>;

  void EnsureThreadLocked();
  void Post(Work work);
  void PostLocked(Work work);
  static gboolean Drain(gpointer self) noexcept;
  GSource* AddTimer(std::chrono::milliseconds delay, GSourceFunc function, gpointer data,
                    GDestroyNotify destroy);

  // Everything below runs on the service thread.
  void StartClient();
  void NextStartupStep();
  void FinishStartup(const GError* error) noexcept;
  static gboolean OnStartupTimeout(gpointer self) noexcept;
  static void OnConnected(GObject* source, GAsyncResult* result, gpointer self) noexcept;
  static void OnManager(GObject* source, GAsyncResult* result, gpointer self) noexcept;
  static void OnGotClient(GObject* source, GAsyncResult* result, gpointer self) noexcept;
  static void OnClientProxy(GObject* source, GAsyncResult* result, gpointer self) noexcept;
  void SetClientProperty(const char* name, GVariant* value, GAsyncReadyCallback next);
  // The reply of a client property write; false when it failed and ended the start.
  bool PropertySet(GObject* source, GAsyncResult* result) noexcept;
  static void OnDesktopIdSet(GObject* source, GAsyncResult* result, gpointer self) noexcept;
  static void OnAccuracySet(GObject* source, GAsyncResult* result, gpointer self) noexcept;
  static void OnStarted(GObject* source, GAsyncResult* result, gpointer self) noexcept;
  static void OnClosed(GDBusConnection* connection, gboolean peerVanished, GError* error,
                       gpointer self) noexcept;
  static void OnOwnerChanged(GObject* client, GParamSpec* spec, gpointer self) noexcept;
  static void OnActiveChanged(GObject* client, GParamSpec* spec, gpointer self) noexcept;
  static void OnLocationUpdated(GClueClient* client, const char* oldPath, const char* newPath,
                                gpointer self) noexcept;
  static void OnLocation(GObject* source, GAsyncResult* result, gpointer self) noexcept;
  void DropClient();
  void DeliverFix(const Fix& fix) noexcept;
  void ArmTimer(const std::shared_ptr<PositionOp>& op);
  static gboolean OnQueryTimer(gpointer weakOp) noexcept;
  void Disarm(PositionOp& op) noexcept;
  void ArmIdleStop();
  static gboolean OnIdle(gpointer self) noexcept;

  // Shared with every thread, under mutex_.
  std::mutex mutex_;
  std::deque<Work> posted_;
  bool drainScheduled_ = false;
  GMainContext* context_ = nullptr;  // set once, with the thread
  bool clientActive_ = false;
  bool disabled_ = false;
  bool stoppedIdle_ = false;
  long leases_ = 0;
  std::shared_ptr<Position> latest_;
  std::vector<std::shared_ptr<AccessOp>> permissionWaiters_;
  std::vector<std::shared_ptr<PositionOp>> queryWaiters_;

  // The service thread's own.
  GDBusConnection* connection_ = nullptr;
  GClueManager* manager_ = nullptr;
  GClueClient* client_ = nullptr;         // configured (desktop id, accuracy)
  GClueClient* pendingClient_ = nullptr;  // being configured
  GCancellable* startup_ = nullptr;       // while a permission request runs
  GSource* startupTimer_ = nullptr;
  bool startupTimedOut_ = false;
  GSource* idleTimer_ = nullptr;

  friend class AccessOp;
  friend class PositionOp;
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

void PositionOp::AfterCancel() noexcept {
  if (auto self = weak_from_this().lock()) {
    TheService().DisarmLater(std::move(self));
  }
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

void Service::EnsureThreadLocked() {
  if (context_ != nullptr) {
    return;
  }
  InitializeSocketsKeepingSigpipe();
  GMainContext* context = g_main_context_new();
  try {
    std::thread([context] {
      g_main_context_push_thread_default(context);
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);  // for the life of the process
    }).detach();
  } catch (...) {
    g_main_context_unref(context);
    ThrowHResult(kServiceFailure);
  }
  context_ = context;
}

// Hands work to the service thread. Our own queue, under our own mutex, is
// what orders the handover; GLib only wakes the thread.
void Service::Post(Work work) {
  const std::scoped_lock lock(mutex_);
  PostLocked(std::move(work));
}

void Service::PostLocked(Work work) {
  EnsureThreadLocked();
  posted_.push_back(std::move(work));
  if (!drainScheduled_) {
    drainScheduled_ = true;
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, &Service::Drain, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }
}

gboolean Service::Drain(gpointer self) noexcept {
  auto* service = static_cast<Service*>(self);
  std::deque<Work> work;
  {
    const std::scoped_lock lock(service->mutex_);
    work.swap(service->posted_);
    service->drainScheduled_ = false;
  }
  for (Work& item : work) {
    try {
      item();
    } catch (...) {
      // Out of memory on the service thread: that step is dropped; queries
      // still end at their deadlines.
    }
  }
  return G_SOURCE_REMOVE;
}

GSource* Service::AddTimer(std::chrono::milliseconds delay, GSourceFunc function, gpointer data,
                           GDestroyNotify destroy) {
  const auto bounded = std::clamp(delay, std::chrono::milliseconds(0), kLongestTimer);
  GSource* source = g_timeout_source_new(static_cast<guint>(bounded.count()));
  g_source_set_callback(source, function, data, destroy);
  g_source_attach(source, context_);
  return source;  // the caller holds this reference
}

void DestroySource(GSource*& source) noexcept {
  if (source != nullptr) {
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }
}

// --- permission --------------------------------------------------------------

// Every request asks the daemon, even while our client runs: starting a
// running client costs one round trip, and its answer is the daemon's word
// after everything it told us before (a switch-off, say), not our memory.
std::shared_ptr<AccessOperation> Service::RequestAccess() {
  if (LoadClientLibrary() == nullptr) {
    ThrowHResult(kServiceNotActive);  // GeoClue's client library is not installed
  }
  auto op = std::make_shared<AccessOp>(mutex_);
  {
    const std::scoped_lock lock(mutex_);
    EnsureThreadLocked();
    permissionWaiters_.push_back(op);
    op->leased_ = true;
    ++leases_;
  }
  try {
    Post([this] { StartClient(); });
  } catch (...) {
    const std::scoped_lock lock(mutex_);
    std::erase(permissionWaiters_, op);
    (void)op->EndLocked(AsyncStatus::Error, AccessStatus::Unspecified, kServiceFailure);
    throw;
  }
  return op;
}

void Service::StartClient() {
  if (startup_ != nullptr) {
    return;  // the running attempt answers every waiter
  }
  {
    const std::scoped_lock lock(mutex_);
    if (clientActive_ && permissionWaiters_.empty()) {
      return;
    }
  }
  startup_ = g_cancellable_new();
  startupTimedOut_ = false;
  startupTimer_ = AddTimer(kAnswerBound, &Service::OnStartupTimeout, this, nullptr);
  NextStartupStep();
}

gboolean Service::OnStartupTimeout(gpointer self) noexcept {
  auto* service = static_cast<Service*>(self);
  service->startupTimedOut_ = true;
  // The step in flight fails with G_IO_ERROR_CANCELLED and finishes the attempt.
  g_cancellable_cancel(service->startup_);
  g_source_unref(service->startupTimer_);
  service->startupTimer_ = nullptr;
  return G_SOURCE_REMOVE;
}

void Service::NextStartupStep() {
  if (connection_ == nullptr) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
      FinishStartup(error);
      g_error_free(error);
      return;
    }
    // A connection of our own: the shared one would end the process when the
    // bus goes away.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, startup_, &Service::OnConnected, this);
    g_free(address);
    return;
  }
  if (manager_ == nullptr) {
    Client().manager_proxy_new(
        connection_,
        static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                     G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
        kBusName, kManagerPath, startup_, &Service::OnManager, this);
    return;
  }
  if (client_ == nullptr) {
    Client().manager_call_get_client(manager_, startup_, &Service::OnGotClient, this);
    return;
  }
  Client().client_call_start(client_, startup_, &Service::OnStarted, this);
}

void Service::OnConnected(GObject* /*source*/, GAsyncResult* result, gpointer self) noexcept {
  auto* service = static_cast<Service*>(self);
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
  if (connection == nullptr) {
    service->FinishStartup(error);
    g_error_free(error);
    return;
  }
  service->connection_ = connection;
  g_signal_connect(connection, "closed", G_CALLBACK(&Service::OnClosed), service);
  service->NextStartupStep();
}

void Service::OnManager(GObject* /*source*/, GAsyncResult* result, gpointer self) noexcept {
  auto* service = static_cast<Service*>(self);
  GError* error = nullptr;
  GClueManager* manager = Client().manager_proxy_new_finish(result, &error);
  if (manager == nullptr) {
    service->FinishStartup(error);
    g_error_free(error);
    return;
  }
  service->manager_ = manager;
  service->NextStartupStep();
}

void Service::OnGotClient(GObject* source, GAsyncResult* result, gpointer self) noexcept {
  auto* service = static_cast<Service*>(self);
  GError* error = nullptr;
  gchar* path = nullptr;
  if (!Client().manager_call_get_client_finish(Client().AsManager(source), &path, result, &error)) {
    service->FinishStartup(error);
    g_error_free(error);
    return;
  }
  if (service->connection_ == nullptr) {  // the bus went away meanwhile
    g_free(path);
    GError* closed = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "connection closed");
    service->FinishStartup(closed);
    g_error_free(closed);
    return;
  }
  Client().client_proxy_new(service->connection_, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, kBusName,
                            path, service->startup_, &Service::OnClientProxy, service);
  g_free(path);
}

void Service::OnClientProxy(GObject* /*source*/, GAsyncResult* result, gpointer self) noexcept {
  auto* service = static_cast<Service*>(self);
  GError* error = nullptr;
  GClueClient* client = Client().client_proxy_new_finish(result, &error);
  if (client == nullptr) {
    service->FinishStartup(error);
    g_error_free(error);
    return;
  }
  service->pendingClient_ = client;
  service->SetClientProperty("DesktopId", g_variant_new_string(kDesktopId),
                             &Service::OnDesktopIdSet);
}

// Written through Properties.Set with our own callback, so that a refusal is
// seen and the start waits for it.
void Service::SetClientProperty(const char* name, GVariant* value, GAsyncReadyCallback next) {
  g_dbus_proxy_call(G_DBUS_PROXY(pendingClient_), "org.freedesktop.DBus.Properties.Set",
                    g_variant_new("(ssv)", kClientInterface, name, value), G_DBUS_CALL_FLAGS_NONE,
                    -1, startup_, next, this);
}

bool Service::PropertySet(GObject* source, GAsyncResult* result) noexcept {
  GError* error = nullptr;
  GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
  if (reply == nullptr) {
    g_clear_object(&pendingClient_);
    FinishStartup(error);
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

void Service::OnDesktopIdSet(GObject* source, GAsyncResult* result, gpointer self) noexcept {
  auto* service = static_cast<Service*>(self);
  if (!service->PropertySet(source, result)) {
    return;
  }
  service->SetClientProperty("RequestedAccuracyLevel", g_variant_new_uint32(kAccuracyExact),
                             &Service::OnAccuracySet);
}

void Service::OnAccuracySet(GObject* source, GAsyncResult* result, gpointer self) noexcept {
  auto* service = static_cast<Service*>(self);
  if (!service->PropertySet(source, result)) {
    return;
  }
  GClueClient* client = std::exchange(service->pendingClient_, nullptr);
  service->client_ = client;
  g_signal_connect(client, "location-updated", G_CALLBACK(&Service::OnLocationUpdated), service);
  g_signal_connect(client, "notify::active", G_CALLBACK(&Service::OnActiveChanged), service);
  g_signal_connect(client, "notify::g-name-owner", G_CALLBACK(&Service::OnOwnerChanged), service);
  service->NextStartupStep();
}

void Service::OnStarted(GObject* source, GAsyncResult* result, gpointer self) noexcept {
  auto* service = static_cast<Service*>(self);
  GError* error = nullptr;
  if (!Client().client_call_start_finish(Client().AsClient(source), result, &error)) {
    if (ClassifyFailure(error, false).refusal == Refusal::kFailed) {
      // Maybe a client of a daemon that has gone: ask for a new one next time.
      service->DropClient();
    }
    service->FinishStartup(error);
    g_error_free(error);
    return;
  }
  service->FinishStartup(nullptr);
}

void Service::FinishStartup(const GError* error) noexcept {
  DestroySource(startupTimer_);
  g_clear_object(&startup_);
  AsyncStatus status = AsyncStatus::Completed;
  AccessStatus answer = AccessStatus::Allowed;
  HResult failure = kOk;
  std::vector<std::shared_ptr<AccessOp>> waiters;
  {
    const std::scoped_lock lock(mutex_);
    waiters.swap(permissionWaiters_);
    if (error == nullptr) {
      clientActive_ = true;
      disabled_ = false;
      stoppedIdle_ = false;
    } else {
      const Outcome outcome = ClassifyFailure(error, startupTimedOut_);
      switch (outcome.refusal) {
        case Refusal::kDisabled:
          disabled_ = true;  // allowed, and the geolocator reports Disabled
          break;
        case Refusal::kDenied:
          answer = AccessStatus::Denied;
          break;
        case Refusal::kFailed:
          status = AsyncStatus::Error;
          answer = AccessStatus::Unspecified;
          failure = outcome.code;
          break;
      }
    }
  }
  for (const auto& op : waiters) {
    Ending ending;
    {
      const std::scoped_lock lock(mutex_);
      if (!op->StartedLocked()) {
        continue;
      }
      ending = op->EndLocked(status, answer, failure);
    }
    RunOnPool(std::move(ending));
  }
  bool more = false;
  {
    const std::scoped_lock lock(mutex_);
    more = !permissionWaiters_.empty();
  }
  if (more) {
    StartClient();  // they came while this attempt was ending
  }
}

// --- connection and client life --------------------------------------------------

void Service::OnClosed(GDBusConnection* connection, gboolean /*peerVanished*/, GError* /*error*/,
                       gpointer self) noexcept {
  auto* service = static_cast<Service*>(self);
  if (connection != service->connection_) {
    return;
  }
  service->DropClient();
  g_clear_object(&service->manager_);
  g_signal_handlers_disconnect_by_data(service->connection_, service);
  g_clear_object(&service->connection_);
}

void Service::OnOwnerChanged(GObject* client, GParamSpec* /*spec*/, gpointer self) noexcept {
  auto* service = static_cast<Service*>(self);
  gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(client));
  if (owner == nullptr && Client().AsClient(client) == service->client_) {
    // The daemon ended: its client objects went with it.
    service->DropClient();
  }
  g_free(owner);
}

void Service::OnActiveChanged(GObject* client, GParamSpec* /*spec*/, gpointer self) noexcept {
  auto* service = static_cast<Service*>(self);
  if (Client().AsClient(client) != service->client_ ||
      Client().client_get_active(service->client_)) {
    return;
  }
  // GeoClue stopped us (the user switched geolocation off, say): the next
  // permission request starts the client again and hears why.
  const std::scoped_lock lock(service->mutex_);
  service->clientActive_ = false;
}

void Service::DropClient() {
  if (client_ != nullptr) {
    g_signal_handlers_disconnect_by_data(client_, this);
    g_clear_object(&client_);
  }
  const std::scoped_lock lock(mutex_);
  clientActive_ = false;
}

// --- fixes and queries -----------------------------------------------------------

void Service::OnLocationUpdated(GClueClient* client, const char* /*oldPath*/, const char* newPath,
                                gpointer self) noexcept {
  auto* service = static_cast<Service*>(self);
  if (client != service->client_ || newPath == nullptr || std::strcmp(newPath, "/") == 0) {
    return;
  }
  gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(client));
  Client().location_proxy_new(
      service->connection_,
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS |
                                   G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
      owner != nullptr ? owner : kBusName, newPath, nullptr, &Service::OnLocation, service);
  g_free(owner);
}

void Service::OnLocation(GObject* /*source*/, GAsyncResult* result, gpointer self) noexcept {
  auto* service = static_cast<Service*>(self);
  GClueLocation* location = Client().location_proxy_new_finish(result, nullptr);
  if (location == nullptr) {
    return;
  }
  // A location object replaced before we read it has no properties left.
  GVariant* latitude = g_dbus_proxy_get_cached_property(G_DBUS_PROXY(location), "Latitude");
  if (latitude == nullptr) {
    g_object_unref(location);
    return;
  }
  g_variant_unref(latitude);
  Fix fix;
  fix.latitude = Client().location_get_latitude(location);
  fix.longitude = Client().location_get_longitude(location);
  fix.altitude = Client().location_get_altitude(location);
  fix.accuracy = Client().location_get_accuracy(location);
  GVariant* timestamp = Client().location_get_timestamp(location);
  if (timestamp != nullptr && g_variant_is_of_type(timestamp, G_VARIANT_TYPE("(tt)"))) {
    guint64 seconds = 0;
    guint64 microseconds = 0;
    g_variant_get(timestamp, "(tt)", &seconds, &microseconds);
    fix.timestamp = ToUniversalTime(seconds, microseconds);
  } else {
    fix.timestamp = UniversalNow();  // as GeoClue itself does without a measured time
  }
  g_object_unref(location);
  service->DeliverFix(fix);
}

void Service::DeliverFix(const Fix& fix) noexcept try {
  const auto position = std::make_shared<Position>(fix);
  std::vector<std::pair<std::shared_ptr<PositionOp>, Ending>> answered;
  answered.reserve(16);
  {
    const std::scoped_lock lock(mutex_);
    latest_ = position;
    for (auto it = queryWaiters_.begin(); it != queryWaiters_.end();) {
      PositionOp& op = **it;
      if (!op.StartedLocked()) {
        it = queryWaiters_.erase(it);
      } else if (op.Accepts(fix)) {
        answered.emplace_back(*it, op.EndLocked(AsyncStatus::Completed, position, kOk));
        it = queryWaiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [op, ending] : answered) {
    Disarm(*op);
    ending.Run();
  }
} catch (...) {
  // Out of memory: this fix is lost; the waiting queries keep their deadlines.
}

std::shared_ptr<PositionOperation> Service::Query(TimeSpan maximumAge, TimeSpan timeout) {
  auto op =
      std::make_shared<PositionOp>(mutex_, UniversalNow(), maximumAge, DeadlineAfter(timeout));
  {
    const std::scoped_lock lock(mutex_);
    if (latest_ != nullptr && op->Accepts(latest_->fix())) {
      (void)op->EndLocked(AsyncStatus::Completed, latest_, kOk);
      return op;
    }
    if (timeout <= 0) {
      (void)op->EndLocked(AsyncStatus::Error, nullptr, kAnswerTimeout);
      return op;
    }
    queryWaiters_.push_back(op);
  }
  try {
    Post([this, weak = std::weak_ptr<PositionOp>(op)] {
      if (const auto armed = weak.lock()) {
        ArmTimer(armed);
      }
    });
  } catch (...) {
    const std::scoped_lock lock(mutex_);
    std::erase(queryWaiters_, op);
    throw;
  }
  return op;
}

void Service::ArmTimer(const std::shared_ptr<PositionOp>& op) {
  {
    const std::scoped_lock lock(mutex_);
    if (!op->StartedLocked()) {
      return;
    }
  }
  DestroySource(op->timer_);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(op->deadline_ - Clock::now());
  op->timer_ =
      AddTimer(left, &Service::OnQueryTimer, new std::weak_ptr<PositionOp>(op),
               [](gpointer weak) { delete static_cast<std::weak_ptr<PositionOp>*>(weak); });
}

gboolean Service::OnQueryTimer(gpointer weakOp) noexcept {
  const std::shared_ptr<PositionOp> op = static_cast<std::weak_ptr<PositionOp>*>(weakOp)->lock();
  if (op == nullptr) {
    return G_SOURCE_REMOVE;
  }
  Service& service = TheService();
  if (Clock::now() < op->deadline_) {
    service.ArmTimer(op);  // a deadline further off than one timer reaches
    return G_SOURCE_REMOVE;
  }
  Ending ending;
  {
    const std::scoped_lock lock(service.mutex_);
    if (!op->StartedLocked()) {
      return G_SOURCE_REMOVE;
    }
    ending = op->EndLocked(AsyncStatus::Error, nullptr, kAnswerTimeout);
    std::erase(service.queryWaiters_, op);
  }
  // This source is being dispatched: only let go of our reference to it.
  g_source_unref(std::exchange(op->timer_, nullptr));
  ending.Run();
  return G_SOURCE_REMOVE;
}

void Service::Disarm(PositionOp& op) noexcept { DestroySource(op.timer_); }

void Service::DisarmLater(std::shared_ptr<PositionOp> op) noexcept {
  try {
    Post([this, op = std::move(op)] {
      {
        const std::scoped_lock lock(mutex_);
        std::erase(queryWaiters_, op);
      }
      Disarm(*op);
    });
  } catch (...) {
    // The timer then fires in its time and finds the query over.
  }
}

// --- geolocators and idle stop ---------------------------------------------------

void Service::AddGeolocator() noexcept {
  const std::scoped_lock lock(mutex_);
  ++leases_;
  if (stoppedIdle_ && !clientActive_) {
    // Stopped for idleness between a permission answer and this request's
    // queries: start again; nobody waits for the answer.
    try {
      PostLocked([this] { StartClient(); });
      stoppedIdle_ = false;
    } catch (...) {
      // The queries then run out of time.
    }
  }
}

void Service::ReleaseGeolocator() noexcept {
  const std::scoped_lock lock(mutex_);
  ReleaseLeaseLocked();
}

void Service::ReleaseLeaseLocked() noexcept {
  if (--leases_ > 0) {
    return;
  }
  try {
    PostLocked([this] { ArmIdleStop(); });
  } catch (...) {
    // The client then runs on until the next request ends.
  }
}

void Service::ArmIdleStop() {
  DestroySource(idleTimer_);
  idleTimer_ = AddTimer(kIdleStop, &Service::OnIdle, this, nullptr);
}

gboolean Service::OnIdle(gpointer self) noexcept {
  auto* service = static_cast<Service*>(self);
  g_source_unref(std::exchange(service->idleTimer_, nullptr));
  {
    const std::scoped_lock lock(service->mutex_);
    if (service->leases_ > 0 || !service->clientActive_ || service->startup_ != nullptr) {
      return G_SOURCE_REMOVE;
    }
    service->clientActive_ = false;
    service->stoppedIdle_ = true;
  }
  // Deleted, not only stopped: a daemon keeps running while any client
  // exists, and is started again on demand.
  if (service->client_ != nullptr && service->manager_ != nullptr) {
    Client().manager_call_delete_client(
        service->manager_, g_dbus_proxy_get_object_path(G_DBUS_PROXY(service->client_)), nullptr,
        nullptr, nullptr);
  }
  service->DropClient();
  return G_SOURCE_REMOVE;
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

Outcome ClassifyFailure(const GError* error, bool timedOut) noexcept {
  if (timedOut) {
    return {Refusal::kFailed, kAnswerTimeout};
  }
  if (error == nullptr) {
    return {Refusal::kFailed, kServiceFailure};
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        // GeoClue says which: the user's switch, or a refusal of this application.
        return {std::strstr(error->message, "Geolocation disabled") != nullptr ? Refusal::kDisabled
                                                                               : Refusal::kDenied,
                kOk};
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return {Refusal::kFailed, kServiceNotActive};
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return {Refusal::kFailed, kAnswerTimeout};
      default:
        return {Refusal::kFailed, kServiceFailure};
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_BROKEN_PIPE:
      case G_IO_ERROR_PERMISSION_DENIED:
      case G_IO_ERROR_INVALID_ARGUMENT:  // a malformed bus address
        return {Refusal::kFailed, kServiceNotActive};
      case G_IO_ERROR_TIMED_OUT:
        return {Refusal::kFailed, kAnswerTimeout};
      default:
        return {Refusal::kFailed, kServiceFailure};
    }
  }
  return {Refusal::kFailed, kServiceFailure};
}

std::shared_ptr<AccessOperation> RequestAccessAsync() { return TheService().RequestAccess(); }

std::shared_ptr<Geolocator> CreateGeolocator() { return std::make_shared<GeoClueGeolocator>(); }

}  // namespace orvane::geoclue
