/*
 * Makes the bare JNI calls of a delivery and passes work from a calling thread to a pool of daemon
 * threads. StartFloor copies the identifier, takes a global reference and queues both; a worker
 * makes the requested deliveries, deletes the reference and lowers the pending count that
 * AwaitFloorDrained waits on. The delivery functions get their JNIEnv from the current thread,
 * which must already be attached to the VM.
 */
#include "floor.h"

#include <malloc.h>
#include <semaphore.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace orvane::bench {

namespace {

constexpr const char* kCandidateSignature = "(Ljava/lang/String;Ljava/lang/String;DDDJ)V";
constexpr const char* kCompleteSignature = "(Ljava/lang/String;Ljava/lang/String;)V";

struct Item {
  std::string id;
  jobject target;
  FloorWork work;
};

// A fixed set of daemon workers on one queue, woken through a semaphore: the
// cheapest hand-off there is.
class FloorPool {
 public:
  explicit FloorPool(JavaVM* vm) : vm_(vm) {
    sem_init(&wake_, 0, 0);
    const unsigned workers = 64U;
    for (unsigned i = 0; i < workers; ++i) {
      std::thread(&FloorPool::Run, this).detach();
    }
  }

  void Submit(Item item) {
    {
      const std::scoped_lock lock(mutex_);
      queue_.push_back(std::move(item));
      // Counts items queued or still running. Raising it under the lock that guards the push keeps
      // AwaitDrained from seeing zero while an item waits.
      ++pending_;
    }
    sem_post(&wake_);
  }

  void AwaitDrained() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void Run() {
    JNIEnv* env = nullptr;
    // The attachment lasts for the whole loop, which is what lets GetEnv find an environment in
    // the delivery functions. A daemon thread does not hold up VM shutdown.
    if (vm_->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
      return;
    }
    for (;;) {
      // sem_wait also returns non-zero when a signal interrupts it. Retrying keeps one wake-up to
      // one item, so front() below finds the queue non-empty.
      while (sem_wait(&wake_) != 0) {
      }
      std::unique_lock lock(mutex_);
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (item.work == FloorWork::kRequest) {
        DeliverCandidateFloor(vm_, item.target, item.id.c_str(), "cached", 47.3769, 8.5417, 12.5,
                              1'704'067'200'000);
        DeliverCandidateFloor(vm_, item.target, item.id.c_str(), "fresh", 47.3769, 8.5417, 12.5,
                              1'704'067'200'000);
        DeliverCompleteFloor(vm_, item.target, item.id.c_str(), "timeout");
      }
      // Goes before the decrement, so that the reference is gone once AwaitDrained returns.
      env->DeleteGlobalRef(item.target);
      lock.lock();
      if (--pending_ == 0) {
        drained_.notify_all();
      }
    }
  }

  JavaVM* const vm_;
  std::mutex mutex_;
  sem_t wake_;  // one count per queued item
  std::condition_variable drained_;
  std::deque<Item> queue_;
  long pending_ = 0;
};

FloorPool* g_pool = nullptr;
std::once_flag g_poolOnce;

FloorPool& Pool(JavaVM* vm) {
  // Not deleted, since the detached workers go on using it. Only the first caller's vm is kept.
  std::call_once(g_poolOnce, [vm] { g_pool = new FloorPool(vm); });
  return *g_pool;
}

}  // namespace

void DeliverCandidateFloor(JavaVM* vm, jobject target, const char* id, const char* source,
                           double latitude, double longitude, double accuracy,
                           std::int64_t timeMs) noexcept {
  void* raw = nullptr;
  vm->GetEnv(&raw, JNI_VERSION_1_6);
  JNIEnv* env = static_cast<JNIEnv*>(raw);
  jclass cls = env->GetObjectClass(target);
  jmethodID method = env->GetMethodID(cls, "onNativeCandidate", kCandidateSignature);
  jstring identifier = env->NewStringUTF(id);
  jstring word = env->NewStringUTF(source);
  env->CallVoidMethod(target, method, identifier, word, latitude, longitude, accuracy,
                      static_cast<jlong>(timeMs));
  env->ExceptionCheck();  // what any caller must do after a call into Java
  env->DeleteLocalRef(word);
  env->DeleteLocalRef(identifier);
  env->DeleteLocalRef(cls);
}

void DeliverCompleteFloor(JavaVM* vm, jobject target, const char* id, const char* status) noexcept {
  void* raw = nullptr;
  vm->GetEnv(&raw, JNI_VERSION_1_6);
  JNIEnv* env = static_cast<JNIEnv*>(raw);
  jclass cls = env->GetObjectClass(target);
  jmethodID method = env->GetMethodID(cls, "onNativeComplete", kCompleteSignature);
  jstring identifier = env->NewStringUTF(id);
  jstring word = env->NewStringUTF(status);
  env->CallVoidMethod(target, method, identifier, word);
  env->ExceptionCheck();
  env->DeleteLocalRef(word);
  env->DeleteLocalRef(identifier);
  env->DeleteLocalRef(cls);
}

void StartFloor(JavaVM* vm, JNIEnv* env, jobject target, jstring id, FloorWork work) noexcept {
  const char* chars = env->GetStringUTFChars(id, nullptr);
  std::string bytes(chars);
  env->ReleaseStringUTFChars(id, chars);
  // A local reference is valid only on the caller's thread, so the worker gets a global one and
  // must delete it.
  Pool(vm).Submit(Item{std::move(bytes), env->NewGlobalRef(target), work});
}

void AwaitFloorDrained() noexcept {
  if (g_pool != nullptr) {
    g_pool->AwaitDrained();
  }
}

std::int64_t HeapInUse() noexcept {
  const struct mallinfo2 info = mallinfo2();
  // Blocks that malloc maps on their own are counted in hblkhd, not in uordblks, so both are
  // needed.
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

}  // namespace orvane::bench
