#include "jni/thread_env.h"

#include "acquisition/location_platform.h"

namespace orvane {

std::atomic<JavaVM*> g_javaVm{nullptr};

namespace {

// The request whose nativeStart the thread is in, innermost first.
thread_local const Request* t_starting = nullptr;

void DetachAtThreadExit(void* vm) { static_cast<JavaVM*>(vm)->DetachCurrentThread(); }

}  // namespace

JNIEnv* GetThreadEnv() noexcept {
  JavaVM* vm = g_javaVm.load(std::memory_order_acquire);
  if (vm == nullptr) {
    return nullptr;
  }
  void* env = nullptr;
  if (vm->GetEnv(&env, kJniVersion) == JNI_EDETACHED) {
    // A daemon thread never keeps the VM from shutting down.
    if (vm->AttachCurrentThreadAsDaemon(&env, nullptr) != JNI_OK) {
      return nullptr;
    }
    // If the exit hook cannot be had, the thread stays attached: harmless for a
    // daemon, and better than detaching under a caller that still uses env.
    platform::CallAtThreadExit(&DetachAtThreadExit, vm);
  }
  return static_cast<JNIEnv*>(env);
}

bool InsideStartOf(const Request& request) noexcept { return t_starting == &request; }

NativeMethodScope::NativeMethodScope(const Request& request) noexcept : outer_(t_starting) {
  t_starting = &request;
}

NativeMethodScope::~NativeMethodScope() { t_starting = outer_; }

}  // namespace orvane
