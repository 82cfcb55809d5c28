// The GeoClue adapter on its own: the pure rules, and the operations against a
// real daemon in the private environment named by ORVANE_GEOCLUE_ENV (its
// bus in DBUS_SYSTEM_BUS_ADDRESS). CTest runs each suite against the
// environment it needs: Rules none, Live and Idle a feed of fixes, Silent a
// feed that sends nothing, Absent no daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/linux/geoclue/geoclue_service.h"
#include "acquisition/linux/geoclue/operations.h"
#include "acquisition/linux/thread_pool.h"
#include "acquisition/position_sample.h"

namespace orvane::geoclue {
namespace {

constexpr auto kWait = std::chrono::seconds(30);
constexpr TimeSpan kSecond = kTicksPerSecond;

// A completion handler that records its calls.
class Latch {
 public:
  CompletionHandler Handler() {
    return [this](AsyncStatus status) {
      const std::scoped_lock lock(mutex_);
      ++calls_;
      status_ = status;
      thread_ = std::this_thread::get_id();
      done_.notify_all();
    };
  }
  bool Wait() {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, kWait, [this] { return calls_ > 0; });
  }
  int calls() {
    const std::scoped_lock lock(mutex_);
    return calls_;
  }
  AsyncStatus status() {
    const std::scoped_lock lock(mutex_);
    return status_;
  }
  std::thread::id thread() {
    const std::scoped_lock lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int calls_ = 0;
  AsyncStatus status_ = AsyncStatus::Started;
  std::thread::id thread_;
};

HResult FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const hresult_error& error) {
    return error.code();
  }
  return kOk;
}

AccessStatus AwaitAccess() {
  const auto op = RequestAccessAsync();
  Latch latch;
  op->SetCompleted(latch.Handler());
  EXPECT_TRUE(latch.Wait());
  EXPECT_EQ(latch.calls(), 1);
  return op->GetResults();
}

// ---- rules ----

TEST(Rules, TimestampConvertsExactly) {
  struct Case {
    std::uint64_t seconds;
    std::uint64_t microseconds;
    std::int64_t unixMillis;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 999, 0},
      {0, 1000, 1},
      {1'704'067'200, 0, 1'704'067'200'000},
      {1'704'067'200, 12'345, 1'704'067'200'012},
      {1'704'067'200, 999'999, 1'704'067'200'999},
      {1'704'067'199, 1'000'000, 1'704'067'200'000},  // microseconds carry
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUnixMillis(ToUniversalTime(c.seconds, c.microseconds)), c.unixMillis)
        << c.seconds << " s " << c.microseconds << " us";
  }
  EXPECT_EQ(ToUniversalTime(1'704'067'200, 0), 133'485'408'000'000'000);
  EXPECT_EQ(ToUniversalTime(1'704'067'200, 1), 133'485'408'000'000'010);
  EXPECT_EQ(ToUniversalTime(UINT64_MAX, UINT64_MAX), INT64_MAX);
  EXPECT_EQ(ToUniversalTime(910'692'730'085, 0), INT64_MAX);
  EXPECT_LT(ToUniversalTime(910'692'730'084, 999'999), INT64_MAX);
}

TEST(Rules, QueriesAcceptFixesByWhenTheyArrived) {
  using std::chrono::seconds;
  const ArrivalClock::time_point start = ArrivalClock::now();
  constexpr auto kTick = std::chrono::nanoseconds(100);
  struct Case {
    TimeSpan maximumAge;
    ArrivalClock::duration arrivedAfterStart;
    bool accepted;
  };
  const Case cases[] = {
      {60 * kSecond, -seconds(60), true},  // cached: received up to 60 s before
      {60 * kSecond, -seconds(60) - kTick, false},
      {60 * kSecond, seconds(1), true},
      {0, seconds(0), true},  // fresh: received once the query began
      {0, -kTick, false},
      {0, kTick, true},
      {-kSecond, -kTick, false},  // a negative age is no age
      {INT64_MAX, -seconds(3600), true},
  };
  for (const Case& c : cases) {
    Fix fix;
    fix.arrival = start + c.arrivedAfterStart;
    // The fix's own time plays no part: a receiver clock far off either way.
    for (const UniversalTime stamp : {TimeSpan{0}, UniversalNow() + 90 * kSecond, INT64_MAX}) {
      fix.timestamp = stamp;
      EXPECT_EQ(Accepts(start, c.maximumAge, fix), c.accepted)
          << "age " << c.maximumAge << " arrived " << c.arrivedAfterStart.count() << " ns";
    }
  }
}

TEST(Rules, AFixAnnouncedAgainKeepsItsFirstArrival) {
  Fix latest;
  latest.latitude = 1;
  latest.longitude = 2;
  latest.accuracy = 3;
  latest.timestamp = 4;
  latest.arrival = ArrivalClock::now();
  const auto later = latest.arrival + std::chrono::seconds(1);
  struct Case {
    const char* change;
    void (*apply)(Fix&);
    bool same;
  };
  const Case cases[] = {
      {"nothing", [](Fix&) {}, true},
      {"timestamp", [](Fix& f) { f.timestamp += 1; }, false},
      {"latitude", [](Fix& f) { f.latitude += 1e-9; }, false},
      {"longitude", [](Fix& f) { f.longitude += 1e-9; }, false},
      {"accuracy", [](Fix& f) { f.accuracy += 1; }, false},
  };
  for (const Case& c : cases) {
    Fix incoming = latest;
    incoming.arrival = later;
    c.apply(incoming);
    const Fix kept = Reannounced(latest, incoming);
    EXPECT_EQ(kept.arrival, c.same ? latest.arrival : later) << c.change;
    EXPECT_EQ(kept.timestamp, incoming.timestamp) << c.change;
    // A fresh query begun between the two announcements takes only a new fix.
    EXPECT_EQ(Accepts(later, 0, kept), !c.same) << c.change;
  }
}

TEST(Rules, FailuresOfThePermissionRequest) {
  struct Case {
    const char* name;
    const char* message;
    Refusal refusal;
    HResult hr;
  };
  const Case cases[] = {
      {"org.freedesktop.DBus.Error.AccessDenied", "Geolocation disabled for UID 1000",
       Refusal::kDisabled, kOk},
      {"org.freedesktop.DBus.Error.AccessDenied",
       "'orvane-location' disallowed by configuration for UID 1000", Refusal::kDenied, kOk},
      {"org.freedesktop.DBus.Error.AccessDenied", "Rejected send message", Refusal::kDenied, kOk},
      {"org.freedesktop.DBus.Error.AuthFailed", "", Refusal::kDenied, kOk},
      {"org.freedesktop.DBus.Error.ServiceUnknown", "no such name", Refusal::kNoService,
       kServiceNotActive},
      {"org.freedesktop.DBus.Error.Spawn.ChildExited", "exited", Refusal::kNoService,
       kServiceNotActive},
      {"org.freedesktop.DBus.Error.UnknownObject", "gone", Refusal::kNoService, kServiceNotActive},
      {"org.freedesktop.DBus.Error.NoReply", "no reply", Refusal::kFailed, kAnswerTimeout},
      {"org.freedesktop.DBus.Error.Timeout", "", Refusal::kFailed, kAnswerTimeout},
      {"org.freedesktop.DBus.Error.InvalidArgs", "bad", Refusal::kFailed, kServiceFailure},
      // Only the bus's own names count: a service's error of a like name does not.
      {"org.example.Error.AccessDenied", "Geolocation disabled", Refusal::kFailed, kServiceFailure},
      {"", "", Refusal::kFailed, kServiceFailure},
  };
  for (const Case& c : cases) {
    const Outcome outcome = ClassifyError(c.name, c.message);
    EXPECT_EQ(outcome.refusal, c.refusal) << c.name << " " << c.message;
    if (c.refusal == Refusal::kFailed || c.refusal == Refusal::kNoService) {
      EXPECT_EQ(outcome.code, c.hr) << c.name;
    }
  }
  const std::pair<int, HResult> errnos[] = {
      {ENOENT, kServiceNotActive},     {ECONNREFUSED, kServiceNotActive},
      {ECONNRESET, kServiceNotActive}, {EACCES, kServiceNotActive},
      {EINVAL, kServiceNotActive},     {ETIMEDOUT, kAnswerTimeout},
      {ENOMEM, kServiceFailure},
  };
  for (const auto& [error, hr] : errnos) {
    const Outcome outcome = ClassifyErrno(error);
    // Only "no such service" routes to the portal.
    EXPECT_EQ(outcome.refusal, hr == kServiceNotActive ? Refusal::kNoService : Refusal::kFailed)
        << error;
    EXPECT_EQ(outcome.code, hr) << error;
  }
}

TEST(Rules, PortalAnswersAndRequestPaths) {
  EXPECT_EQ(PortalRequestPath(":1.42", "orvane7"),
            "/org/freedesktop/portal/desktop/request/1_42/orvane7");
  EXPECT_EQ(PortalRequestPath(":1.2.3", "t"), "/org/freedesktop/portal/desktop/request/1_2_3/t");

  EXPECT_FALSE(ClassifyPortalResponse(0));
  struct Case {
    std::uint32_t response;
    Refusal refusal;
    HResult hr;
  };
  for (const Case& c :
       {Case{1, Refusal::kDenied, kOk}, Case{2, Refusal::kNoService, kServiceNotActive},
        Case{3, Refusal::kNoService, kServiceNotActive}}) {
    const std::optional<Outcome> outcome = ClassifyPortalResponse(c.response);
    ASSERT_TRUE(outcome) << c.response;
    EXPECT_EQ(outcome->refusal, c.refusal) << c.response;
    EXPECT_EQ(outcome->code, c.hr) << c.response;
  }

  struct ErrorCase {
    const char* name;
    Refusal refusal;
    HResult hr;
  };
  const ErrorCase errors[] = {
      {"org.freedesktop.portal.Error.NotAllowed", Refusal::kDisabled, kOk},
      {"org.freedesktop.DBus.Error.ServiceUnknown", Refusal::kNoService, kServiceNotActive},
      // A portal without the Location interface: no permission backend behind it.
      {"org.freedesktop.DBus.Error.UnknownMethod", Refusal::kNoService, kServiceNotActive},
      {"org.freedesktop.DBus.Error.UnknownInterface", Refusal::kNoService, kServiceNotActive},
      {"org.freedesktop.DBus.Error.AccessDenied", Refusal::kDenied, kOk},
      {"org.freedesktop.portal.Error.Failed", Refusal::kFailed, kServiceFailure},
  };
  for (const ErrorCase& c : errors) {
    const Outcome outcome = ClassifyPortalError(c.name, "");
    EXPECT_EQ(outcome.refusal, c.refusal) << c.name;
    if (c.refusal == Refusal::kFailed || c.refusal == Refusal::kNoService) {
      EXPECT_EQ(outcome.code, c.hr) << c.name;
    }
  }
}

// An ending the pool refuses (no thread of it can start) is not lost: it runs
// on the calling thread.
TEST(Rules, AnEndingThePoolRefusesRunsOnTheCallingThread) {
  ThreadPool refusing(1, std::chrono::milliseconds(50),
                      [](void (*)(void*), void*) noexcept { return false; });
  Latch latch;
  RunOnPool(Ending{nullptr, latch.Handler(), AsyncStatus::Completed}, refusing);
  EXPECT_EQ(latch.calls(), 1) << "the ending was dropped";
  EXPECT_EQ(latch.status(), AsyncStatus::Completed);
  EXPECT_EQ(latch.thread(), std::this_thread::get_id());
}

// ---- against the daemon ----

struct FedFix {
  long long seconds;  // as stamped
  double latitude;
  double longitude;
  long long sentMillis;  // our clock
};

std::vector<FedFix> ReadFedLog() {
  std::vector<FedFix> fixes;
  const char* dir = std::getenv("ORVANE_GEOCLUE_ENV");
  if (dir == nullptr) {
    return fixes;
  }
  std::ifstream in(std::string(dir) + "/fed.log");
  FedFix fix{};
  while (in >> fix.seconds >> fix.latitude >> fix.longitude >> fix.sentMillis) {
    fixes.push_back(fix);
  }
  return fixes;
}

TEST(Live, PermissionStartsTheClientAndAsksAgainEachTime) {
  EXPECT_EQ(AwaitAccess(), AccessStatus::Allowed);
  const auto op = RequestAccessAsync();
  Latch latch;
  // An answer already in runs the handler at once on this thread; one that
  // comes later, on the service's. Which of the two happens is the live
  // service's timing, so only the first is certain.
  const bool answeredBefore = op->Status() != AsyncStatus::Started;
  op->SetCompleted(latch.Handler());
  ASSERT_TRUE(latch.Wait());
  if (answeredBefore) {
    EXPECT_EQ(latch.thread(), std::this_thread::get_id());
  }
  EXPECT_EQ(op->GetResults(), AccessStatus::Allowed);
  EXPECT_EQ(FailureOf([&] { op->SetCompleted(latch.Handler()); }), kIllegalDelegateAssignment);
  EXPECT_EQ(latch.calls(), 1);
}

TEST(Live, QueriesDeliverTheFedFixWithItsOwnTime) {
  ASSERT_EQ(AwaitAccess(), AccessStatus::Allowed);
  const auto geolocator = CreateGeolocator();
  EXPECT_EQ(geolocator->LocationStatus(), PositionStatus::Ready);
  UniversalTime cachedTime = 0;
  std::shared_ptr<Geoposition> cached;
  for (const TimeSpan maximumAge : {60 * kSecond, TimeSpan{0}}) {
    const auto op = geolocator->GetGeopositionAsync(maximumAge, 30 * kSecond);
    Latch latch;
    op->SetCompleted(latch.Handler());
    ASSERT_TRUE(latch.Wait());
    ASSERT_EQ(latch.status(), AsyncStatus::Completed);
    const auto result = op->GetResults();
    const auto coordinate = result->Coordinate();
    const std::int64_t unixMillis = ToUnixMillis(coordinate->Timestamp());
    const BasicGeoposition position = coordinate->Point()->Position();
    bool fed = false;
    for (const FedFix& fix : ReadFedLog()) {
      fed = fed || (fix.seconds * 1000 == unixMillis &&
                    std::abs(fix.latitude - position.latitude) < 1e-9 &&
                    std::abs(fix.longitude - position.longitude) < 1e-9);
    }
    EXPECT_TRUE(fed) << position.latitude << " " << position.longitude << " at " << unixMillis;
    EXPECT_EQ(coordinate->Accuracy(), 3.0);  // the daemon's value for the fed HDOP 2.5
    if (maximumAge == 0) {
      // GeoClue may announce two fixes of one second (its stamps are whole
      // seconds): the fresh one is another fix, never older.
      EXPECT_NE(result, cached) << "the fresh query took the stored fix";
      EXPECT_GE(coordinate->Timestamp(), cachedTime);
    } else {
      cached = result;
      cachedTime = coordinate->Timestamp();
    }
  }
  // A fix is stored now: a cached query has its answer before anyone waits,
  // and a handler registered then runs at once on this thread.
  const auto op = geolocator->GetGeopositionAsync(60 * kSecond, 30 * kSecond);
  EXPECT_EQ(op->Status(), AsyncStatus::Completed);
  Latch latch;
  op->SetCompleted(latch.Handler());
  EXPECT_EQ(latch.calls(), 1);
  EXPECT_EQ(latch.thread(), std::this_thread::get_id());
}

// With the client running, every fix costs one call: the GetAll of its Location.
TEST(Live, OneCallPerFix) {
  ASSERT_EQ(AwaitAccess(), AccessStatus::Allowed);
  const auto geolocator = CreateGeolocator();
  const auto awaitFresh = [&] {
    const auto op = geolocator->GetGeopositionAsync(0, 30 * kSecond);
    Latch latch;
    op->SetCompleted(latch.Handler());
    ASSERT_TRUE(latch.Wait());
    ASSERT_EQ(latch.status(), AsyncStatus::Completed);
  };
  awaitFresh();
  const Counters before = GetCounters();
  for (int i = 0; i < 3; ++i) {
    awaitFresh();
  }
  const Counters after = GetCounters();
  EXPECT_GE(after.fixesReceived - before.fixesReceived, 3U);
  EXPECT_EQ(after.callsSent - before.callsSent, after.fixesReceived - before.fixesReceived);
}

std::size_t ThreadsOfThisProcess() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// The adapter's own threads, by the name it gives them.
std::size_t ServiceThreadsAlive() {
  std::size_t alive = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "orvane-geoclue") {
      ++alive;
    }
  }
  return alive;
}

// Waits for a condition that no latch can tell (threads ending).
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The service thread is made on first need and ends once the idle client is
// deleted; with the pool's threads gone too, no thread of ours is left.
TEST(Idle, NoThreadLeftWhenIdleAndMadeAgainOnTheNextRequest) {
  ThreadPool::Shared().SetIdleTimeout(std::chrono::milliseconds(50));
  // A sanitizer's runtime starts its own helper with the first thread made.
  std::thread([] {}).join();
  const std::size_t baseline = ThreadsOfThisProcess();
  for (std::uint64_t round = 1; round <= 2; ++round) {
    {
      ASSERT_EQ(AwaitAccess(), AccessStatus::Allowed);
      const auto geolocator = CreateGeolocator();
      const auto op = geolocator->GetGeopositionAsync(60 * kSecond, 30 * kSecond);
      Latch latch;
      op->SetCompleted(latch.Handler());
      ASSERT_TRUE(latch.Wait());
      EXPECT_EQ(latch.status(), AsyncStatus::Completed);
      EXPECT_GT(ThreadsOfThisProcess(), baseline);
    }
    EXPECT_TRUE(Eventually([&] { return ThreadsOfThisProcess() == baseline; }))
        << ThreadsOfThisProcess() << " threads, " << baseline << " before the request";
    EXPECT_EQ(GetCounters().threadsStarted, round);
  }
}

// The client deleted for idleness between a permission answer and the
// request's queries: the first query starts it again, with nobody waiting on
// that start, and is answered.
TEST(Idle, QueryAfterTheIdleStopStartsTheClientAgain) {
  ThreadPool::Shared().SetIdleTimeout(std::chrono::milliseconds(50));
  ASSERT_EQ(AwaitAccess(), AccessStatus::Allowed);
  // No geolocator holds the client: it is deleted, and the service thread
  // ends. Watched by its name: a count of all threads can match while it still
  // runs, as another (a previous test's, say) ends meanwhile.
  ASSERT_TRUE(Eventually([] { return ServiceThreadsAlive() == 0; }));
  const std::uint64_t threads = GetCounters().threadsStarted;
  const auto geolocator = CreateGeolocator();
  const auto op = geolocator->GetGeopositionAsync(0, 30 * kSecond);
  Latch latch;
  op->SetCompleted(latch.Handler());
  ASSERT_TRUE(latch.Wait());
  EXPECT_EQ(latch.status(), AsyncStatus::Completed);
  EXPECT_EQ(GetCounters().threadsStarted, threads + 1);
}

TEST(Silent, QueriesWithoutAFixRunOutOfTime) {
  ASSERT_EQ(AwaitAccess(), AccessStatus::Allowed);
  const auto geolocator = CreateGeolocator();
  {
    const auto op = geolocator->GetGeopositionAsync(60 * kSecond, kSecond / 10);
    Latch latch;
    op->SetCompleted(latch.Handler());
    ASSERT_TRUE(latch.Wait());
    EXPECT_EQ(latch.status(), AsyncStatus::Error);
    EXPECT_EQ(FailureOf([&] { op->GetResults(); }), kAnswerTimeout);
  }
  for (const TimeSpan timeout : {TimeSpan{0}, -kSecond}) {
    const auto op = geolocator->GetGeopositionAsync(0, timeout);
    EXPECT_EQ(op->Status(), AsyncStatus::Error) << timeout;
    EXPECT_EQ(FailureOf([&] { op->GetResults(); }), kAnswerTimeout);
  }
}

TEST(Silent, CancelEndsAWaitingQueryAtOnce) {
  ASSERT_EQ(AwaitAccess(), AccessStatus::Allowed);
  const auto geolocator = CreateGeolocator();
  const auto op = geolocator->GetGeopositionAsync(0, 3600 * kSecond);
  EXPECT_EQ(op->Status(), AsyncStatus::Started);
  EXPECT_EQ(FailureOf([&] { op->GetResults(); }), kIllegalMethodCall);
  Latch latch;
  op->SetCompleted(latch.Handler());
  EXPECT_EQ(op->Cancel(), kOk);
  EXPECT_EQ(op->Status(), AsyncStatus::Canceled);
  EXPECT_EQ(latch.calls(), 1);  // synchronously, on the cancelling thread
  EXPECT_EQ(latch.thread(), std::this_thread::get_id());
  EXPECT_EQ(FailureOf([&] { op->GetResults(); }), kErrorCancelled);
  EXPECT_EQ(op->Cancel(), kOk);  // a second cancel changes nothing
  EXPECT_EQ(latch.calls(), 1);
}

TEST(Silent, CancelRacingTheDeadlineEndsEachQueryOnce) {
  ASSERT_EQ(AwaitAccess(), AccessStatus::Allowed);
  const auto geolocator = CreateGeolocator();
  constexpr int kQueries = 200;
  std::vector<std::shared_ptr<PositionOperation>> ops;
  std::vector<std::unique_ptr<Latch>> latches;
  for (int i = 0; i < kQueries; ++i) {
    ops.push_back(geolocator->GetGeopositionAsync(0, 10'000 * (i % 20)));  // 0 to 19 ms
    latches.push_back(std::make_unique<Latch>());
    ops.back()->SetCompleted(latches.back()->Handler());
  }
  std::thread canceller([&] {
    for (const auto& op : ops) {
      op->Cancel();
    }
  });
  canceller.join();
  for (int i = 0; i < kQueries; ++i) {
    ASSERT_TRUE(latches[i]->Wait());
    EXPECT_EQ(latches[i]->calls(), 1) << i;
    const AsyncStatus status = ops[i]->Status();
    EXPECT_TRUE(status == AsyncStatus::Canceled || status == AsyncStatus::Error) << i;
    EXPECT_EQ(latches[i]->status(), status) << i;
  }
}

// CPU time the thread named `name` has used, or nullopt when it is not there.
std::optional<std::chrono::nanoseconds> CpuTimeOfThread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    if (!std::getline(comm, taskName) || taskName != name) {
      continue;
    }
    std::ifstream schedstat(task.path() / "schedstat");
    long long onCpu = 0;
    if (schedstat >> onCpu) {
      return std::chrono::nanoseconds(onCpu);
    }
    // Without scheduler statistics: utime and stime, fields 14 and 15, in ticks.
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) {
        ticks += std::stoll(field);
      }
    }
    return std::chrono::nanoseconds(ticks * 1'000'000'000LL / sysconf(_SC_CLK_TCK));
  }
  return std::nullopt;
}

// The service thread sleeps in poll between events: a wake never drained, or a
// deadline never cleared, would keep it turning at full speed with every
// answer still right. Measured while the client runs with nothing waiting, and
// while a query waits; the feed is silent, so no fix wakes it.
TEST(Silent, ServiceThreadSleepsWhileIdleAndWhileAQueryWaits) {
  ASSERT_EQ(AwaitAccess(), AccessStatus::Allowed);
  const auto geolocator = CreateGeolocator();
  constexpr auto kWatch = std::chrono::seconds(1);
  // Far below a core's worth over kWatch, far above a few turns of the loop.
  constexpr auto kBound = std::chrono::milliseconds(100);
  const auto usedOver = [&](const char* what) {
    const auto before = CpuTimeOfThread("orvane-geoclue");
    ASSERT_TRUE(before) << "no service thread " << what;
    std::this_thread::sleep_for(kWatch);  // bounded: shows what does not happen
    const auto after = CpuTimeOfThread("orvane-geoclue");
    ASSERT_TRUE(after) << "the service thread ended " << what;
    EXPECT_LT(*after - *before, kBound)
        << what << ": "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*after - *before).count()
        << " ms of CPU in " << kWatch.count() << " s";
  };
  usedOver("while idle");
  const auto op = geolocator->GetGeopositionAsync(0, 3600 * kSecond);
  ASSERT_EQ(op->Status(), AsyncStatus::Started);
  usedOver("while a query waits");
  op->Cancel();
}

// A held geolocator keeps the client past the idle stop; a start of that
// client, older by then than the answer bound, has a bound of its own; the
// release, though nothing else wakes the thread (no fix comes), stops the
// client kIdleStop later.
TEST(Silent, AHeldGeolocatorKeepsTheClientUntilItsRelease) {
  ASSERT_TRUE(Eventually([] { return ServiceThreadsAlive() == 0; }));
  ASSERT_EQ(AwaitAccess(), AccessStatus::Allowed);
  const std::uint64_t threads = GetCounters().threadsStarted;
  {
    const auto geolocator = CreateGeolocator();
    // Bounded: the client outlives both the idle stop and the answer bound.
    std::this_thread::sleep_for(std::max<std::chrono::seconds>(kIdleStop, kAnswerBound) +
                                std::chrono::seconds(1));
    EXPECT_EQ(geolocator->LocationStatus(), PositionStatus::Ready) << "stopped while held";
    EXPECT_EQ(ServiceThreadsAlive(), 1U);
    const auto op = RequestAccessAsync();
    Latch latch;
    op->SetCompleted(latch.Handler());
    ASSERT_TRUE(latch.Wait());
    EXPECT_EQ(latch.status(), AsyncStatus::Completed)
        << "failed with " << FailureOf([&] { op->GetResults(); });
    EXPECT_EQ(GetCounters().threadsStarted, threads);
  }
  EXPECT_TRUE(Eventually([] { return ServiceThreadsAlive() == 0; }))
      << "the released client was never stopped";
}

// The daemon holds our GetClient (no agent yet) when it and the bus go: the
// permission request ends at once, not at its bound, and never hangs.
TEST(HeldGone, BusLostDuringTheStartEndsIt) {
  const auto op = RequestAccessAsync();
  Latch latch;
  op->SetCompleted(latch.Handler());
  // The owner match and GetClient: the start is in flight.
  ASSERT_TRUE(Eventually([] { return GetCounters().callsSent >= 2; }));
  const char* script = std::getenv("ORVANE_GEOCLUE_ENV_SCRIPT");
  const char* dir = std::getenv("ORVANE_GEOCLUE_ENV");
  ASSERT_NE(script, nullptr);
  ASSERT_NE(dir, nullptr);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system((std::string(script) + " stop " + dir).c_str()), 0);
  ASSERT_TRUE(latch.Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, kAnswerBound);
  EXPECT_EQ(latch.status(), AsyncStatus::Error);
  // The daemon goes first, with our call pending: the bus answers it NoReply.
  const HResult failure = FailureOf([&] { op->GetResults(); });
  EXPECT_TRUE(failure == kServiceNotActive || failure == kAnswerTimeout) << failure;
}

TEST(Absent, PermissionFailsWhenNoServiceAnswers) {
  const auto op = RequestAccessAsync();
  Latch latch;
  op->SetCompleted(latch.Handler());
  ASSERT_TRUE(latch.Wait());
  EXPECT_EQ(latch.status(), AsyncStatus::Error);
  // The daemon goes first, with our call pending: the bus answers it NoReply.
  const HResult failure = FailureOf([&] { op->GetResults(); });
  EXPECT_TRUE(failure == kServiceNotActive || failure == kAnswerTimeout) << failure;
}

}  // namespace
}  // namespace orvane::geoclue
