// The converter of one management-server section between the network agent's
// parameter container and the main service. A section that cannot be read or
// written reaches the agent as SDK error 1186: never as defaults handed out in
// its place, and never as defaults written over what the service holds.
#pragma once

#include "platform/mgmtsdk/qvpar.h"

namespace VELTA::CVN::Facade {

// Raises SDK error 1186 (module "QVSTD") for a failed conversion or exchange.
[[noreturn]] void RaiseConversionFailure(const char* source, int line);

class DataObjectConverter {
 public:
  virtual ~DataObjectConverter() = default;
  // Fills *params with a new container; raises 1186 when it cannot.
  virtual void GetFromProduct(long reserved, QVPAR::Params** params) = 0;
  // Writes the section; raises 1186, with nothing written, when it cannot.
  virtual void PutToProduct(QVPAR::Params* params, QVPAR::Params** unsupported) = 0;
};

}  // namespace VELTA::CVN::Facade
