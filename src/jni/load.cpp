#include "jni/thread_env.h"
#include "orvane_location.h"

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  orvane::g_javaVm.store(vm, std::memory_order_release);
  return orvane::kJniVersion;
}
