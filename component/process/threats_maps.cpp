#include "component/process/threats_maps.h"

namespace VELTA::BL {

ThreatsHandlerMaps::ThreatsHandlerMaps() : detected(kInitialBuckets), reported(kInitialBuckets) {
  detected.max_load_factor(kMaxLoadFactor);
  reported.max_load_factor(kMaxLoadFactor);
}

ThreatsHandlerMaps& GetThreatsHandlerMaps() {
  static ThreatsHandlerMaps maps;
  return maps;
}

namespace {
[[maybe_unused]] ThreatsHandlerMaps& kMapsCreated = GetThreatsHandlerMaps();
}  // namespace

}  // namespace VELTA::BL
