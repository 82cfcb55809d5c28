// The GeoClue adapter on its own: the pure rules, and the operations against a
// real daemon in the private environment named by ORVANE_GEOCLUE_ENV (its
// bus in DBUS_SYSTEM_BUS_ADDRESS). CTest runs each suite against the
// environment it needs: Rules none, Live a feed of fixes, Silent a feed that
// sends nothing, Absent no daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/linux/geoclue/geoclue_service.h"
#include "acquisition/linux/geoclue/sigpipe_guard.h"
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

TEST(Rules, QueriesAcceptFixesByTheirOwnTime) {
  constexpr UniversalTime kStart = 133'485'408'000'000'000;
  struct Case {
    TimeSpan maximumAge;
    UniversalTime fixTime;
    bool accepted;
  };
  const Case cases[] = {
      {60 * kSecond, kStart - 60 * kSecond, true},  // cached: up to 60 s old
      {60 * kSecond, kStart - 60 * kSecond - 1, false},
      {60 * kSecond, kStart + kSecond, true},
      {0, kStart, true},  // fresh: no older than the query
      {0, kStart - 1, false},
      {0, kStart + 1, true},
      {-kSecond, kStart - 1, false},  // a negative age is no age
      {INT64_MAX, 0, true},
  };
  for (const Case& c : cases) {
    Fix fix;
    fix.timestamp = c.fixTime;
    EXPECT_EQ(Accepts(kStart, c.maximumAge, fix), c.accepted)
        << "age " << c.maximumAge << " fix " << c.fixTime;
  }
}

TEST(Rules, FailuresOfThePermissionRequest) {
  struct Case {
    GQuark domain;
    int code;
    const char* message;
    bool timedOut;
    Refusal refusal;
    HResult hr;
  };
  const Case cases[] = {
      {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "Geolocation disabled for UID 1000", false,
       Refusal::kDisabled, kOk},
      {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
       "'orvane-location' disallowed by configuration for UID 1000", false, Refusal::kDenied, kOk},
      {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "Rejected send message", false, Refusal::kDenied,
       kOk},
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "no such name", false, Refusal::kFailed,
       kServiceNotActive},
      {G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED, "exited", false, Refusal::kFailed,
       kServiceNotActive},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no socket", false, Refusal::kFailed, kServiceNotActive},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "refused", false, Refusal::kFailed,
       kServiceNotActive},
      {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, "no reply", false, Refusal::kFailed, kAnswerTimeout},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled", true, Refusal::kFailed, kAnswerTimeout},
      {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "Geolocation disabled", true, Refusal::kFailed,
       kAnswerTimeout},  // our bound wins over a late answer
      {G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "bad", false, Refusal::kFailed, kServiceFailure},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled", false, Refusal::kFailed, kServiceFailure},
  };
  for (const Case& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, c.message);
    const Outcome outcome = ClassifyFailure(error, c.timedOut);
    EXPECT_EQ(outcome.refusal, c.refusal) << c.message;
    if (c.refusal == Refusal::kFailed) {
      EXPECT_EQ(outcome.code, c.hr) << c.message;
    }
    g_error_free(error);
  }
}

// A process of its own: GLib's socket class must not be made yet.
TEST(Sigpipe, SocketClassLeavesTheHandlerAlone) {
  ASSERT_EQ(g_type_class_peek(G_TYPE_SOCKET), nullptr);
  struct sigaction mine {};
  mine.sa_handler = [](int /*signal*/) {};
  ASSERT_EQ(sigaction(SIGPIPE, &mine, nullptr), 0);
  EXPECT_TRUE(InitializeSocketsKeepingSigpipe());  // GIO's own call was kept out
  EXPECT_NE(g_type_class_peek(G_TYPE_SOCKET), nullptr);
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, mine.sa_handler);
  // Sockets still work: the bus address of no bus fails as it should.
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      "unix:path=/nonexistent/bus", G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr,
      &error);
  EXPECT_EQ(connection, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << error->message;
  g_error_free(error);
}

// ---- against the daemon ----

struct FedFix {
  long long seconds;
  double latitude;
  double longitude;
};

std::vector<FedFix> ReadFedLog() {
  std::vector<FedFix> fixes;
  const char* dir = std::getenv("ORVANE_GEOCLUE_ENV");
  if (dir == nullptr) {
    return fixes;
  }
  std::ifstream in(std::string(dir) + "/fed.log");
  FedFix fix{};
  while (in >> fix.seconds >> fix.latitude >> fix.longitude) {
    fixes.push_back(fix);
  }
  return fixes;
}

TEST(Live, PermissionStartsTheClientAndAsksAgainEachTime) {
  EXPECT_EQ(AwaitAccess(), AccessStatus::Allowed);
  const auto op = RequestAccessAsync();
  Latch latch;
  op->SetCompleted(latch.Handler());
  ASSERT_TRUE(latch.Wait());
  EXPECT_NE(latch.thread(), std::this_thread::get_id());
  EXPECT_EQ(op->GetResults(), AccessStatus::Allowed);
  EXPECT_EQ(FailureOf([&] { op->SetCompleted(latch.Handler()); }), kIllegalDelegateAssignment);
  EXPECT_EQ(latch.calls(), 1);
}

TEST(Live, QueriesDeliverTheFedFixWithItsOwnTime) {
  ASSERT_EQ(AwaitAccess(), AccessStatus::Allowed);
  const auto geolocator = CreateGeolocator();
  EXPECT_EQ(geolocator->LocationStatus(), PositionStatus::Ready);
  const UniversalTime freshStart = UniversalNow();
  for (const TimeSpan maximumAge : {60 * kSecond, TimeSpan{0}}) {
    const auto op = geolocator->GetGeopositionAsync(maximumAge, 30 * kSecond);
    Latch latch;
    op->SetCompleted(latch.Handler());
    ASSERT_TRUE(latch.Wait());
    ASSERT_EQ(latch.status(), AsyncStatus::Completed);
    const auto coordinate = op->GetResults()->Coordinate();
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
      EXPECT_GE(coordinate->Timestamp(), freshStart);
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

TEST(Absent, PermissionFailsWhenNoServiceAnswers) {
  const auto op = RequestAccessAsync();
  Latch latch;
  op->SetCompleted(latch.Handler());
  ASSERT_TRUE(latch.Wait());
  EXPECT_EQ(latch.status(), AsyncStatus::Error);
  EXPECT_EQ(FailureOf([&] { op->GetResults(); }), kServiceNotActive);
}

}  // namespace
}  // namespace orvane::geoclue
