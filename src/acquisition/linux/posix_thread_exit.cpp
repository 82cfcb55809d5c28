// Thread-exit hook over a pthread key: its destructor runs on the ending thread.
#include <pthread.h>

#include <new>

#include "acquisition/location_platform.h"

namespace orvane::platform {

namespace {

struct ExitCallback {
  PoolCallback callback;
  void* context;
};

// pthread clears the key's value before calling this with the old one, so the entry is freed here.
void RunExitCallback(void* value) {
  const ExitCallback* exit = static_cast<ExitCallback*>(value);
  exit->callback(exit->context);
  delete exit;
}

pthread_key_t* ExitKey() noexcept {
  static pthread_key_t key;
  // The static initializer makes the key once, even with threads racing; a failure is remembered,
  // not retried.
  static const bool created = pthread_key_create(&key, &RunExitCallback) == 0;
  return created ? &key : nullptr;
}

}  // namespace

bool CallAtThreadExit(PoolCallback callback, void* context) noexcept {
  pthread_key_t* key = ExitKey();
  // One callback per thread: a second is refused and the first stays.
  if (key == nullptr || pthread_getspecific(*key) != nullptr) {
    return false;
  }
  auto* exit = new (std::nothrow) ExitCallback{callback, context};
  if (exit == nullptr) {
    return false;
  }
  // Until this succeeds the entry belongs to this function, not to the key.
  if (pthread_setspecific(*key, exit) != 0) {
    delete exit;
    return false;
  }
  return true;
}

}  // namespace orvane::platform
