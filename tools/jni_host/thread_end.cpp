#include "thread_end.h"

#ifdef _WIN32

#include <windows.h>

#include <mutex>

namespace orvane::fake {

namespace {

// A thread's handle is signalled once the thread has ended, after its
// fiber-local slots' callbacks and its DLL_THREAD_DETACH notifications have
// run: nothing runs on the ending thread for the watch.
struct Watched {
  std::uint64_t serial;
  HANDLE thread;
};
std::mutex g_watchedMutex;
std::vector<Watched>* g_watched = new std::vector<Watched>();  // outlives every thread

}  // namespace

bool WatchThreadEnd(std::uint64_t serial) noexcept {
  HANDLE thread = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread,
                      SYNCHRONIZE, FALSE, 0) == FALSE) {
    return false;
  }
  try {
    const std::scoped_lock lock(g_watchedMutex);
    g_watched->push_back(Watched{serial, thread});
    return true;
  } catch (...) {
    CloseHandle(thread);
    return false;
  }
}

std::vector<std::uint64_t> TakeEndedThreads() {
  std::vector<std::uint64_t> serials;
  const std::scoped_lock lock(g_watchedMutex);
  for (auto it = g_watched->begin(); it != g_watched->end();) {
    if (WaitForSingleObject(it->thread, 0) == WAIT_OBJECT_0) {
      serials.push_back(it->serial);
      CloseHandle(it->thread);
      it = g_watched->erase(it);
    } else {
      ++it;
    }
  }
  return serials;
}

}  // namespace orvane::fake

#else

#include <pthread.h>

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
  Note* note = watch->note;
  delete watch;
  note->next = g_ended.load(std::memory_order_relaxed);
  while (!g_ended.compare_exchange_weak(note->next, note, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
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

#endif
