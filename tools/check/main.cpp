// orvane-check: loads the location library as shipped, drives its three
// exports through a JNI host of its own against the machine's location
// service, and names the cause of every failure. It prints accuracies, ages
// and times, never a coordinate: the host does not even keep them.
#include <jni.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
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

// Each list entry becomes a row of its texts without its id, so the rows stand in the list's own
// order.
#define ORVANE_CHECK_CAUSE_TEXT(id, system, cause, todo) CauseText{system, cause, todo},
namespace {
// The first row holds null pointers. Code that builds a string from a text therefore tests for
// Cause::kNone first, as a std::string made from a null pointer is undefined behaviour.
constexpr CauseText kCauseTexts[] = {CauseText{nullptr, nullptr, nullptr},
                                     ORVANE_CHECK_CAUSES(ORVANE_CHECK_CAUSE_TEXT)};
}  // namespace
#undef ORVANE_CHECK_CAUSE_TEXT

// The enumerator's value is the row number and nothing checks its range, so the Cause values must
// count up in the order of ORVANE_CHECK_CAUSES, one behind the null row.
CauseText TextOf(Cause cause) noexcept { return kCauseTexts[static_cast<std::size_t>(cause)]; }

namespace {

using Clock = std::chrono::steady_clock;
using OnLoadFunction = jint(JNICALL*)(JavaVM*, void*);
using StartFunction = void(JNICALL*)(JNIEnv*, jobject, jstring, jlong);
using CancelFunction = void(JNICALL*)(JNIEnv*, jobject, jstring);

// JNI derives an export's name from the package, class and method, with underscores for the dots.
// Renaming any of them on the Java side changes the symbol, and Main then reports that the library
// lacks its exports. The class name given to DefineClass below must agree too.
constexpr const char* kStartName =
    "Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeStart";
constexpr const char* kCancelName =
    "Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeCancel";
// The cached query's own bound, and what the host allows beyond both bounds.
constexpr std::int64_t kCachedBoundMs = 1'000;
// Added to the sum of the library's bounds before a missing completion counts as one, and used
// alone as the time a finished request has to delete its global reference.
constexpr std::int64_t kSlackMs = 5'000;
// Idle library threads end on their own: the pool's after 10 s, the service
// thread's after 5 s. Without --wait-threads the check waits only this long
// for the threads that serve nothing any more.
constexpr int kThreadEndBoundMs = 25'000;
// As long as one sleep of the polling loop in RunRequests, so without --wait-threads the loop
// looks about once and moves on.
constexpr int kThreadGlanceMs = 100;

// Wall-clock time, because a fix carries a Unix time and its age can only be taken against the
// same clock. Durations use the steady Clock, which a clock adjustment does not disturb.
std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The cast truncates: 1.9 ms counts as 1.
std::int64_t MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Rounds to the given decimals, so Fixed(12.345, 1) gives "12.3". A number too long for the buffer
// is cut at 63 characters and does not overrun it.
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
  double accuracy = 0;
  // Milliseconds since the Unix epoch, as Describe subtracts it from NowUnixMs. It stays 0 for a
  // completion.
  std::int64_t timeMs = 0;
  Clock::time_point at;
};

// Plays the Java side for the library. It owns the fake VM, gives each request a thread of its
// own, and collects the callbacks of all requests in one list through Record. Request then picks
// out those carrying its id. Callbacks and request threads meet only under mutex_, which must not
// be held while library code runs, since that code may call back into Record.
class Host {
 public:
  // The class and the call hook are in place before onLoad runs, so a lookup or callback made from
  // inside it would find them.
  Host(OnLoadFunction onLoad, StartFunction start, CancelFunction cancel, std::int64_t accessMs)
      : start_(start), cancel_(cancel), accessMs_(accessMs) {
    jvm_.CheckThreadEnds(true);
    // The first signature fixes the argument positions Record relies on: two strings, three
    // doubles and a long make six, with the accuracy at index 4 and the time at index 5.
    cls_ = jvm_.DefineClass("com/velqor/k207/browser/attendance/location/JniNativeLocationBackend",
                            {{"onNativeCandidate", "(Ljava/lang/String;Ljava/lang/String;DDDJ)V"},
                             {"onNativeComplete", "(Ljava/lang/String;Ljava/lang/String;)V"}});
    jvm_.SetCallHook(
        [this](JNIEnv* env, const fake::Callback& callback) { Record(env, callback); });
    // onLoad gets a thread attached as a Java thread. Joining it before the constructor returns
    // lets LoadResult read the value without a lock.
    std::thread([&] {
      jvm_.AttachAsJavaThread();
      loadResult_ = onLoad(jvm_.vm(), nullptr);
    }).join();
  }

  [[nodiscard]] jint LoadResult() const { return loadResult_; }
  fake::FakeJvm& jvm() { return jvm_; }

  // JavaThread fills in the start, the local count, the flags and the error. Request adds the
  // deliveries and the status once that thread has ended.
  struct Run {
    std::string id;
    Clock::time_point started;
    std::vector<Delivery> deliveries;
    std::string status;  // empty: no completion seen
    // Counted from `started`; -1 as long as no completion was found.
    std::int64_t endedMs = -1;
    std::size_t leftLocals = 0;  // beyond the two arguments, after nativeStart
    bool cancelled = false;
    // JavaThread sets this for runs that completed as well, and RequestCheck fails a run without
    // it.
    bool released = false;  // every global reference deleted (cancel runs)
    std::string error;
  };

  // One request from a new Java thread of that kind; with `cancel`, cancelled
  // at its first candidate (or after the cached query's bound).
  Run Request(std::size_t kind, const std::string& id, std::int64_t budgetMs, bool cancel) {
    Run run;
    run.id = id;
    // The thread writes into `run` by reference without a lock. The join ends those writes before
    // anything here reads the result.
    std::thread([&] { JavaThread(kind, run, budgetMs, cancel); }).join();
    const std::scoped_lock lock(mutex_);
    // The list holds the callbacks of every request made so far, including one running at the same
    // moment, so each request needs an id not used before on this Host.
    for (const Delivery& delivery : deliveries_) {
      if (delivery.id == id) {
        run.deliveries.push_back(delivery);
        // The first completion alone sets the status and the time. A second one still goes into
        // run.deliveries, where BrokenContract counts it.
        if (delivery.method == "onNativeComplete" && run.status.empty()) {
          run.status = delivery.word;
          run.endedMs = MsBetween(run.started, delivery.at);
        }
      }
    }
    return run;
  }

 private:
  // Called for each callback the library makes into Java. The env it receives is the one it passes
  // on to NewStringUTF and cancel_, since a JNIEnv belongs to a single thread.
  void Record(JNIEnv* env, const fake::Callback& callback) {
    Delivery delivery;
    delivery.method = callback.method;
    // Taken before the lock, so that waiting for mutex_ does not lengthen the times reported.
    delivery.at = Clock::now();
    // Gives an empty string for an argument that is missing or of another type, so a malformed
    // callback is still recorded and BrokenContract can object to its word.
    const auto text = [&](std::size_t at) {
      const auto* value =
          at < callback.args.size() ? std::get_if<std::string>(&callback.args[at]) : nullptr;
      return value != nullptr ? *value : std::string();
    };
    delivery.id = text(0);
    delivery.word = text(1);
    // Only a candidate with its full six arguments has an accuracy and a time; anything else keeps
    // the zeros.
    if (callback.method == "onNativeCandidate" && callback.args.size() == 6) {
      if (const auto* accuracy = std::get_if<double>(&callback.args[4])) {
        delivery.accuracy = *accuracy;
      }
      if (const auto* time = std::get_if<std::int64_t>(&callback.args[5])) {
        delivery.timeMs = *time;
      }
    }
    bool cancelHere = false;
    {
      // The lock covers the bookkeeping only and is gone before cancel_ runs. std::mutex is not
      // recursive, so a callback made from inside cancel_ would block here for good if it were
      // still held.
      const std::scoped_lock lock(mutex_);
      // A cancel from inside the cached candidate, as a Java caller may make
      // it: the request is then always mid-way, however fast the service.
      cancelHere =
          !cancelId_.empty() && delivery.id == cancelId_ && delivery.method == "onNativeCandidate";
      // Clearing the id under the lock limits this to one cancel: a fresh candidate that follows
      // the cached one no longer matches.
      if (cancelHere) {
        cancelId_.clear();
      }
      // `delivery` is moved from here on, which is why the code below takes the id from the
      // callback's arguments again.
      deliveries_.push_back(std::move(delivery));
    }
    if (cancelHere) {
      // cancelHere implies that the first argument matched a non-empty id, so it is present and is
      // a string, and std::get cannot throw.
      jstring id = env->NewStringUTF(
          callback.args.empty() ? "" : std::get<std::string>(callback.args[0]).c_str());
      cancel_(env, nullptr, id);  // the object argument is unused
      env->DeleteLocalRef(id);
      // Set only after cancel_ has returned, so a request thread that sees the flag knows the
      // cancel call is complete.
      const std::scoped_lock lock(mutex_);
      cancelled_ = true;
    }
    // Wakes request threads that block on the condition variable; those that pump messages poll
    // instead.
    changed_.notify_all();
  }

  // Reads deliveries_ without locking, so the caller must hold mutex_. The conditions passed to
  // WaitFor meet this, as they are evaluated with the lock held.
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
    // With a condition given, wait_until returns the condition's value at the deadline, so a
    // callback that arrives at the last moment still counts.
    if (!pumps) {
      return changed_.wait_until(lock, deadline, done);
    }
    // A pumping thread cannot sleep on the condition variable, since its messages would go
    // unserved. The condition is tested before the deadline, so one met during the last pump still
    // returns true.
    while (!done()) {
      if (Clock::now() >= deadline) {
        return false;
      }
      // Pumping may deliver a callback on this very thread, and Record would then need the mutex.
      lock.unlock();
      PumpMessages(20);
      lock.lock();
    }
    return true;
  }

  // True once no global reference is live; the VM tells no one when that
  // happens, so it is looked at every 20 ms, serving the apartment meanwhile.
  bool AwaitReleased(bool pumps, std::int64_t boundMs) {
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

  // The life of one request's thread: enter the kind, attach, call nativeStart, wait for the end
  // or cancel, wait for the global references to go, leave the kind. Results go into `run`, which
  // Request reads after joining.
  void JavaThread(std::size_t kind, Run& run, std::int64_t budgetMs, bool cancel) {
    // A kind that cannot be entered leaves its reason in run.error and no request is started; the
    // report then shows a skip instead of a failure.
    if (!EnterStartKind(kind, run.error)) {
      return;
    }
    const bool pumps = StartKinds()[kind].pumps;
    JNIEnv* env = jvm_.AttachAsJavaThread();
    const fake::ThreadSerial self = fake::CurrentThread();
    // Taken before the two arguments are created, so exactly those two are deducted after the
    // call.
    const std::size_t before = jvm_.Thread(self).localRefsLive;
    jobject object = jvm_.NewLocalObject(cls_);
    jstring id = jvm_.NewLocalString(run.id);
    if (cancel) {
      // The id is armed before nativeStart, because the first candidate may arrive while that call
      // is still running and would otherwise go uncancelled.
      const std::scoped_lock lock(mutex_);
      cancelId_ = run.id;
      cancelled_ = false;
    }
    // Read just before the call, so time spent inside nativeStart is part of every duration
    // reported.
    run.started = Clock::now();
    start_(env, object, id, budgetMs);
    const std::size_t after = jvm_.Thread(self).localRefsLive;
    // With 1 reference before and 4 after, 4 - 1 - 2 leaves 1 behind. The comparison keeps the
    // unsigned subtraction from wrapping when fewer than the two arguments remain.
    run.leftLocals = after > before + 2 ? after - before - 2 : 0;
    // The library's own bounds, one after the other: the permission, the
    // cached query, the fresh one.
    const Clock::time_point deadline =
        run.started + std::chrono::milliseconds(accessMs_ + kCachedBoundMs + budgetMs + kSlackMs);
    // A unique_lock, since WaitFor and the cancel path below release and retake it. With a budget
    // of 10000 ms the deadline lies 16 s after the start, plus the permission's bound.
    std::unique_lock lock(mutex_);
    if (cancel) {
      // Without a cached fix, the cancel comes once the cached query's bound has passed.
      WaitFor(lock, pumps,
              run.started + std::chrono::milliseconds(kCachedBoundMs + kCachedBoundMs / 2),
              [&] { return cancelled_ || Seen(run.id, "onNativeComplete"); });
      // Tells the two cancels apart: true when Record made it from inside a candidate, false when
      // the 1500 ms wait ran out or a completion came first.
      const bool fromCallback = cancelled_;
      // From here on a late candidate can no longer trigger a cancel in Record, so the request is
      // not cancelled both there and below.
      cancelId_.clear();
      // If the completion won the race there is nothing left to cancel. run.cancelled then stays
      // false, and RunRequests reports a skip.
      if (fromCallback || !Seen(run.id, "onNativeComplete")) {
        // Both the cancel and the wait for the release can lead to callbacks, and those need the
        // mutex.
        lock.unlock();
        if (!fromCallback) {
          cancel_(env, object, id);
        }
        run.cancelled = true;
        // Once the request has given back its reference, nothing more of it
        // can reach Java.
        run.released = AwaitReleased(pumps, accessMs_ + budgetMs + kSlackMs);
        // Retaken so that every path arrives at the common unlock below owning the lock; unlocking
        // a unique_lock that does not own its mutex throws.
        lock.lock();
      }
    } else {
      // The result is dropped on purpose: after a timeout Request finds no completion, and the
      // empty status says so.
      WaitFor(lock, pumps, deadline, [&] { return Seen(run.id, "onNativeComplete"); });
      lock.unlock();
      // The reference goes right after the completion.
      run.released = AwaitReleased(pumps, kSlackMs);
      lock.lock();
    }
    lock.unlock();
    // Runs on the thread that entered the kind, and only if entering succeeded.
    LeaveStartKind(kind);
  }

  fake::FakeJvm jvm_;
  fake::ClassId cls_ = 0;
  StartFunction start_;
  CancelFunction cancel_;
  std::int64_t accessMs_;
  jint loadResult_ = 0;
  // Guards deliveries_, cancelId_ and cancelled_.
  std::mutex mutex_;
  std::condition_variable changed_;
  // In order of arrival under the lock, which is the order BrokenContract judges. Nothing is
  // removed, so callbacks of earlier requests stay in it.
  std::vector<Delivery> deliveries_;
  std::string cancelId_;  // cancelled at its first candidate
  // There is one flag and one cancelId_ for the whole Host, so only one cancelling request may run
  // at a time.
  bool cancelled_ = false;
};

// The pointer leads into run.deliveries and is good only while that vector is unchanged. Null
// means no such callback came.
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
  std::string text;
  // Puts "; " between parts but not before the first.
  const auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  // The library tells Java no permission answer: a refusal ends "denied", a
  // grant shows in a fix or the normal end; anything else says nothing.
  const bool denied = run.status == "denied";
  const bool allowed = run.status == "timeout" ||
                       First(run, "onNativeCandidate", "cached") != nullptr ||
                       First(run, "onNativeCandidate", "fresh") != nullptr;
  // A refusal is tested first, so it wins even if a candidate was delivered as well.
  const char* permission = denied ? "denied" : allowed ? "allowed" : "not refused";
  check.facts.emplace_back("permission", permission);
  add(std::string("permission ") + permission);
  if (const Delivery* cached = First(run, "onNativeCandidate", "cached")) {
    // The age at the moment of delivery, not now: a fix 3000 ms old on arrival and described 9000
    // ms later gives 12000 - 9000 = 3000. The wall clock measures against the fix's time and the
    // steady clock takes off the wait since.
    const std::int64_t age = NowUnixMs() - cached->timeMs - MsBetween(cached->at, Clock::now());
    add("cached fix " + std::to_string(age) + " ms old, accuracy " + Fixed(cached->accuracy, 1) +
        " m");
    check.facts.emplace_back("cached_age_ms", std::to_string(age));
    check.facts.emplace_back("cached_accuracy_m", Fixed(cached->accuracy, 1));
  } else if (!denied) {
    // Left out after a refusal, which already explains why there is no fix.
    add("no cached fix");
  }
  if (const Delivery* fresh = First(run, "onNativeCandidate", "fresh")) {
    // Measured from nativeStart, so any wait for the permission is included.
    const std::int64_t after = MsBetween(run.started, fresh->at);
    add("fresh fix after " + std::to_string(after) + " ms, accuracy " + Fixed(fresh->accuracy, 1) +
        " m");
    check.facts.emplace_back("fresh_after_ms", std::to_string(after));
    check.facts.emplace_back("fresh_accuracy_m", Fixed(fresh->accuracy, 1));
  } else if (!denied && !run.status.empty()) {
    // Said only of a request that completed; without a completion the fresh query may still have
    // been under way.
    add("no fresh fix");
  }
  if (!run.status.empty()) {
    add("ended \"" + run.status + "\" after " + std::to_string(run.endedMs) + " ms");
    check.facts.emplace_back("status", run.status);
    check.facts.emplace_back("ended_after_ms", std::to_string(run.endedMs));
  } else if (!run.cancelled) {
    // A cancelled request is expected to stay silent, so only an uncancelled one gets this remark.
    add("no completion");
  }
  return text;
}

// What every run must keep, whatever the machine: words from the contract,
// candidates before the completion, at most one completion, no locals left.
std::string BrokenContract(const Host::Run& run) {
  // Walks the callbacks in order of arrival and returns the first breach in words; an empty string
  // means that none was found. Anything that is not a completion is judged as a candidate.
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
  // Two completions with valid words pass the loop unnoticed and are caught only by this count.
  if (completions > 1) {
    return std::to_string(completions) + " completions";
  }
  if (run.leftLocals != 0) {
    return "nativeStart left " + std::to_string(run.leftLocals) + " local reference(s) behind";
  }
  return "";
}

// Replaces the result and the cause but appends to the detail, so callers set their detail first.
// An empty `why` leaves the detail as it is, for cases where it already tells the story.
void Fail(Check& check, Cause cause, const std::string& why) {
  check.result = Result::kFail;
  check.cause = cause;
  if (!why.empty()) {
    check.detail += (check.detail.empty() ? "" : "; ") + why;
  }
}

Check RequestCheck(const std::string& name, const Host::Run& run, const Options& options,
                   const MachineFacts& facts) {
  // A Check counts as passed until a branch changes it, so the run that reaches the end untouched
  // is the good one.
  Check check{"requests", name};
  if (!run.error.empty()) {
    check.result = Result::kSkip;
    check.detail = run.error;
    return check;
  }
  check.detail = Describe(run, check);
  // The contract comes before the outcome: no state of the machine excuses breaking it, so such a
  // run is never put down to a machine cause. A good run ends "timeout" and has delivered a fresh
  // fix.
  if (const std::string broken = BrokenContract(run); !broken.empty()) {
    Fail(check, Cause::kJniMisuse, broken);
  } else if (run.status != "timeout" || First(run, "onNativeCandidate", "fresh") == nullptr) {
    // No text is added, as Describe has already told what happened. An elapsed time of -1 tells
    // CauseOfRequest that no completion came.
    Fail(check,
         CauseOfRequest(run.status, run.status.empty() ? -1 : run.endedMs, options.budgetMs, facts),
         "");
  } else if (!run.released) {
    Fail(check, Cause::kJniMisuse, "its global reference was never deleted");
  }
  return check;
}

// Makes the requests in a fixed order: one per kind of thread, a cancelled one, two at once. The
// look at the threads and the JNI rules come last, because they judge what all the requests left
// behind.
void RunRequests(Host& host, const Options& options, const MachineFacts& facts, Checks& checks) {
  const std::vector<StartKind> kinds = StartKinds();
  // Where the machine already names a cause that ends every request alike,
  // one request shows it; the others would only wait as long again.
  bool foretold = false;
  // Matches the deadline in JavaThread, because Main builds the Host with the same
  // AccessBoundMs(facts).
  const std::int64_t boundMs = AccessBoundMs(facts) + kCachedBoundMs + options.budgetMs + kSlackMs;
  const auto notRun = [&](const char* name) {
    checks.push_back(Check{"requests", name, Result::kSkip,
                           "not run: the first request ended as the machine checks foretold"});
  };
  for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
    // The kind is named only where there is more than one to tell apart.
    const std::string name =
        kinds.size() == 1 ? "request" : std::string("request from ") + kinds[kind].name;
    if (kind > 0 && foretold) {
      notRun(name.c_str());
      continue;
    }
    // Announce passes its pointer to Step, which keeps it, so it gets a literal here and not
    // name.c_str(), which dies with this pass of the loop.
    Announce(kind == 0 ? "the first request" : "a request from another kind of thread", boundMs);
    Check check = RequestCheck(
        name, host.Request(kind, "check-" + std::to_string(kind), options.budgetMs, false), options,
        facts);
    // True only if the first request failed with a cause that the machine checks had found and
    // marked as blocking. Later kinds get here only while it is false, so they cannot undo it.
    foretold =
        kind == 0 && facts.blocking && check.result == Result::kFail && facts.Has(check.cause);
    checks.push_back(std::move(check));
  }
  if (foretold) {
    notRun("cancel mid-request");
    notRun("two requests at once");
  } else {
    Announce("cancel mid-request", boundMs);
    Check check{"requests", "cancel mid-request"};
    const Host::Run run = host.Request(0, "check-cancel", options.budgetMs, true);
    const std::string broken = BrokenContract(run);
    if (!run.error.empty()) {
      check.result = Result::kSkip;
      check.detail = run.error;
    } else if (!broken.empty()) {
      Fail(check, Cause::kJniMisuse, broken);
    } else if (!run.cancelled) {
      // Not a failure: the service answered before the cancel could be made, so nothing was
      // learned about cancelling.
      check.result = Result::kSkip;
      check.detail = "the request ended \"" + run.status + "\" before it could be cancelled";
    } else if (!run.status.empty()) {
      // The callback's arrival is itself the fault here, whichever word it carries.
      Fail(check, Cause::kJniMisuse,
           "a cancelled request called onNativeComplete(\"" + run.status + "\")");
    } else if (!run.released) {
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

  if (!foretold) {
    Announce("two requests at once", boundMs);
    Check check{"requests", "two requests at once"};
    Host::Run runs[2];
    // Request blocks until its own request is over, so overlapping two of them takes a second
    // thread. Each writes its own array element, and both are read only after the join.
    std::thread other([&] { runs[1] = host.Request(0, "check-pair-b", options.budgetMs, false); });
    runs[0] = host.Request(0, "check-pair-a", options.budgetMs, false);
    other.join();
    for (const Host::Run& run : runs) {
      Check one = RequestCheck("", run, options, facts);
      check.detail += (check.detail.empty() ? "" : " | ") + run.id + ": " + one.detail;
      // The first run that did not pass gives the pair its result and cause; the details of both
      // are kept either way.
      if (one.result != Result::kPass && check.result == Result::kPass) {
        check.result = one.result;
        check.cause = one.cause;
      }
    }
    checks.push_back(std::move(check));
  }

  {
    const int waitMs = options.waitThreads ? kThreadEndBoundMs : kThreadGlanceMs;
    Announce("threads detached as they end", waitMs);
    Check check{"requests", "threads detached as they end"};
    fake::FakeJvm& jvm = host.jvm();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    // Stops as soon as no native thread is attached, so the full wait is spent only if one
    // lingers.
    while (jvm.AttachedNativeThreads() != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::size_t attached = 0;
    std::size_t nonDaemon = 0;
    std::vector<fake::ThreadSerial> seen;
    for (const fake::Call& call : jvm.Calls()) {
      // A prefix test, so it matches AttachCurrentThreadAsDaemon too. A thread that attaches
      // several times is counted once, through `seen`.
      if (call.function.rfind("AttachCurrentThread", 0) == 0 &&
          std::find(seen.begin(), seen.end(), call.thread) == seen.end()) {
        seen.push_back(call.thread);
        const fake::ThreadInfo info = jvm.Thread(call.thread);
        // A logged attach call is not enough; the VM must also have counted an attach for that
        // thread.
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
    if (nonDaemon != 0) {
      // Tested before the count of running threads, since it is a failure whether or not those
      // threads have ended by now.
      Fail(check, Cause::kJniMisuse,
           std::to_string(nonDaemon) +
               " attached as non-daemon: they keep a Java program from exiting");
    } else if (running != 0 && options.waitThreads) {
      // Threads still running after the full wait prove no misuse, so the check is left open as a
      // skip and does not fail.
      check.result = Result::kSkip;
      check.detail += " after " + std::to_string(kThreadEndBoundMs / 1000) + " s";
    } else if (running != 0) {
      // Daemon threads keep no Java program from exiting; the idle ones end
      // on their own, which only waiting shows.
      check.detail +=
          ", all as daemon threads (idle ones end on their own within 10 s; "
          "--wait-threads waits for them)";
    }
    // A thread that ended attached is a violation of the host, reported below.
    checks.push_back(std::move(check));
  }

  {
    Step("JNI rules");
    Check check{"library", "JNI rules"};
    fake::FakeJvm& jvm = host.jvm();
    // These figures cover the whole life of the VM, from JNI_OnLoad to the last request, and
    // belong to no single request.
    const std::vector<std::string> violations = jvm.Violations();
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
    // An empty detail doubles as the sign that nothing was found, so every problem above must add
    // text to it.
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

// --- the report ---------------------------------------------------------------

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
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character without this cast.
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

// Fact values are written as strings, the numeric ones included. The cause's texts are read only
// when there is a cause, as the row for none holds null pointers.
std::string JsonOf(const Check& check) {
  std::string out = "{\"group\": " + Json(check.group) + ", \"name\": " + Json(check.name) +
                    ", \"result\": " + Json(Word(check.result)) +
                    ", \"detail\": " + Json(check.detail);
  if (check.cause != Cause::kNone) {
    out += ", \"cause\": " + Json(TextOf(check.cause).cause) +
           ", \"what_to_do\": " + Json(TextOf(check.cause).todo);
  }
  if (!check.facts.empty()) {
    out += ", \"facts\": {";
    for (std::size_t f = 0; f < check.facts.size(); ++f) {
      out += (f == 0 ? "" : ", ") + Json(check.facts[f].first) + ": " + Json(check.facts[f].second);
    }
    out += "}";
  }
  return out + "}";
}

std::string TextLinesOf(const Check& check) {
  // Pads the group to eight columns: "library" gets one space and "requests" none, then a
  // separator follows. The comparison keeps the unsigned subtraction from wrapping for a longer
  // name.
  std::string out = std::string(Word(check.result)) + "  " + check.group +
                    std::string(check.group.size() < 8 ? 8 - check.group.size() : 0, ' ') + " " +
                    check.name + ": " + check.detail + "\n";
  if (check.cause != Cause::kNone) {
    out += std::string("      cause: ") + TextOf(check.cause).cause +
           "\n      what to do: " + TextOf(check.cause).todo + "\n";
  }
  return out;
}

// What an abrupt end writes, kept ready: published texts are never freed, so
// a signal handler may read whichever it finds.
struct Ready {
  // Holds the pointer only, so the text behind it must outlive the step.
  std::atomic<const char*> step{"starting"};
  std::atomic<const std::string*> header{nullptr};   // the JSON up to its checks
  std::atomic<const std::string*> entries{nullptr};  // the checks' JSON so far
  // Indexed by Result: passed, failed, skipped, the order in which ReportAbruptEnd reads them.
  std::atomic<int> counts[3] = {0, 0, 0};
  // Set by the first abrupt end, which alone gets to report.
  std::atomic<bool> ending{false};
  bool json = false;
  int outputFd = -1;  // --output's file
  // Owns every published text. The atomics above hold bare pointers into it, so removing an
  // element could leave a handler reading freed memory.
  std::vector<std::unique_ptr<const std::string>> kept;
};
Ready& ready() {
  static Ready* const state = new Ready;  // never destroyed: handlers may run at exit
  return *state;
}

// The returned pointer stays good when `kept` grows, because only the unique_ptr moves and not the
// string it owns. The vector itself has no lock.
const std::string* Publish(std::string text) {
  auto kept = std::make_unique<const std::string>(std::move(text));
  const std::string* published = kept.get();
  ready().kept.push_back(std::move(kept));
  return published;
}

std::size_t Length(const char* text) { return std::strlen(text); }

// The Put functions use neither stdio nor the heap, because an abrupt end may interrupt code that
// holds the lock of either.
void Put(int fd, const char* text) { WriteRaw(fd, text, Length(text)); }

void PutNumber(int fd, int value) {
  // Fills the buffer from its end: 42 puts '2' at index 15 and '4' at 14, then writes the two
  // bytes from 14. The do loop makes 0 print as "0", and a negative value prints as 0 too.
  char digits[16];
  std::size_t at = sizeof digits;
  unsigned number = value < 0 ? 0U : static_cast<unsigned>(value);
  do {
    digits[--at] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0 && at > 0);
  WriteRaw(fd, digits + at, sizeof digits - at);
}

void PutClosingLine(int fd, int passed, int failed, int skipped) {
  PutNumber(fd, passed);
  Put(fd, " passed, ");
  PutNumber(fd, failed);
  Put(fd, " failed, ");
  PutNumber(fd, skipped);
  Put(fd, " skipped\n");
}

void PutAbruptJson(int fd, const char* what, const char* step, int passed, int failed,
                   int skipped) {
  // The published header stops inside the open "checks" array, the entries continue it, and the
  // text below closes it. `what` and `step` are written without escaping, so neither may contain a
  // quote or a backslash.
  const std::string* header = ready().header.load();
  const std::string* entries = ready().entries.load();
  if (header != nullptr) {
    WriteRaw(fd, header->data(), header->size());
  }
  if (entries != nullptr) {
    WriteRaw(fd, entries->data(), entries->size());
  }
  Put(fd, "\n  ],\n  \"ended\": \"");
  Put(fd, what);
  Put(fd, " during ");
  Put(fd, step);
  Put(fd, "\",\n  \"passed\": ");
  PutNumber(fd, passed);
  Put(fd, ",\n  \"failed\": ");
  PutNumber(fd, failed);
  Put(fd, ",\n  \"skipped\": ");
  PutNumber(fd, skipped);
  Put(fd, "\n}\n");
}

std::string Verdict(const std::vector<Check>& checks) {
  // Picks the failure to name: the first one, unless it has no cause and a later one does. Among
  // failures with a cause the earliest wins.
  const Check* failed = nullptr;
  std::size_t skipped = 0;
  for (const Check& check : checks) {
    if (check.result == Result::kFail &&
        (failed == nullptr || (failed->cause == Cause::kNone && check.cause != Cause::kNone))) {
      failed = &check;
    }
    // Skips that do not apply to this machine are left out, so this number can be lower than the
    // one in the closing line.
    skipped += check.result == Result::kSkip && check.applies ? 1 : 0;
  }
  if (failed != nullptr) {
    return "location fails here: " + (failed->cause != Cause::kNone
                                          ? std::string(TextOf(failed->cause).cause)
                                          : failed->name + " failed");
  }
  if (skipped != 0) {
    return "no check failed; " + std::to_string(skipped) + " could not be made here";
  }
  return "location works here: every check passed";
}

}  // namespace

// Stores the pointer without copying the text. An abrupt end may read it at any later moment, so
// pass string literals.
void Step(const char* name) noexcept { ready().step.store(name); }

void Announce(const char* name, std::int64_t boundMs) noexcept {
  Step(name);
  std::FILE* to = ready().json ? stderr : stdout;
  // Rounds up to whole seconds: 16100 ms shows as 17 s and 100 ms as 1 s.
  std::fprintf(to, "      ... %s (up to %lld s)\n", name,
               static_cast<long long>((boundMs + 999) / 1000));
  // Shows the line before the wait begins, and keeps it from being lost in the buffer if the
  // process ends during the step.
  std::fflush(to);
}

// Records a check in three places: its lines on the terminal at once, its JSON and count in the
// state an abrupt end reads, and the check itself in the list for the final report.
void Checks::push_back(Check check) {
  Ready& state = ready();
  // With --json the lines go to standard error, which a person watches
  // while the document goes to a file.
  std::FILE* to = state.json ? stderr : stdout;
  const std::string lines = TextLinesOf(check);
  std::fwrite(lines.data(), 1, lines.size(), to);
  std::fflush(to);
  // Builds a new text from the old one and then swaps the pointer, so a handler finds either the
  // previous list or the new one, both whole. The comma goes before every entry but the first.
  const std::string* entries = state.entries.load();
  state.entries.store(
      Publish((entries != nullptr ? *entries + "," : std::string()) + "\n    " + JsonOf(check)));
  state.counts[static_cast<int>(check.result)].fetch_add(1);
  // Last, because the move empties `check` and the steps above still read it.
  list_.push_back(std::move(check));
}

// Writes a closing report from what has been published so far, to standard output and, if open, to
// the --output file. `crash` tells a failure of the library from an interruption, which blames
// nothing.
void ReportAbruptEnd(const char* what, bool crash) noexcept {
  Ready& state = ready();
  // Only the first caller passes. A second signal, or a crash while this report is being written,
  // returns at once and does not mix a second report into it.
  if (state.ending.exchange(true)) {
    return;
  }
  const char* step = state.step.load();
  const int passed = state.counts[0].load();
  // The crash has no Check of its own, so it is added to the failures here.
  const int failed = state.counts[1].load() + (crash ? 1 : 0);
  const int skipped = state.counts[2].load();
  if (state.json) {
    PutAbruptJson(1, what, step, passed, failed, skipped);
    PutClosingLine(2, passed, failed, skipped);
  } else {
    if (crash) {
      // Spaced to line up with the columns of TextLinesOf.
      Put(1, "FAIL  library  ");
      Put(1, step);
      Put(1, ": ");
      Put(1, what);
      Put(1, " in this step; the checks above were made before it\n      cause: ");
      Put(1, TextOf(Cause::kLibraryCrash).cause);
      Put(1, "\n      what to do: ");
      Put(1, TextOf(Cause::kLibraryCrash).todo);
      Put(1, "\nverdict: the library crashed during ");
    } else {
      Put(1, "orvane-check: ");
      Put(1, what);
      Put(1, " during ");
      Put(1, step);
      Put(1, ": the checks above are what was found\nverdict: incomplete, ");
      Put(1, what);
      Put(1, " during ");
    }
    Put(1, step);
    Put(1, "\n");
    PutClosingLine(1, passed, failed, skipped);
  }
  // The file gets JSON whether or not --json was given. Main sets the descriptor to -1 before it
  // writes the final report, so the file never receives both documents.
  if (state.outputFd >= 0) {
    PutAbruptJson(state.outputFd, what, step, passed, failed, skipped);
  }
}

namespace {

// --- SHA-256, for the library file's fingerprint ------------------------------

class Sha256 {
 public:
  void Add(const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      // Between calls used_ stays from 0 to 63, as a full block is compressed at once.
      block_[used_++] = data[i];
      if (used_ == 64) {
        Compress();
        used_ = 0;
      }
    }
    bits_ += static_cast<std::uint64_t>(size) * 8;
  }
  std::string Hex() {
    // Saved first, because the padding below also goes through Add and would be counted as part of
    // the message.
    const std::uint64_t bits = bits_;
    const unsigned char one = 0x80;
    Add(&one, 1);
    const unsigned char zero = 0;
    // Leaves exactly eight bytes of a block for the length. After a 3-byte message and the marker,
    // 52 zeros follow; after 60 bytes, 3 zeros fill the block and 56 more start another.
    while (used_ != 56) {
      Add(&zero, 1);
    }
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) {
      // Most significant byte first: for a 3-byte message, 24 bits, the last byte is 0x18 and the
      // rest are 0.
      length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    }
    Add(length, 8);
    std::string out;
    char digits[9];
    for (const std::uint32_t word : state_) {
      std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(word));
      out += digits;
    }
    return out;
  }

 private:
  // n must lie from 1 to 31, since a shift by 32 is undefined; the calls here use 2 to 25.
  static std::uint32_t Rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  void Compress() {
    static constexpr std::uint32_t kK[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // Reads the block as big-endian words whatever the machine's byte order. The casts come
      // before the shifts because a byte from 0x80 up, promoted to int, would not fit after a
      // shift by 24.
      w[i] = static_cast<std::uint32_t>(block_[4 * i]) << 24 |
             static_cast<std::uint32_t>(block_[4 * i + 1]) << 16 |
             static_cast<std::uint32_t>(block_[4 * i + 2]) << 8 | block_[4 * i + 3];
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t v[8];
    // The rounds work on a copy, since the old state is needed again for the final addition.
    std::copy(std::begin(state_), std::end(state_), v);
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 = Rotate(v[4], 6) ^ Rotate(v[4], 11) ^ Rotate(v[4], 25);
      const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const std::uint32_t t1 = v[7] + s1 + ch + kK[i] + w[i];
      const std::uint32_t s0 = Rotate(v[0], 2) ^ Rotate(v[0], 13) ^ Rotate(v[0], 22);
      const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      const std::uint32_t t2 = s0 + maj;
      // Moves from the last word to the first, so each value is read before it is overwritten. t1
      // and t2 were computed beforehand from the old words.
      v[7] = v[6];
      v[6] = v[5];
      v[5] = v[4];
      v[4] = v[3] + t1;
      v[3] = v[2];
      v[2] = v[1];
      v[1] = v[0];
      v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; ++i) {
      state_[i] += v[i];
    }
  }

  std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block_[64] = {};
  std::size_t used_ = 0;
  std::uint64_t bits_ = 0;
};

// Empty when the file cannot be read.
std::string FileSha256(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return "";
  }
  Sha256 hash;
  std::array<char, 65536> buffer{};
  // The last read usually comes up short and reports failure, so gcount decides whether bytes
  // remain to hash: a file of 70000 bytes gives 65536 and then 4464. The read after that gets none
  // and ends the loop.
  while (file.read(buffer.data(), buffer.size()) || file.gcount() > 0) {
    hash.Add(reinterpret_cast<const unsigned char*>(buffer.data()),
             static_cast<std::size_t>(file.gcount()));
  }
  // Only bad() marks a real read error, because reaching the end sets the fail state as well. An
  // empty file therefore still gets a hash.
  return file.bad() ? "" : hash.Hex();
}

// --- the command line -----------------------------------------------------------

constexpr const char* kUsage =
    "usage: orvane-check [--json] [--output FILE] [--library PATH] [--budget MS]\n"
    "                    [--geoclue-conf PATH] [--wait-threads]\n"
    "       orvane-check --help | --version\n";

// The 25 s and the tenth of a second restate kThreadEndBoundMs and kThreadGlanceMs, and the exit
// statuses restate what the code returns, so change them together.
constexpr const char* kHelp =
    "Loads the location library, checks this machine's location service and settings, runs\n"
    "requests through the library, and names the cause of every failure. Each check is shown\n"
    "as it completes. It prints the accuracy and age of each fix, never where it is.\n"
    "\n"
    "  --json               the same results as JSON, for a support ticket (the lines\n"
    "                       shown as it runs then go to standard error)\n"
    "  --output FILE        also write the JSON to FILE, to send\n"
    "  --library PATH       the library file (default: the one beside this program, else\n"
    "                       where its package puts it, else the Java VM's library folders)\n"
    "  --budget MS          the fresh query's budget in milliseconds (default 10000)\n"
    "  --geoclue-conf PATH  Linux: the GeoClue configuration to read (default: the running\n"
    "                       daemon's, else /etc/geoclue/geoclue.conf)\n"
    "  --wait-threads       wait up to 25 s for the library's idle threads to end, to show\n"
    "                       each is detached as it ends (without it: a tenth of a second)\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 every check passed or was skipped; 1 a check failed; 2 bad usage;\n"
    "3 the report could not be written (standard output or --output); 70 the library\n"
    "crashed (the checks made before it and the step it crashed in are printed);\n"
    "130 interrupted (Ctrl-C; what was found so far is printed).\n";

// 0: go on; otherwise the exit status.
int ParseArguments(int argc, char** argv, Options& options) {
  bool libraryGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value and advances i past it, so the loop does not
    // read it as an option. A missing or empty value is a usage error.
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
      // Negative means stop with success; Main turns it into exit status 0.
      return -1;
    } else if (arg == "--version") {
      std::printf("orvane-check %s\n", ORVANE_VERSION);
      return -1;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--wait-threads") {
      options.waitThreads = true;
    } else if (arg == "--library") {
      if (!value(options.library)) {
        return 2;
      }
      libraryGiven = true;
    } else if (arg == "--output") {
      if (!value(options.output)) {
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
      // Rejects text without digits, trailing characters as in "10s", and values out of range.
      // strtoll clamps an overflowing number to the limits of long long, so the range test catches
      // that too.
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
  // The default is looked up only now, so a given path, or a run that stops at --help, does
  // without the search.
  if (!libraryGiven) {
    options.library = DefaultLibraryPath();
  }
  return 0;
}

// Used twice: without a verdict for the text kept ready for an abrupt end, and with one for the
// final report. It stops inside the open "checks" array, which the caller must fill and close.
std::string JsonHeader(const Options& options,
                       const std::vector<std::pair<std::string, std::string>>& about,
                       const std::string& verdict) {
  std::string out =
      "{\n  \"program\": \"orvane-check\",\n  \"version\": " + Json(ORVANE_VERSION) + ",\n";
  if (!verdict.empty()) {
    out += "  \"verdict\": " + Json(verdict) + ",\n";
  }
  out += "  \"system\": " + Json(SystemName()) + ",\n";
  for (const auto& [name, value] : about) {
    out += "  " + Json(name) + ": " + Json(value) + ",\n";
  }
  out += "  \"library\": " + Json(options.library) +
         ",\n  \"budget_ms\": " + std::to_string(options.budgetMs) + ",\n  \"checks\": [";
  return out;
}

int Main(int argc, char** argv) {
  PrepareProcess();
  Options options;
  if (const int status = ParseArguments(argc, argv, options); status != 0) {
    return status < 0 ? 0 : status;
  }
  Ready& state = ready();
  state.json = options.json;
  std::FILE* output = nullptr;
  if (!options.output.empty()) {
    // Opened before any check, so a path that cannot be written is reported at once and not after
    // minutes of waiting. An existing file is emptied here.
    output = std::fopen(options.output.c_str(), "wb");
    if (output == nullptr) {
      std::fprintf(stderr, "orvane-check: cannot write %s: %s\n", options.output.c_str(),
                   std::strerror(errno));
      return kWriteFailedStatus;
    }
    state.outputFd = FileDescriptorOf(output);
  }

  std::vector<std::pair<std::string, std::string>> about = SystemFacts(options.library);
  const std::string sha256 = FileSha256(options.library);
  about.emplace_back("library_sha256", sha256.empty() ? "unreadable" : sha256);
  // Published before the first check, so an abrupt end from here on has a header to start its JSON
  // with.
  state.header.store(Publish(JsonHeader(options, about, "")));
  {
    std::FILE* to = options.json ? stderr : stdout;
    std::fprintf(
        to,
        "orvane-check %s on %s: checks this machine, then runs requests through the library\n"
        "  (budget %lld ms); it ends within about %lld s, longer only while a permission\n"
        "  dialog stays open\n",
        ORVANE_VERSION, OsName().c_str(), static_cast<long long>(options.budgetMs),
        static_cast<long long>((MachineBoundMs() + DefaultAccessBoundMs() + kCachedBoundMs +
                                options.budgetMs +
                                (options.waitThreads ? kThreadEndBoundMs : kThreadGlanceMs) + 999) /
                               1000));
    std::fprintf(to, "  library %s\n", options.library.c_str());
    for (const auto& [name, value] : about) {
      std::fprintf(to, "  %s: %s\n", name.c_str(), value.c_str());
    }
    std::fflush(to);
  }

  Checks checks;
  MachineFacts facts;
  Step("the machine checks");
  // Must come before the Host is made and the requests run, as both depend on `facts`: the
  // permission's bound and the causes already known.
  CheckMachine(options, checks, facts);

  Step("loading the library");
  Check load{"library", "loads"};
  std::string error;
  // Passed by reference, so OpenLibrary can replace this general cause with a narrower one.
  Cause notLoaded = Cause::kLibraryNotLoaded;
  void* library = OpenLibrary(options.library, error, notLoaded);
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
    Fail(load, notLoaded, "");
  } else if (onLoad == nullptr || start == nullptr || cancel == nullptr) {
    load.detail = "it lacks JNI_OnLoad, nativeStart or nativeCancel: not the location library";
    Fail(load, Cause::kLibraryNotLoaded, "");
  } else {
    load.detail = options.library + ", its three exports found";
  }
  // Read now, because the next line moves `load` away.
  const bool loaded = load.result == Result::kPass;
  checks.push_back(std::move(load));
  if (loaded) {
    // Named before the Host is built, since its constructor is what runs onLoad; a crash in there
    // is then reported under this step.
    Step("JNI_OnLoad");
    // Never destroyed: the library's threads may use the VM until the process ends.
    static Host* const host = new Host(onLoad, start, cancel, AccessBoundMs(facts));
    Check version{"library", "JNI_OnLoad"};
    if (host->LoadResult() == JNI_VERSION_1_6) {
      version.detail = "asks for JNI 1.6";
      checks.push_back(std::move(version));
      RunRequests(*host, options, facts, checks);
    } else {
      version.detail = "returned " + std::to_string(host->LoadResult()) + ", not JNI 1.6";
      Fail(version, Cause::kJniMisuse, "");
      checks.push_back(std::move(version));
    }
  }

  Step("writing the report");
  // Counted afresh from the list, in the order passed, failed, skipped.
  int counts[3] = {0, 0, 0};
  for (const Check& check : checks) {
    ++counts[static_cast<int>(check.result)];
  }
  const std::string verdict = Verdict(checks.all());
  // Rebuilt from the checks, because the published pieces carry no verdict.
  std::string json = JsonHeader(options, about, verdict);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    json += std::string(i == 0 ? "" : ",") + "\n    " + JsonOf(checks.all()[i]);
  }
  json += "\n  ],\n  \"passed\": " + std::to_string(counts[0]) +
          ",\n  \"failed\": " + std::to_string(counts[1]) +
          ",\n  \"skipped\": " + std::to_string(counts[2]) + "\n}\n";
  char closing[96];
  std::snprintf(closing, sizeof closing, "%d passed, %d failed, %d skipped\n", counts[0], counts[1],
                counts[2]);
  if (options.json) {
    std::fputs(json.c_str(), stdout);
    // Flushed before the closing line, so the two appear in order when both streams go to one
    // terminal.
    std::fflush(stdout);
    std::fputs(closing, stderr);  // also after the JSON, where a reader stops
  } else {
    std::printf("verdict: %s\n%s", verdict.c_str(), closing);
  }
  // Buffered output may fail only when it is flushed, for example on a full disk, while ferror
  // remembers a failure of an earlier write.
  bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  // Saved at once, as later calls may change errno.
  const int stdoutError = errno;
  if (!written) {
    std::fprintf(stderr, "orvane-check: the report could not be written: %s\n",
                 std::strerror(stdoutError));
  }
  if (output != nullptr) {
    // From here the file receives the final report, so an abrupt end must no longer write its own
    // JSON into it.
    state.outputFd = -1;
    const bool saved = std::fputs(json.c_str(), output) >= 0 && std::fflush(output) == 0 &&
                       std::ferror(output) == 0;
    // The file is closed even after a failed write, and the close is checked because it can be the
    // first to report an error.
    const bool closed = std::fclose(output) == 0;
    if (!saved || !closed) {
      std::fprintf(stderr, "orvane-check: %s could not be written in full: %s\n",
                   options.output.c_str(), std::strerror(errno));
      written = false;
    }
  }
  if (!written) {
    // Takes precedence over failed checks: a report that did not arrive in full must not look like
    // a finished one.
    return kWriteFailedStatus;
  }
  const bool failed = counts[1] != 0;
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace orvane::check

int main(int argc, char** argv) {
  // Keeps an exception from reaching std::terminate; the run then ends with a message and status
  // 1, the same status as a failed check.
  try {
    return orvane::check::Main(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "orvane-check: %s\n", failure.what());
  } catch (...) {
    std::fprintf(stderr, "orvane-check: unexpected failure\n");
  }
  return 1;
}
