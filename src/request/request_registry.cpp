#include "request/request_registry.h"

#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/no_destructor.h"

namespace orvane {

namespace {

// Keyed by a view of the registered request's own identifier: the entry holds
// the request, and requestId is never changed once registered, so the bytes
// are not stored twice. A replacement re-points the view at the new request's
// equal bytes in place: hash and equality stay, and nothing is allocated, so
// the swap cannot fail halfway.
struct Key {
  mutable std::string_view bytes;
  bool operator==(const Key& other) const noexcept { return bytes == other.bytes; }
};

struct KeyHash {
  std::size_t operator()(const Key& key) const noexcept {
    return std::hash<std::string_view>{}(key.bytes);
  }
};

struct Registry {
  std::mutex RequestRegistryMutex;
  std::unordered_map<Key, std::shared_ptr<Request>, KeyHash> entries;
};

// Never destroyed: pool threads may still complete requests while the process
// runs its exit-time destructors.
Registry& TheRegistry() noexcept {
  static NoDestructor<Registry> registry;
  return registry.get();
}

}  // namespace

void RegisterRequest(const std::shared_ptr<Request>& request) {
  Registry& registry = TheRegistry();
  std::shared_ptr<Request> replaced;  // dropped after the lock is released
  const std::scoped_lock lock(registry.RequestRegistryMutex);
  auto [entry, inserted] = registry.entries.try_emplace(Key{request->requestId}, request);
  if (!inserted) {
    replaced = std::exchange(entry->second, request);
    entry->first.bytes = request->requestId;
  }
}

std::shared_ptr<Request> FindRequest(const std::string& identifier) {
  Registry& registry = TheRegistry();
  const std::scoped_lock lock(registry.RequestRegistryMutex);
  const auto entry = registry.entries.find(Key{identifier});
  return entry == registry.entries.end() ? nullptr : entry->second;
}

void UnregisterRequest(const Request& request) noexcept {
  Registry& registry = TheRegistry();
  std::shared_ptr<Request> removed;  // dropped after the lock is released
  const std::scoped_lock lock(registry.RequestRegistryMutex);
  const auto entry = registry.entries.find(Key{request.requestId});
  if (entry != registry.entries.end() && entry->second.get() == &request) {
    removed = std::move(entry->second);
    registry.entries.erase(entry);
  }
}

std::size_t RegisteredRequestCount() noexcept {
  Registry& registry = TheRegistry();
  const std::scoped_lock lock(registry.RequestRegistryMutex);
  return registry.entries.size();
}

}  // namespace orvane
