#include "acquisition/linux/geoclue/portal_client.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "acquisition/linux/geoclue/fix_reader.h"

namespace orvane::geoclue {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kLocationInterface = "org.freedesktop.portal.Location";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
// Only the bus itself may tell us who owns the portal's name.
constexpr const char* kOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.portal.Desktop'";

}  // namespace

void PortalClient::BusOpened(sd_bus* bus) {
  bus_ = bus;
  sd_bus_slot* slot = nullptr;
  if (Sd().add_match_async(bus_, &slot, kOwnerMatch, &PortalClient::OnOwnerChanged, &IgnoreReply,
                           this) >= 0) {
    ownerMatch_.reset(slot);
    port_.CountCall();
  }
  if (state_ == State::kConnecting) {
    state_ = State::kNone;
    Begin();
  }
}

void PortalClient::BusLost() {
  ownerMatch_.reset();
  closing_.reset();
  bus_ = nullptr;
  const bool starting = Starting();
  Forget();
  if (starting) {
    Finish(ClassifyErrno(ECONNRESET));
  }
}

// --- starting -------------------------------------------------------------------

// A running session is the portal's grant: a later request is allowed at once.
// A session starts only once, so there is nothing to ask it again.
void PortalClient::Start() {
  if (Starting() || !port_.StartNeeded()) {
    return;
  }
  if (state_ == State::kRunning) {
    if (!probe_) {
      probe_ = Clock::now() + kSessionProbe;
    }
    Finish(std::nullopt);
    return;
  }
  Begin();
}

void PortalClient::Begin() {
  deadline_ = Clock::now() + kAnswerBound;
  int error = 0;
  if (buses_.SessionBus(error) == nullptr) {
    if (error == EINPROGRESS) {
      state_ = State::kConnecting;
      return;
    }
    Finish(ClassifyErrno(error));
    return;
  }
  state_ = State::kCreating;
  const std::string token = "orvane" + std::to_string(++lastToken_);
  sessionToken_ = token;
  const bool sent = CallAsync(port_, bus_, &call_, kPortalName, kPortalPath, kLocationInterface,
                              "CreateSession", &PortalClient::OnSessionCreated, this, "a{sv}", 4,
                              "session_handle_token", "s", token.c_str(), "distance-threshold", "u",
                              0U, "time-threshold", "u", 0U, "accuracy", "u", kPortalAccuracyExact);
  if (!sent) {
    Finish(ClassifyErrno(ENOTCONN));
  }
}

int PortalClient::OnSessionCreated(sd_bus_message* reply, void* self,
                                   sd_bus_error* /*error*/) noexcept {
  return Guarded([&] { static_cast<PortalClient*>(self)->SessionCreated(reply); });
}

void PortalClient::SessionCreated(sd_bus_message* reply) {
  call_.reset();
  if (state_ != State::kCreating) {
    return;
  }
  sessionToken_.clear();  // answered: a session is either named here or none was made
  if (Sd().message_get_error(reply) != nullptr) {
    Finish(FailureOf(reply));
    return;
  }
  const char* session = nullptr;
  const char* sender = Sd().message_get_sender(reply);
  const char* unique = nullptr;
  if (Sd().message_read(reply, "o", &session) < 0 || sender == nullptr ||
      Sd().get_unique_name(bus_, &unique) < 0) {
    Finish(Outcome{Refusal::kFailed, kServiceFailure});
    return;
  }
  session_ = session;
  owner_ = sender;
  const std::string token = "orvane" + std::to_string(++lastToken_);
  requestPath_ = PortalRequestPath(unique, token);
  state_ = State::kStarting;
  // Both matches before Start: the bus handles our calls in order, so neither
  // the Response nor the first fix can come before they are in place.
  sd_bus_slot* response = nullptr;
  sd_bus_slot* location = nullptr;
  if (Sd().match_signal_async(bus_, &response, nullptr, requestPath_.c_str(), kRequestInterface,
                              "Response", &PortalClient::OnResponse, &PortalClient::OnResponseMatch,
                              this) < 0) {
    Finish(Outcome{Refusal::kFailed, kServiceFailure});
    return;
  }
  responseMatch_.reset(response);
  port_.CountCall();
  if (Sd().match_signal_async(bus_, &location, nullptr, kPortalPath, kLocationInterface,
                              "LocationUpdated", &PortalClient::OnLocationUpdated, &IgnoreReply,
                              this) < 0) {
    Finish(Outcome{Refusal::kFailed, kServiceFailure});
    return;
  }
  locationMatch_.reset(location);
  port_.CountCall();
  // The portal may close the session itself (its GeoClue client gone, say).
  sd_bus_slot* closed = nullptr;
  if (Sd().match_signal_async(bus_, &closed, nullptr, session_.c_str(), kSessionInterface, "Closed",
                              &PortalClient::OnSessionClosed, &IgnoreReply, this) >= 0) {
    closedMatch_.reset(closed);
    port_.CountCall();
  }
  if (!CallAsync(port_, bus_, &call_, owner_.c_str(), kPortalPath, kLocationInterface, "Start",
                 &PortalClient::OnStarted, this, "osa{sv}", session_.c_str(), "", 1, "handle_token",
                 "s", token.c_str())) {
    Finish(ClassifyErrno(ENOTCONN));
  }
}

int PortalClient::OnStarted(sd_bus_message* reply, void* self, sd_bus_error* /*error*/) noexcept {
  return Guarded([&] { static_cast<PortalClient*>(self)->Started(reply); });
}

// Start returns at once; the answer is the Response, once the permission has
// been asked, perhaps of a person.
void PortalClient::Started(sd_bus_message* reply) {
  call_.reset();
  if (state_ != State::kStarting) {
    return;
  }
  if (Sd().message_get_error(reply) != nullptr) {
    Finish(FailureOf(reply));
    return;
  }
  deadline_ = Clock::now() + kDialogBound;
}

// Without the match the answer would go unheard until the dialog's bound.
int PortalClient::OnResponseMatch(sd_bus_message* reply, void* self,
                                  sd_bus_error* /*error*/) noexcept {
  return Guarded([&] {
    auto* client = static_cast<PortalClient*>(self);
    if (client->state_ == State::kStarting && Sd().message_get_error(reply) != nullptr) {
      client->Finish(client->FailureOf(reply));
    }
  });
}

int PortalClient::OnResponse(sd_bus_message* signal, void* self, sd_bus_error* /*error*/) noexcept {
  return Guarded([&] { static_cast<PortalClient*>(self)->Responded(signal); });
}

void PortalClient::Responded(sd_bus_message* signal) {
  const char* path = Sd().message_get_path(signal);
  if (state_ != State::kStarting || !FromPortal(signal) || path == nullptr ||
      requestPath_ != path) {
    return;
  }
  std::uint32_t response = 0;
  if (Sd().message_read(signal, "u", &response) < 0) {
    return;  // not the portal's Response after all: the bound ends the start
  }
  const std::optional<Outcome> failure = ClassifyPortalResponse(response);
  if (failure) {
    Forget();  // the portal closes a session it did not start
  }
  Finish(failure);
}

bool PortalClient::FromPortal(sd_bus_message* message) const {
  const char* sender = Sd().message_get_sender(message);
  return !owner_.empty() && sender != nullptr && owner_ == sender;
}

Outcome PortalClient::FailureOf(sd_bus_message* reply) const {
  if (bus_ == nullptr || Sd().is_open(bus_) <= 0) {
    return ClassifyErrno(ECONNRESET);
  }
  const sd_bus_error* error = Sd().message_get_error(reply);
  if (error == nullptr || error->name == nullptr) {
    return Outcome{Refusal::kFailed, kServiceFailure};
  }
  return ClassifyPortalError(error->name, error->message != nullptr ? error->message : "");
}

bool PortalClient::Expire(Clock::time_point now) {
  if (closing_ != nullptr && closingDeadline_ <= now) {
    closing_.reset();  // no answer: the connection may close all the same
  }
  if (state_ == State::kRunning && probe_ && *probe_ <= now) {
    // Silent: closed, and a new session started for the queries that wait.
    Close();
    if (port_.QueriesUnserved()) {
      Begin();
    }
    return true;
  }
  if (!Starting() || deadline_ > now) {
    return false;
  }
  Close();
  Finish(Outcome{Refusal::kFailed, kAnswerTimeout});
  return true;
}

std::optional<Clock::time_point> PortalClient::Deadline() const {
  std::optional<Clock::time_point> next;
  if (Starting()) {
    next = deadline_;
  }
  if (closing_ != nullptr && (!next || closingDeadline_ < *next)) {
    next = closingDeadline_;
  }
  if (state_ == State::kRunning && probe_ && (!next || *probe_ < *next)) {
    next = probe_;
  }
  return next;
}

void PortalClient::Finish(std::optional<Outcome> failure) {
  call_.reset();
  if (!failure) {
    state_ = State::kRunning;
    responseMatch_.reset();
  } else if (state_ != State::kNone) {
    Close();
  }
  events_.StartEnded(*this, failure);
}

// --- the session's life --------------------------------------------------------

void PortalClient::StopIdle() {
  if (state_ == State::kNone) {
    return;
  }
  const bool starting = Starting();
  Close();
  if (starting) {
    Finish(Outcome{Refusal::kFailed, kErrorCancelled});  // nobody waits for it any more
  }
}

void PortalClient::Abandon() {
  if (!Starting()) {
    return;
  }
  if (state_ == State::kStarting && !requestPath_.empty() && !owner_.empty()) {
    CallAsync(port_, bus_, nullptr, owner_.c_str(), requestPath_.c_str(), kRequestInterface,
              "Close", nullptr, nullptr, "");
  }
  Close();
  Finish(Outcome{Refusal::kFailed, kErrorCancelled});
}

// Closing the session stops the portal's GeoClue client. Its answer is waited
// for (the thread stays busy): the bus handles one peer's messages in order,
// so once the last Close is answered every earlier one has arrived too.
// A CreateSession still unanswered may yet make its session: the session's
// predictable path is closed all the same.
void PortalClient::Close() {
  std::string session = session_;
  std::string destination = owner_;
  const char* unique = nullptr;
  if (state_ == State::kCreating && session.empty() && !sessionToken_.empty() && bus_ != nullptr &&
      Sd().get_unique_name(bus_, &unique) >= 0) {
    session = PortalSessionPath(unique, sessionToken_);
    destination = kPortalName;
  }
  if (!session.empty() && !destination.empty() &&
      CallAsync(port_, bus_, &closing_, destination.c_str(), session.c_str(), kSessionInterface,
                "Close", &PortalClient::OnClosed, this, "")) {
    closingDeadline_ = Clock::now() + kCloseBound;
  }
  Forget();
}

int PortalClient::OnSessionClosed(sd_bus_message* signal, void* self,
                                  sd_bus_error* /*error*/) noexcept {
  return Guarded([&] {
    auto* client = static_cast<PortalClient*>(self);
    const char* path = Sd().message_get_path(signal);
    if (!client->FromPortal(signal) || path == nullptr || client->session_ != path) {
      return;
    }
    // Gone at the portal's side: the next request makes a new one.
    const bool starting = client->Starting();
    client->Forget();
    if (starting) {
      client->Finish(ClassifyErrno(ECONNRESET));
    }
  });
}

int PortalClient::OnClosed(sd_bus_message* /*reply*/, void* self,
                           sd_bus_error* /*error*/) noexcept {
  return Guarded([&] { static_cast<PortalClient*>(self)->closing_.reset(); });
}

void PortalClient::Forget() {
  call_.reset();
  responseMatch_.reset();
  locationMatch_.reset();
  closedMatch_.reset();
  sessionToken_.clear();
  probe_.reset();
  session_.clear();
  requestPath_.clear();
  owner_.clear();
  state_ = State::kNone;
  port_.ClientLost();
}

int PortalClient::OnOwnerChanged(sd_bus_message* signal, void* self,
                                 sd_bus_error* /*error*/) noexcept {
  return Guarded([&] {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (Sd().message_read(signal, "sss", &name, &oldOwner, &newOwner) < 0 ||
        std::strcmp(name, kPortalName) != 0) {
      return;
    }
    static_cast<PortalClient*>(self)->NameOwnerChanged(oldOwner, newOwner);
  });
}

// The portal restarted: its sessions went with it. Queries that wait start a
// session at the new one, as for a restart of GeoClue.
void PortalClient::NameOwnerChanged(const char* oldOwner, const char* newOwner) {
  if (!owner_.empty() && owner_ == oldOwner) {
    const bool starting = Starting();
    Forget();
    if (starting) {
      Finish(ClassifyErrno(ECONNRESET));
    }
  }
  if (*newOwner != '\0' && state_ == State::kNone && port_.QueriesUnserved()) {
    Start();
  }
}

// --- fixes ------------------------------------------------------------------------

int PortalClient::OnLocationUpdated(sd_bus_message* signal, void* self,
                                    sd_bus_error* /*error*/) noexcept {
  return Guarded([&] { static_cast<PortalClient*>(self)->LocationUpdated(signal); });
}

void PortalClient::LocationUpdated(sd_bus_message* signal) {
  Fix fix;
  fix.arrival = Clock::now();
  const char* session = nullptr;
  if ((state_ != State::kRunning && state_ != State::kStarting) || !FromPortal(signal) ||
      Sd().message_read(signal, "o", &session) < 0 || session_ != session) {
    return;  // only the portal's own signal, for our session, carries our fixes
  }
  if (ReadFix(signal, fix)) {
    probe_.reset();
    port_.Deliver(fix);
  }
}

}  // namespace orvane::geoclue
