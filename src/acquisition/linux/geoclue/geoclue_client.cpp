#include "acquisition/linux/geoclue/geoclue_client.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "acquisition/linux/geoclue/fix_reader.h"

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

}  // namespace

bool GeoClueClient::Call(Slot* slot, const char* destination, const char* path,
                         const char* interface, const char* member,
                         sd_bus_message_handler_t callback, const char* types, ...) {
  va_list arguments;
  va_start(arguments, types);
  const bool sent = CallAsyncV(port_, bus_, slot, destination, path, interface, member, callback,
                               this, types, arguments);
  va_end(arguments);
  return sent;
}

void GeoClueClient::BusOpened(sd_bus* bus) {
  bus_ = bus;
  sd_bus_slot* slot = nullptr;
  if (Sd().add_match_async(bus_, &slot, kOwnerMatch, &GeoClueClient::OnOwnerChanged, &IgnoreReply,
                           this) >= 0) {
    ownerMatch_.reset(slot);
    port_.CountCall();
  }
  if (state_ == State::kConnecting) {
    state_ = State::kNone;
    Begin();
  }
}

void GeoClueClient::BusLost() {
  pendingFixes_.clear();
  locationMatch_.reset();
  ownerMatch_.reset();
  for (Slot& slot : slots_) {
    slot.reset();
  }
  bus_ = nullptr;
  const bool starting = Starting();
  Forget();
  if (starting) {
    Finish(ClassifyErrno(ECONNRESET));
  }
}

// --- starting -----------------------------------------------------------------

void GeoClueClient::Start() {
  if (Starting() || !port_.StartNeeded()) {
    return;  // the running attempt answers every waiter
  }
  ownerChangedWhileStarting_ = false;
  deadline_ = Clock::now() + kAnswerBound;
  Begin();
}

void GeoClueClient::Begin() {
  int error = 0;
  if (buses_.SystemBus(error) == nullptr) {
    if (error == EINPROGRESS) {
      state_ = State::kConnecting;
      return;
    }
    Finish(ClassifyErrno(error));
    return;
  }
  failures_ = {};
  if (!path_.empty()) {
    state_ = State::kStarting;
    repliesLeft_ = 1;
    SendStart();
    return;
  }
  state_ = State::kCreating;
  if (!Call(&slots_[kStartStep], kBusName, kManagerPath, kManagerInterface, "GetClient",
            &GeoClueClient::OnGotClient, "")) {
    Finish(ClassifyErrno(ENOTCONN));
  }
}

int GeoClueClient::OnGotClient(sd_bus_message* reply, void* self,
                               sd_bus_error* /*error*/) noexcept {
  return Guarded([&] {
    auto* client = static_cast<GeoClueClient*>(self);
    client->slots_[kStartStep].reset();
    if (Sd().message_get_error(reply) != nullptr) {
      client->Finish(client->FailureOf(reply));
      return;
    }
    const char* path = nullptr;
    const char* sender = Sd().message_get_sender(reply);
    if (Sd().message_read(reply, "o", &path) < 0 || sender == nullptr) {
      client->Finish(Outcome{Refusal::kFailed, kServiceFailure});
      return;
    }
    client->path_ = path;
    client->owner_ = sender;
    client->Configure();
  });
}

// Sent together: the daemon handles one peer's calls in order, so the match
// is in place before Start and the properties are set before it.
void GeoClueClient::Configure() {
  state_ = State::kConfiguring;
  repliesLeft_ = kSteps;
  sd_bus_slot* slot = nullptr;
  if (Sd().match_signal_async(bus_, &slot, nullptr, path_.c_str(), kClientInterface,
                              "LocationUpdated", &GeoClueClient::OnLocationUpdated,
                              &GeoClueClient::OnStep<kMatchStep>, this) < 0) {
    Finish(Outcome{Refusal::kFailed, kServiceFailure});
    return;
  }
  locationMatch_.reset(slot);
  port_.CountCall();
  const bool sent = Call(&slots_[kDesktopIdStep], owner_.c_str(), path_.c_str(),
                         kPropertiesInterface, "Set", &GeoClueClient::OnStep<kDesktopIdStep>, "ssv",
                         kClientInterface, "DesktopId", "s", kDesktopId) &&
                    Call(&slots_[kAccuracyStep], owner_.c_str(), path_.c_str(),
                         kPropertiesInterface, "Set", &GeoClueClient::OnStep<kAccuracyStep>, "ssv",
                         kClientInterface, "RequestedAccuracyLevel", "u", kAccuracyExact);
  if (!sent) {
    Finish(ClassifyErrno(ENOTCONN));
    return;
  }
  SendStart();
}

void GeoClueClient::SendStart() {
  if (!Call(&slots_[kStartStep], owner_.c_str(), path_.c_str(), kClientInterface, "Start",
            &GeoClueClient::OnStep<kStartStep>, "")) {
    Finish(ClassifyErrno(ENOTCONN));
  }
}

template <GeoClueClient::Step step>
int GeoClueClient::OnStep(sd_bus_message* reply, void* self, sd_bus_error* /*error*/) noexcept {
  return Guarded([&] { static_cast<GeoClueClient*>(self)->StepAnswered(step, reply); });
}

void GeoClueClient::StepAnswered(Step step, sd_bus_message* reply) {
  if (step != kMatchStep) {
    slots_[step].reset();
  }
  if (!Starting()) {
    return;  // a match installed after its start had ended
  }
  if (Sd().message_get_error(reply) != nullptr) {
    failures_[step] = FailureOf(reply);
  }
  if (--repliesLeft_ > 0) {
    return;
  }
  for (const std::optional<Outcome>& failure : failures_) {
    if (failure) {
      Finish(failure);
      return;
    }
  }
  Finish(std::nullopt);
}

Outcome GeoClueClient::FailureOf(sd_bus_message* reply) const {
  if (bus_ == nullptr || Sd().is_open(bus_) <= 0) {
    return ClassifyErrno(ECONNRESET);  // sd-bus fails what was in flight when the bus went
  }
  const sd_bus_error* error = Sd().message_get_error(reply);
  if (error == nullptr || error->name == nullptr) {
    return Outcome{Refusal::kFailed, kServiceFailure};
  }
  return ClassifyError(error->name, error->message != nullptr ? error->message : "");
}

bool GeoClueClient::Expire(Clock::time_point now) {
  if (!Starting() || deadline_ > now) {
    return false;
  }
  Finish(Outcome{Refusal::kFailed, kAnswerTimeout});
  return true;
}

std::optional<Clock::time_point> GeoClueClient::Deadline() const {
  if (!Starting()) {
    return std::nullopt;
  }
  return deadline_;
}

void GeoClueClient::Finish(std::optional<Outcome> failure) {
  for (Slot& slot : slots_) {
    slot.reset();
  }
  if (!failure) {
    state_ = State::kRunning;
  } else if (failure->refusal == Refusal::kFailed || failure->refusal == Refusal::kNoService) {
    // Maybe a client of a daemon that has gone: ask for a new one next time.
    locationMatch_.reset();
    Forget();
  } else {
    state_ = State::kStopped;
  }
  const bool recover = failure && std::exchange(ownerChangedWhileStarting_, false);
  events_.StartEnded(*this, failure);
  if (recover) {
    Recover();
  }
}

// --- the client's life ----------------------------------------------------------

// The client's match stays until the bus closes or the next client replaces
// it: with the client gone it matches nothing, and the thread usually ends at
// once, the connection with it.
void GeoClueClient::Forget() {
  pendingFixes_.clear();
  path_.clear();
  owner_.clear();
  state_ = State::kNone;
  port_.ClientLost();
}

void GeoClueClient::StopIdle() {
  if (Starting() || path_.empty()) {
    return;
  }
  Call(nullptr, owner_.c_str(), path_.c_str(), kClientInterface, "Stop", nullptr, "");
  Call(nullptr, owner_.c_str(), kManagerPath, kManagerInterface, "DeleteClient", nullptr, "o",
       path_.c_str());
  Forget();
}

// Queries wait and no client serves them, so one is started with nobody
// waiting on that start; they end at their deadlines if it fails.
void GeoClueClient::Recover() {
  if (Starting() || !port_.QueriesUnserved()) {
    return;
  }
  Start();
}

int GeoClueClient::OnOwnerChanged(sd_bus_message* message, void* self,
                                  sd_bus_error* /*error*/) noexcept {
  return Guarded([&] {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (Sd().message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 ||
        std::strcmp(name, kBusName) != 0) {
      return;
    }
    static_cast<GeoClueClient*>(self)->NameOwnerChanged(oldOwner, newOwner);
  });
}

void GeoClueClient::NameOwnerChanged(const char* oldOwner, const char* newOwner) {
  if (!owner_.empty() && owner_ == oldOwner) {
    // GeoClue ended: its client objects went with it, and a start talking to
    // it cannot succeed.
    if (Starting()) {
      Finish(ClassifyErrno(ECONNRESET));
    } else {
      locationMatch_.reset();
      Forget();
    }
  }
  if (*newOwner == '\0') {
    return;
  }
  if (Starting()) {
    ownerChangedWhileStarting_ = true;
    return;
  }
  Recover();
}

// --- fixes ------------------------------------------------------------------------

int GeoClueClient::OnLocationUpdated(sd_bus_message* message, void* self,
                                     sd_bus_error* /*error*/) noexcept {
  return Guarded([&] { static_cast<GeoClueClient*>(self)->LocationUpdated(message); });
}

void GeoClueClient::LocationUpdated(sd_bus_message* message) {
  const Clock::time_point arrival = Clock::now();
  const char* sender = Sd().message_get_sender(message);
  if (owner_.empty() || sender == nullptr || owner_ != sender) {
    return;  // only GeoClue's own signal names its locations
  }
  const char* oldPath = nullptr;
  const char* newPath = nullptr;
  if (Sd().message_read(message, "oo", &oldPath, &newPath) < 0 || std::strcmp(newPath, "/") == 0) {
    return;
  }
  pendingFixes_.push_back(PendingFix{this, arrival, nullptr});
  PendingFix& pending = pendingFixes_.back();
  if (!CallAsync(port_, bus_, &pending.slot, owner_.c_str(), newPath, kPropertiesInterface,
                 "GetAll", &GeoClueClient::OnFixProperties, &pending, "s", kLocationInterface)) {
    pendingFixes_.pop_back();
  }
}

int GeoClueClient::OnFixProperties(sd_bus_message* reply, void* pending,
                                   sd_bus_error* /*error*/) noexcept {
  return Guarded([&] {
    auto* fix = static_cast<PendingFix*>(pending);
    fix->client->FixRead(fix, reply);
  });
}

void GeoClueClient::FixRead(PendingFix* pending, sd_bus_message* reply) {
  const Clock::time_point arrival = pending->arrival;
  pendingFixes_.remove_if([pending](const PendingFix& p) { return &p == pending; });
  if (Sd().message_get_error(reply) != nullptr) {
    return;  // gone before we asked (UnknownObject): a newer one follows
  }
  Fix read;
  read.arrival = arrival;
  if (ReadFix(reply, read)) {
    port_.Deliver(read);
  }
}

}  // namespace orvane::geoclue
