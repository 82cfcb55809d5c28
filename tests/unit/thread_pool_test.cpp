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
#include <utility>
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
// limit on the threads of the process, and how many it has started.
std::atomic<int> g_threadsAllowed{0};
std::atomic<int> g_threadsStarted{0};
bool LimitedStart(void (*entry)(void*), void* argument) noexcept {
  if (g_threadsAllowed.fetch_sub(1) <= 0) {
    return false;
  }
  if (!ThreadPool::StartDetachedThread(entry, argument)) {
    return false;
  }
  ++g_threadsStarted;
  return true;
}

// Within the same limit, a start that succeeds but whose thread runs only
// once the test lets it: a thread on its way to the queue, held there.
std::mutex g_deferredMutex;
std::vector<std::pair<void (*)(void*), void*>> g_deferred;
bool DeferredStart(void (*entry)(void*), void* argument) noexcept {
  if (g_threadsAllowed.fetch_sub(1) <= 0) {
    return false;
  }
  const std::scoped_lock lock(g_deferredMutex);
  g_deferred.emplace_back(entry, argument);
  return true;
}
void RunDeferredStarts() {
  std::vector<std::pair<void (*)(void*), void*>> starts;
  {
    const std::scoped_lock lock(g_deferredMutex);
    starts.swap(g_deferred);
  }
  for (const auto& [entry, argument] : starts) {
    ASSERT_TRUE(ThreadPool::StartDetachedThread(entry, argument));
  }
}

// Holds an idle thread once, right after its wait for a wake-up has ended (by
// a wake-up, or by its timeout) and before it looks at the queue again.
struct WakeHold {
  WakeHold(Gate& gate, bool afterTimeout) : release(gate), onTimeout(afterTimeout) {}
  Gate& release;
  bool onTimeout;
  std::atomic<bool> armed{false};
  Arrivals held;
};
std::atomic<WakeHold*> g_wakeHold{nullptr};
void HoldWake(bool woken) noexcept {
  WakeHold* hold = g_wakeHold.load();
  if (hold == nullptr || woken == hold->onTimeout || !hold->armed.exchange(false)) {
    return;
  }
  hold->held.Arrive();
  hold->release.Wait();
}

class ThreadPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    g_threadsAllowed = 1'000'000;
    for (const std::unique_ptr<Gate>& gate : gates_) {
      gate->Open();
    }
    RunDeferredStarts();
    // Its threads are detached: the pool may go only once the last has ended.
    // Threads idle under a long timeout end once woken under a zero one. A
    // wake-up that meets the idle thread as it leaves starts a thread instead,
    // which a deferring starter holds until it is run here.
    if (pool_ != nullptr) {
      pool_->SetIdleTimeout(0ms);
    }
    if (pool_ != nullptr && !WaitForStats([this](const ThreadPool::Stats& stats) {
          if (stats.idle > 0) {
            static_cast<void>(pool_->Submit([](void* /*none*/) {}, nullptr));
          }
          RunDeferredStarts();
          return stats.threads == 0;
        })) {
      const ThreadPool::Stats stats = pool_->GetStats();
      ADD_FAILURE() << "pool threads did not end; the pool is leaked: " << stats.threads
                    << " threads, " << stats.idle << " idle, " << stats.starting << " starting, "
                    << stats.queued << " queued";
      static_cast<void>(pool_.release());
    }
    g_wakeHold = nullptr;
  }

  ThreadPool& MakePool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout,
                       ThreadPool::ThreadStarter startThread = &ThreadPool::StartDetachedThread,
                       ThreadPool::WakeHook afterWake = nullptr) {
    pool_ = std::make_unique<ThreadPool>(maxThreads, idleTimeout, startThread, afterWake);
    return *pool_;
  }

  Gate& NewGate() { return *gates_.emplace_back(std::make_unique<Gate>()); }

  // Installs HoldWake's hold for the pool made next; it lives as long as the
  // fixture, past the pool's last thread.
  WakeHold& HoldWakes(bool onTimeout) {
    wakeHold_ = std::make_unique<WakeHold>(NewGate(), onTimeout);
    g_wakeHold = wakeHold_.get();
    return *wakeHold_;
  }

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
  std::unique_ptr<WakeHold> wakeHold_;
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

// A refusal takes back only the work it was asked for: work already on its
// way to a thread, or queued at the cap for a running one, still runs.
TEST_F(ThreadPoolTest, ARefusalWhileWorkIsQueuedRefusesTheNewWorkAndRunsTheQueued) {
  const auto refuseNew = [](ThreadPool& pool) {
    bool ran = false;
    EXPECT_EQ(pool.Submit([](void* flag) { *static_cast<bool*>(flag) = true; }, &ran),
              kNotEnoughMemory);
    return ran;
  };
  {
    SCOPED_TRACE("earlier work whose thread is on its way");
    g_threadsAllowed = 1;
    ThreadPool& pool = MakePool(8, kForever, &DeferredStart);
    std::atomic<bool> refused{false};
    std::future<void> earlier = Submit([&] { refused = platform::TakePoolRefusal(); });
    ASSERT_EQ(pool.GetStats().starting, 1U);
    EXPECT_FALSE(refuseNew(pool));
    EXPECT_EQ(pool.GetStats().starting, 1U);
    RunDeferredStarts();
    EXPECT_TRUE(Ready(earlier));
    EXPECT_FALSE(refused.load());
    TearDown();
  }
  {
    SCOPED_TRACE("earlier work queued at the cap");
    // Two running threads; one begins its wait and cannot start a thread for
    // the queued work, which the other will take when it is done.
    g_threadsAllowed = 2;
    ThreadPool& pool = MakePool(2, kForever, &LimitedStart);
    Gate& query = NewGate();
    Gate& toward = NewGate();
    Gate& busy = NewGate();
    Arrivals arrived;
    Arrivals blocked;
    std::future<void> waiting = Submit([&] {
      arrived.Arrive();
      toward.Wait();
      ThreadPool::BeginBlockingWait();
      blocked.Arrive();
      query.Wait();
      ThreadPool::EndBlockingWait();
    });
    std::future<void> running = SubmitBlocked(busy, arrived);
    ASSERT_TRUE(arrived.WaitFor(2));
    std::atomic<bool> refused{false};
    std::future<void> queued = Submit([&] { refused = platform::TakePoolRefusal(); });
    toward.Open();
    ASSERT_TRUE(blocked.WaitFor(1));
    ASSERT_EQ(pool.GetStats().queued, 1U) << "below the cap now, and no thread could start";

    EXPECT_FALSE(refuseNew(pool));
    EXPECT_EQ(pool.GetStats().queued, 1U);
    busy.Open();
    EXPECT_TRUE(Ready(queued));
    EXPECT_FALSE(refused.load()) << "the running thread took it";
    query.Open();
    EXPECT_TRUE(Ready(waiting));
    EXPECT_TRUE(Ready(running));
  }
}

// Between its wake-up and its next look at the queue an idle thread still
// counts as idle; the next submission must not count on it as well.
TEST_F(ThreadPoolTest, OneIdleThreadTakesOnePieceOfWorkAndTheNextStartsAThread) {
  WakeHold& hold = HoldWakes(false);
  ThreadPool& pool = MakePool(4, kForever, &ThreadPool::StartDetachedThread, &HoldWake);
  std::future<void> warmUp = Submit([] {});
  ASSERT_TRUE(Ready(warmUp));
  ASSERT_TRUE(WaitForStats([](const ThreadPool::Stats& stats) { return stats.idle == 1; }));

  hold.armed = true;
  Gate& gate = NewGate();
  Arrivals started;
  std::future<void> first = SubmitBlocked(gate, started);
  ASSERT_TRUE(hold.held.WaitFor(1)) << "the idle thread is woken for it";
  std::future<void> second = Submit([] {});
  hold.release.Open();
  EXPECT_TRUE(Ready(second)) << "while the first holds a thread";
  EXPECT_TRUE(started.WaitFor(1));
  EXPECT_EQ(pool.GetStats().peak, 2U);
  gate.Open();
  EXPECT_TRUE(Ready(first));
}

// An idle thread whose timeout passes as work arrives for it takes the work:
// the submission counted on it, and no other thread will come.
TEST_F(ThreadPoolTest, WorkThatArrivesAsTheIdleTimeoutPassesRuns) {
  WakeHold& hold = HoldWakes(true);
  hold.armed = true;
  ThreadPool& pool = MakePool(4, 0ms, &ThreadPool::StartDetachedThread, &HoldWake);
  std::future<void> first = Submit([] {});
  ASSERT_TRUE(Ready(first));
  ASSERT_TRUE(hold.held.WaitFor(1)) << "its timeout has passed";
  std::future<void> late = Submit([] {});
  EXPECT_EQ(pool.GetStats().threads, 1U) << "the idle thread was counted on";
  hold.release.Open();
  EXPECT_TRUE(Ready(late));
}

// A thread woken at the cap while a thread back from its wait still runs ends,
// and its wake-up goes to another idle thread, within the cap.
TEST_F(ThreadPoolTest, AThreadOverTheCapPassesItsWakeUpOn) {
  MakePool(2, kForever);
  Gate& query = NewGate();
  Gate& afterWait = NewGate();
  Arrivals blocked;
  Arrivals back;
  std::future<void> waiting = Submit([&] {
    ThreadPool::BeginBlockingWait();
    blocked.Arrive();
    query.Wait();
    ThreadPool::EndBlockingWait();
    back.Arrive();
    afterWait.Wait();
  });
  ASSERT_TRUE(blocked.WaitFor(1));
  Gate& both = NewGate();
  Arrivals started;
  std::future<void> one = SubmitBlocked(both, started);
  std::future<void> two = SubmitBlocked(both, started);
  ASSERT_TRUE(started.WaitFor(2));
  both.Open();
  ASSERT_TRUE(Ready(one));
  ASSERT_TRUE(Ready(two));
  ASSERT_TRUE(WaitForStats([](const ThreadPool::Stats& stats) { return stats.idle == 2; }));

  query.Open();
  ASSERT_TRUE(back.WaitFor(1)) << "three threads outside a wait under a cap of 2";
  std::future<void> queued = Submit([] {});
  EXPECT_TRUE(Ready(queued)) << "whichever idle thread is woken first, the other runs it";
  EXPECT_TRUE(WaitForStats([](const ThreadPool::Stats& stats) { return stats.threads == 2; }));
  afterWait.Open();
  EXPECT_TRUE(Ready(waiting));
}

// Work whose idle thread ends over the cap with no other idle thread left
// waits for a running thread; when that thread begins a wait instead, the
// slot it leaves goes to that work.
TEST_F(ThreadPoolTest, WorkPassedOnWithNoIdleThreadLeftGetsTheSlotOfTheNextWait) {
  MakePool(1, kForever);
  Gate& firstQuery = NewGate();
  Gate& afterFirst = NewGate();
  Gate& secondQuery = NewGate();
  Arrivals blocked;
  Arrivals back;
  const auto wait = [](Gate& query, Arrivals& arrived) {
    ThreadPool::BeginBlockingWait();
    arrived.Arrive();
    query.Wait();
    ThreadPool::EndBlockingWait();
  };
  std::future<void> waiting = Submit([&] {
    wait(firstQuery, blocked);
    back.Arrive();
    afterFirst.Wait();
    wait(secondQuery, blocked);
  });
  ASSERT_TRUE(blocked.WaitFor(1));
  std::future<void> warmUp = Submit([] {});
  ASSERT_TRUE(Ready(warmUp));
  ASSERT_TRUE(WaitForStats([](const ThreadPool::Stats& stats) { return stats.idle == 1; }));
  firstQuery.Open();
  ASSERT_TRUE(back.WaitFor(1)) << "two threads outside a wait under a cap of 1";

  std::future<void> passedOn = Submit([] {});
  ASSERT_TRUE(WaitForStats([](const ThreadPool::Stats& stats) { return stats.threads == 1; }))
      << "the woken idle thread ends over the cap";
  afterFirst.Open();
  ASSERT_TRUE(blocked.WaitFor(2));
  EXPECT_TRUE(Ready(passedOn)) << "while the second wait goes on";
  secondQuery.Open();
  EXPECT_TRUE(Ready(waiting));
}

// Each waiting task starts the one thread that the next queued task needs, and
// no more: a wait with nothing queued starts none, and a thread on its way to
// the queue is not started again for the work it will take.
TEST_F(ThreadPoolTest, ABurstOfWaitingTasksStartsOneThreadEach) {
  struct Case {
    int tasks;
    std::size_t cap;
  };
  for (const Case& row : {Case{1, 8}, Case{100, 1024}, Case{100, 8}}) {
    SCOPED_TRACE(std::to_string(row.tasks) + " tasks, cap " + std::to_string(row.cap));
    g_threadsAllowed = 1'000'000;
    g_threadsStarted = 0;
    ThreadPool& pool = MakePool(row.cap, kForever, &LimitedStart);
    Gate& gate = NewGate();
    Arrivals blocked;
    std::vector<std::future<void>> tasks;
    tasks.reserve(static_cast<std::size_t>(row.tasks));
    for (int i = 0; i < row.tasks; ++i) {
      tasks.push_back(SubmitBlockingWait(gate, blocked));
    }
    ASSERT_TRUE(blocked.WaitFor(row.tasks));
    EXPECT_EQ(g_threadsStarted.load(), row.tasks);
    const ThreadPool::Stats stats = pool.GetStats();
    EXPECT_EQ(stats.threads, static_cast<std::size_t>(row.tasks));
    EXPECT_EQ(stats.idle, 0U);
    EXPECT_EQ(stats.starting, 0U);
    gate.Open();
    for (std::future<void>& task : tasks) {
      EXPECT_TRUE(Ready(task));
    }
    TearDown();
  }
}

// Work queued at the cap whose thread cannot start once a running thread
// begins its wait: a thread still outside a wait takes it, or, when every
// thread is in a wait, it is refused at once on the thread that is about to
// wait, instead of waiting for a wait to end.
TEST_F(ThreadPoolTest, WorkQueuedAtTheCapWhoseThreadCannotStartRunsOrIsRefused) {
  enum class Other : unsigned char { None, Finishes, Waits };
  struct Case {
    Other other;  // a second running thread, if any, and what it does next
    bool refused;
    const char* meaning;
  };
  for (const Case& row : {
           Case{Other::None, true, "the only thread begins its wait"},
           Case{Other::Finishes, false, "the other running thread finishes and takes it"},
           Case{Other::Waits, true, "the other running thread begins its wait too"},
       }) {
    SCOPED_TRACE(row.meaning);
    const std::size_t running = row.other == Other::None ? 1 : 2;
    g_threadsAllowed = static_cast<int>(running);
    ThreadPool& pool = MakePool(running, kForever, &LimitedStart);
    Gate& query = NewGate();
    std::vector<std::unique_ptr<Gate>> toward;
    Arrivals arrived;
    Arrivals blocked;
    std::vector<std::future<void>> tasks;
    for (std::size_t i = 0; i < running; ++i) {
      Gate& mine = *toward.emplace_back(std::make_unique<Gate>());
      const bool waits = i == 0 || row.other == Other::Waits;
      tasks.push_back(Submit([&, waits] {
        arrived.Arrive();
        mine.Wait();
        if (waits) {
          ThreadPool::BeginBlockingWait();
          blocked.Arrive();
          query.Wait();
          ThreadPool::EndBlockingWait();
        }
      }));
    }
    ASSERT_TRUE(arrived.WaitFor(static_cast<int>(running)));
    std::atomic<bool> refused{false};
    std::future<void> queued = Submit([&] { refused = platform::TakePoolRefusal(); });
    ASSERT_EQ(pool.GetStats().queued, 1U) << "at the cap";

    toward[0]->Open();
    ASSERT_TRUE(blocked.WaitFor(1));
    if (row.other != Other::None) {
      EXPECT_EQ(pool.GetStats().queued, 1U) << "a thread outside a wait will take it";
      toward[1]->Open();
    }
    EXPECT_TRUE(Ready(queued)) << "while the waits go on";
    EXPECT_EQ(refused.load(), row.refused);
    EXPECT_EQ(pool.GetStats().queued, 0U);

    query.Open();
    for (std::future<void>& task : tasks) {
      EXPECT_TRUE(Ready(task));
    }
    for (const std::unique_ptr<Gate>& gate : toward) {
      gate->Open();
    }
    g_threadsAllowed = 1'000'000;
    std::future<void> later = Submit([&] { refused = platform::TakePoolRefusal(); });
    EXPECT_TRUE(Ready(later)) << "once threads can start again";
    EXPECT_FALSE(refused.load());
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
