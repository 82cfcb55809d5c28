#include <memory>
#include <mutex>
#include <string>

#include "acquisition/acquire_location.h"
#include "acquisition/async_task.h"
#include "acquisition/location_platform.h"
#include "jni/delivery.h"
#include "jni/jni_scoped.h"
#include "jni/thread_env.h"
#include "orvane_location.h"
#include "request/request_registry.h"

namespace orvane {

namespace {

// Copies the identifier's modified UTF-8 bytes; false when the VM gives none.
bool ReadIdentifier(JNIEnv* env, jstring identifier, std::string& bytes) {
  UtfChars chars(env, identifier);
  if (chars.get() == nullptr) {
    return false;
  }
  bytes.assign(chars.get());
  return true;
}

// Registers a new request for the calling object. Null when it cannot be had;
// then nothing is left behind.
std::shared_ptr<Request> CreateRequest(JNIEnv* env, jobject self, jstring identifier) noexcept {
  std::shared_ptr<Request> request;
  try {
    std::string bytes;
    if (!ReadIdentifier(env, identifier, bytes)) {
      return nullptr;
    }
    request = std::make_shared<Request>();
    request->requestId = std::move(bytes);
    request->callbackTarget = env->NewGlobalRef(self);
    RegisterRequest(request);
    return request;
  } catch (...) {
    if (request != nullptr && request->callbackTarget != nullptr) {
      env->DeleteGlobalRef(request->callbackTarget);
    }
    return nullptr;
  }
}

void StartRequest(const std::shared_ptr<Request>& request, jlong timeoutMs) noexcept {
  try {
    const HResult apartment = EnterStartApartment();
    if (Failed(apartment) && apartment != kChangedMode) {
      CompleteRequest(*request, "unavailable", true);
      return;
    }
    std::shared_ptr<AsyncAction> action = AcquireLocation(request, timeoutMs);
    const std::scoped_lock lock(request->mutex);
    request->action = std::move(action);
  } catch (...) {
    // Nothing may reach the VM; a request that was registered still ends.
    CompleteRequest(*request, "unavailable", true);
  }
}

void CancelRequest(JNIEnv* env, jstring identifier) noexcept {
  try {
    std::string bytes;
    if (!ReadIdentifier(env, identifier, bytes)) {
      return;
    }
    const std::shared_ptr<Request> request = FindRequest(bytes);
    if (request == nullptr) {
      return;
    }
    request->cancelled.store(true);
    const std::scoped_lock lock(request->mutex);
    // A failed cancellation has nowhere to go; the others are still tried.
    for (AsyncInfo* operation : {static_cast<AsyncInfo*>(request->action.get()),
                                 static_cast<AsyncInfo*>(request->cachedOperation.get()),
                                 static_cast<AsyncInfo*>(request->freshOperation.get())}) {
      if (operation != nullptr) {
        operation->Cancel();
      }
    }
  } catch (...) {
    // Out of memory while copying the identifier: the cancel is dropped.
  }
}

}  // namespace
}  // namespace orvane

extern "C" JNIEXPORT void JNICALL
Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeStart(
    JNIEnv* env, jobject self, jstring identifier, jlong timeoutMs) {
  if (env == nullptr || identifier == nullptr) {
    return;
  }
  const std::shared_ptr<orvane::Request> request = orvane::CreateRequest(env, self, identifier);
  if (request != nullptr) {
    const orvane::NativeMethodScope scope(*request);
    orvane::StartRequest(request, timeoutMs);
  }
}

extern "C" JNIEXPORT void JNICALL
Java_com_velqor_k207_browser_attendance_location_JniNativeLocationBackend_nativeCancel(
    JNIEnv* env, jobject /*self*/, jstring identifier) {
  if (env == nullptr || identifier == nullptr) {
    return;
  }
  orvane::CancelRequest(env, identifier);
}
