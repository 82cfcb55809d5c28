// The linux adapter's pool: blocked work never holds up other work, the
// threads that run work are capped with queueing beyond, a thread in a
// blocking wait leaves the cap to others, and idle threads end.
#include "acquisition/linux/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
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
// An idle timeout no test outlasts: only a wake-up gets such a thread going.
constexpr auto kForever = std::chrono::milliseconds::max();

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

// How many more threads the limited starter lets the pool start, as under a
// limit on the threads of the process.
std::atomic<int> g_threadsAllowed{0};
bool LimitedStart(void (*entry)(void*), void* argument) noexcept {
  if (g_threadsAllowed.fetch_sub(1) <= 0) {
    return false;
  }
  return ThreadPool::StartDetachedThread(entry, argument);
}

class ThreadPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    g_threadsAllowed = 1'000'000;
    for (const std::unique_ptr<Gate>& gate : gates_) {
      gate->Open();
    }
    // Its threads are detached: the pool may go only once the last has ended.
    // Threads idle under a long timeout end once woken under a zero one.
    if (pool_ != nullptr) {
      pool_->SetIdleTimeout(0ms);
    }
    if (pool_ != nullptr && !WaitForStats([this](const ThreadPool::Stats& stats) {
          if (stats.idle > 0) {
            static_cast<void>(pool_->Submit([](void* /*none*/) {}, nullptr));
          }
          return stats.threads == 0;
        })) {
      ADD_FAILURE() << "pool threads did not end; the pool is leaked";
      static_cast<void>(pool_.release());
    }
  }

  ThreadPool& MakePool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout,
                       ThreadPool::ThreadStarter startThread = &ThreadPool::StartDetachedThread) {
    pool_ = std::make_unique<ThreadPool>(maxThreads, idleTimeout, startThread);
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

  // The same, with the wait bracketed as a query's blocking wait.
  std::future<void> SubmitBlockingWait(Gate& gate, Arrivals& started) {
    return Submit([&gate, &started] {
      ThreadPool::BeginBlockingWait();
      started.Arrive();
      gate.Wait();
      ThreadPool::EndBlockingWait();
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

TEST_F(ThreadPoolTest, AnIdleThreadIsWokenForNewWorkInsteadOfANewThread) {
  // An idle thread that is never woken would get to the work only at its
  // timeout, and this one outlasts the test.
  ThreadPool& pool = MakePool(4, kForever);
  for (int i = 0; i < 5; ++i) {
    std::future<void> done = Submit([] {});
    ASSERT_TRUE(Ready(done)) << "submission " << i;
    // Back to idle before the next submission.
    ASSERT_TRUE(WaitForStats(
        [](const ThreadPool::Stats& stats) { return stats.idle == 1 && stats.queued == 0; }));
  }
  EXPECT_EQ(pool.GetStats().peak, 1U);
}

TEST_F(ThreadPoolTest, IdleThreadsWaitOutTheirTimeoutWhateverItsSize) {
  struct Case {
    std::chrono::milliseconds timeout;
    bool stays;
  };
  for (const Case& row : {Case{kForever, true}, Case{0ms, false}, Case{-5ms, false}}) {
    SCOPED_TRACE(row.timeout.count());
    ThreadPool& pool = MakePool(2, row.timeout);
    std::future<void> done = Submit([] {});
    ASSERT_TRUE(Ready(done));
    if (row.stays) {
      std::this_thread::sleep_for(kShortWhile);
      EXPECT_EQ(pool.GetStats().threads, 1U) << "no early end for a timeout past any deadline";
    }
    TearDown();
  }
}

TEST_F(ThreadPoolTest, AThreadInABlockingWaitLeavesTheCapToOtherWork) {
  ThreadPool& pool = MakePool(1, kForever);
  Gate& gate = NewGate();
  Arrivals blocked;
  std::future<void> waiting = SubmitBlockingWait(gate, blocked);
  ASSERT_TRUE(blocked.WaitFor(1));
  EXPECT_EQ(pool.GetStats().blocked, 1U);

  std::future<void> other = Submit([] {});
  EXPECT_TRUE(Ready(other)) << "work whose thread would only be free after the wait";
  EXPECT_EQ(pool.GetStats().threads, 2U);

  gate.Open();
  EXPECT_TRUE(Ready(waiting));
  EXPECT_EQ(pool.GetStats().blocked, 0U);
}

TEST_F(ThreadPoolTest, WorkQueuedAtTheCapStartsWhenARunningThreadBeginsABlockingWait) {
  ThreadPool& pool = MakePool(1, kForever);
  Gate& running = NewGate();
  Gate& query = NewGate();
  Arrivals started;
  Arrivals blocked;
  std::future<void> first = Submit([&] {
    started.Arrive();
    running.Wait();
    ThreadPool::BeginBlockingWait();
    blocked.Arrive();
    query.Wait();
    ThreadPool::EndBlockingWait();
  });
  ASSERT_TRUE(started.WaitFor(1));
  std::future<void> queued = Submit([] {});
  EXPECT_EQ(pool.GetStats().queued, 1U);

  running.Open();
  ASSERT_TRUE(blocked.WaitFor(1));
  EXPECT_TRUE(Ready(queued)) << "the cap's one slot is free while the first waits";
  EXPECT_FALSE(Ready(first, 0ms));
  query.Open();
  EXPECT_TRUE(Ready(first));
}

TEST_F(ThreadPoolTest, AThreadBackFromAWaitGoesOnAtTheCapAndEndsWithoutTakingQueuedWork) {
  ThreadPool& pool = MakePool(1, kForever);
  Gate& query = NewGate();
  Gate& busy = NewGate();
  Arrivals blocked;
  Arrivals running;
  std::future<void> waiting = SubmitBlockingWait(query, blocked);
  ASSERT_TRUE(blocked.WaitFor(1));
  std::future<void> holder = SubmitBlocked(busy, running);
  ASSERT_TRUE(running.WaitFor(1)) << "the cap is held by other work now";
  std::atomic<bool> holderDone{false};
  std::atomic<bool> ranBesideHolder{false};
  std::future<void> queued = Submit([&] { ranBesideHolder = !holderDone; });
  ASSERT_EQ(pool.GetStats().queued, 1U);

  query.Open();
  EXPECT_TRUE(Ready(waiting)) << "its request goes on without waiting for a slot";
  EXPECT_TRUE(WaitForStats([](const ThreadPool::Stats& stats) { return stats.threads == 1; }))
      << "beyond the cap, a thread whose work is done ends instead of idling";
  EXPECT_FALSE(Ready(queued, kShortWhile)) << "queued work waits for the cap's one thread";
  holderDone = true;
  busy.Open();
  EXPECT_TRUE(Ready(holder));
  ASSERT_TRUE(Ready(queued));
  EXPECT_FALSE(ranBesideHolder) << "two threads ran work at once under a cap of 1";
  EXPECT_EQ(pool.GetStats().threads, 1U);
}

// When the system starts no more threads, work that no idle thread takes is
// refused at once, whether the running thread is already in its query's wait
// or still on its way to it; an idle thread still takes new work.
TEST_F(ThreadPoolTest, WorkThatNoThreadCanTakeIsRefusedAtOnce) {
  for (const bool alreadyInItsWait : {true, false}) {
    SCOPED_TRACE(alreadyInItsWait ? "first task in its wait" : "first task on its way to it");
    g_threadsAllowed = 1;
    ThreadPool& pool = MakePool(8, kForever, &LimitedStart);
    Gate& toward = NewGate();
    Gate& query = NewGate();
    Arrivals arrived;
    std::future<void> first = Submit([&] {
      if (!alreadyInItsWait) {
        arrived.Arrive();
        toward.Wait();
      }
      ThreadPool::BeginBlockingWait();
      if (alreadyInItsWait) {
        arrived.Arrive();
      }
      query.Wait();
      ThreadPool::EndBlockingWait();
    });
    ASSERT_TRUE(arrived.WaitFor(1));

    bool ran = false;
    EXPECT_EQ(pool.Submit([](void* flag) { *static_cast<bool*>(flag) = true; }, &ran),
              kNotEnoughMemory);
    EXPECT_EQ(pool.GetStats().queued, 0U) << "nothing waits behind a thread about to block";
    EXPECT_EQ(pool.GetStats().threads, 1U);

    toward.Open();
    query.Open();
    ASSERT_TRUE(Ready(first));
    ASSERT_TRUE(WaitForStats([](const ThreadPool::Stats& stats) { return stats.idle == 1; }));
    std::future<void> later = Submit([] {});
    EXPECT_TRUE(Ready(later)) << "the idle thread takes it";
    EXPECT_FALSE(ran);
    TearDown();
  }
}

TEST_F(ThreadPoolTest, ABlockingWaitBracketCountsOnceAndOnlyOnAPoolThread) {
  ThreadPool& pool = MakePool(2, kForever);
  ThreadPool::BeginBlockingWait();  // not a pool thread
  EXPECT_EQ(pool.GetStats().blocked, 0U);
  ThreadPool::EndBlockingWait();

  Gate& gate = NewGate();
  Arrivals blocked;
  std::future<void> nested = Submit([&] {
    ThreadPool::BeginBlockingWait();
    ThreadPool::BeginBlockingWait();
    blocked.Arrive();
    gate.Wait();
    ThreadPool::EndBlockingWait();
    ThreadPool::EndBlockingWait();
  });
  ASSERT_TRUE(blocked.WaitFor(1));
  EXPECT_EQ(pool.GetStats().blocked, 1U);
  gate.Open();
  EXPECT_TRUE(Ready(nested));
  EXPECT_EQ(pool.GetStats().blocked, 0U);
}

std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(ThreadPoolTest, PoolThreadsHaveTheirOwnNameWhoeverStartsThem) {
  MakePool(4, kForever);
  // Started from a named thread, as the location service's thread starts them.
  std::string seen;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "other-creator");
    std::future<void> done = Submit([&seen] { seen = ThreadName(); });
    ASSERT_TRUE(Ready(done));
  }).join();
  EXPECT_EQ(seen, ThreadPool::kThreadName);
}

}  // namespace
}  // namespace orvane
