// A stand-in for the location library that serves every request at once with
// one fresh fix and "timeout" from a thread of its own, and breaks the one
// JNI rule that ORVANE_STANDIN_BREAKS names:
//   env_of_other_thread  the starting thread's env used on its own thread
//   exception_pending    a call made while a NoSuchMethodError is pending
//   local_left           a local reference left when the thread detaches
//   global_deleted_twice the request's global reference deleted twice
//   global_never_deleted the request's global reference kept
//   thread_not_detached  its thread ends attached
//   crash                nativeStart dereferences a null pointer
//   never_ends           a request never ends: its thread waits for a cancel
// Unset, it keeps every rule: the check program must then pass it.
#include <jni.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#ifdef _WIN32
#define STANDIN_EXPORT extern "C" __declspec(dllexport)
#else
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

JavaVM* g_vm = nullptr;
std::mutex g_mutex;
std::set<std::string> g_cancelled;

bool Cancelled(const std::string& id) {
  const std::scoped_lock lock(g_mutex);
  return g_cancelled.count(id) != 0;
}

bool Breaks(const char* rule) {
  const char* broken = std::getenv("ORVANE_STANDIN_BREAKS");
  return broken != nullptr && std::strcmp(broken, rule) == 0;
}

void Serve(jobject self, std::string id, JNIEnv* startEnv) {
  JNIEnv* env = nullptr;
  if (g_vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
    return;
  }
  JNIEnv* use = Breaks("env_of_other_thread") ? startEnv : env;
  jclass cls = use->GetObjectClass(self);
  if (Breaks("exception_pending")) {
    use->GetMethodID(cls, "noSuchMethod", "()V");  // leaves NoSuchMethodError pending
  }
  jmethodID candidate =
      env->GetMethodID(cls, "onNativeCandidate", "(Ljava/lang/String;Ljava/lang/String;DDDJ)V");
  jmethodID complete =
      env->GetMethodID(cls, "onNativeComplete", "(Ljava/lang/String;Ljava/lang/String;)V");
  if (env->ExceptionCheck() == JNI_TRUE) {
    env->ExceptionClear();
  }
  jstring jid = env->NewStringUTF(id.c_str());
  jstring fresh = env->NewStringUTF("fresh");
  jstring timeout = env->NewStringUTF("timeout");
  if (candidate != nullptr && complete != nullptr) {
    env->CallVoidMethod(self, candidate, jid, fresh, 0.0, 0.0, 25.0, static_cast<jlong>(0));
    if (!Cancelled(id)) {
      env->CallVoidMethod(self, complete, jid, timeout);
    }
  }
  env->DeleteLocalRef(timeout);
  env->DeleteLocalRef(fresh);
  if (!Breaks("local_left")) {
    env->DeleteLocalRef(jid);
  }
  env->DeleteLocalRef(cls);
  if (!Breaks("global_never_deleted")) {
    env->DeleteGlobalRef(self);
  }
  if (Breaks("global_deleted_twice")) {
    env->DeleteGlobalRef(self);
  }
  if (!Breaks("thread_not_detached")) {
    g_vm->DetachCurrentThread();
  }
}

}  // namespace

STANDIN_EXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  g_vm = vm;
  return JNI_VERSION_1_6;
}

STANDIN_EXPORT void JNICALL
Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeStart(JNIEnv* env,
                                                                                      jobject self,
                                                                                      jstring id,
                                                                                      jlong) {
  const char* utf = env->GetStringUTFChars(id, nullptr);
  if (utf == nullptr) {
    return;
  }
  std::string text(utf);
  env->ReleaseStringUTFChars(id, utf);
  if (Breaks("crash")) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (Breaks("never_ends")) {
    return;  // nothing of it is ever called back
  }
  jobject global = env->NewGlobalRef(self);
  // The starting thread waits for its env's misuse, so that it is still alive.
  std::thread serve(Serve, global, std::move(text), env);
  if (Breaks("env_of_other_thread")) {
    serve.join();
  } else {
    serve.detach();
  }
}

STANDIN_EXPORT void JNICALL
Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeCancel(JNIEnv* env,
                                                                                       jobject,
                                                                                       jstring id) {
  const char* utf = env->GetStringUTFChars(id, nullptr);
  if (utf == nullptr) {
    return;
  }
  {
    const std::scoped_lock lock(g_mutex);
    g_cancelled.insert(utf);
  }
  env->ReleaseStringUTFChars(id, utf);
}
