// The load hook and the calling thread's environment, against the fake VM.
#include "jni/thread_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "fake_jvm.h"
#include "orvane_location.h"
#include "test_support.h"

namespace orvane {
namespace {

using test::Functions;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ThreadEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(JNI_OnLoad(jvm_.vm(), nullptr), JNI_VERSION_1_6); }
  void TearDown() override {
    EXPECT_THAT(jvm_.Violations(), IsEmpty());
    g_javaVm.store(nullptr);
  }

  // Runs body on a new thread that the VM does not know, and returns that
  // thread's serial once the thread has ended.
  template <class Body>
  fake::ThreadSerial OnNativeThread(Body body) {
    fake::ThreadSerial serial = 0;
    std::thread thread([&] {
      serial = fake::CurrentThread();
      body();
    });
    thread.join();
    return serial;
  }

  fake::FakeJvm jvm_;
};

TEST(JniOnLoadTest, RecordsTheVmAndReturnsVersion16WhateverTheReservedArgument) {
  int reserved = 0;
  for (void* argument : {static_cast<void*>(nullptr), static_cast<void*>(&reserved)}) {
    fake::FakeJvm jvm;
    g_javaVm.store(nullptr);
    EXPECT_EQ(JNI_OnLoad(jvm.vm(), argument), 0x10006);
    EXPECT_EQ(g_javaVm.load(), jvm.vm());
    EXPECT_THAT(jvm.Calls(), IsEmpty()) << "the load hook does nothing else";
    g_javaVm.store(nullptr);
  }
}

TEST(GetThreadEnvBeforeLoadTest, ReturnsNullWithoutCallingTheVm) {
  fake::FakeJvm jvm;
  g_javaVm.store(nullptr);
  EXPECT_EQ(GetThreadEnv(), nullptr);
  EXPECT_THAT(jvm.Calls(), IsEmpty());
}

TEST_F(ThreadEnvTest, JavaThreadGetsItsOwnEnvWithoutAttaching) {
  JNIEnv* const javaEnv = jvm_.AttachAsJavaThread();
  EXPECT_EQ(GetThreadEnv(), javaEnv);
  const std::vector<fake::Call> calls = jvm_.Calls();
  ASSERT_THAT(Functions(calls), ElementsAre("GetEnv"));
  EXPECT_THAT(calls[0].args, ElementsAre("out", "0x10006"));
}

TEST_F(ThreadEnvTest, UnknownThreadIsAttachedAsDaemonOnceAndDetachedWhenItEnds) {
  JNIEnv* first = nullptr;
  JNIEnv* second = nullptr;
  fake::ThreadInfo whileAlive;
  const fake::ThreadSerial thread = OnNativeThread([&] {
    first = GetThreadEnv();
    second = GetThreadEnv();
    whileAlive = jvm_.Thread(fake::CurrentThread());
  });

  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_TRUE(whileAlive.attached) << "still attached after its deliveries";
  EXPECT_TRUE(whileAlive.daemon);
  EXPECT_EQ(whileAlive.attaches, 1);
  EXPECT_EQ(whileAlive.detaches, 0);

  const std::vector<fake::Call> calls = jvm_.CallsOn(thread);
  ASSERT_THAT(Functions(calls), ElementsAre("GetEnv", "AttachCurrentThreadAsDaemon", "GetEnv",
                                            "DetachCurrentThread"));
  EXPECT_THAT(calls[1].args, ElementsAre("out", "null"));
  EXPECT_EQ(jvm_.Calls().size(), calls.size()) << "every call was made on that thread";
  const fake::ThreadInfo ended = jvm_.Thread(thread);
  EXPECT_FALSE(ended.attached);
  EXPECT_EQ(ended.detaches, 1);
}

TEST_F(ThreadEnvTest, ManyThreadsAttachAtOnceEachOnceAndEachDetachesItself) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<fake::ThreadSerial> serials(kThreads);
  std::vector<JNIEnv*> envs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      serials[i] = fake::CurrentThread();
      start.arrive_and_wait();
      envs[i] = GetThreadEnv();
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_NE(envs[i], nullptr);
    EXPECT_THAT(Functions(jvm_.CallsOn(serials[i])),
                ElementsAre("GetEnv", "AttachCurrentThreadAsDaemon", "DetachCurrentThread"));
  }
}

TEST_F(ThreadEnvTest, RefusedVersionGivesNullAndNoAttach) {
  jvm_.RefuseGetEnvVersion(true);
  jvm_.AttachAsJavaThread();
  EXPECT_EQ(GetThreadEnv(), nullptr) << "on a Java thread";
  JNIEnv sentinel{};
  JNIEnv* onNative = &sentinel;
  const fake::ThreadSerial thread = OnNativeThread([&] { onNative = GetThreadEnv(); });
  EXPECT_EQ(onNative, nullptr) << "on a native thread";
  EXPECT_THAT(Functions(jvm_.Calls()), ElementsAre("GetEnv", "GetEnv"));
  EXPECT_FALSE(jvm_.Thread(thread).attached);
}

TEST_F(ThreadEnvTest, FailedAttachGivesNullAndNothingToDetach) {
  jvm_.FailAttach(true);
  JNIEnv sentinel{};
  JNIEnv* env = &sentinel;
  const fake::ThreadSerial thread = OnNativeThread([&] { env = GetThreadEnv(); });
  EXPECT_EQ(env, nullptr);
  EXPECT_THAT(Functions(jvm_.CallsOn(thread)),
              ElementsAre("GetEnv", "AttachCurrentThreadAsDaemon"));
}

}  // namespace
}  // namespace orvane
