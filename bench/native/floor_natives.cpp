// Natives of orvane.bench.Floor: the floors of the Java-driven figures, and
// the process's native heap in use.
#include <jni.h>
#include <malloc.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "floor.h"

namespace {

JavaVM* g_vm = nullptr;

// The least a live request must keep: its identifier and the Java object, in
// a map that a cancel could search.
std::mutex g_heldMutex;
std::unordered_map<std::string, jobject>* g_held = nullptr;

}  // namespace

#define FLOOR(name) Java_orvane_bench_Floor_##name

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  g_vm = vm;
  return JNI_VERSION_1_6;
}

JNIEXPORT void JNICALL FLOOR(start)(JNIEnv* env, jclass /*cls*/, jobject target, jstring id,
                                    jlong /*timeoutMs*/) {
  orvane::bench::StartFloor(g_vm, env, target, id, orvane::bench::FloorWork::kHandOff);
}

JNIEXPORT void JNICALL FLOOR(request)(JNIEnv* env, jclass /*cls*/, jobject target, jstring id,
                                      jlong /*timeoutMs*/) {
  orvane::bench::StartFloor(g_vm, env, target, id, orvane::bench::FloorWork::kRequest);
}

JNIEXPORT void JNICALL FLOOR(awaitDrained)(JNIEnv* /*env*/, jclass /*cls*/) {
  orvane::bench::AwaitFloorDrained();
}

JNIEXPORT void JNICALL FLOOR(hold)(JNIEnv* env, jclass /*cls*/, jobject target, jstring id) {
  const char* chars = env->GetStringUTFChars(id, nullptr);
  std::string bytes(chars);
  env->ReleaseStringUTFChars(id, chars);
  const std::scoped_lock lock(g_heldMutex);
  if (g_held == nullptr) {
    g_held = new std::unordered_map<std::string, jobject>();
  }
  g_held->emplace(std::move(bytes), env->NewGlobalRef(target));
}

JNIEXPORT void JNICALL FLOOR(releaseHeld)(JNIEnv* env, jclass /*cls*/) {
  const std::scoped_lock lock(g_heldMutex);
  if (g_held != nullptr) {
    for (auto& [id, target] : *g_held) {
      env->DeleteGlobalRef(target);
    }
    delete g_held;
    g_held = nullptr;
  }
}

JNIEXPORT jlong JNICALL FLOOR(heapInUse)(JNIEnv* /*env*/, jclass /*cls*/) {
  return orvane::bench::HeapInUse();
}

// Returns free heap pages to the system, so that RSS shows what is in use.
JNIEXPORT void JNICALL FLOOR(trimHeap)(JNIEnv* /*env*/, jclass /*cls*/) { malloc_trim(0); }

}  // extern "C"
