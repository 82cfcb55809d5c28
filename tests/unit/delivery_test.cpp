// Result delivery against the fake VM: the exact JNI calls of each delivery,
// each failure on the way, and pending Java exceptions.
#include "jni/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/position_sample.h"
#include "fake_jvm.h"
#include "jni/thread_env.h"
#include "orvane_location.h"
#include "request/request_registry.h"
#include "test_support.h"

namespace orvane {
namespace {

using test::CallsOf;
using test::FakeFix;
using test::FixRead;
using test::Functions;
using test::OrderedCalls;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// The one argument of each recorded call of function, in order.
std::vector<std::string> ArgumentsOf(const std::vector<fake::Call>& calls,
                                     const std::string& function) {
  std::vector<std::string> arguments;
  for (const fake::Call& call : CallsOf(calls, function)) {
    arguments.push_back(call.args.empty() ? std::string() : call.args.front());
  }
  return arguments;
}

constexpr const char* kIllegalState = "java/lang/IllegalStateException";
constexpr const char* kIllegalArgument = "java/lang/IllegalArgumentException";

// 2024-01-01 00:00:00.001 UTC plus 2,345 ticks that truncate away.
constexpr FakeFix::Values kFix{47.5, 8.25, 430.0, 12.0, 133'485'408'000'012'345};
constexpr std::int64_t kFixMillis = 1'704'067'200'001;

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    javaEnv_ = jvm_.AttachAsJavaThread();
    JNI_OnLoad(jvm_.vm(), nullptr);
    backend_ =
        jvm_.DefineClass("orvane/test/Backend", {{"onNativeCandidate", test::kCandidateDescriptor},
                                                 {"onNativeComplete", test::kCompleteDescriptor}});
    request_ = NewRequest("r1", backend_);
  }

  void TearDown() override {
    EXPECT_THAT(jvm_.Violations(), IsEmpty());
    EXPECT_EQ(jvm_.OutstandingUtfChars(), 0U);
    UnregisterRequest(*request_);
    g_javaVm.store(nullptr);
  }

  std::shared_ptr<Request> NewRequest(const std::string& id, fake::ClassId cls) {
    auto request = std::make_shared<Request>();
    request->requestId = id;
    request->callbackTarget = jvm_.NewGlobalObject(cls);
    RegisterRequest(request);
    return request;
  }

  fake::ThreadInfo Here() const { return jvm_.Thread(fake::CurrentThread()); }

  fake::FakeJvm jvm_;
  JNIEnv* javaEnv_ = nullptr;  // the test's own thread is a Java thread
  fake::ClassId backend_ = 0;
  std::shared_ptr<Request> request_;
};

TEST_F(DeliveryTest, CompleteRequestMakesTheCallsOfOneDeliveryInOrder) {
  const jobject target = request_->callbackTarget;
  bool registeredDuringCallback = true;
  bool targetLiveDuringCallback = false;
  jvm_.SetCallHook([&](JNIEnv*, const fake::Callback&) {
    registeredDuringCallback = FindRequest("r1") != nullptr;
    targetLiveDuringCallback = jvm_.IsLiveGlobalRef(target);
  });

  CompleteRequest(*request_, "timeout", true);

  const std::vector<fake::Call> calls = jvm_.Calls();
  ASSERT_THAT(OrderedCalls(calls),
              ElementsAre("GetEnv", "GetObjectClass", "GetMethodID", "NewStringUTF", "NewStringUTF",
                          "CallVoidMethodV", "DeleteGlobalRef"));
  EXPECT_THAT(calls[0].args, ElementsAre("out", "0x10006"));
  EXPECT_THAT(CallsOf(calls, "GetMethodID").at(0).args,
              ElementsAre(HasSubstr("class orvane/test/Backend"), "\"onNativeComplete\"",
                          "\"" + std::string(test::kCompleteDescriptor) + "\""));
  EXPECT_THAT(ArgumentsOf(calls, "NewStringUTF"), ElementsAre("\"r1\"", "\"timeout\""));
  EXPECT_THAT(ArgumentsOf(calls, "DeleteLocalRef"),
              UnorderedElementsAre(HasSubstr("(\"timeout\")"), HasSubstr("(\"r1\")"),
                                   HasSubstr("(class orvane/test/Backend)")));

  const std::vector<fake::Callback> callbacks = jvm_.Callbacks();
  ASSERT_THAT(callbacks, SizeIs(1));
  EXPECT_EQ(callbacks[0].method, "onNativeComplete");
  EXPECT_THAT(callbacks[0].args,
              ElementsAre(fake::Arg{std::string("r1")}, fake::Arg{std::string("timeout")}));
  EXPECT_FALSE(registeredDuringCallback) << "unregistered before Java is called";
  EXPECT_TRUE(targetLiveDuringCallback) << "released only after the callback";

  EXPECT_LE(Here().localRefsPeak, 3U);
  EXPECT_EQ(Here().localRefsLive, 0U);
  EXPECT_FALSE(jvm_.IsLiveGlobalRef(target));
  EXPECT_EQ(request_->callbackTarget, nullptr);
  EXPECT_TRUE(request_->completed.load());
  EXPECT_EQ(FindRequest("r1"), nullptr);
}

TEST_F(DeliveryTest, ReportCandidateMakesTheCallsOfOneDeliveryAndReadsInOrder) {
  FakeFix fix(kFix);
  std::vector<std::size_t> callsBeforeRead;
  fix.ObserveReads([&](FixRead) { callsBeforeRead.push_back(OrderedCalls(jvm_.Calls()).size()); });

  ReportCandidate(*request_, "cached", fix);

  const std::vector<fake::Call> calls = jvm_.Calls();
  ASSERT_THAT(OrderedCalls(calls), ElementsAre("GetEnv", "GetObjectClass", "GetMethodID",
                                               "NewStringUTF", "NewStringUTF", "CallVoidMethodV"));
  EXPECT_THAT(CallsOf(calls, "GetMethodID").at(0).args,
              ElementsAre(HasSubstr("class orvane/test/Backend"), "\"onNativeCandidate\"",
                          "\"" + std::string(test::kCandidateDescriptor) + "\""));
  EXPECT_THAT(ArgumentsOf(calls, "NewStringUTF"), ElementsAre("\"r1\"", "\"cached\""));
  EXPECT_THAT(ArgumentsOf(calls, "DeleteLocalRef"),
              UnorderedElementsAre(HasSubstr("(\"cached\")"), HasSubstr("(\"r1\")"),
                                   HasSubstr("(class orvane/test/Backend)")));

  // Coordinate and time before the lookup; the rest once both strings exist:
  // accuracy, then the point for longitude, then the point for latitude.
  EXPECT_THAT(fix.reads(),
              ElementsAre(FixRead::Coordinate, FixRead::Timestamp, FixRead::Accuracy,
                          FixRead::Point, FixRead::Position, FixRead::Point, FixRead::Position));
  EXPECT_THAT(callsBeforeRead, ElementsAre(1, 1, 5, 5, 5, 5, 5));
  EXPECT_EQ(fix.liveParts(), 0) << "coordinate and points released";

  const std::vector<fake::Callback> callbacks = jvm_.Callbacks();
  ASSERT_THAT(callbacks, SizeIs(1));
  EXPECT_EQ(callbacks[0].method, "onNativeCandidate");
  EXPECT_THAT(
      callbacks[0].args,
      ElementsAre(fake::Arg{std::string("r1")}, fake::Arg{std::string("cached")}, fake::Arg{47.5},
                  fake::Arg{8.25}, fake::Arg{12.0}, fake::Arg{std::int64_t{kFixMillis}}));
  EXPECT_LE(Here().localRefsPeak, 3U);
  EXPECT_EQ(Here().localRefsLive, 0U);
  EXPECT_FALSE(request_->completed.load());
  EXPECT_TRUE(jvm_.IsLiveGlobalRef(request_->callbackTarget));
  EXPECT_EQ(FindRequest("r1"), request_);
}

TEST_F(DeliveryTest, FixValuesPassUnchanged) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    FakeFix::Values values;
    std::int64_t millis;
  };
  const Case cases[] = {
      {"NaN accuracy, latitude beyond 90",
       {123.0, -200.0, 0, kNaN, 133'485'408'000'000'000},
       1'704'067'200'000},
      {"before 1970, infinite longitude",
       {-90.0, std::numeric_limits<double>::infinity(), 0, 0.0, 0},
       -11'644'473'600'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jvm_.ClearRecords();
    FakeFix fix(c.values);
    ReportCandidate(*request_, "fresh", fix);
    const std::vector<fake::Callback> callbacks = jvm_.Callbacks();
    ASSERT_THAT(callbacks, SizeIs(1));
    const std::vector<fake::Arg>& args = callbacks[0].args;
    ASSERT_THAT(args, SizeIs(6));
    EXPECT_EQ(args[1], fake::Arg{std::string("fresh")});
    EXPECT_EQ(args[2], fake::Arg{c.values.latitude});
    EXPECT_EQ(args[3], fake::Arg{c.values.longitude});
    if (std::isnan(c.values.accuracy)) {
      ASSERT_TRUE(std::holds_alternative<double>(args[4]));
      EXPECT_TRUE(std::isnan(std::get<double>(args[4])));
    } else {
      EXPECT_EQ(args[4], fake::Arg{c.values.accuracy});
    }
    EXPECT_EQ(args[5], fake::Arg{c.millis});
  }
}

// --- failure rows: each ends the delivery without a callback ---------------

struct FailureRow {
  const char* name;
  std::function<void(fake::FakeJvm&, Request&)> arrange;
  std::vector<std::string> calls;  // those whose order matters (OrderedCalls)
  bool globalReleased;
  std::vector<FixRead> reads;  // ReportCandidate only
};

void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class CompleteFailureTest : public DeliveryTest,
                            public ::testing::WithParamInterface<FailureRow> {};

TEST_P(CompleteFailureTest, NoCallbackButCompletedAndUnregistered) {
  const FailureRow& row = GetParam();
  row.arrange(jvm_, *request_);
  const jobject target = request_->callbackTarget;
  jvm_.ClearRecords();

  CompleteRequest(*request_, "timeout", true);

  EXPECT_THAT(OrderedCalls(jvm_.Calls()), ElementsAreArray(row.calls));
  EXPECT_THAT(jvm_.Callbacks(), IsEmpty());
  EXPECT_TRUE(request_->completed.load());
  EXPECT_EQ(FindRequest(request_->requestId), nullptr);
  if (target != nullptr) {
    EXPECT_EQ(jvm_.IsLiveGlobalRef(target), !row.globalReleased);
  }
  EXPECT_EQ(Here().pendingException, std::nullopt);
  EXPECT_THAT(jvm_.DescribedExceptions(), IsEmpty()) << "errors are cleared silently";
  EXPECT_EQ(Here().localRefsLive, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CompleteFailureTest,
    ::testing::Values(
        FailureRow{"NoVmRecorded",
                   [](fake::FakeJvm&, Request&) { g_javaVm.store(nullptr); },
                   {},
                   false,
                   {}},
        FailureRow{"VersionRefused",
                   [](fake::FakeJvm& jvm, Request&) { jvm.RefuseGetEnvVersion(true); },
                   {"GetEnv"},
                   false,
                   {}},
        FailureRow{"NoJavaObject",
                   [](fake::FakeJvm&, Request& request) { request.callbackTarget = nullptr; },
                   {"GetEnv"},
                   false,
                   {}},
        FailureRow{"MethodMissing",
                   [](fake::FakeJvm& jvm, Request&) { jvm.FailGetMethodId(true); },
                   {"GetEnv", "GetObjectClass", "GetMethodID", "DeleteGlobalRef"},
                   true,
                   {}},
        FailureRow{"IdentifierStringFails",
                   [](fake::FakeJvm& jvm, Request&) { jvm.FailNewStringUtfAt(1); },
                   {"GetEnv", "GetObjectClass", "GetMethodID", "NewStringUTF", "DeleteGlobalRef"},
                   true,
                   {}},
        FailureRow{"StatusStringFails",
                   [](fake::FakeJvm& jvm, Request&) { jvm.FailNewStringUtfAt(2); },
                   {"GetEnv", "GetObjectClass", "GetMethodID", "NewStringUTF", "NewStringUTF",
                    "DeleteGlobalRef"},
                   true,
                   {}},
        FailureRow{"Cancelled",
                   [](fake::FakeJvm&, Request& request) { request.cancelled.store(true); },
                   {"GetEnv", "DeleteGlobalRef"},
                   true,
                   {}}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return info.param.name; });

TEST_F(DeliveryTest, ClassLackingOnNativeCompleteGetsNoCallbackAndIsReleased) {
  const fake::ClassId candidateOnly = jvm_.DefineClass(
      "orvane/test/CandidateOnly", {{"onNativeCandidate", test::kCandidateDescriptor}});
  const std::shared_ptr<Request> request = NewRequest("r2", candidateOnly);
  const jobject target = request->callbackTarget;

  CompleteRequest(*request, "timeout", true);

  EXPECT_THAT(OrderedCalls(jvm_.Calls()),
              ElementsAre("GetEnv", "GetObjectClass", "GetMethodID", "DeleteGlobalRef"));
  EXPECT_EQ(Here().localRefsLive, 0U);
  EXPECT_THAT(jvm_.Callbacks(), IsEmpty());
  EXPECT_FALSE(jvm_.IsLiveGlobalRef(target));
  EXPECT_EQ(Here().pendingException, std::nullopt);
}

TEST_F(DeliveryTest, WithoutNotifyReleasesWithoutCallingJava) {
  const jobject target = request_->callbackTarget;
  CompleteRequest(*request_, "cancelled", false);
  EXPECT_THAT(Functions(jvm_.Calls()), ElementsAre("GetEnv", "DeleteGlobalRef"));
  EXPECT_FALSE(jvm_.IsLiveGlobalRef(target));
  EXPECT_EQ(FindRequest("r1"), nullptr);
}

TEST_F(DeliveryTest, SecondCompleteRequestChangesNothing) {
  CompleteRequest(*request_, "timeout", true);
  RegisterRequest(request_);  // an entry a second completion would have to leave alone
  jvm_.ClearRecords();
  for (const auto& [word, notify] : {std::pair{"timeout", true}, std::pair{"unavailable", true},
                                     std::pair{"cancelled", false}}) {
    CompleteRequest(*request_, word, notify);
  }
  EXPECT_THAT(jvm_.Calls(), IsEmpty());
  EXPECT_EQ(FindRequest("r1"), request_);
}

class CandidateFailureTest : public DeliveryTest,
                             public ::testing::WithParamInterface<FailureRow> {};

TEST_P(CandidateFailureTest, NoCallbackAndNothingLeftBehind) {
  const FailureRow& row = GetParam();
  row.arrange(jvm_, *request_);
  const bool completedBefore = request_->completed.load();
  jvm_.ClearRecords();
  FakeFix fix(kFix);

  EXPECT_NO_THROW(ReportCandidate(*request_, "cached", fix));

  EXPECT_THAT(OrderedCalls(jvm_.Calls()), ElementsAreArray(row.calls));
  EXPECT_THAT(fix.reads(), ElementsAreArray(row.reads));
  EXPECT_THAT(jvm_.Callbacks(), IsEmpty());
  EXPECT_EQ(fix.liveParts(), 0);
  EXPECT_EQ(request_->completed.load(), completedBefore) << "the flags are not touched";
  EXPECT_EQ(Here().pendingException, std::nullopt);
  EXPECT_THAT(jvm_.DescribedExceptions(), IsEmpty());
  EXPECT_EQ(Here().localRefsLive, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CandidateFailureTest,
    ::testing::Values(
        FailureRow{"Cancelled",
                   [](fake::FakeJvm&, Request& request) { request.cancelled.store(true); },
                   {},
                   false,
                   {}},
        FailureRow{
            "Completed",
            [](fake::FakeJvm&, Request& request) { CompleteRequest(request, "timeout", false); },
            {},
            false,
            {}},
        FailureRow{"VersionRefused",
                   [](fake::FakeJvm& jvm, Request&) { jvm.RefuseGetEnvVersion(true); },
                   {"GetEnv"},
                   false,
                   {}},
        FailureRow{"NoJavaObject",
                   [](fake::FakeJvm&, Request& request) { request.callbackTarget = nullptr; },
                   {"GetEnv"},
                   false,
                   {}},
        FailureRow{"MethodMissing",
                   [](fake::FakeJvm& jvm, Request&) { jvm.FailGetMethodId(true); },
                   {"GetEnv", "GetObjectClass", "GetMethodID"},
                   false,
                   {FixRead::Coordinate, FixRead::Timestamp}},
        FailureRow{"IdentifierStringFails",
                   [](fake::FakeJvm& jvm, Request&) { jvm.FailNewStringUtfAt(1); },
                   {"GetEnv", "GetObjectClass", "GetMethodID", "NewStringUTF"},
                   false,
                   {FixRead::Coordinate, FixRead::Timestamp}},
        FailureRow{"SourceStringFails",
                   [](fake::FakeJvm& jvm, Request&) { jvm.FailNewStringUtfAt(2); },
                   {"GetEnv", "GetObjectClass", "GetMethodID", "NewStringUTF", "NewStringUTF"},
                   false,
                   {FixRead::Coordinate, FixRead::Timestamp}}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return info.param.name; });

TEST_F(DeliveryTest, FailingReadOfTheFixPropagatesAndLeavesNothingBehind) {
  const std::vector<FixRead> allReads{FixRead::Coordinate, FixRead::Timestamp, FixRead::Accuracy,
                                      FixRead::Point,      FixRead::Position,  FixRead::Point,
                                      FixRead::Position};
  for (std::size_t failing = 1; failing <= allReads.size(); ++failing) {
    SCOPED_TRACE("read " + std::to_string(failing) + " fails");
    jvm_.ClearRecords();
    FakeFix fix(kFix, failing);
    try {
      ReportCandidate(*request_, "fresh", fix);
      ADD_FAILURE() << "the failure did not propagate";
    } catch (const hresult_error& error) {
      EXPECT_EQ(error.code(), FakeFix::kReadFailure);
    }
    EXPECT_THAT(fix.reads(),
                ElementsAreArray(allReads.begin(), allReads.begin() + static_cast<long>(failing)));
    EXPECT_THAT(jvm_.Callbacks(), IsEmpty());
    EXPECT_EQ(fix.liveParts(), 0);
    EXPECT_EQ(Here().localRefsLive, 0U);
    const std::vector<std::string> calls = OrderedCalls(jvm_.Calls());
    if (failing <= 2) {
      EXPECT_THAT(calls, ElementsAre("GetEnv"));
    } else {
      EXPECT_THAT(calls, ElementsAre("GetEnv", "GetObjectClass", "GetMethodID", "NewStringUTF",
                                     "NewStringUTF"));
    }
  }
  EXPECT_FALSE(request_->completed.load());
  EXPECT_TRUE(jvm_.IsLiveGlobalRef(request_->callbackTarget));
}

// --- exceptions thrown by the Java callbacks --------------------------------

TEST_F(DeliveryTest, ExceptionOnAnAttachedNativeThreadIsDescribedAndCleared) {
  jvm_.SetCallHook([&](JNIEnv*, const fake::Callback&) { jvm_.Throw(kIllegalState); });
  fake::ThreadSerial thread = 0;
  std::optional<std::string> pendingAtEnd;
  std::thread native([&] {
    thread = fake::CurrentThread();
    FakeFix fix(kFix);
    ReportCandidate(*request_, "cached", fix);
    CompleteRequest(*request_, "timeout", true);  // the next delivery on that thread works
    pendingAtEnd = Here().pendingException;
  });
  native.join();

  EXPECT_THAT(jvm_.Callbacks(), SizeIs(2));
  EXPECT_THAT(jvm_.DescribedExceptions(), ElementsAre(kIllegalState, kIllegalState));
  EXPECT_EQ(pendingAtEnd, std::nullopt);
  // Each exception is described before the next delivery's calls begin (the
  // fake reports any call that is not allowed while one is pending).
  EXPECT_THAT(OrderedCalls(jvm_.CallsOn(thread)),
              ElementsAre("GetEnv", "AttachCurrentThreadAsDaemon", "GetObjectClass", "GetMethodID",
                          "NewStringUTF", "NewStringUTF", "CallVoidMethodV",  //
                          "GetEnv", "GetObjectClass", "GetMethodID", "NewStringUTF", "NewStringUTF",
                          "CallVoidMethodV", "DeleteGlobalRef",  //
                          "DetachCurrentThread"));
}

TEST_F(DeliveryTest, ExceptionInsideANativeMethodIsLeftPendingForTheJavaCaller) {
  jvm_.SetCallHook([&](JNIEnv*, const fake::Callback&) { jvm_.Throw(kIllegalState); });
  for (const bool complete : {false, true}) {
    SCOPED_TRACE(complete ? "CompleteRequest" : "ReportCandidate");
    jvm_.ClearRecords();
    {
      const NativeMethodScope scope(*request_);
      if (complete) {
        CompleteRequest(*request_, "denied", true);
      } else {
        FakeFix fix(kFix);
        ReportCandidate(*request_, "cached", fix);
      }
    }
    EXPECT_THAT(jvm_.Callbacks(), SizeIs(1));
    EXPECT_EQ(Here().pendingException, kIllegalState);
    EXPECT_THAT(jvm_.DescribedExceptions(), IsEmpty());
    // After the callback only what JNI allows with an exception pending (the
    // fake reports anything else), and nothing that clears it.
    std::vector<std::string> after{"CallVoidMethodV"};
    if (complete) {
      after.emplace_back("DeleteGlobalRef");
    }
    const std::vector<std::string> calls = OrderedCalls(jvm_.Calls());
    ASSERT_GE(calls.size(), after.size());
    EXPECT_THAT(
        std::vector<std::string>(calls.end() - static_cast<long>(after.size()), calls.end()),
        ElementsAreArray(after));
    EXPECT_EQ(jvm_.CountCalls("ExceptionClear"), 0U);
    EXPECT_EQ(Here().localRefsLive, 0U);
    javaEnv_->ExceptionClear();  // as the Java caller would catch it
  }
}

// A delivery for one request on a Java thread inside another request's
// nativeStart, as COM dispatches a late answer into a single-threaded
// apartment that waits in an outgoing call: the callback's exception is not
// the caller's, and what the interrupted method had pending stays its own.
TEST_F(DeliveryTest, DeliveryNestedInAnotherRequestsStartKeepsTheCallersExceptionState) {
  jvm_.SetCallHook([&](JNIEnv*, const fake::Callback&) { jvm_.Throw(kIllegalState); });
  const std::shared_ptr<Request> outer = NewRequest("outer", backend_);
  struct Nesting {
    const char* name;
    bool complete;
    const char* pendingBefore;  // the outer method's own, or none
  };
  for (const Nesting& nesting :
       {Nesting{"candidate", false, nullptr}, Nesting{"completion", true, nullptr},
        Nesting{"candidate, outer exception pending", false, kIllegalArgument},
        Nesting{"completion, outer exception pending", true, kIllegalArgument}}) {
    SCOPED_TRACE(nesting.name);
    const std::shared_ptr<Request> inner = NewRequest("inner", backend_);
    jvm_.ClearRecords();
    {
      const NativeMethodScope scope(*outer);
      if (nesting.pendingBefore != nullptr) {
        jvm_.Throw(nesting.pendingBefore);
      }
      if (nesting.complete) {
        CompleteRequest(*inner, "denied", true);
      } else {
        FakeFix fix(kFix);
        ReportCandidate(*inner, "cached", fix);
      }
      EXPECT_THAT(jvm_.Callbacks(), SizeIs(1));
      EXPECT_THAT(jvm_.DescribedExceptions(), ElementsAre(kIllegalState));
      const std::optional<std::string> expected =
          nesting.pendingBefore == nullptr ? std::nullopt
                                           : std::optional<std::string>(nesting.pendingBefore);
      EXPECT_EQ(Here().pendingException, expected);
      EXPECT_EQ(Here().localRefsLive, 0U);
      javaEnv_->ExceptionClear();
    }
    UnregisterRequest(*inner);
    if (!nesting.complete) {
      javaEnv_->DeleteGlobalRef(inner->callbackTarget);
    }
  }
  // The outer request's own delivery still leaves its exception to its caller.
  {
    const NativeMethodScope scope(*outer);
    jvm_.ClearRecords();
    CompleteRequest(*outer, "denied", true);
    EXPECT_EQ(Here().pendingException, kIllegalState);
    EXPECT_THAT(jvm_.DescribedExceptions(), IsEmpty());
    javaEnv_->ExceptionClear();
  }
}

TEST_F(DeliveryTest, ManyThreadsCompletingOneRequestLetExactlyOneThrough) {
  // Many rounds on the same threads, each released at once onto a new request.
  constexpr int kRounds = 500;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<Request>> requests;
  std::vector<jobject> targets;
  for (int round = 0; round < kRounds; ++round) {
    requests.push_back(NewRequest("race-" + std::to_string(round), backend_));
    targets.push_back(requests.back()->callbackTarget);
  }
  std::barrier sync(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (const std::shared_ptr<Request>& request : requests) {
        sync.arrive_and_wait();
        CompleteRequest(*request, "timeout", true);
        sync.arrive_and_wait();
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  std::map<std::string, int> perRequest;
  for (const fake::Callback& callback : jvm_.Callbacks()) {
    ++perRequest[std::get<std::string>(callback.args.at(0))];
  }
  EXPECT_EQ(perRequest.size(), static_cast<std::size_t>(kRounds));
  for (const auto& [id, count] : perRequest) {
    EXPECT_EQ(count, 1) << id;
  }
  EXPECT_EQ(jvm_.CountCalls("DeleteGlobalRef"), static_cast<std::size_t>(kRounds));
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_FALSE(jvm_.IsLiveGlobalRef(targets[round]));
    EXPECT_EQ(FindRequest(requests[round]->requestId), nullptr);
  }
}

}  // namespace
}  // namespace orvane
