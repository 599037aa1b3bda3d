// The converter of one management-server section between the network agent's
// parameter container and the main service.
#pragma once

#include "platform/mgmtsdk/qvpar.h"

namespace VELTA::CVN::Facade {

class DataObjectConverter {
 public:
  virtual ~DataObjectConverter() = default;
  // Fills *params with a new container; leaves it alone when none was made.
  virtual void GetFromProduct(long reserved, QVPAR::Params** params) = 0;
  virtual void PutToProduct(QVPAR::Params* params, QVPAR::Params** unsupported) = 0;
};

}  // namespace VELTA::CVN::Facade
