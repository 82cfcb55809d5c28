#include "acquisition/scripted/scripted_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "acquisition/linux/multithreaded_context.h"
#include "acquisition/linux/thread_pool.h"
#include "common/no_destructor.h"

namespace orvane::scripted {

// Now finishes an operation before its creator returns it, and Never leaves it to Cancel. The two
// Register values hold the answer until SetCompleted runs, to hit the moments just before and just
// after the handler is stored. Delay has no name in ParseWhen; the .delay key selects it.
enum class When { Now, Async, Gate, Never, Delay, BeforeRegister, DuringRegister };
// Names the one getter on a fix that fails. None matches no getter, so every read succeeds.
enum class Read { None, Coordinate, Timestamp, Accuracy, Point, Position };

// The final state of an operation. The failure matters only when status is Error, since GetResults
// ignores it otherwise.
struct Answer {
  AsyncStatus status = AsyncStatus::Completed;
  HResult failure = kOk;
};

// How one position query behaves. A createFailure makes the request itself throw, so no operation
// exists; a failing answer reaches the caller through an operation that ends in Error; a
// readFailure shows up only when the delivered fix is read.
struct QueryScript {
  Answer answer;
  When when = When::Now;
  std::string gate;
  std::chrono::milliseconds delay{0};  // for When::Delay
  HResult createFailure = kOk;
  Read failingRead = Read::None;
  bool cancelAnswers = false;  // .cancel=fix
  HResult readFailure = kOk;
  BasicGeoposition position{47.3769, 8.5417, 408.0};
  double accuracy = 12.5;
  // In ToUnixMillis this gives 13,348,540,800,000 - 11,644,473,600,000 = 1,704,067,200,000 ms.
  UniversalTime timestamp = 133'485'408'000'000'000;  // 2024-01-01 00:00:00 UTC
};

struct Script {
  std::string tag = "request";
  bool events = true;  // events=off: nothing recorded, for benchmarks
  HResult apartment = kOk;
  bool apartmentThenFailsAllocations = false;
  Answer access;
  AccessStatus accessStatus = AccessStatus::Allowed;
  When accessWhen = When::Now;
  std::string accessGate;
  HResult accessCreate = kOk;
  // RequestAccessAsync first runs the calls queued for its caller's
  // single-threaded context, waiting for the first: a context that COM pumps
  // while the thread waits in an outgoing call.
  bool accessPump = false;
  HResult submit = kOk;
  HResult invoke = kOk;
  HResult activation = kOk;
  PositionStatus status = PositionStatus::Ready;
  HResult statusFailure = kOk;
  // Empty means that reading the status does not block.
  std::string statusGate;
  QueryScript cached;
  QueryScript fresh;
};

namespace {

std::atomic<long> g_liveObjects{0};

// Counts the service's objects: every operation, position and geolocator.
struct Counted {
  // Copying and moving are deleted, so each construction is matched by one decrement and the count
  // returns to zero exactly when all objects are gone.
  Counted() noexcept { g_liveObjects.fetch_add(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  Counted(Counted&&) = delete;
  Counted& operator=(Counted&&) = delete;
  ~Counted() { g_liveObjects.fetch_sub(1); }
};

// ---- script text ----

// Name tables are plain arrays: nothing here may be destroyed at exit while a
// service thread still reads it.
template <class T, std::size_t N>
const T* Lookup(const std::pair<std::string_view, T> (&table)[N], std::string_view name) {
  // A linear search that returns a pointer into the table, or null for an unknown name. The tables
  // passed in are static, so the pointer outlives the call.
  for (const auto& [key, value] : table) {
    if (key == name) {
      return &value;
    }
  }
  return nullptr;
}

// Accepts a known name or hexadecimal digits, with or without 0x; E_FAIL is found by name,
// 80004005 is read as a number. Throws bad_script for anything else.
HResult ParseHResult(const std::string& text) {
  static constexpr std::pair<std::string_view, HResult> kNames[] = {
      {"S_OK", kOk},
      {"S_FALSE", kFalse},
      {"E_FAIL", kFail},
      {"E_ACCESSDENIED", kAccessDenied},
      {"E_OUTOFMEMORY", kOutOfMemory},
      {"E_NOTIMPL", kNotImplemented},
      {"RPC_E_CHANGED_MODE", kChangedMode},
      {"ERROR_CANCELLED", kErrorCancelled},
      {"REGDB_E_CLASSNOTREG", kClassNotRegistered},
  };
  if (const HResult* named = Lookup(kNames, text)) {
    return *named;
  }
  try {
    std::size_t used = 0;
    const unsigned long long value = std::stoull(text, &used, 16);
    // stoull stops at the first character it cannot use, so the length check rejects trailing
    // text: "12zz" uses 2 of 4 characters. The range check keeps the cast to 32 bits from dropping
    // digits, and also rejects "-1", which stoull wraps to a huge value.
    if (used == text.size() && value <= 0xFFFFFFFFULL) {
      return MakeHResult(static_cast<std::uint32_t>(value));
    }
  } catch (const std::logic_error&) {
  }
  throw bad_script("not an HRESULT: " + text);
}

// Writes rest only on a match, so callers can try several prefixes in turn with one variable.
bool StartsWith(const std::string& text, const char* prefix, std::string& rest) {
  const std::string p(prefix);
  if (text.compare(0, p.size(), p) != 0) {
    return false;
  }
  rest = text.substr(p.size());
  return true;
}

// Sets gate only for "gate:NAME", and an empty NAME is refused because it falls through to the
// error.
void ParseWhen(const std::string& value, When& when, std::string& gate) {
  std::string rest;
  if (value == "now") {
    when = When::Now;
  } else if (value == "async") {
    when = When::Async;
  } else if (value == "never") {
    when = When::Never;
  } else if (value == "before-register") {
    when = When::BeforeRegister;
  } else if (value == "during-register") {
    when = When::DuringRegister;
  } else if (StartsWith(value, "gate:", rest) && !rest.empty()) {
    when = When::Gate;
    gate = rest;
  } else {
    throw bad_script("not a time of answer: " + value);
  }
}

// fail:HR or canceled; false for anything else.
bool ParseFailure(const std::string& value, Answer& answer) {
  std::string rest;
  if (StartsWith(value, "fail:", rest)) {
    answer = Answer{AsyncStatus::Error, ParseHResult(rest)};
    return true;
  }
  if (value == "canceled") {
    answer = Answer{AsyncStatus::Canceled, kOk};
    return true;
  }
  return false;
}

// Empty parts between separators are kept, but a trailing separator adds none: "a;;b" gives three
// parts, "a;" gives one. Empty text gives no parts at all.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) {
    parts.push_back(part);
  }
  return parts;
}

// The key arrives without its "cached" or "fresh" prefix, so an empty key carries the answer
// itself and the others start with a dot. Keys apply in script order, and a later one overwrites
// what an earlier one set.
void ParseQuery(const std::string& key, const std::string& value, QueryScript& query) {
  std::string rest;
  if (key.empty()) {
    if (ParseFailure(value, query.answer)) {
      return;
    }
    if (!StartsWith(value, "fix:", rest)) {
      throw bad_script("not a query answer: " + value);
    }
    const std::vector<std::string> numbers = Split(rest, ',');
    if (numbers.size() != 4) {
      throw bad_script("a fix needs LAT,LON,ACC,TICKS: " + value);
    }
    try {
      // Goes back to a completed answer in case an earlier pair had scripted a failure. The third
      // member of position is not part of a fix and keeps its default.
      query.answer = Answer{};
      query.position.latitude = std::stod(numbers[0]);
      query.position.longitude = std::stod(numbers[1]);
      query.accuracy = std::stod(numbers[2]);
      query.timestamp = std::stoll(numbers[3]);
    } catch (const std::logic_error&) {
      throw bad_script("bad number in fix: " + value);
    }
  } else if (key == ".when") {
    ParseWhen(value, query.when, query.gate);
  } else if (key == ".delay") {
    // Stays negative unless the whole value parses, so the single check below catches words,
    // overflow, trailing text such as "5ms" and negative numbers alike.
    long long milliseconds = -1;
    try {
      std::size_t used = 0;
      milliseconds = std::stoll(value, &used);
      if (used != value.size()) {
        milliseconds = -1;
      }
    } catch (const std::logic_error&) {
    }
    if (milliseconds < 0) {
      throw bad_script("not a delay in milliseconds: " + value);
    }
    // Giving a delay also selects the timer; a later .when pair would override that choice.
    query.when = When::Delay;
    query.delay = std::chrono::milliseconds(milliseconds);
  } else if (key == ".create") {
    query.createFailure = ParseHResult(value);
  } else if (key == ".cancel") {
    if (value != "fix") {
      throw bad_script("a cancel answers with: fix, not " + value);
    }
    query.cancelAnswers = true;
  } else if (key == ".read") {
    static constexpr std::pair<std::string_view, Read> kReads[] = {
        {"coordinate", Read::Coordinate}, {"timestamp", Read::Timestamp},
        {"accuracy", Read::Accuracy},     {"point", Read::Point},
        {"position", Read::Position},
    };
    const std::size_t colon = value.find(':');
    // Without a colon, substr(0, npos) is the whole value, which may even be a valid name, so the
    // test below checks the colon as well. For "point:E_FAIL" the colon is at 5, giving the name
    // "point" and the failure "E_FAIL".
    const Read* read = Lookup(kReads, std::string_view(value).substr(0, colon));
    if (colon == std::string::npos || read == nullptr) {
      throw bad_script("not a failing read: " + value);
    }
    query.failingRead = *read;
    query.readFailure = ParseHResult(value.substr(colon + 1));
  } else {
    throw bad_script("unknown query key: " + key);
  }
}

PositionStatus ParseStatus(const std::string& value) {
  static constexpr std::pair<std::string_view, PositionStatus> kStatuses[] = {
      {"Ready", PositionStatus::Ready},
      {"Initializing", PositionStatus::Initializing},
      {"NoData", PositionStatus::NoData},
      {"Disabled", PositionStatus::Disabled},
      {"NotInitialized", PositionStatus::NotInitialized},
      {"NotAvailable", PositionStatus::NotAvailable},
  };
  const PositionStatus* status = Lookup(kStatuses, value);
  if (status == nullptr) {
    throw bad_script("not a PositionStatus: " + value);
  }
  return *status;
}

void ParsePair(const std::string& key, const std::string& value, Script& script) {
  std::string rest;
  if (key == "tag") {
    script.tag = value;
  } else if (key == "events") {
    if (value != "on" && value != "off") {
      throw bad_script("events takes on or off: " + value);
    }
    script.events = value == "on";
  } else if (key == "apartment") {
    script.apartment = ParseHResult(value);
  } else if (key == "apartment.then") {
    if (value != "fail-allocations") {
      throw bad_script("apartment.then takes fail-allocations: " + value);
    }
    script.apartmentThenFailsAllocations = true;
  } else if (key == "access") {
    if (!ParseFailure(value, script.access)) {
      static constexpr std::pair<std::string_view, AccessStatus> kAccess[] = {
          {"Allowed", AccessStatus::Allowed},
          {"Denied", AccessStatus::Denied},
          {"Unspecified", AccessStatus::Unspecified},
      };
      const AccessStatus* access = Lookup(kAccess, value);
      if (access == nullptr) {
        throw bad_script("not an access answer: " + value);
      }
      script.access = Answer{};
      script.accessStatus = *access;
    }
  } else if (key == "access.when") {
    ParseWhen(value, script.accessWhen, script.accessGate);
  } else if (key == "access.create") {
    script.accessCreate = ParseHResult(value);
  } else if (key == "access.pump" && value == "on") {
    script.accessPump = true;
  } else if (key == "submit") {
    script.submit = ParseHResult(value);
  } else if (key == "invoke") {
    script.invoke = ParseHResult(value);
  } else if (key == "activation") {
    script.activation = ParseHResult(value);
  } else if (key == "status") {
    if (StartsWith(value, "fail:", rest)) {
      script.statusFailure = ParseHResult(rest);
    } else {
      script.status = ParseStatus(value);
    }
  } else if (key == "status.gate") {
    script.statusGate = value;
  } else if (StartsWith(key, "cached", rest)) {
    ParseQuery(rest, value, script.cached);
  } else if (StartsWith(key, "fresh", rest)) {
    ParseQuery(rest, value, script.fresh);
  } else {
    throw bad_script("unknown key: " + key);
  }
}

// ---- events and gates ----

struct Events {
  // Guards both maps. Counts are keyed by event name such as "request.cached.waiting", queries by
  // the script's tag alone.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, long> counts;
  std::map<std::string, std::vector<std::int64_t>> queries;
};

// Built on first use and wrapped in NoDestructor, because detached service threads may still
// record events while the process exits.
Events& TheEvents() noexcept {
  static NoDestructor<Events> events;
  return events.get();
}

// An empty name records nothing (a request scripted with events=off).
void RecordEvent(const std::string& name) noexcept {
  if (name.empty()) {
    return;
  }
  Events& events = TheEvents();
  const std::scoped_lock lock(events.mutex);
  try {
    // A first occurrence inserts the name and can therefore allocate. This function is noexcept
    // and runs inside completions, so a failure must be caught here.
    ++events.counts[name];
  } catch (...) {
    return;  // out of memory: the event is lost, the service goes on
  }
  events.changed.notify_all();
}

struct Gates {
  std::mutex mutex;
  std::condition_variable opened;
  // A gate that was never named counts as closed, since operator[] inserts false. An opened gate
  // stays open until Reset.
  std::map<std::string, bool> open;
  std::map<std::string, std::vector<std::function<void()>>> waiters;
};

Gates& TheGates() noexcept {
  static NoDestructor<Gates> gates;
  return gates.get();
}

// The service's threads, counted, so that a test can wait until none still
// runs code that may touch its objects. A thread counts as ended only as it
// exits: its count goes in a thread-local's destructor, which runs after
// those of every thread-local its work made. The threads stay detached, so a
// process that never waits leaves none unjoined. Delayed answers count as
// work in flight until they have run.
class ServiceThreads {
 public:
  void Start(std::function<void()> work) {
    {
      // Counted before the thread exists, so AwaitIdle cannot see zero between the launch and the
      // thread's first step.
      const std::scoped_lock lock(mutex_);
      ++running_;
    }
    try {
      std::thread([this, work = std::move(work)]() mutable {
        t_exitNotice.threads = this;  // first: its destructor runs last
        work();
        // Destroys the captured operation and fix while the thread still counts as running. A test
        // that waited for idle then finds them already released.
        work = nullptr;
      }).detach();
    } catch (...) {
      // No thread was started, so no exit notice will ever balance the count.
      Release();
      throw;
    }
  }

  void Hold() {
    const std::scoped_lock lock(mutex_);
    ++running_;
  }
  void Release() {
    const std::scoped_lock lock(mutex_);
    --running_;
    changed_.notify_all();
  }

  // Returns false if threads or delayed answers are still outstanding after timeoutMs. The timer's
  // own thread is not counted, only the answers it holds.
  bool AwaitIdle(std::int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return running_ == 0; });
  }

 private:
  struct ExitNotice {
    ServiceThreads* threads = nullptr;
    ExitNotice() = default;
    ExitNotice(const ExitNotice&) = delete;
    ExitNotice& operator=(const ExitNotice&) = delete;
    ExitNotice(ExitNotice&&) = delete;
    ExitNotice& operator=(ExitNotice&&) = delete;
    ~ExitNotice() {
      if (threads != nullptr) {
        threads->Release();
      }
    }
  };
  // One per thread. It stays null on threads that Start did not create, and their exit then
  // changes no count.
  static thread_local ExitNotice t_exitNotice;

  std::mutex mutex_;
  std::condition_variable changed_;
  long running_ = 0;  // threads not yet exited, and delayed answers not yet run
};

thread_local ServiceThreads::ExitNotice ServiceThreads::t_exitNotice;

ServiceThreads& TheServiceThreads() noexcept {
  static NoDestructor<ServiceThreads> threads;
  return threads.get();
}

// Runs work on a service thread of its own: answers never arrive on the
// thread that asked or on the test's thread.
void RunOnServiceThread(std::function<void()> work) { TheServiceThreads().Start(std::move(work)); }

// Runs work on a service thread once the gate is open.
void WhenOpen(const std::string& gate, std::function<void()> work) {
  Gates& gates = TheGates();
  {
    const std::scoped_lock lock(gates.mutex);
    // Checked and queued under the lock that OpenGate takes, so work cannot slip in between the
    // opening of the gate and the collection of its waiters.
    if (!gates.open[gate]) {
      gates.waiters[gate].push_back(std::move(work));
      return;
    }
  }
  RunOnServiceThread(std::move(work));
}

// Answers delayed operations in deadline order from one service thread, so a
// thousand waiting queries cost one thread, not a thousand.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  // The entry is stored before it is counted, so a failed insertion leaves no count behind. Run
  // cannot take the entry before this call releases the lock, by which time it is counted.
  void At(Clock::time_point due, std::function<void()> work) {
    const std::scoped_lock lock(mutex_);
    due_.emplace(due, std::move(work));
    TheServiceThreads().Hold();
    if (!running_) {
      // Started directly rather than through ServiceThreads: Run never returns, so a counted timer
      // thread would keep AwaitIdle from ever reaching zero.
      std::thread(&Timer::Run, this).detach();
      running_ = true;
    }
    // The new entry may be due before the one the thread is sleeping on, so it has to look again.
    changed_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        // No predicate is needed, because each wake-up, spurious or not, returns to the top and
        // examines the queue afresh. If the thread sleeps towards 50 ms and an entry due in 10 ms
        // arrives, the next pass finds the new one first.
        changed_.wait(lock);
        continue;
      }
      const auto next = due_.begin();
      if (Clock::now() < next->first) {
        changed_.wait_until(lock, next->first);
        continue;
      }
      std::function<void()> work = std::move(next->second);
      due_.erase(next);
      // The work runs handlers, which may schedule another delayed answer; At would deadlock if
      // the lock were still held.
      lock.unlock();
      work();
      work = nullptr;  // drops the operation outside the lock
      TheServiceThreads().Release();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Sorted by deadline, and a multimap so that several answers can share one. Equal deadlines run
  // in the order they were added.
  std::multimap<Clock::time_point, std::function<void()>> due_;
  bool running_ = false;
};

Timer& TheTimer() noexcept {
  static NoDestructor<Timer> timer;
  return timer.get();
}

// Blocks the calling thread itself, unlike WhenOpen, and has no timeout: only opening the gate
// lets it go on.
void BlockUntilOpen(const std::string& gate) {
  Gates& gates = TheGates();
  std::unique_lock lock(gates.mutex);
  gates.opened.wait(lock, [&] { return gates.open[gate]; });
}

// ---- ambient script ----

thread_local std::shared_ptr<const Script> t_ambient;  // the request running here
// Affects only the thread that called Use, and stays in force there until replaced or set to null.
thread_local std::shared_ptr<const Script> t_use;      // set by the test

struct DefaultScript {
  std::mutex mutex;
  std::shared_ptr<const Script> script;
};

DefaultScript& TheDefault() noexcept {
  static NoDestructor<DefaultScript> script;
  return script.get();
}

// Use wins over the ambient script: a test that calls Use inside a callback
// starts a request of its own there, which must not inherit the running one's.
std::shared_ptr<const Script> CurrentScript() {
  if (t_use != nullptr) {
    return t_use;
  }
  if (t_ambient != nullptr) {
    return t_ambient;
  }
  DefaultScript& fallback = TheDefault();
  const std::scoped_lock lock(fallback.mutex);
  if (fallback.script == nullptr) {
    // Reached at first use and after SetDefault was given null; either way an all-defaults script
    // is created and kept.
    fallback.script = std::make_shared<const Script>();
  }
  return fallback.script;
}

class AmbientScope {
 public:
  // Makes a script current for this thread and restores the previous one at the end. Handlers can
  // run inside other handlers, so the old value must be kept rather than cleared.
  explicit AmbientScope(std::shared_ptr<const Script> script) noexcept
      : previous_(std::exchange(t_ambient, std::move(script))) {}
  AmbientScope(const AmbientScope&) = delete;
  AmbientScope& operator=(const AmbientScope&) = delete;
  AmbientScope(AmbientScope&&) = delete;
  AmbientScope& operator=(AmbientScope&&) = delete;
  ~AmbientScope() { t_ambient = std::move(previous_); }

 private:
  std::shared_ptr<const Script> previous_;
};

// ---- operations ----

// Set once a fix has been read: the task has begun to deliver it.
class ReadSignal {
 public:
  // The flag is never reset, so an Await that starts after Set returns true at once.
  void Set() {
    const std::scoped_lock lock(mutex_);
    read_ = true;
    changed_.notify_all();
  }
  bool Await(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return read_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool read_ = false;
};

// How long a cancel that answered with a fix waits for its delivery to begin,
// which in a sound library never does.
constexpr std::chrono::milliseconds kCancelHold{300};

template <class T>
class ScriptedOperation final : public AsyncOperation<T>,
                                public std::enable_shared_from_this<ScriptedOperation<T>>,
                                private Counted {
 public:
  // The event names read the member script_, not the parameter, which has been moved from by then.
  // With events off they are empty, and RecordEvent ignores them.
  ScriptedOperation(std::shared_ptr<const Script> script, const std::string& event)
      : script_(std::move(script)),
        waitingEvent_(script_->events ? script_->tag + "." + event + ".waiting" : std::string()),
        finishedEvent_(script_->events ? script_->tag + "." + event + ".finished" : std::string()) {
  }

  [[nodiscard]] AsyncStatus Status() const override {
    const std::scoped_lock lock(mutex_);
    return status_;
  }

  HResult Cancel() noexcept override {
    std::shared_ptr<ReadSignal> read;
    {
      const std::scoped_lock lock(mutex_);
      // Taking the signal under the lock lets only the first Cancel answer with the fix. A later
      // one goes to the plain path, where Finish leaves an ended operation alone.
      read = std::exchange(cancelRead_, nullptr);
    }
    if (read != nullptr) {
      // Answers with the fix instead, and holds the canceller while that
      // fix's delivery may begin.
      Finish(AsyncStatus::Completed, cancelAnswer_, kOk);
      static_cast<void>(read->Await(kCancelHold));
      return kOk;
    }
    Finish(AsyncStatus::Canceled, T{}, kOk);
    return kOk;
  }

  // A Cancel completes the operation with result; set before it is handed out.
  void AnswerOnCancel(T result, std::shared_ptr<ReadSignal> read) {
    // Takes no lock, so it must be called before another thread can reach the operation, which
    // also means before Schedule.
    cancelAnswer_ = std::move(result);
    cancelRead_ = std::move(read);
  }

  // Accepts one handler and runs it once: here, on the caller's thread, if the operation has
  // already ended, otherwise from Finish. A second registration throws.
  void SetCompleted(CompletionHandler handler) override {
    if (onRegister_ == When::BeforeRegister) {
      AnswerNow();  // after the caller's last look at the status, before the handler is in
    }
    std::unique_lock lock(mutex_);
    if (handlerSet_) {
      throw hresult_error(kIllegalDelegateAssignment);
    }
    handlerSet_ = true;
    if (status_ != AsyncStatus::Started) {
      const AsyncStatus status = status_;
      // The handler may call Status or GetResults, which lock this same non-recursive mutex.
      lock.unlock();
      handler(status);
      return;
    }
    handler_ = std::move(handler);
    lock.unlock();
    // Recorded after the handler is stored, so a test that waits for this event knows the
    // registration took hold. An operation that had already ended records no such event.
    RecordEvent(waitingEvent_);
    if (onRegister_ == When::DuringRegister) {
      // The handler is in, the registration not yet over: a service thread
      // answers, and its handler call has returned before this one returns.
      std::thread([this] { AnswerNow(); }).join();
    }
  }

  // Returns a copy of the result, so it can be called again. An operation that is still running or
  // was canceled gives kIllegalMethodCall; one that failed gives its scripted error.
  T GetResults() override {
    std::unique_lock lock(mutex_);
    if (status_ == AsyncStatus::Completed) {
      return result_;
    }
    const HResult failure = status_ == AsyncStatus::Error ? error_ : kIllegalMethodCall;
    lock.unlock();
    ThrowHResult(failure);
  }

  // The one place where an operation ends. The first caller to find it Started wins and later ones
  // return without effect, which settles races between an answer and a Cancel.
  void Finish(AsyncStatus status, T result, HResult error) noexcept {
    // The handler may release the last other reference to this operation.
    const std::shared_ptr<ScriptedOperation> self = this->weak_from_this().lock();
    CompletionHandler handler;
    {
      const std::scoped_lock lock(mutex_);
      if (status_ != AsyncStatus::Started) {
        return;
      }
      status_ = status;
      result_ = std::move(result);
      error_ = error;
      // Moved out so that it runs outside the lock, at most once, and so that whatever it captured
      // is released when this call ends.
      handler = std::move(handler_);
    }
    RecordEvent(finishedEvent_);
    if (handler) {
      // Anything the handler starts on this thread then follows the same script as the request it
      // belongs to, unless the thread has a Use script.
      const AmbientScope ambient(script_);
      handler(status);
    }
  }

  // Completes now, later on a service thread, at a gate, after a delay, or
  // only on Cancel.
  void Schedule(When when, const std::string& gate, std::chrono::milliseconds delay,
                AsyncStatus status, T result, HResult error) {
    // Weak, because answer_ is stored inside the operation and a strong reference would keep it
    // alive for ever. It also means a gate or timer does not keep an operation its caller has
    // dropped; the answer then does nothing.
    const std::weak_ptr<ScriptedOperation> weak = this->shared_from_this();
    auto finish = [weak, status, result, error] {
      if (const auto operation = weak.lock()) {
        operation->Finish(status, result, error);
      }
    };
    switch (when) {
      case When::Now:
        Finish(status, std::move(result), error);
        break;
      case When::Async:
        // The extra strong reference keeps the operation alive until its thread has answered, even
        // if the caller lets go of it first.
        RunOnServiceThread([self = this->shared_from_this(), finish] { finish(); });
        break;
      case When::Gate:
        WhenOpen(gate, finish);
        break;
      case When::Delay:
        TheTimer().At(Timer::Clock::now() + delay, finish);
        break;
      case When::BeforeRegister:
      case When::DuringRegister:
        // Nothing happens yet; SetCompleted looks at this and delivers the stored answer at the
        // matching moment.
        onRegister_ = when;
        answer_ = finish;
        break;
      case When::Never:
        break;
    }
  }

 private:
  // Must stay declared ahead of the two event names, since members are initialized in declaration
  // order and both names are built from it.
  const std::shared_ptr<const Script> script_;
  const std::string waitingEvent_;
  const std::string finishedEvent_;
  mutable std::mutex mutex_;
  AsyncStatus status_ = AsyncStatus::Started;
  bool handlerSet_ = false;
  CompletionHandler handler_;
  T result_{};
  HResult error_ = kOk;
  // An answer that arrives as SetCompleted registers its handler; set by
  // Schedule before the operation is handed out.
  When onRegister_ = When::Now;
  std::function<void()> answer_;
  T cancelAnswer_{};
  std::shared_ptr<ReadSignal> cancelRead_;  // guarded by mutex_; taken by the first Cancel

  void AnswerNow() {
    // Emptied before the call, so the stored answer is delivered once even if SetCompleted is
    // called again.
    const std::function<void()> answer = std::exchange(answer_, nullptr);
    if (answer) {
      answer();
    }
  }
};

void FailIf(Read failing, Read read, HResult failure) {
  if (failing == read) {
    ThrowHResult(failure);
  }
}

class ScriptedGeopoint final : public Geopoint, private Counted {
 public:
  // The query must be part of the script passed with it: only the shared script keeps the
  // reference valid, however long the caller holds the point.
  ScriptedGeopoint(std::shared_ptr<const Script> script, const QueryScript& query)
      : script_(std::move(script)), query_(query) {}
  BasicGeoposition Position() override {
    FailIf(query_.failingRead, Read::Position, query_.readFailure);
    return query_.position;
  }

 private:
  const std::shared_ptr<const Script> script_;  // owns query_
  const QueryScript& query_;
};

class ScriptedGeocoordinate final : public Geocoordinate, private Counted {
 public:
  ScriptedGeocoordinate(std::shared_ptr<const Script> script, const QueryScript& query)
      : script_(std::move(script)), query_(query) {}
  UniversalTime Timestamp() override {
    FailIf(query_.failingRead, Read::Timestamp, query_.readFailure);
    return query_.timestamp;
  }
  double Accuracy() override {
    FailIf(query_.failingRead, Read::Accuracy, query_.readFailure);
    return query_.accuracy;
  }
  std::shared_ptr<Geopoint> Point() override {
    FailIf(query_.failingRead, Read::Point, query_.readFailure);
    return std::make_shared<ScriptedGeopoint>(script_, query_);
  }

 private:
  const std::shared_ptr<const Script> script_;
  const QueryScript& query_;
};

class ScriptedGeoposition final : public Geoposition, private Counted {
 public:
  ScriptedGeoposition(std::shared_ptr<const Script> script, const QueryScript& query,
                      std::shared_ptr<ReadSignal> read = nullptr)
      : script_(std::move(script)), query_(query), read_(std::move(read)) {}
  std::shared_ptr<Geocoordinate> Coordinate() override {
    // Present only on a fix that answers a cancel. It is signalled before the scripted failure is
    // tested, so an attempt to read counts even if it fails.
    if (read_ != nullptr) {
      read_->Set();
    }
    FailIf(query_.failingRead, Read::Coordinate, query_.readFailure);
    return std::make_shared<ScriptedGeocoordinate>(script_, query_);
  }

 private:
  const std::shared_ptr<const Script> script_;
  const QueryScript& query_;
  const std::shared_ptr<ReadSignal> read_;
};

class ScriptedGeolocator final : public Geolocator, private Counted {
 public:
  explicit ScriptedGeolocator(std::shared_ptr<const Script> script) : script_(std::move(script)) {}

  // Announces the wait before blocking, so a test can await the event, act, and then open the
  // gate. The gate comes before the failure, so a scripted failure can be held back too.
  PositionStatus LocationStatus() override {
    if (!script_->statusGate.empty()) {
      RecordEvent(script_->events ? script_->tag + ".status.waiting" : std::string());
      BlockUntilOpen(script_->statusGate);
    }
    if (Failed(script_->statusFailure)) {
      ThrowHResult(script_->statusFailure);
    }
    return script_->status;
  }

  std::shared_ptr<PositionOperation> GetGeopositionAsync(TimeSpan maximumAge,
                                                         TimeSpan timeout) override {
    // Decided by call order, not by the arguments: the first query on a geolocator uses the cached
    // script and every later one the fresh script.
    const bool isCached = !queried_;
    queried_ = true;
    const QueryScript& query = isCached ? script_->cached : script_->fresh;
    if (script_->events) {
      Events& events = TheEvents();
      const std::scoped_lock lock(events.mutex);
      auto& arguments = events.queries[script_->tag];
      // Two values per query, in call order, so two queries leave {age, timeout, age, timeout}.
      // They are recorded ahead of the creation failure, so a refused query shows up as well.
      arguments.push_back(maximumAge);
      arguments.push_back(timeout);
    }
    if (Failed(query.createFailure)) {
      ThrowHResult(query.createFailure);
    }
    auto operation = std::make_shared<ScriptedOperation<std::shared_ptr<Geoposition>>>(
        script_, isCached ? "cached" : "fresh");
    std::shared_ptr<Geoposition> fix;
    if (query.answer.status == AsyncStatus::Completed) {
      fix = std::make_shared<ScriptedGeoposition>(script_, query);
    }
    if (query.cancelAnswers) {
      auto read = std::make_shared<ReadSignal>();
      // Independent of the scripted answer, so a cancel can bring a fix even when the query would
      // fail or never answer. The position and the operation share the signal.
      operation->AnswerOnCancel(std::make_shared<ScriptedGeoposition>(script_, query, read), read);
    }
    // Comes last because it may finish the operation at once or hand it to another thread, after
    // which it can no longer be set up without a lock.
    operation->Schedule(query.when, query.gate, query.delay, query.answer.status, std::move(fix),
                        query.answer.failure);
    return operation;
  }

 private:
  const std::shared_ptr<const Script> script_;
  bool queried_ = false;  // the task asks for the cached fix first, then the fresh one
};

// ---- single-threaded contexts ----

struct ContextCall {
  // Lives on the stack of the thread waiting in Invoke; the queue holds a bare pointer. It is
  // valid only until done is set and the queue's lock is released.
  PoolCallback callback;
  void* context;
  std::shared_ptr<const Script> script;
  bool done = false;
};

struct CallQueue {
  std::mutex mutex;
  // Serves both directions, new calls for Pump and finished calls for Invoke, so it needs
  // notify_all: notify_one could wake the wrong waiter.
  std::condition_variable changed;
  std::deque<ContextCall*> calls;
};

thread_local std::shared_ptr<CallQueue> t_singleThreaded;
// Successful set-ups of t_singleThreaded not yet balanced.
thread_local int t_apartmentUses = 0;
thread_local std::shared_ptr<ExecutionContext> t_context;  // set by the test
std::atomic<PoolHook*> g_pool{nullptr};
std::atomic<void (*)() noexcept> g_allocationFault{nullptr};

class SingleThreadedContext final : public ExecutionContext {
 public:
  explicit SingleThreadedContext(std::shared_ptr<CallQueue> queue) : queue_(std::move(queue)) {}
  [[nodiscard]] bool IsCurrent() const override { return t_singleThreaded == queue_; }
  [[nodiscard]] bool IsMultithreaded() const override { return false; }

  // Like a COM context call: waits until the owning thread has run it.
  HResult Invoke(PoolCallback callback, void* context) noexcept override {
    try {
      // Looked up on the calling thread, since the owning thread has its own thread-local scripts.
      // It is passed along so that the callback runs under the caller's.
      std::shared_ptr<const Script> script = CurrentScript();
      if (Failed(script->invoke)) {
        return script->invoke;
      }
      ContextCall call{callback, context, std::move(script)};
      std::unique_lock lock(queue_->mutex);
      // The last step that can run out of memory. If it throws, the call was not queued, so no
      // pointer to this stack frame is left behind.
      queue_->calls.push_back(&call);
      queue_->changed.notify_all();
      // Has no timeout, so the owning thread must call Pump or this one stays blocked.
      queue_->changed.wait(lock, [&] { return call.done; });
      return kOk;
    } catch (...) {
      return kOutOfMemory;
    }
  }

 private:
  const std::shared_ptr<CallQueue> queue_;
};

struct PoolHop {
  PoolCallback callback;
  void* context;
  std::shared_ptr<const Script> script;
};

void RunPoolHop(void* hop) {
  // Takes ownership back from the raw pointer, so the hop is freed once the callback has returned.
  const std::unique_ptr<PoolHop> work(static_cast<PoolHop*>(hop));
  const AmbientScope ambient(work->script);
  work->callback(work->context);
}

}  // namespace

// Reads pairs such as "tag=a;cached=canceled;fresh.when=gate:go" from left to right over a default
// script. Empty pairs are skipped, and a malformed or unknown one throws bad_script, so no partly
// read script is returned.
std::shared_ptr<const Script> ParseScript(const std::string& text) {
  auto script = std::make_shared<Script>();
  for (const std::string& pair : Split(text, ';')) {
    if (pair.empty()) {
      continue;
    }
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      throw bad_script("expected key=value: " + pair);
    }
    // Split at the first equals sign, so a value may contain further ones.
    ParsePair(pair.substr(0, equals), pair.substr(equals + 1), *script);
  }
  return script;
}

void Use(std::shared_ptr<const Script> script) { t_use = std::move(script); }

void UsePool(PoolHook* pool) noexcept { g_pool.store(pool); }

void SetAllocationFault(void (*fault)() noexcept) noexcept { g_allocationFault.store(fault); }

void UseContext(std::shared_ptr<ExecutionContext> context) noexcept {
  t_context = std::move(context);
}

void SetDefault(std::shared_ptr<const Script> script) {
  DefaultScript& fallback = TheDefault();
  const std::scoped_lock lock(fallback.mutex);
  fallback.script = std::move(script);
}

void OpenGate(const std::string& name) {
  Gates& gates = TheGates();
  std::vector<std::function<void()>> waiters;
  {
    const std::scoped_lock lock(gates.mutex);
    gates.open[name] = true;
    // Taken under the same lock that marks the gate open: work arriving earlier is in this list,
    // and work arriving later sees an open gate and starts by itself.
    waiters = std::move(gates.waiters[name]);
    gates.waiters.erase(name);
    gates.opened.notify_all();
  }
  for (auto& waiter : waiters) {
    // Started outside the lock, each on its own thread, so answers released by one gate may
    // overlap and arrive in no fixed order.
    RunOnServiceThread(std::move(waiter));
  }
}

long EventCount(const std::string& name) {
  Events& events = TheEvents();
  const std::scoped_lock lock(events.mutex);
  const auto count = events.counts.find(name);
  return count == events.counts.end() ? 0 : count->second;
}

bool AwaitEvent(const std::string& name, long count, std::int64_t timeoutMs) {
  Events& events = TheEvents();
  std::unique_lock lock(events.mutex);
  return events.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    const auto found = events.counts.find(name);
    // At least count, not exactly, because more events may be recorded before this thread wakes.
    return found != events.counts.end() && found->second >= count;
  });
}

// Closes all gates, drops the work queued at them and forgets events and arguments. Dropped
// answers never arrive, and threads in BlockUntilOpen are not woken. Scripts, the pool hook and
// delayed answers stay as they are. The two locks are taken one after the other, never together.
void Reset() {
  {
    Gates& gates = TheGates();
    const std::scoped_lock lock(gates.mutex);
    gates.open.clear();
    gates.waiters.clear();
  }
  Events& events = TheEvents();
  const std::scoped_lock lock(events.mutex);
  events.counts.clear();
  events.queries.clear();
}

// Calls nest: only the first creates the queue, and each further one adds a use to be balanced by
// LeaveSingleThreaded.
void EnterSingleThreaded() {
  if (t_singleThreaded == nullptr) {
    t_singleThreaded = std::make_shared<CallQueue>();
  }
  ++t_apartmentUses;
}

void LeaveSingleThreaded() noexcept {
  // The first test makes an unmatched call harmless to the count. After two entries the first
  // leave takes it from 2 to 1 and keeps the apartment; the second reaches 0 and ends it.
  if (t_apartmentUses > 0 && --t_apartmentUses == 0) {
    t_singleThreaded = nullptr;
  }
}

int Pump(std::int64_t timeoutMs) {
  // A copy of its own, so the queue survives a callback that leaves the apartment.
  const std::shared_ptr<CallQueue> queue = t_singleThreaded;
  if (queue == nullptr) {
    return 0;
  }
  int ran = 0;
  std::unique_lock lock(queue->mutex);
  // The timeout covers only the wait for the first call. After that the loop drains the queue,
  // including calls added meanwhile, and returns how many it ran; 0 means none came.
  queue->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return !queue->calls.empty(); });
  while (!queue->calls.empty()) {
    ContextCall* call = queue->calls.front();
    queue->calls.pop_front();
    // Unlocked while the callback runs, so other threads can go on queuing calls.
    lock.unlock();
    {
      const AmbientScope ambient(call->script);
      call->callback(call->context);
    }
    lock.lock();
    // Set under the lock, and the call is not touched afterwards: once the lock is released the
    // waiting Invoke may return and its stack frame is gone.
    call->done = true;
    queue->changed.notify_all();
    ++ran;
  }
  return ran;
}

std::vector<std::int64_t> QueryArguments(const std::string& tag) {
  Events& events = TheEvents();
  const std::scoped_lock lock(events.mutex);
  const auto found = events.queries.find(tag);
  return found == events.queries.end() ? std::vector<std::int64_t>{} : found->second;
}

// Despite the name it counts every Counted object: operations, geolocators, positions, coordinates
// and points.
long LiveOperations() noexcept { return g_liveObjects.load(); }

bool AwaitServiceThreads(std::int64_t timeoutMs) {
  return TheServiceThreads().AwaitIdle(timeoutMs);
}

}  // namespace orvane::scripted

namespace orvane::platform {

using scripted::CurrentScript;

// As CoInitializeEx: a set-up on a thread in no apartment makes it
// single-threaded (kOk); one on a thread in one already answers kFalse. Each
// success counts, as the thread's own EnterSingleThreaded does, and the
// apartment ends when the last is balanced. A scripted failure is returned as
// it stands and makes no apartment.
HResult InitializeApartment() noexcept {
  try {
    const HResult scripted = CurrentScript()->apartment;
    if (Failed(scripted)) {
      return scripted;
    }
    const bool existed = scripted::t_singleThreaded != nullptr;
    scripted::EnterSingleThreaded();
    if (void (*fault)() noexcept = scripted::g_allocationFault.load();
        fault != nullptr && CurrentScript()->apartmentThenFailsAllocations) {
      fault();
    }
    return existed ? kFalse : kOk;
  } catch (...) {
    return kOutOfMemory;
  }
}

void UninitializeApartment() noexcept { scripted::LeaveSingleThreaded(); }

std::shared_ptr<AccessOperation> RequestAccessAsync() {
  std::shared_ptr<const scripted::Script> script = CurrentScript();
  if (script->accessPump) {
    constexpr std::int64_t kFirstCallBoundMs = 30'000;  // a test that queued none fails
    scripted::Pump(kFirstCallBoundMs);
  }
  if (Failed(script->accessCreate)) {
    ThrowHResult(script->accessCreate);
  }
  auto operation = std::make_shared<scripted::ScriptedOperation<AccessStatus>>(script, "access");
  operation->Schedule(script->accessWhen, script->accessGate, std::chrono::milliseconds(0),
                      script->access.status, script->accessStatus, script->access.failure);
  return operation;
}

std::shared_ptr<Geolocator> CreateGeolocator() {
  std::shared_ptr<const scripted::Script> script = CurrentScript();
  if (Failed(script->activation)) {
    ThrowHResult(script->activation);
  }
  // Each call makes a new geolocator, so its first query is again the cached one.
  return std::make_shared<scripted::ScriptedGeolocator>(std::move(script));
}

// A context installed by the test wins over the thread's apartment, and a thread with neither gets
// the shared multithreaded context.
std::shared_ptr<ExecutionContext> CaptureContext() {
  if (scripted::t_context != nullptr) {
    return scripted::t_context;
  }
  if (scripted::t_singleThreaded != nullptr) {
    return std::make_shared<scripted::SingleThreadedContext>(scripted::t_singleThreaded);
  }
  return MultithreadedContext::Instance();
}

HResult SubmitToPool(PoolCallback callback, void* context) noexcept {
  try {
    // Captured on the submitting thread, because the pool thread that runs the hop has its own
    // thread-local scripts.
    std::shared_ptr<const scripted::Script> script = CurrentScript();
    if (Failed(script->submit)) {
      return script->submit;
    }
    auto hop = std::make_unique<scripted::PoolHop>(
        scripted::PoolHop{callback, context, std::move(script)});
    scripted::PoolHook* pool = scripted::g_pool.load();
    const HResult hr = pool != nullptr
                           ? pool->Submit(&scripted::RunPoolHop, hop.get())
                           : ThreadPool::Shared().Submit(&scripted::RunPoolHop, hop.get());
    // Ownership passes only if the pool accepted the hop; otherwise the unique_ptr frees it here.
    // The pool thread may already have run and deleted it by now, which is fine because release
    // only gives up the pointer without reading through it.
    if (!Failed(hr)) {
      static_cast<void>(hop.release());  // owned by the pool thread now
    }
    return hr;
  } catch (...) {
    return kOutOfMemory;
  }
}

void BeginBlockingWait() noexcept { ThreadPool::BeginBlockingWait(); }

void EndBlockingWait() noexcept { ThreadPool::EndBlockingWait(); }

}  // namespace orvane::platform
