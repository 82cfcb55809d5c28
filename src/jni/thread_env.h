// The Java VM recorded at load and the calling thread's environment.
#pragma once

#include <jni.h>

#include <atomic>

namespace orvane {

struct Request;

inline constexpr jint kJniVersion = JNI_VERSION_1_6;

// Written once by JNI_OnLoad.
extern std::atomic<JavaVM*> g_javaVm;

// The calling thread's environment; attaches a thread the VM does not know as
// a daemon and detaches it when the thread ends. Null when none can be had.
JNIEnv* GetThreadEnv() noexcept;

// True while the calling thread is inside the nativeStart of this request:
// only there does an exception left pending by its callback belong to the
// Java caller. A delivery for any other request on that thread (an answer that
// COM dispatches into the thread while the method waits in an outgoing call)
// is nested, and its exception is nobody's above it.
bool InsideStartOf(const Request& request) noexcept;

// Marks the calling thread as inside the nativeStart of `request` for the
// scope's life; scopes nest (a callback may start another request).
class NativeMethodScope {
 public:
  explicit NativeMethodScope(const Request& request) noexcept;
  NativeMethodScope(const NativeMethodScope&) = delete;
  NativeMethodScope& operator=(const NativeMethodScope&) = delete;
  NativeMethodScope(NativeMethodScope&&) = delete;
  NativeMethodScope& operator=(NativeMethodScope&&) = delete;
  ~NativeMethodScope();

 private:
  const Request* outer_;
};

}  // namespace orvane
