#include "acquisition/linux/geoclue/geoclue_service.h"

#include "acquisition/linux/geoclue/shared_service.h"
#include "common/no_destructor.h"

namespace orvane::geoclue {

namespace {

SharedService& TheService() {
  static NoDestructor<SharedService> service;
  return service.get();
}

class GeoClueGeolocator final : public Geolocator {
 public:
  GeoClueGeolocator() { TheService().AddGeolocator(); }
  GeoClueGeolocator(const GeoClueGeolocator&) = delete;
  GeoClueGeolocator& operator=(const GeoClueGeolocator&) = delete;
  GeoClueGeolocator(GeoClueGeolocator&&) = delete;
  GeoClueGeolocator& operator=(GeoClueGeolocator&&) = delete;
  ~GeoClueGeolocator() override { TheService().ReleaseGeolocator(); }

  PositionStatus LocationStatus() override { return TheService().LocationStatus(); }
  std::shared_ptr<PositionOperation> GetGeopositionAsync(TimeSpan maximumAge,
                                                         TimeSpan timeout) override {
    return TheService().Query(maximumAge, timeout);
  }
};

}  // namespace

std::shared_ptr<AccessOperation> RequestAccessAsync() { return TheService().RequestAccess(); }

std::shared_ptr<Geolocator> CreateGeolocator() { return std::make_shared<GeoClueGeolocator>(); }

Counters GetCounters() noexcept { return TheService().GetCounters(); }

}  // namespace orvane::geoclue
