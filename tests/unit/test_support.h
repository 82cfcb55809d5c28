// Shared pieces of the native unit tests: a scripted fix behind the seam
// classes, and helpers to read the fake VM's records.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "acquisition/location_platform.h"
#include "fake_jvm.h"

namespace orvane::test {

inline constexpr const char* kCandidateDescriptor = "(Ljava/lang/String;Ljava/lang/String;DDDJ)V";
inline constexpr const char* kCompleteDescriptor = "(Ljava/lang/String;Ljava/lang/String;)V";

// Every read a delivery can make of a fix, in the fake's log.
enum class FixRead { Coordinate, Timestamp, Accuracy, Point, Position };

inline void PrintTo(FixRead read, std::ostream* out) {
  static constexpr const char* kNames[] = {"Coordinate", "Timestamp", "Accuracy", "Point",
                                           "Position"};
  *out << kNames[static_cast<int>(read)];
}

// A fix whose reads are logged, and whose nth read (1-based) can be made to
// fail. It also counts the seam objects it handed out that are still alive, to
// show that a delivery releases them.
class FakeFix final : public Geoposition {
 public:
  struct Values {
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
    double accuracy = 0;
    UniversalTime timestamp = 0;
  };

  explicit FakeFix(Values values, std::size_t failingRead = 0) : state_(std::make_shared<State>()) {
    state_->values = values;
    state_->failingRead = failingRead;
  }

  // Called at each read, before it can fail.
  void ObserveReads(std::function<void(FixRead)> observer) {
    state_->observer = std::move(observer);
  }

  std::shared_ptr<Geocoordinate> Coordinate() override {
    Read(*state_, FixRead::Coordinate);
    return std::make_shared<FakeCoordinate>(state_);
  }

  [[nodiscard]] std::vector<FixRead> reads() const { return state_->reads; }
  [[nodiscard]] long liveParts() const { return state_->liveParts.load(); }

  static constexpr HResult kReadFailure = kFail;

 private:
  struct State {
    Values values;
    std::size_t failingRead = 0;
    std::vector<FixRead> reads;
    std::function<void(FixRead)> observer;
    std::atomic<long> liveParts{0};
  };

  static void Read(State& state, FixRead read) {
    state.reads.push_back(read);
    if (state.observer) {
      state.observer(read);
    }
    if (state.reads.size() == state.failingRead) {
      ThrowHResult(kReadFailure);
    }
  }

  class Part {
   public:
    explicit Part(std::shared_ptr<State> state) : state_(std::move(state)) {
      state_->liveParts.fetch_add(1);
    }
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;
    Part(Part&&) = delete;
    Part& operator=(Part&&) = delete;
    ~Part() { state_->liveParts.fetch_sub(1); }

   protected:
    std::shared_ptr<State> state_;
  };

  class FakePoint final : public Geopoint, Part {
   public:
    using Part::Part;
    BasicGeoposition Position() override {
      Read(*state_, FixRead::Position);
      return {state_->values.latitude, state_->values.longitude, state_->values.altitude};
    }
  };

  class FakeCoordinate final : public Geocoordinate, Part {
   public:
    using Part::Part;
    UniversalTime Timestamp() override {
      Read(*state_, FixRead::Timestamp);
      return state_->values.timestamp;
    }
    double Accuracy() override {
      Read(*state_, FixRead::Accuracy);
      return state_->values.accuracy;
    }
    std::shared_ptr<Geopoint> Point() override {
      Read(*state_, FixRead::Point);
      return std::make_shared<FakePoint>(state_);
    }
  };

  std::shared_ptr<State> state_;
};

inline std::vector<std::string> Functions(const std::vector<fake::Call>& calls) {
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const fake::Call& call : calls) {
    names.push_back(call.function);
  }
  return names;
}

// The calls whose place in a delivery matters, in order. Exception checks,
// clears and descriptions and local-reference deletions are left out: JNI
// allows them at any point, also with an exception pending (the fake VM
// reports any other call made then), so a test asserts what they leave behind
// (nothing pending, no live local reference) instead of where they stand.
inline std::vector<std::string> OrderedCalls(const std::vector<fake::Call>& calls) {
  std::vector<std::string> names;
  for (const fake::Call& call : calls) {
    if (call.function != "ExceptionCheck" && call.function != "ExceptionClear" &&
        call.function != "ExceptionDescribe" && call.function != "DeleteLocalRef") {
      names.push_back(call.function);
    }
  }
  return names;
}

// The recorded calls of one function, in order.
inline std::vector<fake::Call> CallsOf(const std::vector<fake::Call>& calls,
                                       const std::string& function) {
  std::vector<fake::Call> found;
  for (const fake::Call& call : calls) {
    if (call.function == function) {
      found.push_back(call);
    }
  }
  return found;
}

}  // namespace orvane::test
