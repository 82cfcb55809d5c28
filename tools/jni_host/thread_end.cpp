#include "thread_end.h"

#include <atomic>
#include <new>
#include <utility>

namespace orvane::fake {

namespace {

// A lock-free stack of notes, each made when its thread was armed.
struct Note {
  std::uint64_t serial;
  Note* next;
};
std::atomic<Note*> g_ended{nullptr};

void Ended(Note* note) noexcept {
  note->next = g_ended.load(std::memory_order_relaxed);
  while (!g_ended.compare_exchange_weak(note->next, note, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
}

}  // namespace

std::vector<std::uint64_t> TakeEndedThreads() {
  std::vector<std::uint64_t> serials;
  Note* note = g_ended.exchange(nullptr, std::memory_order_acquire);
  while (note != nullptr) {
    serials.push_back(note->serial);
    delete std::exchange(note, note->next);
  }
  return serials;
}

}  // namespace orvane::fake

#ifdef _WIN32

namespace orvane::fake {

namespace {

// A thread_local's destructor runs from the module's TLS callback, which
// Windows calls under the loader lock after the thread's fiber-local slots
// have run their callbacks.
struct EndWatch {
  Note* note = nullptr;
  EndWatch() = default;
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;
  EndWatch(EndWatch&&) = delete;
  EndWatch& operator=(EndWatch&&) = delete;
  ~EndWatch() {
    if (note != nullptr) {
      Ended(note);
    }
  }
};

thread_local EndWatch t_watch;

}  // namespace

bool WatchThreadEnd(std::uint64_t serial) noexcept {
  if (t_watch.note == nullptr) {
    t_watch.note = new (std::nothrow) Note{serial, nullptr};
  }
  return t_watch.note != nullptr;
}

}  // namespace orvane::fake

#else

#include <pthread.h>

namespace orvane::fake {

namespace {

struct EndWatch {
  Note* note;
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
  Ended(watch->note);
  delete watch;
}

pthread_key_t* WatchKey() noexcept {
  static pthread_key_t key;
  static const bool created = pthread_key_create(&key, &RunWatch) == 0;
  return created ? &key : nullptr;
}

}  // namespace

bool WatchThreadEnd(std::uint64_t serial) noexcept {
  pthread_key_t* key = WatchKey();
  if (key == nullptr) {
    return false;
  }
  if (pthread_getspecific(*key) != nullptr) {
    return true;
  }
  auto* note = new (std::nothrow) Note{serial, nullptr};
  auto* watch = note != nullptr ? new (std::nothrow) EndWatch{note, 1} : nullptr;
  if (watch == nullptr || pthread_setspecific(*key, watch) != 0) {
    delete watch;
    delete note;
    return false;
  }
  return true;
}

}  // namespace orvane::fake

#endif
