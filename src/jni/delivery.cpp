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

// Brackets the JNI calls of one delivery. Inside the nativeStart of its own
// request the callback's exception belongs to the Java caller and stays
// pending. Anywhere else nobody above takes it: a thread we attached never
// returns to Java, and on a Java thread inside another native method (COM
// dispatches calls into a single-threaded apartment while it waits in an
// outgoing one) the exception is not that method's caller's. There it is
// reported as the VM reports an uncaught exception, and whatever the
// interrupted code had pending is set aside for the delivery and put back.
class DeliveryFrame {
 public:
  DeliveryFrame(JNIEnv* env, const Request& request) noexcept
      : env_(env), nested_(!InsideStartOf(request)) {
    if (nested_ && env_->ExceptionCheck() == JNI_TRUE) {
      found_ = env_->ExceptionOccurred();
      env_->ExceptionClear();
    }
  }
  DeliveryFrame(const DeliveryFrame&) = delete;
  DeliveryFrame& operator=(const DeliveryFrame&) = delete;
  DeliveryFrame(DeliveryFrame&&) = delete;
  DeliveryFrame& operator=(DeliveryFrame&&) = delete;
  ~DeliveryFrame() {
    if (nested_ && env_->ExceptionCheck() == JNI_TRUE) {
      env_->ExceptionDescribe();
      env_->ExceptionClear();
    }
    if (found_ != nullptr) {
      env_->Throw(found_);
      env_->DeleteLocalRef(found_);
    }
  }

 private:
  JNIEnv* env_;
  bool nested_;
  jthrowable found_ = nullptr;
};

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
    const DeliveryFrame frame(env, request);
    const LocalRef<jclass> cls(env, env->GetObjectClass(request.callbackTarget));
    if (jmethodID method = FindCallback(env, cls.get(), kCompleteMethod, kCompleteSignature)) {
      const LocalRef<jstring> identifier(env, NewString(env, request.requestId.c_str()));
      if (identifier) {
        const LocalRef<jstring> word(env, NewString(env, status));
        if (word) {
          env->CallVoidMethod(request.callbackTarget, method, identifier.get(), word.get());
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

  const DeliveryFrame frame(env, request);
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
}

}  // namespace orvane
