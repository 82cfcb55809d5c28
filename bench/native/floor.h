// The floors the library is measured against: the least JNI work and thread
// hand-off that an asynchronous start and a delivery can do, written plainly.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>

namespace orvane::bench {

// The JNI calls that one candidate delivery must make, back to back: GetEnv,
// GetObjectClass, GetMethodID, two NewStringUTF, CallVoidMethod, three
// DeleteLocalRef; and the ExceptionCheck that any caller owes the VM after a
// call into Java.
void DeliverCandidateFloor(JavaVM* vm, jobject target, const char* id, const char* source,
                           double latitude, double longitude, double accuracy,
                           std::int64_t timeMs) noexcept;
void DeliverCompleteFloor(JavaVM* vm, jobject target, const char* id, const char* status) noexcept;

enum class FloorWork {
  kHandOff,  // the worker only releases the global reference
  kRequest,  // the worker delivers "cached", "fresh" and "timeout", then releases
};

// GetStringUTFChars, a copy, ReleaseStringUTFChars, NewGlobalRef, and one
// hand-off to a worker thread of the floor pool.
void StartFloor(JavaVM* vm, JNIEnv* env, jobject target, jstring id, FloorWork work) noexcept;

// Waits until the floor pool has finished everything handed to it.
void AwaitFloorDrained() noexcept;

// Bytes of native heap in use (glibc's view), for per-request figures.
std::int64_t HeapInUse() noexcept;

}  // namespace orvane::bench
