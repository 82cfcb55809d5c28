#include "jni/delivery.h"

#include <memory>

#include "acquisition/position_sample.h"
#include "jni/jni_scoped.h"
#include "jni/thread_env.h"
#include "request/request_registry.h"

namespace orvane {

namespace {

constexpr const char* kCandidateMethod = "onNativeCandidate";
constexpr const char* kCandidateSignature = "(Ljava/lang/String;Ljava/lang/String;DDDJ)V";
constexpr const char* kCompleteMethod = "onNativeComplete";
constexpr const char* kCompleteSignature = "(Ljava/lang/String;Ljava/lang/String;)V";

// A class without the callback is an expected case: drop the NoSuchMethodError.
jmethodID FindCallback(JNIEnv* env, jclass cls, const char* name, const char* signature) noexcept {
  jmethodID method = env->GetMethodID(cls, name, signature);
  if (method == nullptr) {
    env->ExceptionClear();
  }
  return method;
}

// After a callback: on a Java thread inside our native method the exception
// belongs to the Java caller; a thread we attached never returns to Java, so
// report it as the VM reports an uncaught exception.
void SettleCallbackException(JNIEnv* env) noexcept {
  if (env->ExceptionCheck() == JNI_TRUE && !InsideNativeMethod()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
  }
}

// NewStringUTF that clears its own OutOfMemoryError on failure: the delivery is
// then skipped.
jstring NewString(JNIEnv* env, const char* text) noexcept {
  jstring string = env->NewStringUTF(text);
  if (string == nullptr) {
    env->ExceptionClear();
  }
  return string;
}

}  // namespace

void CompleteRequest(Request& request, const char* status, bool notify) noexcept {
  if (request.completed.exchange(true)) {
    return;
  }
  UnregisterRequest(request);
  JNIEnv* env = GetThreadEnv();
  if (env == nullptr || request.callbackTarget == nullptr) {
    return;
  }
  if (notify && !request.cancelled.load()) {
    const LocalRef<jclass> cls(env, env->GetObjectClass(request.callbackTarget));
    if (jmethodID method = FindCallback(env, cls.get(), kCompleteMethod, kCompleteSignature)) {
      const LocalRef<jstring> identifier(env, NewString(env, request.requestId.c_str()));
      if (identifier) {
        const LocalRef<jstring> word(env, NewString(env, status));
        if (word) {
          env->CallVoidMethod(request.callbackTarget, method, identifier.get(), word.get());
          SettleCallbackException(env);
        }
      }
    }
  }
  env->DeleteGlobalRef(request.callbackTarget);
  request.callbackTarget = nullptr;
}

void ReportCandidate(Request& request, const char* source, Geoposition& fix) {
  if (request.cancelled.load() || request.completed.load()) {
    return;
  }
  JNIEnv* env = GetThreadEnv();
  if (env == nullptr || request.callbackTarget == nullptr) {
    return;
  }
  const std::shared_ptr<Geocoordinate> coordinate = fix.Coordinate();
  const std::int64_t timestampMs = ToUnixMillis(coordinate->Timestamp());

  const LocalRef<jclass> cls(env, env->GetObjectClass(request.callbackTarget));
  jmethodID method = FindCallback(env, cls.get(), kCandidateMethod, kCandidateSignature);
  if (method == nullptr) {
    return;
  }
  const LocalRef<jstring> identifier(env, NewString(env, request.requestId.c_str()));
  if (!identifier) {
    return;
  }
  const LocalRef<jstring> word(env, NewString(env, source));
  if (!word) {
    return;
  }
  PositionSample sample;
  sample.timestampMs = timestampMs;
  sample.accuracy = coordinate->Accuracy();
  const std::shared_ptr<Geopoint> longitudePoint = coordinate->Point();
  sample.longitude = longitudePoint->Position().longitude;
  const std::shared_ptr<Geopoint> latitudePoint = coordinate->Point();
  sample.latitude = latitudePoint->Position().latitude;

  env->CallVoidMethod(request.callbackTarget, method, identifier.get(), word.get(), sample.latitude,
                      sample.longitude, sample.accuracy, static_cast<jlong>(sample.timestampMs));
  SettleCallbackException(env);
}

}  // namespace orvane
