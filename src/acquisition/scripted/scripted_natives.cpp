// Test-only natives of orvane.test.ScriptedService: they script the location
// service and expose the live-object counts of the library.
#include <jni.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/linux/thread_pool.h"
#include "acquisition/live_objects.h"
#include "acquisition/scripted/allocation_faults.h"
#include "acquisition/scripted/scripted_service.h"
#include "common/no_destructor.h"
#include "jni/delivery.h"
#include "jni/jni_scoped.h"
#include "request/request_registry.h"

namespace {

using orvane::LiveObjects;

std::string ToString(JNIEnv* env, jstring text) {
  if (text == nullptr) {
    return {};
  }
  const orvane::UtfChars chars(env, text);
  return chars.get() == nullptr ? std::string() : std::string(chars.get());
}

void ThrowIllegalArgument(JNIEnv* env, const char* message) {
  if (jclass cls = env->FindClass("java/lang/IllegalArgumentException")) {
    env->ThrowNew(cls, message);
    env->DeleteLocalRef(cls);
  }
}

// Parses a script, or leaves an IllegalArgumentException pending.
std::shared_ptr<const orvane::scripted::Script> Parse(JNIEnv* env, jstring text) {
  try {
    const std::string script = ToString(env, text);
    return script.empty() ? nullptr : orvane::scripted::ParseScript(script);
  } catch (const std::exception& error) {
    ThrowIllegalArgument(env, error.what());
    return nullptr;
  }
}

// The racers of the latest completeFromThreads: how many have returned from
// CompleteRequest, and how many are to, besides the one let through.
struct Race {
  std::mutex mutex;
  std::condition_variable changed;
  int returned = 0;
  int losers = 0;
};

// Never destroyed: a racer may still be signalling while the process exits.
Race& TheRace() {
  static orvane::NoDestructor<Race> race;
  return race.get();
}

bool Quiescent() {
  return LiveObjects::requests.load() == 0 && LiveObjects::tasks.load() == 0 &&
         LiveObjects::actions.load() == 0 && orvane::scripted::LiveOperations() == 0 &&
         orvane::RegisteredRequestCount() == 0;
}

}  // namespace

#define SCRIPTED(name) Java_orvane_test_ScriptedService_##name

extern "C" {

JNIEXPORT void JNICALL SCRIPTED(use)(JNIEnv* env, jclass /*cls*/, jstring script) {
  auto parsed = Parse(env, script);
  if (env->ExceptionCheck() == JNI_FALSE) {
    orvane::scripted::Use(std::move(parsed));
  }
}

JNIEXPORT void JNICALL SCRIPTED(setDefault)(JNIEnv* env, jclass /*cls*/, jstring script) {
  auto parsed = Parse(env, script);
  if (env->ExceptionCheck() == JNI_FALSE) {
    orvane::scripted::SetDefault(std::move(parsed));
  }
}

JNIEXPORT void JNICALL SCRIPTED(openGate)(JNIEnv* env, jclass /*cls*/, jstring name) {
  orvane::scripted::OpenGate(ToString(env, name));
}

JNIEXPORT jlong JNICALL SCRIPTED(eventCount)(JNIEnv* env, jclass /*cls*/, jstring name) {
  return orvane::scripted::EventCount(ToString(env, name));
}

JNIEXPORT jboolean JNICALL SCRIPTED(awaitEvent)(JNIEnv* env, jclass /*cls*/, jstring name,
                                                jlong count, jlong timeoutMs) {
  return orvane::scripted::AwaitEvent(ToString(env, name), static_cast<long>(count), timeoutMs)
             ? JNI_TRUE
             : JNI_FALSE;
}

JNIEXPORT void JNICALL SCRIPTED(reset)(JNIEnv* /*env*/, jclass /*cls*/) {
  orvane::scripted::Reset();
}

JNIEXPORT void JNICALL SCRIPTED(enterSingleThreaded)(JNIEnv* /*env*/, jclass /*cls*/) {
  orvane::scripted::EnterSingleThreaded();
}

JNIEXPORT void JNICALL SCRIPTED(leaveSingleThreaded)(JNIEnv* /*env*/, jclass /*cls*/) {
  orvane::scripted::LeaveSingleThreaded();
}

JNIEXPORT jint JNICALL SCRIPTED(pump)(JNIEnv* /*env*/, jclass /*cls*/, jlong timeoutMs) {
  return orvane::scripted::Pump(timeoutMs);
}

JNIEXPORT jlongArray JNICALL SCRIPTED(queryArguments)(JNIEnv* env, jclass /*cls*/, jstring tag) {
  const std::vector<std::int64_t> arguments = orvane::scripted::QueryArguments(ToString(env, tag));
  jlongArray array = env->NewLongArray(static_cast<jsize>(arguments.size()));
  if (array != nullptr && !arguments.empty()) {
    env->SetLongArrayRegion(array, 0, static_cast<jsize>(arguments.size()),
                            reinterpret_cast<const jlong*>(arguments.data()));
  }
  return array;
}

// {requests, tasks, actions, service objects, registry entries}
JNIEXPORT jlongArray JNICALL SCRIPTED(liveCounts)(JNIEnv* env, jclass /*cls*/) {
  const jlong counts[] = {LiveObjects::requests.load(), LiveObjects::tasks.load(),
                          LiveObjects::actions.load(), orvane::scripted::LiveOperations(),
                          static_cast<jlong>(orvane::RegisteredRequestCount())};
  jlongArray array = env->NewLongArray(5);
  if (array != nullptr) {
    env->SetLongArrayRegion(array, 0, 5, counts);
  }
  return array;
}

// Waits until no request, task, action or service object is alive and the
// registry is empty; false after timeoutMs.
JNIEXPORT jboolean JNICALL SCRIPTED(awaitQuiescent)(JNIEnv* /*env*/, jclass /*cls*/,
                                                    jlong timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Quiescent()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return JNI_FALSE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return JNI_TRUE;
}

// {threads, idle, peak, queued, blocked}; resetPeak starts a new peak from now.
JNIEXPORT jlongArray JNICALL SCRIPTED(poolStats)(JNIEnv* env, jclass /*cls*/, jboolean resetPeak) {
  orvane::ThreadPool& pool = orvane::ThreadPool::Shared();
  const orvane::ThreadPool::Stats stats = pool.GetStats();
  if (resetPeak == JNI_TRUE) {
    pool.ResetPeak();
  }
  const jlong values[] = {static_cast<jlong>(stats.threads), static_cast<jlong>(stats.idle),
                          static_cast<jlong>(stats.peak), static_cast<jlong>(stats.queued),
                          static_cast<jlong>(stats.blocked)};
  jlongArray array = env->NewLongArray(5);
  if (array != nullptr) {
    env->SetLongArrayRegion(array, 0, 5, values);
  }
  return array;
}

JNIEXPORT void JNICALL SCRIPTED(setPoolIdleTimeout)(JNIEnv* /*env*/, jclass /*cls*/,
                                                    jlong timeoutMs) {
  orvane::ThreadPool::Shared().SetIdleTimeout(std::chrono::milliseconds(timeoutMs));
}

JNIEXPORT void JNICALL SCRIPTED(failAllocationsAfter)(JNIEnv* /*env*/, jclass /*cls*/,
                                                      jlong allocations) {
  orvane::scripted::FailAllocationsAfter(static_cast<long>(allocations));
}

JNIEXPORT jboolean JNICALL SCRIPTED(registered)(JNIEnv* env, jclass /*cls*/, jstring id) {
  try {
    return orvane::FindRequest(ToString(env, id)) != nullptr ? JNI_TRUE : JNI_FALSE;
  } catch (...) {
    return JNI_FALSE;
  }
}

// Called inside the completion that a race let through: waits until every
// other racer has returned from CompleteRequest, so the completions overlap.
// False after timeoutMs, as when a second racer is inside Java too.
JNIEXPORT jboolean JNICALL SCRIPTED(awaitOtherRacers)(JNIEnv* /*env*/, jclass /*cls*/,
                                                      jlong timeoutMs) {
  Race& race = TheRace();
  std::unique_lock lock(race.mutex);
  return race.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return race.returned >= race.losers; })
             ? JNI_TRUE
             : JNI_FALSE;
}

// Completes the request registered under id from `threads` threads that the VM
// does not know, all released at once by a latch; false when no request is
// registered.
JNIEXPORT jboolean JNICALL SCRIPTED(completeFromThreads)(JNIEnv* env, jclass /*cls*/, jstring id,
                                                         jint threads, jstring status) {
  try {
    const std::shared_ptr<orvane::Request> request = orvane::FindRequest(ToString(env, id));
    const std::string word = ToString(env, status);
    if (request == nullptr || threads <= 0) {
      return JNI_FALSE;
    }
    Race& race = TheRace();
    {
      const std::scoped_lock lock(race.mutex);
      race.returned = 0;
      race.losers = threads - 1;
    }
    std::latch ready(threads);
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(threads));
    try {
      for (jint i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
          ready.arrive_and_wait();
          orvane::CompleteRequest(*request, word.c_str(), true);
          const std::scoped_lock lock(race.mutex);
          ++race.returned;
          race.changed.notify_all();
        });
      }
    } catch (...) {
      // Release the threads already waiting; fewer racers still race.
      {
        const std::scoped_lock lock(race.mutex);
        race.losers = static_cast<int>(workers.size()) - 1;
      }
      ready.count_down(threads - static_cast<jint>(workers.size()));
    }
    for (std::thread& worker : workers) {
      worker.join();
    }
    return JNI_TRUE;
  } catch (...) {
    return JNI_FALSE;
  }
}

}  // extern "C"
