/*
 * Creates the one correlation store on first use.
 */
#include "component/process/threats_maps.h"

namespace VELTA::BL {

ThreatsHandlerMaps& GetThreatsHandlerMaps() {
  static ThreatsHandlerMaps maps;
  return maps;
}

}  // namespace VELTA::BL
