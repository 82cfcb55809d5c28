// The process-wide registry from identifier bytes to the live request.
#include "request/request_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

std::shared_ptr<Request> MakeRequest(const std::string& id) {
  auto request = std::make_shared<Request>();
  request->requestId = id;
  return request;
}

TEST(RequestRegistryTest, RegisteredRequestIsFoundUntilUnregistered) {
  const std::shared_ptr<Request> request = MakeRequest("found");
  RegisterRequest(request);
  EXPECT_EQ(FindRequest("found"), request);
  UnregisterRequest(*request);
  EXPECT_EQ(FindRequest("found"), nullptr);
}

TEST(RequestRegistryTest, KeysAreBytesComparedExactly) {
  // Letter case, composed against decomposed e-acute, and the empty key.
  const std::vector<std::string> ids{"Req", "req", "\xC3\xA9", "e\xCC\x81", ""};
  const std::size_t before = RegisteredRequestCount();
  std::vector<std::shared_ptr<Request>> requests;
  for (const std::string& id : ids) {
    requests.push_back(MakeRequest(id));
    RegisterRequest(requests.back());
  }
  EXPECT_EQ(RegisteredRequestCount(), before + ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(FindRequest(ids[i]), requests[i]) << "key \"" << ids[i] << "\"";
  }
  for (const std::shared_ptr<Request>& request : requests) {
    UnregisterRequest(*request);
  }
  EXPECT_EQ(RegisteredRequestCount(), before);
}

TEST(RequestRegistryTest, FindNeverInserts) {
  const std::size_t before = RegisteredRequestCount();
  EXPECT_EQ(FindRequest("never-registered"), nullptr);
  const std::shared_ptr<Request> request = MakeRequest("gone");
  RegisterRequest(request);
  UnregisterRequest(*request);
  EXPECT_EQ(FindRequest("gone"), nullptr);
  EXPECT_EQ(RegisteredRequestCount(), before);
}

TEST(RequestRegistryTest, RegisteringUnderAPresentIdentifierReplacesTheEntry) {
  const std::shared_ptr<Request> first = MakeRequest("twice");
  const std::shared_ptr<Request> second = MakeRequest("twice");
  RegisterRequest(first);
  RegisterRequest(second);
  EXPECT_EQ(FindRequest("twice"), second);
  // The first only lost its registry reference.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_FALSE(first->cancelled.load());
  EXPECT_FALSE(first->completed.load());

  // Its unregistration must leave the second cancellable.
  UnregisterRequest(*first);
  EXPECT_EQ(FindRequest("twice"), second);
  UnregisterRequest(*second);
  EXPECT_EQ(FindRequest("twice"), nullptr);
}

TEST(RequestRegistryTest, AReplacedRequestFreedAtOnceLeavesTheEntryIntact) {
  // Longer than any in-place string, so the identifier bytes live on the heap
  // and go with the replaced request (a key left viewing them dangles).
  const std::string id = "replaced-0123456789-0123456789-0123456789";
  std::shared_ptr<Request> first = MakeRequest(id);
  const std::shared_ptr<Request> second = MakeRequest(id);
  RegisterRequest(first);
  RegisterRequest(second);
  first.reset();
  EXPECT_EQ(FindRequest(id), second);
  const std::shared_ptr<Request> third = MakeRequest(id);
  RegisterRequest(third);
  EXPECT_EQ(FindRequest(id), third);
  UnregisterRequest(*third);
  EXPECT_EQ(FindRequest(id), nullptr);
}

TEST(RequestRegistryTest, UnregisteringARequestThatWasNeverRegisteredIsANoOp) {
  const std::shared_ptr<Request> registered = MakeRequest("same-id");
  RegisterRequest(registered);
  UnregisterRequest(*MakeRequest("same-id"));
  UnregisterRequest(*MakeRequest("other-id"));
  EXPECT_EQ(FindRequest("same-id"), registered);
  UnregisterRequest(*registered);
}

TEST(RequestRegistryTest, CopyFromFindOutlivesUnregistration) {
  std::shared_ptr<Request> copy;
  {
    const std::shared_ptr<Request> request = MakeRequest("kept");
    RegisterRequest(request);
    copy = FindRequest("kept");
    UnregisterRequest(*request);
  }
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy.use_count(), 1);
  EXPECT_EQ(copy->requestId, "kept");
  copy->cancelled.store(true);
}

TEST(RequestRegistryTest, ConcurrentUseKeepsEveryThreadsEntries) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  const std::size_t before = RegisteredRequestCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::shared_ptr<Request> request =
            MakeRequest("t" + std::to_string(t) + "-" + std::to_string(i));
        RegisterRequest(request);
        if (FindRequest(request->requestId) != request) {
          ADD_FAILURE() << request->requestId << " not found";
        }
        UnregisterRequest(*request);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(RegisteredRequestCount(), before);
}

}  // namespace
}  // namespace orvane
