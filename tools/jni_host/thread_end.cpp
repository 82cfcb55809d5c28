#include "thread_end.h"

#ifdef _WIN32

namespace orvane::fake {

namespace {

// A thread_local's destructor runs from the module's TLS callback, which
// Windows calls under the loader lock after the thread's fiber-local slots
// have run their callbacks.
struct EndWatch {
  ThreadEndFunction function = nullptr;
  std::uint64_t serial = 0;
  EndWatch() = default;
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;
  EndWatch(EndWatch&&) = delete;
  EndWatch& operator=(EndWatch&&) = delete;
  ~EndWatch() {
    if (function != nullptr) {
      function(serial);
    }
  }
};

thread_local EndWatch t_watch;

}  // namespace

bool CallAtThreadEnd(ThreadEndFunction function, std::uint64_t serial) noexcept {
  if (t_watch.function == nullptr) {
    t_watch.function = function;
    t_watch.serial = serial;
  }
  return true;
}

}  // namespace orvane::fake

#else

#include <pthread.h>

#include <new>

namespace orvane::fake {

namespace {

struct EndWatch {
  ThreadEndFunction function;
  std::uint64_t serial;
  int roundsLeft;
};

pthread_key_t* WatchKey() noexcept;

// Key destructors run in rounds, each key in the order the keys were made;
// a value set again during a round gets another round. Setting ours again
// once lets every other key's destructor of the first round run first,
// whichever key is older.
void RunWatch(void* value) {
  auto* watch = static_cast<EndWatch*>(value);
  if (watch->roundsLeft > 0) {
    --watch->roundsLeft;
    if (pthread_setspecific(*WatchKey(), watch) == 0) {
      return;
    }
  }
  watch->function(watch->serial);
  delete watch;
}

pthread_key_t* WatchKey() noexcept {
  static pthread_key_t key;
  static const bool created = pthread_key_create(&key, &RunWatch) == 0;
  return created ? &key : nullptr;
}

}  // namespace

bool CallAtThreadEnd(ThreadEndFunction function, std::uint64_t serial) noexcept {
  pthread_key_t* key = WatchKey();
  if (key == nullptr) {
    return false;
  }
  if (pthread_getspecific(*key) != nullptr) {
    return true;
  }
  auto* watch = new (std::nothrow) EndWatch{function, serial, 1};
  if (watch == nullptr) {
    return false;
  }
  if (pthread_setspecific(*key, watch) != 0) {
    delete watch;
    return false;
  }
  return true;
}

}  // namespace orvane::fake

#endif
