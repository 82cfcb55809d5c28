#include "request/request_registry.h"

#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/no_destructor.h"

namespace orvane {

namespace {

// Keyed by a view of the registered request's own identifier: the entry holds
// the request, and requestId is never changed once registered, so the bytes
// are not stored twice.
struct Registry {
  std::mutex RequestRegistryMutex;
  std::unordered_map<std::string_view, std::shared_ptr<Request>> entries;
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
  auto [entry, inserted] = registry.entries.try_emplace(request->requestId, request);
  if (!inserted) {
    // The key still views the replaced request's bytes: re-key the same node.
    auto node = registry.entries.extract(entry);
    replaced = std::exchange(node.mapped(), request);
    node.key() = request->requestId;
    registry.entries.insert(std::move(node));
  }
}

std::shared_ptr<Request> FindRequest(const std::string& identifier) {
  Registry& registry = TheRegistry();
  const std::scoped_lock lock(registry.RequestRegistryMutex);
  const auto entry = registry.entries.find(identifier);
  return entry == registry.entries.end() ? nullptr : entry->second;
}

void UnregisterRequest(const Request& request) noexcept {
  Registry& registry = TheRegistry();
  std::shared_ptr<Request> removed;  // dropped after the lock is released
  const std::scoped_lock lock(registry.RequestRegistryMutex);
  const auto entry = registry.entries.find(request.requestId);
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
