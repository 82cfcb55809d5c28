// Scope-bound owners for JNI local references and UTF buffers, so that no path
// forgets a DeleteLocalRef or ReleaseStringUTFChars.
#pragma once

#include <jni.h>

namespace orvane {

template <class T>
class LocalRef {
 public:
  LocalRef(JNIEnv* env, T ref) noexcept : env_(env), ref_(ref) {}
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;
  LocalRef(LocalRef&&) = delete;
  LocalRef& operator=(LocalRef&&) = delete;
  ~LocalRef() {
    if (ref_ != nullptr) {
      env_->DeleteLocalRef(ref_);
    }
  }
  [[nodiscard]] T get() const noexcept { return ref_; }
  explicit operator bool() const noexcept { return ref_ != nullptr; }

 private:
  JNIEnv* env_;
  T ref_;
};

class UtfChars {
 public:
  UtfChars(JNIEnv* env, jstring string) noexcept
      : env_(env), string_(string), chars_(env->GetStringUTFChars(string, nullptr)) {}
  UtfChars(const UtfChars&) = delete;
  UtfChars& operator=(const UtfChars&) = delete;
  UtfChars(UtfChars&&) = delete;
  UtfChars& operator=(UtfChars&&) = delete;
  ~UtfChars() { Release(); }

  [[nodiscard]] const char* get() const noexcept { return chars_; }

  void Release() noexcept {
    if (chars_ != nullptr) {
      env_->ReleaseStringUTFChars(string_, chars_);
      chars_ = nullptr;
    }
  }

 private:
  JNIEnv* env_;
  jstring string_;
  const char* chars_;
};

}  // namespace orvane
