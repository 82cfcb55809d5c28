// The linux adapter's pool: blocked work never holds up other work, the size
// is capped with queueing beyond, and idle threads end.
#include "acquisition/linux/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Only bounds a wait for something that must happen, so a fault fails the test
// instead of hanging it.
constexpr auto kGenerous = 30s;
// How long something that must not happen is given to happen.
constexpr auto kShortWhile = 100ms;

class Gate {
 public:
  void Wait() { latch_.wait(); }
  void Open() {
    if (!opened_.exchange(true)) {
      latch_.count_down();
    }
  }

 private:
  std::latch latch_{1};
  std::atomic<bool> opened_{false};
};

// Counts arrivals; a test waits, bounded, until enough have arrived.
class Arrivals {
 public:
  void Arrive() {
    const std::scoped_lock lock(mutex_);
    ++count_;
    arrived_.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, kGenerous, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int count_ = 0;
};

class ThreadPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::unique_ptr<Gate>& gate : gates_) {
      gate->Open();
    }
    // Its threads are detached: the pool may go only once the last has ended.
    if (pool_ != nullptr &&
        !WaitForStats([](const ThreadPool::Stats& stats) { return stats.threads == 0; })) {
      ADD_FAILURE() << "pool threads did not end; the pool is leaked";
      static_cast<void>(pool_.release());
    }
  }

  ThreadPool& MakePool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout) {
    pool_ = std::make_unique<ThreadPool>(maxThreads, idleTimeout);
    return *pool_;
  }

  Gate& NewGate() { return *gates_.emplace_back(std::make_unique<Gate>()); }

  // Submits body; the returned future is ready once it has run.
  std::future<void> Submit(std::function<void()> body) {
    auto& job = jobs_.emplace_back(std::make_unique<Job>());
    job->body = std::move(body);
    std::future<void> done = job->done.get_future();
    EXPECT_EQ(pool_->Submit(&Job::Run, job.get()), kOk);
    return done;
  }

  // Submits work that signals its start and then waits at gate.
  std::future<void> SubmitBlocked(Gate& gate, Arrivals& started) {
    return Submit([&gate, &started] {
      started.Arrive();
      gate.Wait();
    });
  }

  template <class Predicate>
  bool WaitForStats(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!predicate(pool_->GetStats())) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  static bool Ready(std::future<void>& done, std::chrono::milliseconds within = kGenerous) {
    return done.wait_for(within) == std::future_status::ready;
  }

 private:
  struct Job {
    std::function<void()> body;
    std::promise<void> done;
    static void Run(void* self) {
      Job& job = *static_cast<Job*>(self);
      job.body();
      job.done.set_value();
    }
  };

  std::vector<std::unique_ptr<Job>> jobs_;
  std::unique_ptr<ThreadPool> pool_;
  std::vector<std::unique_ptr<Gate>> gates_;
};

TEST_F(ThreadPoolTest, BlockedWorkDoesNotHoldUpOtherWork) {
  ThreadPool& pool = MakePool(8, 20ms);
  Gate& gate = NewGate();
  Arrivals started;
  std::future<void> blocked = SubmitBlocked(gate, started);
  ASSERT_TRUE(started.WaitFor(1));

  std::future<void> other = Submit([] {});
  EXPECT_TRUE(Ready(other)) << "a second thread runs it";
  EXPECT_GE(pool.GetStats().peak, 2U);
  EXPECT_FALSE(Ready(blocked, 0ms));

  gate.Open();
  EXPECT_TRUE(Ready(blocked));
}

TEST_F(ThreadPoolTest, WorkBeyondTheCapQueuesUntilAThreadIsFree) {
  ThreadPool& pool = MakePool(2, 20ms);
  Gate& first = NewGate();
  Gate& second = NewGate();
  Arrivals started;
  std::future<void> one = SubmitBlocked(first, started);
  std::future<void> two = SubmitBlocked(second, started);
  ASSERT_TRUE(started.WaitFor(2)) << "one thread each";

  std::future<void> queued = Submit([] {});
  const ThreadPool::Stats stats = pool.GetStats();
  EXPECT_EQ(stats.threads, 2U);
  EXPECT_EQ(stats.queued, 1U);
  EXPECT_FALSE(Ready(queued, kShortWhile)) << "no third thread";

  first.Open();
  EXPECT_TRUE(Ready(queued));
  EXPECT_EQ(pool.GetStats().peak, 2U);
  second.Open();
  EXPECT_TRUE(Ready(one));
  EXPECT_TRUE(Ready(two));
}

TEST_F(ThreadPoolTest, IdleThreadsEndAfterTheTimeoutAndNewWorkStartsOneAgain) {
  ThreadPool& pool = MakePool(4, 20ms);
  Gate& gate = NewGate();
  Arrivals started;
  std::vector<std::future<void>> blocked;
  for (int i = 0; i < 3; ++i) {
    blocked.push_back(SubmitBlocked(gate, started));
  }
  ASSERT_TRUE(started.WaitFor(3));
  EXPECT_EQ(pool.GetStats().threads, 3U);
  gate.Open();
  EXPECT_TRUE(WaitForStats([](const ThreadPool::Stats& stats) { return stats.threads == 0; }));
  EXPECT_EQ(pool.GetStats().peak, 3U);

  std::future<void> later = Submit([] {});
  EXPECT_TRUE(Ready(later));
}

TEST_F(ThreadPoolTest, AnIdleThreadTakesNewWorkInsteadOfANewThread) {
  ThreadPool& pool = MakePool(4, 200ms);
  for (int i = 0; i < 5; ++i) {
    std::future<void> done = Submit([] {});
    ASSERT_TRUE(Ready(done));
    // Back to idle (or already ended) before the next submission.
    ASSERT_TRUE(WaitForStats([](const ThreadPool::Stats& stats) {
      return stats.idle == stats.threads && stats.queued == 0;
    }));
  }
  EXPECT_EQ(pool.GetStats().peak, 1U);
}

}  // namespace
}  // namespace orvane
