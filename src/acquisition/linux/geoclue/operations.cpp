#include "acquisition/linux/geoclue/operations.h"

#include <utility>

#include "acquisition/linux/thread_pool.h"

namespace orvane::geoclue {

namespace {

class Point final : public Geopoint {
 public:
  explicit Point(const Fix& fix) noexcept : position_{fix.latitude, fix.longitude, fix.altitude} {}
  BasicGeoposition Position() override { return position_; }

 private:
  BasicGeoposition position_;
};

class Coordinate final : public Geocoordinate {
 public:
  explicit Coordinate(const Fix& fix) noexcept : fix_(fix) {}
  UniversalTime Timestamp() override { return fix_.timestamp; }
  double Accuracy() override { return fix_.accuracy; }
  std::shared_ptr<Geopoint> Point() override { return std::make_shared<geoclue::Point>(fix_); }

 private:
  Fix fix_;
};

}  // namespace

std::shared_ptr<Geocoordinate> Position::Coordinate() {
  return std::make_shared<geoclue::Coordinate>(fix_);
}

void Ending::Run() noexcept {
  if (handler) {
    try {
      handler(status);
    } catch (...) {
      // A handler that fails has nobody to tell.
    }
  }
}

void RunOnPool(Ending ending) noexcept { RunOnPool(std::move(ending), ThreadPool::Shared()); }

void RunOnPool(Ending ending, ThreadPool& pool) noexcept {
  if (!ending.handler) {
    return;
  }
  Ending* work = nullptr;
  try {
    work = new Ending(std::move(ending));
  } catch (...) {
    ending.Run();
    return;
  }
  const HResult hr = pool.Submit(
      [](void* context) {
        const std::unique_ptr<Ending> owned(static_cast<Ending*>(context));
        owned->Run();
      },
      work);
  if (Failed(hr)) {
    const std::unique_ptr<Ending> owned(work);
    owned->Run();
  }
}

Clock::time_point DeadlineAfter(TimeSpan timeout) noexcept {
  const Clock::time_point now = Clock::now();
  if (timeout <= 0) {
    return now;
  }
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  const auto room = std::chrono::duration_cast<Ticks>(Clock::time_point::max() - now).count();
  if (timeout >= room) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(Ticks(timeout));
}

}  // namespace orvane::geoclue
