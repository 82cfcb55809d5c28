// The task's hand-overs, each driven deterministically through the scripted
// service's timing points and a pool that the test runs by hand: the
// permission answer before, during and after the handler's registration; the
// continuation in the same context, through the pool and through a
// single-threaded context; failing submissions and context calls; and the
// blocking get of a query in every state.
//
// A probe coroutine parks after its first resumption, so a second one shows
// as a second count instead of a use of a freed frame.
#include "acquisition/async_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "acquisition/linux/thread_pool.h"
#include "acquisition/scripted/scripted_service.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Only bounds a wait for something that must happen, so a fault fails the test
// instead of hanging it.
constexpr auto kGenerous = 30s;
constexpr std::int64_t kGenerousMs = 30'000;
// Not a failure kind of its own anywhere, so it can only come from the script.
constexpr HResult kScriptedFailure = kNotImplemented;

// What the probe saw when it was resumed.
class Record {
 public:
  void Resumed(std::optional<AccessStatus> access, HResult failure, bool canceled) {
    const std::scoped_lock lock(mutex_);
    ++resumptions_;
    thread_ = std::this_thread::get_id();
    access_ = access;
    failure_ = failure;
    canceled_ = canceled;
    changed_.notify_all();
  }

  bool AwaitResumed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return resumptions_ > 0; });
  }

  void Park(std::coroutine_handle<> handle) {
    const std::scoped_lock lock(mutex_);
    parked_ = handle;
  }

  // Lets a parked probe run to its end, which frees its frame.
  void Release() {
    std::coroutine_handle<> parked;
    {
      const std::scoped_lock lock(mutex_);
      parked = std::exchange(parked_, nullptr);
    }
    if (parked) {
      parked.resume();
    }
  }

  int resumptions() const {
    const std::scoped_lock lock(mutex_);
    return resumptions_;
  }
  std::thread::id thread() const {
    const std::scoped_lock lock(mutex_);
    return thread_;
  }
  std::optional<AccessStatus> access() const {
    const std::scoped_lock lock(mutex_);
    return access_;
  }
  HResult failure() const {
    const std::scoped_lock lock(mutex_);
    return failure_;
  }
  bool canceled() const {
    const std::scoped_lock lock(mutex_);
    return canceled_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int resumptions_ = 0;
  std::thread::id thread_;
  std::optional<AccessStatus> access_;
  HResult failure_ = kOk;
  bool canceled_ = false;
  std::coroutine_handle<> parked_;
};

struct Park {
  Record& record;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const { record.Park(handle); }
  void await_resume() const noexcept {}
};

// Waits for permission as the acquisition task does, then parks.
Task AccessProbe(std::shared_ptr<AsyncAction> action, std::shared_ptr<AccessOperation> operation,
                 Record& record) {
  std::optional<AccessStatus> access;
  HResult failure = kOk;
  bool canceled = false;
  try {
    access = co_await AccessAwaiter(std::move(operation), *action);
  } catch (const hresult_canceled&) {
    canceled = true;
  } catch (const hresult_error& error) {
    failure = error.code();
  }
  record.Resumed(access, failure, canceled);
  co_await Park{record};
}

// Moves to the pool as the acquisition task does, then parks.
Task PoolProbe(std::shared_ptr<AsyncAction> action, Record& record) {
  HResult failure = kOk;
  bool canceled = false;
  try {
    co_await ResumeOnPool(*action);
  } catch (const hresult_canceled&) {
    canceled = true;
  } catch (const hresult_error& error) {
    failure = error.code();
  }
  record.Resumed(std::nullopt, failure, canceled);
  co_await Park{record};
}

// Holds every submission until the test runs it on a thread of its own.
class RecordingPool final : public scripted::PoolHook {
 public:
  HResult Submit(PoolCallback callback, void* context) noexcept override {
    const std::scoped_lock lock(mutex_);
    if (Failed(failure_)) {
      return failure_;
    }
    try {
      held_.emplace_back(callback, context);
    } catch (...) {
      return kOutOfMemory;
    }
    ++submissions_;
    changed_.notify_all();
    return kOk;
  }

  void FailWith(HResult failure) {
    const std::scoped_lock lock(mutex_);
    failure_ = failure;
  }

  int submissions() const {
    const std::scoped_lock lock(mutex_);
    return submissions_;
  }

  bool AwaitSubmissions(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return submissions_ >= count; });
  }

  // Runs the oldest held work on a new thread, as a pool thread would, or
  // refuses it there, as a pool that accepted it and then found no thread.
  std::thread::id RunOne(bool refuse = false) {
    std::pair<PoolCallback, void*> work;
    {
      const std::scoped_lock lock(mutex_);
      if (held_.empty()) {
        return {};
      }
      work = held_.front();
      held_.pop_front();
    }
    std::thread::id ranOn;
    std::thread([&] {
      ranOn = std::this_thread::get_id();
      if (refuse) {
        platform::CallRefused(work.first, work.second);
      } else {
        work.first(work.second);
      }
    }).join();
    return ranOn;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<PoolCallback, void*>> held_;
  int submissions_ = 0;
  HResult failure_ = kOk;
};

// A multithreaded context that the service's threads are not in, as for an
// answer that arrives from another apartment.
class ElsewhereContext final : public ExecutionContext {
 public:
  [[nodiscard]] bool IsCurrent() const override { return false; }
  [[nodiscard]] bool IsMultithreaded() const override { return true; }
  HResult Invoke(PoolCallback /*callback*/, void* /*context*/) noexcept override {
    return kIllegalMethodCall;  // a multithreaded context is never called into
  }
};

void ExpectServiceThreadsEnded() {
  EXPECT_TRUE(scripted::AwaitServiceThreads(kGenerousMs)) << "a service thread still runs";
}

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted::Reset();
    scripted::UsePool(&pool_);
  }

  void TearDown() override {
    // A service thread may still be inside the probe (parking it) after the
    // test saw it resumed; the record goes only after the last has ended.
    ExpectServiceThreadsEnded();
    // What is still held never ran: dropping it leaks at most the probe.
    record_.Release();
    EXPECT_LE(record_.resumptions(), 1) << "resumed twice";
    scripted::UsePool(nullptr);
    scripted::UseContext(nullptr);
    scripted::Use(nullptr);
  }

  // Starts the probe on this thread under the script; returns once the probe
  // has suspended or parked.
  void StartAccess(const std::string& script) {
    scripted::Use(scripted::ParseScript(script));
    action_ = std::make_shared<AsyncAction>();
    AccessProbe(action_, platform::RequestAccessAsync(), record_);
  }

  void ExpectResumedOnce(std::thread::id thread, std::optional<AccessStatus> access) {
    EXPECT_EQ(record_.resumptions(), 1);
    EXPECT_EQ(record_.thread(), thread);
    EXPECT_EQ(record_.access(), access);
    EXPECT_EQ(record_.failure(), kOk);
  }

  RecordingPool pool_;
  Record record_;
  std::shared_ptr<AsyncAction> action_;
};

// The answer before the task suspends: the starting thread goes on with it,
// and the handler, wherever it runs, does not continue the task again.
TEST_F(HandOverTest, AnAnswerBeforeTheSuspensionGoesOnOnTheStartingThreadOnce) {
  struct Case {
    const char* when;
    const char* meaning;
  };
  for (const Case& row : {
           Case{"now", "already there when the task looks"},
           Case{"before-register", "arrives between the look and the registration"},
           Case{"during-register", "a service thread answers while the handler is registered"},
       }) {
    SCOPED_TRACE(row.meaning);
    Record record;
    scripted::Use(scripted::ParseScript(std::string("access=Denied;access.when=") + row.when));
    AccessProbe(std::make_shared<AsyncAction>(), platform::RequestAccessAsync(), record);
    EXPECT_EQ(record.resumptions(), 1) << "before the start returns, and only once";
    EXPECT_EQ(record.thread(), std::this_thread::get_id());
    EXPECT_EQ(record.access(), AccessStatus::Denied);
    EXPECT_EQ(pool_.submissions(), 0);
    record.Release();
    EXPECT_EQ(record.resumptions(), 1);
  }
}

TEST_F(HandOverTest, AnAnswerAfterTheSuspensionContinuesOnTheCompletingThreadOfTheSameContext) {
  StartAccess("access.when=gate:answer");
  EXPECT_EQ(record_.resumptions(), 0) << "the start returns without the answer";

  scripted::OpenGate("answer");
  ASSERT_TRUE(record_.AwaitResumed());
  EXPECT_NE(record_.thread(), std::this_thread::get_id());
  ExpectResumedOnce(record_.thread(), AccessStatus::Allowed);
  EXPECT_EQ(pool_.submissions(), 0);
}

TEST_F(HandOverTest, AnAnswerFromOutsideAMultithreadedContextContinuesThroughThePool) {
  scripted::UseContext(std::make_shared<ElsewhereContext>());
  StartAccess("access.when=gate:answer");
  scripted::OpenGate("answer");
  ASSERT_TRUE(pool_.AwaitSubmissions(1));
  EXPECT_EQ(record_.resumptions(), 0) << "only the pool continues the task";

  const std::thread::id poolThread = pool_.RunOne();
  ExpectResumedOnce(poolThread, AccessStatus::Allowed);
  EXPECT_EQ(pool_.submissions(), 1);
}

// Submission and context-call failures: the task goes on on the thread that
// met the failure, and the wait raises it instead of the answer.
TEST_F(HandOverTest, AFailedHandOverResumesOnTheCompletingThreadWithTheFailure) {
  scripted::UseContext(std::make_shared<ElsewhereContext>());
  StartAccess("access.when=gate:answer;submit=E_NOTIMPL");
  scripted::OpenGate("answer");
  ASSERT_TRUE(record_.AwaitResumed());
  EXPECT_EQ(record_.resumptions(), 1);
  EXPECT_NE(record_.thread(), std::this_thread::get_id());
  EXPECT_EQ(record_.access(), std::nullopt);
  EXPECT_EQ(record_.failure(), kScriptedFailure);
}

// The starting thread of a single-threaded context, run by the test: it pumps
// its context's calls until the probe has been resumed.
class SingleThreadedStart {
 public:
  enum class Apartment : unsigned char { Own, ByLibrary };
  // What the thread did before this start: nothing, an earlier start, or an
  // earlier start after which its own code left its apartment.
  enum class Before : unsigned char { Nothing, AStart, AStartThenLeft };

  // Waits for operation, or else for the scripted service's answer. The
  // thread's own code makes its apartment, or leaves that to the start.
  SingleThreadedStart(const std::string& script, Record& record,
                      std::shared_ptr<AccessOperation> operation = nullptr,
                      Apartment apartment = Apartment::Own, Before before = Before::Nothing)
      : thread_([this, script, &record, operation, apartment, before] {
          if (apartment == Apartment::Own) {
            scripted::EnterSingleThreaded();
          }
          if (before != Before::Nothing) {
            static_cast<void>(EnterStartApartment());
          }
          if (before == Before::AStartThenLeft) {
            scripted::LeaveSingleThreaded();
          }
          {
            const std::scoped_lock lock(mutex_);
            apartmentResult_ = EnterStartApartment();
          }
          scripted::Use(scripted::ParseScript(script));
          AccessProbe(std::make_shared<AsyncAction>(),
                      operation != nullptr ? operation : platform::RequestAccessAsync(), record);
          scripted::Use(nullptr);
          {
            const std::scoped_lock lock(mutex_);
            suspended_ = true;
          }
          changed_.notify_all();
          const auto deadline = std::chrono::steady_clock::now() + kGenerous;
          while (record.resumptions() == 0 && std::chrono::steady_clock::now() < deadline) {
            pumped_ += scripted::Pump(10);
          }
        }) {}
  SingleThreadedStart(const SingleThreadedStart&) = delete;
  SingleThreadedStart& operator=(const SingleThreadedStart&) = delete;
  SingleThreadedStart(SingleThreadedStart&&) = delete;
  SingleThreadedStart& operator=(SingleThreadedStart&&) = delete;
  ~SingleThreadedStart() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  bool AwaitSuspended() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return suspended_; });
  }

  // Ends the pumping; the number of context calls it ran.
  int Join() {
    thread_.join();
    return pumped_;
  }
  std::thread::id id() const { return id_; }
  HResult apartmentResult() {
    const std::scoped_lock lock(mutex_);
    return apartmentResult_;
  }

 private:
  std::mutex mutex_;
  HResult apartmentResult_ = kOk;
  std::condition_variable changed_;
  bool suspended_ = false;
  int pumped_ = 0;
  std::thread thread_;
  const std::thread::id id_ = thread_.get_id();
};

// The service's thread only queues the context call: a pool thread waits in
// it until the starting thread pumps.
TEST_F(HandOverTest, AnAnswerForASingleThreadedContextRunsThereWhenItPumps) {
  SingleThreadedStart start("access.when=gate:answer", record_);
  ASSERT_TRUE(start.AwaitSuspended());
  EXPECT_EQ(record_.resumptions(), 0);
  scripted::OpenGate("answer");
  ASSERT_TRUE(pool_.AwaitSubmissions(1));
  EXPECT_EQ(record_.resumptions(), 0) << "the completing thread only queued the call";

  pool_.RunOne();  // returns once the starting thread has pumped the call
  EXPECT_EQ(start.Join(), 1) << "one call through the context";
  ExpectResumedOnce(start.id(), AccessStatus::Allowed);
  EXPECT_EQ(pool_.submissions(), 1);
}

// A permission operation that the test answers on a thread of its choosing.
class ManualAccess final : public AccessOperation {
 public:
  [[nodiscard]] AsyncStatus Status() const override {
    const std::scoped_lock lock(mutex_);
    return status_;
  }
  HResult Cancel() noexcept override { return kOk; }
  void SetCompleted(CompletionHandler handler) override {
    std::unique_lock lock(mutex_);
    if (status_ == AsyncStatus::Started) {
      handler_ = std::move(handler);
      return;
    }
    lock.unlock();
    handler(status_);
  }
  AccessStatus GetResults() override { return AccessStatus::Allowed; }

  void Complete() {
    CompletionHandler handler;
    {
      const std::scoped_lock lock(mutex_);
      status_ = AsyncStatus::Completed;
      handler = std::move(handler_);
    }
    if (handler) {
      handler(AsyncStatus::Completed);
    }
  }

 private:
  mutable std::mutex mutex_;
  AsyncStatus status_ = AsyncStatus::Started;
  CompletionHandler handler_;
};

// A single-threaded completing thread must not block in a call into another
// single-threaded context: the call is made from the pool.
TEST_F(HandOverTest, AnAnswerOnAnotherSingleThreadedThreadEntersTheContextFromThePool) {
  const auto access = std::make_shared<ManualAccess>();
  SingleThreadedStart start("", record_, access);
  ASSERT_TRUE(start.AwaitSuspended());
  std::thread([&] {
    scripted::EnterSingleThreaded();
    access->Complete();
  }).join();
  ASSERT_EQ(pool_.submissions(), 1) << "the completing thread only queued the call";
  EXPECT_EQ(record_.resumptions(), 0);

  pool_.RunOne();  // returns once the starting thread has pumped the call
  EXPECT_EQ(start.Join(), 1);
  ExpectResumedOnce(start.id(), AccessStatus::Allowed);
}

// Who holds the starting thread's apartment at this start decides where a
// late answer goes on: one the library made has nobody to pump it, so the pool
// continues the task; one the thread's own code keeps takes the call through
// its context. An earlier start changes nothing, and an apartment the thread's
// own code has left is not kept alive by the library.
TEST_F(HandOverTest, ALateAnswerGoesOnWhereTheStartingThreadsApartmentCanTakeIt) {
  using Apartment = SingleThreadedStart::Apartment;
  using Before = SingleThreadedStart::Before;
  struct Case {
    Apartment apartment;
    Before before;
    HResult setUp;        // what this start's set-up answers
    bool throughContext;  // else through the pool
    const char* gate;     // gates stay open: one each
    const char* meaning;
  };
  for (const Case& row : {
           Case{Apartment::ByLibrary, Before::Nothing, kOk, false, "library",
                "the library made the apartment"},
           Case{Apartment::Own, Before::Nothing, kFalse, true, "own",
                "the thread's own code made it"},
           Case{Apartment::ByLibrary, Before::AStart, kFalse, false, "library-again",
                "a second start in the apartment the library made"},
           Case{Apartment::Own, Before::AStart, kFalse, true, "own-again",
                "a second start in the thread's own apartment"},
           Case{Apartment::Own, Before::AStartThenLeft, kOk, false, "own-left",
                "the thread's own code left its apartment after an earlier start"},
       }) {
    SCOPED_TRACE(row.meaning);
    Record record;
    SingleThreadedStart start(std::string("access.when=gate:") + row.gate, record, nullptr,
                              row.apartment, row.before);
    ASSERT_TRUE(start.AwaitSuspended());
    const int before = pool_.submissions();
    scripted::OpenGate(row.gate);
    ASSERT_TRUE(pool_.AwaitSubmissions(before + 1));
    const std::thread::id poolThread = pool_.RunOne();

    EXPECT_EQ(start.Join(), row.throughContext ? 1 : 0) << "calls through the context";
    EXPECT_EQ(start.apartmentResult(), row.setUp);
    EXPECT_EQ(record.resumptions(), 1);
    EXPECT_EQ(record.thread(), row.throughContext ? start.id() : poolThread);
    EXPECT_EQ(record.access(), AccessStatus::Allowed);
    ExpectServiceThreadsEnded();
    record.Release();
  }
}

TEST_F(HandOverTest, AFailedContextCallResumesOnThePoolThreadWithTheFailure) {
  SingleThreadedStart start("access.when=gate:answer;invoke=E_NOTIMPL", record_);
  ASSERT_TRUE(start.AwaitSuspended());
  scripted::OpenGate("answer");
  ASSERT_TRUE(pool_.AwaitSubmissions(1));
  const std::thread::id poolThread = pool_.RunOne();
  EXPECT_EQ(start.Join(), 0) << "nothing reached the context";
  EXPECT_EQ(record_.resumptions(), 1);
  EXPECT_EQ(record_.thread(), poolThread);
  EXPECT_EQ(record_.access(), std::nullopt);
  EXPECT_EQ(record_.failure(), kScriptedFailure);
}

// How the hand-over after the permission answer fails: the submission, the
// call into the starting thread's context, or the pool, which accepted the
// work and then refuses it. Whatever the answer was, even a cancellation by
// the service, the task raises the failure: the task never got to the answer.
TEST_F(HandOverTest, AFailedHandOverRaisesItsFailureWhateverTheAnswer) {
  enum class Way : unsigned char { Submission, ContextCall, PoolRefusal };
  struct Case {
    Way way;
    const char* script;
    HResult failure;
    const char* meaning;
  };
  for (const char* access : {"Allowed", "canceled"}) {
    SCOPED_TRACE(access);
    for (const Case& row : {
             Case{Way::Submission, "submit=E_NOTIMPL", kScriptedFailure, "submission fails"},
             Case{Way::ContextCall, "invoke=E_NOTIMPL", kScriptedFailure, "context call fails"},
             Case{Way::PoolRefusal, "", kNotEnoughMemory, "the pool refuses accepted work"},
         }) {
      SCOPED_TRACE(row.meaning);
      const std::string script = std::string("access=") + access + ";access.when=gate:" + access +
                                 std::to_string(int(row.way)) + ";" + row.script;
      const std::string gate = std::string(access) + std::to_string(int(row.way));
      Record record;
      const int before = pool_.submissions();
      if (row.way == Way::ContextCall) {
        SingleThreadedStart start(script, record);
        ASSERT_TRUE(start.AwaitSuspended());
        scripted::OpenGate(gate);
        ASSERT_TRUE(pool_.AwaitSubmissions(before + 1));
        pool_.RunOne();
        EXPECT_EQ(start.Join(), 0) << "nothing reached the context";
      } else {
        scripted::UseContext(std::make_shared<ElsewhereContext>());
        scripted::Use(scripted::ParseScript(script));
        AccessProbe(std::make_shared<AsyncAction>(), platform::RequestAccessAsync(), record);
        scripted::UseContext(nullptr);
        scripted::OpenGate(gate);
        if (row.way == Way::PoolRefusal) {
          ASSERT_TRUE(pool_.AwaitSubmissions(before + 1));
          pool_.RunOne(true);
        }
        ASSERT_TRUE(record.AwaitResumed());
      }
      EXPECT_EQ(record.resumptions(), 1);
      EXPECT_EQ(record.access(), std::nullopt);
      EXPECT_FALSE(record.canceled()) << "a failed hand-over is no cancellation";
      EXPECT_EQ(record.failure(), row.failure);
      ExpectServiceThreadsEnded();
      record.Release();
    }
  }
}

TEST_F(HandOverTest, AnAnswerThatEndsCanceledOrFailedRaisesItsKind) {
  struct Case {
    const char* access;
    bool canceled;
    HResult failure;
  };
  for (const Case& row :
       {Case{"canceled", true, kOk}, Case{"fail:E_ACCESSDENIED", false, kAccessDenied},
        Case{"fail:E_NOTIMPL", false, kScriptedFailure}}) {
    SCOPED_TRACE(row.access);
    for (const char* when : {"now", "during-register"}) {
      SCOPED_TRACE(when);
      Record record;
      scripted::Use(
          scripted::ParseScript(std::string("access=") + row.access + ";access.when=" + when));
      AccessProbe(std::make_shared<AsyncAction>(), platform::RequestAccessAsync(), record);
      EXPECT_EQ(record.resumptions(), 1);
      EXPECT_EQ(record.access(), std::nullopt);
      EXPECT_EQ(record.canceled(), row.canceled);
      EXPECT_EQ(record.failure(), row.failure);
      record.Release();
    }
  }
}

TEST_F(HandOverTest, TheMoveToThePoolHandsOverOnceOrRaisesOnTheSameThread) {
  // Queued: only the pool goes on.
  PoolProbe(std::make_shared<AsyncAction>(), record_);
  ASSERT_EQ(pool_.submissions(), 1);
  EXPECT_EQ(record_.resumptions(), 0);
  const std::thread::id poolThread = pool_.RunOne();
  EXPECT_EQ(record_.resumptions(), 1);
  EXPECT_EQ(record_.thread(), poolThread);
  EXPECT_EQ(record_.failure(), kOk);
  record_.Release();

  // Not queued: the task goes on here and raises the failure.
  pool_.FailWith(kScriptedFailure);
  Record failed;
  PoolProbe(std::make_shared<AsyncAction>(), failed);
  EXPECT_EQ(failed.resumptions(), 1);
  EXPECT_EQ(failed.thread(), std::this_thread::get_id());
  EXPECT_EQ(failed.failure(), kScriptedFailure);
  failed.Release();

  // Queued, then refused by the pool: the task goes on on the refusing thread
  // and raises the refusal.
  pool_.FailWith(kOk);
  Record refused;
  PoolProbe(std::make_shared<AsyncAction>(), refused);
  ASSERT_EQ(pool_.submissions(), 2);
  const std::thread::id refusingThread = pool_.RunOne(true);
  EXPECT_EQ(refused.resumptions(), 1);
  EXPECT_EQ(refused.thread(), refusingThread);
  EXPECT_EQ(refused.failure(), kNotEnoughMemory);
  refused.Release();

  // A cancelled action: raised before anything is submitted.
  Record cancelled;
  auto action = std::make_shared<AsyncAction>();
  action->Cancel();
  PoolProbe(action, cancelled);
  EXPECT_TRUE(cancelled.canceled());
  EXPECT_EQ(pool_.submissions(), 2) << "only the earlier probes'";
  cancelled.Release();
}

// ---- the service's threads ----

// Set by a thread-local's destructor, which runs as the thread exits: true
// only once the thread that ran the handler has really ended.
std::atomic<bool> g_handlerThreadEnded{false};
struct ExitMark {
  bool armed = false;
  ExitMark() = default;
  ExitMark(const ExitMark&) = delete;
  ExitMark& operator=(const ExitMark&) = delete;
  ExitMark(ExitMark&&) = delete;
  ExitMark& operator=(ExitMark&&) = delete;
  ~ExitMark() {
    if (armed) {
      g_handlerThreadEnded = true;
    }
  }
};
thread_local ExitMark t_exitMark;

// The fixture rule above rests on this: the wait for the service's threads
// lasts while one still runs a test's callback, and ends only once its thread
// has exited.
TEST(ServiceThreadsTest, TheWaitEndsOnlyOnceTheHandlerHasReturnedAndItsThreadHasEnded) {
  scripted::Reset();
  std::latch entered(1);
  std::latch leave(1);
  scripted::Use(scripted::ParseScript("access.when=gate:answer"));
  const std::shared_ptr<AccessOperation> access = platform::RequestAccessAsync();
  scripted::Use(nullptr);
  access->SetCompleted([&](AsyncStatus /*status*/) {
    t_exitMark.armed = true;
    entered.count_down();
    leave.wait();
  });
  scripted::OpenGate("answer");
  entered.wait();
  EXPECT_FALSE(scripted::AwaitServiceThreads(50)) << "a handler still runs";
  leave.count_down();
  EXPECT_TRUE(scripted::AwaitServiceThreads(kGenerousMs));
  EXPECT_TRUE(g_handlerThreadEnded.load());
}

// ---- the blocking get ----

std::shared_ptr<PositionOperation> Query(const std::string& script) {
  scripted::Use(scripted::ParseScript(script));
  std::shared_ptr<PositionOperation> operation =
      platform::CreateGeolocator()->GetGeopositionAsync(0, 0);
  scripted::Use(nullptr);
  return operation;
}

TEST(BlockingGetTest, AFinishedOperationIsReadWithoutWaitingAndRaisesItsKind) {
  struct Case {
    const char* answer;
    bool fix;
    bool canceled;
    HResult failure;
  };
  for (const Case& row : {Case{"fix:1,2,3,4", true, false, kOk}, Case{"canceled", false, true, kOk},
                          Case{"fail:E_ACCESSDENIED", false, false, kAccessDenied},
                          Case{"fail:E_NOTIMPL", false, false, kScriptedFailure}}) {
    SCOPED_TRACE(row.answer);
    const std::shared_ptr<PositionOperation> operation =
        Query(std::string("cached=") + row.answer + ";cached.when=now");
    bool canceled = false;
    HResult failure = kOk;
    std::shared_ptr<Geoposition> position;
    try {
      position = BlockingGet(*operation);
    } catch (const hresult_canceled&) {
      canceled = true;
    } catch (const hresult_error& error) {
      failure = error.code();
    }
    EXPECT_EQ(position != nullptr, row.fix);
    EXPECT_EQ(canceled, row.canceled) << "a cancelled operation is not read";
    EXPECT_EQ(failure, row.failure);
    // The scripted operation takes one handler: none was registered to wait.
    EXPECT_NO_THROW(operation->SetCompleted([](AsyncStatus /*status*/) {}));
  }
}

// On a thread of the shared pool, as in the task: the wait ends with the
// answer or the cancellation, and the pool counts the thread as blocked while
// it lasts.
TEST(BlockingGetTest, AWaitOnAPoolThreadEndsWithTheAnswerOrTheCancellation) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "answered");
    scripted::Reset();
    const std::shared_ptr<PositionOperation> operation =
        Query("tag=wait;cached=fix:1,2,3,4;cached.when=gate:fix");
    struct Outcome {
      std::shared_ptr<PositionOperation> operation;
      std::shared_ptr<Geoposition> position;
      bool canceled = false;
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
    } outcome;
    outcome.operation = operation;
    const auto run = [](void* context) {
      auto& out = *static_cast<Outcome*>(context);
      std::shared_ptr<Geoposition> position;
      bool canceled = false;
      try {
        position = BlockingGet(*out.operation);
      } catch (const hresult_canceled&) {
        canceled = true;
      }
      const std::scoped_lock lock(out.mutex);
      out.position = std::move(position);
      out.canceled = canceled;
      out.finished = true;
      out.done.notify_all();
    };
    ASSERT_EQ(ThreadPool::Shared().Submit(run, &outcome), kOk);
    ASSERT_TRUE(scripted::AwaitEvent("wait.cached.waiting", 1, kGenerousMs));
    // The handler is in; the bracket follows at once.
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (ThreadPool::Shared().GetStats().blocked != 1 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(ThreadPool::Shared().GetStats().blocked, 1U);

    if (cancel) {
      operation->Cancel();
    } else {
      scripted::OpenGate("fix");
    }
    std::unique_lock lock(outcome.mutex);
    ASSERT_TRUE(outcome.done.wait_for(lock, kGenerous, [&] { return outcome.finished; }));
    EXPECT_EQ(outcome.position != nullptr, !cancel);
    EXPECT_EQ(outcome.canceled, cancel);
    EXPECT_EQ(ThreadPool::Shared().GetStats().blocked, 0U);
    lock.unlock();
    ExpectServiceThreadsEnded();
  }
}

}  // namespace
}  // namespace orvane
