// Native benchmarks against a real Java VM created in-process:
//  - one ReportCandidate delivery against the floor of its mandated JNI calls,
//    interleaved in the same run (Google Benchmark);
//  - with --instructions=N, N nativeStart calls, N floor starts, N deliveries
//    and N floor deliveries, each collected and dumped on its own for
//    valgrind --tool=callgrind --collect-atstart=no.
// Own flags: --classpath=JAR (required), --check-jni (a short checked pass).
#include <benchmark/benchmark.h>
#include <jni.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/live_objects.h"
#include "acquisition/location_platform.h"
#include "acquisition/scripted/scripted_service.h"
#include "floor.h"
#include "jni/delivery.h"
#include "jni/thread_env.h"
#include "orvane_location.h"
#include "request/request.h"
#include "request/request_registry.h"

namespace {

constexpr double kLatitude = 47.3769;
constexpr double kLongitude = 8.5417;
constexpr double kAccuracy = 12.5;
// Counted in 100 ns ticks from 1601, this is the same instant that DeliverFloorOnce passes as
// 1'704'067'200'000 ms from 1970.
constexpr orvane::UniversalTime kTimestamp = 133'485'408'000'000'000;  // 2024-01-01 UTC
constexpr const char* kIdentifier = "bench-request-000001";

// A fix whose reads cost nothing: the service's own cost stays out of the figure.
class FixedPoint final : public orvane::Geopoint {
 public:
  orvane::BasicGeoposition Position() override { return {kLatitude, kLongitude, 408.0}; }
};

class FixedCoordinate final : public orvane::Geocoordinate {
 public:
  orvane::UniversalTime Timestamp() override { return kTimestamp; }
  double Accuracy() override { return kAccuracy; }
  std::shared_ptr<orvane::Geopoint> Point() override { return point_; }

 private:
  // Built once with the coordinate, so a read only copies a shared_ptr and allocates nothing
  // inside the measured call.
  std::shared_ptr<orvane::Geopoint> point_ = std::make_shared<FixedPoint>();
};

class FixedPosition final : public orvane::Geoposition {
 public:
  std::shared_ptr<orvane::Geocoordinate> Coordinate() override { return coordinate_; }

 private:
  std::shared_ptr<orvane::Geocoordinate> coordinate_ = std::make_shared<FixedCoordinate>();
};

struct Vm {
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  jobject target = nullptr;  // global: a bench backend whose callbacks only count
};

Vm g_vm;
std::shared_ptr<orvane::Request> g_request;
FixedPosition* g_fix = nullptr;

bool CreateVm(const std::string& classpath, bool checkJni, bool interpretOnly) {
  // Owns the option text. The JavaVMOption entries below point into these strings, so every option
  // must be added before the pointers are taken, and the vector must outlive JNI_CreateJavaVM.
  std::vector<std::string> texts = {"-Djava.class.path=" + classpath, "-XX:+UseSerialGC"};
  if (checkJni) {
    texts.emplace_back("-Xcheck:jni");
  }
  if (interpretOnly) {
    texts.emplace_back("-Xint");  // no JIT: instruction counts repeat exactly
  }
  std::vector<JavaVMOption> options(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    options[i].optionString = texts[i].data();
    options[i].extraInfo = nullptr;
  }
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_6;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  // An option the VM does not know makes creation fail instead of being skipped, so a run cannot
  // quietly go on without a setting it asked for.
  args.ignoreUnrecognized = JNI_FALSE;
  if (JNI_CreateJavaVM(&g_vm.vm, reinterpret_cast<void**>(&g_vm.env), &args) != JNI_OK) {
    return false;
  }
  orvane::g_javaVm.store(g_vm.vm);
  JNIEnv* env = g_vm.env;
  jclass harness = env->FindClass("orvane/bench/Harness");
  if (harness == nullptr) {
    env->ExceptionDescribe();
    return false;
  }
  jmethodID factory = env->GetStaticMethodID(
      harness, "countingBackend",
      "()Lcom/velqor/k207/browser/attendance/location/JniNativeLocationBackend;");
  jobject backend = env->CallStaticObjectMethod(harness, factory);
  if (env->ExceptionCheck() == JNI_TRUE || backend == nullptr) {
    env->ExceptionDescribe();
    return false;
  }
  // The local reference is deleted just below; this global one serves the floor deliveries and the
  // start calls until the process ends.
  g_vm.target = env->NewGlobalRef(backend);
  env->DeleteLocalRef(backend);
  env->DeleteLocalRef(harness);

  g_request = std::make_shared<orvane::Request>();
  g_request->requestId = kIdentifier;
  // The request holds a global reference of its own, separate from g_vm.target, so that deleting
  // either one leaves the other valid.
  g_request->callbackTarget = env->NewGlobalRef(g_vm.target);
  g_fix = new FixedPosition();
  return true;
}

void DeliverOnce() { orvane::ReportCandidate(*g_request, "cached", *g_fix); }

void DeliverFloorOnce() {
  // Identifier, word, coordinates and accuracy are the same values that DeliverOnce reports, so
  // the two sides differ in the code that delivers and not in the data.
  orvane::bench::DeliverCandidateFloor(g_vm.vm, g_vm.target, kIdentifier, "cached", kLatitude,
                                       kLongitude, kAccuracy, 1'704'067'200'000);
}

void BM_Delivery_ReportCandidate(benchmark::State& state) {
  for (auto _ : state) {
    DeliverOnce();
  }
}
BENCHMARK(BM_Delivery_ReportCandidate);

void BM_Delivery_Floor(benchmark::State& state) {
  for (auto _ : state) {
    DeliverFloorOnce();
  }
}
BENCHMARK(BM_Delivery_Floor);

// The figure: blocks of deliveries and floor deliveries back to back, in
// alternating order, so that both halves of a pair meet the same machine; the
// ratio is the median of the pairs' ratios.
constexpr int kBlock = 200;

// Reads the clock once before and once after a whole block, which spreads the cost of timing over
// 200 calls: a block of 300'000 ns gives 1500 ns per call. Both sides go through the same function
// pointer, so the call overhead is alike.
double NanosPerCall(void (*deliver)()) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kBlock; ++i) {
    deliver();
  }
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / kBlock;
}

// Takes a copy, so sorting leaves the caller's samples in pair order. The input must not be empty.
// With an even count the two middle values are averaged: 1.0, 1.1, 1.2, 1.3 gives 1.15.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The three vectors grow together: index i in each belongs to the same pair. Google Benchmark may
// run the function several times while it settles on an iteration count, and the pairs of all
// those runs collect here.
struct Paired {
  std::vector<double> subject;
  std::vector<double> floor;
  std::vector<double> ratio;
};
Paired g_paired;

void BM_Delivery_Paired(benchmark::State& state) {
  bool subjectFirst = true;
  for (auto _ : state) {
    double subject = 0;
    double floor = 0;
    if (subjectFirst) {
      subject = NanosPerCall(DeliverOnce);
      floor = NanosPerCall(DeliverFloorOnce);
    } else {
      floor = NanosPerCall(DeliverFloorOnce);
      subject = NanosPerCall(DeliverOnce);
    }
    // Swapping the order each time keeps a steady drift, or caches warmed by the first block, from
    // favouring one side throughout.
    subjectFirst = !subjectFirst;
    g_paired.subject.push_back(subject);
    g_paired.floor.push_back(floor);
    g_paired.ratio.push_back(subject / floor);
  }
  state.SetItemsProcessed(state.iterations() * kBlock * 2);
}
BENCHMARK(BM_Delivery_Paired);

// ---- instruction counts ----

// Until every started request is released (g_request stays).
void AwaitQuiescent() {
  // The target is one live request, not zero, because CreateVm's g_request stays for the whole
  // run. Each start reuses kIdentifier, so the previous request has to be gone before the next one
  // begins.
  while (orvane::RegisteredRequestCount() != 0 || orvane::LiveObjects::requests.load() != 1 ||
         orvane::LiveObjects::tasks.load() != 0) {
    std::this_thread::yield();
  }
}

// Collects only this thread, only inside `call`.
template <class Call>
void Collected(Call&& call) {
  // The macro flips the collection state and does not set it. Collection must therefore be off on
  // entry, and the second toggle must always follow, or later calls would be counted the wrong way
  // round.
  CALLGRIND_TOGGLE_COLLECT;
  call();
  CALLGRIND_TOGGLE_COLLECT;
}

void CountInstructions(long count) {
  // The service records nothing: its shared lock and strings stay out.
  orvane::scripted::Use(orvane::scripted::ParseScript("events=off"));
  JNIEnv* env = g_vm.env;
  jobject self = g_vm.target;
  // Only the start call itself can be collected; making the string and waiting for the work to end
  // stay outside. Waiting after each start also keeps requests from piling up and changing the
  // cost of the next one.
  const auto start = [&](bool floor, bool collect) {
    jstring id = env->NewStringUTF(kIdentifier);
    const auto call = [&] {
      if (floor) {
        orvane::bench::StartFloor(g_vm.vm, env, self, id, orvane::bench::FloorWork::kHandOff);
      } else {
        Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeStart(
            env, self, id, 10'000);
      }
    };
    if (collect) {
      Collected(call);
    } else {
      call();
    }
    // This thread does not return to Java between iterations, so nothing else would free the local
    // references as they add up over the run.
    env->DeleteLocalRef(id);
    if (floor) {
      orvane::bench::AwaitFloorDrained();
    } else {
      AwaitQuiescent();
    }
  };
  // Warm-up: lazy binding, first lookups, the pool's first threads.
  for (int i = 0; i < 50; ++i) {
    start(false, false);
    start(true, false);
    DeliverOnce();
    DeliverFloorOnce();
  }
  // Clears the counters so that the first dump holds the nativeStart phase alone.
  CALLGRIND_ZERO_STATS;
  for (long i = 0; i < count; ++i) {
    start(false, true);
  }
  // A dump also resets the counters, so each phase starts from zero. Dividing a dump's total by
  // count gives the instructions per call.
  CALLGRIND_DUMP_STATS_AT("nativeStart");
  for (long i = 0; i < count; ++i) {
    start(true, true);
  }
  CALLGRIND_DUMP_STATS_AT("start floor");
  for (long i = 0; i < count; ++i) {
    Collected(DeliverOnce);
  }
  CALLGRIND_DUMP_STATS_AT("delivery");
  for (long i = 0; i < count; ++i) {
    Collected(DeliverFloorOnce);
  }
  CALLGRIND_DUMP_STATS_AT("delivery floor");
  std::printf("instructions: %ld calls per phase\n", count);
}

}  // namespace

int main(int argc, char** argv) {
  std::string classpath;
  bool checkJni = false;
  long instructions = 0;
  // Arguments not recognised here go on to Google Benchmark, which expects the program name in
  // first place.
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--classpath=", 12) == 0) {
      classpath = argv[i] + 12;
    } else if (std::strcmp(argv[i], "--check-jni") == 0) {
      checkJni = true;
    } else if (std::strncmp(argv[i], "--instructions=", 15) == 0) {
      instructions = std::stol(argv[i] + 15);
    } else {
      rest.push_back(argv[i]);
    }
  }
  // A positive count also switches the VM to interpreted mode. The usage text and status 2 cover a
  // VM that could not be set up as well as a missing classpath.
  if (classpath.empty() || !CreateVm(classpath, checkJni, instructions > 0)) {
    std::fprintf(stderr, "usage: %s --classpath=BENCH_JAR [--check-jni] [--instructions=N]\n",
                 argv[0]);
    return 2;
  }
  if (instructions > 0) {
    CountInstructions(instructions);
    return 0;
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  // A benchmark filter can leave the paired run out; then there is nothing to print and Median
  // must not be called.
  if (!g_paired.ratio.empty()) {
    // The last figure is the median of the ratios, not the ratio of the two medians. Pairs of
    // 12/10, 20/10 and 33/30 give ratios 1.2, 2.0 and 1.1, so 1.2, while the medians 20 and 10
    // would give 2.0. The limit is only printed: the exit status does not depend on it.
    std::printf("ROW\tone ReportCandidate delivery\t%.0f\tns\t%.0f\t%.2f\t<= 1.2\n",
                Median(g_paired.subject), Median(g_paired.floor), Median(g_paired.ratio));
    std::printf("INFO\tdelivery: %zu pairs of %d calls each\n", g_paired.ratio.size(), kBlock);
  }
  benchmark::Shutdown();
  return 0;
}
