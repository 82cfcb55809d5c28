// The fake VM itself: every test that expects no violation relies on it
// reporting misuse, and on its call decoding.
#include "fake_jvm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

struct Misuse {
  const char* name;
  std::function<void(fake::FakeJvm&, JNIEnv*, fake::ClassId)> act;
  const char* violation;  // empty: none expected
};

void PrintTo(const Misuse& misuse, std::ostream* out) { *out << misuse.name; }

class FakeJvmMisuseTest : public ::testing::TestWithParam<Misuse> {};

TEST_P(FakeJvmMisuseTest, IsReported) {
  fake::FakeJvm jvm;
  JNIEnv* env = jvm.AttachAsJavaThread();
  const fake::ClassId cls = jvm.DefineClass("T", {{"m", "()V"}});
  GetParam().act(jvm, env, cls);
  if (std::string(GetParam().violation).empty()) {
    EXPECT_THAT(jvm.Violations(), IsEmpty());
  } else {
    EXPECT_THAT(jvm.Violations(), ElementsAre(HasSubstr(GetParam().violation)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FakeJvmMisuseTest,
    ::testing::Values(
        Misuse{"GlobalDeletedTwice",
               [](fake::FakeJvm& jvm, JNIEnv* env, fake::ClassId cls) {
                 jobject global = jvm.NewGlobalObject(cls);
                 env->DeleteGlobalRef(global);
                 env->DeleteGlobalRef(global);
               },
               "DeleteGlobalRef: reference used after it was deleted"},
        Misuse{"GlobalDeletedAsLocal",
               [](fake::FakeJvm& jvm, JNIEnv* env, fake::ClassId cls) {
                 env->DeleteLocalRef(jvm.NewGlobalObject(cls));
               },
               "not a local reference"},
        Misuse{"CallWithExceptionPending",
               [](fake::FakeJvm& jvm, JNIEnv* env, fake::ClassId cls) {
                 jobject object = jvm.NewLocalObject(cls);
                 jvm.Throw("java/lang/Error");
                 env->DeleteLocalRef(env->GetObjectClass(object));
               },
               "GetObjectClass called with an exception pending"},
        Misuse{"AllowedCallsWithExceptionPending",
               [](fake::FakeJvm& jvm, JNIEnv* env, fake::ClassId cls) {
                 jobject object = jvm.NewLocalObject(cls);
                 jobject global = jvm.NewGlobalObject(cls);
                 jstring string = jvm.NewLocalString("s");
                 const char* chars = env->GetStringUTFChars(string, nullptr);
                 jvm.Throw("java/lang/Error");
                 env->ExceptionCheck();
                 env->DeleteLocalRef(env->ExceptionOccurred());
                 env->ReleaseStringUTFChars(string, chars);
                 env->DeleteLocalRef(object);
                 env->DeleteGlobalRef(global);
                 env->ExceptionDescribe();
               },
               ""},
        Misuse{"LocalOfAnotherThread",
               [](fake::FakeJvm& jvm, JNIEnv*, fake::ClassId cls) {
                 jobject object = jvm.NewLocalObject(cls);
                 std::thread([&] { jvm.AttachAsJavaThread()->DeleteLocalRef(object); }).join();
               },
               "local reference of another thread"},
        Misuse{"EnvOnAnotherThread",
               [](fake::FakeJvm&, JNIEnv* env, fake::ClassId) {
                 std::thread([env] { env->ExceptionCheck(); }).join();
               },
               "JNIEnv of thread"},
        Misuse{"UnimplementedFunction",
               [](fake::FakeJvm& jvm, JNIEnv* env, fake::ClassId cls) {
                 env->GetSuperclass(static_cast<jclass>(jvm.NewLocalObject(cls)));
               },
               "GetSuperclass: not implemented"},
        Misuse{"UtfCharsReleasedTwice",
               [](fake::FakeJvm& jvm, JNIEnv* env, fake::ClassId) {
                 jstring string = jvm.NewLocalString("s");
                 const char* chars = env->GetStringUTFChars(string, nullptr);
                 env->ReleaseStringUTFChars(string, chars);
                 env->ReleaseStringUTFChars(string, chars);
               },
               "released twice"},
        Misuse{"MethodOfAnotherClass",
               [](fake::FakeJvm& jvm, JNIEnv* env, fake::ClassId cls) {
                 const fake::ClassId other = jvm.DefineClass("U", {});
                 jclass klass = env->GetObjectClass(jvm.NewLocalObject(cls));
                 jmethodID method = env->GetMethodID(klass, "m", "()V");
                 env->CallVoidMethod(jvm.NewLocalObject(other), method);
               },
               "not a method of the object's class"},
        Misuse{"DetachingAJavaThread",
               [](fake::FakeJvm& jvm, JNIEnv*, fake::ClassId) { jvm.vm()->DetachCurrentThread(); },
               "on a thread that Java started"}),
    [](const ::testing::TestParamInfo<Misuse>& info) { return info.param.name; });

TEST(FakeJvmTest, DecodesEveryFormOfAVoidCallByItsDescriptor) {
  fake::FakeJvm jvm;
  JNIEnv* env = jvm.AttachAsJavaThread();
  const fake::ClassId cls = jvm.DefineClass("T", {{"m", "(Ljava/lang/String;DFJIZ[I)V"}});
  jobject object = jvm.NewLocalObject(cls);
  jstring text = jvm.NewLocalString("t\xC3\xA9");
  jmethodID method =
      env->GetMethodID(env->GetObjectClass(object), "m", "(Ljava/lang/String;DFJIZ[I)V");
  ASSERT_NE(method, nullptr);

  env->functions->CallVoidMethod(env, object, method, text, 1.5, 2.5F, jlong{-3}, jint{4},
                                 jboolean{JNI_TRUE}, nullptr);
  env->CallVoidMethod(object, method, text, 1.5, 2.5F, jlong{-3}, jint{4}, jboolean{JNI_TRUE},
                      nullptr);
  jvalue values[7];
  values[0].l = text;
  values[1].d = 1.5;
  values[2].f = 2.5F;
  values[3].j = -3;
  values[4].i = 4;
  values[5].z = JNI_TRUE;
  values[6].l = nullptr;
  env->CallVoidMethodA(object, method, values);

  const std::vector<fake::Callback> callbacks = jvm.Callbacks();
  ASSERT_THAT(callbacks, SizeIs(3));
  for (const fake::Callback& callback : callbacks) {
    EXPECT_EQ(callback.method, "m");
    EXPECT_THAT(callback.args,
                ElementsAre(fake::Arg{std::string("t\xC3\xA9")}, fake::Arg{1.5}, fake::Arg{2.5},
                            fake::Arg{std::int64_t{-3}}, fake::Arg{std::int64_t{4}},
                            fake::Arg{std::int64_t{1}}, fake::Arg{std::monostate{}}));
  }
  EXPECT_THAT(test::Functions(jvm.Calls()),
              ElementsAre("GetObjectClass", "GetMethodID", "CallVoidMethod", "CallVoidMethodV",
                          "CallVoidMethodA"));
  EXPECT_THAT(jvm.Violations(), IsEmpty());
}

TEST(FakeJvmTest, FailureSwitchesBehaveAsAVmThatFails) {
  fake::FakeJvm jvm;
  JNIEnv* env = jvm.AttachAsJavaThread();
  const fake::ThreadSerial self = fake::CurrentThread();
  const fake::ClassId cls = jvm.DefineClass("T", {});

  EXPECT_EQ(env->GetMethodID(env->GetObjectClass(jvm.NewLocalObject(cls)), "absent", "()V"),
            nullptr);
  EXPECT_EQ(jvm.Thread(self).pendingException, "java/lang/NoSuchMethodError");
  env->ExceptionClear();

  jvm.FailNewStringUtfAt(2);
  EXPECT_NE(env->NewStringUTF("a"), nullptr);
  EXPECT_EQ(env->NewStringUTF("b"), nullptr);
  EXPECT_EQ(jvm.Thread(self).pendingException, "java/lang/OutOfMemoryError");
  env->ExceptionClear();
  EXPECT_NE(env->NewStringUTF("c"), nullptr) << "only the nth call fails";

  jvm.FailGetStringUtfChars(true);
  EXPECT_EQ(env->GetStringUTFChars(jvm.NewLocalString("s"), nullptr), nullptr);
  env->ExceptionClear();

  void* out = env;
  jvm.RefuseGetEnvVersion(true);
  EXPECT_EQ(jvm.vm()->GetEnv(&out, JNI_VERSION_1_6), JNI_EVERSION);
  EXPECT_EQ(out, nullptr);
  EXPECT_THAT(jvm.Violations(), IsEmpty());
}

TEST(FakeJvmTest, DetachFreesTheThreadsLocalReferences) {
  fake::FakeJvm jvm;
  const fake::ClassId cls = jvm.DefineClass("T", {});
  jobject global = jvm.NewGlobalObject(cls);
  fake::ThreadSerial thread = 0;
  std::thread([&] {
    thread = fake::CurrentThread();
    void* env = nullptr;
    ASSERT_EQ(jvm.vm()->GetEnv(&env, JNI_VERSION_1_6), JNI_EDETACHED);
    ASSERT_EQ(jvm.vm()->AttachCurrentThreadAsDaemon(&env, nullptr), JNI_OK);
    static_cast<JNIEnv*>(env)->NewLocalRef(global);
    EXPECT_EQ(jvm.Thread(thread).localRefsLive, 1U);
    EXPECT_EQ(jvm.vm()->DetachCurrentThread(), JNI_OK);
  }).join();
  const fake::ThreadInfo info = jvm.Thread(thread);
  EXPECT_FALSE(info.attached);
  EXPECT_TRUE(info.daemon);
  EXPECT_EQ(info.localRefsLive, 0U);
  EXPECT_EQ(info.localRefsPeak, 1U);
  EXPECT_THAT(jvm.Violations(), IsEmpty());
}

}  // namespace
}  // namespace orvane
