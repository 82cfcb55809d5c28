// The Java VM recorded at load and the calling thread's environment.
#pragma once

#include <jni.h>

#include <atomic>

namespace orvane {

inline constexpr jint kJniVersion = JNI_VERSION_1_6;

// Written once by JNI_OnLoad.
extern std::atomic<JavaVM*> g_javaVm;

// The calling thread's environment; attaches a thread the VM does not know as
// a daemon and detaches it when the thread ends. Null when none can be had.
JNIEnv* GetThreadEnv() noexcept;

// True on a Java thread inside one of our native methods: an exception left
// pending by a callback there belongs to the Java caller.
bool InsideNativeMethod() noexcept;

class NativeMethodScope {
 public:
  NativeMethodScope() noexcept;
  NativeMethodScope(const NativeMethodScope&) = delete;
  NativeMethodScope& operator=(const NativeMethodScope&) = delete;
  NativeMethodScope(NativeMethodScope&&) = delete;
  NativeMethodScope& operator=(NativeMethodScope&&) = delete;
  ~NativeMethodScope();

 private:
  bool outer_;
};

}  // namespace orvane
