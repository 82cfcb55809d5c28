// orvane-check: loads the location library as shipped, drives its three
// exports through a JNI host of its own against the machine's location
// service, and names the cause of every failure. It prints accuracies, ages
// and times, never a coordinate: the host does not even keep them.
#include <jni.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "fake_jvm.h"

#ifndef ORVANE_VERSION
#error "ORVANE_VERSION must come from the project's version"
#endif

namespace orvane::check {

// Turns one row of the cause list into a CauseText and drops its id. The trailing comma lets the
// rows follow one another inside the initialiser.
#define ORVANE_CHECK_CAUSE_TEXT(id, system, cause, todo) CauseText{system, cause, todo},
namespace {
// The entry of null pointers takes index 0 and the list's rows start at 1. TextOf indexes by the
// enumerator's number, so Cause must keep the same order as the rows.
constexpr CauseText kCauseTexts[] = {CauseText{nullptr, nullptr, nullptr},
                                     ORVANE_CHECK_CAUSES(ORVANE_CHECK_CAUSE_TEXT)};
}  // namespace
#undef ORVANE_CHECK_CAUSE_TEXT

// For index 0 the texts are null pointers, so callers compare with Cause::kNone before they use
// them.
CauseText TextOf(Cause cause) noexcept { return kCauseTexts[static_cast<std::size_t>(cause)]; }

bool MachineFacts::Has(Cause cause) const {
  return std::find(causes.begin(), causes.end(), cause) != causes.end();
}

namespace {

using Clock = std::chrono::steady_clock;
using OnLoadFunction = jint(JNICALL*)(JavaVM*, void*);
using StartFunction = void(JNICALL*)(JNIEnv*, jobject, jstring, jlong);
using CancelFunction = void(JNICALL*)(JNIEnv*, jobject, jstring);

// The JNI naming scheme: Java_, the class with underscores for dots, then the method. If the Java
// class moves, this name, the cancel name and the class name given to DefineClass must change
// together.
constexpr const char* kStartName =
    "Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeStart";
constexpr const char* kCancelName =
    "Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeCancel";
// The cached query's own bound, and what the host allows beyond both bounds.
constexpr std::int64_t kCachedBoundMs = 1'000;
// Added on top of the budget and the cached bound when waiting for a completion, and used alone as
// the time a finished request has to give its global reference back.
constexpr std::int64_t kSlackMs = 5'000;
// Idle library threads end on their own: the pool's after 10 s, the service
// thread's after 5 s.
constexpr int kThreadEndBoundMs = 25'000;

// Wall-clock time, needed because the candidates carry Unix timestamps. Durations are measured
// with the steady Clock instead, so a clock adjustment during a run cannot distort them.
std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// A huge value is cut at 63 characters instead of overrunning the buffer. Fixed(12.34, 1) gives
// "12.3".
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// One callback as the host keeps it: no latitude, no longitude.
struct Delivery {
  std::string method;
  std::string id;
  std::string word;  // source or status
  // Accuracy and timeMs are set for candidates only; a completion leaves both at 0.
  double accuracy = 0;
  std::int64_t timeMs = 0;
  // When the host received the callback, on the steady clock, so it can be compared with
  // Run::started.
  Clock::time_point at;
};

// Plays the Java side for the library. Request starts a new thread that calls nativeStart and
// waits, while Record stores the callbacks as they arrive and wakes the waiting threads. The two
// sides meet in deliveries_, where the request id tells whose callback it is.
class Host {
 public:
  Host(OnLoadFunction onLoad, StartFunction start, CancelFunction cancel)
      : start_(start), cancel_(cancel) {
    // The class and the call hook are set up before onLoad runs, so a library that looks its class
    // up or calls back during loading already finds them.
    jvm_.CheckThreadEnds(true);
    cls_ = jvm_.DefineClass("com/velqor/k207/browser/attendance/location/JniNativeLocationBackend",
                            {{"onNativeCandidate", "(Ljava/lang/String;Ljava/lang/String;DDDJ)V"},
                             {"onNativeComplete", "(Ljava/lang/String;Ljava/lang/String;)V"}});
    jvm_.SetCallHook(
        [this](JNIEnv* env, const fake::Callback& callback) { Record(env, callback); });
    // JNI_OnLoad gets a thread that is attached as a Java thread, as in a real VM. The join means
    // loadResult_ is written before the constructor returns, so it needs no lock.
    std::thread([&] {
      jvm_.AttachAsJavaThread();
      loadResult_ = onLoad(jvm_.vm(), nullptr);
    }).join();
  }

  [[nodiscard]] jint LoadResult() const { return loadResult_; }
  fake::FakeJvm& jvm() { return jvm_; }

  // The outcome of one request. JavaThread fills in the start time, the leftovers, the cancel
  // flags and the error; Request adds the deliveries and the completion once that thread has
  // ended.
  struct Run {
    std::string id;
    Clock::time_point started;
    std::vector<Delivery> deliveries;
    std::string status;  // empty: no completion seen
    // Stays at -1 until a completion is found, counted from just before nativeStart was called.
    std::int64_t endedMs = -1;
    std::size_t leftLocals = 0;  // beyond the two arguments, after nativeStart
    bool cancelled = false;
    bool released = false;  // every global reference deleted (cancel runs)
    std::string error;
  };

  // One request from a new Java thread of that kind; with `cancel`, cancelled
  // at its first candidate (or after the cached query's bound).
  Run Request(std::size_t kind, const std::string& id, std::int64_t budgetMs, bool cancel) {
    Run run;
    run.id = id;
    std::thread([&] { JavaThread(kind, run, budgetMs, cancel); }).join();
    // deliveries_ is not emptied between requests, so each request needs an id not used before; a
    // repeated one would also collect the earlier request's callbacks.
    const std::scoped_lock lock(mutex_);
    for (const Delivery& delivery : deliveries_) {
      if (delivery.id == id) {
        run.deliveries.push_back(delivery);
        // The first completion supplies the status and the time. Further ones stay among the
        // deliveries, where BrokenContract counts them.
        if (delivery.method == "onNativeComplete" && run.status.empty()) {
          run.status = delivery.word;
          run.endedMs = MsBetween(run.started, delivery.at);
        }
      }
    }
    return run;
  }

 private:
  void Record(JNIEnv* env, const fake::Callback& callback) {
    Delivery delivery;
    delivery.method = callback.method;
    delivery.at = Clock::now();
    // A missing argument, or one that is not a string, gives empty text, so a malformed call is
    // still recorded and BrokenContract can object to its word.
    const auto text = [&](std::size_t at) {
      const auto* value =
          at < callback.args.size() ? std::get_if<std::string>(&callback.args[at]) : nullptr;
      return value != nullptr ? *value : std::string();
    };
    delivery.id = text(0);
    delivery.word = text(1);
    // The signature is two strings, three doubles and a long, so the accuracy is at index 4 and
    // the time at 5. The doubles at 2 and 3 are deliberately not read.
    if (callback.method == "onNativeCandidate" && callback.args.size() == 6) {
      if (const auto* accuracy = std::get_if<double>(&callback.args[4])) {
        delivery.accuracy = *accuracy;
      }
      if (const auto* time = std::get_if<std::int64_t>(&callback.args[5])) {
        delivery.timeMs = *time;
      }
    }
    // The decision is made under the lock but carried out after it is released. Calling the
    // library with the mutex held could deadlock, because a callback made during the cancel would
    // come back here and lock it again.
    bool cancelHere = false;
    {
      const std::scoped_lock lock(mutex_);
      // A cancel from inside the cached candidate, as a Java caller may make
      // it: the request is then always mid-way, however fast the service.
      cancelHere =
          !cancelId_.empty() && delivery.id == cancelId_ && delivery.method == "onNativeCandidate";
      if (cancelHere) {
        // Cleared at once, so a second candidate of the same request does not cancel it again.
        cancelId_.clear();
      }
      deliveries_.push_back(std::move(delivery));
    }
    if (cancelHere) {
      jstring id = env->NewStringUTF(
          callback.args.empty() ? "" : std::get<std::string>(callback.args[0]).c_str());
      cancel_(env, nullptr, id);  // the object argument is unused
      // A native thread attached to a VM has no Java frame that would free its local references on
      // return, so this one is deleted by hand.
      env->DeleteLocalRef(id);
      // Set only after the cancel call has returned, so JavaThread does not start waiting for the
      // release while the cancel is still under way.
      const std::scoped_lock lock(mutex_);
      cancelled_ = true;
    }
    // Wakes all waiters, since two requests may be waiting at once, each for its own id.
    changed_.notify_all();
  }

  // The caller must hold mutex_, as it walks the shared deliveries.
  bool Seen(const std::string& id, const char* method) {
    return std::any_of(deliveries_.begin(), deliveries_.end(), [&](const Delivery& delivery) {
      return delivery.id == id && delivery.method == method;
    });
  }

  // Waits until `done` holds or the deadline passes, serving the thread's
  // apartment meanwhile when its kind pumps, as a UI thread does.
  template <class Done>
  bool WaitFor(std::unique_lock<std::mutex>& lock, bool pumps, Clock::time_point deadline,
               Done done) {
    // A thread that serves no messages can simply block; Record's notification wakes it.
    if (!pumps) {
      return changed_.wait_until(lock, deadline, done);
    }
    // The lock is given up while messages are served, so callbacks can be stored, even one
    // dispatched on this very thread. Notifications are not seen here, so a change may be noticed
    // up to 20 ms late. The condition is tested before the deadline, so an event that just made it
    // still counts.
    while (!done()) {
      if (Clock::now() >= deadline) {
        return false;
      }
      lock.unlock();
      PumpMessages(20);
      lock.lock();
    }
    return true;
  }

  // True once no global reference is live; the VM tells no one when that
  // happens, so it is looked at every 20 ms, serving the apartment meanwhile.
  bool AwaitReleased(bool pumps, std::int64_t boundMs) {
    // The count covers the whole VM, not one request: when two requests overlap, each also waits
    // for the other's reference to go. Call it without mutex_, because callbacks must be able to
    // finish meanwhile.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    while (jvm_.LiveGlobalRefs() != 0) {
      if (Clock::now() >= deadline) {
        return false;
      }
      if (pumps) {
        PumpMessages(20);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return true;
  }

  // The life of one request on its own thread: enter the apartment, attach, call nativeStart, wait
  // for the end or cancel, wait for the release, leave the apartment. The whole sequence stays on
  // this thread because both the apartment and the JNIEnv belong to it.
  void JavaThread(std::size_t kind, Run& run, std::int64_t budgetMs, bool cancel) {
    if (!EnterStartKind(kind, run.error)) {
      return;
    }
    const bool pumps = StartKinds()[kind].pumps;
    JNIEnv* env = jvm_.AttachAsJavaThread();
    const fake::ThreadSerial self = fake::CurrentThread();
    // Counted before the two arguments are created, as the baseline for what nativeStart leaves
    // behind.
    const std::size_t before = jvm_.Thread(self).localRefsLive;
    jobject object = jvm_.NewLocalObject(cls_);
    jstring id = jvm_.NewLocalString(run.id);
    // Armed before nativeStart is called, because the cached candidate may arrive before that call
    // returns. There is a single slot, so only one cancelling request may run at a time.
    if (cancel) {
      const std::scoped_lock lock(mutex_);
      cancelId_ = run.id;
      cancelled_ = false;
    }
    // Taken before the call, so time spent inside nativeStart counts towards every figure and
    // against the deadline.
    run.started = Clock::now();
    start_(env, object, id, budgetMs);
    const std::size_t after = jvm_.Thread(self).localRefsLive;
    // With 4 references before and 7 after, 1 is left over once the two arguments are taken off.
    // The comparison comes first because the counts are unsigned and the subtraction would wrap if
    // fewer were live.
    run.leftLocals = after > before + 2 ? after - before - 2 : 0;
    // For a budget of 10000 ms the request has 10000 + 1000 + 5000 = 16000 ms in which to
    // complete.
    const Clock::time_point deadline =
        run.started + std::chrono::milliseconds(budgetMs + kCachedBoundMs + kSlackMs);
    std::unique_lock lock(mutex_);
    if (cancel) {
      // Without a cached fix, the cancel comes once the cached query's bound has passed.
      WaitFor(lock, pumps,
              run.started + std::chrono::milliseconds(kCachedBoundMs + kCachedBoundMs / 2),
              [&] { return cancelled_ || Seen(run.id, "onNativeComplete"); });
      // True when Record has already cancelled from inside the candidate. If not, and the
      // completion is already there, it is too late to cancel: run.cancelled stays false and
      // RunRequests skips the check.
      const bool fromCallback = cancelled_;
      // Disarmed while the lock is still held, so a candidate arriving from now on cannot cancel a
      // second time.
      cancelId_.clear();
      if (fromCallback || !Seen(run.id, "onNativeComplete")) {
        // Both the cancel and the wait for the release can involve callbacks that need the mutex
        // in Record, so it is not held across them.
        lock.unlock();
        if (!fromCallback) {
          cancel_(env, object, id);
        }
        run.cancelled = true;
        // Once the request has given back its reference, nothing more of it
        // can reach Java.
        run.released = AwaitReleased(pumps, budgetMs + kSlackMs);
        lock.lock();
      }
    } else {
      // The result is not needed here: after a missed deadline there is no completion among the
      // deliveries, so Request leaves the status empty.
      WaitFor(lock, pumps, deadline, [&] { return Seen(run.id, "onNativeComplete"); });
      lock.unlock();
      // The reference goes right after the completion.
      run.released = AwaitReleased(pumps, kSlackMs);
      lock.lock();
    }
    // Dropped before leaving the apartment, because CoUninitialize may still dispatch messages on
    // this thread.
    lock.unlock();
    LeaveStartKind(kind);
  }

  fake::FakeJvm jvm_;
  fake::ClassId cls_ = 0;
  StartFunction start_;
  CancelFunction cancel_;
  jint loadResult_ = 0;
  // Guards deliveries_, cancelId_ and cancelled_, which the callback threads and the request
  // threads share.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  std::string cancelId_;  // cancelled at its first candidate
  bool cancelled_ = false;
};

// The pointer leads into the run's own vector, so it is valid only while that run exists
// unchanged. Null means there was no such callback.
const Delivery* First(const Host::Run& run, const char* method, const char* word) {
  for (const Delivery& delivery : run.deliveries) {
    if (delivery.method == method && delivery.word == word) {
      return &delivery;
    }
  }
  return nullptr;
}

// A run's words and times, as a line and as facts.
std::string Describe(const Host::Run& run, Check& check) {
  // The line for people and the facts for JSON are built side by side from the same values, so
  // they cannot disagree.
  std::string text;
  const auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  // The library tells Java no permission answer: a refusal ends "denied", a
  // grant shows in a fix or the normal end; anything else says nothing.
  const bool denied = run.status == "denied";
  // Permission counts as allowed only on evidence: the normal end or a fix. An "unavailable" end
  // without a fix is therefore reported as "not refused".
  const bool allowed = run.status == "timeout" ||
                       First(run, "onNativeCandidate", "cached") != nullptr ||
                       First(run, "onNativeCandidate", "fresh") != nullptr;
  const char* permission = denied ? "denied" : allowed ? "allowed" : "not refused";
  check.facts.emplace_back("permission", permission);
  add(std::string("permission ") + permission);
  if (const Delivery* cached = First(run, "onNativeCandidate", "cached")) {
    // The age at the moment of delivery, so the time since then is taken off again. A fix stamped
    // 30000 ms before now and delivered 10000 ms ago was 20000 ms old.
    const std::int64_t age = NowUnixMs() - cached->timeMs - MsBetween(cached->at, Clock::now());
    add("cached fix " + std::to_string(age) + " ms old, accuracy " + Fixed(cached->accuracy, 1) +
        " m");
    check.facts.emplace_back("cached_age_ms", std::to_string(age));
    check.facts.emplace_back("cached_accuracy_m", Fixed(cached->accuracy, 1));
  } else if (!denied) {
    add("no cached fix");
  }
  if (const Delivery* fresh = First(run, "onNativeCandidate", "fresh")) {
    const std::int64_t after = MsBetween(run.started, fresh->at);
    add("fresh fix after " + std::to_string(after) + " ms, accuracy " + Fixed(fresh->accuracy, 1) +
        " m");
    check.facts.emplace_back("fresh_after_ms", std::to_string(after));
    check.facts.emplace_back("fresh_accuracy_m", Fixed(fresh->accuracy, 1));
  } else if (!denied && !run.status.empty()) {
    add("no fresh fix");
  }
  if (!run.status.empty()) {
    add("ended \"" + run.status + "\" after " + std::to_string(run.endedMs) + " ms");
    check.facts.emplace_back("status", run.status);
    // A cancelled run is supposed to stay without a completion, so its absence is mentioned only
    // for the others.
    check.facts.emplace_back("ended_after_ms", std::to_string(run.endedMs));
  } else if (!run.cancelled) {
    add("no completion");
  }
  return text;
}

// What every run must keep, whatever the machine: words from the contract,
// candidates before the completion, at most one completion, no locals left.
std::string BrokenContract(const Host::Run& run) {
  // Walks the callbacks in the order they arrived and returns the first breach; an empty string
  // means the rules were kept. A run with no completion passes here, because RequestCheck judges
  // that as an outcome.
  int completions = 0;
  for (const Delivery& delivery : run.deliveries) {
    if (delivery.method == "onNativeComplete") {
      ++completions;
      if (delivery.word != "timeout" && delivery.word != "denied" && delivery.word != "disabled" &&
          delivery.word != "unavailable") {
        return "completion word \"" + delivery.word + "\" is not one of the contract";
      }
    } else if (completions > 0) {
      return "a candidate after the completion";
    } else if (delivery.word != "cached" && delivery.word != "fresh") {
      return "source word \"" + delivery.word + "\" is not one of the contract";
    }
  }
  // Judged after the loop, so a wrong word or a late candidate is reported in preference to the
  // mere count.
  if (completions > 1) {
    return std::to_string(completions) + " completions";
  }
  if (run.leftLocals != 0) {
    return "nativeStart left " + std::to_string(run.leftLocals) + " local reference(s) behind";
  }
  return "";
}

// Adds the reason to what the detail already says. Callers whose detail is complete pass an empty
// reason, and only the result and the cause change.
void Fail(Check& check, Cause cause, const std::string& why) {
  check.result = Result::kFail;
  check.cause = cause;
  if (!why.empty()) {
    check.detail += (check.detail.empty() ? "" : "; ") + why;
  }
}

// The tests go from the firmest finding to the weakest: the thread could not be prepared, the
// contract was broken, the outcome was poor, the reference was kept. A pass needs both a fresh fix
// and the status "timeout", which is how a normal run ends.
Check RequestCheck(const std::string& name, const Host::Run& run, const Options& options,
                   const MachineFacts& facts) {
  Check check{"requests", name};
  if (!run.error.empty()) {
    check.result = Result::kSkip;
    check.detail = run.error;
    return check;
  }
  // Filled in before the verdict, so a failed request still reports its permission, fixes and
  // times.
  check.detail = Describe(run, check);
  if (const std::string broken = BrokenContract(run); !broken.empty()) {
    Fail(check, Cause::kJniMisuse, broken);
  } else if (run.status != "timeout" || First(run, "onNativeCandidate", "fresh") == nullptr) {
    // The -1 stands for a request without an end, for which CauseOfRequest returns kNoEnd without
    // looking at the time. The cause may also come back as kNone; the check then fails with no
    // cause printed.
    Fail(check,
         CauseOfRequest(run.status, run.status.empty() ? -1 : run.endedMs, options.budgetMs, facts),
         "");
  } else if (!run.released) {
    Fail(check, Cause::kJniMisuse, "its global reference was never deleted");
  }
  return check;
}

// The two closing checks read totals from the VM, so they must stay behind all the requests. The
// requests run one after another, except for the pair that is meant to overlap.
void RunRequests(Host& host, const Options& options, const MachineFacts& facts,
                 std::vector<Check>& checks) {
  const std::vector<StartKind> kinds = StartKinds();
  for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
    // A system with a single kind of thread needs no distinction in the name.
    const std::string name =
        kinds.size() == 1 ? "request" : std::string("request from ") + kinds[kind].name;
    checks.push_back(RequestCheck(
        name, host.Request(kind, "check-" + std::to_string(kind), options.budgetMs, false), options,
        facts));
  }
  {
    Check check{"requests", "cancel mid-request"};
    const Host::Run run = host.Request(0, "check-cancel", options.budgetMs, true);
    const std::string broken = BrokenContract(run);
    if (!run.error.empty()) {
      check.result = Result::kSkip;
      check.detail = run.error;
    } else if (!broken.empty()) {
      Fail(check, Cause::kJniMisuse, broken);
    } else if (!run.cancelled) {
      // The request finished before the cancel could be made, so nothing was learned about
      // cancelling; that is no fault of the library.
      check.result = Result::kSkip;
      check.detail = "the request ended \"" + run.status + "\" before it could be cancelled";
    } else if (!run.status.empty()) {
      // A cancelled request must stay silent, so even a well-formed completion is a failure here.
      Fail(check, Cause::kJniMisuse,
           "a cancelled request called onNativeComplete(\"" + run.status + "\")");
    } else if (!run.released) {
      // Reported as kNoEnd because a request that still holds its reference after the cancel has
      // not ended.
      Fail(check, Cause::kNoEnd, "cancelled, but its global reference was never deleted");
    } else {
      check.detail =
          std::string("cancelled after ") +
          (First(run, "onNativeCandidate", "cached") != nullptr ? "its cached fix"
                                                                : "the cached query's bound") +
          "; silent, everything released";
    }
    checks.push_back(std::move(check));
  }

  {
    Check check{"requests", "two requests at once"};
    // Each thread writes its own element and the array is read only after the join, so no lock is
    // needed. The two ids keep their callbacks apart in the shared list.
    Host::Run runs[2];
    std::thread other([&] { runs[1] = host.Request(0, "check-pair-b", options.budgetMs, false); });
    runs[0] = host.Request(0, "check-pair-a", options.budgetMs, false);
    other.join();
    for (const Host::Run& run : runs) {
      // Only the verdict and the detail of this nameless check are used. The first request that
      // did not pass sets the result and cause of the pair, while the detail shows both.
      Check one = RequestCheck("", run, options, facts);
      check.detail += (check.detail.empty() ? "" : " | ") + run.id + ": " + one.detail;
      if (one.result != Result::kPass && check.result == Result::kPass) {
        check.result = one.result;
        check.cause = one.cause;
      }
    }
    checks.push_back(std::move(check));
  }

  {
    Check check{"requests", "threads detached as they end"};
    fake::FakeJvm& jvm = host.jvm();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kThreadEndBoundMs);
    // Idle threads need some seconds to end, so this polls every 100 ms and goes on early once
    // none is attached, after 25 s at the latest.
    while (jvm.AttachedNativeThreads() != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::size_t attached = 0;
    std::size_t nonDaemon = 0;
    std::vector<fake::ThreadSerial> seen;
    for (const fake::Call& call : jvm.Calls()) {
      // A prefix test, so AttachCurrentThreadAsDaemon is matched as well. A thread may attach
      // repeatedly; the seen list makes it count once.
      if (call.function.rfind("AttachCurrentThread", 0) == 0 &&
          std::find(seen.begin(), seen.end(), call.thread) == seen.end()) {
        seen.push_back(call.thread);
        const fake::ThreadInfo info = jvm.Thread(call.thread);
        attached += info.attaches > 0 ? 1 : 0;
        nonDaemon += info.attaches > 0 && !info.daemon ? 1 : 0;
      }
    }
    const std::size_t ended = jvm.EndedNativeThreads();
    const std::size_t running = jvm.AttachedNativeThreads();
    check.detail = std::to_string(attached) + " thread(s) attached, " + std::to_string(ended) +
                   " ended, " + std::to_string(running) + " still running";
    check.facts.emplace_back("attached", std::to_string(attached));
    check.facts.emplace_back("ended", std::to_string(ended));
    check.facts.emplace_back("running", std::to_string(running));
    // Non-daemon threads are tested first because they are a definite failure. Threads that are
    // merely still running prove nothing within this bound, so they give a skip.
    if (nonDaemon != 0) {
      Fail(check, Cause::kJniMisuse,
           std::to_string(nonDaemon) +
               " attached as non-daemon: they keep a Java program from exiting");
    } else if (running != 0) {
      check.result = Result::kSkip;
      check.detail += " after " + std::to_string(kThreadEndBoundMs / 1000) + " s";
    }
    // A thread that ended attached is a violation of the host, reported below.
    checks.push_back(std::move(check));
  }

  {
    Check check{"library", "JNI rules"};
    fake::FakeJvm& jvm = host.jvm();
    const std::vector<std::string> violations = jvm.Violations();
    // A count from the end of the whole run, so it also catches references left by requests whose
    // own check stopped at an earlier finding.
    const std::size_t globals = jvm.LiveGlobalRefs();
    const std::size_t chars = jvm.OutstandingUtfChars();
    for (const std::string& violation : violations) {
      check.detail += (check.detail.empty() ? "" : "; ") + violation;
    }
    if (globals != 0) {
      check.detail += (check.detail.empty() ? "" : "; ") + std::to_string(globals) +
                      " global reference(s) never deleted";
    }
    if (chars != 0) {
      check.detail += (check.detail.empty() ? "" : "; ") + std::to_string(chars) +
                      " GetStringUTFChars buffer(s) never released";
    }
    // Empty detail is what marks success here, so each kind of problem above has to add some text,
    // or it would pass unnoticed.
    if (check.detail.empty()) {
      check.detail = std::to_string(jvm.Calls().size()) +
                     " JNI calls, each on its own thread's env, none with an exception pending, "
                     "every reference given back";
    } else {
      check.result = Result::kFail;
      check.cause = Cause::kJniMisuse;
    }
    checks.push_back(std::move(check));
  }
}

// --- output -------------------------------------------------------------------

const char* Word(Result result) {
  switch (result) {
    case Result::kPass:
      return "PASS";
    case Result::kFail:
      return "FAIL";
    case Result::kSkip:
      return "SKIP";
  }
  return "?";
}

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, the bytes of UTF-8 text are negative and would be taken for control
    // characters; the cast prevents that.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + '"';
}

void Print(const Options& options, const std::vector<Check>& checks) {
  // Indexed by the number of the Result, so the enumerators must stay 0, 1 and 2 in the order
  // pass, fail, skip that the closing line prints.
  int counts[3] = {0, 0, 0};
  for (const Check& check : checks) {
    ++counts[static_cast<int>(check.result)];
  }
  if (options.json) {
    std::printf("{\n  \"program\": \"orvane-check\",\n  \"version\": %s,\n  \"system\": %s,\n",
                Json(ORVANE_VERSION).c_str(), Json(SystemName()).c_str());
    // The budget is cast because std::int64_t is long on some systems and long long on others,
    // while %lld needs the latter.
    std::printf("  \"library\": %s,\n  \"budget_ms\": %lld,\n  \"checks\": [",
                Json(options.library).c_str(), static_cast<long long>(options.budgetMs));
    for (std::size_t i = 0; i < checks.size(); ++i) {
      const Check& check = checks[i];
      std::printf("%s\n    {\"group\": %s, \"name\": %s, \"result\": %s, \"detail\": %s",
                  i == 0 ? "" : ",", Json(check.group).c_str(), Json(check.name).c_str(),
                  Json(Word(check.result)).c_str(), Json(check.detail).c_str());
      // Without this test the null texts of Cause::kNone would be turned into std::string, which
      // is undefined. The plain output below needs the same test for its %s.
      if (check.cause != Cause::kNone) {
        std::printf(R"(, "cause": %s, "what_to_do": %s)", Json(TextOf(check.cause).cause).c_str(),
                    Json(TextOf(check.cause).todo).c_str());
      }
      if (!check.facts.empty()) {
        std::printf(", \"facts\": {");
        for (std::size_t f = 0; f < check.facts.size(); ++f) {
          std::printf("%s%s: %s", f == 0 ? "" : ", ", Json(check.facts[f].first).c_str(),
                      Json(check.facts[f].second).c_str());
        }
        std::printf("}");
      }
      std::printf("}");
    }
    std::printf("\n  ],\n  \"passed\": %d,\n  \"failed\": %d,\n  \"skipped\": %d\n}\n", counts[0],
                counts[1], counts[2]);
  } else {
    std::printf("orvane-check %s on %s, library %s\n", ORVANE_VERSION, SystemName(),
                options.library.c_str());
    for (const Check& check : checks) {
      std::printf("%s  %-8s %s: %s\n", Word(check.result), check.group.c_str(), check.name.c_str(),
                  check.detail.c_str());
      if (check.cause != Cause::kNone) {
        std::printf("      cause: %s\n      what to do: %s\n", TextOf(check.cause).cause,
                    TextOf(check.cause).todo);
      }
    }
  }
  // The closing line, also after the JSON, where a reader stops.
  std::fprintf(options.json ? stderr : stdout, "%d passed, %d failed, %d skipped\n", counts[0],
               counts[1], counts[2]);
  std::fflush(stdout);
}

constexpr const char* kUsage =
    "usage: orvane-check [--json] [--library PATH] [--budget MS] [--geoclue-conf PATH]\n"
    "       orvane-check --help | --version\n";

constexpr const char* kHelp =
    "Loads the location library, checks this machine's location service and settings, runs\n"
    "requests through the library, and names the cause of every failure. It prints the\n"
    "accuracy and age of each fix, never where it is.\n"
    "\n"
    "  --json               the same results as JSON, for a support ticket\n"
    "  --library PATH       the library file (default: the one beside this program)\n"
    "  --budget MS          the fresh query's budget in milliseconds (default 10000)\n"
    "  --geoclue-conf PATH  Linux: the GeoClue configuration to read (default: the running\n"
    "                       daemon's, else /etc/geoclue/geoclue.conf)\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 when every check passed or was skipped, 1 on any failure, 2 on bad usage.\n";

// 0: go on; otherwise the exit status.
int ParseArguments(int argc, char** argv, Options& options) {
  // Set first, so that --library simply replaces it. Help and version return -1, which Main turns
  // into exit status 0; bad usage returns 2.
  options.library = DefaultLibraryPath();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves the loop's index past it, so it is not read again as an
    // option. An empty argument is treated as a missing one.
    const auto value = [&](std::string& out) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "orvane-check: %s needs a value\n%s", arg.c_str(), kUsage);
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      std::printf("%s\n%s", kUsage, kHelp);
      return -1;
    } else if (arg == "--version") {
      std::printf("orvane-check %s\n", ORVANE_VERSION);
      return -1;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--library") {
      if (!value(options.library)) {
        return 2;
      }
    } else if (arg == "--geoclue-conf") {
      if (!value(options.geoclueConf)) {
        return 2;
      }
    } else if (arg == "--budget") {
      if (!value(text)) {
        return 2;
      }
      char* end = nullptr;
      const long long budget = std::strtoll(text.c_str(), &end, 10);
      // Rejects text without digits, trailing characters as in "10s", and numbers outside the
      // range. A number too large for long long comes back as its maximum, so the upper bound
      // catches that too.
      if (end == text.c_str() || *end != '\0' || budget < 1 || budget > 600'000) {
        std::fprintf(stderr, "orvane-check: --budget takes milliseconds from 1 to 600000\n%s",
                     kUsage);
        return 2;
      }
      options.budgetMs = budget;
    } else {
      std::fprintf(stderr, "orvane-check: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  return 0;
}

// The machine is checked before the library is loaded, so its findings are printed even when
// loading fails, and they are at hand to explain failed requests. Later stages run only if the
// earlier ones passed, but Print is reached in each case once the arguments were accepted.
int Main(int argc, char** argv) {
  PrepareProcess();
  Options options;
  if (const int status = ParseArguments(argc, argv, options); status != 0) {
    return status < 0 ? 0 : status;
  }
  std::vector<Check> checks;
  MachineFacts facts;
  CheckMachine(options, checks, facts);

  Check load{"library", "loads"};
  std::string error;
  void* library = OpenLibrary(options.library, error);
  const auto onLoad = library != nullptr
                          ? reinterpret_cast<OnLoadFunction>(FindSymbol(library, "JNI_OnLoad"))
                          : nullptr;
  const auto start = library != nullptr
                         ? reinterpret_cast<StartFunction>(FindSymbol(library, kStartName))
                         : nullptr;
  const auto cancel = library != nullptr
                          ? reinterpret_cast<CancelFunction>(FindSymbol(library, kCancelName))
                          : nullptr;
  if (library == nullptr) {
    load.detail = error;
    Fail(load, Cause::kLibraryNotLoaded, "");
  } else if (onLoad == nullptr || start == nullptr || cancel == nullptr) {
    load.detail = "it lacks JNI_OnLoad, nativeStart or nativeCancel: not the location library";
    Fail(load, Cause::kLibraryNotLoaded, "");
  } else {
    load.detail = options.library + ", its three exports found";
  }
  // Stored as a copy, because load.result is still needed to decide whether to go on.
  checks.push_back(load);
  if (load.result == Result::kPass) {
    // Never destroyed: the library's threads may use the VM until the process ends.
    static Host* const host = new Host(onLoad, start, cancel);
    Check version{"library", "JNI_OnLoad"};
    // With another answer the requests are not tried, since the host is built for JNI 1.6 and
    // their results would mean little.
    if (host->LoadResult() == JNI_VERSION_1_6) {
      version.detail = "asks for JNI 1.6";
      checks.push_back(version);
      RunRequests(*host, options, facts, checks);
    } else {
      version.detail = "returned " + std::to_string(host->LoadResult()) + ", not JNI 1.6";
      Fail(version, Cause::kJniMisuse, "");
      checks.push_back(version);
    }
  }
  Print(options, checks);
  // Skipped checks do not count, so a machine on which something could not be examined still exits
  // with 0.
  const bool failed = std::any_of(checks.begin(), checks.end(),
                                  [](const Check& check) { return check.result == Result::kFail; });
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace orvane::check

// The last resort for exceptions on the main thread; one that escapes another thread ends the
// process without coming here. The status 1 is the same as for a failed check.
int main(int argc, char** argv) {
  try {
    return orvane::check::Main(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "orvane-check: %s\n", failure.what());
  } catch (...) {
    std::fprintf(stderr, "orvane-check: unexpected failure\n");
  }
  return 1;
}
